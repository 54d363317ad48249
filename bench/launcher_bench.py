#!/usr/bin/env python3
"""The launcher against the tools a publisher would reach for, in one table.

Started by scripts/bench with a launcher built for 127.0.0.1:PORT and the
publisher's tool of the same build. It generates three game builds under a
temporary directory below --work-parent, publishes each into a document root
of its own, serves them with one nginx on PORT (its root is a symbolic link
switched between the document roots) and measures:

  1. one big file (1 GiB): a full launcher update (SHA-256 check and
     durability included) against `curl -s -o`;
     1b. the same update against curl followed by what the launcher also
     does with a file: check its SHA-256 and make its data and directory
     entry durable (sync FILE DIR);
     1f. information, the floor: the same update against dd copying the
     served file from the page cache into a fresh directory with one flush
     at its end (conv=fdatasync), the disk's work alone;
  2. many small files (2,000 x 4 KiB): a full launcher update (one connection
     per file) against one curl process fetching the same URLs with
     "Connection: close" (also one connection per file); 2w, information:
     against `wget -i`, which keeps its connection alive between files;
  3. an installation (100,000 files) that is already up to date: the
     launcher's whole run against the floor, `zcat` of the list and a `stat`
     of every installed file, with the launcher's peak memory per record;
  4. the launcher's peak memory in row 1 next to an update of a file
     128 times smaller than row 1's: it must not grow with the file size;
  5. a 1,000,000-record list fetched and parsed (the list fetch alone, by
     bench_list_fetch_bench --fetch-only) against `zcat` of the same file;
  6. information: row 2's update by the Windows launcher under wine64 (built
     by scripts/bench beside the Linux one) against the Linux launcher;
     skipped, with the reason, when there is no Windows build or no wine64.

--rows picks rows (1 includes 1b and 1f, 2 includes 2w); only their data is made.

Each client runs in its own process under /usr/bin/time; wall time is
measured around it and peak memory is the resident-set peak that time reports. One untimed warm-up run of each client comes
first, then the clients alternate (who goes first swaps every round) and the
table shows the ratio of the medians. A full update starts in a fresh game
directory holding an empty update_manifest.lst, with standard input from
/dev/null; the published vellmora.exe is a script that exits 0 at once, so
the launcher's run ends when the game it starts ends.

Every run is checked (exit status, files in place, byte-exact on the first
run of each client, nothing downloaded in row 3); a failed check stops the
benchmark with a non-zero status. Targets missed are reported, not failed:
the timing of a shared machine is no test.
"""

import argparse
import filecmp
import gzip
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# The launcher refuses a game file under 100 bytes, hence the longer comment.
GAME_SCRIPT = (b"#!/bin/sh\n# The benchmark's game: it ends at once, so that the launcher's\n"
               b"# run, which ends in the game it starts, ends promptly too.\nexit 0\n")


TIME = "/usr/bin/time"
WINE64 = "/usr/lib/wine/wine64"


class BenchError(Exception):
    pass


class Sizes:
    def __init__(self, smoke):
        if smoke:
            self.big = 8 << 20
            self.small_count = 50
            self.install_count = 1000
            self.list_records = 2000
            self.runs = 2
        else:
            self.big = 1 << 30
            self.small_count = 2000
            self.install_count = 100000
            self.list_records = 1000000
            self.runs = 7
        self.small_size = 4096
        self.ref = self.big // 128  # the memory row's smaller file


def mib(n):
    return "%g MiB" % (n / (1 << 20)) if n < (1 << 30) else "%g GiB" % (n / (1 << 30))


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


