"""The hostile scenarios of test_hostile.py, one function each.

    python -X dev tests/children/hostile_scenarios.py NAME

runs the scenario called NAME (a key of SCENARIOS) on a fresh alphabet and
prints MARKER and the name once it is done. Each runs in an interpreter of
its own, so that a crash ends one scenario, not the run.

    python tests/children/hostile_scenarios.py NAME [ARG...]

runs one of PRINTED instead, which prints what the code left behind for its
test (in test_symbols.py, test_text_equality.py, test_state.py) to compare.
"""

import copy
import gc
import pickle
import sys
import warnings

import child_support
from child_support import Int, fields, import_alphabet, registry

Alphabet = import_alphabet()
MARKER = "HOSTILE-SCENARIO-DONE"
SCENARIOS, scenario = registry()


def raises(kind, text, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kind as exc:
        if text is not None:
            assert str(exc) == text, repr(exc)
        return exc
    raise AssertionError(f"{kind.__name__} not raised")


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


class Dying:
    # Runs `action` when released; a failure inside is kept, not printed.
    errors: list[Exception] = []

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


# -- add_symbol: hashing of the symbol
@scenario("add: __hash__ deletes indexes")
def add_hash_deletes_indexes():
    a = Alphabet()
    k = Hash(Once(lambda: (delattr(a, "indexes"), gc.collect())))
    assert a.add_symbol(k) == 0
    assert fields(a) == (1, None, [k])


@scenario("add: __hash__ replaces indexes that was in a cycle")
def add_hash_replaces_indexes_that_was_in_a_cycle():
    a = Alphabet()
    a.indexes["me"] = a.indexes
    k = Hash(Once(lambda: (setattr(a, "indexes", {}), gc.collect())))
    assert a.add_symbol(k) == 0
    assert fields(a) == (1, {}, [k])


@scenario("add: __hash__ restores another state")
def add_hash_restores_another_state():
    a = Alphabet()
    k = Hash(Once(lambda: a.__setstate__((5, {}, []))))
    assert a.add_symbol(k) == 0
    assert fields(a) == (5, {}, [])


@scenario("add: __hash__ adds another symbol first")
def add_hash_adds_another_symbol_first():
    a = Alphabet()
    k = Hash(Once(lambda: a.add_symbol("inner")))
    assert a.add_symbol(k) == 0
    assert fields(a) == (1, {"inner": 0, k: 0}, ["inner"])
    assert a.add_symbol(k) == 0 and a.length == 1


@scenario("add: __hash__ deletes symbols")
def add_hash_deletes_symbols():
    a = Alphabet()
    k = Hash(Once(lambda: (delattr(a, "symbols"), gc.collect())))
    raises(AttributeError, "'NoneType' object has no attribute 'append'", a.add_symbol, k)
    assert fields(a) == (0, {}, None)


@scenario("add: __hash__ raises")
def add_hash_raises():
    a = Alphabet()
    k = Hash(lambda: 1 / 0)
    raises(ZeroDivisionError, None, a.add_symbol, k)
    assert fields(a) == (0, {}, [])


@scenario("add: __eq__ of a stored key clears the dict")
def add_eq_of_a_stored_key_clears_the_dict():
    a = Alphabet()
    first = Eq("first")
    assert a.add_symbol(first) == 0
    first.action = Once(lambda: a.indexes.clear())
    second = Eq("second")
    assert a.add_symbol(second) == 1
    assert fields(a) == (2, {second: 1}, [first, second])


@scenario("add: __eq__ of a stored key replaces the dict and collects")
def add_eq_of_a_stored_key_replaces_the_dict_and_collects():
    a = Alphabet()
    first = Eq("first")
    assert a.add_symbol(first) == 0
    first.action = Once(lambda: (setattr(a, "indexes", {}), gc.collect()))
    second = Eq("second")
    assert a.add_symbol(second) == 1
    assert fields(a) == (2, {}, [first, second])


@scenario("add: __eq__ of a stored key re-enters add_symbol")
def add_eq_of_a_stored_key_re_enters_add_symbol():
    a = Alphabet()
    first = Eq("first")
    assert a.add_symbol(first) == 0
    first.action = Once(lambda: a.add_symbol("inner"))
    second = Eq("second")
    assert a.add_symbol(second) == 1
    assert fields(a) == (2, {first: 0, "inner": 1, second: 1}, [first, "inner"])


@scenario("add: __eq__ of a stored key raises")
def add_eq_of_a_stored_key_raises():
    a = Alphabet()
    first = Eq("first")
    assert a.add_symbol(first) == 0
    first.action = lambda: (a.add_symbol("inner"), [][0])
    raises(IndexError, "list index out of range", a.add_symbol, Eq("second"))
    assert fields(a) == (2, {first: 0, "inner": 1}, [first, "inner"])


# -- add_symbol: conversion of the stored index
@scenario("add: stored index's __int__ moves length")
def add_stored_index_int_moves_length():
    a = Alphabet()
    a.indexes = {"x": Int(4, lambda: setattr(a, "length", 4))}
    assert a.add_symbol("x") == 4
    assert a.length == 5 and a.symbols == ["x"]


@scenario("add: stored index's __int__ deletes symbols")
def add_stored_index_int_deletes_symbols():
    a = Alphabet()
    a.indexes = {"x": Int(0, lambda: delattr(a, "symbols"))}
    raises(AttributeError, "'NoneType' object has no attribute 'append'", a.add_symbol, "x")
    assert a.length == 0 and a.symbols is None


@scenario("add: stored index's __int__ replaces both containers")
def add_stored_index_int_replaces_both_containers():
    a = Alphabet()
    fresh = []
    a.indexes = {"x": Int(0, lambda: (a.__setstate__((0, {}, fresh)), gc.collect()))}
    assert a.add_symbol("x") == 0
    assert fields(a) == (1, {}, ["x"]) and a.symbols is fresh


@scenario("add: stored index's __int__ re-enters add_symbol without end")
def add_stored_index_int_re_enters_add_symbol_without_end():
    a = Alphabet()
    a.indexes = {"x": Int(0, lambda: a.add_symbol("x"))}
    raises(RecursionError, None, a.add_symbol, "x")
    assert a.length == 0 and a.symbols == []


@scenario("add: warning hook for an int subclass result restores a state")
def add_warning_hook_for_an_int_subclass_result_restores_a_state():
    a = Alphabet()

    class Sub(int):
        pass

    def hook(*args, **kwargs):
        a.__setstate__((5, {}, []))
        gc.collect()

    warnings.simplefilter("always")
    warnings.showwarning = hook
    a.indexes = {"x": Int(Sub(0))}
    assert a.add_symbol("x") == 0
    assert fields(a) == (5, {}, [])


# -- get_index
@scenario("get_index: __eq__ of a stored key drops the dict holding the value")
def get_index_eq_of_a_stored_key_drops_the_dict_holding_the_value():
    a = Alphabet()
    first = Eq("first")
    a.indexes = {first: unique(10**30)}
    first.action = Once(lambda: (setattr(a, "indexes", {}), gc.collect()))
    assert a.get_index(Eq("second")) == -1
    # Found by an equal key: the value comes from the dict that was dropped.
    a.indexes = {first: unique(10**30)}
    first.action = Once(lambda: (setattr(a, "indexes", {}), gc.collect()))
    assert a.get_index(Eq("first")) == 10**30


@scenario("get_index: __eq__ of a stored key deletes itself")
def get_index_eq_of_a_stored_key_deletes_itself():
    a = Alphabet()
    first = Eq("first")
    a.indexes = {first: unique(10**30)}
    first.action = Once(lambda: a.indexes.clear())
    assert a.get_index(Eq("second")) == -1
    a.indexes[first] = 0
    first.action = Once(lambda: a.indexes.clear())
    assert a.get_index(Eq("first")) == -1


@scenario("get_index: __hash__ restores an empty state")
def get_index_hash_restores_an_empty_state():
    a = Alphabet()
    a.add_symbol("x")
    k = Hash(Once(lambda: (a.__setstate__((0, None, None)), gc.collect())))
    assert a.get_index(k) == -1
    assert fields(a) == (0, None, None)


# -- get_symbol: conversion of the index
@scenario("get_symbol: index's __int__ deletes symbols")
def get_symbol_index_int_deletes_symbols():
    a = Alphabet()
    a.add_symbol("x")
    i = Int(0, lambda: (delattr(a, "symbols"), gc.collect()))
    raises(TypeError, "'NoneType' object is not subscriptable", a.get_symbol, i)


@scenario("get_symbol: index's __int__ empties the list")
def get_symbol_index_int_empties_the_list():
    a = Alphabet()
    a.add_symbol(unique(10**30))
    i = Int(0, lambda: a.symbols.clear())
    raises(IndexError, "list index out of range", a.get_symbol, i)


@scenario("get_symbol: index's __int__ sets length to 0")
def get_symbol_index_int_sets_length_to_0():
    a = Alphabet()
    a.add_symbol("x")
    assert a.get_symbol(Int(0, lambda: setattr(a, "length", 0))) is None


@scenario("get_symbol: index's __int__ restores another state")
def get_symbol_index_int_restores_another_state():
    a = Alphabet()
    i = Int(0, lambda: a.__setstate__((1, {}, [unique(10**30)])))
    assert a.get_symbol(i) == 10**30


@scenario("get_symbol: index's __int__ raises")
def get_symbol_index_int_raises():
    a = Alphabet()
    a.add_symbol("x")
    raises(KeyError, None, a.get_symbol, Int(0, lambda: {}["nope"]))
    assert fields(a) == (1, {"x": 0}, ["x"])


# -- the attributes
@scenario("length =: __int__ assigns length itself")
def length_set_int_assigns_length_itself():
    a = Alphabet()
    a.length = Int(3, lambda: setattr(a, "length", 7))
    assert a.length == 3


@scenario("length =: __int__ deletes length")
def length_set_int_deletes_length():
    a = Alphabet()
    a.length = 2
    raises(NotImplementedError, "__del__", setattr, a, "length", Int(3, lambda: delattr(a, "length")))
    assert a.length == 2


@scenario("indexes =: releasing the old dict assigns indexes again")
def indexes_set_releasing_the_old_dict_assigns_indexes_again():
    a = Alphabet()
    a.indexes = {"d": Dying(lambda: setattr(a, "indexes", {"late": 0}))}
    a.indexes = {}
    assert a.indexes == {"late": 0}


@scenario("del symbols: releasing the old list adds a symbol")
def del_symbols_releasing_the_old_list_adds_a_symbol():
    a = Alphabet()
    a.symbols.append(Dying(lambda: a.add_symbol("z")))
    del a.symbols
    assert a.symbols is None
    assert [str(e) for e in Dying.errors] == ["'NoneType' object has no attribute 'append'"]
    assert a.indexes == {} and a.length == 0


# -- __setstate__
@scenario("setstate: the iterator restores another state and adds symbols")
def setstate_the_iterator_restores_another_state_and_adds_symbols():
    a = Alphabet()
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


@scenario("setstate: __iter__ re-enters __setstate__ without end")
def setstate_iter_re_enters_setstate_without_end():
    a = Alphabet()

    class State:
        def __iter__(self):
            a.__setstate__(self)
            return iter((1, {}, []))

    raises(RecursionError, None, a.__setstate__, State())
    assert fields(a) == (0, {}, [])


@scenario("setstate: the iterator changes the alphabet, then gives a fourth item")
def setstate_the_iterator_changes_the_alphabet_then_gives_a_fourth_item():
    a = Alphabet()

    def items():
        a.add_symbol("x")
        yield from (1, {}, [], "extra")

    raises(ValueError, "too many values to unpack (expected 3)", a.__setstate__, items())
    assert fields(a) == (1, {"x": 0}, ["x"])


@scenario("setstate: the iterator deletes fields, then raises")
def setstate_the_iterator_deletes_fields_then_raises():
    a = Alphabet()

    class Feed:
        def __iter__(self):
            return self

        def __next__(self):
            del a.indexes, a.symbols
            gc.collect()
            raise LookupError("feed")

    raises(LookupError, "feed", a.__setstate__, Feed())
    assert fields(a) == (0, None, None)


@scenario("setstate: element 0's __int__ restores another state")
def setstate_element_0_int_restores_another_state():
    a = Alphabet()
    d, l = {"k": 0}, ["k"]
    a.__setstate__((Int(2, lambda: (a.__setstate__((9, {}, [])), gc.collect())), d, l))
    assert fields(a) == (2, {"k": 0}, ["k"]) and a.indexes is d and a.symbols is l


@scenario("setstate: element 0's __int__ deletes indexes, then raises")
def setstate_element_0_int_deletes_indexes_then_raises():
    a = Alphabet()
    a.add_symbol("x")
    bad = Int("no", lambda: delattr(a, "indexes"))
    raises(TypeError, "__int__ returned non-int (type str)", a.__setstate__, (bad, {}, []))
    assert fields(a) == (1, None, ["x"])


@scenario("setstate: releasing the old dict restores another state")
def setstate_releasing_the_old_dict_restores_another_state():
    a = Alphabet()
    a.indexes = {"d": Dying(lambda: a.__setstate__((1, None, None)))}
    mine = []
    a.__setstate__((4, {}, mine))
    assert fields(a) == (1, None, []) and a.symbols is mine


@scenario("setstate: releasing the old list replaces indexes")
def setstate_releasing_the_old_list_replaces_indexes():
    a = Alphabet()
    a.symbols = [Dying(lambda: setattr(a, "indexes", {"late": 1}))]
    a.__setstate__((3, {}, ["new"]))
    assert fields(a) == (3, {"late": 1}, ["new"])


# -- snapshot: copies made while Python code waits for its chance
@scenario("snapshot: runs no hash, __eq__ or __del__ of what it copies")
def snapshot_runs_no_hash_eq_or_del_of_what_it_copies():
    a = Alphabet()
    ran = []
    for k in range(3):
        key = Eq(f"k{k}", lambda: ran.append("eq"))
        a.indexes[key] = Hash(lambda: ran.append("hash"))
        a.symbols.append(Dying(lambda: ran.append("del")))
    a.length = 3
    ran.clear()  # the keys compared while they went in
    b = a.snapshot()
    assert ran == [] and type(b) is Alphabet
    assert b.length == 3 and b.indexes is not a.indexes and b.symbols is not a.symbols
    assert list(b.indexes.items()) == list(a.indexes.items()) and b.symbols == a.symbols
    a.indexes = a.symbols = None  # the copies keep the symbols alive
    assert ran == []
    assert fields(a.snapshot()) == (3, None, None)


# -- the text form
@scenario("repr: a symbol's __repr__ deletes both containers")
def repr_a_symbol_repr_deletes_both_containers():
    a = Alphabet()

    class S:
        def __repr__(self):
            del a.indexes, a.symbols
            gc.collect()
            return "S"

    a.add_symbol(S())
    assert repr(a) == "{length: 1, indexes: {S: 0}, symbols: [S]}"
    assert repr(a) == "{length: 1, indexes: None, symbols: None}"


@scenario("repr: a symbol's __repr__ restores another state")
def repr_a_symbol_repr_restores_another_state():
    a = Alphabet()

    class S:
        def __repr__(self):
            a.__setstate__((5, {"other": 1}, []))
            return "S"

    a.add_symbol(S())
    assert repr(a) == "{length: 1, indexes: {S: 0}, symbols: [S]}"
    assert fields(a) == (5, {"other": 1}, [])


@scenario("repr: a symbol's __repr__ prints the alphabet again")
def repr_a_symbol_repr_prints_the_alphabet_again():
    a = Alphabet()

    class S:
        def __repr__(self):
            return repr(a)

    a.add_symbol(S())
    text = repr(a)
    assert text.startswith("{length: 1, indexes: {{length: 1, ") and "{...}" in text, text


@scenario("repr: a symbol's __repr__ adds symbols while the list is printed")
def repr_a_symbol_repr_adds_symbols_while_the_list_is_printed():
    a = Alphabet()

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


@scenario("repr: a symbol's __repr__ raises")
def repr_a_symbol_repr_raises():
    a = Alphabet()

    class S:
        def __repr__(self):
            raise OSError("no text")

    a.add_symbol(S())
    raises(OSError, "no text", repr, a)


# -- equality
@scenario("is_equal: other.length deletes self's indexes")
def is_equal_other_length_deletes_self_indexes():
    a = Alphabet()

    class Other:
        indexes, symbols = {}, []

        @property
        def length(self):
            del a.indexes
            gc.collect()
            return 0

    assert a.__is_equal__(Other()) is False


@scenario("is_equal: other.indexes replaces self's symbols")
def is_equal_other_indexes_replaces_self_symbols():
    a = Alphabet()

    class Other:
        length, symbols = 0, []

        @property
        def indexes(self):
            a.symbols = None
            gc.collect()
            return {}

    assert (a == Other()) is False


@scenario("is_equal: __bool__ of the length comparison restores a state")
def is_equal_bool_of_the_length_comparison_restores_a_state():
    a = Alphabet()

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


@scenario("is_equal: __bool__ of a comparison raises")
def is_equal_bool_of_a_comparison_raises():
    a = Alphabet()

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


@scenario("is_equal: __bool__ of the length comparison compares the alphabet again")
def is_equal_bool_of_the_length_comparison_compares_the_alphabet_again():
    a = Alphabet()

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


@scenario("!=: __bool__ of the last comparison deletes the fields")
def not_equal_bool_of_the_last_comparison_deletes_the_fields():
    a = Alphabet()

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


@scenario("==: a subclass's __is_equal__ compares again without end")
def equal_a_subclass_is_equal_compares_again_without_end():
    class Sub(Alphabet):
        def __is_equal__(self, other):
            return self == other

    raises(RecursionError, None, lambda: Sub() == Sub())


@scenario("==: a subclass's __is_equal__ deletes its fields first")
def equal_a_subclass_is_equal_deletes_its_fields_first():
    class Sub(Alphabet):
        def __is_equal__(self, other):
            del self.indexes, self.symbols
            gc.collect()
            return super().__is_equal__(other)

    assert (Sub() == Alphabet()) is False


# -- keyword names of a str subclass
@scenario("keyword: name's __eq__ deletes indexes")
def keyword_name_eq_deletes_indexes():
    a = Alphabet()

    class Key(str):
        def __eq__(self, other):
            del a.indexes
            gc.collect()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    raises(
        AttributeError, "'NoneType' object has no attribute 'setdefault'", lambda: a.add_symbol(**{Key("symbol"): "x"})
    )


@scenario("keyword: name's __eq__ restores another state")
def keyword_name_eq_restores_another_state():
    a = Alphabet()

    class Key(str):
        def __eq__(self, other):
            a.__setstate__((3, {}, []))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    assert a.add_symbol(**{Key("symbol"): "x"}) == 3
    assert fields(a) == (4, {"x": 3}, ["x"])


@scenario("keyword: name's __eq__ re-enters add_symbol without end")
def keyword_name_eq_re_enters_add_symbol_without_end():
    a = Alphabet()

    class Key(str):
        def __eq__(self, other):
            a.add_symbol(**{Key("symbol"): "inner"})
            return True

        __hash__ = str.__hash__

    raises(RecursionError, None, lambda: a.add_symbol(**{Key("symbol"): "x"}))


@scenario("keyword: name's __eq__ raises")
def keyword_name_eq_raises():
    a = Alphabet()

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


@scenario("keyword: name's __eq__ gives a result whose __bool__ raises")
def keyword_name_eq_gives_a_result_whose_bool_raises():
    a = Alphabet()

    class Truth:
        def __bool__(self):
            raise ValueError("no truth")

    class Key(str):
        def __eq__(self, other):
            return Truth()

        __hash__ = str.__hash__

    raises(ValueError, "no truth", lambda: a.__setstate__(**{Key("state"): (0, {}, [])}))


@scenario("keyword: name's __eq__ deletes symbols, then get_symbol reads them")
def keyword_name_eq_deletes_symbols_then_get_symbol_reads_them():
    a = Alphabet()
    a.add_symbol("x")

    class Key(str):
        def __eq__(self, other):
            a.symbols = None
            gc.collect()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    raises(TypeError, "'NoneType' object is not subscriptable", lambda: a.get_symbol(**{Key("index"): 0}))


@scenario("keyword: name's __hash__ changes the alphabet while the call is made")
def keyword_name_hash_changes_the_alphabet_while_the_call_is_made():
    a = Alphabet()

    class Key(str):
        def __hash__(self):
            a.__setstate__((2, {}, []))
            return str.__hash__(self)

        __eq__ = str.__eq__

    assert a.add_symbol(**{Key("symbol"): "x"}) == 2
    assert fields(a) == (3, {"x": 2}, ["x"])


@scenario("keyword: two names both equal to the parameter; the first value is released")
def keyword_two_names_both_equal_to_the_parameter_the_first_value_is_released():
    a = Alphabet()

    class Key(str):
        # Distinct dict keys, each equal to the plain name.
        def __eq__(self, other):
            return self is other or (type(other) is str and str.__eq__(self, other))

        def __hash__(self):
            return id(self)

    a.__setstate__((3, {}, ["p", "q", "r"]))
    first = Int(0)
    before = sys.getrefcount(first)
    for _ in range(100):
        assert a.get_symbol(**{Key("index"): first, Key("index"): 2}) == "r"
    assert sys.getrefcount(first) == before


# -- the collector and finalizers
@scenario("gc: a symbol's finalizer resurrects the alphabet of its cycle")
def gc_a_symbol_finalizer_resurrects_the_alphabet_of_its_cycle():
    a = Alphabet()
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


@scenario("gc: a symbol's finalizer uses the alphabet of its cycle")
def gc_a_symbol_finalizer_uses_the_alphabet_of_its_cycle():
    a = Alphabet()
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


@scenario("gc: a subclass's finalizer uses and resurrects the alphabet")
def gc_a_subclass_finalizer_uses_and_resurrects_the_alphabet():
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


@scenario("gc: a finalizer run by the release of a dying alphabet looks for alphabets")
def gc_a_finalizer_run_by_the_release_of_a_dying_alphabet_looks_for_alphabets():
    a = Alphabet()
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


# -- whole sequences: the callbacks change the input and the alphabet mid-batch
@scenario("add_symbols: __hash__ empties the input list and collects")
def add_symbols_hash_empties_the_input_list_and_collects():
    a = Alphabet()
    items = ["a", None, "c", "d"]
    items[1] = Hash(Once(lambda: (items.clear(), gc.collect())))
    k = items[1]
    assert a.add_symbols(items) == [0, 1]
    assert fields(a) == (2, {"a": 0, k: 1}, ["a", k])


@scenario("add_symbols: __hash__ grows the input list")
def add_symbols_hash_grows_the_input_list():
    a = Alphabet()
    items = ["a"]
    items.append(Hash(Once(lambda: items.extend(["x", "y"]))))
    assert a.add_symbols(items) == [0, 1, 2, 3]
    assert a.symbols[2:] == ["x", "y"]


@scenario("add_symbols: __hash__ replaces every field mid-batch")
def add_symbols_hash_replaces_every_field_mid_batch():
    a = Alphabet()
    # k goes into the dict that was hashing it; the next elements find the new fields.
    fresh = ({}, [])
    k = Hash(Once(lambda: (a.__setstate__((10, *fresh)), gc.collect())))
    assert a.add_symbols(["a", k, "b", "a"]) == [0, 1, 10, 11]
    assert fields(a) == (12, {"b": 10, "a": 11}, ["b", "a"]) and a.indexes is fresh[0]


@scenario("add_symbols: __hash__ re-enters add_symbols")
def add_symbols_hash_re_enters_add_symbols():
    a = Alphabet()
    k = Hash(Once(lambda: a.add_symbols(["in1", "in2"])))
    # k keeps the index it was offered while the inner call moved length on.
    assert a.add_symbols(["a", k, "b"]) == [0, 1, 3]
    assert fields(a) == (4, {"a": 0, "in1": 1, "in2": 2, k: 1, "b": 3}, ["a", "in1", "in2", "b"])


@scenario("add_symbols: __eq__ of a stored key empties the input list and collects")
def add_symbols_eq_of_a_stored_key_empties_the_input_list_and_collects():
    a = Alphabet()
    first = Eq("first")
    a.add_symbol(first)
    # An exact int of the stored key's hash: its lookup runs the key's __eq__,
    # which drops the list's reference to it while the batch still uses it.
    items = ["a", unique(7), unique(8)]
    first.action = Once(lambda: (items.clear(), gc.collect()))
    assert a.add_symbols(items) == [1, 2]
    assert fields(a) == (3, {first: 0, "a": 1, 7: 2}, [first, "a", 7])


@scenario("add_symbols: a failure at one element keeps the elements before")
def add_symbols_a_failure_at_one_element_keeps_the_elements_before():
    a = Alphabet()
    k = Hash(lambda: 1 / 0)
    raises(ZeroDivisionError, None, a.add_symbols, ["a", "b", k, "c"])
    assert fields(a) == (2, {"a": 0, "b": 1}, ["a", "b"])


@scenario("add_symbols: __hash__ deletes symbols, the next new symbol fails cleanly")
def add_symbols_hash_deletes_symbols_the_next_new_symbol_fails_cleanly():
    a = Alphabet()
    k = Hash(Once(lambda: (delattr(a, "symbols"), gc.collect())))
    raises(AttributeError, "'NoneType' object has no attribute 'append'", a.add_symbols, ["a", k])
    assert fields(a) == (1, {"a": 0}, None)


@scenario("get_indexes: __eq__ replaces indexes mid-batch")
def get_indexes_eq_replaces_indexes_mid_batch():
    a = Alphabet()
    first = Eq("first")
    a.add_symbol(first)
    first.action = Once(lambda: (setattr(a, "indexes", {"b": 5}), gc.collect()))
    assert a.get_indexes([Eq("other"), "b", first]) == [-1, 5, -1]


@scenario("add_symbols: __hash__ deletes indexes, the next element of the list fails cleanly")
def add_symbols_hash_deletes_indexes_the_next_element_of_the_list_fails_cleanly():
    a = Alphabet()
    # k itself goes into the dict the batch holds; the next element finds None.
    k = Hash(Once(lambda: (delattr(a, "indexes"), gc.collect())))
    raises(AttributeError, "'NoneType' object has no attribute 'setdefault'", a.add_symbols, ["a", k, "b", "a"])
    assert fields(a) == (2, None, ["a", k])


@scenario("get_indexes: __eq__ of a stored key deletes indexes, the next element of the list fails cleanly")
def get_indexes_eq_of_a_stored_key_deletes_indexes_the_next_element_of_the_list_fails_cleanly():
    a = Alphabet()
    first = Eq("first")
    a.add_symbols([first, "b"])
    first.action = Once(lambda: (delattr(a, "indexes"), gc.collect()))
    raises(AttributeError, "'NoneType' object has no attribute 'get'", a.get_indexes, ["b", Eq("other"), "b"])
    assert fields(a) == (2, None, [first, "b"])


@scenario("get_indexes: __eq__ of a stored key empties the input list and collects")
def get_indexes_eq_of_a_stored_key_empties_the_input_list_and_collects():
    a = Alphabet()
    first = Eq("first")
    a.add_symbols([first, 7])
    items = [unique(7), "x"]
    first.action = Once(lambda: (items.clear(), gc.collect()))
    assert a.get_indexes(items) == [1]


@scenario("get_indexes: the iterator replaces indexes between elements")
def get_indexes_the_iterator_replaces_indexes_between_elements():
    a = Alphabet()
    a.add_symbols(["a", "b"])

    def gen():
        yield "a"
        a.indexes = {"a": 9}
        gc.collect()
        yield "a"
        a.indexes = None
        yield "a"

    raises(AttributeError, "'NoneType' object has no attribute 'get'", a.get_indexes, gen())


@scenario("get_symbols: __int__ replaces symbols and length mid-batch")
def get_symbols_int_replaces_symbols_and_length_mid_batch():
    a = Alphabet()
    a.add_symbols(["a", "b", "c"])
    i = Int(1, Once(lambda: (a.__setstate__((2, {}, ["x", "y"])), gc.collect())))
    assert a.get_symbols([0, i, 1, 2]) == ["a", "y", "y", None]


@scenario("get_symbols: __int__ grows the input list and replaces symbols")
def get_symbols_int_grows_the_input_list_and_replaces_symbols():
    a = Alphabet()
    a.add_symbols(["a", "b"])
    items = [0, 1, None, 1, 0]

    def grow():
        items.extend([1, 0, 2] * 40)
        a.symbols = ["x", "y", "z"]
        a.length = 2

    items[2] = Int(0, Once(grow))
    assert a.get_symbols(items) == ["a", "b", "x", "y", "x"] + ["y", "x", None] * 40


@scenario("get_symbols: __int__ empties the input list and collects")
def get_symbols_int_empties_the_input_list_and_collects():
    a = Alphabet()
    a.add_symbols(["a", "b"])
    items = [0, None, 1]
    items[1] = Int(1, Once(lambda: (items.clear(), gc.collect())))
    assert a.get_symbols(items) == ["a", "b"]


@scenario("batch: callbacks look for the result list through the collector")
def batch_callbacks_look_for_the_result_list_through_the_collector():
    a = Alphabet()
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
    assert a.get_symbols([0, Int(2, look)] * 3) == ["a", k] * 3
    assert seen


@scenario("batch: the elements are released while they are worked on")
def batch_the_elements_are_released_while_they_are_worked_on():
    a = Alphabet()

    class Gone:
        def __hash__(self):
            items.clear()
            gc.collect()
            return 3

    items = [Gone(), Gone()]
    assert a.add_symbols(items) == [0]
    assert len(a.symbols) == 1 and type(a.symbols[0]) is Gone


# -- copying and pickling
@scenario("deepcopy: a symbol's __deepcopy__ changes the source")
def deepcopy_a_symbol_deepcopy_changes_the_source():
    a = Alphabet()

    class S:
        def __deepcopy__(self, memo):
            a.__setstate__((0, None, None))
            gc.collect()
            return S()

    a.add_symbol(S())
    b = copy.deepcopy(a)
    assert b.length == 1 and len(b.symbols) == 1 and fields(a) == (0, None, None)


@scenario("pickle: a symbol's __reduce__ changes the source")
def pickle_a_symbol_reduce_changes_the_source():
    a = Alphabet()

    class S:
        def __reduce__(self):
            a.__setstate__((0, None, None))
            gc.collect()
            return (str, ("s",))

    a.add_symbol(S())
    b = pickle.loads(pickle.dumps(a))
    assert fields(b) == (1, {"s": 0}, ["s"])


# -- cases that print their outcome for the test to compare (test_text_equality.py,
# test_state.py): PRINTED[name](*arguments)
PRINTED, printed = registry()

# -- cases where the code drops the last reference to a container the call is
# working with, for test_symbols.py: a stale pointer would show as a crash, so
# each runs alone. Each returns what the call and the alphabet gave (results,
# reprs of the fields, the length, a later call), and the child fails unless
# that is the outcome filed with it.
OUTCOMES, _outcome_run = registry()


def outcome(name, expected):
    def register(run):
        def check():
            got = run()
            assert got == expected, f"{name}: {got!r}, expected {expected!r}"
            print(MARKER, name)

        _outcome_run(name)(check)
        return run

    return register


class Hostile(child_support.Hostile):
    # Churns memory after its action, so that a freed container gets reused.
    def after_action(self):
        junk = [{i: [i]} for i in range(2000)]  # noqa: F841


def attempt(f):
    try:
        return f()
    except Exception as e:
        return f"{type(e).__name__}: {e}"


@outcome("hash-replaces-indexes", (0, "{}", "[h]", 1, -1))
def hash_replaces_indexes():
    a = Alphabet()
    h = Hostile("h", action=lambda: setattr(a, "indexes", {}))
    r = a.add_symbol(h)
    return (r, repr(a.indexes), repr(a.symbols), a.length, a.get_index(h))


@outcome("hash-deletes-indexes-in-add_symbol", (0, "None", "[h]", 1, "AttributeError: 'NoneType' object has no attribute 'setdefault'"))
def hash_deletes_indexes_in_add_symbol():
    a = Alphabet()
    h = Hostile("h", action=lambda: delattr(a, "indexes"))
    r = a.add_symbol(h)
    return (r, repr(a.indexes), repr(a.symbols), a.length, attempt(lambda: a.add_symbol("y")))


@outcome("hash-deletes-indexes-in-get_index", (0, "None", "[h]", 1))
def hash_deletes_indexes_in_get_index():
    a = Alphabet()
    h = Hostile("h")
    a.add_symbol(h)
    h.action = lambda: delattr(a, "indexes")
    return (a.get_index(h), repr(a.indexes), repr(a.symbols), a.length)


@outcome("eq-deletes-indexes-in-add_symbol", (1, "None", "[k1, k2]", 2))
def eq_deletes_indexes_in_add_symbol():
    a = Alphabet()
    k1 = Hostile("k1", on="eq", hash_value=7)
    a.add_symbol(k1)
    k1.action = lambda: delattr(a, "indexes")
    k2 = Hostile("k2", hash_value=7)
    return (a.add_symbol(k2), repr(a.indexes), repr(a.symbols), a.length)


@outcome("eq-replaces-indexes-in-get_index", (-1, "{}", "[k1]", 1))
def eq_replaces_indexes_in_get_index():
    a = Alphabet()
    k1 = Hostile("k1", on="eq", hash_value=7)
    a.add_symbol(k1)
    k1.action = lambda: setattr(a, "indexes", {})
    k2 = Hostile("k2", hash_value=7)
    return (a.get_index(k2), repr(a.indexes), repr(a.symbols), a.length)


@outcome("eq-replaces-symbols-in-add_symbol", (1, "['fresh', k2]", 2))
def eq_replaces_symbols_in_add_symbol():
    a = Alphabet()
    k1 = Hostile("k1", on="eq", hash_value=7)
    a.add_symbol(k1)
    k1.action = lambda: setattr(a, "symbols", ["fresh"])
    k2 = Hostile("k2", hash_value=7)
    return (a.add_symbol(k2), repr(a.symbols), a.length)


@outcome("int-of-value-deletes-symbols", ("AttributeError: 'NoneType' object has no attribute 'append'", "None", 0))
def int_of_value_deletes_symbols():
    a = Alphabet()

    class V:
        def __int__(self):
            del a.symbols
            junk = [[i] for i in range(2000)]  # noqa: F841
            return 0

    a.indexes = {"x": V()}
    return (attempt(lambda: a.add_symbol("x")), repr(a.symbols), a.length)


@outcome("int-of-index-deletes-symbols", ("TypeError: 'NoneType' object is not subscriptable", 1))
def int_of_index_deletes_symbols():
    a = Alphabet()
    a.add_symbol("s")

    class I:
        def __int__(self):
            del a.symbols
            junk = [[i] for i in range(2000)]  # noqa: F841
            return 0

    return (attempt(lambda: a.get_symbol(I())), a.length)


@outcome("int-of-index-replaces-symbols", ("t",))
def int_of_index_replaces_symbols():
    a = Alphabet()
    a.add_symbol("s")

    class I:
        def __int__(self):
            a.symbols = ["t"]
            junk = [[i] for i in range(2000)]  # noqa: F841
            return 0

    return (a.get_symbol(I()),)


# -- the text form and equality, for test_text_equality.py


def repr_clear(a):
    a.indexes = None
    del a.symbols


def repr_replace(a):
    a.indexes = {}
    a.symbols = []


def repr_setstate(a):
    a.__setstate__((9, None, None))


def repr_length(a):
    a.length = 42
    a.indexes = {"k": 1}
    a.symbols = ["k"]


# Per name, how a symbol's __repr__ rebuilds the alphabet being printed.
REPR_ACTIONS = {"clear": repr_clear, "replace": repr_replace, "setstate": repr_setstate, "length": repr_length}


@printed("repr: a symbol replaces the fields")
def repr_a_symbol_replaces_the_fields(action):
    class Rebuilds:
        def __repr__(self):
            REPR_ACTIONS[action](a)
            return "H"

    a = Alphabet()
    a.add_symbol(Rebuilds())
    print(repr(a))
    print(repr(a.length), repr(a.indexes), repr(a.symbols))


@printed("equality: fields replaced mid-comparison")
def equality_fields_replaced_mid_comparison(step, rebuild):
    # `rebuild` runs from a symbol's __eq__ during the comparison of the
    # indexes dicts (`step` "dict") or, those being equal and empty, of the
    # symbols lists ("list").
    hook = None

    class Sym:
        def __init__(self, tag):
            self.tag = tag

        def __hash__(self):
            return 1

        def __eq__(self, other):
            nonlocal hook
            if hook is not None:
                h, hook = hook, None
                h()
            return isinstance(other, Sym)

    a, b = Alphabet(), Alphabet()
    a.add_symbol(Sym("a"))
    b.add_symbol(Sym("b"))

    def clear():
        a.indexes = None
        del a.symbols
        b.indexes = None
        del b.symbols

    def replace():
        a.indexes = {}
        a.symbols = ["other"]
        b.indexes = {}
        b.symbols = ["other"]

    def setstate():
        a.__setstate__((5, {}, []))
        b.__setstate__((6, {}, []))

    if step == "list":
        a.indexes = {}
        b.indexes = {}
    hook = {"clear": clear, "replace": replace, "setstate": setstate}[rebuild]
    print(a == b)
    print(a.length, a.indexes, a.symbols)


@printed("equality: the other alphabet replaced by an attribute read")
def equality_the_other_alphabet_replaced_by_an_attribute_read():
    class Sym:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            b.__setstate__((0, None, None))
            return True

    a = Alphabet()
    a.add_symbol(Sym())
    b = Alphabet()
    b.add_symbol(Sym())
    print(a.__is_equal__(b), b.indexes)


# -- __setstate__, for test_state.py


@printed("setstate: the last old symbol looks at the alphabet")
def setstate_the_last_old_symbol_looks_at_the_alphabet():
    seen = []

    class Watch:
        def __del__(self):
            seen.append(repr(a))

    a = Alphabet()
    a.add_symbol(Watch())
    a.__setstate__((5, {"n": 0}, ["n"]))
    print(seen)


if __name__ == "__main__":
    name = sys.argv[1]
    if name in PRINTED:
        PRINTED[name](*sys.argv[2:])
    elif name in OUTCOMES:
        OUTCOMES[name]()
    else:
        SCENARIOS[name]()
        print(MARKER, name)
