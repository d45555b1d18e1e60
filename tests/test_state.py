import ctypes
import sys

import pytest

from conftest import alphabet_of, assert_one_entry, entry_names, run_module

GETSTATE = "zem.alphabet.Alphabet.__getstate__"
SETSTATE = "zem.alphabet.Alphabet.__setstate__"


def snapshot(a):
    """Everything __setstate__ may change: the length and the containers
    themselves (by identity) with their contents."""
    return a.length, a.indexes, a.symbols, repr(a)


def assert_unchanged(a, before):
    length, indexes, symbols, text = before
    assert a.length == length
    assert a.indexes is indexes
    assert a.symbols is symbols
    assert repr(a) == text


def vectorcall(func, args, kwnames):
    """Calls `func` through the fast-call protocol with any keyword names,
    which Python syntax cannot produce (non-str names, an empty tuple)."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    values = (ctypes.py_object * max(len(args), 1))(*args)
    nargs = len(args) - (len(kwnames) if kwnames else 0)
    return call(func, ctypes.cast(values, ctypes.c_void_p), nargs, kwnames)


# --------------------------------------------------------------------------
# __getstate__


def _cleared(a):
    a.indexes = None
    del a.symbols


@pytest.mark.parametrize(
    "prepare, length",
    [
        (lambda a: None, 0),
        (lambda a: [a.add_symbol(s) for s in "abca"], 3),
        (_cleared, 0),
        (lambda a: setattr(a, "length", -2147483648), -2147483648),
    ],
    ids=["empty", "filled", "cleared", "negative"],
)
def test_getstate_hands_out_the_fields(Alphabet, prepare, length):
    a = Alphabet()
    prepare(a)
    before = repr(a)
    state = a.__getstate__()
    assert type(state) is tuple
    assert len(state) == 3
    assert state[0] == length and type(state[0]) is int
    assert state[1] is a.indexes
    assert state[2] is a.symbols
    assert repr(a) == before


def test_getstate_of_new_alphabet(Alphabet):
    a = Alphabet()
    assert a.__getstate__() == (0, {}, [])


def test_getstate_containers_are_shared(Alphabet):
    a = Alphabet()
    _, indexes, symbols = a.__getstate__()
    indexes["x"] = 0
    symbols.append("x")
    assert a.get_index("x") == 0
    assert repr(a) == "{length: 0, indexes: {'x': 0}, symbols: ['x']}"


def test_getstate_keeps_reference_counts(Alphabet):
    a = alphabet_of(Alphabet, "x")
    d, l = a.indexes, a.symbols
    before = sys.getrefcount(d), sys.getrefcount(l)
    for _ in range(10):
        a.__getstate__()
    assert (sys.getrefcount(d), sys.getrefcount(l)) == before


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "__getstate__() takes exactly 0 positional arguments (1 given)"),
        ((1, 2), {}, "__getstate__() takes exactly 0 positional arguments (2 given)"),
        ((), {"x": 1}, "__getstate__() got an unexpected keyword argument 'x'"),
        ((), {"x": 1, "y": 2}, "__getstate__() got an unexpected keyword argument 'x'"),
        ((1,), {"x": 1}, "__getstate__() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_getstate_refusals_add_no_entry(Alphabet, args, kwargs, message):
    a = Alphabet()
    with pytest.raises(TypeError) as info:
        a.__getstate__(*args, **kwargs)
    assert str(info.value) == message
    assert GETSTATE not in entry_names(info.value)


def test_getstate_with_empty_keyword_tuple(Alphabet):
    a = alphabet_of(Alphabet, "x")
    assert vectorcall(a.__getstate__, (), ()) == (1, {"x": 0}, ["x"])
    assert a.__getstate__(**{}) == (1, {"x": 0}, ["x"])


def test_getstate_non_str_keyword_name(Alphabet):
    a = Alphabet()
    with pytest.raises(TypeError) as info:
        vectorcall(a.__getstate__, (0,), (1,))
    assert str(info.value) == "__getstate__() got an unexpected keyword argument 1"
    assert GETSTATE not in entry_names(info.value)


# --------------------------------------------------------------------------
# __setstate__: accepted states


class TupleSub(tuple):
    pass


class ListSub(list):
    pass


class RedirectedTuple(tuple):
    # Subclasses are iterated, so their own __iter__ decides.
    def __iter__(self):
        return iter((4, {"r": 0}, ["r"]))


def three(length, indexes, symbols):
    yield length
    yield indexes
    yield symbols


@pytest.mark.parametrize(
    "make, length",
    [
        (lambda d, l: (2, d, l), 2),
        (lambda d, l: [2, d, l], 2),
        (lambda d, l: three(2, d, l), 2),
        (lambda d, l: iter([2, d, l]), 2),
        (lambda d, l: TupleSub((2, d, l)), 2),
        (lambda d, l: ListSub([2, d, l]), 2),
        (lambda d, l: (-7, d, l), -7),
        (lambda d, l: (2147483647, d, l), 2147483647),
        (lambda d, l: (True, d, l), 1),
        (lambda d, l: (2.9, d, l), 2),
    ],
    ids=["tuple", "list", "generator", "iterator", "tuple-sub", "list-sub", "negative", "largest", "bool", "float"],
)
def test_setstate_stores_the_containers_themselves(Alphabet, make, length):
    a = alphabet_of(Alphabet, "old")
    d, l = {"x": 0, "y": 1}, ["x", "y"]
    assert a.__setstate__(make(d, l)) is None
    assert a.length == length
    assert a.indexes is d
    assert a.symbols is l


def test_setstate_iterates_subclasses(Alphabet):
    a = Alphabet()
    a.__setstate__(RedirectedTuple((9, 9, 9)))
    assert a.__getstate__() == (4, {"r": 0}, ["r"])


def test_setstate_by_keyword(Alphabet):
    a = Alphabet()
    a.__setstate__(state=(1, {"k": 0}, ["k"]))
    assert a.get_symbol(0) == "k"


@pytest.mark.parametrize(
    "state, text",
    [
        ((0, None, None), "{length: 0, indexes: None, symbols: None}"),
        ((3, {}, []), "{length: 3, indexes: {}, symbols: []}"),
        ((1, None, ["s"]), "{length: 1, indexes: None, symbols: ['s']}"),
        ((1, {"s": 0}, None), "{length: 1, indexes: {'s': 0}, symbols: None}"),
    ],
)
def test_setstate_trusts_the_state(Alphabet, state, text):
    a = alphabet_of(Alphabet, "old", "older")
    assert a.__setstate__(state) is None
    assert repr(a) == text


def test_state_round_trip(Alphabet):
    a = alphabet_of(Alphabet, "x", 2, ("t",))
    b = alphabet_of(Alphabet, "other")
    b.__setstate__(a.__getstate__())
    assert b == a
    assert b.indexes is a.indexes
    assert b.symbols is a.symbols


def test_setstate_repeatedly(Alphabet):
    a = Alphabet()
    for n in range(3):
        a.__setstate__((n, {n: 0}, [n]))
        assert a.__getstate__() == (n, {n: 0}, [n])


def test_setstate_releases_replaced_containers(Alphabet):
    a = Alphabet()
    d, l = a.indexes, a.symbols
    before = sys.getrefcount(d), sys.getrefcount(l)
    a.__setstate__((0, {}, []))
    assert (sys.getrefcount(d), sys.getrefcount(l)) == (before[0] - 1, before[1] - 1)


def test_setstate_replaced_containers_released_after_the_store():
    # The last symbol of the old containers looks at the alphabet while it
    # goes: by then both fields must hold the new containers.
    proc = run_module("hostile_scenarios", "setstate: the last old symbol looks at the alphabet")
    assert proc.stdout.strip() == repr(["{length: 5, indexes: {'n': 0}, symbols: ['n']}"])


# --------------------------------------------------------------------------
# __setstate__: refusals while taking the elements (the alphabet stays as it was)


class Stop(StopIteration):
    pass


class Feed:
    """An iterator over `items` that ends with `end` (an exception instance
    or class) and counts how often it was asked."""

    def __init__(self, items, end=StopIteration):
        self.items = list(items)
        self.end = end
        self.asked = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.asked += 1
        if self.asked <= len(self.items):
            return self.items[self.asked - 1]
        raise self.end


class NoIter:
    def __iter__(self):
        raise KeyError("no iterator")


ITEMS = (0, {}, [])

# (id, state factory, exception type, message or None for the interpreter's own)
PHASE1 = [
    ("tuple-0", lambda: (), ValueError, "need more than 0 values to unpack"),
    ("list-0", lambda: [], ValueError, "need more than 0 values to unpack"),
    ("tuple-1", lambda: (1,), ValueError, "need more than 1 value to unpack"),
    ("tuple-2", lambda: (1, 2), ValueError, "need more than 2 values to unpack"),
    ("list-2", lambda: [1, 2], ValueError, "need more than 2 values to unpack"),
    ("tuple-4", lambda: (1, 2, 3, 4), ValueError, "too many values to unpack (expected 3)"),
    ("list-5", lambda: [1, 2, 3, 4, 5], ValueError, "too many values to unpack (expected 3)"),
    ("tuple-sub-2", lambda: TupleSub((1, 2)), ValueError, "need more than 2 values to unpack"),
    ("list-sub-4", lambda: ListSub([1, 2, 3, 4]), ValueError, "too many values to unpack (expected 3)"),
    ("iter-0", lambda: Feed([]), ValueError, "need more than 0 values to unpack"),
    ("iter-1", lambda: Feed(ITEMS[:1]), ValueError, "need more than 1 value to unpack"),
    ("iter-2", lambda: Feed(ITEMS[:2]), ValueError, "need more than 2 values to unpack"),
    ("iter-stop-sub-1", lambda: Feed(ITEMS[:1], Stop), ValueError, "need more than 1 value to unpack"),
    ("iter-stop-sub-2", lambda: Feed(ITEMS[:2], Stop("sub")), ValueError, "need more than 2 values to unpack"),
    ("iter-4", lambda: Feed(ITEMS + (5,)), ValueError, "too many values to unpack (expected 3)"),
    ("iter-error-0", lambda: Feed([], KeyError("at 0")), KeyError, "'at 0'"),
    ("iter-error-2", lambda: Feed(ITEMS[:2], KeyError("at 2")), KeyError, "'at 2'"),
    ("iter-error-3", lambda: Feed(ITEMS, KeyError("at 3")), KeyError, "'at 3'"),
    ("no-iterator", lambda: NoIter(), KeyError, "'no iterator'"),
    ("None", lambda: None, TypeError, "'NoneType' object is not iterable"),
    ("int", lambda: 5, TypeError, "'int' object is not iterable"),
    # Phase 2 begins with the length; its failure changes nothing either.
    ("str", lambda: "abc", TypeError, "an integer is required"),
    ("length-str", lambda: ("5", {}, []), TypeError, "an integer is required"),
    ("length-None", lambda: (None, {}, []), TypeError, "an integer is required"),
    ("length-above", lambda: (2147483648, {}, []), OverflowError, None),
    ("length-below", lambda: (-2147483649, {}, []), OverflowError, None),
    ("length-nan", lambda: (float("nan"), {}, []), ValueError, None),
]


@pytest.mark.parametrize("make, error, message", [p[1:] for p in PHASE1], ids=[p[0] for p in PHASE1])
def test_setstate_refusal_leaves_alphabet_unchanged(Alphabet, make, error, message):
    a = alphabet_of(Alphabet, "x", "y")
    before = snapshot(a)
    with pytest.raises(error) as info:
        a.__setstate__(make())
    if message is not None:
        assert str(info.value) == message
    assert_unchanged(a, before)
    assert_one_entry(info.value, SETSTATE, others=True)


def test_iterator_error_passes_through_unchanged(Alphabet):
    error = RuntimeError("mine")
    with pytest.raises(RuntimeError) as info:
        Alphabet().__setstate__(Feed(ITEMS[:1], error))
    assert info.value is error


def test_stop_iteration_subclass_after_three_ends_the_state(Alphabet):
    a = Alphabet()
    feed = Feed((6, {}, []), Stop("done"))
    assert a.__setstate__(feed) is None
    assert a.length == 6
    assert feed.asked == 4


def test_longer_iterable_gives_up_after_the_fourth_item(Alphabet):
    taken = []

    def endless():
        n = 0
        while True:
            taken.append(n)
            yield n
            n += 1

    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 3\)"):
        Alphabet().__setstate__(endless())
    assert taken == [0, 1, 2, 3]


# --------------------------------------------------------------------------
# __setstate__: refusals while assigning (what was assigned before stays)


class DictSub(dict):
    pass


LongName = type("N" * 300, (list,), {})


def test_setstate_refuses_indexes_after_storing_length(Alphabet):
    a = alphabet_of(Alphabet, "x")
    indexes, symbols = a.indexes, a.symbols
    with pytest.raises(TypeError) as info:
        a.__setstate__((5, [], []))
    assert str(info.value) == "Expected dict, got list"
    assert_one_entry(info.value, SETSTATE, others=True)
    assert a.length == 5
    assert a.indexes is indexes and a.symbols is symbols
    assert indexes == {"x": 0} and symbols == ["x"]


def test_setstate_refuses_symbols_after_storing_length_and_indexes(Alphabet):
    a = alphabet_of(Alphabet, "x")
    symbols = a.symbols
    new = {}
    with pytest.raises(TypeError) as info:
        a.__setstate__((7, new, ()))
    assert str(info.value) == "Expected list, got tuple"
    assert_one_entry(info.value, SETSTATE, others=True)
    assert a.length == 7
    assert a.indexes is new
    assert a.symbols is symbols


@pytest.mark.parametrize(
    "state, message",
    [
        ((0, DictSub(), []), "Expected dict, got DictSub"),
        ((0, 1, []), "Expected dict, got int"),
        ((0, {}, ListSub()), "Expected list, got ListSub"),
        ((0, None, {}), "Expected list, got dict"),
        ((0, {}, LongName()), "Expected list, got " + "N" * 200),
    ],
    ids=["dict-sub", "int", "list-sub", "dict-for-list", "long-name"],
)
def test_setstate_container_type_messages(Alphabet, state, message):
    a = Alphabet()
    with pytest.raises(TypeError) as info:
        a.__setstate__(state)
    assert str(info.value) == message
    assert_one_entry(info.value, SETSTATE, others=True)
    assert type(a.indexes) in (dict, type(None))
    assert type(a.symbols) is list


# --------------------------------------------------------------------------
# __setstate__: binding


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__setstate__() takes exactly 1 positional argument (0 given)"),
        (((0, {}, []), 2), {}, "__setstate__() takes exactly 1 positional argument (2 given)"),
        ((), {"x": (0, {}, [])}, "__setstate__() got an unexpected keyword argument 'x'"),
        (((0, {}, []),), {"state": (0, {}, [])}, "__setstate__() got multiple values for keyword argument 'state'"),
    ],
)
def test_setstate_binding(Alphabet, args, kwargs, message):
    a = alphabet_of(Alphabet, "x")
    before = snapshot(a)
    with pytest.raises(TypeError) as info:
        a.__setstate__(*args, **kwargs)
    assert str(info.value) == message
    assert_one_entry(info.value, SETSTATE, others=True)
    assert_unchanged(a, before)


def test_setstate_non_str_keyword_name(Alphabet):
    a = Alphabet()
    with pytest.raises(TypeError) as info:
        vectorcall(a.__setstate__, ((0, {}, []),), (1,))
    assert str(info.value) == "__setstate__() keywords must be strings"
    assert_one_entry(info.value, SETSTATE, others=True)


# --------------------------------------------------------------------------
# References held by failing calls are given back


def _failing_states(s):
    """Failing states that each hold the object `s` where it is taken."""
    return [
        Feed([s, s, s, s]),
        Feed([s, s], RuntimeError("late")),
        Feed([s, s, s], RuntimeError("after three")),
        [s, s, s],  # s is no int
        (0, s, []),
        (0, {}, s),
        (0, None, s),
        (s, s),
        (s, s, s, s),
    ]


def test_failing_setstate_releases_everything(Alphabet):
    s = object()
    states = _failing_states(s)
    before = sys.getrefcount(s)
    a = Alphabet()
    for state in states:
        try:
            a.__setstate__(state)
        except (ValueError, TypeError, RuntimeError):
            pass
        else:
            raise AssertionError(f"{state!r} was accepted")
    del state
    assert sys.getrefcount(s) == before


def test_setstate_keeps_one_reference_to_each_stored_value(Alphabet):
    d, l, n = {}, [], 123456789
    before = [sys.getrefcount(x) for x in (d, l, n)]
    a = Alphabet()
    a.__setstate__(Feed([n, d, l]))
    assert [sys.getrefcount(x) for x in (d, l, n)] == [before[0] + 1, before[1] + 1, before[2]]
    del a
    assert [sys.getrefcount(x) for x in (d, l, n)] == before
