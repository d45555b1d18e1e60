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


def thread_work(words, tmax):
    """{job: (per-slice function, [slice inputs])} for slices of len(words) // tmax tokens."""
    shared = Alphabet()
    batch(shared, "add_symbols")(words)
    per = len(words) // tmax
    slices = [words[i * per:(i + 1) * per] for i in range(tmax)]
    tok = [chunks(s) for s in slices]
    # The indexes of each slice as its own encoder would have them.
    ids = [[batch(shared, "get_indexes")(c) for c in s] for s in tok]

    def encode(part):
        get = batch(shared, "get_indexes")
        for c in part:
            get(c)

    def decode(part):
        get = batch(shared, "get_symbols")
        for c in part:
            get(c)

    def number(part):
        a = Alphabet()  # one alphabet per thread
        add = batch(a, "add_symbols")
        for c in part:
            add(c)
        return a

    return {"get_indexes": (encode, tok), "get_symbols": (decode, ids), "add_symbols": (number, tok)}, per


def run_parallel(fn, parts):
    """Seconds from the moment all threads are ready until the last has finished."""
    start = threading.Barrier(len(parts) + 1)
    results = [None] * len(parts)

    def body(k):
        start.wait()
        results[k] = fn(parts[k])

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


def run_sequential(fn, parts):
    # On a thread of its own too: a thread that did not make the objects it
    # touches pays for that (shared reference counts), on either side alike.
    return run_parallel(lambda ps: [fn(p) for p in ps], [parts])


def thread_counts():
    cores = usable_cpus()
    counts = [t for t in (1, 2, 4, 8) if t <= max(cores, 8)]
    if cores not in counts:
        counts.append(cores)
    return counts


def threads_child(quick):
    """Runs in the GIL-off child: prints the figures as JSON."""
    from workloads import stdlib_words
    words, _ = stdlib_words(1_000_000 if quick else None)
    counts = thread_counts()
    work, per = thread_work(words, max(counts))
    reps = 5 if quick else 9
    out = {"load": os.getloadavg()[0], "gil": gil_enabled(), "batch": hasattr(Alphabet, "get_indexes"),
           "per_slice": per, "counts": counts, "speedup": {}, "seq": {}}
    for job, (fn, parts) in work.items():
        for t in counts:
            variants = {"seq": lambda f=fn, ps=parts[:t]: run_sequential(f, ps),
                        "par": lambda f=fn, ps=parts[:t]: run_parallel(f, ps)}
            times = interleave(variants, reps)
            out["speedup"].setdefault(job, {})[t] = ratio(times, "seq", "par")
            out["seq"].setdefault(job, {})[t] = median(times["seq"]) / (t * per)
    json.dump(out, sys.stdout)


def measure_threads(quick, run_py, gil):
    env = dict(os.environ, PYTHON_GIL="0" if not gil else "1")
    cmd = [sys.executable, "-P", run_py, "--threads-child"] + (["--quick"] if quick else [])
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(f"thread child failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout)


def report_threads(off, on, w, targets):
    w("## Scaling: threads on one shared alphabet\n")
    w(f"A child interpreter with the GIL {'off' if not off['gil'] else 'ON (it could not be turned off)'} "
      f"(`PYTHON_GIL=0`). Each job is T disjoint slices of the corpus of {off['per_slice']:,} tokens "
      f"each, handed over in batch calls of {CHUNK:,} tokens: `get_indexes` and `get_symbols` on one "
      "alphabet shared by all threads (the indexes are those `get_indexes` gave for each slice), "
      "`add_symbols` into one new alphabet per thread. Speed-up: the same T slices run one after "
      "the other on one thread, over T threads one slice each (median of per-round ratios). "
      "Target: >= 0.45 x T for T up to min(8, cores). "
      "*GIL on*: the same child with `PYTHON_GIL=1`, for comparison.\n")
    counts = off["counts"]
    w("| Job | " + " | ".join(f"T={t}" for t in counts) + " | GIL on, T=" + str(max(counts)) + " |")
    w("|---|" + "---:|" * (len(counts) + 1))
    cores = usable_cpus()
    why = (f"{'map loops, no batch methods in this build; ' if not off['batch'] else ''}"
           f"load average {off['load']:.1f} on {cores} CPUs when the child started")
    for job, sp in off["speedup"].items():
        cells = [f"{sp[str(t)]:.2f}x" for t in counts]
        gil_cell = f"{on['speedup'][job][str(max(counts))]:.2f}x" if on else ""
        w(f"| `{job}` | " + " | ".join(cells) + f" | {gil_cell} |")
        for t in counts:
            if t > 1 and t <= min(8, cores):
                targets.append(Target(f"{job}, GIL off, {t} threads: speed-up", sp[str(t)], 0.45 * t,
                                      at_least=True, why=why))
    w("")
