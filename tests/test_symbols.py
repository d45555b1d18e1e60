"""add_symbol, get_index and get_symbol: results, failure states, and Python
code that changes the alphabet while a call is running."""

import math
import sys

import pytest

from child_support import Hostile
from conftest import FREE_THREADED, Int, assert_one_entry, entry_names, fields, run_module
from hostile_scenarios import MARKER, OUTCOMES

INT_MAX = 2**31 - 1
INT_MIN = -(2**31)


@pytest.fixture
def ab(Alphabet):
    """An alphabet holding "a" and "b"."""
    a = Alphabet()
    a.add_symbol("a")
    a.add_symbol("b")
    return a


# -- the main paths ---------------------------------------------------------


def test_add_and_look_up_both_ways(Alphabet):
    a = Alphabet()
    assert [a.add_symbol(s) for s in ["a", "b", "a"]] == [0, 1, 0]
    assert fields(a) == (2, {"a": 0, "b": 1}, ["a", "b"])
    assert (a.get_index("b"), a.get_index("zzz")) == (1, -1)
    assert [a.get_symbol(i) for i in (0, 1, 2, -1)] == ["a", "b", None, None]


def test_equal_keys_share_one_entry(Alphabet):
    a = Alphabet()
    assert [a.add_symbol(s) for s in (1, 1.0, True)] == [0, 0, 0]
    assert a.length == 1
    assert a.symbols == [1] and type(a.symbols[0]) is int
    assert a.indexes == {1: 0} and type(next(iter(a.indexes))) is int


def test_results_are_the_objects_themselves(Alphabet):
    a = Alphabet()
    sym = ("a", object())
    a.add_symbol(sym)
    assert a.get_symbol(0) is sym
    assert a.symbols[0] is sym


@pytest.mark.parametrize("stored", ["7", None, 2.5, 10**30, [1]], ids=repr)
def test_get_index_returns_the_stored_value_unconverted(Alphabet, stored):
    a = Alphabet()
    a.indexes = {"x": stored}
    assert a.get_index("x") is stored


def test_known_symbol_is_appended_again_when_its_index_equals_length(Alphabet):
    # The append depends on the index only, not on whether the dict changed.
    a = Alphabet()
    a.indexes = {"z": 0}
    assert a.add_symbol("z") == 0
    assert fields(a) == (1, {"z": 0}, ["z"])


@pytest.mark.parametrize(
    "stored, length, result, appended",
    [
        (3, 1, 3, False),
        (1.9, 1, 1, True),  # truncated toward zero, then compared
        (Int(1), 1, 1, True),
        (True, 1, 1, True),
        (-2, -2, -2, True),
    ],
    ids=["other-index", "float", "__int__", "bool", "negative"],
)
def test_stored_value_is_converted_before_the_length_test(Alphabet, stored, length, result, appended):
    a = Alphabet()
    a.indexes = {"x": stored}
    a.length = length
    got = a.add_symbol("x")
    assert type(got) is int and got == result
    assert a.symbols == (["x"] if appended else [])
    assert a.length == (length + 1 if appended else length)
    assert a.indexes["x"] is stored


# -- inconsistent fields: the length field decides --------------------------


def test_get_symbol_tests_length_not_the_list(ab):
    ab.length = 1
    assert ab.get_symbol(1) is None  # the list has it, length says no
    ab.length = 5
    with pytest.raises(IndexError, match="list index out of range") as info:
        ab.get_symbol(3)
    assert_one_entry(info.value, "get_symbol")


def test_add_after_length_raised_past_the_list(ab):
    ab.length = 5
    assert ab.add_symbol("c") == 5
    assert fields(ab) == (6, {"a": 0, "b": 1, "c": 5}, ["a", "b", "c"])
    # Index 5 is not a list position: the list is read at the position given.
    assert ab.get_symbol(2) == "c"
    with pytest.raises(IndexError):
        ab.get_symbol(5)


def test_negative_length(Alphabet):
    a = Alphabet()
    a.length = -3
    assert a.add_symbol("n") == -3
    assert fields(a) == (-2, {"n": -3}, ["n"])
    assert a.get_symbol(-3) is None
    assert a.get_symbol(0) is None


@pytest.mark.parametrize("length, index", [(2, 0), (2, 1), (INT_MAX, INT_MAX - 1)])
def test_get_symbol_with_symbols_none(ab, length, index):
    ab.symbols = None
    ab.length = length
    with pytest.raises(TypeError, match=r"^'NoneType' object is not subscriptable$") as info:
        ab.get_symbol(index)
    assert_one_entry(info.value, "get_symbol")


