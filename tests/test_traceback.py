"""Traceback entries added by failing operations."""

import traceback

import pytest

from conftest import assert_one_entry, entry_names, innermost_frame, run_module

QN = "zem.alphabet.Alphabet."


def fail_length(a):
    a.length = "x"


def fail_indexes(a):
    a.indexes = []


def fail_symbols(a):
    a.symbols = {}


def fail_get_symbol_binding(a):
    a.get_symbol()


def fail_get_symbol_conversion(a):
    a.get_symbol("x")


def fail_get_symbol_none(a):
    a.symbols = None
    a.length = 1
    a.get_symbol(0)


FAILURES = [
    (fail_length, QN + "length.__set__"),
    (fail_indexes, QN + "indexes.__set__"),
    (fail_symbols, QN + "symbols.__set__"),
    (fail_get_symbol_binding, QN + "get_symbol"),
    (fail_get_symbol_none, QN + "get_symbol"),
]


def failure(Alphabet, fail):
    with pytest.raises(Exception) as info:
        fail(Alphabet())
    return info.value


@pytest.mark.parametrize("fail, name", FAILURES, ids=[f.__name__ for f, _ in FAILURES])
def test_entry(mod, Alphabet, fail, name):
    exc = failure(Alphabet, fail)
    assert_one_entry(exc, name, innermost=True, others=True)
    tb = innermost_frame(exc)
    code = tb.tb_frame.f_code
    assert tb.tb_lineno > 0
    assert tb.tb_lineno == tb.tb_frame.f_lineno == code.co_firstlineno
    assert tb.tb_frame.f_globals is mod.__dict__
    # The traceback module can show it, without a source file to read.
    summary = traceback.extract_tb(exc.__traceback__)[-1]
    assert (summary.filename, summary.lineno, summary.name) == ("zem/alphabet", tb.tb_lineno, name)
    assert f'File "zem/alphabet", line {tb.tb_lineno}, in {name}' in "".join(traceback.format_exception(exc))


def site(Alphabet, fail):
    tb = innermost_frame(failure(Alphabet, fail))
    return tb.tb_frame.f_code, tb.tb_lineno


@pytest.mark.parametrize("fail, name", FAILURES, ids=[f.__name__ for f, _ in FAILURES])
def test_one_site_one_code_object(Alphabet, fail, name):
    (code1, line1), (code2, line2) = site(Alphabet, fail), site(Alphabet, fail)
    assert code1 is code2 and line1 == line2


def test_distinct_sites(Alphabet):
    binding, _ = site(Alphabet, fail_get_symbol_binding)
    # A failed conversion of the argument is reported where binding failures are.
    assert site(Alphabet, fail_get_symbol_conversion)[0] is binding
    subscript, _ = site(Alphabet, fail_get_symbol_none)
    assert subscript.co_name == binding.co_name
    assert subscript is not binding
    codes = {id(site(Alphabet, fail)[0]) for fail, _ in FAILURES}
    assert len(codes) == len(FAILURES)


def test_pending_exception_survives(Alphabet):
    error = LookupError("from __int__")

    class Failing:
        def __int__(self):
            raise error

    a = Alphabet()
    with pytest.raises(LookupError) as info:
        a.get_symbol(Failing())
    assert info.value is error
    assert error.__context__ is None and error.__cause__ is None
    assert entry_names(error)[-2:] == [QN + "get_symbol", "__int__"]


def test_first_entry_of_a_site_keeps_exception():
    # A fresh process, so that the code object for the site is made now, with
    # the exception set aside meanwhile.
    run_module("fresh", "first-entry-of-a-site-keeps-exception")
