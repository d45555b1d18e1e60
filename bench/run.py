"""Benchmark of zem.alphabet against the built-ins it wraps and a pure-Python class.

Run it with `tools/bench` (add `--quick` for a shorter run). Everything is
measured in one process: for each row the zem operation and its baselines run
alternately, sample after sample, and each figure is the median of the
per-sample ratios, so drifts of the machine's speed cancel out. Absolute times
are printed for information only. Instruction counts come from callgrind, in
child processes, when valgrind is installed.

Writes bench/results.md (a Markdown report) and prints the same text.
"""

import argparse
import copy
import gc
import os
import pickle
import platform
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time
import tracemalloc
import warnings
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from pyalphabet import PyAlphabet  # noqa: E402

with warnings.catch_warnings():
    # A free-threaded interpreter warns that the import enables the GIL.
    warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
    from zem.alphabet import Alphabet  # noqa: E402

TEMPLATE = "{{length: {}, indexes: {}, symbols: {}}}"

# ---------------------------------------------------------------------------
# Fixtures


def filled(n, make=str):
    """An alphabet, a dict and list with the same content, and a PyAlphabet."""
    symbols = [make(i) for i in range(n)]
    a, p = Alphabet(), PyAlphabet()
    d, lst = {}, []
    for s in symbols:
        a.add_symbol(s)
        p.add_symbol(s)
        if d.setdefault(s, len(lst)) == len(lst):
            lst.append(s)
    return a, d, lst, p


_serial = [0]


def fresh_keys(count, kind):
    """Symbols no container has seen yet (made outside the timed loop)."""
    _serial[0] += 1
    if kind is int:
        base = 1_000_000 + _serial[0] * count
        return list(range(base, base + count))
    return [f"k{_serial[0]}_{i}" for i in range(count)]


# ---------------------------------------------------------------------------
# Rows
#
# A row has named variants (statements) that run on the same namespace.
# "zem" is measured; "floor" is the bare built-in doing the same container
# work as one bound method call; "python" is PyAlphabet; "positional" is the
# zem call without keywords (keyword rows only).


class Row:
    def __init__(self, name, variants, setup, *, per_call=True, fresh=False, loop_var="_",
                 targets=()):
        self.name = name
        self.variants = variants
        self.setup = setup  # count -> namespace (a dict); `_it` is what the loop runs over
        self.per_call = per_call
        self.fresh = fresh  # a new namespace for every sample (the row changes its state)
        self.loop_var = loop_var
        self.targets = targets  # (baseline, limit, label): zem / baseline <= limit


def known_setup(make, symbol, index):
    """1,000 symbols made by `make`; `s` is the symbol looked up, `i` the index."""
    def setup(count):
        a, d, lst, p = filled(1000, make)
        return dict(a=a, d=d, l=lst, p=p, n=len(lst), s=symbol, i=index, x=[], _it=range(count))
    return setup


def new_setup(kind):
    def setup(count):
        return dict(a=Alphabet(), d={}, l=[], p=PyAlphabet(), n=0, _it=fresh_keys(count, kind))
    return setup


def bulk_setup(n, pair=False):
    cache = {}

    def setup(count):
        if "ns" not in cache:
            a, d, lst, p = filled(n)
            ns = dict(a=a, d=d, l=lst, p=p, n=len(lst), pickle=pickle, copy=copy, T=TEMPLATE)
            if pair:
                b, d2, l2, q = filled(n)
                ns.update(b=b, d2=d2, l2=l2, q=q, n2=len(l2))
            ns["blob_a"] = pickle.dumps(a)
            ns["blob_t"] = pickle.dumps((len(lst), d, lst))
            ns["blob_p"] = pickle.dumps(p)
            cache["ns"] = ns
        return dict(cache["ns"], _it=range(count))
    return setup


FAIL = "try:\n    {}\nexcept TypeError:\n    pass"