def test_get_symbol_out_of_range_with_symbols_none(ab):
    ab.symbols = None
    assert [ab.get_symbol(i) for i in (2, 5, -1, INT_MIN, INT_MAX)] == [None] * 5


# -- get_symbol's index conversion ------------------------------------------


@pytest.mark.parametrize(
    "index, expected",
    [
        (True, "b"),
        (False, "a"),
        (1.9, "b"),
        (-0.9, "a"),  # truncated toward zero, not floored
        (Int(1), "b"),
        (-1, None),
        (-2, None),
        (INT_MAX, None),
        (INT_MIN, None),
    ],
    ids=repr,
)
def test_get_symbol_index_conversion(ab, index, expected):
    assert ab.get_symbol(index) == expected


def test_get_symbol_int_subclass_uses_its_value_not_int(ab):
    class I(int):
        def __int__(self):
            return 0

    assert ab.get_symbol(I(1)) == "b"


class IndexOnly:
    def __repr__(self):  # a test id, the same in every process
        return "IndexOnly()"

    def __index__(self):
        return 0


class IntReturnsNone:
    def __repr__(self):  # a test id, the same in every process
        return "IntReturnsNone()"

    def __int__(self):
        return None


class IntRaises:
    def __repr__(self):  # a test id, the same in every process
        return "IntRaises()"

    def __int__(self):
        raise ZeroDivisionError("from __int__")


@pytest.mark.parametrize(
    "index, exc, message",
    [
        ("a", TypeError, r"^an integer is required$"),
        ("0", TypeError, r"^an integer is required$"),
        (None, TypeError, r"^an integer is required$"),
        (IndexOnly(), TypeError, r"^an integer is required$"),
        (2**31, OverflowError, r"^value too large to convert to int$"),
        (INT_MIN - 1, OverflowError, r"^value too large to convert to int$"),
        (2**64, OverflowError, None),  # the interpreter's own text
        (math.nan, ValueError, None),
        (math.inf, OverflowError, None),
        (IntReturnsNone(), TypeError, r"^__int__ returned non-int \(type NoneType\)$"),
        (IntRaises(), ZeroDivisionError, r"^from __int__$"),
    ],
    ids=repr,
)
def test_get_symbol_conversion_failure_is_an_error_not_none(ab, index, exc, message):
    with pytest.raises(exc, match=message) as info:
        ab.get_symbol(index)
    assert_one_entry(info.value, "get_symbol")


# -- failures and the state they leave --------------------------------------


def test_indexes_none(ab):
    ab.indexes = None
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'setdefault'$") as info:
        ab.add_symbol("c")
    assert_one_entry(info.value, "add_symbol")
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'get'$") as info:
        ab.get_index("a")
    assert_one_entry(info.value, "get_index")
    assert fields(ab) == (2, None, ["a", "b"])


@pytest.mark.parametrize("method", ["add_symbol", "get_index"])
def test_unhashable_symbol_changes_nothing(ab, method):
    before = (ab.length, dict(ab.indexes), list(ab.symbols))
    with pytest.raises(TypeError, match="unhashable type: 'list'") as info:
        getattr(ab, method)(["a"])
    assert_one_entry(info.value, method)
    assert fields(ab) == before


class HashRaises:
    def __hash__(self):
        raise ZeroDivisionError("from __hash__")


@pytest.mark.parametrize("method", ["add_symbol", "get_index"])
def test_hash_error_passes_through(ab, method):
    with pytest.raises(ZeroDivisionError, match="from __hash__") as info:
        getattr(ab, method)(HashRaises())
    assert_one_entry(info.value, method)
    # The module's entry sits between the caller and the __hash__ frame.
    assert entry_names(info.value)[-2:] == ["zem.alphabet.Alphabet." + method, "__hash__"]
    assert fields(ab) == (2, {"a": 0, "b": 1}, ["a", "b"])


class EqRaises:
    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ZeroDivisionError("from __eq__")


@pytest.mark.parametrize("method", ["add_symbol", "get_index"])
def test_comparison_error_passes_through(ab, method):
    with pytest.raises(ZeroDivisionError, match="from __eq__") as info:
        getattr(ab, method)(EqRaises())
    assert_one_entry(info.value, method)
    assert fields(ab) == (2, {"a": 0, "b": 1}, ["a", "b"])


