"""Instruction counts from valgrind's callgrind, which counts instructions rather than seconds.

Each figure is a run with 2N elements minus a run with N, divided by N, less
the same difference for a variant that does the same setup and nothing else.
Against the limit, only the instructions inside the one call are counted
(callgrind's --toggle-collect on the method's C function): the rest of a run,
the collector's passes and the interpreter's start, moved the whole-run figure
by up to 200 instructions per element with nothing but the environment changed.
The children run this benchmark's driver with --callgrind-child.
"""

import os
import re
import shutil
import subprocess
import sys
import time
from array import array
from concurrent.futures import ThreadPoolExecutor

import limit
import percall
import workloads
from timing import Alphabet, Target, compile_loop

PER_CALL_ROWS = [
    "add_symbol, new str symbol", "add_symbol, known str symbol", "add_symbol, known int symbol",
    "get_index, hit", "get_index, miss", "get_symbol, in range", "get_symbol, out of range",
    "add_symbol(symbol=), known str", "get_index(symbol=), hit", "get_symbol(index=), in range",
    "reading length", "failing call: get_index([])",
]


def known(most):
    a = Alphabet()
    for i in range(1000):
        a.add_symbol(str(i))
    # Equal strings, not the alphabet's own objects: looked up by comparison, as text is.
    return a, [str(i % 1000) for i in range(most)]


def batch_setup(name, most):
    if name == "add_symbols, new str":
        return Alphabet(), [f"k{i}" for i in range(most)]
    a, toks = known(most)
    if name.startswith("get_symbols"):
        ids = [i % 1000 for i in range(most)]
        code = re.search(r"array\('(\w)'\)", name)
        return a, (array(code[1], ids) if code else ids)
    return a, toks


# (name, batch statement, map statement, the per-call row of its single-symbol twin)
BATCH_ROWS = [
    ("add_symbols, new str", "a.add_symbols(t)", "list(map(a.add_symbol, t))", "add_symbol, new str symbol"),
    ("add_symbols, known str", "a.add_symbols(t)", "list(map(a.add_symbol, t))", "add_symbol, known str symbol"),
    ("get_indexes, hit", "a.get_indexes(t)", "list(map(a.get_index, t))", "get_index, hit"),
    ("get_indexes, hit, default=", "a.get_indexes(t, default=0)", "list(map(a.get_index, t))", "get_index, hit"),
    ("get_symbols, list", "a.get_symbols(t)", "list(map(a.get_symbol, t))", "get_symbol, in range"),
    ("get_symbols, array('q')", "a.get_symbols(t)", "list(map(a.get_symbol, t))", "get_symbol, in range"),
    ("get_symbols, array('i')", "a.get_symbols(t)", "list(map(a.get_symbol, t))", "get_symbol, in range"),
]

# (batch row, the limit's statement on the alphabet's own containers, target zem / limit)
LIMIT_ROWS = [
    ("add_symbols, new str", "L.add_symbols(a.indexes, a.symbols, t)", 1.05),
    ("add_symbols, known str", "L.add_symbols(a.indexes, a.symbols, t)", 1.05),
    ("get_indexes, hit", "L.get_indexes(a.indexes, t)", 1.05),
    ("get_symbols, list", "L.get_symbols(a.symbols, t)", 1.20),
    ("get_symbols, array('q')", "L.get_symbols(a.symbols, t)", 1.20),
    ("get_symbols, array('i')", "L.get_symbols(a.symbols, t)", 1.20),
]
LIMIT_STATEMENTS = {name: stmt for name, stmt, _ in LIMIT_ROWS}


def called_function(name, variant):
    """The C function whose instructions count for a limit row: the method's or the limit's."""
    method = name.split(",")[0]
    return f"alphabet_{method}" if variant == "batch" else f"limit_{method}"
PER_ELEMENT_BOOKKEEPING = ("each element is held by a reference of its own while its step runs (a comparison's "
                           "Python code may drop the list's), where the limit borrows it")
# The side-index experiment (bench/limit.cpp): encoding through a compact (hash, int32) table.
SIDE_ROW, SIDE_STATEMENT = "get_indexes, hit", "L.side_get_indexes(T, a.symbols, t)"


