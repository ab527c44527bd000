#!/usr/bin/env python3
"""Benchmark of linend: throughput against the floor of any streaming
in-place rewrite, and many files against another build of linend or a
peer, a tool that does not flush.

Every case runs its commands side by side in one run, alternating them
(the order reversed every other round), on inputs made afresh before each
run, outside the timed part; `sync` and a pause for the write-back it
started come before every run. Each command's median with its min-max
over the rounds is printed, wall time and CPU time (user + system of the
whole command with all its children, from wait4), and the ratio of the
medians with the range of the ratios of the rounds, against its target
where it has one.

The reference that linend is timed against: with --before PATH, another
linend binary (the build from before a change), every mode; else the peer,
DOS to Unix only: the command that --peer CMD names (with its options for
DOS to Unix; the file names follow them), else a stand-in for the tools
that distributions ship, which do not flush: the floor's variant without
a flush, `floor -a` (--floor). It reads each file, writes the converted
bytes to a temporary file beside it and renames that over the file, in
one thread, a file with nothing to change left alone: what such a tool
costs, with the start-up of a small C program (the C library and
liburing, as the floor is built). Without --floor and --peer there is no
peer; --no-peer leaves it out. Nothing is installed. Ratios of times are
reference / linend, so that above 1 linend is the faster, but for those
against a floor and those the targets name as linend / another. With
--before and --floor, the peer (its stand-in, or --peer) is also timed in
tree under xargs -P8 -n125, and the stand-in's start-up taken in exec,
each against its target.

Cases (--cases, all by default):
  large  256 MiB files in the page cache against two floors: a plain copy
         (dd bs=256k) renamed over the file (mv), and the same copy written
         out to the disk first (dd conv=fdatasync), as linend writes out
         each file before its rename; and the --before binary. Then -d and
         -u again with the current directory on another file system than
         the file (a tmpfs mounted for the case as root, else /dev/shm, or
         --other-fs DIR), the file named by its absolute path and the
         copies made in the file's own directory. Peak memory is the
         largest resident set of any run (GNU time, /usr/bin/time).
  tree   16 directories x 250 CRLF files of 2 KiB, from the top:
         `find . -name '*.txt' | xargs linend -d` (as few runs as xargs
         makes), the same with `xargs -P8` and with `xargs -P8 -n125`, and
         one run over every name of the tree (`linend -d d*/*.txt`),
         linend and the reference.
         The eight runs at once over one run (target <= 1.0), and with
         the peer, its time over linend's under xargs -P8 -n125 (target
         >= 0.8 where the floor run so reaches it: where the peer's time
         over the floor's is 0.8 or more; else none, and it says so).
  dir    one directory of 4,000 such files: one run over all the names
         (`linend -d *`) and `ls | xargs -P8 -n500 linend -d`, linend and
         the reference; the CPU time of the one run, and its context
         switches per file (voluntary and not, of every thread, from wait4),
         as in the tree's.
  exec   one process per file, the form most guides show:
         `find . -name '*.txt' -exec linend -d {} \\;` from the top of 4
         directories x 250 files of 2 KiB, DOS files to convert and Unix
         files with nothing to change; the reference run the same way, and
         with --floor the floor so: `floor -s -o -k 1 -D` (a flush of the
         file and of its directory in each process, the least a durable
         one-file run needs; target <= 1.15 on files to convert) and
         `floor -a` (no flush at all). On files with nothing to change
         every run only starts, reads and leaves: linend / the peer there
         is the start-up against a tool that does not flush (target <= 1.0).
  4mib   one run over 16 directories x 4 CRLF files of 4 MiB.
  small  one run over 5,000 files of 2 KiB (--files), DOS files to convert
         and Unix files with nothing to change: files per second, against
         the reference, and the system calls per file (strace -c -f).
  calls  system calls per file of one run over 4,000 files of 2 KiB
         (strace -c -f, every thread), converted and unchanged, linend and
         the reference.
  rss    peak resident set of one run over 4,000 files of 2 KiB (GNU time
         %M), linend and the reference.

With --floor PATH, the floor (a program that rewrites CR LF to LF in many
files in place, durably, in the fewest steps each of its strategies
needs) is timed beside linend in dir, tree and 4mib, in one run over all
the files, in its two durable variants: `-t 64 -o -k 4` (a flush of each
file from 64 threads) and `-b 256 -o -k 4 -j 4` (one syncfs per batch of
256 files, the batched variant); in tree also eight runs of each at once
under `xargs -P8 -n125`. Printed: the wall time of linend and of the
reference over that of the floor's best variant there (the least median;
target <= 1.0 for linend's one run in dir and tree), and their CPU time
over the batched variant's (target <= 1.5 there); in dir and tree also
those of the eight runs at a time under xargs. Their system calls and
peak memory are counted in calls and rss too. In exec it runs one
process per file, as above.

With --fs root,ext4j,xfs (any of root, ext4j, ext4, xfs), the cases run
on each file system in turn: root is that of --dir; ext4j (ext4 with its
journal), ext4 (without one) and xfs are made on a loop image of
--fs-size MiB (2048) in --dir, mounted for the time of the cases through a
loop device with direct I/O, then removed (as root only). A table of the
figures of each file system is printed at the end.

Usage: bench/run_bench.py [--linend PATH] [--before PATH] [--dir DIR] [--mib N]
                          [--rounds N] [--files N] [--cases CASE,...]
                          [--other-fs DIR] [--peer CMD | --no-peer]
                          [--floor PATH] [--fs FS,...] [--fs-size MIB]
"""
import argparse
import contextlib
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Seconds to wait after sync, for the write-back it started to finish.
SETTLE = 0.3
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = ("large", "tree", "dir", "exec", "4mib", "small", "calls", "rss")
GNU_TIME = "/usr/bin/time"