@pytest.mark.parametrize(
    "stored, exc, message",
    [
        ("7", TypeError, r"^an integer is required$"),
        (None, TypeError, r"^an integer is required$"),
        (2**31, OverflowError, r"^value too large to convert to int$"),
        (2**64, OverflowError, None),
        (IntReturnsNone(), TypeError, r"^__int__ returned non-int \(type NoneType\)$"),
        (IntRaises(), ZeroDivisionError, r"^from __int__$"),
    ],
    ids=repr,
)
def test_stored_value_that_does_not_convert(Alphabet, stored, exc, message):
    a = Alphabet()
    a.indexes = {"x": stored}
    with pytest.raises(exc, match=message) as info:
        a.add_symbol("x")
    assert_one_entry(info.value, "add_symbol")
    assert a.get_index("x") is stored  # the entry stays as it was
    assert fields(a) == (0, {"x": stored}, [])


@pytest.mark.parametrize(
    "break_append, exc, message",
    [
        (lambda a: setattr(a, "symbols", None), AttributeError, r"^'NoneType' object has no attribute 'append'$"),
        (
            lambda a: setattr(a, "length", INT_MAX),
            OverflowError,
            r"^Alphabet is full: length cannot exceed 2147483647$",
        ),
    ],
    ids=["symbols None", "full"],
)
def test_failed_append_removes_the_inserted_entry(ab, break_append, exc, message):
    break_append(ab)
    before = fields(ab)
    for _ in range(2):  # a second try fails the same way
        with pytest.raises(exc, match=message) as info:
            ab.add_symbol("c")
        assert_one_entry(info.value, "add_symbol")
        assert fields(ab) == before
    assert ab.get_index("c") == -1
    # Known symbols still work without the append.
    assert ab.add_symbol("a") == 0
    assert fields(ab) == before


def test_failed_append_then_no_shared_index(ab):
    ab.symbols = None
    with pytest.raises(AttributeError):
        ab.add_symbol("b2")
    ab.symbols = ["a", "b"]
    assert [ab.add_symbol(s) for s in ("c", "b2")] == [2, 3]
    assert fields(ab) == (4, {"a": 0, "b": 1, "c": 2, "b2": 3}, ["a", "b", "c", "b2"])


def test_known_symbol_at_length_keeps_its_entry(ab):
    # "b" is known with the index length: it is appended again; when that
    # fails the entry, which this call did not insert, stays.
    ab.length = 1
    ab.symbols = None
    with pytest.raises(AttributeError):
        ab.add_symbol("b")
    assert fields(ab) == (1, {"a": 0, "b": 1}, None)


def test_entry_replaced_while_it_is_removed_stays(Alphabet):
    # The removal hashes the symbol again; that hash gives the entry another
    # value. The entry is then no longer this call's and stays.
    a = Alphabet()
    a.symbols = None
    calls = []

    class Sym:
        def __hash__(self):
            calls.append(1)
            if len(calls) == 2:
                a.indexes[self] = 99
            return 7

    s = Sym()
    with pytest.raises(AttributeError):
        a.add_symbol(s)
    assert a.indexes == {s: 99}


def test_known_symbol_needs_no_list(ab):
    ab.symbols = None
    assert ab.add_symbol("a") == 0
    assert fields(ab) == (2, {"a": 0, "b": 1}, None)


def test_smallest_length(Alphabet):
    a = Alphabet()
    a.length = INT_MIN
    assert a.add_symbol("x") == INT_MIN
    assert fields(a) == (INT_MIN + 1, {"x": INT_MIN}, ["x"])


# -- Python code that changes the alphabet during a call --------------------




def test_hash_replacing_indexes_inserts_into_the_dict_in_use(Alphabet):
    a = Alphabet()
    original = a.indexes
    h = Hostile("h", action=lambda: setattr(a, "indexes", {}))
    assert a.add_symbol(h) == 0
    assert original == {h: 0}
    assert a.indexes == {}
    assert a.symbols == [h] and a.length == 1


def test_hash_changing_length_after_the_candidate_was_taken(Alphabet):
    a = Alphabet()
    h = Hostile("h", action=lambda: setattr(a, "length", 1))
    # Inserted with the candidate 0, but length is now 1: not appended.
    assert a.add_symbol(h) == 0
    assert fields(a) == (1, {h: 0}, [])
    assert a.get_index(h) == 0


def test_hash_reentering_add_symbol(Alphabet):
    a = Alphabet()
    h = Hostile("h", action=lambda: a.add_symbol("inner"))
    assert a.add_symbol(h) == 0
    assert fields(a) == (1, {"inner": 0, h: 0}, ["inner"])


