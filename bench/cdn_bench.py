#!/usr/bin/env python3
"""No-op starts of a signed game: their cost at the origin, and through a cache.

Started by scripts/bench (rows c) with a launcher built for 127.0.0.1:PORT
that carries --root-public (the root key whose private half, --root-private,
certifies a signing key made here), and the publisher's tool. Two rows:

  c1. a no-op start of a signed game of 100,000 installed files, up to date
      and holding its kept list (tmp/update_list.accepted): the bytes the
      origin (nginx, configured with conf/nginx-vellmora.conf) sent for it,
      headers included (nginx's $bytes_sent, summed over the start's
      requests; target at most 4 KiB), and its wall time against the floor
      of such a start: zcat of the list and a stat of every file it names
      (zcat | cut | xargs -d '\\n' stat, the floor of launcher_bench.py's
      row 3), target at most 1.00. Medians over alternating runs after a
      warm-up.
  c2. origin requests per 1,000 no-op starts behind Varnish
      (conf/varnish-vellmora.vcl as it is, 60 s lifetimes, in front of the
      same nginx): 1,000 starts of a small signed game, --players (8) at a
      time, as players start at once; every request nginx logs counts.
      Target at most 5. The cache asks the origin twice per 60 s whatever
      the number of starts, so the figure falls as the start rate grows.

Every start is checked: exit status 0, nothing to update, nothing fetched
but the certificate and the statement (c1: the origin's log; c2: the
launcher's output). --smoke: 1,000 files, 2 runs, 50 starts; it checks that
every command works and gives no verdict. Without varnishd, row c2 is
skipped with the reason. Nothing here fails on a time or a target. The data
live in /dev/shm where it is there (else under --work-parent).
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_bench as lb  # noqa: E402  (the run and game helpers)

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOG_FORMAT = "log_format origin '$status $bytes_sent $body_bytes_sent $request_uri';"


class Failed(Exception):
    pass


def program(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/local/sbin:/sbin")


def wait_port(port, proc, what, log):
    for _ in range(600):
        if proc.poll() is not None:
            raise Failed("%s did not start: %s" % (what, open(log, errors="replace").read()))
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Failed("%s did not accept connections on 127.0.0.1:%d" % (what, port))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def edited(name, edits):
    with open(os.path.join(SOURCE, "conf", name)) as f:
        text = f.read()
    for old, new in edits:
        if old not in text:
            raise Failed("conf/%s no longer holds %r" % (name, old))
        text = text.replace(old, new)
    return text


class Servers:
    """nginx with conf/nginx-vellmora.conf, and Varnish with
    conf/varnish-vellmora.vcl, each stopped by stop()."""

    def __init__(self, work):
        self.work = work
        self.procs = []

    def nginx(self, docroot, port, name):
        prefix = os.path.join(self.work, name)
        os.makedirs(prefix)
        with open(os.path.join(prefix, "vellmora.conf"), "w") as f:
            f.write(edited("nginx-vellmora.conf",
                           [("listen 80;", "listen 127.0.0.1:%d;" % port),
                            ("root /srv/vellmora;", "root %s;" % docroot)]))
        temps = "".join("  %s_temp_path %s/%s;\n" % (t, prefix, t)
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                    "events { worker_connections 1024; }\nhttp {\n  %s\n"
                    "  access_log %s/access.log origin;\n%s"
                    "  default_type application/octet-stream;\n  sendfile on;\n"
                    "  include %s/vellmora.conf;\n}\n"
                    % (prefix, prefix, LOG_FORMAT, prefix, temps, prefix))
        nginx = program("nginx")
        if nginx is None:
            raise Failed("nginx is not installed (scripts/install-deps installs it)")
        proc = subprocess.Popen([nginx, "-p", prefix + "/", "-c", prefix + "/nginx.conf",
                                 "-e", prefix + "/error.log"], stdin=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_port(port, proc, "nginx", prefix + "/error.log")
        return os.path.join(prefix, "access.log")

    def varnish(self, origin_port, port):
        prefix = os.path.join(self.work, "varnish")
        os.makedirs(prefix)
        vcl = os.path.join(prefix, "vellmora.vcl")
        with open(vcl, "w") as f:
            f.write(edited("varnish-vellmora.vcl",
                           [('.port = "8080";', '.port = "%d";' % origin_port)]))
        log = os.path.join(prefix, "varnishd.log")
        with open(log, "wb") as out:
            proc = subprocess.Popen([program("varnishd"), "-F", "-j", "none", "-n",
                                     prefix + "/work", "-a", "127.0.0.1:%d" % port, "-f", vcl,
                                     "-s", "malloc,64m", "-l", "2m"],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.procs.append(proc)
        wait_port(port, proc, "varnishd", log)

    def stop(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs = []


def read_log(path):
    """[(status, bytes_sent, body_bytes_sent, uri)] of an access log."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split(" ", 3)
            if len(parts) == 4:
                out.append((parts[0], int(parts[1]), int(parts[2]), parts[3].strip()))
    return out