# The small files of the cases over many files, and their layout.
SMALL_SIZE = 2048
TREE_DIRECTORIES = 16
TREE_FILES = 250
DIRECTORY_FILES = 4000
LARGE_DIRECTORIES = 16
LARGE_FILES = 4
LARGE_MIB = 4
# The tree of the case of one process per file.
EXEC_DIRECTORIES = 4
EXEC_FILES = 250

# Where GNU time writes the peak of each run: set to a file in --dir,
# beside the folders of the cases, not in them (the cases over a tree list
# their folder).
report = None

# The file systems of --fs: how each is made on a loop image (None: the one
# of --dir itself). The images are made without discarding their blocks.
FILE_SYSTEMS = {
    "root": None,
    "ext4j": ["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-O", "has_journal"],
    "ext4": ["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-O", "^has_journal"],
    "xfs": ["mkfs.xfs", "-q", "-f", "-K"],
}


class Summary:
    """The figures of the file system being measured, for its table at the
    end: the case and the topic within it that they are of, and the rows
    (case, what, figure)."""
    case = ""
    topic = ""
    rows = []

    @classmethod
    def add(cls, what, figure):
        cls.rows.append((cls.case, f"{cls.topic}: {what}" if cls.topic else what, figure))


class Run:
    """One timed run: wall and CPU seconds, peak resident KiB (0 unknown),
    context switches, voluntary and not."""

    def __init__(self, wall, cpu, peak, voluntary=0, involuntary=0):
        self.wall, self.cpu, self.peak = wall, cpu, peak
        self.voluntary, self.involuntary = voluntary, involuntary


class Reference:
    """What linend is timed against: `label` in the figures, `argv` the
    command with its options for DOS to Unix, `binary` another linend
    binary that takes every mode (None for the peer); `stand_in` where the
    peer is the floor's variant without a flush."""

    def __init__(self, label, argv, binary=None, stand_in=False):
        self.label, self.argv, self.binary, self.stand_in = label, argv, binary, stand_in
        self.shown = f"{label} -d" if binary else shlex.join(["floor"] + argv[1:] if stand_in else argv)


