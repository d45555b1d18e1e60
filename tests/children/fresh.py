"""Checks that need an interpreter of their own, one function each.

    python [-O] tests/children/fresh.py NAME [ARG...]

runs the check called NAME (a key of CHECKS), for test_text_equality.py,
test_traceback.py, test_object.py or test_cli.py; what it prints, if
anything, is for its test to compare. A failed check exits non-zero.
"""

import ctypes
import pickle
import sys
import types
import warnings

from child_support import GIL_WARNING, import_alphabet, registry

CHECKS, check = registry()


@check("ordering-under-optimisation")
def ordering_under_optimisation():
    Alphabet = import_alphabet()
    assert not __debug__
    a, b = Alphabet(), Alphabet()
    ns = types.SimpleNamespace(length=0, indexes={}, symbols=[])
    results = [a < b, a <= b, a > b, a >= b, a < 5, 5 > a, a >= None]
    results += [a.__lt__(b), a.__le__(5), a.__gt__(ns), a.__ge__(None)]
    print(results)
    print(a == b, a != b, a.__ne__(ns))
    try:
        a == 5
    except AttributeError:
        print("AttributeError")


@check("first-entry-of-a-site-keeps-exception")
def first_entry_of_a_site_keeps_exception():
    # Nothing before has failed at this site: its code object is made by the
    # first failure, with the exception set aside meanwhile.
    Alphabet = import_alphabet()
    error = LookupError("from __int__")

    class Failing:
        def __int__(self):
            raise error

    for _ in range(2):
        try:
            Alphabet().length = Failing()
        except LookupError as e:
            assert e is error and e.args == ("from __int__",)
            assert e.__context__ is None and e.__cause__ is None
            tb = e.__traceback__.tb_next
            assert tb.tb_frame.f_code.co_name == "zem.alphabet.Alphabet.length.__set__"
            assert tb.tb_next.tb_frame.f_code.co_name == "__int__"
            assert tb.tb_next.tb_next is None
            error.__traceback__ = None
        else:
            raise AssertionError("no failure")


@check("clear-leaves-none")
def clear_leaves_none():
    # The collector's clear step, called directly. Its slot sits three words
    # after the flags (doc, traverse, clear), in every layout of the type object.
    Alphabet = import_alphabet()
    words = (ctypes.c_size_t * 64).from_address(id(Alphabet))
    at = list(words).index(Alphabet.__flags__)
    assert words[at + 1] == 0  # no doc string
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(words[at + 3])

    a = Alphabet()
    a.add_symbol("x")
    indexes, symbols = a.indexes, a.symbols
    before = sys.getrefcount(indexes), sys.getrefcount(symbols)
    assert clear(a) == 0
    assert (a.length, a.indexes, a.symbols) == (1, None, None)
    assert (sys.getrefcount(indexes), sys.getrefcount(symbols)) == (before[0] - 1, before[1] - 1)
    assert clear(a) == 0
    assert (a.length, a.indexes, a.symbols) == (1, None, None)
    assert repr(a) == "{length: 1, indexes: None, symbols: None}"


@check("load-naively")
def load_naively(path):
    # What a careless reader of an alphabet file does: pickle.loads on its
    # bytes, whatever the outcome.
    with open(path, "rb") as f:
        payload = f.read()
    with warnings.catch_warnings():
        # The payloads that name the module import it.
        warnings.filterwarnings("ignore", message=GIL_WARNING, category=RuntimeWarning)
        try:
            pickle.loads(payload)
        except Exception:
            pass


if __name__ == "__main__":
    CHECKS[sys.argv[1]](*sys.argv[2:])
