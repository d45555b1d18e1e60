"""Python code called back by the module that works against it.

Hashing, comparison, __int__, __repr__, the truth value of a comparison
result, iteration, keyword-name equality and the release of a replaced
container all run Python code in the middle of an operation. Here that code
replaces or deletes the very alphabet's fields, re-enters the alphabet, runs
the collector or raises. Each scenario runs in its own interpreter (in dev
mode, whose allocator hooks make a use after free fail loudly) and must end in
the defined result or a Python exception, never a crash. The scenarios run in
parallel; each test then checks its own.
"""

import concurrent.futures
import os
import textwrap

import pytest

import conftest
from conftest import run_python

MARKER = "HOSTILE-SCENARIO-DONE"

PRELUDE = """
import gc, sys, warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    from zem.alphabet import Alphabet

def raises(kind, text, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kind as exc:
        if text is not None:
            assert str(exc) == text, repr(exc)
        return exc
    raise AssertionError(f"{kind.__name__} not raised")

def fields(a):
    return (a.length, a.indexes, a.symbols)

class Once:
    # Runs `action` the first time only, so a re-entered call behaves normally.
    def __init__(self, action):
        self.action, self.done = action, False
    def __call__(self):
        if not self.done:
            self.done = True
            self.action()

class Hash:
    # A symbol whose hashing runs `action` first.
    def __init__(self, action, h=1):
        self.action, self.h = action, h
    def __hash__(self):
        self.action()
        return self.h

class Eq:
    # Symbols of one hash: a lookup meeting a stored Eq runs the stored one's action.
    def __init__(self, name, action=None):
        self.name, self.action = name, action
    def __hash__(self):
        return 7
    def __eq__(self, other):
        if self.action is not None:
            self.action()
        return isinstance(other, Eq) and self.name == other.name
    def __repr__(self):
        return self.name

class Int:
    # __int__ runs `action` and then returns `result()`.
    def __init__(self, action, result):
        self.action, self.result = action, result
    def __int__(self):
        self.action()
        return self.result()

class Dying:
    # Runs `action` when released; a failure inside is kept, not printed.
    errors = []
    def __init__(self, action):
        self.action = action
    def __del__(self):
        try:
            self.action()
        except Exception as exc:
            Dying.errors.append(exc)

def unique(n):
    # An int object that no constant or cache keeps alive.
    return int(str(n))

a = Alphabet()
"""