@pytest.mark.parametrize(
    "value_length, returned, appended",
    [(1, 0, False), (7, 7, True)],
    ids=["length-moved-away", "length-moved-to-match"],
)
def test_int_of_stored_value_changing_length(Alphabet, value_length, returned, appended):
    a = Alphabet()

    class Bump:
        def __int__(self):
            a.length = value_length
            return returned

    a.indexes = {"x": Bump()}
    assert a.add_symbol("x") == returned
    assert a.symbols == (["x"] if appended else [])
    assert a.length == (value_length + 1 if appended else value_length)


def test_eq_on_collision_replacing_symbols_appends_to_the_new_list(Alphabet):
    a = Alphabet()
    k1 = Hostile("k1", on="eq", hash_value=42)
    assert a.add_symbol(k1) == 0
    k1.action = lambda: setattr(a, "symbols", ["fresh"])
    k2 = Hostile("k2", hash_value=42)
    assert a.add_symbol(k2) == 1
    assert a.length == 2
    assert [s if isinstance(s, str) else repr(s) for s in a.symbols] == ["fresh", "k2"]


@pytest.mark.parametrize(
    "action, index, expected",
    [
        (lambda a: setattr(a, "length", 0), 1, None),
        (lambda a: setattr(a, "symbols", ["x", "y"]), 1, "y"),
        (lambda a: setattr(a, "length", 9), 5, IndexError),
    ],
    ids=["length-lowered", "symbols-replaced", "length-raised"],
)
def test_int_of_index_changing_fields(ab, action, index, expected):
    # The range test and the list come from the fields as they are after
    # the conversion.
    class Act:
        def __int__(self):
            action(ab)
            return index

    if expected is IndexError:
        with pytest.raises(IndexError):
            ab.get_symbol(Act())
    else:
        assert ab.get_symbol(Act()) == expected


# Code dropping the last reference to a container the call is working with:
# each case, and the outcome it must give, is a function of
# children/hostile_scenarios.py (OUTCOMES), run alone.
@pytest.mark.parametrize("case", OUTCOMES)
def test_code_dropping_a_container_mid_call(case):
    proc = run_module("hostile_scenarios", case, check=False)
    assert (proc.returncode, proc.stdout) == (0, f"{MARKER} {case}\n"), proc.stderr


# -- references -------------------------------------------------------------


def test_stored_values_keep_their_reference_counts(Alphabet):
    a = Alphabet()
    value = int("1000")  # not a cached small int
    a.indexes = {"x": value}
    before = sys.getrefcount(value)
    for _ in range(10):
        assert a.add_symbol("x") == 1000
        assert a.get_index("x") is value
    assert sys.getrefcount(value) == before

    big = 10**20
    a.indexes["y"] = big
    before = sys.getrefcount(big)
    for _ in range(10):
        with pytest.raises(OverflowError):
            a.add_symbol("y")
    assert sys.getrefcount(big) == before


def test_symbol_references_on_success_and_failure(Alphabet):
    a = Alphabet()
    sym = object()
    a.add_symbol(sym)
    before = sys.getrefcount(sym)
    for _ in range(10):
        a.add_symbol(sym)
        a.get_index(sym)
        a.get_symbol(0)
    assert sys.getrefcount(sym) == before

    unhashable = []
    before = sys.getrefcount(unhashable)
    for _ in range(10):
        with pytest.raises(TypeError):
            a.add_symbol(unhashable)
        with pytest.raises(TypeError):
            a.get_index(unhashable)
    assert sys.getrefcount(unhashable) == before

    a.indexes = None
    before = sys.getrefcount(sym)
    for _ in range(10):
        with pytest.raises(AttributeError):
            a.add_symbol(sym)
        with pytest.raises(AttributeError):
            a.get_index(sym)
    assert sys.getrefcount(sym) == before


@pytest.mark.skipif(not FREE_THREADED, reason="the GIL can be kept off only on a free-threaded build")
@pytest.mark.parametrize("method", ["add_symbol", "add_symbols"])
@pytest.mark.parametrize("overlap", ["distinct", "same"])
def test_adders_racing_copiers_share_no_index(method, overlap):
    # Copying the containers takes their own locks; an add that waits for one
    # lets the alphabet's lock go, and another thread's add runs meanwhile.
    proc = run_module("threads", "adders-racing-copiers", method, overlap, env={"PYTHON_GIL": "0"})
    assert proc.stdout.split() == ["True", "True", "True"]
