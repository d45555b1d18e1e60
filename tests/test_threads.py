"""Eight threads on one shared alphabet, on the free-threaded interpreter
(where the import switches the GIL on), with a tiny switch interval so that
threads change as often as possible.

- plain: add_symbol of str symbols (whose hashing runs no Python code) among
  lookups. Every add_symbol is then atomic, so the alphabet ends consistent.
- yielding: symbols whose __hash__ sleeps, so a thread may lose the GIL between
  taking the candidate index and storing it. The weaker numbering invariants
  must still hold.
- chaos: everything, including replacing, deleting and restoring the fields
  while other threads use them. Only Python exceptions may come out, and once
  the alphabet is gone nothing it touched may keep a reference.

Each workload runs in its own interpreter, so a crash fails only its test.
"""

import json
import sysconfig

import conftest
from conftest import run_python

THREADS = 8

CHILD = r"""
import copy, gc, json, pickle, random, sys, threading, time, warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    from zem.alphabet import Alphabet

gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True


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
pool = {"plain": plain, "yielding": yielding, "chaos": plain[:200] + yielding[:100]}[WORKLOAD]
def refcounts():
    return [sys.getrefcount(s) for s in pool]


refs_before = refcounts()

a = Alphabet()
errors = {}
returned = [dict() for _ in range(THREADS)]  # per thread: symbol -> index add_symbol gave
looked_up = [list() for _ in range(THREADS)]  # per thread: (index, symbol) from get_symbol
counts = [0] * THREADS
start = threading.Barrier(THREADS)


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
        assert a == a
    else:
        repr(a)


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
        pickle.loads(pickle.dumps(a)) == a
    elif r < 0.86:
        copy.deepcopy(a) != a
    elif r < 0.90:
        repr(a)
    elif r < 0.94:
        st = a.__getstate__()
        if isinstance(st[2], list) and st[2]:
            st[2].pop()
    else:
        b = Alphabet()
        b.__setstate__(a.__getstate__())
        b.add_symbol(s)


def worker(t):
    sys.setswitchinterval(1e-6)
    rng = random.Random(1000 + t)
    op = chaos_op if WORKLOAD == "chaos" else numbering_op
    start.wait()
    for _ in range(OPS):
        try:
            op(t, rng)
        except Exception as exc:
            key = f"{type(exc).__name__}: {exc}"
            errors[key] = errors.get(key, 0) + 1
        counts[t] += 1


sys.setswitchinterval(1e-6)
threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
for th in threads:
    th.start()
for th in threads:
    th.join()

report = {"gil": gil, "operations": sum(counts), "errors": errors}
if WORKLOAD != "chaos":
    length, indexes, symbols = a.length, a.indexes, a.symbols
    report.update(length=length, symbols=len(symbols), indexes=len(indexes))
    report["misnumbered"] = sum(1 for i, s in enumerate(symbols) if indexes[s] != i)
    report["beyond_length"] = sum(1 for v in indexes.values() if not 0 <= v < length)
    report["wrong_returns"] = sum(1 for r in returned for s, i in r.items() if indexes[s] != i)
    report["wrong_lookups"] = sum(1 for seen in looked_up for i, s in seen if indexes[s] != i)
    del length, indexes, symbols

del a, returned, looked_up
gc.collect()
report["alphabets_left"] = sum(1 for o in gc.get_objects() if type(o) is Alphabet)
report["refs_changed"] = sum(1 for before, after in zip(refs_before, refcounts()) if before != after)
print(json.dumps(report))
"""

OPS_PER_THREAD = {"plain": 6000, "yielding": 2500, "chaos": 3000}

# Failures that the chaos workload provokes on purpose: fields set to None
# under a running operation, lengths beyond the list.
CHAOS_ERRORS = (
    "AttributeError: 'NoneType' object has no attribute 'get'",
    "AttributeError: 'NoneType' object has no attribute 'setdefault'",
    "AttributeError: 'NoneType' object has no attribute 'append'",
    "TypeError: 'NoneType' object is not subscriptable",
    "IndexError: list index out of range",
    "IndexError: pop from empty list",
    # copying or pickling iterates the shared dict while other threads change it
    "RuntimeError: dictionary changed size during iteration",
    "RuntimeError: dictionary keys changed during iteration",
    # pickling the shared list while other threads change it, from 3.14 on
    "RuntimeError: list changed size during iteration",
)


def run_workload(workload):
    setup = f"WORKLOAD, THREADS, OPS = {workload!r}, {THREADS}, {OPS_PER_THREAD[workload]}\n"
    proc = run_python(setup + CHILD, "-X", "dev", check=False)
    detail = f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    assert proc.returncode == 0, detail
    assert "Exception ignored" not in proc.stderr and "Traceback" not in proc.stderr, detail
    return json.loads(proc.stdout.strip().splitlines()[-1])


def check_common(report, request, workload):
    assert report["operations"] == THREADS * OPS_PER_THREAD[workload]
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        assert report["gil"] is True, "importing the module did not switch the GIL on"
    # Nothing that passed through the alphabet keeps a reference once it is gone.
    assert report["alphabets_left"] == 0
    assert report["refs_changed"] == 0
    extra = ""
    if workload == "yielding":
        extra = f"; {report['indexes'] - report['symbols']} symbols numbered while the length moved on"
    conftest.record_figure(f"threads[{workload}]: {report['operations']} operations in {THREADS} threads{extra}")


def test_plain_symbols_number_densely(request):
    report = run_workload("plain")
    assert report["errors"] == {}
    assert report["length"] == report["symbols"] == report["indexes"] > 0
    assert report["misnumbered"] == report["beyond_length"] == 0
    assert report["wrong_returns"] == report["wrong_lookups"] == 0
    check_common(report, request, "plain")


def test_yielding_hash_keeps_numbering(request):
    report = run_workload("yielding")
    assert report["errors"] == {}
    # A symbol stored while length moved on is in the dict but not the list.
    assert report["length"] == report["symbols"] > 0
    assert report["indexes"] >= report["symbols"]
    assert report["misnumbered"] == report["beyond_length"] == 0
    assert report["wrong_returns"] == report["wrong_lookups"] == 0
    check_common(report, request, "yielding")


def test_chaos_ends_only_in_python_exceptions(request):
    report = run_workload("chaos")
    unexpected = {k: n for k, n in report["errors"].items() if k not in CHAOS_ERRORS}
    assert not unexpected, unexpected
    check_common(report, request, "chaos")