SCENARIOS = {
    # -- add_symbol: hashing of the symbol
    "add: __hash__ deletes indexes": """
        k = Hash(Once(lambda: (delattr(a, "indexes"), gc.collect())))
        assert a.add_symbol(k) == 0
        assert fields(a) == (1, None, [k])
    """,
    "add: __hash__ replaces indexes that was in a cycle": """
        a.indexes["me"] = a.indexes
        k = Hash(Once(lambda: (setattr(a, "indexes", {}), gc.collect())))
        assert a.add_symbol(k) == 0
        assert fields(a) == (1, {}, [k])
    """,
    "add: __hash__ restores another state": """
        k = Hash(Once(lambda: a.__setstate__((5, {}, []))))
        assert a.add_symbol(k) == 0
        assert fields(a) == (5, {}, [])
    """,
    "add: __hash__ adds another symbol first": """
        k = Hash(Once(lambda: a.add_symbol("inner")))
        assert a.add_symbol(k) == 0
        assert fields(a) == (1, {"inner": 0, k: 0}, ["inner"])
        assert a.add_symbol(k) == 0 and a.length == 1
    """,
    "add: __hash__ deletes symbols": """
        k = Hash(Once(lambda: (delattr(a, "symbols"), gc.collect())))
        raises(AttributeError, "'NoneType' object has no attribute 'append'", a.add_symbol, k)
        assert fields(a) == (0, {}, None)
    """,
    "add: __hash__ raises": """
        k = Hash(lambda: 1 / 0)
        raises(ZeroDivisionError, None, a.add_symbol, k)
        assert fields(a) == (0, {}, [])
    """,
    "add: __eq__ of a stored key clears the dict": """
        first = Eq("first")
        assert a.add_symbol(first) == 0
        first.action = Once(lambda: a.indexes.clear())
        second = Eq("second")
        assert a.add_symbol(second) == 1
        assert fields(a) == (2, {second: 1}, [first, second])
    """,
    "add: __eq__ of a stored key replaces the dict and collects": """
        first = Eq("first")
        assert a.add_symbol(first) == 0
        first.action = Once(lambda: (setattr(a, "indexes", {}), gc.collect()))
        second = Eq("second")
        assert a.add_symbol(second) == 1
        assert fields(a) == (2, {}, [first, second])
    """,
    "add: __eq__ of a stored key re-enters add_symbol": """
        first = Eq("first")
        assert a.add_symbol(first) == 0
        first.action = Once(lambda: a.add_symbol("inner"))
        second = Eq("second")
        assert a.add_symbol(second) == 1
        assert fields(a) == (2, {first: 0, "inner": 1, second: 1}, [first, "inner"])
    """,
    "add: __eq__ of a stored key raises": """
        first = Eq("first")
        assert a.add_symbol(first) == 0
        first.action = lambda: (a.add_symbol("inner"), [][0])
        raises(IndexError, "list index out of range", a.add_symbol, Eq("second"))
        assert fields(a) == (2, {first: 0, "inner": 1}, [first, "inner"])
    """,
    # -- add_symbol: conversion of the stored index
    "add: stored index's __int__ moves length": """
        a.indexes = {"x": Int(lambda: setattr(a, "length", 4), lambda: 4)}
        assert a.add_symbol("x") == 4
        assert a.length == 5 and a.symbols == ["x"]
    """,
    "add: stored index's __int__ deletes symbols": """
        a.indexes = {"x": Int(lambda: delattr(a, "symbols"), lambda: 0)}
        raises(AttributeError, "'NoneType' object has no attribute 'append'", a.add_symbol, "x")
        assert a.length == 0 and a.symbols is None
    """,
    "add: stored index's __int__ replaces both containers": """
        fresh = []
        a.indexes = {"x": Int(lambda: (a.__setstate__((0, {}, fresh)), gc.collect()), lambda: 0)}
        assert a.add_symbol("x") == 0
        assert fields(a) == (1, {}, ["x"]) and a.symbols is fresh
    """,
    "add: stored index's __int__ re-enters add_symbol without end": """
        a.indexes = {"x": Int(lambda: a.add_symbol("x"), lambda: 0)}
        raises(RecursionError, None, a.add_symbol, "x")
        assert a.length == 0 and a.symbols == []
    """,
    "add: warning hook for an int subclass result restores a state": """
        class Sub(int):
            pass
        def hook(*args, **kwargs):
            a.__setstate__((5, {}, []))
            gc.collect()
        warnings.simplefilter("always")
        warnings.showwarning = hook
        a.indexes = {"x": Int(lambda: None, lambda: Sub(0))}
        assert a.add_symbol("x") == 0
        assert fields(a) == (5, {}, [])
    """,
    # -- get_index
    "get_index: __eq__ of a stored key drops the dict holding the value": """
        first = Eq("first")
        a.indexes = {first: unique(10**30)}
        first.action = Once(lambda: (setattr(a, "indexes", {}), gc.collect()))
        assert a.get_index(Eq("second")) == -1
        # Found by an equal key: the value comes from the dict that was dropped.
        a.indexes = {first: unique(10**30)}
        first.action = Once(lambda: (setattr(a, "indexes", {}), gc.collect()))
        assert a.get_index(Eq("first")) == 10**30
    """,
    "get_index: __eq__ of a stored key deletes itself": """
        first = Eq("first")
        a.indexes = {first: unique(10**30)}
        first.action = Once(lambda: a.indexes.clear())
        assert a.get_index(Eq("second")) == -1
        a.indexes[first] = 0
        first.action = Once(lambda: a.indexes.clear())
        assert a.get_index(Eq("first")) == -1
    """,
    "get_index: __hash__ restores an empty state": """
        a.add_symbol("x")
        k = Hash(Once(lambda: (a.__setstate__((0, None, None)), gc.collect())))
        assert a.get_index(k) == -1
        assert fields(a) == (0, None, None)
    """,
    # -- get_symbol: conversion of the index
    "get_symbol: index's __int__ deletes symbols": """
        a.add_symbol("x")
        i = Int(lambda: (delattr(a, "symbols"), gc.collect()), lambda: 0)
        raises(TypeError, "'NoneType' object is not subscriptable", a.get_symbol, i)
    """,
    "get_symbol: index's __int__ empties the list": """
        a.add_symbol(unique(10**30))
        i = Int(lambda: a.symbols.clear(), lambda: 0)
        raises(IndexError, "list index out of range", a.get_symbol, i)
    """,
    "get_symbol: index's __int__ sets length to 0": """
        a.add_symbol("x")
        assert a.get_symbol(Int(lambda: setattr(a, "length", 0), lambda: 0)) is None
    """,
    "get_symbol: index's __int__ restores another state": """
        i = Int(lambda: a.__setstate__((1, {}, [unique(10**30)])), lambda: 0)
        assert a.get_symbol(i) == 10**30
    """,
    "get_symbol: index's __int__ raises": """
        a.add_symbol("x")
        exc = raises(KeyError, None, a.get_symbol, Int(lambda: {}["nope"], lambda: 0))
        assert fields(a) == (1, {"x": 0}, ["x"])
    """,
    # -- the attributes
    "length =: __int__ assigns length itself": """
        a.length = Int(lambda: setattr(a, "length", 7), lambda: 3)
        assert a.length == 3
    """,
    "length =: __int__ deletes length": """
        a.length = 2
        raises(NotImplementedError, "__del__", setattr, a, "length", Int(lambda: delattr(a, "length"), lambda: 3))
        assert a.length == 2
    """,
    "indexes =: releasing the old dict assigns indexes again": """
        a.indexes = {"d": Dying(lambda: setattr(a, "indexes", {"late": 0}))}
        a.indexes = {}
        assert a.indexes == {"late": 0}
    """,
    "del symbols: releasing the old list adds a symbol": """
        a.symbols.append(Dying(lambda: a.add_symbol("z")))
        del a.symbols
        assert a.symbols is None
        assert [str(e) for e in Dying.errors] == ["'NoneType' object has no attribute 'append'"]
        assert a.indexes == {} and a.length == 0
    """,
    # -- __setstate__
    "setstate: the iterator restores another state and adds symbols": """
        final_d, final_l = {}, []
        def items():
            a.__setstate__((9, {"q": 0}, ["q"]))
            a.add_symbol("r")
            gc.collect()
            yield 2
            del a.indexes
            yield final_d
            a.symbols = None
            yield final_l
        a.__setstate__(items())
        assert fields(a) == (2, {}, []) and a.indexes is final_d and a.symbols is final_l
    """,
    "setstate: __iter__ re-enters __setstate__ without end": """
        class State:
            def __iter__(self):
                a.__setstate__(self)
                return iter((1, {}, []))
        raises(RecursionError, None, a.__setstate__, State())
        assert fields(a) == (0, {}, [])
    """,
    "setstate: the iterator changes the alphabet, then gives a fourth item": """
        def items():
            a.add_symbol("x")
            yield from (1, {}, [], "extra")
        raises(ValueError, "too many values to unpack (expected 3)", a.__setstate__, items())
        assert fields(a) == (1, {"x": 0}, ["x"])
    """,
    "setstate: the iterator deletes fields, then raises": """
        class Feed:
            def __iter__(self):
                return self
            def __next__(self):
                del a.indexes, a.symbols
                gc.collect()
                raise LookupError("feed")
        raises(LookupError, "feed", a.__setstate__, Feed())
        assert fields(a) == (0, None, None)
    """,
    "setstate: element 0's __int__ restores another state": """
        d, l = {"k": 0}, ["k"]
        a.__setstate__((Int(lambda: (a.__setstate__((9, {}, [])), gc.collect()), lambda: 2), d, l))
        assert fields(a) == (2, {"k": 0}, ["k"]) and a.indexes is d and a.symbols is l
    """,
    "setstate: element 0's __int__ deletes indexes, then raises": """
        a.add_symbol("x")
        bad = Int(lambda: delattr(a, "indexes"), lambda: "no")
        raises(TypeError, "__int__ returned non-int (type str)", a.__setstate__, (bad, {}, []))
        assert fields(a) == (1, None, ["x"])
    """,
    "setstate: releasing the old dict restores another state": """
        a.indexes = {"d": Dying(lambda: a.__setstate__((1, None, None)))}
        mine = []
        a.__setstate__((4, {}, mine))
        assert fields(a) == (1, None, []) and a.symbols is mine
    """,
    "setstate: releasing the old list replaces indexes": """
        a.symbols = [Dying(lambda: setattr(a, "indexes", {"late": 1}))]
        a.__setstate__((3, {}, ["new"]))
        assert fields(a) == (3, {"late": 1}, ["new"])
    """,
    # -- the text form
    "repr: a symbol's __repr__ deletes both containers": """
        class S:
            def __repr__(self):
                del a.indexes, a.symbols
                gc.collect()
                return "S"
        a.add_symbol(S())
        assert repr(a) == "{length: 1, indexes: {S: 0}, symbols: [S]}"
        assert repr(a) == "{length: 1, indexes: None, symbols: None}"
    """,
    "repr: a symbol's __repr__ restores another state": """
        class S:
            def __repr__(self):
                a.__setstate__((5, {"other": 1}, []))
                return "S"
        a.add_symbol(S())
        assert repr(a) == "{length: 1, indexes: {S: 0}, symbols: [S]}"
        assert fields(a) == (5, {"other": 1}, [])
    """,
    "repr: a symbol's __repr__ prints the alphabet again": """
        class S:
            def __repr__(self):
                return repr(a)
        a.add_symbol(S())
        text = repr(a)
        assert text.startswith("{length: 1, indexes: {{length: 1, ") and "{...}" in text, text
    """,
    "repr: a symbol's __repr__ adds symbols while the list is printed": """
        class S:
            def __repr__(self):
                for i in range(50):
                    a.add_symbol(i)
                gc.collect()
                return "S"
        a.add_symbol(S())
        text = repr(a)
        assert text.startswith("{length: 1, indexes: {S: 0"), text
        assert a.length == 51
    """,
    "repr: a symbol's __repr__ raises": """
        class S:
            def __repr__(self):
                raise OSError("no text")
        a.add_symbol(S())
        raises(OSError, "no text", repr, a)
    """,
    # -- equality
    "is_equal: other.length deletes self's indexes": """
        class Other:
            indexes, symbols = {}, []
            @property
            def length(self):
                del a.indexes
                gc.collect()
                return 0
        assert a.__is_equal__(Other()) is False
    """,
    "is_equal: other.indexes replaces self's symbols": """
        class Other:
            length, symbols = 0, []
            @property
            def indexes(self):
                a.symbols = None
                gc.collect()
                return {}
        assert (a == Other()) is False
    """,
    "is_equal: __bool__ of the length comparison restores a state": """
        class Truth:
            def __bool__(self):
                a.__setstate__((0, {"x": 0}, ["x"]))
                return True
        class Length:
            def __eq__(self, other):
                return Truth()
        class Other:
            length, indexes, symbols = Length(), {"x": 0}, ["x"]
        assert (a == Other()) is True
    """,
    "is_equal: __bool__ of a comparison raises": """
        class Truth:
            def __bool__(self):
                raise ArithmeticError("no truth")
        class Length:
            def __eq__(self, other):
                return Truth()
        class Other:
            length, indexes, symbols = Length(), {}, []
        raises(ArithmeticError, "no truth", lambda: a == Other())
        raises(ArithmeticError, "no truth", lambda: a != Other())
    """,
    "is_equal: __bool__ of the length comparison compares the alphabet again": """
        class Truth:
            def __bool__(self):
                return a == a
        class Length:
            def __eq__(self, other):
                return Truth()
        class Other:
            length, indexes, symbols = Length(), {}, []
        assert (a == Other()) is True
        assert (a != Other()) is False
    """,
    "!=: __bool__ of the last comparison deletes the fields": """
        class Truth:
            def __bool__(self):
                del a.indexes, a.symbols
                gc.collect()
                return False
        class Symbols:
            def __eq__(self, other):
                return Truth()
        class Other:
            length, indexes, symbols = 0, {}, Symbols()
        assert (a != Other()) is True
        assert fields(a) == (0, None, None)
    """,
    "==: a subclass's __is_equal__ compares again without end": """
        class Sub(Alphabet):
            def __is_equal__(self, other):
                return self == other
        raises(RecursionError, None, lambda: Sub() == Sub())
    """,
    "==: a subclass's __is_equal__ deletes its fields first": """
        class Sub(Alphabet):
            def __is_equal__(self, other):
                del self.indexes, self.symbols
                gc.collect()
                return super().__is_equal__(other)
        assert (Sub() == Alphabet()) is False
    """,
    # -- keyword names of a str subclass
    "keyword: name's __eq__ deletes indexes": """
        class Key(str):
            def __eq__(self, other):
                del a.indexes
                gc.collect()
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        raises(AttributeError, "'NoneType' object has no attribute 'setdefault'", lambda: a.add_symbol(**{Key("symbol"): "x"}))
    """,
    "keyword: name's __eq__ restores another state": """
        class Key(str):
            def __eq__(self, other):
                a.__setstate__((3, {}, []))
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        assert a.add_symbol(**{Key("symbol"): "x"}) == 3
        assert fields(a) == (4, {"x": 3}, ["x"])
    """,
    "keyword: name's __eq__ re-enters add_symbol without end": """
        class Key(str):
            def __eq__(self, other):
                a.add_symbol(**{Key("symbol"): "inner"})
                return True
            __hash__ = str.__hash__
        raises(RecursionError, None, lambda: a.add_symbol(**{Key("symbol"): "x"}))
    """,
    "keyword: name's __eq__ raises": """
        class Key(str):
            def __eq__(self, other):
                raise ValueError("no match")
            __hash__ = str.__hash__
        exc = raises(ValueError, "no match", lambda: a.get_symbol(**{Key("index"): 0}))
        names = []
        tb = exc.__traceback__
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert "zem.alphabet.Alphabet.get_symbol" in names, names
    """,
    "keyword: name's __eq__ gives a result whose __bool__ raises": """
        class Truth:
            def __bool__(self):
                raise ValueError("no truth")
        class Key(str):
            def __eq__(self, other):
                return Truth()
            __hash__ = str.__hash__
        raises(ValueError, "no truth", lambda: a.__setstate__(**{Key("state"): (0, {}, [])}))
    """,
    "keyword: name's __eq__ deletes symbols, then get_symbol reads them": """
        a.add_symbol("x")
        class Key(str):
            def __eq__(self, other):
                a.symbols = None
                gc.collect()
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        raises(TypeError, "'NoneType' object is not subscriptable", lambda: a.get_symbol(**{Key("index"): 0}))
    """,
    "keyword: name's __hash__ changes the alphabet while the call is made": """
        class Key(str):
            def __hash__(self):
                a.__setstate__((2, {}, []))
                return str.__hash__(self)
            __eq__ = str.__eq__
        assert a.add_symbol(**{Key("symbol"): "x"}) == 2
        assert fields(a) == (3, {"x": 2}, ["x"])
    """,
    "keyword: two names both equal to the parameter; the first value is released": """
        class Key(str):
            # Distinct dict keys, each equal to the plain name.
            def __eq__(self, other):
                return self is other or (type(other) is str and str.__eq__(self, other))
            def __hash__(self):
                return id(self)
        a.__setstate__((3, {}, ["p", "q", "r"]))
        first = Int(lambda: None, lambda: 0)
        before = sys.getrefcount(first)
        for _ in range(100):
            assert a.get_symbol(**{Key("index"): first, Key("index"): 2}) == "r"
        assert sys.getrefcount(first) == before
    """,
    # -- the collector and finalizers
    "gc: a symbol's finalizer resurrects the alphabet of its cycle": """
        saved = []
        class R:
            def __del__(self):
                saved.append(self.owner)
        r = R()
        r.owner = a
        a.add_symbol(r)
        del a, r
        gc.collect()
        b = saved.pop()
        assert b.length == 1 and b.get_symbol(0).owner is b
        assert b.add_symbol("x") == 1
    """,
    "gc: a symbol's finalizer uses the alphabet of its cycle": """
        seen = []
        class R:
            def __del__(self):
                seen.append(repr(self.owner))
                seen.append(self.owner.add_symbol("late"))
                gc.collect()
        r = R()
        r.owner = a
        a.add_symbol(r)
        del a, r
        gc.collect()
        gc.collect()
        assert seen[1] == 1, seen
    """,
    "gc: a subclass's finalizer uses and resurrects the alphabet": """
        saved = []
        class Sub(Alphabet):
            def __del__(self):
                self.add_symbol("late")
                saved.append(self)
        s = Sub()
        s.symbols.append(s)
        del s
        gc.collect()
        s = saved.pop()
        assert s.get_index("late") == 0 and s.symbols[0] is s
    """,
    "gc: a finalizer run by the release of a dying alphabet looks for alphabets": """
        found = []
        def look():
            gc.collect()
            for o in gc.get_objects():
                if isinstance(o, Alphabet):
                    found.append(repr(o))
        a.indexes["spy"] = Dying(look)
        del a
        gc.collect()
        assert not Dying.errors, Dying.errors
    """,
    # -- whole sequences: the callbacks change the input and the alphabet mid-batch
    "add_symbols: __hash__ empties the input list and collects": """
        items = ["a", None, "c", "d"]
        items[1] = Hash(Once(lambda: (items.clear(), gc.collect())))
        k = items[1]
        assert a.add_symbols(items) == [0, 1]
        assert fields(a) == (2, {"a": 0, k: 1}, ["a", k])
    """,
    "add_symbols: __hash__ grows the input list": """
        items = ["a"]
        items.append(Hash(Once(lambda: items.extend(["x", "y"]))))
        assert a.add_symbols(items) == [0, 1, 2, 3]
        assert a.symbols[2:] == ["x", "y"]
    """,
    "add_symbols: __hash__ replaces every field mid-batch": """
        # k goes into the dict that was hashing it; the next elements find the new fields.
        fresh = ({}, [])
        k = Hash(Once(lambda: (a.__setstate__((10, *fresh)), gc.collect())))
        assert a.add_symbols(["a", k, "b", "a"]) == [0, 1, 10, 11]
        assert fields(a) == (12, {"b": 10, "a": 11}, ["b", "a"]) and a.indexes is fresh[0]
    """,
    "add_symbols: __hash__ re-enters add_symbols": """
        k = Hash(Once(lambda: a.add_symbols(["in1", "in2"])))
        # k keeps the index it was offered while the inner call moved length on.
        assert a.add_symbols(["a", k, "b"]) == [0, 1, 3]
        assert fields(a) == (4, {"a": 0, "in1": 1, "in2": 2, k: 1, "b": 3}, ["a", "in1", "in2", "b"])
    """,
    "add_symbols: a failure at one element keeps the elements before": """
        k = Hash(lambda: 1 / 0)
        exc = raises(ZeroDivisionError, None, a.add_symbols, ["a", "b", k, "c"])
        assert fields(a) == (2, {"a": 0, "b": 1}, ["a", "b"])
    """,
    "add_symbols: __hash__ deletes symbols, the next new symbol fails cleanly": """
        k = Hash(Once(lambda: (delattr(a, "symbols"), gc.collect())))
        raises(AttributeError, "'NoneType' object has no attribute 'append'", a.add_symbols, ["a", k])
        assert fields(a) == (1, {"a": 0}, None)
    """,
    "get_indexes: __eq__ replaces indexes mid-batch": """
        first = Eq("first")
        a.add_symbol(first)
        first.action = Once(lambda: (setattr(a, "indexes", {"b": 5}), gc.collect()))
        assert a.get_indexes([Eq("other"), "b", first]) == [-1, 5, -1]
    """,
    "get_indexes: the iterator replaces indexes between elements": """
        a.add_symbols(["a", "b"])
        def gen():
            yield "a"
            a.indexes = {"a": 9}
            gc.collect()
            yield "a"
            a.indexes = None
            yield "a"
        raises(AttributeError, "'NoneType' object has no attribute 'get'", a.get_indexes, gen())
    """,
    "get_symbols: __int__ replaces symbols and length mid-batch": """
        a.add_symbols(["a", "b", "c"])
        i = Int(Once(lambda: (a.__setstate__((2, {}, ["x", "y"])), gc.collect())), lambda: 1)
        assert a.get_symbols([0, i, 1, 2]) == ["a", "y", "y", None]
    """,
    "get_symbols: __int__ empties the input list and collects": """
        a.add_symbols(["a", "b"])
        items = [0, None, 1]
        items[1] = Int(Once(lambda: (items.clear(), gc.collect())), lambda: 1)
        assert a.get_symbols(items) == ["a", "b"]
    """,
    "batch: callbacks look for the result list through the collector": """
        a.add_symbols(["a", "b"])
        seen = []
        def look():
            for o in gc.get_objects():
                if type(o) is list:
                    seen.append(len(o))  # touching every list: none may hold a NULL
                    repr(o)
            for o in gc.get_referrers(a.indexes["a"]):
                repr(o)
        k = Hash(look)
        assert a.add_symbols(["a", k, "b"] * 3) == [0, 2, 1] * 3
        assert a.get_indexes(["a", k] * 3) == [0, 2] * 3
        assert a.get_symbols([0, Int(look, lambda: 2)] * 3) == ["a", k] * 3
        assert seen
    """,
    "batch: the elements are released while they are worked on": """
        class Gone:
            def __hash__(self):
                items.clear()
                gc.collect()
                return 3
        items = [Gone(), Gone()]
        assert a.add_symbols(items) == [0]
        assert len(a.symbols) == 1 and type(a.symbols[0]) is Gone
    """,
    # -- copying and pickling
    "deepcopy: a symbol's __deepcopy__ changes the source": """
        import copy
        class S:
            def __deepcopy__(self, memo):
                a.__setstate__((0, None, None))
                gc.collect()
                return S()
        a.add_symbol(S())
        b = copy.deepcopy(a)
        assert b.length == 1 and len(b.symbols) == 1 and fields(a) == (0, None, None)
    """,
    "pickle: a symbol's __reduce__ changes the source": """
        import pickle
        class S:
            def __reduce__(self):
                a.__setstate__((0, None, None))
                gc.collect()
                return (str, ("s",))
        a.add_symbol(S())
        b = pickle.loads(pickle.dumps(a))
        assert fields(b) == (1, {"s": 0}, ["s"])
    """,
}


def _script(name, body):
    return PRELUDE + textwrap.dedent(body) + f"\nprint({MARKER!r}, {name!r})\n"


def _run(name):
    return run_python(_script(name, SCENARIOS[name]), "-X", "dev", check=False)


@pytest.fixture(scope="module")
def outcomes(request):
    workers = max(2, min(8, os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {name: pool.submit(_run, name) for name in SCENARIOS}
        results = {name: future.result() for name, future in futures.items()}
    conftest.record_figure(f"hostile: {len(results)} scenarios run, each in its own interpreter")
    return results


INTERPRETER_BUGS = {
    "add: __eq__ of a stored key clears the dict": conftest.DICT_CLEAR_DURING_LOOKUP,
    "get_index: __eq__ of a stored key deletes itself": conftest.DICT_CLEAR_DURING_LOOKUP,
}


@pytest.mark.parametrize("name", conftest.params_skipping_bugs(list(SCENARIOS), INTERPRETER_BUGS))
def test_hostile(outcomes, name):
    proc = outcomes[name]
    report = f"{name}: exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    assert proc.returncode >= 0, "crashed: " + report
    assert proc.returncode == 0 and f"{MARKER} {name}" in proc.stdout, report
    assert "Exception ignored" not in proc.stderr, report
