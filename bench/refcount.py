"""Threads reading symbols with the GIL off: what the shared reference counts cost.

    python bench/refcount.py [--quick] [--threads N] [--only SYMBOLS READ [--profile ROUNDS]]

T threads read indexes back into symbols, with `get_symbols` or with a list's
`__getitem__`, over three kinds of symbols:

- *shared*: one alphabet (and one list) of str symbols that the main thread
  made; every thread hands out the same objects, so all of them raise and drop
  the same reference counts;
- *copies*: the same, but each thread reads an alphabet and a list of its own,
  made by the main thread from copies of the symbols: the same work on objects
  no other thread touches;
- *immortal*: one shared alphabet and list of interned str symbols, which this
  interpreter makes immortal: their counts are never written.

Speed-up: the T slices read one after the other by one thread, over T threads
one slice each, the two alternating round after round (median of the per-round
ratios). The one thread is a new worker thread (like the readers, it owns
nothing it reads), or the main thread, which made the shared symbols and so
counts them in its own cheap, unshared field. Runs itself again with
PYTHON_GIL=0 where the GIL is on.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import sysconfig
import time

from scaling import CHUNK, chunks, run_parallel, run_sequential
from timing import Alphabet, gil_enabled, usable_cpus

SYMBOLS = 20_000  # the vocabulary of a mid-sized corpus
PER_THREAD = 16 * CHUNK  # tokens each thread reads


def words(n):
    # Text-like symbols of 4 to 12 characters, made at run time (so mortal).
    rng = random.Random(2)
    out = set()
    while len(out) < n:
        out.add("".join(rng.choice("etaoinshrdlucmfwypvbgk") for _ in range(rng.randint(4, 12))))
    return sorted(out)


def copies(symbols):
    # New str objects, equal to the symbols, sharing nothing with them.
    return "\n".join(symbols).split("\n")


def structures(kind, symbols, t):
    """T (alphabet, list) pairs the threads read, one per thread."""
    def pair(syms):
        a = Alphabet()
        a.add_symbols(syms)
        return a, list(syms)

    if kind == "copies":
        return [pair(copies(symbols)) for _ in range(t)]
    if kind == "immortal":
        one = pair([sys.intern(s) for s in copies(symbols)])
    else:
        one = pair(copies(symbols))
    return [one] * t


def interned_immortal():
    # Where interning leaves a str mortal, the immortal rows measure nothing of their own.
    return sys.getrefcount(sys.intern("".join(["refcount", "probe"]))) >= 2 ** 30


def index_texts(t, quick):
    # Zipf-drawn indexes, as text: each reader parses its own ints before the clock.
    rng = random.Random(1)
    weights = [1 / (r + 1) for r in range(SYMBOLS)]
    per = PER_THREAD // (4 if quick else 1)
    drawn = rng.choices(range(SYMBOLS), weights=weights, k=per * t)
    return [" ".join(map(str, drawn[k * per:(k + 1) * per])) for k in range(t)]


def parse(text):
    return chunks(list(map(int, text.split())))


def reader(read):
    def run(job):
        (a, lst), ids = job
        if read == "get_symbols":
            for c in ids:
                a.get_symbols(c)
        else:
            get = lst.__getitem__
            for c in ids:
                list(map(get, c))
    return run


def prepared(job):
    built, text = job
    return built, parse(text)


def run_main(fn, parts):
    jobs = [prepared(p) for p in parts]
    t0 = time.perf_counter()
    for j in jobs:
        fn(j)
    return time.perf_counter() - t0


def measure(kind, read, t, reps, quick, symbols):
    """{baseline: speed-up} for T threads, baselines 'worker' and 'main'."""
    built = structures(kind, symbols, t)
    parts = list(zip(built, index_texts(t, quick)))
    fn = reader(read)
    variants = {
        "par": lambda: run_parallel(fn, parts, prepared),
        "worker": lambda: run_sequential(fn, parts, prepared),
        "main": lambda: run_main(fn, parts),
    }
    times = {v: [] for v in variants}
    order = list(variants)
    for rep in range(reps):
        k = rep % len(order)
        for v in order[k:] + order[:k]:
            times[v].append(variants[v]())
    return {b: statistics.median(s / p for s, p in zip(times[b], times["par"])) for b in ("worker", "main")}


# One run of this script (3.13.15t, the default build with PYTHON_GIL=0, 11 rounds, load average
# 6.3 on 15 CPUs) and perf on its --profile runs; carried into bench/results.md's notes.
NOTES = [
    "Threads reading symbols, GIL off (`bench/refcount.py`, 3.13.15t, default build with `PYTHON_GIL=0`, "
    "11 alternating rounds, load average 6.3 on 15 CPUs): 8 threads, each turning 262,144 Zipf-drawn "
    "indexes into symbols of a 20,000-word alphabet, against one thread reading the 8 slices in turn "
    "(speed-up over a worker thread / over the main thread that made the symbols). Shared str symbols: "
    "`get_symbols` 1.34x / 1.28x, a list's `__getitem__` 1.48x / 1.56x. Each thread its own copies of the "
    "symbols (distinct objects, in an alphabet and a list of its own): `get_symbols` 3.33x / 2.83x, the list "
    "4.37x / 4.25x. Shared but immortal (interned) symbols: `get_symbols` 3.32x / 3.51x, the list 3.49x / "
    "4.01x. The same reads scale 2.5 times as far once no two threads write one object's reference count, "
    "and `get_symbols` scales as the list does: the wall is the interpreter's reference counting of "
    "shared objects, not the alphabet, and there it stops.",
    "perf on the 8 threads' `get_symbols` of shared symbols (`--profile 40`, load average 12 to 16): "
    "`PyList_GetItemRef` 32% of the samples, 90% of them on two instructions, the load of the symbol's "
    "local count (its cache line, written by the other threads) and the `lock cmpxchg` that raises its "
    "shared count; `_Py_DecRefShared` 13%, 91% on its `lock cmpxchg`; `list_dealloc` 15%, 82% on reading "
    "each symbol's count as the results are freed. The same rounds took 30,817 samples with shared symbols, "
    "18,202 with copies and 17,684 with immortal ones (the inputs' parsing included in all three), where "
    "those three functions come to 31% and 26% of the samples, `_Py_DecRefShared` alone to 2.5% and 0.",
]

KINDS = ("shared", "copies", "immortal")
READS = ("get_symbols", "list")


def profile(kind, read, t, reps):
    """Only the T threads' reads, over and over: a run to sample with perf."""
    parts = list(zip(structures(kind, words(SYMBOLS), t), index_texts(t, False)))
    fn = reader(read)
    for _ in range(reps):
        run_parallel(fn, parts, prepared)


