"""add_symbols, get_indexes and get_symbols against the loop over their
single-symbol twins: the same results, the same failure at the same element,
and the same alphabet afterwards."""

import array
import gc
import sys

import pytest

from conftest import Int, entry_names, fields

INT_MAX = 2**31 - 1

TWIN = {"add_symbols": "add_symbol", "get_indexes": "get_index", "get_symbols": "get_symbol"}


def loop(a, method, items):
    """What the batch method is defined as; a failure keeps the results so far."""
    single = getattr(a, TWIN[method])
    done = []
    try:
        for x in items:
            done.append(single(x))
    except Exception as e:
        return done, e
    return done, None


def outcome(a, method, items):
    try:
        return getattr(a, method)(items), None
    except Exception as e:
        return None, e


def filled(Alphabet, *symbols):
    a = Alphabet()
    for s in symbols:
        a.add_symbol(s)
    return a


def setup_none(name):
    return lambda a: setattr(a, name, None)


def setup_length(n):
    return lambda a: setattr(a, "length", n)


def setup_indexes(d):
    return lambda a: setattr(a, "indexes", dict(d))


CASES = [
    # (method, setup, input maker)
    ("add_symbols", None, lambda: ["a", "x", "a", "y", "x"]),
    ("add_symbols", None, lambda: ("x", 1, 1.0, True, "x")),
    ("add_symbols", None, lambda: iter(["x", "y"])),
    ("add_symbols", None, lambda: (s for s in "hello")),
    ("add_symbols", None, lambda: "text"),
    ("add_symbols", None, lambda: []),
    ("add_symbols", None, lambda: ["x", [], "y"]),
    ("add_symbols", setup_none("symbols"), lambda: ["a", "b", "new", "a"]),
    ("add_symbols", setup_none("indexes"), lambda: ["a"]),
    ("add_symbols", setup_length(5), lambda: ["c", "d"]),
    ("add_symbols", setup_length(INT_MAX - 1), lambda: ["c", "d", "e"]),
    ("add_symbols", setup_length(-2), lambda: ["c", "d", "e"]),
    ("add_symbols", setup_indexes({"a": "7", "b": Int(1)}), lambda: ["b", "c", "a", "d"]),
    ("add_symbols", setup_indexes({"a": 2**40}), lambda: ["b", "a"]),
    ("get_indexes", None, lambda: ["a", "zz", "b"]),
    ("get_indexes", None, lambda: iter(("b", "a"))),
    ("get_indexes", None, lambda: ["a", {}, "b"]),
    ("get_indexes", setup_none("indexes"), lambda: ["a"]),
    ("get_indexes", setup_indexes({"a": "seven", "b": None}), lambda: ["a", "b", "c"]),
    ("get_symbols", None, lambda: [0, 1, 2, -1, INT_MAX]),
    ("get_symbols", None, lambda: (1, True, Int(0), 1.9)),
    ("get_symbols", None, lambda: iter(range(-1, 4))),
    ("get_symbols", None, lambda: [0, "x", 1]),
    ("get_symbols", None, lambda: [0, 2**31, 1]),
    ("get_symbols", None, lambda: [0, 2**70]),
    ("get_symbols", setup_none("symbols"), lambda: [5, 0]),
    ("get_symbols", setup_length(4), lambda: [1, 3]),
    ("get_symbols", None, lambda: b"\x00\x01\x02"),
    ("get_symbols", None, lambda: bytearray(b"\x01")),
    ("get_symbols", None, lambda: memoryview(b"\x00\x01\x00\x01")[::2]),
    ("get_symbols", None, lambda: array.array("d", [1.0, 0.5])),
    ("get_symbols", None, lambda: memoryview(bytes(8)).cast("B", (2, 4))),
    ("get_symbols", None, lambda: released(memoryview(b"\x00"))),
    # Runs of plain ints broken by every other kind of element, and resumed.
    ("get_symbols", None, lambda: [1, True, 0, Int(0), 1, 1.9, 0, 2**30, 1, -(2**30) - 1, 0, 9, 1, -1, 0]),
    ("get_symbols", setup_length(1), lambda: [0, 1, 0, -1, 0]),
    ("get_symbols", setup_length(4), lambda: [0, 1, 2, 0]),
    ("get_symbols", setup_length(-2), lambda: [0, 1]),
    ("get_symbols", setup_none("symbols"), lambda: [-1, 7, 0]),
    # The buffer loops: each element kind that leaves the fast way, by size.
    ("get_symbols", None, lambda: array.array("q", [1, 0, -1, 1, 2**31, 0])),
    ("get_symbols", None, lambda: array.array("q", [1, 0, -(2**31) - 1])),
    ("get_symbols", None, lambda: array.array("i", [1, -(2**31), 0, 2**31 - 1, 1])),
    ("get_symbols", None, lambda: array.array("I", [1, 0, 2**31, 1])),
    ("get_symbols", None, lambda: array.array("Q", [1, 2**63, 0])),
    ("get_symbols", None, lambda: array.array("Q", [1, 2**64 - 1, 0])),
    ("get_symbols", None, lambda: array.array("b", [1, -1, 0, 127])),
    ("get_symbols", None, lambda: array.array("H", [1, 65535, 0])),
    ("get_symbols", None, lambda: memoryview(b"\xff" + bytes(16))[1:].cast("q")),
    ("get_symbols", setup_length(3), lambda: array.array("l", [0, 1, 2])),
    ("get_symbols", setup_length(1), lambda: memoryview(array.array("q", [0, 1, 0])).cast("B").cast("n")),
    ("get_symbols", setup_none("symbols"), lambda: array.array("i", [5, -1, 0])),
]