def rows():
    r = []
    for kind, label in ((str, "str"), (int, "int")):
        r.append(Row(f"add_symbol, new {label} symbol",
                     {"zem": "a.add_symbol(s)", "floor": "d.setdefault(s, n)", "python": "p.add_symbol(s)"},
                     new_setup(kind), fresh=True, loop_var="s"))
    for kind, label, sym in ((str, "str", "500"), (int, "int", 500)):
        r.append(Row(f"add_symbol, known {label} symbol",
                     {"zem": "a.add_symbol(s)", "floor": "d.setdefault(s, n)", "python": "p.add_symbol(s)"},
                     known_setup(kind, sym, 500),
                     targets=(("floor", 1.15, f"add_symbol (known {label}) / d.setdefault"),)))
    r.append(Row("get_index, hit",
                 {"zem": "a.get_index(s)", "floor": "d.get(s, -1)", "python": "p.get_index(s)"},
                 known_setup(str, "500", 500), targets=(("floor", 1.15, "get_index (hit) / d.get"),)))
    r.append(Row("get_index, miss",
                 {"zem": "a.get_index(s)", "floor": "d.get(s, -1)", "python": "p.get_index(s)"},
                 known_setup(str, "absent", 0), targets=(("floor", 1.15, "get_index (miss) / d.get"),)))
    r.append(Row("get_symbol, in range",
                 {"zem": "a.get_symbol(i)", "floor": "l.__getitem__(i)", "python": "p.get_symbol(i)"},
                 known_setup(str, 0, 500), targets=(("floor", 1.20, "get_symbol (in range) / l.__getitem__"),)))
    r.append(Row("get_symbol, out of range",
                 {"zem": "a.get_symbol(i)", "floor": "l.__getitem__(0)", "python": "p.get_symbol(i)"},
                 known_setup(str, 0, 5000), targets=(("floor", 1.20, "get_symbol (out of range) / l.__getitem__"),)))
    r.append(Row("add_symbol(symbol=), known str",
                 {"zem": "a.add_symbol(symbol=s)", "positional": "a.add_symbol(s)", "floor": "d.setdefault(s, n)",
                  "python": "p.add_symbol(symbol=s)"},
                 known_setup(str, "500", 500), targets=(("positional", 1.10, "add_symbol keyword / positional"),)))
    r.append(Row("get_index(symbol=), hit",
                 {"zem": "a.get_index(symbol=s)", "positional": "a.get_index(s)", "floor": "d.get(s, -1)",
                  "python": "p.get_index(symbol=s)"},
                 known_setup(str, "500", 500), targets=(("positional", 1.10, "get_index keyword / positional"),)))
    r.append(Row("get_symbol(index=), in range",
                 {"zem": "a.get_symbol(index=i)", "positional": "a.get_symbol(i)", "floor": "l.__getitem__(i)",
                  "python": "p.get_symbol(index=i)"},
                 known_setup(str, 0, 500), targets=(("positional", 1.10, "get_symbol keyword / positional"),)))
    r.append(Row("reading length",
                 {"zem": "a.length", "floor": "l.__len__()", "python": "p.length"},
                 known_setup(str, 0, 0)))
    r.append(Row("failing call: get_index([])",
                 {"zem": FAIL.format("a.get_index(x)"), "floor": FAIL.format("d.get(x, -1)"),
                  "python": FAIL.format("p.get_index(x)")},
                 known_setup(str, 0, 0), targets=(("floor", 2.0, "failing get_index([]) / d.get([], -1)"),)))
    r.append(Row("repr, 10,000 symbols",
                 {"zem": "repr(a)", "floor": "T.format(n, d, l)", "python": "repr(p)"},
                 bulk_setup(10_000), per_call=False))
    r.append(Row("==, two equal 100,000-symbol alphabets",
                 {"zem": "a == b", "floor": "n == n2 and d == d2 and l == l2", "python": "p == q"},
                 bulk_setup(100_000, pair=True), per_call=False))
    r.append(Row("pickle.dumps, 1,000,000 symbols",
                 {"zem": "pickle.dumps(a)", "floor": "pickle.dumps((n, d, l))", "python": "pickle.dumps(p)"},
                 bulk_setup(1_000_000), per_call=False))
    r.append(Row("pickle.loads, 1,000,000 symbols",
                 {"zem": "pickle.loads(blob_a)", "floor": "pickle.loads(blob_t)", "python": "pickle.loads(blob_p)"},
                 bulk_setup(1_000_000), per_call=False))
    r.append(Row("copy.deepcopy, 100,000 symbols",
                 {"zem": "copy.deepcopy(a)", "floor": "copy.deepcopy((n, d, l))", "python": "copy.deepcopy(p)"},
                 bulk_setup(100_000), per_call=False))
    return r


