#!/usr/bin/env python3
"""Incremental publishing against rsync, as one row of information.

Generates a game build of --files small files (100,000 by default, 1 KiB
each, in 1,000 folders), publishes it once into a document root (untimed)
and mirrors it once with rsync (untimed). Then each round changes
--changed files of the build (10 by default; new bytes, same size, so no
size check can see the change) and times:

  publish : vellmora-publish BUILD DOCROOT (keeps every served file whose
            size and SHA-256 match; a file whose build and served
            identities - inode, size, modification and status-change
            times - are those its state file recorded is kept without
            reading either side; copies the changed ones);
  rsync   : rsync -a --checksum BUILD/ MIRROR/ (also checksums both sides
            of every file of equal size);
  floor   : what the issue's target names: a stat of every file plus the
            SHA-256 of the changed files (find -printf %s, sha256sum).

One warm-up round (it also records the served identities of the files
the first publication copied), then --runs rounds in which publish and rsync alternate
who goes first; the table shows medians and the ratios. The page cache is
warm (the tree fits in memory), as it is when a publisher publishes a build
that was just made. Every publish run is checked: exit status 0, the report
says exactly --changed files copied, and the changed files are served with
their new bytes. Nothing here fails on a time.

    python3 bench/publish_bench.py --publish build/bin/vellmora-publish

scripts/bench runs it as its row p (--smoke: 2,000 files, 1 run). The
report ends with the tool's peak memory (resident set) over the timed runs.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def generate(build, files, size):
    for i in range(files):
        folder = os.path.join(build, "d%03d" % (i % 1000))
        if i < 1000:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%06d.pak" % i), "wb") as f:
            f.write((b"%06d" % i) * (size // 6) + b"x" * (size % 6))


def changed_names(files, changed):
    step = max(1, files // changed)
    return ["d%03d/f%06d.pak" % (i % 1000, i) for i in range(0, step * changed, step)][:changed]


def change(build, names, round_number, size):
    for name in names:
        with open(os.path.join(build, name), "wb") as f:
            f.write((b"R%05d" % round_number) * (size // 6) + b"y" * (size % 6))


def timed(command):
    """Seconds, output and the peak resident set (KiB) of one run of command."""
    with tempfile.TemporaryFile() as out:
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        # Reaped here rather than by Popen, for wait4's use of this child alone.
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        result = subprocess.CompletedProcess(command, process.returncode, out.read())
    if result.returncode != 0:
        sys.exit("publish_bench: %s failed (%d): %s" %
                 (command[0], result.returncode, result.stdout.decode(errors="replace")[-2000:]))
    return elapsed, result.stdout.decode(errors="replace"), usage.ru_maxrss


def floor_command(build, names):
    return ["sh", "-c", 'find "$1" -type f -printf "%s\\n" >/dev/null && shift && sha256sum "$@"'
            " >/dev/null", "floor", build] + [os.path.join(build, n) for n in names]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--publish", required=True, help="path of vellmora-publish")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--changed", type=int, default=10)
    parser.add_argument("--size", type=int, default=1024, help="bytes per file")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--smoke", action="store_true",
                        help="2,000 files, 1 run: checks that every command works")
    parser.add_argument("--work-parent", default=None, help="folder for the temporary trees")
    args = parser.parse_args()
    if args.smoke:
        args.files, args.runs = min(args.files, 2000), 1
    rsync = shutil.which("rsync")

    work = tempfile.mkdtemp(prefix="publish-bench-", dir=args.work_parent)
    try:
        build = os.path.join(work, "build")
        docroot = os.path.join(work, "docroot")
        mirror = os.path.join(work, "mirror")
        generate(build, args.files, args.size)
        timed([args.publish, build, docroot])
        peak = 0
        if rsync:
            timed([rsync, "-a", build + "/", mirror + "/"])
        names = changed_names(args.files, args.changed)
        samples = {"publish": [], "rsync": [], "floor": []}
        for round_number in range(args.runs + 1):
            change(build, names, round_number, args.size)
            order = ["publish", "rsync"] if round_number % 2 == 0 else ["rsync", "publish"]
            times = {}
            for who in order:
                if who == "publish":
                    times[who], report, kib = timed([args.publish, build, docroot])
                    peak = max(peak, kib)
                    expected = "%d copied" % args.changed
                    if expected not in report:
                        sys.exit("publish_bench: expected '%s' in: %s" % (expected, report))
                    for name in names:
                        with open(os.path.join(build, name), "rb") as a, \
                                open(os.path.join(docroot, "vellmora", name), "rb") as b:
                            if a.read() != b.read():
                                sys.exit("publish_bench: %s not served with its new bytes" % name)
                elif rsync:
                    times[who], _, _ = timed([rsync, "-a", "--checksum", build + "/", mirror + "/"])
            times["floor"], _, _ = timed(floor_command(build, names))
            if round_number == 0:
                continue  # warm-up
            for who, seconds in times.items():
                samples[who].append(seconds)

        median = {who: statistics.median(s) for who, s in samples.items() if s}
        load = os.getloadavg()[0]
        print("Incremental publish: %d files of %d bytes, %d changed, medians of %d runs "
              "(load %.1f)" % (args.files, args.size, args.changed, args.runs, load))
        print("%-40s %9s" % ("", "seconds"))
        print("%-40s %9.3f" % ("vellmora-publish BUILD DOCROOT", median["publish"]))
        if "rsync" in median:
            print("%-40s %9.3f" % ("rsync -a --checksum BUILD/ MIRROR/", median["rsync"]))
        print("%-40s %9.3f" % ("floor: stat all + sha256sum changed", median["floor"]))
        if "rsync" in median:
            print("publish / rsync: %.2f" % (median["publish"] / median["rsync"]))
        else:
            print("rsync is not installed: no rsync column")
        print("publish / floor: %.2f" % (median["publish"] / median["floor"]))
        print("vellmora-publish peak memory: %.1f MiB" % (peak / 1024.0))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