def released(view):
    view.release()
    return view


@pytest.mark.parametrize("method, setup, make", CASES, ids=lambda x: x if isinstance(x, str) else None)
def test_same_as_the_loop(Alphabet, method, setup, make):
    mine, theirs = filled(Alphabet, "a", "b"), filled(Alphabet, "a", "b")
    if setup is not None:
        setup(mine)
        setup(theirs)
    result, error = outcome(mine, method, make())
    done, loop_error = loop(theirs, method, make())
    assert fields(mine) == fields(theirs)
    if loop_error is None:
        assert error is None, error
        assert result == done
        assert [type(x) for x in result] == [type(x) for x in done]
    else:
        assert type(error) is type(loop_error) and str(error) == str(loop_error)
        names = [n for n in entry_names(error) if n.startswith("zem.")]
        assert names == ["zem.alphabet.Alphabet." + method]


class BufferCalls:
    """Python-level buffer methods of the exporters below, which record each
    call and may change the alphabet; get_symbols must run none of them."""

    def __init__(self, a):
        self.a, self.calls = a, []

    def buffer(self, exporter, flags, view, length=None, error=None):
        self.calls.append("__buffer__")
        if length is not None:
            self.a.length = length
        if error is not None:
            raise error
        return memoryview(view)

    def release(self, exporter, length=None):
        self.calls.append("__release_buffer__")
        if length is not None:
            self.a.length = length


def exporter(base=object, *args, **buffer_methods):
    """An iterable of the indexes 0 and 3 (a `base` made from `args`) whose
    class has the given Python-level buffer methods, each called as
    method(BufferCalls, exporter, *its arguments)."""

    def make(spy):
        namespace = {name: (lambda self, *a, m=method: m(spy, self, *a)) for name, method in buffer_methods.items()}
        if base is object:
            namespace["__iter__"] = lambda self: iter((0, 3))
        return type("Exporter", (base,), namespace)(*args)

    return make


PYTHON_EXPORTERS = {
    "interrupt": exporter(__buffer__=lambda s, e, f: s.buffer(e, f, b"", error=KeyboardInterrupt())),
    "buffer shortens the alphabet": exporter(__buffer__=lambda s, e, f: s.buffer(e, f, array.array("q", [0, 3]), 1)),
    "float format": exporter(
        __buffer__=lambda s, e, f: s.buffer(e, f, array.array("d", [0.5]), 1),
        __release_buffer__=lambda s, e, v: s.release(e, 1),
    ),
    "bytearray, __buffer__ raises": exporter(
        bytearray, b"\x00\x03", __buffer__=lambda s, e, f: s.buffer(e, f, b"", error=KeyboardInterrupt())
    ),
    "array, __release_buffer__ only": exporter(
        array.array, "q", [0, 3], __release_buffer__=lambda s, e, v: s.release(e, 1)
    ),
}


