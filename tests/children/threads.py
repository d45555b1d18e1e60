"""One workload of test_threads.py, in an interpreter of its own.

    python -X dev [-X gil=0] tests/children/threads.py WORKLOAD THREADS OPS RUNS

THREADS threads run OPS operations each of WORKLOAD (a key of OPS_OF) on one
shared alphabet, RUNS times on fresh alphabets; the last line printed is a
JSON report of what the runs left behind, which the test checks.

    python tests/children/threads.py CHECK [ARG...]

runs one of CHECKS instead (test_fast_paths.py, test_symbols.py and
test_threads.py use them), which prints what its test compares.
"""

import array
import copy
import ctypes
import gc
import json
import pickle
import random
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from child_support import Int, import_alphabet

Alphabet = import_alphabet()
# Read after the import, which switches the GIL on unless -X gil=0 keeps it off.
gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True

# Set by main() from the command line, and the symbols made for the workload.
WORKLOAD, THREADS, OPS = "", 0, 0
pool: list[Any] = []
own: list[list[str]] = []
# Per workload: the failures by text, each thread's operations, their start.
errors: dict[str, int] = {}
counts: list[int] = []
start = threading.Barrier(1)
# The alphabet of the current run and what the threads saw of it.
a: Any = None
returned: Any = []
looked_up: Any = []
snapshots: Any = []


def dumps(alphabet):
    # 3.13's pickle walks an exact dict without taking its lock: without the
    # GIL, a dict that another thread adds to crashes it, with or without this
    # module (a plain dict shows it). There a snapshot is pickled instead.
    if not gil and sys.version_info < (3, 14):
        alphabet = alphabet.snapshot()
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


def make_pool():
    global pool, own
    # Made at run time: neither interned nor immortal, so their reference
    # counts tell whether anything kept them.
    plain = [str(i) * 3 for i in range(3000)]
    yielding = [Yielding(s) for s in plain[:300]]
    own = [[f"{t}/{i}" for i in range(OPS)] for t in range(THREADS)]
    pool = {
        "plain": plain,
        "distinct": [s for mine in own for s in mine],
        "yielding": yielding,
        "snapshots": plain[:1000],
        "chaos": plain[:200] + yielding[:100],
        "mixed": plain[:2000],
    }[WORKLOAD]


def refcounts():
    return [sys.getrefcount(s) for s in pool]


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
    elif r < 0.4:
        snapshots[t].append(("snapshot", a.snapshot()))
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


class Custom:
    # Hashed and compared by Python code, which lets other threads run inside
    # its adds.
    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return hash(("custom", self.key))

    def __eq__(self, other):
        return type(other) is Custom and self.key == other.key


# The roles of the mixed workload, by thread number modulo their count; the
# last argument of the command line may keep only some of those that do not
# add strs or ints (say "tuples,readers").
MIXED_ROLES = ["str", "int", "str", "tuples", "customs", "readers", "copiers", "snapshots"]
mixed_roles: list[str] = MIXED_ROLES


def mixed_op(t, rng):
    role = mixed_roles[t % len(mixed_roles)]
    k = rng.randrange(2000)
    if role == "str":
        s = pool[k]
        returned[t][s] = a.add_symbol(s) if rng.random() < 0.7 else a.add_symbols([s])[0]
    elif role == "int":
        returned[t][10**6 + k] = a.add_symbol(10**6 + k)
    elif role == "tuples":
        a.add_symbols([("t", k), ("t", k + 1)]) if k % 2 else a.add_symbol(("t", k))
    elif role == "customs":
        a.add_symbol(Custom(k))
    elif role == "readers":
        a.get_indexes(pool[k : k + 5])
        a.get_symbols(range(k, k + 5))
        a.get_index(pool[k])
    elif role == "copiers":
        a.indexes.copy()
        a.symbols.copy()
        copy.copy(a) == a
    else:
        b = a.snapshot()
        snapshots[t].append(("snapshot", b))


def plain_symbol(s):
    return type(s) is str or type(s) is int


def check_plain_symbols(report):
    # Every str and int symbol an add returned an index for is in the list at
    # that index, alone; snapshots agree with themselves on such symbols.
    indexes, symbols = a.indexes, a.symbols
    lost = shared = 0
    seen = {}  # index -> the symbol first seen there
    for r in returned:
        for s, i in r.items():
            if indexes.get(s) != i or not 0 <= i < len(symbols) or symbols[i] != s:
                lost += 1
            elif seen.setdefault(i, s) != s:
                shared += 1
    plain = [s for s in symbols if plain_symbol(s)]
    shared += len(plain) - len(set(plain))
    report["lost"] += lost
    report["shared_indexes"] += shared
    for taken in snapshots:
        for _, b in taken:
            d, l = b.indexes, b.symbols
            good = b.length == len(l) and all(0 <= d[s] < len(l) and l[d[s]] == s for s in d if plain_symbol(s))
            report["bad_snapshots"] += not good
            report["snapshots"] += 1


