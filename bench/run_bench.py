#!/usr/bin/env python3
"""Benchmark of linend: throughput against the floor of any streaming
in-place rewrite, and many files against the peer tool distributions ship.

Every case runs its commands side by side in one run, alternating them
(the order reversed every other round), on inputs made afresh before each
run, outside the timed part; `sync` and a pause for the write-back it
started come before every run. Each command's median with its min-max
over the rounds is printed, and the ratio of the medians with the range
of the ratios of the rounds, against its target where it has one.

Cases (--cases, all by default):
  large  256 MiB files in the page cache against two floors: a plain copy
         (dd bs=256k) renamed over the file (mv), and the same copy written
         out to the disk first (dd conv=fdatasync), as linend writes out
         each file before its rename. Peak memory is the largest resident
         set of any linend run (GNU time, /usr/bin/time, where installed).
  tree   `find . -type f | xargs -P8 -n125` over 16 directories x 250 CRLF
         files of 2 KiB, from the top, for linend and the peer; and linend
         with `-P1 -n1000`.
  dir    `ls | xargs -P8 -n500` in one directory of 4,000 such files.
  4mib   `find . -type f | xargs -P8 -n8` over 16 directories x 4 CRLF
         files of 4 MiB.
  small  one run over 5,000 files of 2 KiB, DOS files to convert and Unix
         files with nothing to change: files per second, against the peer,
         and the system calls per file (strace -c -f, where installed).

The peer is the tool distributions ship (dos2unix, installed with apt-get
when run as root; only timed); --peer names another command to time in
its place, --no-peer leaves it out.

Usage: bench/run_bench.py [--linend PATH] [--dir DIR] [--mib N] [--rounds N]
                          [--files N] [--cases CASE,...] [--peer CMD | --no-peer]
"""
import argparse
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import time

# Seconds to wait after sync, for the write-back it started to finish.
SETTLE = 0.3
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = ("large", "tree", "dir", "4mib", "small")

# The small files of the cases over many files, and their layout.
SMALL_SIZE = 2048
TREE_DIRECTORIES = 16
TREE_FILES = 250
DIRECTORY_FILES = 4000
LARGE_DIRECTORIES = 16
LARGE_FILES = 4
LARGE_MIB = 4


def timed(argv, cwd):
    """Runs argv; returns (wall seconds, peak resident KiB of the command).

    The peak is taken by GNU time from its own small child: the resident set
    that this Python process's fork carries into exec would count otherwise.
    """
    subprocess.run(["sync"], check=True)
    time.sleep(SETTLE)
    # Beside the folder, not in it: the cases over a tree list the folder.
    report = os.path.join(os.path.dirname(os.path.abspath(cwd)), ".peak")
    wrapper = ["/usr/bin/time", "-f", "%M", "-o", report] if os.path.exists("/usr/bin/time") else []
    start = time.perf_counter()
    result = subprocess.run(wrapper + argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(argv)}\n{result.stderr.decode(errors='replace')[:2000]}")
    peak = 0
    if wrapper:
        with open(report) as f:
            peak = int(f.read().split()[-1])
        os.remove(report)
    return wall, peak


def side_by_side(commands, fresh, cwd, rounds):
    """Runs each of `commands` (label: argv) once a round, the order reversed
    every other round, each on inputs that fresh() makes anew first.
    Returns (label: seconds of each round, label: largest peak KiB)."""
    times = {label: [] for label in commands}
    peaks = {label: 0 for label in commands}
    order = list(commands)
    for r in range(rounds):
        for label in order if r % 2 == 0 else reversed(order):
            fresh()
            wall, peak = timed(commands[label], cwd)
            times[label].append(wall)
            peaks[label] = max(peaks[label], peak)
    return times, peaks


def spread(times):
    """The median and min-max of a command's times."""
    return f"{statistics.median(times):6.3f} s ({min(times):.3f}-{max(times):.3f})"


