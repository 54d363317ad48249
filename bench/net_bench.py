#!/usr/bin/env python3
"""The launcher against common download tools over a link with a round trip.

Started by `scripts/bench --network` (as root), which builds the launcher for
the host name HOST on port 80 (and, when the build has the setting, one for
https on port 443), compiles bench/net_delay_line.c, creates two empty
network namespaces (the server's and the clients') and two empty
directories, and removes all of them at the end. This script:

- joins the two namespaces by a link of its own: a TUN device in each and
  net_delay_line forwarding every packet to the other side after half the
  round trip (whole packets, so handshakes, slow start and ACK clocking see
  it); for W3 the delay line also serializes the packets at 200 Mbit/s
  behind a drop-tail queue. The link has the addresses SERVER_ADDR and
  CLIENT_ADDR and nothing else: the namespaces have no other device than
  their loopback, so no packet can leave them. ping checks the round trip
  before each set of measurements;
- serves the data sets with nginx in the server's namespace (plain http on
  port 80, https on port 443 with a certificate of a test CA made for the
  run); the clients' namespace resolves HOST to the server's address
  through /etc/netns/CLIENT_NS/hosts, which scripts/bench wrote;
- runs each client in the clients' namespace under /usr/bin/time: the
  launcher (a fresh install into an empty game directory, or a no-op start
  over an installation), curl --parallel --parallel-max 8 (keep-alive),
  wget -i (keep-alive, sequential) and aria2c -j 8, each fetching the list
  and every file into a fresh directory; every run is checked (exit status,
  each file in place, byte for byte on a client's first run) and a failed
  one fails the command;
- prints one table: the median of up to 3 runs per client (one run when the
  first took longer than RERUN_LIMIT seconds or the budget runs short; a run
  still going after the time limit is stopped and shown as "> N s"), the
  launcher's peak memory and bytes on the link, and the targets with their
  verdicts. A missed target is reported, never failed. The whole full run
  keeps within BUDGET: W3 comes first, and the slow rows at the end are
  the ones cut short when time runs out.
"""

import argparse
import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launcher_bench import (TIME, BenchError, check_files, check_status,  # noqa: E402
                            install_name, small_name, write_game, write_random)

SERVER_ADDR = "10.213.0.1"  # the link's two ends, inside the namespaces only
CLIENT_ADDR = "10.213.0.2"
TUN_SERVER = "vlmbs0"
TUN_CLIENT = "vlmbc0"
W3_RATE_KBIT = 200000
W3_QUEUE_BYTES = 1 << 20  # 42 ms at 200 Mbit/s, a home router's buffer
MTU_PAYLOAD_SHARE = 1448 / 1500  # TCP payload per IP byte (20 + 20 + 12 header bytes)
RERUN_LIMIT = 15.0  # seconds: a slower first run is not repeated
BUDGET = 14 * 60.0  # seconds for the whole full run, data included
PEERS = ("curl", "aria2c", "wget")


class Plan:
    def __init__(self, smoke):
        if smoke:
            self.w1, self.w2_count, self.w3, self.w4 = 40, 4, 8 << 20, 1000
            self.rtts = (20,)
            self.runs, self.limit = 1, 60.0
            self.budget = 10 * 60.0
        else:
            self.w1, self.w2_count, self.w3, self.w4 = 2000, 200, 256 << 20, 100000
            self.rtts = (0, 20, 100)
            self.runs, self.limit = 3, 45.0
            self.budget = BUDGET
        self.rows = ("W1", "W2", "W3", "W4")


def medium_name(i):
    return "data/m%03d.pak" % i


def group_peak_kib(pgid):
    """The largest resident-set peak (VmHWM) among the processes of a
    process group: a stopped client's peak up to the stop."""
    peak = 0
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if int(f.read().rsplit(")", 1)[1].split()[2]) != pgid:
                    continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError, IndexError):
            continue  # not a process, or it ended meanwhile
    return peak


def sh(argv, **kw):
    return subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, **kw)