# ---------------------------------------------------------------------------
# Timing


def compile_loop(stmt, names, loop_var, unroll):
    """A function that runs `stmt` once per item of `_it` (unrolled) and returns the seconds taken."""
    lines = [line for _ in range(unroll) for line in stmt.splitlines()]
    body = "\n".join("        " + line for line in lines)
    src = (f"def _timed({', '.join(names)}, _it, _pc):\n"
           f"    _t0 = _pc()\n"
           f"    for {loop_var} in _it:\n{body}\n"
           f"    return _pc() - _t0\n")
    scope = {}
    exec(compile(src, f"<bench {stmt!r}>", "exec"), scope)
    return scope["_timed"]


def run_sample(fn, ns):
    args = {k: v for k, v in ns.items() if k != "_it"}
    gc.collect()
    gc.disable()
    try:
        return fn(_it=ns["_it"], _pc=time.perf_counter, **args)
    finally:
        gc.enable()


def measure_row(row, reps, sample_seconds):
    """Median seconds per operation of each variant and median ratios zem / baseline."""
    # Statements that leave the state unchanged are repeated in the loop body,
    # so the loop's own cost is a small share of each figure.
    unroll = 1 if row.fresh or not row.per_call else 10
    probe_ns = row.setup(1)
    names = sorted(k for k in probe_ns if k != "_it")
    fns = {v: compile_loop(stmt, names, row.loop_var, unroll) for v, stmt in row.variants.items()}
    # Calibrate the loop count on the zem variant.
    count = 1
    while True:
        ns = row.setup(count)
        t = run_sample(fns["zem"], ns)
        if t >= sample_seconds / 4 or count >= 10_000_000:
            break
        count *= 4 if t < sample_seconds / 40 else 2
    ops = count * unroll
    times = {v: [] for v in fns}
    order = list(fns)
    shared = None if row.fresh else row.setup(count)
    for rep in range(reps):
        # Rotate the order so no variant always runs first.
        k = rep % len(order)
        for v in order[k:] + order[:k]:
            ns = row.setup(count) if row.fresh else shared
            times[v].append(run_sample(fns[v], ns) / ops)
    ratios = {v: statistics.median(z / b for z, b in zip(times["zem"], times[v])) for v in fns if v != "zem"}
    medians = {v: statistics.median(ts) for v, ts in times.items()}
    return medians, ratios


# ---------------------------------------------------------------------------
# The real workload: the words of the interpreter's own standard library


def stdlib_words(limit=None):
    root = sysconfig.get_paths()["stdlib"]
    words, files = [], 0
    word = re.compile(r"\w+")
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        for name in sorted(filenames):
            if name.endswith(".py"):
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    words += word.findall(f.read())
                files += 1
                if limit and len(words) >= limit:
                    return words[:limit], files
    return words, files


def build_zem(words):
    a = Alphabet()
    for w in words:
        a.add_symbol(w)
    return a


def encode_zem(a, words):
    return [a.get_index(w) for w in words]


