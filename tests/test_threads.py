"""Eight threads on one shared alphabet, each workload twice: with the GIL
(which the import switches on, on a free-threaded interpreter) and a tiny
switch interval so that threads change as often as possible; and, on a
free-threaded interpreter, with the GIL forced off, where threads really run
at once and only the alphabet's own locking keeps it whole.

- plain: add_symbol of str symbols (whose hashing runs no Python code) among
  lookups. Every add_symbol is then atomic, so the alphabet ends consistent.
- distinct: every thread adds symbols of its own, one by one or in batches,
  several rounds on fresh alphabets: none may be lost and no index may be
  handed out twice.
- yielding: symbols whose __hash__ sleeps, so another thread may run between
  taking the candidate index and storing it. The weaker numbering invariants
  must still hold.
- snapshots: half the threads add while the other half pickle, copy and print
  the alphabet; what a snapshot holds must be a numbering that existed.
- chaos: everything, including replacing, deleting and restoring the fields
  while other threads use them, several rounds. Only Python exceptions may
  come out, and once the alphabet is gone nothing it touched may keep a
  reference.

Each workload runs in its own interpreter, so a crash fails only its test.
"""

import json
import os
import sys

import pytest

import conftest
from conftest import run_python

THREADS = 8

CHILD = r"""
import copy, gc, json, pickle, random, sys, threading, time, warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    from zem.alphabet import Alphabet

gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
a = None


def dumps(alphabet):
    # 3.13's pickle walks an exact dict without taking its lock: without the
    # GIL, a dict that another thread adds to crashes it, with or without this
    # module (a plain dict shows it). There the shared containers are
    # deep-copied first, which iterates them under their locks.
    if not gil and sys.version_info < (3, 14):
        alphabet = copy.deepcopy(alphabet)
    return pickle.dumps(alphabet)


class Yielding:
    # Gives the GIL away while it is being hashed.
    __slots__ = ("text",)
    def __init__(self, text):
        self.text = text
    def __hash__(self):
        time.sleep(0)
        return hash(self.text)
    def __eq__(self, other):
        return type(other) is Yielding and self.text == other.text
    def __reduce__(self):
        return (Yielding, (self.text,))


# Made at run time: neither interned nor immortal, so their reference counts
# tell whether anything kept them.
plain = [str(i) * 3 for i in range(3000)]
yielding = [Yielding(s) for s in plain[:300]]
own = [[f"{t}/{i}" for i in range(OPS)] for t in range(THREADS)]
pool = {
    "plain": plain,
    "distinct": [s for mine in own for s in mine],
    "yielding": yielding,
    "snapshots": plain[:1000],
    "chaos": plain[:200] + yielding[:100],
}[WORKLOAD]
def refcounts():
    return [sys.getrefcount(s) for s in pool]


refs_before = refcounts()

errors = {}
counts = [0] * THREADS
start = threading.Barrier(THREADS)


def new_run():
    global a, returned, looked_up, snapshots
    a = Alphabet()
    returned = [dict() for _ in range(THREADS)]  # per thread: symbol -> index add_symbol gave
    looked_up = [list() for _ in range(THREADS)]  # per thread: (index, symbol) from get_symbol
    snapshots = [list() for _ in range(THREADS)]  # per thread: (length, indexes, symbols) taken


def numbering_op(t, rng):
    r = rng.random()
    s = pool[rng.randrange(len(pool))]
    if r < 0.6:
        returned[t][s] = a.add_symbol(s)
    elif r < 0.75:
        a.get_index(s)
    elif r < 0.9:
        i = rng.randrange(len(pool))
        got = a.get_symbol(i)
        if got is not None:
            looked_up[t].append((i, got))
    elif r < 0.97:
        a.__getstate__()
    elif r < 0.995:
        # Equality reads the fields one by one: with the GIL nothing runs in
        # between, without it another thread may add a symbol there.
        assert a == a or not gil
    else:
        repr(a)


def distinct_op(t, rng):
    n = counts[t]
    if t % 2 == 0:
        s = own[t][n]
        returned[t][s] = a.add_symbol(s)
        return
    # The batch calls, on chunks of the thread's own symbols: one in 20
    # operations adds the next chunk, one reads back the last one.
    if n % 20 == 0:
        chunk = own[t][n : n + 20]
        returned[t].update(zip(chunk, a.add_symbols(chunk)))
    elif n % 20 == 10:
        chunk = own[t][n - 10 : n + 10]
        given = a.get_indexes(chunk)
        looked_up[t].extend(zip(given, a.get_symbols(given)))


def snapshot_op(t, rng):
    if t % 2 == 0:
        s = pool[rng.randrange(len(pool))]
        returned[t][s] = a.add_symbol(s)
        return
    r = rng.random()
    if r < 0.3:
        # Loaded after the run: here only the dumping meets the adders.
        snapshots[t].append(dumps(a))
    elif r < 0.35:
        snapshots[t].append(copy.deepcopy(a))
    elif r < 0.5:
        # A shallow copy shares the containers: only compared, never added to.
        copy.copy(a) == a
    elif r < 0.6:
        repr(a)
    else:
        a.get_symbol(rng.randrange(len(pool)))


def chaos_op(t, rng):
    r = rng.random()
    s = pool[rng.randrange(len(pool))]
    if r < 0.35:
        a.add_symbol(s)
    elif r < 0.45:
        a.get_index(s)
    elif r < 0.55:
        a.get_symbol(rng.randrange(-2, 50))
    elif r < 0.60:
        a.__setstate__((rng.randrange(20), {s: 0}, [s]))
    elif r < 0.63:
        a.__setstate__(iter((0, {}, [])))
    elif r < 0.66:
        setattr(a, rng.choice(["indexes", "symbols"]), None)
    elif r < 0.70:
        a.indexes = {}
    elif r < 0.74:
        a.symbols = []
    elif r < 0.77:
        a.length = rng.randrange(-3, 30)
    elif r < 0.80:
        a.__setstate__(copy.copy(a).__getstate__())
    elif r < 0.83:
        pickle.loads(dumps(a)) == a
    elif r < 0.86:
        copy.deepcopy(a) != a
    elif r < 0.90:
        repr(a)
    elif r < 0.94:
        st = a.__getstate__()
        if isinstance(st[2], list) and st[2]:
            if gil or sys.version_info >= (3, 14):
                st[2].pop()
            else:
                # 3.13's pickle reads a list's items without taking them, so
                # without the GIL a pop under a running dump can crash it,
                # with or without this module; a length beyond the list
                # gives the same mismatch between the fields.
                a.length = len(st[2]) + 1
    else:
        b = Alphabet()
        b.__setstate__(a.__getstate__())
        b.add_symbol(s)


OPS_OF = {"plain": numbering_op, "yielding": numbering_op, "distinct": distinct_op,
          "snapshots": snapshot_op, "chaos": chaos_op}


def worker(t):
    sys.setswitchinterval(1e-6)
    rng = random.Random(1000 + t)
    op = OPS_OF[WORKLOAD]
    counts[t] = 0
    start.wait()
    for _ in range(OPS):
        try:
            op(t, rng)
        except Exception as exc:
            key = f"{type(exc).__name__}: {exc}"
            errors[key] = errors.get(key, 0) + 1
        counts[t] += 1


def check_numbering(report):
    # Sums over the runs; sizes of the last run.
    length, indexes, symbols = a.length, a.indexes, a.symbols
    report.update(length=length, symbols=len(symbols), indexes=len(indexes))
    report["length_mismatches"] += length != len(symbols)
    report["numbered_beyond_list"] += len(indexes) - len(symbols)
    report["misnumbered"] += sum(1 for i, s in enumerate(symbols) if indexes.get(s) != i)
    report["beyond_length"] += sum(1 for v in indexes.values() if not 0 <= v < length)
    report["wrong_returns"] += sum(1 for r in returned for s, i in r.items() if indexes.get(s) != i)
    report["wrong_lookups"] += sum(1 for seen in looked_up for i, s in seen if indexes.get(s) != i)
    given = {}
    for r in returned:
        for s, i in r.items():
            given.setdefault(i, set()).add(s)
    report["shared_indexes"] += sum(1 for owners in given.values() if len(owners) > 1)
    if WORKLOAD == "distinct":
        report["lost"] += sum(1 for mine in own for s in mine if s not in indexes)
    # With the GIL a snapshot is a numbering that existed at some moment: its
    # dict holds 0..n-1 in order of insertion, and its list agrees with it as
    # far as both reach (the list is read after the dict, so it may run ahead).
    # Without it the dict is read while adds run, and an add that lost its
    # index to another thread's shows there until it takes its entry back; the
    # list grows by finished adds only, so it holds no symbol twice and agrees
    # with the dict wherever the dict has the symbol.
    for taken in snapshots:
        for b in taken:
            b = pickle.loads(b) if isinstance(b, bytes) else b
            n, d, l = b.length, b.indexes, b.symbols
            if gil:
                dense = list(d.values()) == list(range(len(d)))
                agree = [d.get(s) for s in l[: len(d)]] == list(range(min(len(l), len(d))))
                good = dense and agree and n <= len(d)
            else:
                good = len(set(l)) == len(l) and all(d.get(s, i) == i for i, s in enumerate(l))
            report["bad_snapshots"] += not good
            report["snapshots"] += 1


report = {"runs": RUNS, "operations": 0, "errors": errors}
for key in ("length_mismatches", "numbered_beyond_list", "misnumbered", "beyond_length", "wrong_returns",
            "wrong_lookups", "shared_indexes", "lost", "bad_snapshots", "snapshots"):
    report[key] = 0
sys.setswitchinterval(1e-6)
for _ in range(RUNS):
    new_run()
    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    report["operations"] += sum(counts)
    if WORKLOAD != "chaos":
        check_numbering(report)
report["gil"] = gil

del a, returned, looked_up, snapshots
gc.collect()
report["alphabets_left"] = sum(1 for o in gc.get_objects() if type(o) is Alphabet)
report["refs_changed"] = sum(1 for before, after in zip(refs_before, refcounts()) if before != after)
print(json.dumps(report))
"""