def child(args):
    if args.profile:
        return profile(*args.only, args.threads, args.profile)
    symbols = words(SYMBOLS)
    counts = sorted({2, 4, min(8, usable_cpus()), args.threads} - {0, 1})
    reps = 5 if args.quick else 11
    load = os.getloadavg()[0]
    rows = {}
    for kind, read in ([args.only] if args.only else [(k, r) for k in KINDS for r in READS]):
        rows[(kind, read)] = {t: measure(kind, read, t, reps, args.quick, symbols) for t in counts}
        print(f"{kind} {read}: " + "  ".join(f"T={t} {s['worker']:.2f}x/{s['main']:.2f}x"
                                           for t, s in rows[(kind, read)].items()), file=sys.stderr, flush=True)
    report(rows, counts, load, os.getloadavg()[0], reps)


def report(rows, counts, load0, load1, reps):
    print(f"GIL {'on' if gil_enabled() else 'off'}, {sys.version.split()[0]}, {usable_cpus()} usable CPUs, "
          f"load average {load0:.1f} to {load1:.1f}, {reps} rounds; {SYMBOLS:,} symbols, "
          f"{PER_THREAD:,} Zipf-drawn indexes per thread in calls of {CHUNK:,}; interned symbols "
          f"{'immortal' if interned_immortal() else 'NOT immortal here'}. "
          "Speed-up over one worker thread / over the main thread:\n")
    print("| Symbols | Read | " + " | ".join(f"T={t}" for t in counts) + " |")
    print("|---|---|" + "---:|" * len(counts))
    for (kind, read), by_t in rows.items():
        cells = [f"{by_t[t]['worker']:.2f}x / {by_t[t]['main']:.2f}x" for t in counts]
        print(f"| {kind} | {'`get_symbols`' if read == 'get_symbols' else 'list `__getitem__`'} | "
              + " | ".join(cells) + " |")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--only", nargs=2, metavar=("SYMBOLS", "READ"), help=f"one row: {KINDS} x {READS}")
    p.add_argument("--profile", type=int, metavar="ROUNDS",
                   help="run only the --only row's T threads, ROUNDS times (to sample with perf)")
    args = p.parse_args()
    if args.profile and not args.only:
        p.error("--profile needs --only")
    if gil_enabled():
        if os.environ.get("PYTHON_GIL") == "0" or not sysconfig.get_config_var("Py_GIL_DISABLED"):
            sys.exit("refcount.py: needs a free-threaded interpreter, where the GIL can be turned off")
        env = dict(os.environ, PYTHON_GIL="0")
        return subprocess.run([sys.executable, *sys.argv], env=env).returncode
    child(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