def decode_zem(a, codes):
    return [a.get_symbol(i) for i in codes]


def build_py(words):
    p = PyAlphabet()
    for w in words:
        p.add_symbol(w)
    return p


def encode_py(p, words):
    return [p.get_index(w) for w in words]


def decode_py(p, codes):
    return [p.get_symbol(i) for i in codes]


# The same steps as the alphabet's methods, written inline with a dict and a list.
def build_steps(words):
    d, lst, n = {}, [], 0
    for w in words:
        if d.setdefault(w, n) == n:
            lst.append(w)
            n += 1
    return d, lst, n


def encode_steps(s, words):
    d = s[0]
    return [d.get(w, -1) for w in words]


def decode_steps(s, codes):
    lst, n = s[1], s[2]
    return [lst[i] if 0 <= i < n else None for i in codes]


# What one writes without the range checks and defaults, for information.
def build_bare(words):
    d, lst = {}, []
    for w in words:
        if w not in d:
            d[w] = len(lst)
            lst.append(w)
    return d, lst


def encode_bare(s, words):
    d = s[0]
    return [d[w] for w in words]


def decode_bare(s, codes):
    lst = s[1]
    return [lst[i] for i in codes]


WORKLOAD = {
    "zem": (build_zem, encode_zem, decode_zem),
    "steps": (build_steps, encode_steps, decode_steps),
    "bare": (build_bare, encode_bare, decode_bare),
    "python": (build_py, encode_py, decode_py),
}


def timed(fn, *args):
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        result = fn(*args)
        return time.perf_counter() - t0, result
    finally:
        gc.enable()


def measure_workload(words, reps):
    built = {v: fns[0](words) for v, fns in WORKLOAD.items()}
    codes = encode_zem(built["zem"], words)
    # Every variant must agree on the numbering and round-trip the text.
    assert codes == encode_steps(built["steps"], words) == encode_py(built["python"], words)
    assert decode_zem(built["zem"], codes) == words
    times = {v: {"build": [], "encode": [], "decode": []} for v in WORKLOAD}
    order = list(WORKLOAD)
    for rep in range(reps):
        k = rep % len(order)
        for v in order[k:] + order[:k]:
            build, encode, decode = WORKLOAD[v]
            t, _ = timed(build, words)
            times[v]["build"].append(t)
            t, _ = timed(encode, built[v], words)
            times[v]["encode"].append(t)
            t, _ = timed(decode, built[v], codes)
            times[v]["decode"].append(t)
    for v in times:
        times[v]["total"] = [sum(ts) for ts in zip(times[v]["build"], times[v]["encode"], times[v]["decode"])]
    return times


# ---------------------------------------------------------------------------
# Scaling: build time and memory per symbol


def scaling_build_zem(keys):
    a = Alphabet()
    for k in keys:
        a.add_symbol(k)
    return a


def scaling_build_steps(keys):
    return build_steps(keys)


def scaling_build_py(keys):
    return build_py(keys)


SCALING = {"zem": scaling_build_zem, "steps": scaling_build_steps, "python": scaling_build_py}


# For memory, each build stores what it keeps in a list made beforehand, so
# nothing but the structure itself is allocated under tracing.
def keep_zem(keys, out):
    a = Alphabet()
    for k in keys:
        a.add_symbol(k)
    out[0] = a


def keep_steps(keys, out):
    d, lst, n = {}, [], 0
    for k in keys:
        if d.setdefault(k, n) == n:
            lst.append(k)
            n += 1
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