def timed(argv, cwd):
    """Runs argv after `sync` and a pause; returns its Run.

    The CPU time is that of the whole command and every child it waited
    for (the rusage of wait4), and so are the context switches (ru_nvcsw
    and ru_nivcsw, every thread's; GNU time's own few among them). The
    peak is taken by GNU time from its own small child: the resident set
    that this Python process's fork carries into exec would count
    otherwise, in wait4's ru_maxrss too.
    """
    subprocess.run(["sync"], check=True)
    time.sleep(SETTLE)
    wrapper = [GNU_TIME, "-f", "%M", "-o", report] if os.path.exists(GNU_TIME) else []
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        child = subprocess.Popen(wrapper + argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            errors.seek(0)
            sys.exit(f"failed ({child.returncode}): {shlex.join(argv)[:500]}\n"
                     f"{errors.read(2000).decode(errors='replace')}")
    peak = 0
    if wrapper:
        with open(report) as f:
            peak = int(f.read().split()[-1])
        os.remove(report)
    return Run(wall, usage.ru_utime + usage.ru_stime, peak, usage.ru_nvcsw, usage.ru_nivcsw)


def side_by_side(commands, fresh, cwd, rounds):
    """Runs each of `commands` (label: argv) once a round, the order reversed
    every other round, each on inputs that fresh() makes anew first.
    Returns label: the Run of each round."""
    runs = {label: [] for label in commands}
    order = list(commands)
    for r in range(rounds):
        for label in order if r % 2 == 0 else reversed(order):
            fresh()
            runs[label].append(timed(commands[label], cwd))
    return runs


def walls(runs):
    return [r.wall for r in runs]


def cpus(runs):
    return [r.cpu for r in runs]


def peaks(runs):
    return [r.peak for r in runs]


def switches(runs, count):
    """Context switches per file of each run, and the voluntary ones."""
    return [(r.voluntary + r.involuntary) / count for r in runs], [r.voluntary / count for r in runs]


def spread(values, unit="s", scale=1.0, digits=3):
    """The median and min-max of a command's times (or other figures)."""
    values = [v * scale for v in values]
    return (f"{statistics.median(values):6.{digits}f} {unit} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def timing(runs):
    """Wall time and CPU time of a command's runs."""
    return f"{spread(walls(runs))}   cpu {spread(cpus(runs))}"


def ratio(name, over, under, target=None, at_most=False):
    """The line of the ratio of the medians of `over` and `under`, with the
    range of the ratios of the rounds, against `target` where there is one."""
    value = statistics.median(over) / statistics.median(under)
    rounds = [a / b for a, b in zip(over, under)]
    figure = f"{value:5.2f}   (rounds {min(rounds):.2f}-{max(rounds):.2f})"
    if target is not None:
        met = value <= target if at_most else value >= target
        figure += f"   target {'<=' if at_most else '>='} {target:.2f}: {'met' if met else 'MISSED'}"
    Summary.add(name, figure)
    return f"    {name:<46} {figure}"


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


def system_calls(argv, folder, summary):
    """The system calls of one run, from strace -c -f (every thread):
    (total, name: count)."""
    subprocess.run(["strace", "-c", "-f", "-o", summary] + argv, cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    calls = {}
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    os.remove(summary)
    return sum(calls.values()), calls


def syscalls_per_file(argv, folder, count, summary):
    """System calls per file of one run, with the commonest of them."""
    total, calls = system_calls(argv, folder, summary)
    per_file = ", ".join(f"{k} {v / count:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                         if v >= count / 10)
    return f"{total / count:.1f} ({per_file})"


def compare(name, linend, ref, option, master, work, rounds, targets=None, elsewhere=None):
    """Alternates linend, the --before binary where there is one and the two
    copy floors on fresh copies of `master`, in `work`. With `elsewhere`,
    every command runs from there and names the file by its absolute path;
    the copies are still made beside the file.
    `targets`: the most linend / flushed copy may be, where it has one."""
    target = os.path.join(work, "file")
    cwd, file = (elsewhere, target) if elsewhere else (work, "file")
    copy = shlex.quote(file + ".copy")
    file = shlex.quote(file)
    commands = {"linend": [linend, option, target if elsewhere else "file"]}
    if ref and ref.binary:
        commands[ref.label] = [ref.binary, option, target if elsewhere else "file"]
    commands["flushed copy"] = ["sh", "-c", f"dd if={file} of={copy} bs=256k conv=fdatasync status=none"
                                            f" && mv {copy} {file}"]
    commands["copy"] = ["sh", "-c", f"dd if={file} of={copy} bs=256k status=none && mv {copy} {file}"]
    runs = side_by_side(commands, lambda: shutil.copyfile(master, target), cwd, rounds)
    Summary.topic = name
    memory = "   ".join(f"{label} {max(peaks(runs[label])) / 1024:5.1f} MiB"
                       for label in ("linend", ref.label if ref else None) if label in commands)
    print(f"{name}   peak memory: {memory}")
    Summary.add("peak memory", memory)
    print("    " + "   ".join(f"{label} {spread(walls(r))}" for label, r in runs.items()))
    print(ratio("linend / flushed copy", walls(runs["linend"]), walls(runs["flushed copy"]), targets, at_most=True))
    print(ratio("linend / copy (not written out)", walls(runs["linend"]), walls(runs["copy"])))
    if ref and ref.binary:
        print(ratio(f"{ref.label} / linend", walls(runs[ref.label]), walls(runs["linend"])))
    Summary.topic = ""
    return max(max(peaks(r)) for label, r in runs.items() if label in ("linend", ref.label if ref else None))


@contextlib.contextmanager
def another_file_system(args):
    """A directory on another file system than --dir, to run from, or None:
    --other-fs; else, as root, a tmpfs mounted in --dir for the time of the
    case, room for a converted file should linend write one there (its size
    is only a limit); else a folder in /dev/shm where that is another one."""
    device = os.stat(args.dir).st_dev
    if args.other_fs:
        if os.stat(args.other_fs).st_dev == device:
            sys.exit(f"--other-fs {args.other_fs} is on the file system of {args.dir}")
        yield os.path.abspath(args.other_fs)
        return
    point = os.path.join(args.dir, "elsewhere")
    if hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("mount"):
        os.makedirs(point, exist_ok=True)
        if os.path.ismount(point):      # left by a run that was killed
            subprocess.run(["umount", point])
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={2 * args.mib + 64}m,mode=0755", "linend-bench", point],
                          stderr=subprocess.DEVNULL).returncode == 0:
            try:
                yield point
            finally:
                subprocess.run(["umount", point])
                os.rmdir(point)
            return
        os.rmdir(point)
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != device:
        folder = tempfile.mkdtemp(prefix="linend-bench-", dir="/dev/shm")
        try:
            yield folder
        finally:
            os.rmdir(folder)
        return
    yield None


def large_files(linend, ref, args):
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
    before = f", {ref.label}" if ref and ref.binary else ""
    print(f"== {args.mib} MiB in the page cache: linend{before}, a copy written out before its rename"
          " (dd conv=fdatasync, mv), a plain copy (dd, mv)")
    peak = 0
    peak = max(peak, compare("-d on CRLF text", linend, ref, "-d", crlf, work, args.rounds, 1.10))
    peak = max(peak, compare("-u on LF text", linend, ref, "-u", lf, work, args.rounds, 1.20))
    peak = max(peak, compare("-d on LF text (nothing to change)", linend, ref, "-d", lf, work, args.rounds))
    for option in ("-d", "-u", "-m", "-M", "-U", "-c", "-l"):
        peak = max(peak, compare(f"{option} on CR/LF/x at random", linend, ref, option, dense, work, args.rounds))
    with another_file_system(args) as elsewhere:
        if elsewhere:
            print(f"== the same from another file system: run from {elsewhere}, the file named by its"
                  " absolute path, the copies made beside it")
            peak = max(peak, compare("-d on CRLF text, from another file system", linend, ref, "-d", crlf, work,
                                     args.rounds, 1.10, elsewhere))
            peak = max(peak, compare("-u on LF text, from another file system", linend, ref, "-u", lf, work,
                                     args.rounds, 1.20, elsewhere))
        else:
            print("== from another file system: skipped, no other file system (--other-fs DIR names one)")
    print(f"peak memory of any run: {peak / 1024:.1f} MiB")
    shutil.rmtree(work)


# The floor's variants run one process per file (exec): a flush of the file
# and of its directory, the least a durable one-file run needs; and none,
# which is also the stand-in for the peer.
EXEC_FLOOR = ["-s", "-o", "-k", "1", "-D"]
NO_FLUSH = ["-a"]


def reference(args):
    """What linend is timed against: the --before binary, else the peer:
    the command of --peer, else the floor's variant without a flush, which
    stands in for the tools that do not flush; None with --no-peer or
    without either."""
    if args.before:
        return Reference("before", [args.before, "-d"], args.before)
    if args.no_peer:
        return None
    return the_peer(args)


def beside_before(args):
    """The peer timed beside the --before binary, in tree under xargs -P8
    -n125 and in exec (there the floor's variant without a flush, which is
    the peer's stand-in, runs anyway): the command of --peer, else that
    stand-in (with --floor); None without --before, or with --no-peer."""
    if not args.before or args.no_peer:
        return None
    return the_peer(args)


def the_peer(args):
    """The command of --peer, else the floor's variant without a flush (with
    --floor), else None."""
    if args.peer:
        return Reference("peer", shlex.split(args.peer))
    if args.floor:
        return Reference("peer", [args.floor] + NO_FLUSH, stand_in=True)
    return None


def programs(linend, ref):
    """label: the command that converts DOS to Unix, linend's first."""
    found = {"linend": [linend, "-d"]}
    if ref:
        found[ref.label] = ref.argv
    return found


def shown(label, ref):
    """How a program's command is shown in the figures."""
    return "linend -d" if label == "linend" else ref.shown


def xargs_runs(pipe, argv, cwd):
    """How many runs of `argv` the xargs of `pipe` makes."""
    count = subprocess.run(["sh", "-c", f"{pipe} sh -c 'echo' {shlex.join(argv)} | wc -l"], cwd=cwd,
                           check=True, capture_output=True, text=True).stdout
    return int(count)


def no_reference():
    print("    (no --before and no peer: no ratio; --peer CMD names one, --floor gives its stand-in)")


# The floor's two durable variants (--floor), with unnamed temporary files
# and the originals closed by 4 threads after their rename: a flush of each
# file from 64 threads, each renaming its own; and one syncfs per batch of
# 256 files, written by 4 threads (the batched variant, the one of least CPU).
FLOOR_VARIANTS = {"floor -t64": ["-t", "64", "-o", "-k", "4"],
                  "floor -b256": ["-b", "256", "-o", "-k", "4", "-j", "4"]}
BATCHED = "floor -b256"


def floors(args):
    """label: the floor's command for each of its variants (without the
    names), none without --floor."""
    return {label: [args.floor] + options for label, options in FLOOR_VARIANTS.items()} if args.floor else {}


def floor_shown(label):
    return shlex.join(["floor"] + FLOOR_VARIANTS[label])


def show_floors(runs, args, names):
    """The timing line of each of the floor's variants, `names` how the
    files are named to it."""
    for label in floors(args):
        print(f"    {'floor':<7} {'`' + floor_shown(label) + ' ' + names + '`':<56} {timing(runs[label])}")


def switches_per_file(runs, pairs, count):
    """The context switches per file of each of `pairs` (the name shown,
    the label of its runs)."""
    print(f"    context switches per file (wait4: ru_nvcsw + ru_nivcsw), median (min-max) over the rounds:")
    for name, label in pairs:
        both, voluntary = switches(runs[label], count)
        figure = f"{spread(both, '', digits=2)}   voluntary {statistics.median(voluntary):.2f}"
        print(f"      {name:<28} {figure}")
        Summary.add(f"context switches per file, {name}", figure)


# The most that linend's one run over many small files may take against
# the floor: its wall time over the best variant's, its CPU time over the
# batched variant's.
FLOOR_WALL_TARGET = 1.0
FLOOR_CPU_TARGET = 1.5


def best_floor(runs, args, suffix=""):
    """The label of the floor's variant of the least median wall time among
    the runs labelled by a variant and `suffix`."""
    return min(floors(args), key=lambda label: statistics.median(walls(runs[label + suffix])))


def against_floor(runs, args, pairs, targeted=()):
    """The wall time of each of `pairs` (the name shown, the label of its
    runs) over the floor's best variant here (that of the least median wall
    time), and its CPU time over the batched variant's; against their
    targets for the names in `targeted`."""
    if not args.floor:
        return
    best = best_floor(runs, args)
    print(f"    the floor's best variant here: `{floor_shown(best)}`")
    Summary.add("the floor's best variant", f"`{floor_shown(best)}`")
    for name, label in pairs:
        print(ratio(f"{name} / floor best, wall", walls(runs[label]), walls(runs[best]),
                    FLOOR_WALL_TARGET if name in targeted else None, at_most=True))
    for name, label in pairs:
        print(ratio(f"{name} / floor batched, CPU", cpus(runs[label]), cpus(runs[BATCHED]),
                    FLOOR_CPU_TARGET if name in targeted else None, at_most=True))


# Eight runs at once of 125 names each, over the tree, and what they may
# take: over one run of linend over the same files, at most; the peer's
# time over linend's, at least, where the floor run so reaches it.
EIGHT = "xargs -P8 -n125"
EIGHT_TARGET = 1.0
PEER_EIGHT_TARGET = 0.8


def tree_of_small_files(linend, ref, args):
    """`find | xargs` from the top of a tree of small files, as few runs as
    xargs makes, eight at a time, and eight at a time of 125 names each;
    and one run over every name of the tree (`linend -d d*/*.txt`)."""
    top = os.path.join(args.dir, "tree")
    body = small_dos_text()
    make = lambda: make_tree(top, TREE_DIRECTORIES, TREE_FILES, body)
    names = [os.path.join(f"d{d:02}", f"f{i:05}.txt") for d in range(TREE_DIRECTORIES) for i in range(TREE_FILES)]
    pipes = {"xargs": "find . -name '*.txt' | xargs", "xargs -P8": "find . -name '*.txt' | xargs -P8",
             "xargs -P8 -n125": "find . -name '*.txt' | xargs -P8 -n125"}
    commands = {}
    for who, argv in programs(linend, ref).items():
        for how, pipe in pipes.items():
            commands[f"{who}, {how}"] = ["sh", "-c", f"{pipe} {shlex.join(argv)}"]
        commands[f"{who}, one run"] = argv + names
    for label, argv in floors(args).items():
        commands[label] = argv + names
        commands[f"{label}, {EIGHT}"] = ["sh", "-c", f"{pipes[EIGHT]} {shlex.join(argv)}"]
    peer = beside_before(args)
    if peer:
        commands[f"{peer.label}, {EIGHT}"] = ["sh", "-c", f"{pipes[EIGHT]} {shlex.join(peer.argv)}"]
    os.makedirs(top, exist_ok=True)
    make()
    made = xargs_runs(pipes["xargs"], [linend, "-d"], top)
    runs = side_by_side(commands, make, top, args.rounds)
    shutil.rmtree(top)
    print(f"== {TREE_DIRECTORIES} directories x {TREE_FILES} CRLF files of 2 KiB, from the top"
          f" (xargs makes {made} run{'s' if made != 1 else ''} of linend)")
    for who in programs(linend, ref):
        for how, pipe in pipes.items():
            print(f"    {who:<7} {'`' + pipe + ' ' + shown(who, ref) + '`':<56} {timing(runs[f'{who}, {how}'])}")
        print(f"    {who:<7} {'`' + shown(who, ref) + ' d*/*.txt`':<56} {timing(runs[f'{who}, one run'])}")
    show_floors(runs, args, "d*/*.txt")
    for label in floors(args):
        print(f"    {'floor':<7} {'`' + pipes[EIGHT] + ' ' + floor_shown(label) + '`':<56}"
              f" {timing(runs[f'{label}, {EIGHT}'])}")
    if peer:
        print(f"    {peer.label:<7} {'`' + pipes[EIGHT] + ' ' + peer.shown + '`':<56} {timing(runs[f'{peer.label}, {EIGHT}'])}")
        target = peer_target_of_eight(runs, args, peer)
        print(ratio(f"{peer.label} / linend, {EIGHT}", walls(runs[f"{peer.label}, {EIGHT}"]),
                    walls(runs[f"linend, {EIGHT}"]), target))
    eight_target = None
    if ref and not ref.binary:
        eight_target = peer_target_of_eight(runs, args, ref)
    if ref:
        for how in list(pipes) + ["one run"]:
            target = {"xargs -P8": 1.0, EIGHT: eight_target}.get(how) if not ref.binary else None
            print(ratio(f"{ref.label} / linend, {how}", walls(runs[f"{ref.label}, {how}"]),
                        walls(runs[f"linend, {how}"]), target))
    else:
        no_reference()
    print(ratio(f"linend {EIGHT} / linend one run", walls(runs[f"linend, {EIGHT}"]), walls(runs["linend, one run"]),
                EIGHT_TARGET, at_most=True))
    print(ratio("linend xargs / linend xargs -P8", walls(runs["linend, xargs"]), walls(runs["linend, xargs -P8"])))
    print(ratio("linend one run / linend xargs -P8", walls(runs["linend, one run"]), walls(runs["linend, xargs -P8"])))
    print(ratio("linend one run / linend xargs -P8 -n125", walls(runs["linend, one run"]),
                walls(runs["linend, xargs -P8 -n125"])))
    against_floor(runs, args, [(f"{who} {how}", f"{who}, {how}") for how in ("one run", EIGHT)
                               for who in programs(linend, ref)], ("linend one run",))
    if args.floor:
        best = best_floor(runs, args, f", {EIGHT}")
        print(f"    the floor's best variant under {EIGHT}: `{floor_shown(best)}`")
        for who in programs(linend, ref):
            print(ratio(f"{who} {EIGHT} / floor best {EIGHT}, wall", walls(runs[f"{who}, {EIGHT}"]),
                        walls(runs[f"{best}, {EIGHT}"])))
    switches_per_file(runs, [(f"{who} one run", f"{who}, one run") for who in programs(linend, ref)]
                      + [(label, label) for label in floors(args)], len(names))


def peer_target_of_eight(runs, args, ref):
    """The least that the peer's time over linend's may be under xargs
    -P8 -n125: PEER_EIGHT_TARGET where the floor run so (its best variant)
    reaches that of the peer, else none, which is said."""
    if not args.floor:
        print(f"    (no --floor: not known whether the floor run under {EIGHT} reaches the peer; no target)")
        return None
    best = best_floor(runs, args, f", {EIGHT}")
    reach = statistics.median(walls(runs[f"{ref.label}, {EIGHT}"])) / statistics.median(walls(runs[f"{best}, {EIGHT}"]))
    print(ratio(f"{ref.label} / floor best, {EIGHT}", walls(runs[f"{ref.label}, {EIGHT}"]),
                walls(runs[f"{best}, {EIGHT}"])))
    if reach < PEER_EIGHT_TARGET:
        print(f"    (the floor run under {EIGHT} does not reach {PEER_EIGHT_TARGET:.2f} of the peer's time here:"
              " no target for linend against the peer)")
        Summary.add(f"{ref.label} / linend, {EIGHT}: target", "none, the floor run so does not reach it")
        return None
    return PEER_EIGHT_TARGET

def directory_of_small_files(linend, ref, args):
    """One directory of small files: one run over all the names, and
    `ls | xargs` eight runs at a time."""
    top = os.path.join(args.dir, "folder")
    body = small_dos_text()
    names = [f"f{i:05}.txt" for i in range(DIRECTORY_FILES)]     # as `*` gives them
    pipe = "ls | xargs -P8 -n500"
    commands = {}
    for who, argv in programs(linend, ref).items():
        commands[f"{who}, one run"] = argv + names
        commands[f"{who}, xargs"] = ["sh", "-c", f"{pipe} {shlex.join(argv)}"]
    for label, argv in floors(args).items():
        commands[label] = argv + names
    os.makedirs(top, exist_ok=True)
    runs = side_by_side(commands, lambda: make_tree(top, 1, DIRECTORY_FILES, body), top, args.rounds)
    shutil.rmtree(top)
    print(f"== one directory of {DIRECTORY_FILES} CRLF files of 2 KiB")
    for who in programs(linend, ref):
        print(f"    {who:<7} {'`' + shown(who, ref) + ' *`':<56} {timing(runs[f'{who}, one run'])}")
        print(f"    {who:<7} {'`' + pipe + ' ' + shown(who, ref) + '`':<56} {timing(runs[f'{who}, xargs'])}")
    show_floors(runs, args, "*")
    if ref:
        print(ratio(f"{ref.label} / linend, one run", walls(runs[f"{ref.label}, one run"]),
                    walls(runs["linend, one run"])))
        print(ratio(f"{ref.label} / linend, xargs -P8", walls(runs[f"{ref.label}, xargs"]),
                    walls(runs["linend, xargs"]), None if ref.binary else 1.5))
    else:
        no_reference()
    print(ratio("linend one run / linend xargs -P8", walls(runs["linend, one run"]), walls(runs["linend, xargs"])))
    if ref:
        print(ratio(f"CPU of one run, linend / {ref.label}", cpus(runs["linend, one run"]),
                    cpus(runs[f"{ref.label}, one run"])))
    against_floor(runs, args, [(f"{who} {how}", f"{who}, {key}") for how, key in (("one run", "one run"),
                                                                                ("xargs -P8 -n500", "xargs"))
                               for who in programs(linend, ref)], ("linend one run",))
    switches_per_file(runs, [(f"{who} one run", f"{who}, one run") for who in programs(linend, ref)]
                      + [(label, label) for label in floors(args)], DIRECTORY_FILES)


# The most that linend may take one process per file, over the floor run
# the same way on files to convert, and over the peer on files with
# nothing to change, where every run only starts, reads and leaves.
EXEC_FLOOR_TARGET = 1.15
EXEC_PEER_TARGET = 1.0


def one_process_per_file(linend, ref, args):
    """One process per file, `find . -name '*.txt' -exec CMD {} \\;`, from the
    top of a tree of small files: DOS files to convert and Unix files with
    nothing to change; linend and the reference, and with --floor the floor
    run the same way, durably (a flush of the file and of its directory
    in each process) and without a flush."""
    top = os.path.join(args.dir, "exec")
    count = EXEC_DIRECTORIES * EXEC_FILES
    dos = small_dos_text()
    durable = shlex.join(["floor"] + EXEC_FLOOR)
    # The floor's run without a flush is the peer where it stands in for it.
    no_flush = ref.label if ref and ref.stand_in else shlex.join(["floor"] + NO_FLUSH)
    each = {who: argv for who, argv in programs(linend, ref).items()}
    if args.floor:
        each[durable] = [args.floor] + EXEC_FLOOR
        each.setdefault(no_flush, [args.floor] + NO_FLUSH)
    commands = {who: ["find", ".", "-name", "*.txt", "-exec"] + argv + ["{}", ";"] for who, argv in each.items()}
    print(f"== one process per file: `find . -name '*.txt' -exec CMD {{}} \\;` over {EXEC_DIRECTORIES}"
          f" directories x {EXEC_FILES} files of 2 KiB")
    for case, body in (("to convert", dos), ("nothing to change", dos.replace(b"\r\n", b"\n"))):
        Summary.topic = case
        os.makedirs(top, exist_ok=True)
        runs = side_by_side(commands, lambda: make_tree(top, EXEC_DIRECTORIES, EXEC_FILES, body), top, args.rounds)
        print(f"  {case}")
        for who in commands:
            what = shown(who, ref) if who in programs(linend, ref) else who
            per_file = statistics.median(walls(runs[who])) / count * 1000
            print(f"    {'`' + what + ' {}`':<40} {timing(runs[who])}   {per_file:.2f} ms a file")
        if ref:
            print(ratio(f"{ref.label} / linend", walls(runs[ref.label]), walls(runs["linend"])))
        if ref and not ref.binary and case == "nothing to change":
            print(ratio(f"linend / {ref.label}, the start-up", walls(runs["linend"]), walls(runs[ref.label]),
                        EXEC_PEER_TARGET, at_most=True))
        elif case == "nothing to change" and beside_before(args) and beside_before(args).stand_in:
            print(ratio(f"linend / {no_flush} (the peer's stand-in), the start-up", walls(runs["linend"]),
                        walls(runs[no_flush]), EXEC_PEER_TARGET, at_most=True))
        if not args.floor:
            print("    (no --floor: no floor run one process per file)")
            continue
        for who in programs(linend, ref):
            print(ratio(f"{who} / {durable}, wall", walls(runs[who]), walls(runs[durable]),
                        EXEC_FLOOR_TARGET if who == "linend" and case == "to convert" else None, at_most=True))
        for who in programs(linend, ref):
            print(ratio(f"{who} / {durable}, CPU", cpus(runs[who]), cpus(runs[durable])))
        for who in programs(linend, ref):
            if who != no_flush:
                print(ratio(f"{who} / {no_flush} (no flush), wall", walls(runs[who]), walls(runs[no_flush])))
        print(ratio(f"{durable} / {no_flush} (no flush), wall", walls(runs[durable]), walls(runs[no_flush])))
    Summary.topic = ""
    shutil.rmtree(top)


def tree_of_large_files(linend, ref, args):
    """One run over 64 files of 4 MiB."""
    top = os.path.join(args.dir, "large")
    master = os.path.join(args.dir, f"crlf-{LARGE_MIB}mib.txt")
    if not os.path.exists(master):
        make_text(master, LARGE_MIB, b"\r\n", random.Random(4))
    names = [os.path.join(f"d{d:02}", f"f{i:05}.txt") for d in range(LARGE_DIRECTORIES) for i in range(LARGE_FILES)]

    def make():
        shutil.rmtree(top, ignore_errors=True)
        for name in names:
            os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
            shutil.copyfile(master, os.path.join(top, name))

    commands = {who: argv + names for who, argv in programs(linend, ref).items()}
    commands.update({label: argv + names for label, argv in floors(args).items()})
    make()
    runs = side_by_side(commands, make, top, args.rounds)
    shutil.rmtree(top)
    print(f"== one run over {LARGE_DIRECTORIES} directories x {LARGE_FILES} CRLF files of {LARGE_MIB} MiB")
    for who in programs(linend, ref):
        print(f"    {who:<7} {'`' + shown(who, ref) + ' */*.txt`':<56} {timing(runs[who])}")
    show_floors(runs, args, "*/*.txt")
    if ref:
        print(ratio(f"{ref.label} / linend", walls(runs[ref.label]), walls(runs["linend"])))
    else:
        no_reference()
    against_floor(runs, args, [(who, who) for who in programs(linend, ref)])


def small_files(linend, ref, args):
    """Many 2 KiB files in one run: DOS files to convert, each written out
    before its rename, and Unix files with nothing to change, under -d;
    against the reference where there is one."""
    folder = os.path.join(args.dir, "small")
    count = args.files
    dos = small_dos_text()
    names = [f"f{i:05}.txt" for i in range(count)]
    print(f"== one run over {count} files of 2 KiB")
    for case, body, target in (("to convert", dos, 1.0), ("nothing to change", dos.replace(b"\r\n", b"\n"), None)):
        Summary.topic = case
        commands = {who: argv + names for who, argv in programs(linend, ref).items()}
        fresh = lambda: make_tree(folder, 1, count, body)
        os.makedirs(folder, exist_ok=True)
        runs = side_by_side(commands, fresh, folder, args.rounds)
        for who in commands:
            print(f"  {case if who == 'linend' else '':<18} {who:<7} {spread(walls(runs[who]))},"
                  f" {count / statistics.median(walls(runs[who])):7.0f} files/s")
        if ref:
            print(ratio(f"{ref.label} / linend", walls(runs[ref.label]), walls(runs["linend"]),
                        None if ref.binary else target))
        else:
            no_reference()
        if shutil.which("strace"):
            fresh()
            per_file = syscalls_per_file([linend, "-d"] + names, folder, count, os.path.join(args.dir, "strace.txt"))
            print("    system calls per file:", per_file)
            Summary.add(f"system calls per file, {case}, linend", per_file.split()[0])
        else:
            print("    system calls per file: not counted, strace is not installed")
    Summary.topic = ""
    shutil.rmtree(folder)


def calls_per_file(linend, ref, args):
    """System calls per file of one run over many small files, converted and
    unchanged; one run each, as the count hardly varies."""
    folder = os.path.join(args.dir, "calls")
    count = DIRECTORY_FILES
    dos = small_dos_text()
    names = [f"f{i:05}.txt" for i in range(count)]
    print(f"== system calls per file, one run over {count} files of 2 KiB (strace -c -f)")
    if not shutil.which("strace"):
        print("    not counted, strace is not installed")
        return
    for case, body in (("converted", dos), ("unchanged", dos.replace(b"\r\n", b"\n"))):
        totals = {}
        for who, argv in list(programs(linend, ref).items()) + list(floors(args).items()):
            make_tree(folder, 1, count, body)
            total, calls = system_calls(argv + names, folder, os.path.join(args.dir, "strace.txt"))
            totals[who] = total
            commonest = ", ".join(f"{k} {v / count:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                                  if v >= count / 10)
            print(f"  {case if who == 'linend' else '':<10} {who:<11} {total / count:6.2f}   ({commonest})")
            Summary.add(f"system calls per file, {case}, {who}", f"{total / count:6.2f}")
        for other in ([ref.label] if ref else []) + ([BATCHED] if args.floor else []):
            print(f"    {'linend / ' + other:<46} {totals['linend'] / totals[other]:5.2f}")
            Summary.add(f"system calls, {case}, linend / {other}", f"{totals['linend'] / totals[other]:5.2f}")
    shutil.rmtree(folder)


def peak_memory(linend, ref, args):
    """The peak resident set of one run over many small files."""
    folder = os.path.join(args.dir, "rss")
    body = small_dos_text()
    names = [f"f{i:05}.txt" for i in range(DIRECTORY_FILES)]
    print(f"== peak resident set of one run over {DIRECTORY_FILES} CRLF files of 2 KiB (GNU time %M)")
    if not os.path.exists(GNU_TIME):
        print(f"    not measured, GNU time ({GNU_TIME}) is not installed")
        return
    commands = {who: argv + names for who, argv in programs(linend, ref).items()}
    commands.update({label: argv + names for label, argv in floors(args).items()})
    os.makedirs(folder, exist_ok=True)
    runs = side_by_side(commands, lambda: make_tree(folder, 1, DIRECTORY_FILES, body), folder, args.rounds)
    shutil.rmtree(folder)
    for who in commands:
        print(f"    {who:<11} {spread(peaks(runs[who]), 'MiB', 1 / 1024, 2)}")
        Summary.add(f"peak resident set, {who}", spread(peaks(runs[who]), 'MiB', 1 / 1024, 2))
    if ref:
        print(ratio(f"linend / {ref.label}", peaks(runs["linend"]), peaks(runs[ref.label])))
    else:
        no_reference()
    if args.floor:
        print(ratio(f"linend / {BATCHED}", peaks(runs["linend"]), peaks(runs[BATCHED])))


def mounted(path):
    """The type and the mount options of the file system that holds path."""
    path = os.path.realpath(path)
    found = ("?", "?", "")
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 4:
                continue
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(found[2]):
                found = (fields[2], fields[3], point)
    return found[:2]


def run_quietly(argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@contextlib.contextmanager
def file_system(name, args, top):
    """The folder to measure in on the file system `name` of --fs: `top`
    (--dir) itself for root; else a folder on a loop image of --fs-size MiB
    made in `top` with mkfs and mounted for the time of the cases, through
    a loop device with direct I/O where it takes it (so that its flushes
    reach the disk with no page cache of the image between), then let go
    and removed."""
    if FILE_SYSTEMS[name] is None:
        yield top, ""
        return
    image = os.path.join(top, f"{name}.img")
    point = os.path.join(top, f"mnt-{name}")
    os.makedirs(point, exist_ok=True)
    if os.path.ismount(point):      # left by a run that was killed
        subprocess.run(["umount", point])
    if os.path.exists(image):
        listed = subprocess.run(["losetup", "-j", image], capture_output=True, text=True).stdout
        for line in listed.splitlines():
            run_quietly(["losetup", "-d", line.split(":")[0]])
    with open(image, "wb") as f:
        f.truncate(args.fs_size << 20)
    subprocess.run(FILE_SYSTEMS[name] + [image], check=True, stdout=subprocess.DEVNULL)
    device = None
    for direct in (["--direct-io=on"], []):
        attached = subprocess.run(["losetup", "--find", "--show"] + direct + [image], capture_output=True, text=True)
        if attached.returncode == 0:
            device = attached.stdout.strip()
            how = f", a loop image of {args.fs_size} MiB on {device}" + (", direct I/O" if direct else "")
            break
    if not device:
        os.remove(image)
        sys.exit(f"--fs {name}: no loop device for {image}: {attached.stderr.strip()}")
    try:
        subprocess.run(["mount", device, point], check=True)
        try:
            folder = os.path.join(point, "bench")
            os.makedirs(folder, exist_ok=True)
            yield folder, how
        finally:
            subprocess.run(["umount", point])
    finally:
        subprocess.run(["losetup", "-d", device])
        os.remove(image)
        os.rmdir(point)


def print_table(name, where, rows):
    """The table of one file system: its figures, case by case."""
    print(f"==== summary on {name}: {where}")
    width = max((len(what) for _, what, _ in rows), default=0)
    last = None
    for case, what, figure in rows:
        print(f"  {case if case != last else '':<6} {what:<{width}}  {figure.strip()}")
        last = case


def main():
    global report
    parser = argparse.ArgumentParser()
    parser.add_argument("--linend", default=os.path.join(TOP, "build", "linend"))
    parser.add_argument("--before", help="another linend binary to time against (the build from before a change)")
    parser.add_argument("--dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "linend-bench"))
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--cases", default=",".join(CASES), help="of " + ", ".join(CASES))
    parser.add_argument("--other-fs", help="a directory on another file system than --dir, to run from in large")
    parser.add_argument("--peer", help="the command timed as the peer, with its options for DOS to Unix")
    parser.add_argument("--no-peer", action="store_true", help="time linend without the peer or its stand-in")
    parser.add_argument("--floor", help="the floor program, whose durable variants are timed beside linend"
                                        " in dir, tree and 4mib")
    parser.add_argument("--fs", default="root", help="the file systems to run the cases on, of "
                        + ", ".join(FILE_SYSTEMS) + " (root: that of --dir; the others on loop images made in --dir)")
    parser.add_argument("--fs-size", type=int, default=2048, help="MiB of each loop image of --fs")
    args = parser.parse_args()
    cases = args.cases.split(",")
    if unknown := [c for c in cases if c not in CASES]:
        parser.error(f"unknown case {', '.join(unknown)}: the cases are {', '.join(CASES)}")
    file_systems = args.fs.split(",")
    if unknown := [f for f in file_systems if f not in FILE_SYSTEMS]:
        parser.error(f"unknown file system {', '.join(unknown)}: they are {', '.join(FILE_SYSTEMS)}")
    if loops := [f for f in file_systems if FILE_SYSTEMS[f]]:
        if not (hasattr(os, "geteuid") and os.geteuid() == 0):
            parser.error(f"--fs {','.join(loops)}: loop images are made and mounted as root only")
        if missing := [tool for f in loops for tool in (FILE_SYSTEMS[f][0], "losetup", "mount") if not shutil.which(tool)]:
            parser.error(f"--fs: {', '.join(sorted(set(missing)))} not found")
    if args.before:
        if not os.access(args.before, os.X_OK):
            parser.error(f"--before {args.before}: not an executable file")
        args.before = os.path.abspath(args.before)
    if args.floor:
        if not os.access(args.floor, os.X_OK):
            parser.error(f"--floor {args.floor}: not an executable file")
        args.floor = os.path.abspath(args.floor)
    if not os.path.exists(args.linend):
        subprocess.run([os.path.join(TOP, "linend")], stderr=subprocess.DEVNULL)
    linend = os.path.abspath(args.linend)
    top = os.path.abspath(args.dir)
    os.makedirs(top, exist_ok=True)
    ref = reference(args) if args.before or any(c != "large" for c in cases) else None
    print(f"linend: {linend}")
    if ref:
        stand_in = " (a stand-in for the tools that do not flush: the floor without a flush)" if ref.stand_in else ""
        print(f"{ref.label}: {shlex.join(ref.argv) if not ref.binary else ref.binary}{stand_in}")
    elif not args.no_peer and not args.before:
        print("no peer: --peer CMD names one, --floor gives its stand-in (`floor -a`)")
    if args.floor:
        print(f"floor: {args.floor}")
    print(f"{args.rounds} rounds, {os.cpu_count()} processors")
    started = time.perf_counter()
    tables = []
    for name in file_systems:
        with file_system(name, args, top) as (folder, how):
            args.dir = folder
            report = os.path.join(folder, ".peak")
            kind, options = mounted(folder)
            where = f"{folder} ({kind}, {options}{how})"
            print(f"==== on {name}: {where}", flush=True)
            Summary.rows = []
            for case, run in (("large", large_files), ("tree", tree_of_small_files),
                              ("dir", directory_of_small_files), ("exec", one_process_per_file),
                              ("4mib", tree_of_large_files),
                              ("small", small_files), ("calls", calls_per_file), ("rss", peak_memory)):
                if case in cases:
                    Summary.case, Summary.topic = case, ""
                    run(linend, ref, args)
                    sys.stdout.flush()
            tables.append((name, where, Summary.rows))
    for name, where, rows in tables:
        print_table(name, where, rows)
    print(f"({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