# Operations per thread in each run, and runs in one interpreter. Slow builds
# (the ThreadSanitizer one) scale the operations down, never the runs.
SCALE = float(os.environ.get("ZEM_THREAD_TEST_SCALE", "1"))
OPS_PER_THREAD = {
    workload: max(1, round(ops * SCALE))
    for workload, ops in {"plain": 6000, "distinct": 2000, "yielding": 2500, "snapshots": 1000, "chaos": 1000}.items()
}
RUNS = {"plain": 1, "distinct": 10, "yielding": 1, "snapshots": 2, "chaos": 10}

# Failures of iterating a shared dict or list while other threads change it,
# as copying or pickling does; 3.14 raises the one for lists.
ITERATION_ERRORS = (
    "RuntimeError: dictionary changed size during iteration",
    "RuntimeError: dictionary keys changed during iteration",
    "RuntimeError: list changed size during iteration",
)

# Failures that the chaos workload provokes on purpose: fields set to None
# under a running operation, lengths beyond the list.
CHAOS_ERRORS = (
    "AttributeError: 'NoneType' object has no attribute 'get'",
    "AttributeError: 'NoneType' object has no attribute 'setdefault'",
    "AttributeError: 'NoneType' object has no attribute 'append'",
    "TypeError: 'NoneType' object is not subscriptable",
    "IndexError: list index out of range",
    "IndexError: pop from empty list",
    *ITERATION_ERRORS,
)


