"""Argument binding of the one-parameter methods, seen through get_symbol,
get_index and add_symbol."""

import ctypes
import sys

import pytest

from conftest import assert_one_entry, entry_names

# method, its parameter name, an argument that works, the result it gives
METHODS = [
    ("get_symbol", "index", 0, "a"),
    ("get_index", "symbol", "a", 0),
    ("add_symbol", "symbol", "a", 0),
]
METHOD_IDS = [m[0] for m in METHODS]


@pytest.fixture
def a(Alphabet):
    a = Alphabet()
    a.add_symbol("a")
    return a


class S(str):
    """A str subclass with str's own equality."""


class RecordingStr(str):
    compared = 0

    def __eq__(self, other):
        RecordingStr.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class EqRaises(str):
    def __eq__(self, other):
        raise ZeroDivisionError("from __eq__")

    __hash__ = str.__hash__


def vectorcall(func, args, nargs, kwnames):
    """Calls `func` through PyObject_Vectorcall, so the keyword names can be
    anything, not only strings."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.argtypes = (ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p)
    call.restype = ctypes.py_object
    vector = (ctypes.py_object * max(len(args), 1))(*args)
    # c_void_p: None becomes a null pointer, which is how "no keywords" is sent.
    return call(func, vector, nargs, None if kwnames is None else id(kwnames))


# Calls as (positional args, keyword dict) built from the method's own
# parameter name `p` and a working argument `v`.
FAILING_CALLS = [
    ("no-args", lambda p, v: ((), {}), "{m}() takes exactly 1 positional argument (0 given)"),
    ("empty-kwargs", lambda p, v: ((), {**{}}), "{m}() takes exactly 1 positional argument (0 given)"),
    ("two-args", lambda p, v: ((v, v), {}), "{m}() takes exactly 1 positional argument (2 given)"),
    ("three-args", lambda p, v: ((v, v, v), {}), "{m}() takes exactly 1 positional argument (3 given)"),
    # The count is checked before the keywords are looked at.
    ("two-args-and-keyword", lambda p, v: ((v, v), {p: v}), "{m}() takes exactly 1 positional argument (2 given)"),
    ("two-args-and-bad-keyword", lambda p, v: ((v, v), {"idx": v}), "{m}() takes exactly 1 positional argument (2 given)"),
    ("positional-and-keyword", lambda p, v: ((v,), {p: v}), "{m}() got multiple values for keyword argument '{p}'"),
    ("subclass-positional-and-keyword", lambda p, v: ((v,), {S(p): v}), "{m}() got multiple values for keyword argument '{p}'"),
    ("bad-keyword", lambda p, v: ((), {"idx": v}), "{m}() got an unexpected keyword argument 'idx'"),
    ("positional-and-bad-keyword", lambda p, v: ((v,), {"idx": v}), "{m}() got an unexpected keyword argument 'idx'"),
    ("bad-then-good-keyword", lambda p, v: ((), {"idx": v, p: v}), "{m}() got an unexpected keyword argument 'idx'"),
    ("good-then-bad-keyword", lambda p, v: ((), {p: v, "idx": v}), "{m}() got an unexpected keyword argument 'idx'"),
    ("subclass-bad-keyword", lambda p, v: ((), {S("idx"): v}), "{m}() got an unexpected keyword argument 'idx'"),
    ("case-differs", lambda p, v: ((), {p.upper(): v}), "{m}() got an unexpected keyword argument '{P}'"),
    # get_symbol's name given to get_index and the other way round
    ("other-methods-name", lambda p, v: ((), {"symbol" if p == "index" else "index": v}),
     "{m}() got an unexpected keyword argument '{o}'"),
]


@pytest.mark.parametrize("method, param, value, result", METHODS, ids=METHOD_IDS)
@pytest.mark.parametrize("make, message", [c[1:] for c in FAILING_CALLS], ids=[c[0] for c in FAILING_CALLS])
def test_refused_calls(a, method, param, value, result, make, message):
    args, kwargs = make(param, value)
    before = (a.length, dict(a.indexes), list(a.symbols))
    text = message.format(m=method, p=param, P=param.upper(), o="symbol" if param == "index" else "index")
    with pytest.raises(TypeError) as info:
        getattr(a, method)(*args, **kwargs)
    assert str(info.value) == text
    assert_one_entry(info.value, method, innermost=True)  # binding runs no Python code
    assert (a.length, a.indexes, a.symbols) == before


@pytest.mark.parametrize("method, param, value, result", METHODS, ids=METHOD_IDS)
@pytest.mark.parametrize(
    "keyword",
    [
        lambda p: p,
        lambda p: "".join(list(p)),  # equal, but not the interned object
        lambda p: S(p),
        lambda p: RecordingStr(p),
    ],
    ids=["literal", "equal-str", "str-subclass", "str-subclass-own-eq"],
)
def test_keyword_binds(a, method, param, value, result, keyword):
    name = keyword(param)
    if type(name) is str and name is not param:
        assert name is not sys.intern(param)
    RecordingStr.compared = 0
    assert getattr(a, method)(**{name: value}) == result
    if type(name) is RecordingStr:
        assert RecordingStr.compared >= 1  # the keyword arrived as the subclass
    assert getattr(a, method)(value) == result


@pytest.mark.parametrize("method, param, value, result", METHODS, ids=METHOD_IDS)
def test_str_subclass_keyword_whose_eq_raises(a, method, param, value, result):
    with pytest.raises(ZeroDivisionError, match="from __eq__") as info:
        getattr(a, method)(**{EqRaises(param): value})
    names = entry_names(info.value)
    assert [n for n in names if n.startswith("zem.")] == ["zem.alphabet.Alphabet." + method]
    assert names[-1] == "__eq__"


@pytest.mark.parametrize("method, param, value, result", METHODS, ids=METHOD_IDS)
@pytest.mark.parametrize(
    "args, nargs, kwnames",
    [
        (["v"], 0, (1,)),
        (["v", "v"], 1, (1,)),
        (["v"], 0, (b"index",)),
        (["v", "v"], 0, ("zzz", None)),  # the first bad name decides
    ],
    ids=["int", "after-positional", "bytes", "after-bad-str"],
)
def test_keyword_names_must_be_strings(a, method, param, value, result, args, nargs, kwnames):
    args = [value if x == "v" else x for x in args]
    expected = (
        f"{method}() got an unexpected keyword argument 'zzz'"
        if kwnames[0] == "zzz"
        else f"{method}() keywords must be strings"
    )
    with pytest.raises(TypeError) as info:
        vectorcall(getattr(a, method), args, nargs, kwnames)
    assert str(info.value) == expected
    assert_one_entry(info.value, method, innermost=True)  # binding runs no Python code


@pytest.mark.parametrize("method, param, value, result", METHODS, ids=METHOD_IDS)
def test_vectorcall_forms(a, method, param, value, result):
    bound = getattr(a, method)
    assert vectorcall(bound, [value], 1, None) == result
    assert vectorcall(bound, [value], 1, ()) == result  # empty names count as none
    assert vectorcall(bound, [value], 0, (param,)) == result
    with pytest.raises(TypeError, match=r"\(0 given\)"):
        vectorcall(bound, [], 0, ())


def test_call_through_the_type(Alphabet, a):
    assert Alphabet.get_symbol(a, index=0) == "a"
    with pytest.raises(TypeError) as info:
        Alphabet.add_symbol(a)
    assert str(info.value) == "add_symbol() takes exactly 1 positional argument (0 given)"


# -- references to the arguments ---------------------------------------------


class Unique:
    """A fresh object for reference counting, convertible to index 0."""

    def __int__(self):
        return 0


def call_forms(param):
    """(args, kwargs) for success, then for refusals, with `x` the argument."""
    return {
        "positional": lambda x: ((x,), {}),
        "keyword": lambda x: ((), {param: x}),
        "subclass-keyword": lambda x: ((), {S(param): x}),
        "two-args": lambda x: ((x, x), {}),
        "two-args-and-keyword": lambda x: ((x, x), {param: x}),
        "multiple-values": lambda x: ((x,), {param: x}),
        "unexpected": lambda x: ((x,), {"idx": x}),
        "keyword-then-unexpected": lambda x: ((), {param: x, "idx": x}),
        "eq-raises": lambda x: ((), {EqRaises(param): x}),
    }


@pytest.mark.parametrize("method, param, value, result", METHODS, ids=METHOD_IDS)
@pytest.mark.parametrize("form", list(call_forms("p")))
def test_argument_references_are_released(a, method, param, value, result, form):
    x = Unique()
    if method == "add_symbol":
        a.add_symbol(x)  # known from now on: a repeat stores nothing new
    make = call_forms(param)[form]
    bound = getattr(a, method)
    before = sys.getrefcount(x)
    for _ in range(5):
        args, kwargs = make(x)
        try:
            bound(*args, **kwargs)
        except (TypeError, ZeroDivisionError):
            pass
        del args, kwargs
    assert sys.getrefcount(x) == before


@pytest.mark.parametrize("method, param, value, result", METHODS, ids=METHOD_IDS)
def test_argument_references_through_vectorcall(a, method, param, value, result):
    x = Unique()
    if method == "add_symbol":
        a.add_symbol(x)
    bound = getattr(a, method)
    before = sys.getrefcount(x)
    for nargs, kwnames in [(1, None), (0, (param,)), (0, (1,)), (1, (1,)), (1, (param,))]:
        try:
            vectorcall(bound, [x, x], nargs, kwnames)
        except TypeError:
            pass
    assert sys.getrefcount(x) == before


def test_conversion_failure_releases_the_index(a):
    x = object()
    before = sys.getrefcount(x)
    for _ in range(5):
        with pytest.raises(TypeError, match="an integer is required"):
            a.get_symbol(x)
        with pytest.raises(TypeError, match="an integer is required"):
            a.get_symbol(index=x)
    assert sys.getrefcount(x) == before
