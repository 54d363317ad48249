#!/usr/bin/env python3
"""Resume and delta updates of one large file, in one table.

Started by scripts/bench (after launcher_bench.py) with a launcher built for
127.0.0.1:PORT and the publisher's tool of the same build. It makes a game
whose data is one large file (1 GiB), two next versions of it (1 MiB changed
in place in the middle; 1 MiB inserted 4 KiB from the start), publishes each
version (the publisher writes the block index beside the file), and serves
them from a small static server of its own on PORT that answers "Range:" as
nginx does, counts the body bytes it sends, and can throttle to a link rate
(--rate MB/s, default 50: a loopback link would make any download cost only
disk and digest time, which is not what a player waits for) and cut one
answer after N bytes.

Rows (medians of --runs runs, alternating clients):
  1. delta update of the installed version 1 to each version 2, against a
     full launcher download of the same version 2 into a fresh game
     directory: bytes fetched (target <= 2% of the file) and wall time
     (target <= 0.3 x the full download); rsync of the same two versions
     between two local directories (--no-whole-file, no daemon) for
     information: its literal bytes and time;
  2. resume: a fresh download cut by the server at 90% of the file, then the
     next run: the bytes it fetches (target <= 12% of the file).

Every launcher run is checked (exit status, the file byte-exact); a failed
check stops the benchmark with a non-zero status. Targets missed are
reported, not failed: the timing of a shared machine is no test.

    delta_bench.py --launcher L --publish P --port N [--smoke] [--runs N] [--rate MB/s]
"""

import argparse
import filecmp
import os
import re
import shutil
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GAME_SCRIPT = (b"#!/bin/sh\n# The benchmark's game: it ends at once, so that the launcher's\n"
               b"# run, which ends in the game it starts, ends promptly too.\nexit 0\n")
MIB = 1 << 20


class BenchError(Exception):
    pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            more = sock.recv(4096)
            if not more:
                return
            data += more
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        target = head[0].split(" ")[1] if len(head[0].split(" ")) >= 2 else "/"
        asked = None
        for line in head[1:]:
            m = re.match(r"(?i)range:\s*bytes=(\d+)-(\d+)\s*$", line)
            if m:
                asked = (int(m.group(1)), int(m.group(2)))
        try:
            self.server.owner.answer(sock, target, asked)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class StaticServer:
    """Files under root, with ranges, byte counts, a rate and one-off cuts."""

    def __init__(self, port, rate_mb):
        self.root = None
        self.rate = rate_mb * 1e6 if rate_mb > 0 else 0
        self.sent = 0
        self.cut = {}      # target -> bytes after which its next answer is cut
        self.refuse = set()  # targets answered 503
        self.lock = threading.Lock()
        self.server = Server(("127.0.0.1", port), Handler)
        self.server.owner = self
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def answer(self, sock, target, asked):
        path = os.path.join(self.root, target.lstrip("/"))
        if ".." in target.split("/") or not os.path.isfile(path) or target in self.refuse:
            code = b"503 Busy" if target in self.refuse else b"404 Not Found"
            sock.sendall(b"HTTP/1.1 " + code + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        size = os.path.getsize(path)
        first, last = 0, size - 1
        if asked is not None:
            first, last = asked[0], min(asked[1], size - 1)
            if first > last:
                sock.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                return
            head = (b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                    % (first, last, size))
        else:
            head = b"HTTP/1.1 200 OK\r\n"
        length = last - first + 1
        sock.sendall(head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % length)
        with self.lock:
            limit = self.cut.pop(target, None)
            if limit is not None:
                self.refuse.add(target)
        if limit is not None:
            length = min(length, limit)
        with open(path, "rb") as f:
            self.send(sock, f, first, length)

    def send(self, sock, f, offset, length):
        start = time.monotonic()
        done = 0
        step = 256 * 1024
        while done < length:
            n = sock.sendfile(f, offset + done, min(step, length - done))
            if n <= 0:
                break
            done += n
            with self.lock:
                self.sent += n
            if self.rate:
                ahead = done / self.rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, MIB)
            f.write(os.urandom(n))
            left -= n