@pytest.fixture(params=["gil", "nogil"])
def gil_mode(request):
    if request.param == "nogil" and not conftest.FREE_THREADED:
        pytest.skip("only a free-threaded interpreter can run without the GIL")
    return request.param


def run_workload(workload, gil_mode):
    setup = f"WORKLOAD, THREADS, OPS, RUNS = {workload!r}, {THREADS}, {OPS_PER_THREAD[workload]}, {RUNS[workload]}\n"
    # -X gil=0 wins over the import, whichever way the module was built.
    flags = ("-X", "dev") + (("-X", "gil=0") if gil_mode == "nogil" else ())
    proc = run_python(setup + CHILD, *flags, check=False)
    detail = f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    assert proc.returncode == 0, detail
    assert "Exception ignored" not in proc.stderr and "Traceback" not in proc.stderr, detail
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    if gil_mode == "nogil" and report["gil"]:
        pytest.skip("the GIL could not be turned off")
    return report


def check_common(report, workload, gil_mode):
    assert report["operations"] == THREADS * OPS_PER_THREAD[workload] * RUNS[workload]
    if gil_mode == "gil" and conftest.FREE_THREADED:
        assert report["gil"] is True, "importing the module did not switch the GIL on"
    # Nothing that passed through the alphabet keeps a reference once it is gone.
    assert report["alphabets_left"] == 0
    if not (workload == "chaos" and conftest.FREE_THREADED and sys.version_info < (3, 14)):
        # 3.13t's dict keeps one reference to a key now and then when entries
        # are popped while other threads switch in inside __hash__: a
        # pure-Python alphabet popping its entry after a failed append shows
        # the same, without this module loaded.
        assert report["refs_changed"] == 0
    extra = ""
    if workload == "yielding":
        extra = f"; {report['numbered_beyond_list']} symbols numbered while the length moved on"
    elif workload == "distinct":
        extra = f"; {report['lost']} lost, {report['shared_indexes']} indexes shared"
    elif workload == "snapshots":
        extra = f"; {report['snapshots']} snapshots, {report['bad_snapshots']} inconsistent"
    runs = f" x {RUNS[workload]} runs" if RUNS[workload] > 1 else ""
    conftest.record_figure(
        f"threads[{workload}-{gil_mode}]: {report['operations']} operations in {THREADS} threads{runs}{extra}"
    )


