#!/usr/bin/env python3
"""Throughput benchmark of linend against the floor of any streaming
in-place rewrite: a plain user-space copy of the same file (dd bs=256k)
renamed over it (mv).

Both are run side by side, alternating, on a file in the page cache, with
`sync` before every run so that no dirty pages of the run before are left,
and the ratio linend / copy of each pair is printed with its median.
Peak memory is the largest resident set of any linend run (measured with
GNU time, /usr/bin/time, where it is installed). The last cases
convert many small files in one run, DOS files and Unix files with nothing
to change, against the peer tool distributions ship (dos2unix, installed
with apt-get when run as root; only timed), and report files per second
and, where strace is installed, the system calls per file.

Usage: bench/run_bench.py [--linend PATH] [--dir DIR] [--mib N] [--rounds N]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

# Seconds to wait after sync, for the write-back it started to finish.
SETTLE = 0.3
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(argv, cwd):
    """Runs argv; returns (wall seconds, peak resident KiB of the command).

    The peak is taken by GNU time from its own small child: the resident set
    that this Python process's fork carries into exec would count otherwise.
    """
    subprocess.run(["sync"], check=True)
    time.sleep(SETTLE)
    report = os.path.join(cwd, ".peak")
    wrapper = ["/usr/bin/time", "-f", "%M", "-o", report] if os.path.exists("/usr/bin/time") else []
    start = time.perf_counter()
    result = subprocess.run(wrapper + argv, cwd=cwd, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    peak = 0
    if wrapper:
        with open(report) as f:
            peak = int(f.read().split()[-1])
        os.remove(report)
    return wall, peak


def make_text(path, mib, ending, rng):
    """Lines of 10 to 110 printable bytes, each ended by `ending`."""
    alphabet = bytes(range(0x20, 0x7F))
    pool = bytes(rng.choice(alphabet) for _ in range(1 << 16))
    size = mib << 20
    with open(path, "wb") as f:
        written = 0
        chunk = bytearray()
        while written < size:
            n = rng.randint(10, 110)
            start = rng.randrange(0, len(pool) - n)
            chunk += pool[start:start + n] + ending
            if len(chunk) > 1 << 20:
                f.write(chunk)
                written += len(chunk)
                chunk = bytearray()
        f.write(chunk)


def make_dense(path, mib, rng):
    """Nothing but CR, LF and 'x', each a third of the time."""
    size = mib << 20
    block = bytes(rng.choice(b"\r\nx") for _ in range(1 << 20))
    with open(path, "wb") as f:
        for i in range(0, size, len(block)):
            # Rotate the block so that the file does not repeat exactly.
            k = rng.randrange(len(block))
            f.write(block[k:] + block[:k])


def compare(name, linend, option, master, work, rounds):
    """Alternates linend and the copy floor on fresh copies of `master`."""
    target = os.path.join(work, "file")
    ratios, peaks = [], []
    for _ in range(rounds):
        pair = {}
        for which in ("linend", "copy"):
            shutil.copyfile(master, target)
            if which == "linend":
                pair[which], peak = timed([linend, option, "file"], work)
                peaks.append(peak)
            else:
                pair[which], _ = timed(
                    ["sh", "-c", "dd if=file of=file.copy bs=256k status=none && mv file.copy file"], work)
        ratios.append(pair["linend"] / pair["copy"])
    print(f"{name:<34} linend/copy  median {statistics.median(ratios):5.2f}"
          f"  min {min(ratios):5.2f}  max {max(ratios):5.2f}   peak memory {max(peaks) / 1024:5.1f} MiB")
    return max(peaks)


def peer():
    """The peer tool that distributions ship, installed where we may; only timed."""
    if not shutil.which("dos2unix") and hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "dos2unix"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return shutil.which("dos2unix")


def syscalls_per_file(argv, folder, count, summary):
    """System calls per file of one run, from strace -c."""
    subprocess.run(["strace", "-c", "-o", summary] + argv, cwd=folder, check=True)
    total = 0
    calls = {}
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
                total += int(fields[3])
    per_file = ", ".join(f"{k} {v / count:.1f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                         if v >= count)
    return f"{total / count:.1f} ({per_file})"


def small_files(linend, work, count, rounds):
    """Many 2 KiB files in one run: DOS files to convert, and Unix files with
    nothing to change, under -d; against the peer where it is installed."""
    folder = os.path.join(work, "small")
    rng = random.Random(5)
    dos = b"".join(bytes(rng.choice(b"abcdefghij") for _ in range(30)) + b"\r\n" for _ in range(64))[:2048]
    names = [f"f{i:05}.txt" for i in range(count)]
    other = peer()
    for case, body in (("to convert", dos), ("nothing to change", dos.replace(b"\r\n", b"\n"))):
        def fresh():
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder)
            for n in names:
                with open(os.path.join(folder, n), "wb") as f:
                    f.write(body)
        ratios, rates = [], []
        for _ in range(rounds):
            fresh()
            wall, _ = timed([linend, "-d"] + names, folder)
            rates.append(count / wall)
            if other:
                fresh()
                peer_wall, _ = timed([other, "-q", "-k"] + names, folder)
                ratios.append(peer_wall / wall)
        line = f"{count} x 2 KiB, {case:<18} {statistics.median(rates):7.0f} files/s"
        if other:
            line += (f"   peer/linend median {statistics.median(ratios):5.2f}"
                     f"  min {min(ratios):5.2f}  max {max(ratios):5.2f} (times faster)")
        else:
            line += "   (peer not installed: no ratio)"
        print(line)
        if shutil.which("strace"):
            fresh()
            print("  system calls per file:",
                  syscalls_per_file([linend, "-d"] + names, folder, count, os.path.join(work, "strace.txt")))
        else:
            print("  system calls per file: not counted, strace is not installed")
    shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linend", default=os.path.join(TOP, "build", "linend"))
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "linend-bench"))
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--files", type=int, default=5000)
    args = parser.parse_args()
    if not os.path.exists(args.linend):
        subprocess.run([os.path.join(TOP, "linend")], stderr=subprocess.DEVNULL)
    linend = os.path.abspath(args.linend)
    os.makedirs(args.dir, exist_ok=True)
    rng = random.Random(1)
    crlf = os.path.join(args.dir, "crlf.txt")
    lf = os.path.join(args.dir, "lf.txt")
    dense = os.path.join(args.dir, "dense.txt")
    if not os.path.exists(crlf) or os.path.getsize(crlf) < args.mib << 20:
        print(f"making {args.mib} MiB inputs in {args.dir} ...", flush=True)
        make_text(crlf, args.mib, b"\r\n", rng)
        with open(crlf, "rb") as src, open(lf, "wb") as dst:
            while block := src.read(1 << 24):
                dst.write(block.replace(b"\r\n", b"\n"))
        make_dense(dense, args.mib, rng)
    work = os.path.join(args.dir, "work")
    os.makedirs(work, exist_ok=True)
    peak = 0
    peak = max(peak, compare("-d on CRLF text", linend, "-d", crlf, work, args.rounds))
    peak = max(peak, compare("-u on LF text", linend, "-u", lf, work, args.rounds))
    peak = max(peak, compare("-d on LF text (nothing to change)", linend, "-d", lf, work, args.rounds))
    for option in ("-d", "-u", "-m", "-M", "-U", "-c", "-l"):
        peak = max(peak, compare(f"{option} on CR/LF/x at random", linend, option, dense, work, args.rounds))
    print(f"peak memory of any run: {peak / 1024:.1f} MiB")
    small_files(linend, args.dir, args.files, args.rounds)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
