"""Scaling: build time and memory against the number of symbols, and speed-up against threads.

The thread rows run in a child interpreter with the GIL off (PYTHON_GIL=0, or a
build of the module that leaves it off), so that threads can run at once.
"""

import gc
import json
import os
import subprocess
import sys
import threading
import time
import tracemalloc

from timing import Alphabet, Target, fmt_time, gil_enabled, interleave, median, ratio, timed, usable_cpus
from workloads import build_py, build_steps, build_zem

# ---------------------------------------------------------------------------
# Size: building from int symbols


SIZE = {"zem": build_zem, "steps": build_steps, "python": build_py}


# For memory, each build stores what it keeps in a list made beforehand, so
# nothing but the structure itself is allocated under tracing.
def keep_zem(keys, out):
    out[0] = build_zem(keys)


def keep_steps(keys, out):
    d, lst, _ = build_steps(keys)
    out[0] = d
    out[1] = lst


def traced_bytes(fn, keys):
    out = [None, None]
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        fn(keys, out)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del out
    gc.collect()
    return after - before


def repeat_build(build, keys, times):
    # Kept until the clock has stopped, so no build pays for freeing another.
    return [build(keys) for _ in range(times)]


def measure_size(exponents, quick):
    out = []
    for e in exponents:
        n = 10 ** e
        keys = list(range(n))  # int symbols; made before anything is measured
        reps = max(2, min(21, int(3_000_000 / n))) if not quick else max(3, min(9, int(300_000 / n)))
        builds = max(1, 20_000 // n)  # small sizes: several builds per sample
        variants = {v: (lambda b=b, k=keys, m=builds: timed(repeat_build, b, k, m)[0]) for v, b in SIZE.items()}
        times = interleave(variants, reps, per=n * builds)
        mem = {"zem": traced_bytes(keep_zem, keys), "steps": traced_bytes(keep_steps, keys)}
        out.append((n, times, mem))
        del keys
        gc.collect()
    return out


def report_size(size, w):
    w("## Scaling: building from int symbols\n")
    w("Time per symbol (median) and memory per symbol (tracemalloc: everything the build allocates "
      "and keeps, the symbols themselves excluded). *extra* is what the alphabet keeps beyond a dict and "
      f"a list built the same way; one alphabet object is {sys.getsizeof(Alphabet())} bytes "
      "(`sys.getsizeof`).\n")
    w("| Symbols | zem | steps | python | zem / steps | zem bytes/symbol | steps bytes/symbol | extra bytes |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n, times, mem in size:
        w(f"| 10^{len(str(n)) - 1} | {fmt_time(median(times['zem']))} "
          f"| {fmt_time(median(times['steps']))} | {fmt_time(median(times['python']))} "
          f"| {ratio(times, 'zem', 'steps'):.3f} | {mem['zem'] / n:.1f} | {mem['steps'] / n:.1f} "
          f"| {mem['zem'] - mem['steps']:+d} |")
    w("")


# ---------------------------------------------------------------------------
# Threads
#
# Each job is T slices of the corpus, disjoint, of the same length. The
# sequential variant runs the T slices one after the other on one new thread;
# the parallel one gives each of T new threads one slice. Both do exactly the same
# work, so the speed-up is the median per-round ratio sequential / parallel.
#
# The readers' inputs are made as users have them: each thread splits the text
# of its own slice (and parses the indexes from text) before the clock starts,
# so its tokens are equal to the alphabet's symbols but not the same objects,
# and only that thread has referenced them. Each round reads an alphabet that
# the main thread has just built: the first pass over it and a second one are
# reported apart, beside a dict and a list built and read the same way.

CHUNK = 16_384  # tokens per batch call, as a tokeniser handing over one document at a time


def chunks(seq, size=CHUNK):
    return [seq[i:i + size] for i in range(0, len(seq), size)]


def batch(a, name):
    """The batch method, or its map loop on a build that lacks it."""
    one = {"add_symbols": "add_symbol", "get_indexes": "get_index", "get_symbols": "get_symbol"}[name]
    if hasattr(a, name):
        return getattr(a, name)
    single = getattr(a, one)
    return lambda seq: list(map(single, seq))


def split_tokens(texts):
    return [t.split() for t in texts]


def parse_indexes(texts):
    return [list(map(int, t.split())) for t in texts]


class Readers:
    """The reading jobs' inputs, as text, and fresh structures to read."""

    def __init__(self, words, tmax):
        # The first occurrence of each word is its symbol, so the slices' tokens
        # would be the very key objects for about one word in 35; they are made
        # again from text anyway.
        self.keys = list(dict.fromkeys(words))
        self.keys_text = "\n".join(self.keys)
        self.per = len(words) // tmax
        slices = [words[i * self.per:(i + 1) * self.per] for i in range(tmax)]
        number = {k: i for i, k in enumerate(self.keys)}
        self.token_texts = [[" ".join(c) for c in chunks(s)] for s in slices]
        self.index_texts = [[" ".join(str(number[w]) for w in c) for c in chunks(s)] for s in slices]

    def build(self, kind):
        """A new alphabet (or dict and list) of new key objects, made on this thread:
        no structure sees the keys of another (the alphabet marks those it takes)."""
        keys = self.keys_text.split("\n")
        if kind == "zem":
            a = Alphabet()
            batch(a, "add_symbols")(keys)
            return a
        d, symbols = {}, []
        for k in keys:
            d[k] = len(symbols)
            symbols.append(k)
        return d, symbols

    @staticmethod
    def reader(kind, built, method, column):
        # zem's batch call, or the same lookups mapped over the dict (column 0)
        # or the list (column 1).
        if kind == "zem":
            get = batch(built, method)
        else:
            lookup = built[column].__getitem__
            get = lambda c: list(map(lookup, c))  # noqa: E731

        def read(part):
            for c in part:
                get(c)
        return read


READ_JOBS = {"get_indexes": (0, split_tokens, "token_texts"),
             "get_symbols": (1, parse_indexes, "index_texts")}
KINDS = {"zem": "zem", "dict": "dict and list"}
PASSES = ("first", "later")


def run_parallel(fn, parts, prepare=None):
    """Seconds from the moment all threads are ready until the last has finished.

    Each thread runs prepare(its part), if given, before the clock starts.
    """
    start = threading.Barrier(len(parts) + 1)
    results = [None] * len(parts)

    def body(k):
        part = parts[k] if prepare is None else prepare(parts[k])
        start.wait()
        results[k] = fn(part)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(len(parts))]
    for t in threads:
        t.start()
    gc.collect()
    gc.disable()
    try:
        start.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def run_sequential(fn, parts, prepare=None):
    # On a thread of its own too: a thread that did not make the objects it
    # touches pays for that (shared reference counts), on either side alike.
    prep = None if prepare is None else (lambda ps: [prepare(p) for p in ps])
    return run_parallel(lambda ps: [fn(p) for p in ps], [parts], prep)


def read_passes(readers, job, kind, t, mode):
    """(first pass, later pass) seconds, T slices read by `mode` from a new structure."""
    column, prepare, texts = READ_JOBS[job]
    built = readers.build(kind)
    fn = Readers.reader(kind, built, job, column)
    run = run_sequential if mode == "seq" else run_parallel
    parts = getattr(readers, texts)[:t]
    return run(fn, parts, prepare), run(fn, parts, prepare)


def measure_reads(readers, job, t, reps):
    """{(pass, kind): speed-up} for T threads: each round builds every structure
    anew for each of seq and par, the four in rotated order."""
    variants = [(kind, mode) for kind in KINDS for mode in ("seq", "par")]
    times = {(p, v): [] for p in PASSES for v in variants}
    for rep in range(reps):
        k = rep % len(variants)
        for v in variants[k:] + variants[:k]:
            first, later = read_passes(readers, job, v[0], t, v[1])
            times[("first", v)].append(first)
            times[("later", v)].append(later)
    return {(p, kind): median(s / q for s, q in zip(times[(p, (kind, "seq"))], times[(p, (kind, "par"))]))
            for p in PASSES for kind in KINDS}


def number_work(words, tmax):
    per = len(words) // tmax
    tok = [chunks(words[i * per:(i + 1) * per]) for i in range(tmax)]

    def number(part):
        a = Alphabet()  # one alphabet per thread
        add = batch(a, "add_symbols")
        for c in part:
            add(c)
        return a

    return number, tok


def thread_counts():
    cores = usable_cpus()
    counts = [t for t in (1, 2, 4, 8) if t <= max(cores, 8)]
    if cores not in counts:
        counts.append(cores)
    return counts


def threads_child(quick):
    """Runs in the child: prints the figures as JSON. With the GIL on, only
    the largest thread count is measured, for comparison."""
    from workloads import stdlib_words
    words, _ = stdlib_words(1_000_000 if quick else None)
    counts = thread_counts()
    if gil_enabled():
        counts = [max(counts)]
    readers = Readers(words, max(counts))
    reps = 5 if quick else 9
    out = {"load": os.getloadavg()[0], "gil": gil_enabled(), "batch": hasattr(Alphabet, "get_indexes"),
           "per_slice": readers.per, "symbols": len(readers.keys), "counts": counts, "reads": {}, "speedup": {}}
    for job in READ_JOBS:
        for t in counts:
            for (p, kind), sp in measure_reads(readers, job, t, reps).items():
                out["reads"].setdefault(f"{job} {p} {kind}", {})[t] = sp
    fn, parts = number_work(words, max(counts))
    for t in counts:
        variants = {"seq": lambda ps=parts[:t]: run_sequential(fn, ps),
                    "par": lambda ps=parts[:t]: run_parallel(fn, ps)}
        times = interleave(variants, reps)
        out["speedup"].setdefault("add_symbols", {})[t] = ratio(times, "seq", "par")
    out["load_end"] = os.getloadavg()[0]
    json.dump(out, sys.stdout)


def measure_threads(quick, run_py, gil):
    env = dict(os.environ, PYTHON_GIL="0" if not gil else "1")
    cmd = [sys.executable, "-P", run_py, "--threads-child"] + (["--quick"] if quick else [])
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(f"thread child failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout)


def read_target(t):
    # 3.5x at 8 threads, in proportion for fewer.
    return 3.5 * t / 8


def report_threads(off, on, w, targets):
    w("## Scaling: threads on one shared alphabet\n")
    cores = usable_cpus()
    w(f"A child interpreter with the GIL {'off' if not off['gil'] else 'ON (it could not be turned off)'} "
      f"(`PYTHON_GIL=0`), on {cores} usable CPUs; load average {off['load']:.1f} when it started, "
      f"{off['load_end']:.1f} when it ended. Each job is T disjoint slices of the corpus of "
      f"{off['per_slice']:,} tokens each, handed over in calls of {CHUNK:,} tokens. Speed-up: the same T "
      "slices run one after the other on one thread, over T threads one slice each (median of per-round "
      "ratios).\n")
    w(f"*Reading*: each round the main thread builds an alphabet of the corpus's {off['symbols']:,} words, and "
      "the threads read it with `get_indexes` (tokens from `split()` of the slice's text, equal to the "
      "symbols but not the same objects) or `get_symbols` (indexes parsed from text): *first* is the first "
      "pass over the new alphabet, *later* the second. *dict and list*: the same with a dict and a list "
      "built the same way, read with `list(map(d.__getitem__, toks))` and `list(map(l.__getitem__, ids))`. "
      "Every thread makes its own inputs before the clock starts. Target for zem: 3.5x at 8 threads, in "
      "proportion for fewer, on either pass. *add_symbols*: one new alphabet per thread. *GIL on*: the "
      "same child with `PYTHON_GIL=1`, for comparison.\n")
    counts = off["counts"]
    top = max(counts)
    w("| Job | Pass | Reads | " + " | ".join(f"T={t}" for t in counts) + f" | GIL on, T={top} |")
    w("|---|---|---|" + "---:|" * (len(counts) + 1))
    why = (f"{'map loops, no batch methods in this build; ' if not off['batch'] else ''}"
           f"load average {off['load']:.1f} to {off['load_end']:.1f} on {cores} CPUs")

    def gil_cell(row):
        return f"{on[row[0]][row[1]][str(top)]:.2f}x" if on else ""

    for job in READ_JOBS:
        for p in PASSES:
            for kind, label in KINDS.items():
                row = f"{job} {p} {kind}"
                sp = off["reads"][row]
                cells = [f"{sp[str(t)]:.2f}x" for t in counts]
                w(f"| `{job}` | {p} | {label} | " + " | ".join(cells) + f" | {gil_cell(('reads', row))} |")
                if kind != "zem":
                    continue
                for t in counts:
                    if 1 < t <= min(8, cores):
                        passes = "first pass" if p == "first" else "later passes"
                        targets.append(Target(f"{job}, GIL off, {t} threads, {passes}: speed-up", sp[str(t)],
                                              read_target(t), at_least=True, why=why))
    sp = off["speedup"]["add_symbols"]
    cells = [f"{sp[str(t)]:.2f}x" for t in counts]
    w("| `add_symbols` | - | zem, one per thread | " + " | ".join(cells)
      + f" | {gil_cell(('speedup', 'add_symbols'))} |")
    for t in counts:
        if 1 < t <= min(8, cores):
            targets.append(Target(f"add_symbols, GIL off, {t} threads: speed-up", sp[str(t)], 0.45 * t,
                                  at_least=True, why=why))
    w("")
