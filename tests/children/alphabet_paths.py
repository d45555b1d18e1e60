"""Every way into zem.alphabet, success and failure, as repeatable calls.

Shared by the allocation-failure sweep (tests/children/nomemory_sweep.py) and the
leak hunter (tools/leakhunt.py). Each path builds its own fresh inputs in
`make()` and returns `(run, alphabets)`: `run()` makes exactly the one call
under test, `alphabets` are the objects whose fields are checked afterwards.

`run` is a C callable (a partial) wherever it can be, so no Python frame
stands between the caller and the module: when memory runs out while the
interpreter gives a frame object to a caller's frame, 3.13 loses the pending
exception (SystemError "... without setting an exception"), which would be
indistinguishable from the module losing it. `frames` marks the paths that
run Python code of the standard library (copy) where this cannot be avoided.
`raises` is the exception the call is defined to end in (None: it returns);
`also` lists exceptions the interpreter itself may substitute when memory
runs out around the call (pickle's own wrapping, for instance).

Importing this module imports zem.alphabet; the GIL warning of a
free-threaded interpreter is expected and silenced here.
"""

import abc
import array
import copy
import gc
import operator
import pickle
import types
import warnings
from functools import partial

from child_support import Int

with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    from zem.alphabet import Alphabet

INT_MAX = 2**31 - 1


class Path:
    __slots__ = ("name", "make", "raises", "also", "compare", "frames", "sweep", "warnings", "undone")

    def __init__(self, name, make, raises, also, compare, frames, sweep, warnings, undone=False):
        self.name, self.make, self.raises, self.also = name, make, raises, also
        # Whether a MemoryError leaves the alphabets exactly as they were.
        self.undone = undone
        self.frames, self.sweep, self.warnings = frames, sweep, warnings
        # Whether a result is reproducible from fresh inputs (a collection's
        # count is not: it also finds other garbage).
        self.compare = compare


PATHS = []


def path(name, raises=None, also=(), compare=True, frames=False, sweep=True, warnings="ignore", undone=False):
    """`sweep`: False where the interpreter itself crashes when memory runs
    out inside the call: 3.13t's PyList_New(n > 0) releases a list with a
    stale item pointer when the items cannot be allocated, and the copy
    module's code, pickle's name lookup (str.split) and its list loading all
    make such lists. `warnings`: the action for the module's
    DeprecationWarning while the path runs."""

    def register(make):
        PATHS.append(Path(name, make, raises, tuple(also), compare, frames, sweep, warnings, undone))
        return make

    return register


def filled(n=3, prefix="s"):
    a = Alphabet()
    for i in range(n):
        a.add_symbol(f"{prefix}{i}")
    return a


# --- hostile inputs -------------------------------------------------------------


class HashRaises:
    def __hash__(self):
        raise RuntimeError("hash")


class EqRaises:
    """Collides with the key "s0" and refuses to compare."""

    def __hash__(self):
        return hash("s0")

    def __eq__(self, other):
        raise RuntimeError("eq")


class FieldSwapper:
    """Replaces every field of its alphabet while the dict hashes it."""

    def __init__(self, target):
        # Made here: a list display that fails to allocate its items
        # crashes the 3.13 interpreter (PyList_New), nothing of ours.
        self.target, self.new = target, ({"x": 0}, ["x"])

    def __hash__(self):
        t = self.target
        t.indexes, t.symbols = self.new
        t.length = 1
        return 12345

    def __eq__(self, other):
        return self is other


class LengthBumper:
    """Moves length on while the dict hashes it: the insert is not appended."""

    def __init__(self, target):
        self.target = target

    def __hash__(self):
        self.target.length += 7
        return 4321


class SwapInt:
    """Replaces the containers of its alphabet while it converts."""

    def __init__(self, target):
        self.target, self.new = target, ({"old": 0}, ["old"])

    def __int__(self):
        self.target.indexes, self.target.symbols = self.new
        return 2