def copy_with_change(src, dst, size, change, insert):
    """dst = src with `change` random bytes replacing (or inserted at) an offset."""
    at = 4096 if insert else size // 2
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(src, "rb") as a, open(dst, "wb") as b:
        b.write(a.read(at))
        b.write(os.urandom(change))
        if not insert:
            a.seek(at + change)
        shutil.copyfileobj(a, b, MIB)


def make_game(path, big_source):
    os.makedirs(path)
    with open(os.path.join(path, "vellmora.exe"), "wb") as f:
        f.write(GAME_SCRIPT)
    os.chmod(os.path.join(path, "vellmora.exe"), 0o755)
    os.makedirs(os.path.join(path, "data"))
    os.link(big_source, os.path.join(path, "data", "big.bin"))


TIME = "/usr/bin/time"


def run(argv, cwd, out_path, env=None):
    with open(out_path, "wb") as out:
        start = time.monotonic()
        status = subprocess.call(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
        return time.monotonic() - start, status


def peak_kib(path):
    """The resident-set peak /usr/bin/time wrote to path (KiB), 0 when unknown."""
    try:
        with open(path) as f:
            words = f.read().split()
        return int(words[-1]) if words and words[-1].isdigit() else 0
    except OSError:
        return 0


class Bench:
    def __init__(self, args, work):
        self.a = args
        self.work = work
        self.size = 16 * MIB if args.smoke else 1 << 30
        self.runs = max(1, args.runs or (1 if args.smoke else 3))
        self.log = os.path.join(work, "last-run.log")
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.server = StaticServer(args.port, args.rate)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def publish(self, game, docroot):
        _, status = run([self.a.publish, "--root-path", self.a.root_path, "--list-name",
                         self.a.list_name, game, docroot], self.work, self.log)
        if status != 0:
            raise BenchError("publishing %s failed:\n%s" % (game, open(self.log).read()[-2000:]))

    def launcher(self, game_dir, docroot, want=None):
        """One launcher run in game_dir against docroot: (wall s, bytes sent);
        its peak resident set (KiB) goes to self.peak."""
        self.server.root = docroot
        self.server.sent = 0
        rss = self.log + ".rss"
        timed = [TIME, "-f", "%M", "-o", rss] if os.path.exists(TIME) else []
        wall, status = run(timed + [self.a.launcher], game_dir, self.log, self.env)
        self.peak = peak_kib(rss)
        if status != 0:
            raise BenchError("launcher exited with %d:\n%s" % (status, open(self.log).read()[-2000:]))
        got = os.path.join(game_dir, "data", "big.bin")
        if want is not None and not filecmp.cmp(got, want, shallow=False):
            raise BenchError("the launcher's data/big.bin differs from the published one")
        return wall, self.server.sent

    def fresh_dir(self, name):
        d = self.path(name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        open(os.path.join(d, "update_manifest.lst"), "w").close()
        return d

    def prepare(self):
        size = self.size
        print("delta bench: making a %s game and two next versions under %s"
              % (human(size), self.work), flush=True)
        write_random(self.path("v1.bin"), size)
        copy_with_change(self.path("v1.bin"), self.path("v2-changed.bin"), size, MIB, False)
        copy_with_change(self.path("v1.bin"), self.path("v2-inserted.bin"), size, MIB, True)
        for v in ("v1", "v2-changed", "v2-inserted"):
            make_game(self.path("game-" + v), self.path(v + ".bin"))
            self.publish(self.path("game-" + v), self.path("docroot-" + v))
        # The installed version 1 every delta run starts from.
        self.installed = self.fresh_dir("installed-v1")
        self.launcher(self.installed, self.path("docroot-v1"), self.path("v1.bin"))

    def delta_row(self, version):
        want = self.path(version + ".bin")
        docroot = self.path("docroot-" + version)
        full_t, full_b, delta_t, delta_b, peaks = [], [], [], [], []
        for r in range(self.runs):
            order = ("full", "delta") if r % 2 == 0 else ("delta", "full")
            for kind in order:
                if kind == "full":
                    t, b = self.launcher(self.fresh_dir("run"), docroot, want)
                    full_t.append(t)
                    full_b.append(b)
                else:
                    d = self.path("run")
                    shutil.rmtree(d, ignore_errors=True)
                    subprocess.check_call(["cp", "-a", "--reflink=auto", self.installed, d])
                    t, b = self.launcher(d, docroot, want)
                    delta_t.append(t)
                    delta_b.append(b)
                    peaks.append(self.peak)
        rs_t, rs_literal = self.rsync(version)
        return {
            "full_s": statistics.median(full_t), "full_bytes": statistics.median(full_b),
            "delta_s": statistics.median(delta_t), "delta_bytes": statistics.median(delta_b),
            "rsync_s": rs_t, "rsync_literal": rs_literal, "peak_kib": max(peaks),
        }

    def rsync(self, version):
        if shutil.which("rsync") is None:
            return None, None
        d = self.path("rsync-dest")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        shutil.copyfile(self.path("v1.bin"), os.path.join(d, "big.bin"))
        start = time.monotonic()
        out = subprocess.run(["rsync", "--no-whole-file", "--stats", self.path(version + ".bin"),
                              os.path.join(d, "big.bin")], capture_output=True, text=True)
        wall = time.monotonic() - start
        m = re.search(r"Literal data: ([\d,]+) bytes", out.stdout)
        return wall, int(m.group(1).replace(",", "")) if m else None

    def resume_row(self):
        want = self.path("v1.bin")
        target = "%s/data/big.bin" % self.a.root_path
        fetched = []
        for _ in range(self.runs):
            d = self.fresh_dir("run")
            self.server.cut = {target: int(self.size * 0.9)}
            self.server.refuse = set()
            self.server.root = self.path("docroot-v1")
            run([self.a.launcher], d, self.log, self.env)  # ends with the file missing
            self.server.refuse = set()
            _, sent = self.launcher(d, self.path("docroot-v1"), want)
            fetched.append(sent)
        return statistics.median(fetched)


def human(n):
    return "%g MiB" % (n / MIB) if n < (1 << 30) else "%g GiB" % (n / (1 << 30))


def verdict(ok):
    return "meets target" if ok else "MISSES target"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--launcher", required=True)
    p.add_argument("--publish", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--root-path", default="/vellmora")
    p.add_argument("--list-name", default="update_list.gz")
    p.add_argument("--work-parent", default=None)
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--runs", type=int, default=0)
    p.add_argument("--rate", type=float, default=50.0, help="link rate, MB/s (0: no limit)")
    args = p.parse_args()
    args.launcher = os.path.abspath(args.launcher)
    args.publish = os.path.abspath(args.publish)
    work = os.path.abspath(tempfile.mkdtemp(prefix="vlm-delta-bench-", dir=args.work_parent))
    bench = None
    try:
        bench = Bench(args, work)
        bench.prepare()
        size = bench.size
        rate = "%g MB/s" % args.rate if args.rate > 0 else "no limit"
        print("\nDelta and resume, %s file, link %s, medians of %d run(s)" % (
            human(size), rate, bench.runs))
        print("%-46s %14s %10s %12s %10s" % ("row", "fetched", "share", "wall s", "vs full"))
        for version, what in (("v2-changed", "1 MiB changed in place"),
                              ("v2-inserted", "1 MiB inserted near the start")):
            r = bench.delta_row(version)
            share = r["delta_bytes"] / size
            ratio = r["delta_s"] / r["full_s"]
            print("%-46s %14d %9.2f%% %12.2f %10s" % ("full download (" + what + ")",
                  r["full_bytes"], 100.0 * r["full_bytes"] / size, r["full_s"], "1"))
            print("%-46s %14d %9.2f%% %12.2f %9.3fx   bytes %s (<= 2%%), time %s (<= 0.3x)" % (
                "delta update", r["delta_bytes"], 100.0 * share, r["delta_s"], ratio,
                verdict(share <= 0.02), verdict(ratio <= 0.3)))
            print("%-46s %14s %10s %12s %10s   peak resident set %d KiB (information)" % (
                "", "", "", "", "", r["peak_kib"]))
            if r["rsync_s"] is not None:
                print("%-46s %14s %9s %12.2f %10s   information only, local" % (
                    "rsync --no-whole-file", r["rsync_literal"], "", r["rsync_s"], ""))
        fetched = bench.resume_row()
        print("%-46s %14d %9.2f%% %12s %10s   %s (<= 12%%)" % (
            "resume after a cut at 90%", fetched, 100.0 * fetched / size, "", "",
            verdict(fetched / size <= 0.12)))
    except BenchError as e:
        print("delta bench failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        if bench is not None:
            bench.server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