class Bench:
    def __init__(self, a, work):
        self.a = a
        self.work = work
        self.log = os.path.join(work, "last-run.log")
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        keys = os.path.join(work, "keys")
        os.mkdir(keys, 0o700)
        self.sign = ["--sign", os.path.join(keys, "signing.pem"), "--cert",
                     os.path.join(keys, "signing.cert")]
        self.tool(["--generate-key", self.sign[1], os.path.join(keys, "signing_public.pem")])
        self.tool(["--certify", a.root_private, os.path.join(keys, "signing_public.pem"),
                   self.sign[3]])

    def tool(self, args):
        out = os.path.join(self.work, "publish.log")
        _, _, status = lb.run([self.a.publish] + args, self.work, out)
        lb.check_status("vellmora-publish", status, out)

    def publish(self, game, docroot):
        self.tool(["--root-path", self.a.root_path, "--list-name", self.a.list_name] +
                  self.sign + [game, docroot])

    def list_path(self, docroot):
        return os.path.join(docroot, self.a.root_path.lstrip("/"), self.a.list_name)

    def installation(self, name, count):
        """A game of count files, published signed into NAME-docroot; the
        installation is the build itself plus a manifest made of the list,
        so nothing is to download."""
        inst = os.path.join(self.work, name)
        lb.write_game(os.path.join(inst, "vellmora.exe"))
        for i in range(count):
            path = os.path.join(inst, lb.install_name(i))
            if i < 200:
                os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"v" * (i % 61 + 3))
        docroot = os.path.join(self.work, name + "-docroot")
        self.publish(inst, docroot)
        import gzip
        with gzip.open(self.list_path(docroot), "rb") as f:
            records = f.read()
        with open(os.path.join(inst, "update_manifest.lst"), "wb") as f:
            f.write(b"# made by the benchmark from the published list\n\n" + records)
        return inst, docroot

    def start(self, inst, label):
        """One launcher start in inst that must find nothing to do."""
        wall, rss, status = lb.run([self.a.launcher], inst, self.log, self.env)
        lb.check_status(label, status, self.log)
        with open(self.log, "rb") as f:
            said = f.read()
        if b"to update" in said or b"unable to contact" in said:
            raise Failed("%s: the start was not a no-op; the launcher said:\n%s"
                         % (label, said[-2000:].decode("utf-8", "replace")))
        return wall, rss

    def floor(self, inst, docroot, count):
        script = ("zcat \"$1\" | cut -d ' ' -f 3- | xargs -d '\\n' stat -c %s >/dev/null"
                  " && test \"$(zcat \"$1\" | wc -l)\" -eq \"$2\"")
        wall, rss, status = lb.run(["sh", "-c", script, "floor", self.list_path(docroot),
                                    str(count + 1)], inst, self.log)
        lb.check_status("zcat + stat", status, self.log)
        return wall, rss


def row_c1(b, servers, files, runs):
    inst, docroot = b.installation("install", files)
    access = servers.nginx(docroot, b.a.port, "origin-c1")
    # The first start fetches the list (nothing to download) and keeps it.
    b.start(inst, "signed launcher, first start")
    kept = os.path.join(inst, "tmp", "update_list.accepted")
    if not os.path.isfile(kept):
        raise Failed("the first start kept no list in %s" % kept)
    starts, floors, sent, body = [], [], [], []

    def one_start():
        open(access, "w").close()
        starts.append(b.start(inst, "signed launcher, no-op start"))
        log = read_log(access)
        names = sorted(uri.rsplit("/", 1)[-1] for _, _, _, uri in log)
        want = sorted([b.a.list_name + ".cert", b.a.list_name + ".statement"])
        if names != want:
            raise Failed("a no-op start asked the origin for %s, not just %s" % (names, want))
        sent.append(sum(s for _, s, _, _ in log))
        body.append(sum(s for _, _, s, _ in log))

    one_start()
    b.floor(inst, docroot, files)
    for i in range(runs):
        if i % 2 == 0:
            one_start()
            floors.append(b.floor(inst, docroot, files))
        else:
            floors.append(b.floor(inst, docroot, files))
            one_start()
    servers.stop()
    return {"start": statistics.median(w for w, _ in starts[1:]),
            "rss": statistics.median(r for _, r in starts[1:]),
            "floor": statistics.median(w for w, _ in floors),
            "sent": max(sent), "body": max(body), "files": files}


