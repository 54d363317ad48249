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

--million: the same rows for 1,000,000 files of 1 KiB with 100 changed
(about 4 GiB of disk for the build and its two copies, with their
directories; the peak memory of every side is reported).

--first-publish: a first publication of --files files of --size bytes
(default 10,000 of 1 MiB: 10 GiB) into an empty document root, against
cp -r of the same build into an empty folder followed by sha256sum of every
file of the build (what the tool also does: copy and hash). The build is
written once (untimed) and stays in the page cache, as a build just made
does; each timed run starts with sync (untimed), so no run pays for the
previous one's writing, and the copy it made is deleted after it. The
tool's run includes making its copies durable (fsync), which cp's does
not. Needs about three times the build's size on the disk of
--work-parent.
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


def first_publish(args, work):
    """Rows of --first-publish: the tool's first publication against cp -r + sha256sum."""
    build = os.path.join(work, "build")
    docroot = os.path.join(work, "docroot")
    copy = os.path.join(work, "copy")
    generate(build, args.files, args.size)
    names = [os.path.join(build, "d%03d" % (i % 1000), "f%06d.pak" % i)
             for i in range(0, args.files, max(1, args.files // 10))]
    compare = ["sh", "-c", 'cp -r "$1" "$2" && cd "$1" && find . -type f -print0 | '
               'xargs -0 sha256sum >/dev/null', "cp-sha", build, copy]
    samples = {"publish": [], "cp": []}
    peak = {"publish": 0, "cp": 0}
    for round_number in range(args.runs + 1):
        order = ["publish", "cp"] if round_number % 2 == 0 else ["cp", "publish"]
        for who in order:
            subprocess.run(["sync"], check=True)
            if who == "publish":
                seconds, report, kib = timed([args.publish, build, docroot])
                expected = "%d copied" % args.files
                if expected not in report:
                    sys.exit("publish_bench: expected '%s' in: %s" % (expected, report))
                for name in names:
                    served = os.path.join(docroot, "vellmora", os.path.relpath(name, build))
                    with open(name, "rb") as a, open(served, "rb") as b:
                        if a.read() != b.read():
                            sys.exit("publish_bench: %s not published with its bytes" % name)
                shutil.rmtree(docroot)
            else:
                seconds, _, kib = timed(compare)
                shutil.rmtree(copy)
            if round_number > 0:  # the first round warms up
                samples[who].append(seconds)
                peak[who] = max(peak[who], kib)
    median = {who: statistics.median(s) for who, s in samples.items()}
    gib = args.files * args.size / float(1 << 30)
    print("First publish: %d files of %d bytes (%.1f GiB), medians of %d runs (load %.1f)" %
          (args.files, args.size, gib, args.runs, os.getloadavg()[0]))
    print("%-44s %9s %10s" % ("", "seconds", "peak MiB"))
    print("%-44s %9.3f %10.1f" % ("vellmora-publish BUILD DOCROOT (durable)", median["publish"],
                                  peak["publish"] / 1024.0))
    print("%-44s %9.3f %10.1f" % ("cp -r BUILD COPY + sha256sum of every file", median["cp"],
                                  peak["cp"] / 1024.0))
    print("publish / (cp + sha256sum): %.2f" % (median["publish"] / median["cp"]))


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
    parser.add_argument("--million", action="store_true",
                        help="1,000,000 files of 1 KiB, 100 changed")
    parser.add_argument("--first-publish", action="store_true",
                        help="a first publication (default 10,000 files of 1 MiB) against "
                             "cp -r + sha256sum")
    parser.add_argument("--work-parent", default=None, help="folder for the temporary trees")
    argv = sys.argv[1:]
    args = parser.parse_args()
    given = lambda option: any(a == option or a.startswith(option + "=") for a in argv)
    if args.million:
        args.files = args.files if given("--files") else 1000000
        args.changed = args.changed if given("--changed") else 100
    if args.first_publish:
        args.files = args.files if given("--files") else 10000
        args.size = args.size if given("--size") else 1 << 20
    if args.smoke:
        args.files, args.runs = min(args.files, 2000), 1
        args.size = min(args.size, 65536)
    rsync = shutil.which("rsync")

    work = tempfile.mkdtemp(prefix="publish-bench-", dir=args.work_parent)
    try:
        if args.first_publish:
            first_publish(args, work)
            return
        build = os.path.join(work, "build")
        docroot = os.path.join(work, "docroot")
        mirror = os.path.join(work, "mirror")
        generate(build, args.files, args.size)
        timed([args.publish, build, docroot])
        peak = {"publish": 0, "rsync": 0, "floor": 0}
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
                    peak[who] = max(peak[who], kib)
                    expected = "%d copied" % args.changed
                    if expected not in report:
                        sys.exit("publish_bench: expected '%s' in: %s" % (expected, report))
                    for name in names:
                        with open(os.path.join(build, name), "rb") as a, \
                                open(os.path.join(docroot, "vellmora", name), "rb") as b:
                            if a.read() != b.read():
                                sys.exit("publish_bench: %s not served with its new bytes" % name)
                elif rsync:
                    times[who], _, kib = timed([rsync, "-a", "--checksum", build + "/",
                                                mirror + "/"])
                    peak[who] = max(peak[who], kib)
            times["floor"], _, kib = timed(floor_command(build, names))
            peak["floor"] = max(peak["floor"], kib)
            if round_number == 0:
                continue  # warm-up
            for who, seconds in times.items():
                samples[who].append(seconds)

        median = {who: statistics.median(s) for who, s in samples.items() if s}
        load = os.getloadavg()[0]
        print("Incremental publish: %d files of %d bytes, %d changed, medians of %d runs "
              "(load %.1f)" % (args.files, args.size, args.changed, args.runs, load))
        print("%-40s %9s %10s" % ("", "seconds", "peak MiB"))
        print("%-40s %9.3f %10.1f" % ("vellmora-publish BUILD DOCROOT", median["publish"],
                                      peak["publish"] / 1024.0))
        if "rsync" in median:
            print("%-40s %9.3f %10.1f" % ("rsync -a --checksum BUILD/ MIRROR/", median["rsync"],
                                          peak["rsync"] / 1024.0))
        print("%-40s %9.3f %10.1f" % ("floor: stat all + sha256sum changed", median["floor"],
                                      peak["floor"] / 1024.0))
        if "rsync" in median:
            print("publish / rsync: %.2f" % (median["publish"] / median["rsync"]))
        else:
            print("rsync is not installed: no rsync column")
        print("publish / floor: %.2f" % (median["publish"] / median["floor"]))
        print("vellmora-publish peak memory: %.1f MiB (%.0f bytes per file)" %
              (peak["publish"] / 1024.0, peak["publish"] * 1024.0 / args.files))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