@pytest.mark.parametrize("name", list(PYTHON_EXPORTERS))
def test_python_level_buffers_are_ordinary_iterables(Alphabet, name):
    # Only exporters written in C take the buffer path: the loop of get_symbol
    # iterates and runs none of these methods, and neither does the batch.
    mine, theirs = filled(Alphabet, *"abcd"), filled(Alphabet, *"abcd")
    spy = BufferCalls(mine)
    result = mine.get_symbols(PYTHON_EXPORTERS[name](spy))
    assert spy.calls == []
    assert result == [theirs.get_symbol(i) for i in PYTHON_EXPORTERS[name](BufferCalls(theirs))] == ["a", "d"]
    assert fields(mine) == fields(theirs)


def _ctypes_kinds():
    import ctypes

    kinds = [
        ctypes.c_int8,
        ctypes.c_uint8,
        ctypes.c_int16,
        ctypes.c_uint16,
        ctypes.c_int32,
        ctypes.c_uint32,
        ctypes.c_long,
        ctypes.c_ulong,
        ctypes.c_longlong,
        ctypes.c_ulonglong,
        ctypes.c_ssize_t,
        ctypes.c_size_t,
    ]
    return [order(k) for k in kinds for order in (lambda k: k.__ctype_le__, lambda k: k.__ctype_be__)]


@pytest.mark.parametrize("kind", _ctypes_kinds(), ids=lambda k: f"{memoryview((k * 1)()).format}{k.__name__}")
def test_buffer_byte_orders_and_sizes(Alphabet, kind):
    # ctypes exports explicit byte orders ("<i", ">Q", ...).
    a = filled(Alphabet, *"abcd")
    signed = kind(-1).value == -1
    values = [0, 3, 4, 1] + ([-1] if signed else [])
    buf = (kind * len(values))(*values)
    assert a.get_symbols(buf) == [a.get_symbol(v) for v in values]
    big = 2**31 if not signed else -(2**31) - 1
    if memoryview(buf).itemsize >= 4 and (memoryview(buf).itemsize > 4 or not signed):
        with pytest.raises(OverflowError) as info:
            a.get_symbols((kind * 2)(0, big))
        with pytest.raises(OverflowError) as looped:
            a.get_symbol(big)
        assert str(info.value) == str(looped.value)
    if memoryview(buf).itemsize == 8 and not signed:
        with pytest.raises(OverflowError, match="^Python int too large to convert to C long$"):
            a.get_symbols((kind * 1)(2**64 - 1))


@pytest.mark.parametrize("code", "bBhHiIlLqQ")
def test_arrays(Alphabet, code):
    a = filled(Alphabet, *"abc")
    assert a.get_symbols(array.array(code, [2, 0, 1, 5])) == ["c", "a", "b", None]


def test_numpy_arrays(Alphabet):
    np = pytest.importorskip("numpy")
    a = filled(Alphabet, *"abc")
    for dtype in ("int8", "uint16", "int32", ">i4", "<i8", "uint64", "intp"):
        assert a.get_symbols(np.array([2, 0, 7], dtype=dtype)) == ["c", "a", None], dtype
    assert a.get_symbols(np.array([[0, 9], [1, 9]])[:, 0]) == ["a", "b"]  # strided


@pytest.mark.parametrize("method", list(TWIN))
def test_binding(Alphabet, method):
    a = filled(Alphabet, "a")
    name = "indexes" if method == "get_symbols" else "symbols"
    assert getattr(a, method)(**{name: [0]}) == getattr(a, method)([0])
    for args, kwargs, message in [
        ((), {}, rf"^{method}\(\) takes exactly 1 positional argument \(0 given\)$"),
        (([], []), {}, rf"^{method}\(\) takes exactly 1 positional argument \(2 given\)$"),
        ((), {"other": []}, rf"^{method}\(\) got an unexpected keyword argument 'other'$"),
        (([],), {name: []}, rf"^{method}\(\) got multiple values for keyword argument '{name}'$"),
    ]:
        with pytest.raises(TypeError, match=message) as info:
            getattr(a, method)(*args, **kwargs)
        assert [n for n in entry_names(info.value) if n.startswith("zem.")] == ["zem.alphabet.Alphabet." + method]
    with pytest.raises(TypeError):
        getattr(a, method)(5)  # not iterable