def row_c2(b, servers, starts, players):
    """starts no-op starts, players at a time (each in a game directory and
    with a per-user lock directory of its own), behind Varnish."""
    if program("varnishd") is None:
        return "varnishd is not installed (scripts/install-deps installs the package varnish)"
    inst, docroot = b.installation("small", 20)
    origin_port = free_port()
    access = servers.nginx(docroot, origin_port, "origin-c2")
    servers.varnish(origin_port, b.a.port)
    b.start(inst, "signed launcher behind the cache, first start")
    dirs = [inst]
    for k in range(1, players):
        dirs.append(inst + "-%d" % k)
        shutil.copytree(inst, dirs[-1], symlinks=True)
    envs = []
    for k in range(players):
        runtime = os.path.join(b.work, "runtime-%d" % k)
        os.mkdir(runtime, 0o700)
        envs.append(dict(os.environ, XDG_RUNTIME_DIR=runtime))
    open(access, "w").close()
    running = {}
    done = 0
    t0 = time.monotonic()
    while done < starts:
        for k in range(players):
            if k not in running and done + len(running) < starts:
                out = open(os.path.join(b.work, "c2-%d.log" % k), "wb")
                running[k] = (subprocess.Popen([b.a.launcher], cwd=dirs[k], env=envs[k],
                                               stdin=subprocess.DEVNULL, stdout=out,
                                               stderr=subprocess.STDOUT), out)
        for k, (proc, out) in list(running.items()):
            if proc.poll() is None:
                continue
            out.close()
            del running[k]
            done += 1
            with open(out.name, "rb") as f:
                said = f.read()
            if proc.returncode != 0 or b"to update" in said or b"unable to contact" in said:
                raise Failed("a start behind the cache was not a no-op (status %d):\n%s"
                             % (proc.returncode, said[-2000:].decode("utf-8", "replace")))
        time.sleep(0.002)
    wall = time.monotonic() - t0
    log = read_log(access)
    servers.stop()
    return {"starts": starts, "players": players, "requests": len(log), "wall": wall,
            "uris": sorted(set("%s %s" % (st, uri.rsplit("/", 1)[-1]) for st, _, _, uri in log))}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--launcher", required=True, help="a launcher that carries the root key")
    ap.add_argument("--root-private", required=True, help="the root key's private half")
    ap.add_argument("--publish", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root-path", default="/vellmora")
    ap.add_argument("--list-name", default="update_list.gz")
    ap.add_argument("--work-parent", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=0)
    ap.add_argument("--players", type=int, default=8,
                    help="row c2: launchers starting at the same time (default 8)")
    a = ap.parse_args()
    a.players = max(1, a.players)
    files = 1000 if a.smoke else 100000
    runs = max(1, a.runs or (2 if a.smoke else 7))
    starts = 50 if a.smoke else 1000
    # The data live in memory where /dev/shm is there: this machine's disk
    # takes minutes to delete 100,000 files (each freed block is discarded),
    # and both sides of row c1 read the same names from the same cache.
    shm = "/dev/shm"
    parent = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else a.work_parent
    work = tempfile.mkdtemp(prefix="bench-cdn-", dir=parent)
    servers = Servers(work)
    t0 = time.monotonic()
    load_start = os.getloadavg()
    try:
        b = Bench(a, work)
        print("bench: CDN rows, a signed game of %d files" % files, flush=True)
        c1 = row_c1(b, servers, files, runs)
        print("bench: row c1 done; %d no-op starts behind Varnish" % starts, flush=True)
        c2 = row_c2(b, servers, starts, a.players)
    except (Failed, lb.BenchError) as e:
        print("bench: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)
    load_end = os.getloadavg()

    def verdict(ok):
        return "-" if a.smoke else ("met" if ok else "MISSED")

    print()
    print("Vellmora CDN rows%s: %d timed run(s), medians, %s"
          % (" (smoke: tiny data, no verdict)" if a.smoke else "", runs,
             time.strftime("%Y-%m-%d %H:%M")))
    print("load average at start %.2f %.2f %.2f, at end %.2f %.2f %.2f"
          % (load_start + load_end))
    print()
    print("%-4s %-66s %9s %9s  %s" % ("row", "measure", "value", "target", "verdict"))
    print("%-4s %-66s %9d %9s  %s"
          % ("c1", "%d-file signed no-op start: bytes from the origin (headers incl.)"
             % c1["files"], c1["sent"], "<= 4096", verdict(c1["sent"] <= 4096)))
    ratio = c1["start"] / c1["floor"]
    print("%-4s %-66s %9.2f %9s  %s"
          % ("c1", "%d-file signed no-op start: launcher / zcat + stat" % c1["files"], ratio,
             "<= 1.00", verdict(ratio <= 1.0)))
    if isinstance(c2, str):
        print("c2   skipped: %s" % c2)
    else:
        per_1000 = c2["requests"] * 1000.0 / c2["starts"]
        print("%-4s %-66s %9.1f %9s  %s"
              % ("c2", "origin requests per 1,000 no-op starts behind Varnish", per_1000,
                 "<= 5", verdict(per_1000 <= 5)))
    print()
    print("  c1: launcher %.3f s %d KiB; zcat of the list + stat of every file (xargs stat) %.3f s;"
          " bytes sent %d (bodies %d)"
          % (c1["start"], c1["rss"], c1["floor"], c1["sent"], c1["body"]))
    if not isinstance(c2, str):
        print("  c2: %d starts, %d at a time, in %.1f s (%.1f starts/s), %d origin requests: %s"
              % (c2["starts"], c2["players"], c2["wall"], c2["starts"] / c2["wall"],
                 c2["requests"], ", ".join(c2["uris"]) or "none"))
        print("      the cache asks the origin for the certificate and the statement once per"
              " 60 s lifetime, however many starts there are: at most 5 per 1,000 starts"
              " from 6.7 starts/s on")
    print("bench: CDN rows finished in %.0f s" % (time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