def ratio(name, over, under, target=None, at_most=False):
    """The line of the ratio of the medians of `over` and `under`, with the
    range of the ratios of the rounds, against `target` where there is one."""
    value = statistics.median(over) / statistics.median(under)
    rounds = [a / b for a, b in zip(over, under)]
    line = f"    {name:<32} {value:5.2f}   (rounds {min(rounds):.2f}-{max(rounds):.2f})"
    if target is not None:
        met = value <= target if at_most else value >= target
        line += f"   target {'<=' if at_most else '>='} {target:.2f}: {'met' if met else 'MISSED'}"
    return line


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


def holds_crlf(path):
    """Whether the file holds a CR LF."""
    with open(path, "rb") as f:
        last = b""
        while block := f.read(1 << 24):
            if b"\r\n" in last[-1:] + block:
                return True
            last = block
    return False


def make_dense(path, mib, rng):
    """Nothing but CR, LF and 'x', each a third of the time."""
    size = mib << 20
    block = bytes(rng.choice(b"\r\nx") for _ in range(1 << 20))
    with open(path, "wb") as f:
        for i in range(0, size, len(block)):
            # Rotate the block so that the file does not repeat exactly.
            k = rng.randrange(len(block))
            f.write(block[k:] + block[:k])


def small_dos_text():
    """A 2 KiB DOS text file: lines of 30 letters."""
    rng = random.Random(5)
    line = lambda: bytes(rng.choice(b"abcdefghij") for _ in range(30)) + b"\r\n"
    return b"".join(line() for _ in range(SMALL_SIZE // 32 + 1))[:SMALL_SIZE]


def make_tree(top, directories, files, body):
    """`directories` directories d00, d01, ... of `files` files each, all
    holding `body`; with one directory, the files are in `top` itself."""
    shutil.rmtree(top, ignore_errors=True)
    os.mkdir(top)
    for d in range(directories):
        folder = os.path.join(top, f"d{d:02}") if directories > 1 else top
        os.makedirs(folder, exist_ok=True)
        for i in range(files):
            with open(os.path.join(folder, f"f{i:05}.txt"), "wb") as f:
                f.write(body)


def compare(name, linend, option, master, work, rounds, targets=None):
    """Alternates linend and the two copy floors on fresh copies of `master`.
    `targets`: the most linend / flushed copy may be, where it has one."""
    target = os.path.join(work, "file")
    commands = {
        "linend": [linend, option, "file"],
        "flushed copy": ["sh", "-c", "dd if=file of=file.copy bs=256k conv=fdatasync status=none && mv file.copy file"],
        "copy": ["sh", "-c", "dd if=file of=file.copy bs=256k status=none && mv file.copy file"],
    }
    times, peaks = side_by_side(commands, lambda: shutil.copyfile(master, target), work, rounds)
    print(f"{name}   peak memory {peaks['linend'] / 1024:5.1f} MiB")
    print("    " + "   ".join(f"{label} {spread(t)}" for label, t in times.items()))
    print(ratio("linend / flushed copy", times["linend"], times["flushed copy"], targets, at_most=True))
    print(ratio("linend / copy (not written out)", times["linend"], times["copy"]))
    return peaks["linend"]


def large_files(linend, args):
    """256 MiB files in the page cache against the copy floors."""
    rng = random.Random(1)
    crlf = os.path.join(args.dir, "crlf.txt")
    lf = os.path.join(args.dir, "lf.txt")
    dense = os.path.join(args.dir, "dense.txt")
    # Also made again where the LF text holds a CR LF, as earlier versions
    # left where a block of the DOS text ended between the two.
    if (not all(os.path.exists(p) for p in (crlf, lf, dense)) or os.path.getsize(crlf) < args.mib << 20
            or holds_crlf(lf)):
        print(f"making {args.mib} MiB inputs in {args.dir} ...", flush=True)
        make_text(crlf, args.mib, b"\r\n", rng)
        with open(crlf, "rb") as src, open(lf, "wb") as dst:
            held = b""      # a CR at the end of a block, whose LF is in the next
            while block := src.read(1 << 24):
                block = held + block
                held = b"\r" if block.endswith(b"\r") else b""
                dst.write(block[:len(block) - len(held)].replace(b"\r\n", b"\n"))
            dst.write(held)
        make_dense(dense, args.mib, rng)
    work = os.path.join(args.dir, "work")
    os.makedirs(work, exist_ok=True)
    print(f"== {args.mib} MiB in the page cache: linend, a copy written out before its rename"
          " (dd conv=fdatasync, mv), a plain copy (dd, mv)")
    peak = 0
    peak = max(peak, compare("-d on CRLF text", linend, "-d", crlf, work, args.rounds, 1.10))
    peak = max(peak, compare("-u on LF text", linend, "-u", lf, work, args.rounds, 1.20))
    peak = max(peak, compare("-d on LF text (nothing to change)", linend, "-d", lf, work, args.rounds))
    for option in ("-d", "-u", "-m", "-M", "-U", "-c", "-l"):
        peak = max(peak, compare(f"{option} on CR/LF/x at random", linend, option, dense, work, args.rounds))
    print(f"peak memory of any run: {peak / 1024:.1f} MiB")
    shutil.rmtree(work)


def peer(args):
    """The command timed as the peer, as a list of words, or None: the peer
    tool that distributions ship, installed where we may; only timed."""
    if args.no_peer:
        return None
    if args.peer:
        return shlex.split(args.peer)
    if not shutil.which("dos2unix") and hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "dos2unix"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    found = shutil.which("dos2unix")
    return [found, "-q", "-k"] if found else None


def many_files(title, linend, other, top, make, pipe, rounds, against_peer, linend_alone=None):
    """Times `pipe` (a shell command that takes the converter after it) with
    linend -d and the peer, side by side on the inputs make() lays out in
    `top`; `linend_alone` is a second pipe timed with linend only.
    `against_peer` is the least the peer's time / linend's is to be."""
    commands = {"linend": ["sh", "-c", f"{pipe} {shlex.quote(linend)} -d"]}
    if other:
        commands["peer"] = ["sh", "-c", f"{pipe} {shlex.join(other)}"]
    if linend_alone:
        commands["linend alone"] = ["sh", "-c", f"{linend_alone[1]} {shlex.quote(linend)} -d"]
    os.makedirs(top, exist_ok=True)
    times, _ = side_by_side(commands, make, top, rounds)
    shutil.rmtree(top)
    print(f"== {title}")
    print(f"    linend  `{pipe} linend -d`   {spread(times['linend'])}")
    if other:
        print(f"    peer    `{pipe} {shlex.join(other)}`   {spread(times['peer'])}")
        print(ratio("peer / linend", times["peer"], times["linend"], against_peer))
    else:
        print("    (no peer: no ratio)")
    if linend_alone:
        label, alone_pipe, target = linend_alone
        print(f"    linend  `{alone_pipe} linend -d`   {spread(times['linend alone'])}")
        print(ratio(label, times["linend alone"], times["linend"], target))


def tree_of_small_files(linend, other, args):
    top = os.path.join(args.dir, "tree")
    body = small_dos_text()
    many_files(f"{TREE_DIRECTORIES} directories x {TREE_FILES} CRLF files of 2 KiB, from the top", linend, other, top,
               lambda: make_tree(top, TREE_DIRECTORIES, TREE_FILES, body),
               "find . -type f | xargs -P8 -n125", args.rounds, 1.0,
               ("linend -P1 / linend -P8", "find . -type f | xargs -P1 -n1000", 1.8))


def directory_of_small_files(linend, other, args):
    top = os.path.join(args.dir, "folder")
    body = small_dos_text()
    many_files(f"one directory of {DIRECTORY_FILES} CRLF files of 2 KiB", linend, other, top,
               lambda: make_tree(top, 1, DIRECTORY_FILES, body), "ls | xargs -P8 -n500", args.rounds, 1.5)


def tree_of_large_files(linend, other, args):
    top = os.path.join(args.dir, "large")
    master = os.path.join(args.dir, f"crlf-{LARGE_MIB}mib.txt")
    if not os.path.exists(master):
        make_text(master, LARGE_MIB, b"\r\n", random.Random(4))

    def make():
        shutil.rmtree(top, ignore_errors=True)
        for d in range(LARGE_DIRECTORIES):
            folder = os.path.join(top, f"d{d:02}")
            os.makedirs(folder)
            for i in range(LARGE_FILES):
                shutil.copyfile(master, os.path.join(folder, f"f{i:05}.txt"))

    many_files(f"{LARGE_DIRECTORIES} directories x {LARGE_FILES} CRLF files of {LARGE_MIB} MiB, from the top",
               linend, other, top, make, "find . -type f | xargs -P8 -n8", args.rounds, 2.0)


def syscalls_per_file(argv, folder, count, summary):
    """System calls per file of one run, from strace -c -f (every thread)."""
    subprocess.run(["strace", "-c", "-f", "-o", summary] + argv, cwd=folder, check=True)
    total = 0
    calls = {}
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
                total += int(fields[3])
    per_file = ", ".join(f"{k} {v / count:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                         if v >= count / 10)
    return f"{total / count:.1f} ({per_file})"


def small_files(linend, other, args):
    """Many 2 KiB files in one run: DOS files to convert, each written out
    before its rename, and Unix files with nothing to change, under -d;
    against the peer where there is one."""
    folder = os.path.join(args.dir, "small")
    count = args.files
    dos = small_dos_text()
    names = [f"f{i:05}.txt" for i in range(count)]
    print(f"== one run over {count} files of 2 KiB")
    for case, body, target in (("to convert", dos, 1.0), ("nothing to change", dos.replace(b"\r\n", b"\n"), None)):
        commands = {"linend": [linend, "-d"] + names}
        if other:
            commands["peer"] = other + names
        fresh = lambda: make_tree(folder, 1, count, body)
        os.makedirs(folder, exist_ok=True)
        times, _ = side_by_side(commands, fresh, folder, args.rounds)
        print(f"  {case:<18} linend {spread(times['linend'])}, {count / statistics.median(times['linend']):7.0f} files/s")
        if other:
            print(f"  {'':<18} peer   {spread(times['peer'])}, {count / statistics.median(times['peer']):7.0f} files/s")
            print(ratio("peer / linend", times["peer"], times["linend"], target))
        else:
            print("    (no peer: no ratio)")
        if shutil.which("strace"):
            fresh()
            print("    system calls per file:",
                  syscalls_per_file([linend, "-d"] + names, folder, count, os.path.join(args.dir, "strace.txt")))
        else:
            print("    system calls per file: not counted, strace is not installed")
    shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linend", default=os.path.join(TOP, "build", "linend"))
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "linend-bench"))
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--cases", default=",".join(CASES), help="of " + ", ".join(CASES))
    parser.add_argument("--peer", help="the command timed as the peer, with its options for DOS to Unix")
    parser.add_argument("--no-peer", action="store_true", help="time linend without the peer")
    args = parser.parse_args()
    cases = args.cases.split(",")
    if unknown := [c for c in cases if c not in CASES]:
        parser.error(f"unknown case {', '.join(unknown)}: the cases are {', '.join(CASES)}")
    if not os.path.exists(args.linend):
        subprocess.run([os.path.join(TOP, "linend")], stderr=subprocess.DEVNULL)
    linend = os.path.abspath(args.linend)
    os.makedirs(args.dir, exist_ok=True)
    other = peer(args) if any(c in cases for c in ("tree", "dir", "4mib", "small")) else None
    if other:
        print(f"peer: {shlex.join(other)}")
    print(f"{args.rounds} rounds, {os.cpu_count()} processors")
    started = time.perf_counter()
    if "large" in cases:
        large_files(linend, args)
    if "tree" in cases:
        tree_of_small_files(linend, other, args)
    if "dir" in cases:
        directory_of_small_files(linend, other, args)
    if "4mib" in cases:
        tree_of_large_files(linend, other, args)
    if "small" in cases:
        small_files(linend, other, args)
    print(f"({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