class IntRaises:
    def __int__(self):
        raise ValueError("int")


class PythonBuffer:
    # A Python-level exporter: get_symbols iterates it and never calls this.
    def __buffer__(self, flags):
        return memoryview(array.array("q", [0]))

    def __iter__(self):
        return iter((1, 0))


class MyInt(int):
    pass


class ReprSwapper:
    """Empties the alphabet being printed while its repr runs."""

    def __init__(self, target):
        self.target = target

    def __repr__(self):
        self.target.indexes = None
        self.target.symbols = None
        return "swapped"


class ReprRaises:
    def __repr__(self):
        raise RuntimeError("repr")


class Keyword(str):
    pass


class KeywordEqRaises(str):
    def __eq__(self, other):
        raise RuntimeError("keyword eq")

    __hash__ = str.__hash__


class D(dict):
    pass


class L(list):
    pass


class T(tuple):
    pass


class Sub(Alphabet):
    def __init__(self, arg):
        self.arg_seen = arg


class Abstract(Alphabet, metaclass=abc.ABCMeta):
    @abc.abstractmethod
    def needed(self): ...


class Other(Alphabet):
    def __is_equal__(self, other):
        return "mine"


def iterate(*items, error=None):
    yield from items
    if error is not None:
        raise error


class Stopping:
    """An iterator that ends with a subclass of StopIteration."""

    class Stop(StopIteration):
        pass

    def __init__(self, *items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        for item in self.items:
            return item
        raise self.Stop


def _construct_holding(hold):
    return Alphabet()


# --- construction -------------------------------------------------------------


@path("Alphabet()")
def _():
    return partial(Alphabet), ()


@path("Alphabet(1, 2, key=3)")
def _():
    return partial(Alphabet, 1, 2, key=3), ()


@path("Alphabet() with no free dicts or lists")
def _():
    # Emptied freelists make the dict and list of construction real allocations.
    hold = [{} for _ in range(200)], [[] for _ in range(200)]
    return partial(_construct_holding, hold), ()


@path("subclass with __init__")
def _():
    return partial(Sub, 3), ()


@path("abstract subclass", raises=TypeError)
def _():
    return partial(Abstract), ()


# --- attributes -----------------------------------------------------------------


def _setter(value, attribute):
    def make():
        a = filled()
        v = value() if isinstance(value, types.FunctionType) else value
        return partial(setattr, a, attribute, v), (a,)

    return make


def _deleter(attribute):
    def make():
        a = filled()
        return partial(delattr, a, attribute), (a,)

    return make


def _getter(attribute, length=None):
    def make():
        a = filled()
        if length is not None:
            a.length = length
        return partial(getattr, a, attribute), (a,)

    return make


for _name, _make, _raises in [
    ("get length", _getter("length", 100000), None),
    ("get indexes", _getter("indexes"), None),
    ("get symbols", _getter("symbols"), None),
    ("set length 5", _setter(5, "length"), None),
    ("set length -5", _setter(-5, "length"), None),
    ("set length 2.9", _setter(2.9, "length"), None),
    ("set length True", _setter(True, "length"), None),
    ("set length __int__", _setter(lambda: Int(9), "length"), None),
    ("set length 'x'", _setter("x", "length"), TypeError),
    ("set length None", _setter(None, "length"), TypeError),
    ("set length INT_MIN", _setter(-(2**31), "length"), None),
    ("set length -2**31 - 1", _setter(-(2**31) - 1, "length"), OverflowError),
    ("set length 2**31", _setter(2**31, "length"), OverflowError),
    ("set length 2**80", _setter(2**80, "length"), OverflowError),
    ("set length nan", _setter(float("nan"), "length"), ValueError),
    ("set length __int__ raises", _setter(lambda: IntRaises(), "length"), ValueError),
    ("set length __int__ -> str", _setter(lambda: Int("7"), "length"), TypeError),
    ("set length __int__ -> big", _setter(lambda: Int(2**40), "length"), OverflowError),
    ("set length __int__ -> int subclass", _setter(lambda: Int(MyInt(4)), "length"), None),
    ("del length", _deleter("length"), NotImplementedError),
    ("set indexes dict", _setter(lambda: {"q": 0}, "indexes"), None),
    ("set indexes None", _setter(None, "indexes"), None),
    ("set indexes list", _setter(lambda: [], "indexes"), TypeError),
    ("set indexes dict subclass", _setter(lambda: D(), "indexes"), TypeError),
    ("del indexes", _deleter("indexes"), None),
    ("set symbols list", _setter(lambda: ["q"], "symbols"), None),
    ("set symbols None", _setter(None, "symbols"), None),
    ("set symbols tuple", _setter((1, 2), "symbols"), TypeError),
    ("set symbols list subclass", _setter(lambda: L(), "symbols"), TypeError),
    ("del symbols", _deleter("symbols"), None),
]:
    path(_name, raises=_raises)(_make)

path("set length __int__ -> int subclass, warning is an error", raises=DeprecationWarning, warnings="error")(
    _setter(lambda: Int(MyInt(4)), "length")
)


# --- symbol operations ------------------------------------------------------------


def _call(method, *args, setup=None, size=3, kw=None, **kwargs):
    # `kw`: keyword names that are not plain identifiers (str subclasses).
    kwargs = list(kwargs.items()) + list((kw or {}).items())

    def make():
        a = filled(size)
        if setup is not None:
            setup(a)
        bound = getattr(a, method)
        call_args = [x(a) if isinstance(x, types.FunctionType) else x for x in args]
        call_kwargs = {k: (x(a) if isinstance(x, types.FunctionType) else x) for k, x in kwargs}
        return partial(bound, *call_args, **call_kwargs), (a,)

    return make


_held = []


def _hold_tuples(a):
    # Emptied 3-tuple freelist: the state tuple becomes a real allocation.
    _held[:] = [(i, i, i) for i in range(2500)]


def _set(**fields):
    def setup(a):
        for k, v in fields.items():
            setattr(a, k, v() if isinstance(v, types.FunctionType) else v)

    return setup


for _name, _make, _raises in [
    ("get_symbol(1)", _call("get_symbol", 1), None),
    ("get_symbol(index=1)", _call("get_symbol", index=1), None),
    ("get_symbol(Keyword('index')=1)", _call("get_symbol", kw={Keyword("index"): 1}), None),
    ("get_symbol(5) out of range", _call("get_symbol", 5), None),
    ("get_symbol(-1)", _call("get_symbol", -1), None),
    ("get_symbol(2.9)", _call("get_symbol", 2.9), None),
    ("get_symbol(300) of 400", _call("get_symbol", 300, size=400), None),
    ("get_symbol('x')", _call("get_symbol", "x"), TypeError),
    ("get_symbol(2**31)", _call("get_symbol", 2**31), OverflowError),
    ("get_symbol(__int__ raises)", _call("get_symbol", IntRaises()), ValueError),
    ("get_symbol(__int__ -> int subclass)", _call("get_symbol", Int(MyInt(1))), None),
    ("get_symbol()", _call("get_symbol"), TypeError),
    ("get_symbol(1, 2)", _call("get_symbol", 1, 2), TypeError),
    ("get_symbol(0, index=0)", _call("get_symbol", 0, index=0), TypeError),
    ("get_symbol(idx=0)", _call("get_symbol", idx=0), TypeError),
    ("get_symbol(idx=0, index=0)", _call("get_symbol", idx=0, index=0), TypeError),
    ("get_symbol(0, idx=0)", _call("get_symbol", 0, idx=0), TypeError),
    ("get_symbol(keyword eq raises)", _call("get_symbol", kw={KeywordEqRaises("index"): 0}), RuntimeError),
    ("get_symbol symbols None", _call("get_symbol", 0, setup=_set(symbols=None)), TypeError),
    ("get_symbol list too short", _call("get_symbol", 4, setup=_set(length=9)), IndexError),
    ("get_index known", _call("get_index", "s1"), None),
    ("get_index(symbol=)", _call("get_index", symbol="s1"), None),
    ("get_index absent", _call("get_index", "zz"), None),
    ("get_index unhashable", _call("get_index", []), TypeError),
    ("get_index hash raises", _call("get_index", HashRaises()), RuntimeError),
    ("get_index eq raises", _call("get_index", EqRaises()), RuntimeError),
    ("get_index hash swaps fields", _call("get_index", lambda a: FieldSwapper(a)), None),
    ("get_index indexes None", _call("get_index", "s1", setup=_set(indexes=None)), AttributeError),
    ("get_index()", _call("get_index"), TypeError),
    ("get_index(sym=)", _call("get_index", sym=1), TypeError),
    ("add_symbol new", _call("add_symbol", "new"), None),
    ("add_symbol known", _call("add_symbol", "s1"), None),
    ("add_symbol(symbol=)", _call("add_symbol", symbol="new"), None),
    ("add_symbol unhashable", _call("add_symbol", {}), TypeError),
    ("add_symbol hash raises", _call("add_symbol", HashRaises()), RuntimeError),
    ("add_symbol eq raises", _call("add_symbol", EqRaises()), RuntimeError),
    ("add_symbol hash swaps fields", _call("add_symbol", lambda a: FieldSwapper(a)), None),
    ("add_symbol hash moves length", _call("add_symbol", lambda a: LengthBumper(a)), None),
    ("add_symbol indexes None", _call("add_symbol", "new", setup=_set(indexes=None)), AttributeError),
    ("add_symbol symbols None", _call("add_symbol", "new", setup=_set(symbols=None)), AttributeError),
    ("add_symbol stored value 'x'", _call("add_symbol", "k", setup=_set(indexes=lambda: {"k": "x"})), TypeError),
    ("add_symbol stored value __int__", _call("add_symbol", "k", setup=_set(indexes=lambda: {"k": Int(3)})), None),
    ("add_symbol at INT_MAX", _call("add_symbol", "new", setup=_set(length=INT_MAX)), OverflowError),
    ("add_symbol at INT_MAX - 1", _call("add_symbol", "new", setup=_set(length=INT_MAX - 1)), None),
    ("add_symbol at INT_MIN", _call("add_symbol", "new", setup=_set(length=-(2**31))), None),
    ("get_symbol(INT_MIN)", _call("get_symbol", -(2**31)), None),
    ("get_symbol(INT_MAX) at INT_MAX", _call("get_symbol", INT_MAX, setup=_set(length=INT_MAX)), None),
    ("get_symbol(INT_MAX - 1) at INT_MAX", _call("get_symbol", INT_MAX - 1, setup=_set(length=INT_MAX)), IndexError),
    ("add_symbol()", _call("add_symbol"), TypeError),
    ("add_symbol(1, 2)", _call("add_symbol", 1, 2), TypeError),
    ("add_symbol(1, symbol=2)", _call("add_symbol", 1, symbol=2), TypeError),
]:
    path(_name, raises=_raises)(_make)

# --- whole sequences ---------------------------------------------------------------


def _gen(items):
    return lambda a: (x for x in items)


for _name, _make, _raises in [
    ("add_symbols list", _call("add_symbols", lambda a: ["s0", "n1", "n2", "s1", "n1"]), None),
    ("add_symbols tuple", _call("add_symbols", ("n1", "s2", "n2")), None),
    ("add_symbols iterator", _call("add_symbols", lambda a: iter(["n1", "s0", "n2"])), None),
    ("add_symbols str", _call("add_symbols", "xyzx"), None),
    ("add_symbols empty", _call("add_symbols", lambda a: []), None),
    ("add_symbols 300 new", _call("add_symbols", lambda a: [f"n{i}" for i in range(300)]), None),
    ("add_symbols(symbols=)", _call("add_symbols", symbols=lambda a: ["n1"]), None),
    ("add_symbols unhashable at 2", _call("add_symbols", lambda a: ["n1", "n2", [], "n3"]), TypeError),
    ("add_symbols hash raises at 1", _call("add_symbols", lambda a: ["n1", HashRaises()]), RuntimeError),
    ("add_symbols hash swaps fields", _call("add_symbols", lambda a: ["n1", FieldSwapper(a), "n2"]), None),
    (
        "add_symbols symbols None",
        _call("add_symbols", lambda a: ["s0", "n1"], setup=_set(symbols=None)),
        AttributeError,
    ),
    ("add_symbols indexes None", _call("add_symbols", lambda a: ["s0"], setup=_set(indexes=None)), AttributeError),
    ("add_symbols not iterable", _call("add_symbols", 5), TypeError),
    ("add_symbols()", _call("add_symbols"), TypeError),
    ("get_indexes list", _call("get_indexes", lambda a: ["s0", "zz", "s2"]), None),
    ("get_indexes tuple", _call("get_indexes", ("s1", "zz")), None),
    ("get_indexes iterator", _call("get_indexes", lambda a: iter(["s2", "s0"])), None),
    ("get_indexes 300", _call("get_indexes", lambda a: ["s1"] * 300), None),
    ("get_indexes(symbols=)", _call("get_indexes", symbols=lambda a: ["s1"]), None),
    ("get_indexes unhashable at 1", _call("get_indexes", lambda a: ["s0", {}]), TypeError),
    ("get_indexes eq raises", _call("get_indexes", lambda a: ["s1", EqRaises()]), RuntimeError),
    ("get_indexes hash swaps fields", _call("get_indexes", lambda a: ["s1", FieldSwapper(a), "x"]), None),
    ("get_indexes indexes None", _call("get_indexes", lambda a: ["s0"], setup=_set(indexes=None)), AttributeError),
    ("get_indexes default=", _call("get_indexes", lambda a: ["s0", "zz"], default=7), None),
    ("get_indexes default refused", _call("get_indexes", lambda a: ["zz"], default="x"), TypeError),
    ("get_indexes default __int__ raises", _call("get_indexes", lambda a: ["zz"], default=IntRaises()), ValueError),
    ("get_symbols list", _call("get_symbols", lambda a: [0, 2, 5, -1, 1]), None),
    ("get_symbols tuple", _call("get_symbols", (1, True, 2.5)), None),
    ("get_symbols iterator", _call("get_symbols", lambda a: iter(range(4))), None),
    ("get_symbols 300", _call("get_symbols", lambda a: [1] * 300, size=3), None),
    ("get_symbols(indexes=)", _call("get_symbols", indexes=lambda a: [0]), None),
    ("get_symbols array i", _call("get_symbols", lambda a: array.array("i", [2, 0, 9])), None),
    ("get_symbols array q", _call("get_symbols", lambda a: array.array("q", [1, -5])), None),
    ("get_symbols array q 300", _call("get_symbols", lambda a: array.array("q", [1, 2] * 150), size=3), None),
    ("get_symbols list, runs broken", _call("get_symbols", lambda a: [0, MyInt(1), 2, 9, 1]), None),
    ("get_symbols Python-level buffer", _call("get_symbols", lambda a: PythonBuffer()), None),
    ("get_symbols bytes", _call("get_symbols", b"\x00\x02"), None),
    ("get_symbols strided memoryview", _call("get_symbols", lambda a: memoryview(b"\x00\x01\x02\x03")[::2]), None),
    ("get_symbols array d", _call("get_symbols", lambda a: array.array("d", [1.0])), None),
    ("get_symbols array q too big", _call("get_symbols", lambda a: array.array("q", [0, 2**40])), OverflowError),
    ("get_symbols 'x' at 1", _call("get_symbols", lambda a: [0, "x"]), TypeError),
    ("get_symbols __int__ raises", _call("get_symbols", lambda a: [0, IntRaises()]), ValueError),
    ("get_symbols symbols None", _call("get_symbols", lambda a: [5, 0], setup=_set(symbols=None)), TypeError),
    (
        "get_symbols array, symbols None",
        _call("get_symbols", lambda a: array.array("i", [0]), setup=_set(symbols=None)),
        TypeError,
    ),
    ("get_symbols list too short", _call("get_symbols", lambda a: [4], setup=_set(length=9)), IndexError),
    ("get_symbols(1, 2)", _call("get_symbols", 1, 2), TypeError),
]:
    path(_name, raises=_raises)(_make)

for _name, _make in [
    ("add_symbols generator", _call("add_symbols", _gen(["n1", "s0"]))),
    ("get_indexes generator", _call("get_indexes", _gen(["s1", "q"]))),
    ("get_symbols generator", _call("get_symbols", _gen([0, 1]))),
]:
    path(_name, frames=True)(_make)


# A new symbol whose insert or append runs out of memory leaves no entry behind
# (an entry would hand its index to the next symbol as well).
for _name, _make in [
    ("add_symbol new, list grows", _call("add_symbol", "new", size=4)),
    ("add_symbol new, dict grows", _call("add_symbol", "new", size=5)),
    ("add_symbol new at 300", _call("add_symbol", "new", size=300)),
]:
    path(_name, undone=True)(_make)

path("get_symbol(__int__ -> int subclass), warning is an error", raises=DeprecationWarning, warnings="error")(
    _call("get_symbol", Int(MyInt(1)))
)


# --- text form and equality -----------------------------------------------------------


def _repr(setup=None, size=3):
    def make():
        a = filled(size)
        if setup is not None:
            setup(a)
        return partial(repr, a), (a,)

    return make


def _compare(op, other, setup=None):
    def make():
        a = filled()
        if setup is not None:
            setup(a)
        b = other(a) if isinstance(other, types.FunctionType) else other
        return partial(op, a, b), (a,) + ((b,) if isinstance(b, Alphabet) else ())

    return make


_eq, _ne, _lt = operator.eq, operator.ne, operator.lt
_is_equal = Alphabet.__is_equal__


def _namespace(a):
    return types.SimpleNamespace(length=a.length, indexes=dict(a.indexes), symbols=list(a.symbols))


for _name, _make, _raises in [
    ("repr", _repr(), None),
    ("repr of 40", _repr(size=40), None),
    ("repr of empty", _repr(size=0), None),
    ("repr fields None", _repr(_set(indexes=None, symbols=None)), None),
    ("repr symbol repr raises", _repr(lambda a: a.symbols.append(ReprRaises())), RuntimeError),
    ("repr symbol repr swaps fields", _repr(lambda a: a.symbols.append(ReprSwapper(a))), None),
    ("a == equal", _compare(_eq, lambda a: filled()), None),
    ("a == other order", _compare(_eq, lambda a: filled(3, "t")), None),
    ("a == longer", _compare(_eq, lambda a: filled(4)), None),
    ("a != equal", _compare(_ne, lambda a: filled()), None),
    ("a != longer", _compare(_ne, lambda a: filled(4)), None),
    ("a == 5", _compare(_eq, 5), AttributeError),
    ("a != None", _compare(_ne, None), AttributeError),
    ("a < b", _compare(_lt, lambda a: filled()), AssertionError),
    ("__is_equal__ namespace", _compare(_is_equal, _namespace), None),
    ("__is_equal__ length only", _compare(_is_equal, types.SimpleNamespace(length=9)), None),
    ("__is_equal__ no indexes", _compare(_is_equal, lambda a: types.SimpleNamespace(length=a.length)), AttributeError),
    (
        "__is_equal__ field compare raises",
        _compare(
            _is_equal,
            lambda a: types.SimpleNamespace(length=1, indexes={EqRaises(): 0}),
            setup=_set(length=1, indexes=lambda: {"s0": 0}),
        ),
        RuntimeError,
    ),
    ("__is_equal__()", _call("__is_equal__"), TypeError),
    ("__is_equal__(other=)", _call("__is_equal__", other=lambda a: filled()), None),
    ("__is_equal__(x=)", _call("__is_equal__", x=1), TypeError),
]:
    path(_name, raises=_raises)(_make)


@path("Other() == Other() (override)")
def _():
    a, b = Other(), Other()
    return partial(operator.eq, a, b), (a, b)


@path("Other() != Other() (override)")
def _():
    a, b = Other(), Other()
    return partial(operator.ne, a, b), (a, b)


# --- state export and import -----------------------------------------------------------------

for _name, _make, _raises in [
    ("__getstate__()", _call("__getstate__"), None),
    ("__getstate__() of 300", _call("__getstate__", size=300, setup=_set(length=1000)), None),
    ("__getstate__() with no free tuples", _call("__getstate__", setup=_hold_tuples), None),
    ("snapshot()", _call("snapshot"), None),
    ("snapshot() of 300", _call("snapshot", size=300), None),
    ("snapshot() of None fields", _call("snapshot", setup=_set(indexes=None, symbols=None)), None),
    ("snapshot(1)", _call("snapshot", 1), TypeError),
    ("__getstate__(1)", _call("__getstate__", 1), TypeError),
    ("__getstate__(x=1)", _call("__getstate__", x=1), TypeError),
    ("__setstate__ tuple", _call("__setstate__", lambda a: (2, {"p": 0, "q": 1}, ["p", "q"])), None),
    ("__setstate__ list", _call("__setstate__", lambda a: [1000, {}, []]), None),
    ("__setstate__(state=)", _call("__setstate__", state=lambda a: (0, {}, [])), None),
    ("__setstate__ tuple subclass", _call("__setstate__", lambda a: T((1, {}, []))), None),
    ("__setstate__ generator", _call("__setstate__", lambda a: iterate(4, {}, [])), None),
    ("__setstate__ None fields", _call("__setstate__", (0, None, None)), None),
    ("__setstate__ (1, 2)", _call("__setstate__", (1, 2)), ValueError),
    ("__setstate__ [1]", _call("__setstate__", lambda a: [1]), ValueError),
    ("__setstate__ ()", _call("__setstate__", ()), ValueError),
    ("__setstate__ 4-tuple", _call("__setstate__", (1, {}, [], 4)), ValueError),
    ("__setstate__ 5-list", _call("__setstate__", lambda a: [1, {}, [], 4, 5]), ValueError),
    ("__setstate__ generator of 5", _call("__setstate__", lambda a: iterate(1, {}, [], 4, 5)), ValueError),
    ("__setstate__ generator of 2", _call("__setstate__", lambda a: iterate(1, {})), ValueError),
    (
        "__setstate__ iterator raises early",
        _call("__setstate__", lambda a: iterate(1, error=RuntimeError("it"))),
        RuntimeError,
    ),
    (
        "__setstate__ iterator raises at end",
        _call("__setstate__", lambda a: iterate(1, {}, [], error=RuntimeError("it"))),
        RuntimeError,
    ),
    ("__setstate__ StopIteration subclass", _call("__setstate__", lambda a: Stopping(1)), ValueError),
    ("__setstate__ None", _call("__setstate__", None), TypeError),
    ("__setstate__ 'abc'", _call("__setstate__", "abc"), TypeError),
    ("__setstate__ bad length", _call("__setstate__", (2**40, {}, [])), OverflowError),
    ("__setstate__ __int__ swaps fields", _call("__setstate__", lambda a: (SwapInt(a), {}, [])), None),
    ("__setstate__ list for dict", _call("__setstate__", lambda a: (5, [], [])), TypeError),
    ("__setstate__ tuple for list", _call("__setstate__", lambda a: (7, {}, ())), TypeError),
    ("__setstate__ dict subclass", _call("__setstate__", lambda a: (7, D(), [])), TypeError),
    ("__setstate__()", _call("__setstate__"), TypeError),
    ("__setstate__(s=)", _call("__setstate__", s=(0, {}, [])), TypeError),
]:
    path(_name, raises=_raises)(_make)


def _pickle_dumps(protocol, raises=None):
    def make():
        a = filled()
        return partial(pickle.dumps, a, protocol), (a,)

    return make


for _protocol in (2, 5):
    path(f"pickle.dumps protocol {_protocol}", also=(pickle.PicklingError,), sweep=False)(_pickle_dumps(_protocol))
path("pickle.dumps protocol 0", raises=TypeError, also=(pickle.PicklingError,), sweep=False)(_pickle_dumps(0))


@path("pickle.loads", also=(pickle.UnpicklingError,), sweep=False)
def _():
    data = pickle.dumps(filled(), 5)
    return partial(pickle.loads, data), ()


@path("copy.copy", frames=True, sweep=False)
def _():
    a = filled()
    return partial(copy.copy, a), (a,)


@path("copy.deepcopy", frames=True, sweep=False)
def _():
    a = filled()
    return partial(copy.deepcopy, a), (a,)


def _collect(held):
    held.clear()
    return gc.collect()


# --- life cycle ---------------------------------------------------------------------------------


@path("collect a cycle through symbols and indexes", compare=False)
def _():
    a = filled()
    a.symbols.append(a)
    a.indexes["self"] = a
    held = [a]
    del a
    return partial(_collect, held), ()


@path("collect a cycle of two alphabets", compare=False)
def _():
    a, b = filled(), filled()
    a.symbols.append(b)
    b.indexes["peer"] = a
    held = [a, b]
    del a, b
    return partial(_collect, held), ()


class Finalized(Alphabet):
    def __del__(self):
        self.seen = self.length


revived = []


class Reviving(Alphabet):
    def __del__(self):
        if not getattr(self, "was_revived", False):
            self.was_revived = True
            revived.append(self)


@path("dealloc of a subclass with __del__")
def _():
    held = [Finalized()]
    held[0].add_symbol("x")
    return partial(held.clear), ()


@path("dealloc of a subclass whose __del__ revives it")
def _():
    held = [Reviving()]
    held[0].add_symbol("x")
    # The revived object dies for good when `revived` is emptied next time.
    return partial(_release_revived, held), ()


def _release_revived(held):
    held.clear()
    del revived[:-1]


@path("collect a cycle through a subclass with __del__", compare=False)
def _():
    a = Finalized()
    a.symbols.append(a)
    held = [a]
    del a
    return partial(_collect, held), ()


@path("dealloc with a container whose release runs code")
def _():
    a = filled()

    class Noisy:
        def __del__(self):
            # The field no longer refers to the dying container here.
            self.seen = a.symbols

    a.symbols.append(Noisy())
    return partial(setattr, a, "symbols", []), (a,)


class warnings_for(warnings.catch_warnings):
    """A context in which the module's DeprecationWarning takes p's action."""

    def __init__(self, p):
        super().__init__()
        self.action = p.warnings

    def __enter__(self):
        super().__enter__()
        warnings.filterwarnings(self.action, message="__int__ returned non-int", category=DeprecationWarning)
        return self


def by_name():
    table = {}
    for p in PATHS:
        assert p.name not in table, p.name
        table[p.name] = p
    return table