OPS_OF = {
    "plain": numbering_op,
    "yielding": numbering_op,
    "distinct": distinct_op,
    "snapshots": snapshot_op,
    "chaos": chaos_op,
    "mixed": mixed_op,
}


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
            exact = isinstance(b, tuple)  # a.snapshot(): one moment, whatever the GIL
            b = pickle.loads(b) if isinstance(b, bytes) else b[1] if exact else b
            n, d, l = b.length, b.indexes, b.symbols
            if exact:
                good = n == len(l) == len(d) and all(d[s] == i for i, s in enumerate(l))
            elif gil:
                dense = list(d.values()) == list(range(len(d)))
                agree = [d.get(s) for s in l[: len(d)]] == list(range(min(len(l), len(d))))
                good = dense and agree and n <= len(d)
            else:
                good = len(set(l)) == len(l) and all(d.get(s, i) == i for i, s in enumerate(l))
            report["bad_snapshots"] += not good
            report["snapshots"] += 1


def run_all(runs):
    report = {"runs": runs, "operations": 0, "errors": errors}
    for key in (
        "length_mismatches",
        "numbered_beyond_list",
        "misnumbered",
        "beyond_length",
        "wrong_returns",
        "wrong_lookups",
        "shared_indexes",
        "lost",
        "bad_snapshots",
        "snapshots",
    ):
        report[key] = 0
    sys.setswitchinterval(1e-6)
    for _ in range(runs):
        new_run()
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        report["operations"] += sum(counts)
        if WORKLOAD == "mixed":
            check_plain_symbols(report)
        elif WORKLOAD != "chaos":
            check_numbering(report)
    report["gil"] = gil
    return report


def main(argv):
    global WORKLOAD, THREADS, OPS, counts, start, a, returned, looked_up, snapshots, mixed_roles
    WORKLOAD, THREADS, OPS, runs = argv[0], int(argv[1]), int(argv[2]), int(argv[3])
    if len(argv) > 4:
        mixed_roles = [r for r in MIXED_ROLES if r in ("str", "int") or r in argv[4].split(",")]
    counts = [0] * THREADS
    start = threading.Barrier(THREADS)
    make_pool()
    refs_before = refcounts()
    report = run_all(runs)
    a = returned = looked_up = snapshots = None
    gc.collect()
    report["alphabets_left"] = sum(1 for o in gc.get_objects() if type(o) is Alphabet)
    report["refs_changed"] = sum(1 for before, after in zip(refs_before, refcounts()) if before != after)
    print(json.dumps(report))