def measure_scaling(exponents, quick):
    out = []
    for e in exponents:
        n = 10 ** e
        keys = list(range(n))  # int symbols; made before anything is measured
        reps = max(2, min(21, int(3_000_000 / n))) if not quick else max(3, min(9, int(300_000 / n)))
        builds = max(1, 20_000 // n)  # small sizes: several builds per sample
        times = {v: [] for v in SCALING}
        order = list(SCALING)
        for rep in range(reps):
            k = rep % len(order)
            for v in order[k:] + order[:k]:
                t, result = timed(repeat_build, SCALING[v], keys, builds)
                del result
                times[v].append(t / (n * builds))
        mem = {"zem": traced_bytes(keep_zem, keys), "steps": traced_bytes(keep_steps, keys)}
        out.append((n, times, mem))
        del keys
        gc.collect()
    return out


# ---------------------------------------------------------------------------
# Instruction counts (callgrind)

CALLGRIND_ROWS = [
    "add_symbol, new str symbol", "add_symbol, known str symbol", "add_symbol, known int symbol",
    "get_index, hit", "get_index, miss", "get_symbol, in range", "get_symbol, out of range",
    "add_symbol(symbol=), known str", "get_index(symbol=), hit", "get_symbol(index=), in range",
    "reading length", "failing call: get_index([])",
]


def callgrind_child(row_name, variant, iterations, most):
    """Runs one variant `iterations` times after a setup that does not depend on `iterations`."""
    row = next(r for r in rows() if r.name == row_name)
    ns = row.setup(most)
    names = sorted(k for k in ns if k != "_it")
    stmt = "pass" if variant == "empty" else row.variants[variant]
    fn = compile_loop(stmt, names, row.loop_var, 1)
    items = ns["_it"]
    items = items[:iterations] if isinstance(items, list) else range(iterations)
    fn(_it=items, _pc=time.perf_counter, **{k: v for k, v in ns.items() if k != "_it"})


def count_instructions(valgrind, row_name, variant, iterations, most):
    cmd = [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-P",
           os.path.abspath(__file__), "--callgrind-child", row_name, variant, str(iterations), str(most)]
    # The N and 2N runs must build identical dicts, so the same hash seed.
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900, env=env)
    m = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
    if proc.returncode != 0 or not m:
        raise RuntimeError(f"callgrind failed for {row_name} / {variant}:\n{proc.stderr[-2000:]}")
    return int(m.group(1))


def measure_instructions(quick):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    n = 5_000 if quick else 20_000
    jobs = {}
    with ThreadPoolExecutor(max_workers=max(1, min(16, (os.cpu_count() or 2)))) as pool:
        for name in CALLGRIND_ROWS:
            variants = ["empty", "zem", "floor"]
            for v in variants:
                for it in (n, 2 * n):
                    jobs[name, v, it] = pool.submit(count_instructions, valgrind, name, v, it, 2 * n)
        counts = {k: f.result() for k, f in jobs.items()}
    per_call = {}
    for name in CALLGRIND_ROWS:
        loop = (counts[name, "empty", 2 * n] - counts[name, "empty", n]) / n
        per_call[name] = {v: (counts[name, v, 2 * n] - counts[name, v, n]) / n - loop for v in ("zem", "floor")}
        per_call[name]["loop"] = loop
    return per_call, n


# ---------------------------------------------------------------------------
# Report