def write_game(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(GAME_SCRIPT)
    os.chmod(path, 0o755)


def small_name(i):
    return "data/d%02d/f%05d.dat" % (i % 50, i)


def install_name(i):
    return "data/d%03d/f%06d.dat" % (i % 200, i)


def run(argv, cwd, out_path, env=None):
    """Runs argv in cwd; returns (wall seconds, peak RSS KiB, exit status).

    The peak comes from /usr/bin/time: a child forked from this Python
    process would report Python's own resident set as its peak."""
    rss_path = out_path + ".rss"
    with open(out_path, "wb") as out:
        start = time.monotonic()
        status = subprocess.call([TIME, "-f", "%M", "-o", rss_path] + argv, cwd=cwd, env=env,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        wall = time.monotonic() - start
    with open(rss_path) as f:
        lines = f.read().split()
    return wall, int(lines[-1]) if lines and lines[-1].isdigit() else 0, status


def check_status(label, status, out_path):
    if status != 0:
        with open(out_path, "rb") as f:
            tail = f.read()[-2000:].decode("utf-8", "replace")
        raise BenchError("%s exited with status %d; its output:\n%s" % (label, status, tail))


def check_files(label, got_dir, want_dir, names, exact):
    for name in names:
        got = os.path.join(got_dir, name)
        want = os.path.join(want_dir, name)
        if not os.path.isfile(got):
            raise BenchError("%s: %s is missing" % (label, name))
        if os.path.getsize(got) != os.path.getsize(want):
            raise BenchError("%s: %s has %d bytes, not %d" %
                             (label, name, os.path.getsize(got), os.path.getsize(want)))
        if exact and not filecmp.cmp(got, want, shallow=False):
            raise BenchError("%s: %s differs from the published file" % (label, name))


def start_nginx(work, root_link, port):
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix)
    conf = os.path.join(prefix, "nginx.conf")
    temps = "".join("  %s_temp_path %s/%s;\n" % (t, prefix, t)
                    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                "pid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                "events { worker_connections 1024; }\n"
                "http {\n  access_log off;\n%s"
                "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
                "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n"
                % (prefix, prefix, temps, port, root_link))
    nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/usr/local/sbin:/sbin")
    if nginx is None:
        raise BenchError("nginx is not installed (scripts/install-deps installs it)")
    proc = subprocess.Popen([nginx, "-p", prefix + "/", "-c", conf, "-e", prefix + "/error.log"],
                            stdin=subprocess.DEVNULL)
    for _ in range(100):
        if proc.poll() is not None:
            with open(prefix + "/error.log") as f:
                raise BenchError("nginx did not start: " + f.read())
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return proc
        except OSError:
            time.sleep(0.1)
    proc.terminate()
    raise BenchError("nginx did not accept connections on 127.0.0.1:%d" % port)


class Bench:
    def __init__(self, args, sizes, work):
        self.a = args
        self.s = sizes
        self.work = work
        self.root_link = os.path.join(work, "served")
        self.log = os.path.join(work, "last-run.log")
        self.runs = max(1, args.runs or sizes.runs)
        # The launcher's per-user lock lives in XDG_RUNTIME_DIR: a directory of
        # the benchmark's own keeps its runs and any other launcher of the same
        # user (a test suite, a player) from refusing each other.
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        self.launcher_env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        # Row 6: (launcher.exe, stand-in game .exe) beside the Linux build, or
        # None with the reason in windows_missing.
        self.windows, self.windows_missing = None, None
        win_bin = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(args.launcher))),
                               "bench-win", "bin")
        exe = [os.path.join(win_bin, n) for n in ("vellmora-launcher.exe", "vellmora-e2e-game.exe")]
        if not os.access(WINE64, os.X_OK):
            self.windows_missing = "wine64 is not installed"
        elif not all(os.path.isfile(e) for e in exe):
            self.windows_missing = "no Windows build for this run (scripts/bench builds one " \
                                   "when the mingw compiler and a cached OpenSSL are there)"
        else:
            self.windows = exe
            self.wine_env = dict(os.environ, WINEDEBUG="-all",
                                 WINEPREFIX=os.path.join(work, "wineprefix"))

    def url(self, name):
        return "http://127.0.0.1:%d%s/%s" % (self.a.port, self.a.root_path, name)

    def list_path(self, docroot):
        return os.path.join(docroot, self.a.root_path.lstrip("/"), self.a.list_name)

    def published(self, docroot):
        return os.path.join(docroot, self.a.root_path.lstrip("/"))

    def publish(self, game, docroot):
        out = os.path.join(self.work, "publish.log")
        _, _, status = run([self.a.publish, "--root-path", self.a.root_path, "--list-name",
                            self.a.list_name, game, docroot], self.work, out)
        check_status("vellmora-publish", status, out)

    def serve(self, docroot):
        tmp = self.root_link + ".new"
        os.symlink(docroot, tmp)
        os.replace(tmp, self.root_link)

    def make_data(self, rows):
        s = self.s
        # One big file; the game build is dropped once published.
        for key, size in (("big", s.big), ("ref", s.ref)):
            if not rows & {"1", "4"}:
                break
            game = os.path.join(self.work, key + "-game")
            write_game(os.path.join(game, "vellmora.exe"))
            write_random(os.path.join(game, "data/big.pak"), size)
            self.publish(game, os.path.join(self.work, key + "-docroot"))
            shutil.rmtree(game)
        if rows & {"2", "6"}:
            game = os.path.join(self.work, "small-game")
            write_game(os.path.join(game, "vellmora.exe"))
            for i in range(s.small_count):
                write_random(os.path.join(game, small_name(i)), s.small_size)
            self.publish(game, os.path.join(self.work, "small-docroot"))
            shutil.rmtree(game)
        if "3" in rows:
            self.make_installation()
        if "5" in rows:
            self.make_big_list()
        if "6" in rows and self.windows is not None:
            # Row 2's files with the Windows stand-in game as vellmora.exe.
            game = os.path.join(self.work, "small-win-game")
            os.makedirs(game)
            shutil.copy(self.windows[1], os.path.join(game, "vellmora.exe"))
            for i in range(s.small_count):
                write_random(os.path.join(game, small_name(i)), s.small_size)
            self.publish(game, os.path.join(self.work, "small-win-docroot"))
            shutil.rmtree(game)

    def make_big_list(self):
        # A list of list_records records, as a publisher's tool would write it
        # (gzip level 6); only the list is served, no file it names.
        path = self.list_path(os.path.join(self.work, "list-docroot"))
        os.makedirs(os.path.dirname(path))
        with gzip.open(path, "wb", compresslevel=6) as f:
            for start in range(0, self.s.list_records, 10000):
                f.write("".join("%064x %d data/area%03d/file%07d.pak\n"
                                % ((i + 1) * 2654435761 ** 3, (i * 7919) % 1000003, i % 997, i)
                                for i in range(start, min(start + 10000, self.s.list_records)))
                        .encode())

    def make_installation(self):
        # The installation is the game build itself plus a manifest made of
        # the published list: every record matches, nothing is to download.
        s = self.s
        inst = os.path.join(self.work, "install")
        write_game(os.path.join(inst, "vellmora.exe"))
        for i in range(s.install_count):
            name = os.path.join(inst, install_name(i))
            if i < 200:
                os.makedirs(os.path.dirname(name), exist_ok=True)
            with open(name, "wb") as f:
                f.write(b"v" * (i % 61 + 3))
        docroot = os.path.join(self.work, "install-docroot")
        self.publish(inst, docroot)
        shutil.rmtree(os.path.join(self.published(docroot), "data"))  # only the list is fetched
        with gzip.open(self.list_path(docroot), "rb") as f:
            records = f.read()
        with open(os.path.join(inst, "update_manifest.lst"), "wb") as f:
            f.write(b"# made by the benchmark from the published list\n\n" + records)

    # -- one client run each; every one returns (wall, peak KiB) ----------

    def launcher_update(self, label, docroot, names, exact):
        game = os.path.join(self.work, "player")
        os.makedirs(game)
        open(os.path.join(game, "update_manifest.lst"), "wb").close()
        wall, rss, status = run([self.a.launcher], game, self.log, self.launcher_env)
        check_status(label, status, self.log)
        check_files(label, game, self.published(docroot), names + ["vellmora.exe"], exact)
        shutil.rmtree(game)
        return wall, rss

    def curl_one(self, label, docroot, name, exact):
        out_dir = os.path.join(self.work, "curl-out")
        os.makedirs(out_dir)
        wall, rss, status = run(["curl", "-s", "-o", os.path.join(out_dir, name),
                                 "--create-dirs", self.url(name)], out_dir, self.log)
        check_status(label, status, self.log)
        check_files(label, out_dir, self.published(docroot), [name], exact)
        shutil.rmtree(out_dir)
        return wall, rss

    def curl_many(self, label, docroot, names, exact):
        out_dir = os.path.join(self.work, "curl-out")
        os.makedirs(out_dir)
        config = os.path.join(self.work, "curl-urls.cfg")
        with open(config, "w") as f:
            f.write('header = "Connection: close"\ncreate-dirs\nsilent\nfail\n')
            for name in names:
                f.write('url = "%s"\noutput = "%s"\n' % (self.url(name), name))
        wall, rss, status = run(["curl", "-K", config], out_dir, self.log)
        check_status(label, status, self.log)
        check_files(label, out_dir, self.published(docroot), names, exact)
        shutil.rmtree(out_dir)
        return wall, rss

    def wine_update(self, label, docroot, names, exact):
        """The Windows launcher under wine64, a full update in a fresh game
        directory as launcher_update makes it."""
        game = os.path.join(self.work, "player")
        os.makedirs(game)
        open(os.path.join(game, "update_manifest.lst"), "wb").close()
        wall, rss, status = run([WINE64, self.windows[0]], game, self.log, self.wine_env)
        check_status(label, status, self.log)
        check_files(label, game, self.published(docroot), names + ["vellmora.exe"], exact)
        shutil.rmtree(game)
        return wall, rss

    def wget_many(self, label, docroot, names, exact):
        """One wget process over the same URLs, keeping its connection alive
        between files (wget's default with HTTP/1.1)."""
        out_dir = os.path.join(self.work, "wget-out")
        os.makedirs(out_dir)
        urls = os.path.join(self.work, "wget-urls.txt")
        with open(urls, "w") as f:
            f.write("".join(self.url(name) + "\n" for name in names))
        cut = len([c for c in self.a.root_path.split("/") if c])
        wall, rss, status = run(["wget", "-q", "-x", "-nH", "--cut-dirs=%d" % cut, "-i", urls],
                                out_dir, self.log)
        check_status(label, status, self.log)
        check_files(label, out_dir, self.published(docroot), names, exact)
        shutil.rmtree(out_dir)
        return wall, rss

    def list_fetch(self, label):
        path = "%s/%s" % (self.a.root_path, self.a.list_name)
        wall, rss, status = run([self.a.list_fetch, "--fetch-only", str(self.a.port), path,
                                 str(self.s.list_records)], self.work, self.log)
        check_status(label, status, self.log)
        return wall, rss

    def zcat_list(self, label, docroot):
        wall, rss, status = run(["sh", "-c", 'zcat "$1" >/dev/null', "zcat",
                                 self.list_path(docroot)], self.work, self.log)
        check_status(label, status, self.log)
        return wall, rss

    def launcher_current(self, label):
        inst = os.path.join(self.work, "install")
        manifest = os.path.join(inst, "update_manifest.lst")
        before = os.stat(manifest)
        wall, rss, status = run([self.a.launcher], inst, self.log, self.launcher_env)
        check_status(label, status, self.log)
        with open(self.log, "rb") as f:
            said = f.read()
        after = os.stat(manifest)
        if b"to update" in said or (after.st_mtime_ns, after.st_size) != (before.st_mtime_ns,
                                                                           before.st_size):
            raise BenchError("%s: the up-to-date installation was changed; the launcher said:\n%s"
                             % (label, said[-2000:].decode("utf-8", "replace")))
        return wall, rss

    def floor_current(self, label, docroot):
        # zcat of the list, then one stat of every file it names.
        script = ("zcat \"$1\" | cut -d ' ' -f 3- | xargs -d '\\n' stat -c %s >/dev/null"
                  " && test \"$(zcat \"$1\" | wc -l)\" -eq \"$2\"")
        wall, rss, status = run(["sh", "-c", script, "floor", self.list_path(docroot),
                                 str(self.s.install_count + 1)],
                                os.path.join(self.work, "install"), self.log)
        check_status(label, status, self.log)
        return wall, rss

    def dd_durable(self, label, docroot, name, exact):
        """Row 1's floor: the served file copied from the page cache (nginx has
        just read it) into a fresh directory by dd, then flushed once at its
        end (conv=fdatasync): the disk's work alone, without the network, the
        digest, or the directory entry's flush that the launcher also does."""
        out_dir = os.path.join(self.work, "dd-out")
        os.makedirs(out_dir)
        src = os.path.join(self.published(docroot), name)
        out = os.path.join(out_dir, os.path.basename(name))
        wall, rss, status = run(["dd", "if=" + src, "of=" + out, "bs=2M", "conv=fdatasync",
                                 "status=none"], out_dir, self.log)
        check_status(label, status, self.log)
        if os.path.getsize(out) != os.path.getsize(src):
            raise BenchError("%s: the copy has %d bytes, not %d"
                             % (label, os.path.getsize(out), os.path.getsize(src)))
        shutil.rmtree(out_dir)
        return wall, rss

    def curl_verified(self, label, docroot, name, exact):
        """curl, then the two things the launcher also does with a file: check
        its SHA-256 (openssl, as fast as the launcher's own digest) and make it
        durable, its data and its directory entry (sync FILE DIR), before it
        counts as placed."""
        out_dir = os.path.join(self.work, "curl-out")
        os.makedirs(out_dir)
        path = os.path.join(out_dir, name)
        script = ('curl -s --create-dirs -o "$1" "$2" && openssl dgst -sha256 "$1" >/dev/null'
                  ' && sync "$1" "$(dirname "$1")"')
        wall, rss, status = run(["sh", "-c", script, "sh", path, self.url(name)], out_dir,
                                self.log)
        check_status(label, status, self.log)
        check_files(label, out_dir, self.published(docroot), [name], exact)
        shutil.rmtree(out_dir)
        return wall, rss

    # -- rows ---------------------------------------------------------------

    def side_by_side(self, first, second, serve=None):
        """Warm-up, then alternating timed runs; returns two lists of (wall, rss).
        serve, when given, names the document root of each client, switched
        to before each of its runs."""
        def one(k, client, exact):
            if serve is not None:
                self.serve(serve[k])
            return client(exact)

        one(0, first, True)
        one(1, second, True)
        a, b = [], []
        for i in range(self.runs):
            if i % 2 == 0:
                a.append(one(0, first, False))
                b.append(one(1, second, False))
            else:
                b.append(one(1, second, False))
                a.append(one(0, first, False))
        return a, b