class NetBench:
    def __init__(self, a, plan, work, out):
        self.a = a
        self.p = plan
        self.work = work  # the served data and the W4 installation
        self.out = out  # where the clients write, as on a player's disk
        self.log = os.path.join(work, "last-run.log")
        self.root_link = os.path.join(work, "served")
        self.delay_line = None
        self.nginx = None
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.https_env = dict(self.env, SSL_CERT_FILE=os.path.join(work, "tls", "ca.pem"),
                              SSL_CERT_DIR=os.path.join(work, "tls", "no-certs"))
        self.link_text = ""

    # -- data ----------------------------------------------------------------

    def docroot(self, key):
        return os.path.join(self.work, key + "-docroot")

    def published(self, key):
        return os.path.join(self.docroot(key), self.a.root_path.lstrip("/"))

    def publish(self, game, key):
        out = os.path.join(self.work, "publish.log")
        with open(out, "wb") as f:
            status = subprocess.call([self.a.publish, "--root-path", self.a.root_path,
                                      "--list-name", self.a.list_name, game, self.docroot(key)],
                                     stdout=f, stderr=subprocess.STDOUT)
        check_status("vellmora-publish", status, out)
        shutil.rmtree(game)

    def make_data(self):
        p = self.p
        sets = (("w1", [(small_name(i), 4096) for i in range(p.w1)]),
                ("w2", [(medium_name(i), 1 << 20) for i in range(p.w2_count)]),
                ("w3", [("data/big.pak", p.w3)]))
        self.names = {}
        for key, files in sets:
            if key.upper() not in p.rows:
                continue
            game = os.path.join(self.work, key + "-game")
            write_game(os.path.join(game, "vellmora.exe"))
            for name, size in files:
                write_random(os.path.join(game, name), size)
            self.publish(game, key)
            self.names[key] = [n for n, _ in files] + ["vellmora.exe"]
        # W4: an installation whose manifest holds the very records of the
        # served list: nothing is to download. The list is written here, as
        # vellmora-publish writes one (HASH SIZE NAME, sorted, gzip without a
        # time), and only the list is served: publishing would copy and
        # flush 100,000 files that no client fetches.
        if "W4" not in p.rows:
            return
        inst = os.path.join(self.work, "install")
        write_game(os.path.join(inst, "vellmora.exe"))
        with open(os.path.join(inst, "vellmora.exe"), "rb") as f:
            game = f.read()
        contents = [b"v" * (i % 61 + 3) for i in range(61)]
        digests = [hashlib.sha256(c).hexdigest() for c in contents]
        records = [(install_name(i), i % 61) for i in range(p.w4)]
        for i, (name, k) in enumerate(records):
            path = os.path.join(inst, name)
            if i < 200:
                os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(contents[k])
        lines = ["%s %d %s\n" % (digests[k], len(contents[k]), n) for n, k in records]
        lines.append("%s %d vellmora.exe\n" % (hashlib.sha256(game).hexdigest(), len(game)))
        text = "".join(sorted(lines, key=lambda l: l.split(" ", 2)[2].encode())).encode()
        os.makedirs(self.published("w4"))
        with open(os.path.join(self.published("w4"), self.a.list_name), "wb") as raw:
            with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as f:
                f.write(text)
        with open(os.path.join(inst, "update_manifest.lst"), "wb") as f:
            f.write(b"# made by the benchmark from the served list\n\n" + text)

    def make_tls(self):
        """A test CA and a certificate for HOST signed by it."""
        d = os.path.join(self.work, "tls")
        os.makedirs(os.path.join(d, "no-certs"))
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Vellmora benchmark test CA", "-keyout", d + "/ca.key",
            "-out", d + "/ca.pem"], **quiet)
        sh(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + self.a.host,
            "-keyout", d + "/server.key", "-out", d + "/server.csr"], **quiet)
        with open(d + "/ext.cnf", "w") as f:
            f.write("subjectAltName=DNS:%s\n" % self.a.host)
        sh(["openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
            "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
            d + "/ext.cnf", "-out", d + "/server.pem"], **quiet)

    # -- server and link -----------------------------------------------------

    def netns(self, ns, argv):
        return ["ip", "netns", "exec", ns] + argv

    def start_nginx(self):
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(prefix)
        conf = os.path.join(prefix, "nginx.conf")
        temps = "".join("  %s_temp_path %s/%s;\n" % (t, prefix, t)
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        tls = os.path.join(self.work, "tls")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                    "events { worker_connections 1024; }\n"
                    "http {\n  access_log off;\n%s"
                    "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
                    # nginx before 1.23.4 leaves TLS 1.3 off unless told; a
                    # CDN serves it, and it saves a round trip per handshake.
                    "  ssl_protocols TLSv1.2 TLSv1.3;\n"
                    "  ssl_session_cache shared:SSL:1m;\n"
                    "  server {\n    listen 80;\n    listen 443 ssl;\n"
                    "    ssl_certificate %s/server.pem;\n    ssl_certificate_key %s/server.key;\n"
                    "    root %s;\n  }\n}\n"
                    % (prefix, prefix, temps, tls, tls, self.root_link))
        nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/usr/local/sbin")
        if nginx is None:
            raise BenchError("nginx is not installed (scripts/install-deps installs it)")
        self.serve("w1")
        self.nginx = subprocess.Popen(
            self.netns(self.a.server_ns, [nginx, "-p", prefix + "/", "-c", conf, "-e",
                                          prefix + "/error.log"]), stdin=subprocess.DEVNULL)

    def serve(self, key):
        tmp = self.root_link + ".new"
        os.symlink(self.docroot(key), tmp)
        os.replace(tmp, self.root_link)

    def stop(self, proc):
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def link(self, rtt_ms, rate_kbit=0):
        """(Re)makes the link with the given round trip and rate; returns the
        round trip ping measured (min/avg/max ms)."""
        self.stop(self.delay_line)
        argv = [self.a.delay_line, "--peer-netns", "/run/netns/" + self.a.server_ns,
                "--tun-here", TUN_CLIENT, "--tun-peer", TUN_SERVER,
                "--delay-us", str(rtt_ms * 1000 // 2)]
        if rate_kbit:
            argv += ["--rate-kbit", str(rate_kbit), "--queue-bytes", str(W3_QUEUE_BYTES)]
        self.delay_line = subprocess.Popen(self.netns(self.a.client_ns, argv),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if self.delay_line.stdout.readline().strip() != b"ready":
            raise BenchError("net_delay_line did not start (%s)" % " ".join(argv))
        for ns, dev, here, there in ((self.a.client_ns, TUN_CLIENT, CLIENT_ADDR, SERVER_ADDR),
                                     (self.a.server_ns, TUN_SERVER, SERVER_ADDR, CLIENT_ADDR)):
            sh(["ip", "-n", ns, "addr", "add", here, "peer", there, "dev", dev])
            sh(["ip", "-n", ns, "link", "set", dev, "mtu", "1500", "up"])
        for _ in range(50):  # nginx listens on every address, once it has started
            if subprocess.call(self.netns(self.a.client_ns, [
                    "curl", "-s", "-o", "/dev/null", "--max-time", "2",
                    "http://%s/" % self.a.host]), stdin=subprocess.DEVNULL) in (0, 22):
                break
            time.sleep(0.2)
        else:
            raise BenchError("nginx in the server's namespace does not answer")
        # The https server answers with the test CA's certificate for HOST:
        # what the https launcher is given to trust (SSL_CERT_FILE).
        if subprocess.call(self.netns(self.a.client_ns, [
                "curl", "-s", "-o", "/dev/null", "--max-time", "10", "--cacert",
                self.https_env["SSL_CERT_FILE"], "https://%s/" % self.a.host]),
                stdin=subprocess.DEVNULL) not in (0, 22):
            raise BenchError("nginx's https server does not verify against the test CA")
        out = subprocess.run(self.netns(self.a.client_ns, [
            "ping", "-n", "-q", "-c", "10", "-i", "0.2", "-W", "2", "-s", "56", SERVER_ADDR]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True).stdout
        m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/", out)
        if m is None or " 0% packet loss" not in out:
            raise BenchError("ping over the link failed:\n" + out)
        ping = tuple(float(x) for x in m.groups())
        print("bench: link %d ms round trip%s: ping min/avg/max %.2f/%.2f/%.2f ms"
              % ((rtt_ms, ", %d Mbit/s" % (rate_kbit // 1000) if rate_kbit else "") + ping),
              flush=True)
        return ping

    def link_bytes(self):
        out = subprocess.run(["ip", "-n", self.a.client_ns, "-j", "-s", "link", "show", "dev",
                              TUN_CLIENT], check=True, stdout=subprocess.PIPE).stdout
        s = json.loads(out)[0]["stats64"]
        return s["rx"]["bytes"] + s["tx"]["bytes"]

    # -- one run of a client -------------------------------------------------

    def run(self, label, argv, cwd, env=None):
        """Runs argv in the clients' namespace; returns (wall s, peak KiB,
        link bytes, stopped). A run past the time limit is killed, with
        everything it started (its own process group); so is one that would
        end past the run's budget, so that the whole run keeps it."""
        rss_path = self.log + ".rss"
        limit = min(self.p.limit, max(5.0, self.deadline - time.monotonic()))
        before = self.link_bytes()
        with open(self.log, "wb") as out:
            start = time.monotonic()
            proc = subprocess.Popen(self.netns(self.a.client_ns,
                                               [TIME, "-f", "%M", "-o", rss_path] + argv),
                                    cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            try:
                status = proc.wait(limit)
            except subprocess.TimeoutExpired:
                peak = group_peak_kib(proc.pid)
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                return limit, peak, self.link_bytes() - before, True
            except BaseException:  # interrupted: the client goes too
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                raise
            wall = time.monotonic() - start
        check_status(label, status, self.log)
        with open(rss_path) as f:
            words = f.read().split()
        rss = int(words[-1]) if words and words[-1].isdigit() else 0
        return wall, rss, self.link_bytes() - before, False

    def url(self, name, scheme="http"):
        return "%s://%s%s/%s" % (scheme, self.a.host, self.a.root_path, name)

    def fresh(self, what):
        d = os.path.join(self.out, what)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def client(self, who, key, exact):
        """One fresh fetch of data set key by client who."""
        names = self.names[key]
        every = [self.a.list_name] + names
        d = self.fresh("out")
        if who in ("launcher", "launcher-https"):
            open(os.path.join(d, "update_manifest.lst"), "wb").close()
            https = who == "launcher-https"
            # VLMB_LAUNCHER_WRAP: a command put before the launcher (strace,
            # perf) to see where its time goes; the figures then include it.
            wrap = os.environ.get("VLMB_LAUNCHER_WRAP", "").split()
            r = self.run(who, wrap + [self.a.launcher_https if https else self.a.launcher], d,
                         self.https_env if https else self.env)
            every = names
        elif who == "curl":
            cfg = os.path.join(self.work, "curl.cfg")
            with open(cfg, "w") as f:
                f.write("create-dirs\nsilent\nshow-error\nfail\n")
                for n in every:
                    f.write('url = "%s"\noutput = "%s"\n' % (self.url(n), n))
            r = self.run(who, ["curl", "--parallel", "--parallel-max", "8", "-K", cfg], d)
        elif who == "wget":
            urls = os.path.join(self.work, "wget.txt")
            with open(urls, "w") as f:
                f.write("".join(self.url(n) + "\n" for n in every))
            cut = len([c for c in self.a.root_path.split("/") if c])
            r = self.run(who, ["wget", "-q", "-x", "-nH", "--cut-dirs=%d" % cut, "-i", urls], d)
        elif who == "aria2c":
            inp = os.path.join(self.work, "aria2.txt")
            with open(inp, "w") as f:
                f.write("".join("%s\n  out=%s\n" % (self.url(n), n) for n in every))
            r = self.run(who, ["aria2c", "-j", "8", "-q", "--file-allocation=none",
                               "--allow-overwrite=true", "--auto-file-renaming=false",
                               "--dir", d, "-i", inp], d)
        else:
            raise BenchError("unknown client " + who)
        if not r[3]:
            try:
                check_files("%s, %s" % (who, key.upper()), d, self.published(key), every, exact)
            except BenchError as e:
                with open(self.log, "rb") as f:
                    said = f.read()[-3000:].decode("utf-8", "replace")
                raise BenchError("%s; the client said:\n%s" % (e, said))
        shutil.rmtree(d)
        return r

    def noop_start(self, who, exact):
        """W4: the launcher's start over the up-to-date installation, or the
        floor: curl of the list and a stat of every file it names."""
        inst = os.path.join(self.work, "install")
        manifest = os.path.join(inst, "update_manifest.lst")
        before = os.stat(manifest)
        if who == "floor":
            script = ('curl -sS --fail -o "$1" "$2" && zcat "$1" | cut -d " " -f 3- | '
                      "xargs -d '\\n' stat -c %s >/dev/null")
            return self.run(who, ["sh", "-c", script, "floor",
                                  os.path.join(self.work, "floor-list.gz"),
                                  self.url(self.a.list_name)], inst)
        https = who == "launcher-https"
        wrap = os.environ.get("VLMB_LAUNCHER_WRAP", "").split()
        r = self.run(who, wrap + [self.a.launcher_https if https else self.a.launcher], inst,
                     self.https_env if https else self.env)
        after = os.stat(manifest)
        with open(self.log, "rb") as f:
            said = f.read()
        if not r[3] and (b"to update" in said or (after.st_mtime_ns, after.st_size)
                         != (before.st_mtime_ns, before.st_size)):
            raise BenchError("%s, W4: the up-to-date installation was changed; it said:\n%s"
                             % (who, said[-2000:].decode("utf-8", "replace")))
        return r

    def cell_set(self, tag, clients, one):
        """Runs each client once, then twice more where the first run was
        quick; the order rotates each round. Returns {client: [runs]}."""
        got = {c: [one(c, True)] for c in clients}
        for i in range(1, self.p.runs):
            # Repeated only when quick, and while the budget leaves room
            # for the rows still to come.
            again = [c for c in clients if got[c][0][0] <= RERUN_LIMIT and not got[c][0][3]
                     and self.deadline - time.monotonic() > 150]
            if i % 2:
                again.reverse()
            for c in again:
                got[c].append(one(c, False))
        print("bench: %s: %s" % (tag, ", ".join(
            "%s %s" % (c, "/".join("%.2f%s" % (r[0], "+" if r[3] else "") for r in got[c]))
            for c in clients)), flush=True)
        return got


# -- the table ----------------------------------------------------------------

def med(runs):
    return statistics.median(r[0] for r in runs)


def wall_of(runs):
    """(median wall s, stopped): with a stopped run, the limit it was
    stopped at, a lower bound; None without runs."""
    if not runs:
        return None
    stopped = [r[0] for r in runs if r[3]]
    return (min(stopped), True) if stopped else (med(runs), False)


def cell(runs):
    if not runs:
        return "-"
    if any(r[3] for r in runs):
        return "> %.0f s" % min(r[0] for r in runs if r[3])
    return "%.2f s%s" % (med(runs), "" if len(runs) > 1 else " (1)")


def measure(b, plan, launchers):
    results = []  # (workload, rtt text, {client: runs})
    peers_w = list(PEERS)
    # W3 first: its time is fixed by the link rate, and the rows that may
    # be cut short by the budget are then the slowest ones, at 100 ms.
    w3 = []
    if "W3" in plan.rows:
        ping = b.link(0, W3_RATE_KBIT)
        b.serve("w3")
        got = b.cell_set("W3", launchers + peers_w, lambda c, e: b.client(c, "w3", e))
        w3 = [("W3", 0, ping, got)]
    for rtt in plan.rtts:
        if not any(r in plan.rows for r in ("W1", "W2", "W4")):
            break
        ping = b.link(rtt)
        for key in ("w1", "w2"):
            if key.upper() not in plan.rows:
                continue
            b.serve(key)
            got = b.cell_set("%s at %d ms" % (key.upper(), rtt), launchers + peers_w,
                             lambda c, e: b.client(c, key, e))
            results.append((key.upper(), rtt, ping, got))
        if "W4" not in plan.rows:
            continue
        b.serve("w4")
        got = b.cell_set("W4 at %d ms" % rtt, launchers + ["floor"],
                         lambda c, e: b.noop_start(c, e))
        results.append(("W4", rtt, ping, got))
    return results + w3


def report(a, plan, b, results, launchers, t0):
    smoke = a.smoke
    what = {"W1": "%d x 4 KiB, fresh install" % plan.w1,
            "W2": "%d x 1 MiB, fresh install" % plan.w2_count,
            "W3": "one %d MiB file, 200 Mbit/s link" % (plan.w3 >> 20),
            "W4": "no-op start, %d files installed" % plan.w4}
    print()
    print("Vellmora launcher network benchmark%s, %s"
          % (" (smoke: tiny data, one round trip, no verdicts)" if smoke else "",
             time.strftime("%Y-%m-%d %H:%M")))
    print("load average at start %.2f %.2f %.2f, at end %.2f %.2f %.2f (%d cpus)"
          % (a.load_start + os.getloadavg() + (os.cpu_count() or 0,)))
    print("link: two network namespaces joined by TUN devices and bench/net_delay_line, which")
    print("  forwards every IP packet after half the round trip each way (MTU 1500, no loss);")
    print("  W3 also serialized at 200 Mbit/s of IP packets with a %d KiB drop-tail queue."
          % (W3_QUEUE_BYTES >> 10))
    print("  The delay line runs at real-time priority, so the machine's load does not stall it.")
    print("  nginx %s serves; medians of up to %d runs per client, '(1)': one run (the first took"
          % (a.nginx_version, plan.runs))
    print("  over %.0f s, or the run's %.0f s budget ran short), '> N s': stopped at the limit"
          % (RERUN_LIMIT, plan.budget))
    print("  of %.0f s per run (less when the budget runs short). https: the launcher alone."
          % plan.limit)
    if a.https_skip:
        print("  https column skipped: %s" % a.https_skip)
    print()
    cols = ["launcher", "launcher https", "curl -Z 8", "aria2c -j 8", "wget -i"]
    head = "| workload | RTT (ping avg) | %s | launcher peak | launcher bytes |" % " | ".join(cols)
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    targets = []
    for wl, rtt, ping, got in results:
        lrun = got.get("launcher", [])
        hrun = got.get("launcher-https", [])
        row = [cell(lrun),
               cell(hrun) if "launcher-https" in launchers else "skipped"]
        if wl == "W4":
            row += ["floor: %s (curl of the list + stat)" % cell(got["floor"]), "-", "-"]
        else:
            row += [cell(got[c]) for c in PEERS]
        every = lrun + hrun
        peak = max(r[1] for r in every) if every else 0
        done = [r for r in lrun if not r[3]]
        print("| %s %s | %d ms (%.1f) | %s | %.1f MiB%s | %s |"
              % (wl, what[wl], rtt, ping[1], " | ".join(row), peak / 1024.0,
                 "*" if any(r[3] for r in every) else "",
                 "{:,}".format(int(statistics.median(r[2] for r in done))) if done else "-"))
        tag = "%s at %d ms" % (wl, rtt)
        # (value, ">" when only a lower bound is known: a run was stopped)
        lwall = wall_of(lrun)
        peers = [(wall_of(got[c]), c) for c in PEERS if c in got]
        finished = [(w[0], c) for w, c in peers if w is not None and not w[1]]
        best = min(finished) if finished else None
        if wl in ("W1", "W2") and rtt in (20, 100):
            if best is None or lwall is None:
                targets.append((tag + ": launcher / best peer (no peer finished)", None, 1.0,
                                "<="))
            else:
                targets.append((tag + ": launcher / best peer (%s)" % best[1],
                                (lwall[0] / best[0], ">" if lwall[1] else ""), 1.0, "<="))
        if wl == "W3" and lwall is not None:
            link = W3_RATE_KBIT * 1000.0 / 8

            def share(wall):
                return plan.w3 / wall / link

            targets.append((tag + ": launcher goodput / link rate (best peer %s; payload %.1f%%)"
                            % ("%.1f%%" % (share(best[0]) * 100) if best else "-",
                               MTU_PAYLOAD_SHARE * 100),
                            (share(lwall[0]), "<" if lwall[1] else ""), 0.95, ">="))
        hwall = wall_of(hrun)
        if hwall is not None and lwall is not None and not lwall[1]:
            targets.append((tag + ": launcher https / http",
                            (hwall[0] / lwall[0], ">" if hwall[1] else ""), 1.15, "<="))
        if every:
            targets.append((tag + ": launcher peak memory, MiB%s"
                            % (" (* until the stop)" if any(r[3] for r in every) else ""),
                            (peak / 1024.0, ">" if any(r[3] for r in every) else ""), 32.0,
                            "<="))
    print("(*: a run was stopped at the limit; its peak memory is the peak until the stop)")
    print()
    print("targets:")
    for text, value, target, sense in targets:
        if value is None:
            shown, ok = "-", None
        else:
            v, bound = value
            shown = bound + ("%.1f%%" % (v * 100) if sense == ">=" else "%.2f" % v)
            shown = shown.replace(">", ">=")  # a bound reached: the stop came after it
            ok = v >= target if sense == ">=" else v <= target
            if bound and ok:  # only a bound on the wrong side of the target: unknown
                ok = None
        tgt = "%s %s" % (sense, "%.0f%%" % (target * 100) if sense == ">=" else "%g" % target)
        verdict = "-" if smoke or ok is None else ("met" if ok else "MISSED")
        print("  %-76s %8s %7s  %s" % (text, shown, tgt, verdict))
    print("bench: network run finished in %.0f s" % (time.monotonic() - t0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--launcher-https", default="")
    ap.add_argument("--https-skip", default="", help="why there is no https launcher")
    ap.add_argument("--publish", required=True)
    ap.add_argument("--delay-line", required=True)
    ap.add_argument("--server-ns", required=True)
    ap.add_argument("--client-ns", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--root-path", default="/vellmora")
    ap.add_argument("--list-name", default="update_list.gz")
    ap.add_argument("--data-dir", required=True,
                    help="an empty directory for the served data and W4's installation")
    ap.add_argument("--out-dir", required=True,
                    help="an empty directory for the clients' downloads")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=0, help="runs per client (default 3, smoke 1)")
    ap.add_argument("--run-limit", type=float, default=0,
                    help="seconds after which a run is stopped (default 45, smoke 60)")
    ap.add_argument("--only", default="",
                    help="rows to run, e.g. W1,W2 (default: all); a part of the table")
    ap.add_argument("--rtts", default="",
                    help="round trips in ms to run W1, W2 and W4 at, e.g. 20,100")
    a = ap.parse_args()
    plan = Plan(a.smoke)
    if a.only:
        plan.rows = tuple(r.strip().upper() for r in a.only.split(",") if r.strip())
        if not plan.rows or any(r not in ("W1", "W2", "W3", "W4") for r in plan.rows):
            ap.error("--only takes rows among W1, W2, W3, W4")
    if a.rtts:
        try:
            plan.rtts = tuple(int(r) for r in a.rtts.split(","))
        except ValueError:
            ap.error("--rtts takes round trips in whole milliseconds, e.g. 20,100")
        if any(r < 0 or r > 1000 for r in plan.rtts):
            ap.error("--rtts: round trips from 0 to 1000 ms")
    plan.runs = max(1, a.runs or plan.runs)
    plan.limit = a.run_limit if a.run_limit > 0 else plan.limit
    for tool in ("curl", "wget", "aria2c", "ping", "openssl", "zcat", "xargs", TIME):
        if shutil.which(tool) is None:
            print("bench: %s is not installed (scripts/install-deps)" % tool, file=sys.stderr)
            return 1
    a.nginx_version = subprocess.run(["nginx", "-v"], stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, PATH=os.environ.get("PATH", "") +
                                              ":/usr/sbin")).stderr.strip().split("/")[-1]
    launchers = ["launcher"] + (["launcher-https"] if a.launcher_https else [])
    # SIGTERM and SIGHUP end the run through the same clean-up as an error.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, f: (_ for _ in ()).throw(KeyboardInterrupt()))
    work, out = a.data_dir, a.out_dir  # scripts/bench removes both at the end
    b = None
    try:
        t0 = time.monotonic()
        a.load_start = os.getloadavg()
        b_deadline = t0 + plan.budget
        b = NetBench(a, plan, work, out)
        b.deadline = b_deadline
        print("bench: generating the data sets in %s" % work, flush=True)
        b.make_data()
        b.make_tls()
        b.start_nginx()
        print("bench: data ready in %.0f s" % (time.monotonic() - t0), flush=True)
        results = measure(b, plan, launchers)
        report(a, plan, b, results, launchers, t0)
        return 0
    except BenchError as e:
        print("bench: FAILED: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    finally:
        if b is not None:
            b.stop(b.delay_line)
            b.stop(b.nginx)


if __name__ == "__main__":
    sys.exit(main())