def fmt_time(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def interpreter_line():
    gil = "GIL disabled" if not getattr(sys, "_is_gil_enabled", lambda: True)() else "GIL enabled"
    ft = "free-threaded build" if sysconfig.get_config_var("Py_GIL_DISABLED") else "default build"
    return f"Python {sys.version.split()[0]} ({ft}, {gil} at run time), {sys.executable}"


def machine_line():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.+)", f.read())
            if m:
                model = m.group(1).strip()
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer samples, a smaller workload, up to 10^6")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--output", default=os.path.join(HERE, "results.md"))
    parser.add_argument("--callgrind-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.callgrind_child:
        name, variant, iterations, most = args.callgrind_child
        callgrind_child(name, variant, int(iterations), int(most))
        return 0

    quick = args.quick
    command = os.environ.get("ZEM_BENCH_COMMAND") or " ".join(["python", "bench/run.py", *sys.argv[1:]])
    started = time.perf_counter()
    def say(*a):
        print(f"[{time.perf_counter() - started:5.0f} s]", *a, file=sys.stderr, flush=True)

    # Short samples, many of them: the variants of a row run close together in time.
    call_reps, bulk_reps = (41, 5) if quick else (121, 9)
    sample = 0.002
    results = []
    for row in rows():
        say(f"row: {row.name}")
        results.append((row, *measure_row(row, call_reps if row.per_call else bulk_reps, sample)))

    say("workload: reading the standard library")
    words, files = stdlib_words(1_000_000 if quick else None)
    say(f"workload: {len(words):,} words from {files} files")
    work = measure_workload(words, 3 if quick else 4)
    distinct = len(set(words))
    del words
    gc.collect()

    exponents = [3, 4, 5, 6] if quick else [3, 4, 5, 6, 7]
    say(f"scaling: 10^{exponents[0]} to 10^{exponents[-1]}")
    scaling = measure_scaling(exponents, quick)

    instructions = None
    if not args.no_callgrind:
        say("instructions: callgrind")
        instructions = measure_instructions(quick)

    elapsed = time.perf_counter() - started
    md = report(command, results, work, files, distinct, scaling, instructions, elapsed, quick)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(md)
    print(md)
    say(f"written: {os.path.relpath(args.output)}")
    return 0


def report(command, results, work, files, distinct, scaling, instructions, elapsed, quick):
    out = []
    w = out.append
    w("# zem.alphabet benchmark\n")
    w(f"- Command: `{command}`")
    w(f"- Interpreter: {interpreter_line()}")
    w(f"- Machine: {machine_line()}")
    w(f"- Run time: {elapsed:.0f} s{' (quick run)' if quick else ''}\n")
    w("Ratios are medians of per-sample ratios, zem and its baselines alternating in one process; "
      "below 1 means zem is faster. Times are medians, for information only. "
      "*floor*: the bare built-in doing the same container work as one bound method call; "
      "*python*: the same class in pure Python with `__slots__` (bench/pyalphabet.py).\n")

    targets = []
    w("## Per call\n")
    w("| Operation | zem | floor | python | zem / floor | python / zem | keyword / positional |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for row, med, ratios in results:
        if not row.per_call:
            continue
        speedup = 1 / ratios["python"]
        kw = f"{ratios['positional']:.3f}" if "positional" in ratios else ""
        w(f"| {row.name} (`{one_line(row.variants['zem'])}` vs `{one_line(row.variants['floor'])}`) "
          f"| {fmt_time(med['zem'])} | {fmt_time(med['floor'])} | {fmt_time(med['python'])} "
          f"| {ratios['floor']:.3f} | {speedup:.2f}x | {kw} |")
        for base, limit, label in row.targets:
            targets.append((label, ratios[base], f"<= {limit:.2f}", ratios[base] <= limit))
        targets.append((f"{row.name}: python / zem", speedup, ">= 3.00", speedup >= 3.0))
    w("")
    w("## Whole containers\n")
    w("| Operation | zem | floor | python | zem / floor | zem / python |")
    w("|---|---:|---:|---:|---:|---:|")
    for row, med, ratios in results:
        if row.per_call:
            continue
        w(f"| {row.name} (`{row.variants['zem']}` vs `{row.variants['floor']}`) | {fmt_time(med['zem'])} "
          f"| {fmt_time(med['floor'])} | {fmt_time(med['python'])} | {ratios['floor']:.3f} "
          f"| {ratios['python']:.3f} |")
    w("")

    w("## Workload: the words of the standard library\n")
    w(f"Every `\\w+` word of the interpreter's own standard-library .py files ({files} files, "
      f"{distinct:,} distinct words); build with `add_symbol`, encode every word with `get_index`, "
      "decode every index with `get_symbol`. *steps*: the same steps inline with a dict and a list "
      "(`d.setdefault(w, n) == n` then `append`; `d.get(w, -1)`; `l[i] if 0 <= i < n else None`); "
      "*bare*: `if w not in d: d[w] = len(l)`, `d[w]`, `l[i]` (no defaults, no range test), "
      "for information.\n")
    w("| Phase | zem | steps | bare | python | zem / steps | zem / bare | python / zem |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|")
    for phase in ("build", "encode", "decode", "total"):
        med = {v: statistics.median(work[v][phase]) for v in work}
        r = {v: statistics.median(z / b for z, b in zip(work["zem"][phase], work[v][phase])) for v in work}
        w(f"| {phase} | {fmt_time(med['zem'])} | {fmt_time(med['steps'])} | {fmt_time(med['bare'])} "
          f"| {fmt_time(med['python'])} | {r['steps']:.3f} | {r['bare']:.3f} | {1 / r['python']:.2f}x |")
        if phase == "total":
            targets.append(("workload total / dict-and-list steps", r["steps"], "<= 1.15", r["steps"] <= 1.15))
    w("")

    w("## Scaling: building from int symbols\n")
    w("Time per symbol (median) and memory per symbol (tracemalloc: everything the build allocates "
      "and keeps, the symbols themselves excluded). *extra* is what the alphabet keeps beyond a dict and "
      f"a list built the same way; one alphabet object is {sys.getsizeof(Alphabet())} bytes "
      "(`sys.getsizeof`).\n")
    w("| Symbols | zem | steps | python | zem / steps | zem bytes/symbol | steps bytes/symbol | extra bytes |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n, times, mem in scaling:
        r = statistics.median(z / b for z, b in zip(times["zem"], times["steps"]))
        w(f"| 10^{len(str(n)) - 1} | {fmt_time(statistics.median(times['zem']))} "
          f"| {fmt_time(statistics.median(times['steps']))} | {fmt_time(statistics.median(times['python']))} "
          f"| {r:.3f} | {mem['zem'] / n:.1f} | {mem['steps'] / n:.1f} | {mem['zem'] - mem['steps']:+d} |")
    w("")

    if instructions is not None:
        per_call, n = instructions
        w("## Instructions per call (callgrind)\n")
        w(f"Each figure: instructions of a run with {2 * n:,} calls minus those of a run with {n:,}, "
          "divided by the difference, less the same figure for an empty loop.\n")
        w("| Operation | zem | floor | zem / floor |")
        w("|---|---:|---:|---:|")
        for name, c in per_call.items():
            w(f"| {name} | {c['zem']:.0f} | {c['floor']:.0f} | {c['zem'] / c['floor']:.3f} |")
        w(f"\nEmpty loop: {statistics.median(c['loop'] for c in per_call.values()):.0f} instructions "
          "per iteration.\n")

    w("## Notes\n")
    w("- The python class's method is the floor's call plus one Python-level call, so python / zem "
      "can reach 3x only where that Python call costs twice the built-in call or more; where zem "
      "already runs at the floor (get_index) the ratio is the interpreter's, not the module's.")
    w("- `p.length` reads a `__slots__` member: C code with no Python frame, the same work as zem's "
      "getter.")
    w("- A failing call is dominated by raising and catching the exception; zem adds its own "
      "traceback entry (a new frame per failure), as a Python method adds its frame.")
    w("- get_symbol out of range has no list access; its floor row times `l.__getitem__(0)`.\n")
    w("## Targets\n")
    w("| Target | Measured | Limit | Met |")
    w("|---|---:|---:|---|")
    for label, value, limit, ok in targets:
        w(f"| {label} | {value:.3f} | {limit} | {'yes' if ok else 'NO'} |")
    w("")
    return "\n".join(out)


def one_line(stmt):
    return stmt.replace("try:\n    ", "try: ").replace("\nexcept TypeError:\n    pass", " except TypeError: pass")


if __name__ == "__main__":
    sys.exit(main())