def assert_strong_numbering(report):
    # What holds when no Python code runs inside the alphabet's operations:
    # every add_symbol is one step, whatever the other threads do.
    assert report["length"] == report["symbols"] == report["indexes"] > 0
    assert report["length_mismatches"] == report["numbered_beyond_list"] == 0
    assert report["misnumbered"] == report["beyond_length"] == report["shared_indexes"] == 0
    assert report["wrong_returns"] == report["wrong_lookups"] == 0


def test_plain_symbols_number_densely(gil_mode):
    report = run_workload("plain", gil_mode)
    check_common(report, "plain", gil_mode)
    assert report["errors"] == {}
    assert_strong_numbering(report)


def test_distinct_symbols_none_lost_none_shared(gil_mode):
    report = run_workload("distinct", gil_mode)
    check_common(report, "distinct", gil_mode)
    assert report["errors"] == {}
    assert report["lost"] == 0
    assert report["length"] == THREADS * OPS_PER_THREAD["distinct"]
    assert_strong_numbering(report)


def test_yielding_hash_keeps_numbering(gil_mode):
    report = run_workload("yielding", gil_mode)
    check_common(report, "yielding", gil_mode)
    assert report["errors"] == {}
    # A symbol stored while length moved on is in the dict but not the list,
    # and shares its index with the one that took it.
    assert report["length"] == report["symbols"] > 0
    assert report["indexes"] >= report["symbols"]
    assert report["length_mismatches"] == 0
    assert report["misnumbered"] == report["beyond_length"] == 0
    assert report["wrong_returns"] == report["wrong_lookups"] == 0


def test_snapshots_while_others_add(gil_mode):
    report = run_workload("snapshots", gil_mode)
    check_common(report, "snapshots", gil_mode)
    unexpected = {k: n for k, n in report["errors"].items() if k not in ITERATION_ERRORS}
    assert not unexpected, unexpected
    assert report["snapshots"] > 0
    assert report["bad_snapshots"] == 0
    assert_strong_numbering(report)


def test_chaos_ends_only_in_python_exceptions(gil_mode):
    report = run_workload("chaos", gil_mode)
    check_common(report, "chaos", gil_mode)
    unexpected = {k: n for k, n in report["errors"].items() if k not in CHAOS_ERRORS}
    assert not unexpected, unexpected