def child(kind, name, variant, iterations, most):
    """One counted run: the setup for `most` elements, then `iterations` of them."""
    if kind == "row":
        row = percall.row_named(name)
        ns = row.setup(most)
        names = sorted(k for k in ns if k != "_it")
        stmt = "pass" if variant == "empty" else row.variants[variant]
        fn = compile_loop(stmt, names, row.loop_var, 1)
        items = ns["_it"]
        items = items[:iterations] if isinstance(items, list) else range(iterations)
        fn(_it=items, _pc=time.perf_counter, **{k: v for k, v in ns.items() if k != "_it"})
        return
    _, batch, loop, _ = next(r for r in BATCH_ROWS if r[0] == name)
    a, data = batch_setup(name, most)
    t = data[:iterations]
    stmt = {"empty": "t", "batch": batch, "map": loop, "limit": LIMIT_STATEMENTS.get(name),
            "side": SIDE_STATEMENT}[variant]
    L = limit.load()
    # The table is built alike in the N and 2N runs, so its cost cancels out.
    T = L.side_index(a.symbols) if variant == "side" else None
    exec(stmt, {"a": a, "t": t, "L": L, "T": T})


def count(valgrind, run_py, args, function=None):
    """The run's instructions; with `function`, only those inside calls of it."""
    toggle = [f"--toggle-collect=*{function}*"] if function else []
    cmd = [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *toggle, sys.executable, "-P",
           run_py, "--callgrind-child", *map(str, args)]
    # The N and 2N runs must build identical dicts, so the same hash seed.
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900, env=env)
    m = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
    if proc.returncode != 0 or not m:
        raise RuntimeError(f"callgrind failed for {args}:\n{proc.stderr[-2000:]}")
    return int(m.group(1))


def measure(quick, run_py, has_batch, jobs=None):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    n = 5_000 if quick else 20_000
    workers = jobs or max(1, min(12, (os.cpu_count() or 2)))
    jobs = {}
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for name in PER_CALL_ROWS:
            for v in ("empty", "zem", "floor"):
                for it in (n, 2 * n):
                    jobs["row", name, v, it] = pool.submit(count, valgrind, run_py, ("row", name, v, it, 2 * n))
        with_limit = limit.load() is not None
        for name, *_ in BATCH_ROWS:
            batch = has_batch and ("default=" not in name or workloads.has_default())
            variants = ["empty", "batch", "map"] if batch else ["empty", "map"]
            if with_limit and name in LIMIT_STATEMENTS:
                variants.append("limit")
            if with_limit and name == SIDE_ROW:
                variants.append("side")
            for v in variants:
                for it in (n, 2 * n):
                    jobs["batch", name, v, it] = pool.submit(count, valgrind, run_py,
                                                             ("batch", name, v, it, 2 * n))
            if batch and with_limit and name in LIMIT_STATEMENTS:
                for v in ("batch", "limit"):
                    for it in (n, 2 * n):
                        jobs["call", name, v, it] = pool.submit(count, valgrind, run_py, ("batch", name, v, it, 2 * n),
                                                                called_function(name, v))
        counts = {k: f.result() for k, f in jobs.items()}

    def per(kind, name, v):
        return (counts[kind, name, v, 2 * n] - counts[kind, name, v, n]) / n

    per_call = {}
    for name in PER_CALL_ROWS:
        loop = per("row", name, "empty")
        per_call[name] = {v: per("row", name, v) - loop for v in ("zem", "floor")}
        per_call[name]["loop"] = loop
    per_element = {}
    for name, *_ in BATCH_ROWS:
        base = per("batch", name, "empty")
        per_element[name] = {v: per("batch", name, v) - base for v in ("batch", "map", "limit", "side")
                             if ("batch", name, v, n) in counts}
    # Inside the call alone: nothing else runs there, so no baseline is taken off.
    in_call = {name: {v: per("call", name, v) for v in ("batch", "limit")}
               for name in LIMIT_STATEMENTS if ("call", name, "batch", n) in counts}
    return {"n": n, "per_call": per_call, "per_element": per_element, "in_call": in_call}


NOTES = [
    "The side index is not in the module. Its table costs 12 bytes a slot, 2 to 4 slots a symbol at "
    "most half full: 24 to 48 bytes per symbol (35 for the standard library's 45,237 words), on top "
    "of the dict and the list. Encoding through it saves the dict's probe, but it gives an int32 "
    "that must become an int object again (the dict hands back the one it stores), and numbering "
    "still pays the dict's insert for every new symbol; keeping it exact needs a dict watcher on "
    "every alphabet's dict and a rebuild whenever a field is replaced. Measured once beside Arrow "
    "(pyarrow 24, 1 million words, 3.13t with the GIL on, 9 alternating rounds): `get_indexes` "
    "already took 0.86 of `pc.index_in` and `add_symbols` 0.99 of `pc.dictionary_encode`; the "
    "prototype's encoding 0.70 of `get_indexes`.",
]


