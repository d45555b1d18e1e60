"""Conversion to a C int, seen through the `length` setter."""

import struct
import sys
import warnings

import pytest

from conftest import Int, entry_names, innermost_frame

SETTER = "zem.alphabet.Alphabet.length.__set__"
LONG_IS_64 = struct.calcsize("l") == 8
# The interpreter's own text when a value does not fit a C long.
LONG_OVERFLOW = "Python int too large to convert to C long"
INT_OVERFLOW = "value too large to convert to int" if LONG_IS_64 else LONG_OVERFLOW
SUBCLASS_DEPRECATION = (
    "__int__ returned non-int (type bool).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python."
)


# Values that __int__ returns are made at run time: constants are immortal on
# the free-threaded build and would hide a lost reference.


class MyInt(int):
    def __int__(self):
        return 5


class IndexOnly:
    def __index__(self):
        return 3


@pytest.fixture
def a(Alphabet):
    a = Alphabet()
    a.length = 7
    return a


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, 0),
        (-1, -1),  # -1 is a value, not a failure
        (-5, -5),
        (True, 1),
        (False, 0),
        (2.9, 2),
        (-2.9, -2),
        (2147483647, 2147483647),
        (-2147483648, -2147483648),
        (MyInt(9), 9),  # its own value, not what __int__ says
        (Int(-3), -3),
        (Int(2147483647), 2147483647),
    ],
)
def test_converts(a, value, expected):
    a.length = value
    assert type(a.length) is int and a.length == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2147483648, OverflowError, INT_OVERFLOW),
        (-2147483649, OverflowError, INT_OVERFLOW),
        (2**63 - 1, OverflowError, INT_OVERFLOW),
        (2**64, OverflowError, LONG_OVERFLOW),
        (-(2**63) - 1, OverflowError, LONG_OVERFLOW),
        (2.0**40, OverflowError, INT_OVERFLOW),
        (Int(int("2147483648")), OverflowError, INT_OVERFLOW),
        (MyInt(2**31), OverflowError, INT_OVERFLOW),
        ("5", TypeError, "an integer is required"),
        ("", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (IndexOnly(), TypeError, "an integer is required"),
        (object(), TypeError, "an integer is required"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (Int("".join("55")), TypeError, "__int__ returned non-int (type str)"),
        (Int(float("5")), TypeError, "__int__ returned non-int (type float)"),
        (Int(None), TypeError, "__int__ returned non-int (type NoneType)"),
    ],
)
def test_refused(a, value, error, message):
    returned = getattr(value, "value", None)
    before = sys.getrefcount(returned)
    with pytest.raises(error) as info:
        a.length = value
    assert sys.getrefcount(returned) == before  # what __int__ gave is released
    assert str(info.value) == message
    assert a.length == 7
    assert entry_names(info.value).count(SETTER) == 1
    tb = innermost_frame(info.value)
    assert tb.tb_frame.f_code.co_name == SETTER
    assert tb.tb_frame.f_code.co_filename == "zem/alphabet"


def test_int_subclass_result_warns(a):
    with pytest.warns(DeprecationWarning) as caught:
        a.length = Int(True)
    assert a.length == 1
    assert [str(w.message) for w in caught] == [SUBCLASS_DEPRECATION]
    # Stack level 1: the Python code that assigned.
    assert caught[0].filename == __file__


def test_int_results_released(a):
    class Small(int):
        pass

    for result in (Small(3), int("1001")):
        before = sys.getrefcount(result)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            a.length = Int(result)
        assert a.length == result
        assert sys.getrefcount(result) == before


def test_int_subclass_result_under_error_filter(a):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            a.length = Int(True)
    assert str(info.value) == SUBCLASS_DEPRECATION
    assert a.length == 7
    assert entry_names(info.value).count(SETTER) == 1


def test_exception_from_int_passes_through(a):
    class Failing:
        def __int__(self):
            raise error

    error = LookupError("from __int__")
    with pytest.raises(LookupError) as info:
        a.length = Failing()
    assert info.value is error
    assert a.length == 7
    # Our entry, then the frame of __int__ beneath it.
    assert entry_names(info.value)[-2:] == [SETTER, "__int__"]