def median(pairs, i):
    return statistics.median(p[i] for p in pairs)


ALL_ROWS = ("1", "2", "3", "4", "5", "6")


def parse_rows(text):
    rows = set(text.split(",")) if text else set(ALL_ROWS)
    unknown = rows - set(ALL_ROWS)
    if unknown:
        raise SystemExit("bench: unknown row(s) %s; rows are %s" % (",".join(sorted(unknown)),
                                                                    ",".join(ALL_ROWS)))
    return rows


def measure(b, s, rows, work):
    """Runs the chosen rows; returns {row: (pair or list)}."""
    big = ["data/big.pak"]
    small = [small_name(i) for i in range(s.small_count)]
    dr = {k: os.path.join(work, k + "-docroot")
          for k in ("big", "ref", "small", "install", "list")}
    r = {}
    if rows & {"1", "4"}:
        b.serve(dr["big"])
        r["1"] = b.side_by_side(
            lambda w: b.launcher_update("launcher, big file", dr["big"], big, w),
            lambda w: b.curl_one("curl, big file", dr["big"], big[0], w))
    if "1" in rows:
        r["1b"] = b.side_by_side(
            lambda w: b.launcher_update("launcher, big file", dr["big"], big, w),
            lambda w: b.curl_verified("curl + sha256 + sync, big file", dr["big"], big[0], w))
        r["1f"] = b.side_by_side(
            lambda w: b.launcher_update("launcher, big file", dr["big"], big, w),
            lambda w: b.dd_durable("dd conv=fdatasync, big file", dr["big"], big[0], w))
        print("bench: row 1 done", flush=True)
    if "2" in rows:
        b.serve(dr["small"])
        r["2"] = b.side_by_side(
            lambda w: b.launcher_update("launcher, small files", dr["small"], small, w),
            lambda w: b.curl_many("curl, small files", dr["small"], small, w))
        if shutil.which("wget") is not None:
            r["2w"] = b.side_by_side(
                lambda w: b.launcher_update("launcher, small files", dr["small"], small, w),
                lambda w: b.wget_many("wget -i, small files", dr["small"], small, w))
        else:
            print("bench: row 2w skipped: wget is not installed", flush=True)
        print("bench: row 2 done", flush=True)
    if "3" in rows:
        b.serve(dr["install"])
        r["3"] = b.side_by_side(lambda w: b.launcher_current("launcher, up to date"),
                                lambda w: b.floor_current("zcat + stat", dr["install"]))
        print("bench: row 3 done", flush=True)
    if "6" in rows and b.windows is None:
        print("bench: row 6 skipped: %s" % b.windows_missing, flush=True)
    elif "6" in rows:
        windows_root = os.path.join(work, "small-win-docroot")
        # One persistent wine server for the row, as a player's session has
        # one running: the times are the launcher's, not wine's start-up.
        server = next((p for p in (WINE64 + "server64", WINE64[:-2] + "server")
                       if os.access(p, os.X_OK)), None)
        if server is not None:
            # The prefix exists once a first program has run in it.
            b.serve(windows_root)
            b.wine_update("Windows launcher, small files", windows_root, small, True)
            subprocess.call([server, "-p"], env=b.wine_env)
        try:
            r["6"] = b.side_by_side(
                lambda w: b.wine_update("Windows launcher, small files", windows_root, small, w),
                lambda w: b.launcher_update("launcher, small files", dr["small"], small, w),
                serve=(windows_root, dr["small"]))
        finally:
            if server is not None:
                subprocess.call([server, "-k"], env=b.wine_env)
        print("bench: row 6 done", flush=True)
    if "5" in rows:
        b.serve(dr["list"])
        r["5"] = b.side_by_side(lambda w: b.list_fetch("list fetch"),
                                lambda w: b.zcat_list("zcat of the list", dr["list"]))
        print("bench: row 5 done", flush=True)
    if "4" in rows:
        b.serve(dr["ref"])
        r["4"] = [b.launcher_update("launcher, smaller file", dr["ref"], big, i == 0)
                  for i in range(b.runs)]
    return r


