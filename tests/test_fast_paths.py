"""The shortcuts of the hot paths must give what the general paths give.

One-digit ints are read directly, one positional argument or the literal
keyword is bound directly, add_symbol returns the stored int and reuses an
unused candidate int: each is checked at its edges here.
"""

import pytest

from conftest import FREE_THREADED, run_module

DIGIT = 2**30  # the first int that needs two digits


@pytest.mark.parametrize(
    "value",
    [0, -1, 1, 256, 257, DIGIT - 1, DIGIT, DIGIT + 1, -DIGIT + 1, -DIGIT, -DIGIT - 1, 2**31 - 1, -(2**31)],
)
def test_conversion_across_the_digit_boundary(Alphabet, value):
    a = Alphabet()
    a.length = value
    assert a.length == value
    a.length = 3
    a.symbols = list(range(3))
    assert a.get_symbol(value) == (value if 0 <= value < 3 else None)


@pytest.mark.parametrize(
    "value, message",
    [
        (2**31, "value too large to convert to int"),
        (-(2**31) - 1, "value too large to convert to int"),
        (2**62, "value too large to convert to int"),
        (2**80, None),  # the interpreter's own text
    ],
)
def test_conversion_beyond_the_c_int(Alphabet, value, message):
    a = Alphabet()
    with pytest.raises(OverflowError, match=message):
        a.get_symbol(value)
    a.indexes["k"] = value
    with pytest.raises(OverflowError, match=message):
        a.add_symbol("k")


class Two(int):
    def __int__(self):
        return 7


@pytest.mark.parametrize(
    "stored, expected",
    [(True, 1), (2.9, 2), (Two(2), 2), (DIGIT, DIGIT), (-DIGIT - 1, -DIGIT - 1), (300, 300)],
)
def test_add_symbol_answers_an_exact_int_equal_to_the_stored_value(Alphabet, stored, expected):
    a = Alphabet()
    a.indexes["k"] = stored
    result = a.add_symbol("k")
    assert type(result) is int and result == expected
    assert a.indexes["k"] is stored and a.length == 0 and a.symbols == []


def test_unused_candidates_never_leak_into_another_alphabet(Alphabet):
    # Both alphabets reach the same length past the small ints, then known
    # symbols leave candidates unused while new ones take theirs.
    a, b = Alphabet(), Alphabet()
    for i in range(300):
        a.add_symbol(i)
        b.add_symbol(i)
    assert a.add_symbol(5) == 5
    assert b.add_symbol("new") == 300
    assert a.add_symbol(7) == 7
    a.length = 1000
    assert a.add_symbol("new") == 1000
    assert (a.indexes["new"], b.indexes["new"]) == (1000, 300)
    assert (a.length, b.length) == (1001, 301)
    assert a.symbols[300] == "new" and b.get_symbol(300) == "new"


class Name(str):
    pass


@pytest.mark.parametrize("spelling", ["literal", "built", "subclass"])
@pytest.mark.parametrize("method, keyword", [("get_symbol", "index"), ("get_index", "symbol"), ("add_symbol", "symbol")])
def test_keyword_binds_however_the_name_is_made(Alphabet, method, keyword, spelling):
    name = {"literal": keyword, "built": "".join(list(keyword)), "subclass": Name(keyword)}[spelling]
    a = Alphabet()
    a.add_symbol(0)
    assert getattr(a, method)(**{name: 0}) == getattr(a, method)(0)


@pytest.mark.skipif(not FREE_THREADED, reason="the lock can be switched off only on a free-threaded build")
def test_threads_without_the_gil_agree_on_every_index():
    # Forced off, the lock no longer serialises the calls: the kept candidate
    # is handed from thread to thread.
    proc = run_module("threads", "own-alphabets", env={"PYTHON_GIL": "0"})
    assert proc.stdout.strip() == "[]"
