"""Per-call rows: one method call against the bare built-in under it, and whole-container operations."""

import copy
import pickle

from pyalphabet import PyAlphabet
from timing import Alphabet, Target, compile_loop, fmt_time, median, rotated, run_sample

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


def row_named(name):
    return next(r for r in rows() if r.name == name)


# ---------------------------------------------------------------------------
# Timing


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
    shared = None if row.fresh else row.setup(count)
    for rep in range(reps):
        for v in rotated(list(fns), rep):
            ns = row.setup(count) if row.fresh else shared
            times[v].append(run_sample(fns[v], ns) / ops)
    ratios = {v: median([z / b for z, b in zip(times["zem"], times[v])]) for v in fns if v != "zem"}
    medians = {v: median(ts) for v, ts in times.items()}
    return medians, ratios


def measure(quick, say):
    # Short samples, many of them: the variants of a row run close together in time.
    call_reps, bulk_reps = (41, 5) if quick else (121, 9)
    results = []
    for row in rows():
        say(f"row: {row.name}")
        results.append((row, *measure_row(row, call_reps if row.per_call else bulk_reps, 0.002)))
    return results


# ---------------------------------------------------------------------------
# Report


def one_line(stmt):
    return stmt.replace("try:\n    ", "try: ").replace("\nexcept TypeError:\n    pass", " except TypeError: pass")


def report(results, w, targets):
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
            targets.append(Target(label, ratios[base], limit))
        targets.append(Target(f"{row.name}: python / zem", speedup, 3.0, at_least=True,
                              why="a Python method is the floor's call plus one Python-level call; "
                                  "bound by the interpreter"))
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


NOTES = [
    "The python class's method is the floor's call plus one Python-level call, so python / zem "
    "can reach 3x only where that Python call costs twice the built-in call or more; where zem "
    "already runs at the floor (get_index) the ratio is the interpreter's, not the module's.",
    "`p.length` reads a `__slots__` member: C code with no Python frame, the same work as zem's getter.",
    "A failing call is dominated by raising and catching the exception; zem adds its own "
    "traceback entry (a new frame per failure), as a Python method adds its frame.",
    "get_symbol out of range has no list access; its floor row times `l.__getitem__(0)`.",
]