def own_alphabets():
    # Every thread adds to an alphabet of its own, each symbol twice.
    def work(seed, bad):
        a = Alphabet()
        for _ in range(50):
            for i in range(300):
                if a.add_symbol((seed, i)) != i or a.add_symbol((seed, i)) != i:
                    bad.append((seed, i))
                    return
        if a.length != 300 or a.symbols != [(seed, i) for i in range(300)]:
            bad.append(seed)

    bad = []
    threads = [threading.Thread(target=work, args=(k, bad)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(bad)


def adders_racing_copiers(method, overlap):
    # Adders (by METHOD, of symbols distinct per thread or the same in all)
    # while other threads copy the containers.
    N, T = 5000, 4
    distinct = overlap == "distinct"
    a = Alphabet()
    stop = False

    def copier():
        while not stop:
            a.symbols.copy()
            a.indexes.copy()

    def adder(t):
        symbols = [f"{t if distinct else 0}-{k}" for k in range(N)]
        random.Random(t).shuffle(symbols)
        if method == "add_symbol":
            for s in symbols:
                a.add_symbol(s)
        else:
            for k in range(0, N, 50):
                a.add_symbols(symbols[k : k + 50])

    copiers = [threading.Thread(target=copier) for _ in range(2)]
    adders = [threading.Thread(target=adder, args=(t,)) for t in range(T)]
    for thread in copiers + adders:
        thread.start()
    for thread in adders:
        thread.join()
    stop = True
    for thread in copiers:
        thread.join()
    expected = N * T if distinct else N
    print(
        a.length == len(a.symbols) == len(a.indexes) == len(set(a.symbols)) == expected,
        sorted(a.indexes.values()) == list(range(expected)),
        all(a.indexes[s] == i for i, s in enumerate(a.symbols)),
    )


def in_thread(action, *args):
    # Runs `action` in another thread and waits for it, as Python code that a
    # call runs may do; with a lock of the alphabet held across that code, a
    # thread that adds would wait for it forever.
    thread = threading.Thread(target=action, args=args)
    thread.start()
    thread.join()


def deadlock_way(way):
    # Each way in runs Python code inside an add of a str (or int), code that
    # waits for another thread's add of a str; the check ends, or times out.
    a = Alphabet()

    class Colliding:
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            in_thread(a.add_symbol, "from-eq")
            return False

    class Hashing:
        def __hash__(self):
            in_thread(a.add_symbol, "from-hash")
            return 1

    class Releasing:
        def __del__(self):
            in_thread(a.add_symbol, "from-del")

    def replace_list():
        yield "x"
        a.symbols.append(Releasing())
        a.symbols = a.symbols[:-1]
        yield "y"

    if way == "eq":
        a.add_symbol(Colliding())
        a.add_symbol("x")
    elif way == "hash":
        a.add_symbol(Hashing())
    elif way == "release":
        a.add_symbols(replace_list())
    elif way == "int":
        a.indexes["x"] = Int(0, lambda: in_thread(a.add_symbol, "from-int"))
        a.add_symbol("x")
    print(a.length)


def batch_and_loop():
    # The batch forms against the loop of their single-symbol twin, where the
    # release of a replaced list runs a __del__ that changes the alphabet.
    def added(call):
        a = Alphabet()

        class Adding:
            def __del__(self):
                a.add_symbol("from_del")

        def symbols():
            yield "x"
            a.symbols.append(Adding())
            a.symbols = a.symbols[:-1]
            yield "y"

        return call(a, symbols()), a.__getstate__()

    def looked_up(call):
        a = Alphabet()
        a.add_symbols(["p", "q", "r"])

        class Emptying:
            def __del__(self):
                a.length = 0

        def indexes():
            yield 0
            a.symbols.append(Emptying())
            a.symbols = a.symbols[:-1]
            yield 1
            yield 2

        return call(a, indexes())

    print(
        json.dumps(
            {
                "add_symbols": [
                    repr(added(lambda a, it: a.add_symbols(it))),
                    repr(added(lambda a, it: list(map(a.add_symbol, it)))),
                ],
                "get_symbols": [
                    looked_up(lambda a, it: a.get_symbols(it)),
                    looked_up(lambda a, it: list(map(a.get_symbol, it))),
                ],
            }
        )
    )


def shrinking_input(method):
    # Another thread pops from the list that METHOD reads: the batch reads it
    # as its iterator would, to where it ends (the loop never raises).
    a = Alphabet()
    symbols = [str(i) for i in range(200)]
    a.add_symbols(symbols)
    inputs = {"get_indexes": symbols, "add_symbols": symbols, "get_symbols": list(range(200))}
    errors = 0
    for _ in range(200):
        xs = list(inputs[method])
        popper = threading.Thread(target=lambda xs=xs: [xs.pop() for _ in range(150)])
        popper.start()
        try:
            getattr(a, method)(xs)
        except IndexError:
            errors += 1
        popper.join()
    print(errors)


def resized_buffer(kind, reader, calls="2000"):
    # One thread reads a buffer of bytes that all index "s7" (get_symbols, or
    # memoryview(...).tolist() for comparison) while another grows and cuts
    # it. The exporter refuses a resize while the buffer is exported; what a
    # reader gets where that refusal does not hold is counted as wrong. Small
    # buffers, so that a resize never unmaps what a reader still holds.
    a = Alphabet()
    a.add_symbols(f"s{k}" for k in range(256))
    buf = bytearray(b"\x07" * 64) if kind == "bytearray" else array.array("B", b"\x07" * 64)
    read = (lambda: a.get_symbols(buf)) if reader == "get_symbols" else (lambda: memoryview(buf).tolist())
    good = "s7" if reader == "get_symbols" else 7
    done = threading.Event()
    refused = 0

    def resize():
        nonlocal refused
        chunk = b"\x07" * 448
        while not done.is_set():
            try:
                buf.extend(chunk)
                del buf[64:]
            except BufferError:
                refused += 1

    resizer = threading.Thread(target=resize)
    resizer.start()
    wrong = 0
    try:
        for _ in range(int(calls)):
            wrong += any(x != good for x in read())
    finally:
        done.set()
        resizer.join()
    print(json.dumps({"gil": gil, "calls": int(calls), "wrong": wrong, "refused": refused}))


class Blocking:
    # Symbols that collide among themselves (four hashes) and whose __eq__
    # lets the thread go (time.sleep(0)) before it compares.
    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return self.key % 4

    def __eq__(self, other):
        time.sleep(0)
        return type(other) is Blocking and self.key == other.key


def blocking_eq(runs="10", threads="8", ops="500"):
    # Half the threads add str symbols, half Blocking ones, on one alphabet.
    # Counts the Blocking symbols given an index that a str symbol holds in
    # `symbols` (the weak promise for symbols whose comparison runs Python
    # code), and the str symbols not at their own index (none, ever).
    runs, threads, ops = int(runs), int(threads), int(ops)
    taken = str_wrong = 0
    for _ in range(runs):
        a = Alphabet()
        barrier = threading.Barrier(threads)

        def work(t, a=a, barrier=barrier):
            barrier.wait()
            for i in range(ops):
                a.add_symbol(f"s{t}-{i}" if t % 2 == 0 else Blocking(t * ops + i))

        pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        for th in pool:
            th.start()
        for th in pool:
            th.join()
        for s, i in a.indexes.items():
            if type(s) is str:
                str_wrong += a.symbols[i] is not s
            else:
                taken += type(a.symbols[i]) is str
    print(json.dumps({"gil": gil, "runs": runs, "threads": threads, "ops": ops, "taken": taken,
                      "str_wrong": str_wrong}))


def spinning_eq(give_up="0.5"):
    # A stored symbol's __eq__ spins until another thread's add of "z" has
    # returned, or gives up: how long that add waits, on an alphabet and on a
    # plain dict's setdefault.
    give_up = float(give_up)
    waited = {kind: waited_behind_spinner(kind, give_up) for kind in ("alphabet", "dict")}
    print(json.dumps({"gil": gil, "give_up": give_up, "waited": waited}))


def waited_behind_spinner(kind, give_up):
    done = threading.Event()

    class Spinning:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            deadline = time.monotonic() + give_up
            while not done.is_set() and time.monotonic() < deadline:
                pass
            return self is other

    target = Alphabet() if kind == "alphabet" else {}
    add = target.add_symbol if kind == "alphabet" else (lambda s: target.setdefault(s, len(target)))
    add(Spinning())
    spinner = threading.Thread(target=add, args=(Spinning(),))
    spinner.start()
    time.sleep(0.05)  # the spinner is inside __eq__ by now
    start = time.monotonic()
    add("z")
    waited = round(time.monotonic() - start, 2)
    done.set()
    spinner.join()
    return waited


def shared_flags(obj):
    # The flag bits of a free-threaded object's shared reference count, which
    # follows the thread id (8 bytes), four bytes of flags and lock, and the
    # 4-byte local count. Set, they let other threads take a reference to the
    # object without the lock of the container that holds it.
    return ctypes.c_ssize_t.from_address(id(obj) + 16).value & 3


def shared_marks():
    # Where the layout above is wrong, an immortal's local count is not all ones.
    assert ctypes.c_uint32.from_address(id(None) + 12).value == 2**32 - 1
    # Made on this thread at run time, and past the small ints: only this
    # thread has referenced them, and they are mortal.
    n = 300
    made = [f"m{k}" for k in range(n)]
    single = Alphabet()
    for s in made:
        single.add_symbol(s)
    whole = Alphabet()
    whole.add_symbols(f"b{k}" for k in range(n))
    state = Alphabet()
    state.__setstate__((n, {f"s{k}": int(str(k)) for k in range(n)}, [f"s{k}" for k in range(n)]))
    unpickled = pickle.loads(pickle.dumps(single))
    ways = {"add_symbol": single, "add_symbols": whole, "__setstate__": state, "pickle": unpickled}
    flags = {}
    for way, a in ways.items():
        # The dict's key and the list's item are distinct objects after a
        # __setstate__ of distinct containers, and each is read by threads.
        item = a.symbols[-1]
        key = next(k for k in a.indexes if k == item)
        flags[way] = {"key": shared_flags(key), "index": shared_flags(a.indexes[key]), "item": shared_flags(item)}
    print(json.dumps({"gil": gil, "flags": flags}))


# Runs of their own, named by the first argument instead of a workload.
CHECKS: dict[str, Callable[..., None]] = {
    "own-alphabets": own_alphabets,
    "adders-racing-copiers": adders_racing_copiers,
    "deadlock": deadlock_way,
    "batch-and-loop": batch_and_loop,
    "shrinking-input": shrinking_input,
    "shared-marks": shared_marks,
    "resized-buffer": resized_buffer,
    "blocking-eq": blocking_eq,
    "spinning-eq": spinning_eq,
}

if __name__ == "__main__":
    if sys.argv[1] in CHECKS:
        CHECKS[sys.argv[1]](*sys.argv[2:])
    else:
        main(sys.argv[1:])