def report(args, s, b, r, t0, load_start, load_end):
    def ratio(pair):
        return median(pair[0], 0) / median(pair[1], 0)

    def verdict(value, target):
        return "met" if value <= target else "MISSED"

    rows = []
    small = "%d x %d KiB" % (s.small_count, s.small_size // 1024)
    if "1" in r:
        rows.append(("1", "%s file: launcher update / curl -s -o" % mib(s.big), ratio(r["1"]),
                     1.10))
    if "1b" in r:
        rows.append(("1b", "%s file: launcher update / curl + sha256 + sync (same work)"
                     % mib(s.big), ratio(r["1b"]), 1.0))
    if "2" in r:
        rows.append(("2", "%s: launcher update / curl (Connection: close)" % small,
                     ratio(r["2"]), 0.75))
    if "1f" in r:
        rows.append(("1f", "%s file: launcher update / dd conv=fdatasync (floor, info)"
                     % mib(s.big), ratio(r["1f"]), None))
    if "2w" in r:
        rows.append(("2w", "%s: launcher / wget -i, keep-alive (information)" % small,
                     ratio(r["2w"]), None))
    if "3" in r:
        rows.append(("3", "%d files up to date: launcher run / zcat + stat" % s.install_count,
                     ratio(r["3"]), 1.0))
    if "6" in r:
        rows.append(("6", "%s: Windows launcher under wine64 / launcher (information)" % small,
                     ratio(r["6"]), None))
    if "5" in r:
        rows.append(("5", "%d-record list: fetch and parse / zcat of the list" % s.list_records,
                     ratio(r["5"]), 1.5))
    ref_rss = median(r["4"], 1) if "4" in r else 0
    if "4" in r and "1" in r:
        rows.append(("4", "launcher peak memory: %s file / %s file" % (mib(s.big), mib(s.ref)),
                     median(r["1"][0], 1) / ref_rss, 1.1))

    print()
    print("Vellmora launcher benchmark%s: %d timed run(s) per client, medians, %s"
          % (" (smoke: tiny data, no verdict)" if args.smoke else "", b.runs,
             time.strftime("%Y-%m-%d %H:%M")))
    print("load average at start %.2f %.2f %.2f, at end %.2f %.2f %.2f (2 cores: %d cpus)"
          % (load_start + load_end + (os.cpu_count() or 0,)))
    print()
    print("%-3s %-62s %7s %7s  %s" % ("row", "measure", "ratio", "target", "verdict"))
    for row, what, value, target in rows:
        print("%-3s %-62s %7.2f %7s  %s"
              % (row, what, value, "-" if target is None else "<= %.2f" % target,
                 "-" if args.smoke or target is None else verdict(value, target)))
    print()
    print("medians behind the ratios (wall s; peak RSS KiB):")
    if "1" in r:
        print("  1: launcher %.3f s %d KiB; curl %.3f s %d KiB"
              % (median(r["1"][0], 0), median(r["1"][0], 1), median(r["1"][1], 0),
                 median(r["1"][1], 1)))
    if "1b" in r:
        print("  1b: launcher %.3f s; curl + openssl dgst -sha256 + sync %.3f s"
              % (median(r["1b"][0], 0), median(r["1b"][1], 0)))
    if "2" in r:
        print("  2: launcher %.3f s %d KiB; curl %.3f s %d KiB"
              % (median(r["2"][0], 0), median(r["2"][0], 1), median(r["2"][1], 0),
                 median(r["2"][1], 1)))
    if "1f" in r:
        print("  1f: launcher %.3f s; dd conv=fdatasync %.3f s"
              % (median(r["1f"][0], 0), median(r["1f"][1], 0)))
    if "2w" in r:
        print("  2w: launcher %.3f s; wget -i %.3f s %d KiB"
              % (median(r["2w"][0], 0), median(r["2w"][1], 0), median(r["2w"][1], 1)))
    if "6" in r:
        print("  6: Windows launcher under wine64 %.3f s; launcher %.3f s"
              % (median(r["6"][0], 0), median(r["6"][1], 0)))
    if "5" in r:
        print("  5: list fetch %.3f s %d KiB (%.0f bytes per record); zcat %.3f s"
              % (median(r["5"][0], 0), median(r["5"][0], 1),
                 median(r["5"][0], 1) * 1024.0 / s.list_records, median(r["5"][1], 0)))
    if "3" in r:
        # The whole peak over the records: an upper bound, the program's own
        # few MiB included (the no-op run downloads nothing, so no file
        # buffer is in it either).
        print("  3: launcher %.3f s %d KiB (%.0f bytes per record, all included); zcat + stat"
              " %.3f s %d KiB"
              % (median(r["3"][0], 0), median(r["3"][0], 1),
                 median(r["3"][0], 1) * 1024.0 / s.install_count, median(r["3"][1], 0),
                 median(r["3"][1], 1)))
    if "4" in r:
        print("  4: launcher peak %d KiB (%s file)%s"
              % (ref_rss, mib(s.ref),
                 ", %d KiB (%s file)" % (median(r["1"][0], 1), mib(s.big)) if "1" in r else ""))
    print("bench: finished in %.0f s" % (time.monotonic() - t0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--publish", required=True)
    ap.add_argument("--list-fetch", default="",
                    help="bench_list_fetch_bench (default: beside the launcher)")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root-path", default="/vellmora")
    ap.add_argument("--list-name", default="update_list.gz")
    ap.add_argument("--work-parent", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=0)
    ap.add_argument("--rows", default="", help="comma-separated rows to run (default: all)")
    args = ap.parse_args()
    s = Sizes(args.smoke)
    rows = parse_rows(args.rows)
    if not args.list_fetch:
        args.list_fetch = os.path.join(os.path.dirname(args.launcher), "bench_list_fetch_bench")
    for tool in ("curl", "zcat", "xargs", "stat", "cut", "openssl", "sync", TIME):
        if shutil.which(tool) is None:
            print("bench: %s is not installed" % tool, file=sys.stderr)
            return 1

    work = tempfile.mkdtemp(prefix="bench-data-", dir=args.work_parent)
    nginx = None
    try:
        b = Bench(args, s, work)
        load_start = os.getloadavg()
        t0 = time.monotonic()
        print("bench: generating the data sets in %s" % work, flush=True)
        b.make_data(rows)
        nginx = start_nginx(work, b.root_link, args.port)
        print("bench: data ready in %.0f s; measuring %d run(s) per client after a warm-up"
              % (time.monotonic() - t0, b.runs), flush=True)
        r = measure(b, s, rows, work)
        report(args, s, b, r, t0, load_start, os.getloadavg())
        return 0
    except BenchError as e:
        print("bench: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        if nginx is not None:
            nginx.terminate()
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