def limit_target_label(name):
    return f"{name}: zem / limit, instructions per element"


def report(figures, w, targets):
    n, per_call, per_element = figures["n"], figures["per_call"], figures["per_element"]
    w("## Instructions per call (callgrind)\n")
    w(f"Each figure: instructions of a run with {2 * n:,} calls minus those of a run with {n:,}, "
      "divided by the difference, less the same figure for an empty loop.\n")
    w("| Operation | zem | floor | zem / floor |")
    w("|---|---:|---:|---:|")
    for name, c in per_call.items():
        w(f"| {name} | {c['zem']:.0f} | {c['floor']:.0f} | {c['zem'] / c['floor']:.3f} |")
    loops = sorted(c["loop"] for c in per_call.values())
    w(f"\nEmpty loop: {loops[len(loops) // 2]:.0f} instructions per iteration.\n")
    w("## Instructions per element of the batch methods (callgrind)\n")
    w(f"One call on {2 * n:,} elements minus one on {n:,}, divided by the difference, less the same "
      "for a run that only prepares the input. Symbols are equal strings, not the alphabet's own "
      "objects, so each lookup compares. *single call*: the single-symbol twin from the table above "
      "(a call from a Python loop, the loop's own cost removed).\n")
    w("| Operation | batch | `list(map(...))` | batch / map | single call |")
    w("|---|---:|---:|---:|---:|")
    for name, batch, _, twin in BATCH_ROWS:
        c = per_element[name]
        b = f"{c['batch']:.0f}" if "batch" in c else "-"
        r = f"{c['batch'] / c['map']:.3f}" if "batch" in c else "-"
        w(f"| {name} (`{batch}`) | {b} | {c['map']:.0f} | {r} | {per_call[twin]['zem']:.0f} |")
    w("")
    in_call = figures.get("in_call", {})
    rows = [(name, stmt, most) for name, stmt, most in LIMIT_ROWS if name in in_call]
    if not rows:
        return
    w("## Instructions per element against the limit (callgrind)\n")
    w("The limit (bench/limit.cpp, built with the package's flags) is the tightest loop per job on the same "
      "public C API: `PyDict_SetDefaultRef` per token for numbering, `PyDict_GetItemRef` for encoding, list "
      "indexing into a presized list for decoding, on the alphabet's own dict and list, each result list made "
      "as the module makes its own. Counted inside the call alone (callgrind's `--toggle-collect` on the "
      f"method's C function and on the limit's): one call on {2 * n:,} elements minus one on {n:,}, divided by "
      "the difference. *whole run*: the same less the empty run, as in the table above.\n")
    w("| Operation | zem | limit | zem / limit | target | whole run: zem / limit |")
    w("|---|---:|---:|---:|---:|---:|")
    for name, stmt, most in rows:
        c, whole = in_call[name], per_element[name]
        ratio = c["batch"] / c["limit"]
        w(f"| {name} (`{stmt}`) | {c['batch']:.1f} | {c['limit']:.1f} | {ratio:.3f} | <= {most:.2f} "
          f"| {whole['batch'] / whole['limit']:.3f} |")
        targets.append(Target(limit_target_label(name), ratio, most,
                              why="" if name.startswith("get_symbols") else PER_ELEMENT_BOOKKEEPING))
    w("")
    c = per_element[SIDE_ROW]
    if "side" in c:
        w("## Experiment: a side index (callgrind)\n")
        w("A compact table of (hash, int32 index), open addressing, at most half full, built from the "
          "symbols list (bench/limit.cpp), answering `get_indexes` without probing the dict. It would be "
          "kept exact by a dict watcher on the alphabet's own dict; it is not in the module (see the notes).\n")
        w("| `get_indexes`, hit | instructions per element |")
        w("|---|---:|")
        w(f"| zem (`a.get_indexes(t)`) | {c['batch']:.0f} |")
        w(f"| limit: `PyDict_GetItemRef` per token | {c['limit']:.0f} |")
        w(f"| side index (`{SIDE_STATEMENT}`) | {c['side']:.0f} |")
        w("")