def test_result_is_a_new_list(Alphabet):
    a = filled(Alphabet, "a")
    items = ["a"]
    out = a.get_indexes(items)
    assert out is not items and type(out) is list and gc.is_tracked(out)


def test_no_references_kept(Alphabet):
    a = Alphabet()
    token = "".join(["tok", "en"])
    before = sys.getrefcount(token)
    for _ in range(50):
        a.add_symbols([token, token])
        a.get_indexes((token,))
        a.get_symbols([0])
        with pytest.raises(TypeError):
            a.get_indexes([token, []])
    assert sys.getrefcount(token) == before + 2  # the dict's key and the list's item


DEFAULTS = [
    # (setup, input maker, default, expected)
    (None, lambda: ["a", "zz", "b", "yy"], 7, [0, 7, 1, 7]),
    (None, lambda: ("zz", "a"), 0, [0, 0]),
    (None, lambda: iter(["zz"]), INT_MAX, [INT_MAX]),
    (None, lambda: ["zz"], -(2**31), [-(2**31)]),
    (None, lambda: ["zz", "a"], True, [1, 0]),
    (None, lambda: ["zz"], Int(5), [5]),
    (None, lambda: ["zz"] * 300, 2, [2] * 300),
    (None, lambda: [], 3, []),
    # Only an absent symbol gets it: a stored value stands, whatever it is.
    (setup_indexes({"a": -1, "b": "seven"}), lambda: ["a", "b", "c"], 9, [-1, "seven", 9]),
]


@pytest.mark.parametrize("setup, make, default, expected", DEFAULTS)
def test_default_for_absent_symbols(Alphabet, setup, make, default, expected):
    a = filled(Alphabet, "a", "b")
    if setup is not None:
        setup(a)
    before = fields(a)
    for kwargs in ({"default": default}, {"symbols": make(), "default": default}, {"default": default, "symbols": make()}):
        args = () if "symbols" in kwargs else (make(),)
        result = a.get_indexes(*args, **kwargs)
        assert result == expected and [type(x) for x in result] == [type(x) for x in expected]
    assert fields(a) == before


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((["zz"],), {"default": "x"}, TypeError, "an integer is required"),
        ((["zz"],), {"default": None}, TypeError, "an integer is required"),
        ((["zz"],), {"default": 2**31}, OverflowError, "value too large to convert to int"),
        ((["zz"],), {"default": Int(2**31)}, OverflowError, "value too large to convert to int"),
        # Converted before the first element, so a bad element waits.
        (([[]],), {"default": "x"}, TypeError, "an integer is required"),
        ((["zz"], 5), {}, TypeError, r"get_indexes\(\) takes exactly 1 positional argument \(2 given\)"),
        ((["zz"], 5), {"default": 1}, TypeError, r"get_indexes\(\) takes exactly 1 positional argument \(2 given\)"),
        ((), {"default": 1}, TypeError, r"get_indexes\(\) missing required argument 'symbols' \(pos 1\)"),
        ((["zz"],), {"defaults": 1}, TypeError, r"get_indexes\(\) got an unexpected keyword argument 'defaults'"),
    ],
)
def test_default_refused(Alphabet, args, kwargs, error, message):
    a = filled(Alphabet, "a")
    with pytest.raises(error, match=f"^{message}$") as info:
        a.get_indexes(*args, **kwargs)
    assert [n for n in entry_names(info.value) if n.startswith("zem.")] == ["zem.alphabet.Alphabet.get_indexes"]


def test_default_leaves_the_single_call_alone(Alphabet):
    a = filled(Alphabet, "a")
    assert a.get_indexes(["zz"], default=4) == [4]
    assert a.get_index("zz") == -1 and a.get_indexes(["zz"]) == [-1]
    with pytest.raises(TypeError, match="unexpected keyword argument 'default'"):
        a.get_index("zz", default=4)
