"""The Alphabet object: construction, life cycle, attributes, the type."""

import abc
import collections
import gc
import sys
import weakref

import pytest

from conftest import entry_names, fields, innermost_frame, run_module

QN = "zem.alphabet.Alphabet."
# Each method with arguments it accepts, made from the type.
METHOD_CALLS = [
    ("get_symbol", lambda T: (0,)),
    ("get_index", lambda T: ("x",)),
    ("add_symbol", lambda T: ("x",)),
    ("__getstate__", lambda T: ()),
    ("__setstate__", lambda T: ((0, {}, []),)),
    ("__is_equal__", lambda T: (T(),)),
]


# --- construction -----------------------------------------------------------


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"key": 3}), ((None,), {})])
def test_construction_ignores_arguments(Alphabet, args, kwargs):
    a = Alphabet(*args, **kwargs)
    assert fields(a) == (0, {}, [])
    assert type(a.indexes) is dict and type(a.symbols) is list


def test_instances_do_not_share_containers(Alphabet):
    a, b = Alphabet(), Alphabet()
    assert a.indexes is not b.indexes and a.symbols is not b.symbols


def test_subclass_init_gets_arguments(Alphabet):
    class Sub(Alphabet):
        def __init__(self, *args, **kwargs):
            self.seen = (args, kwargs, self.length, dict(self.indexes), list(self.symbols))
            self.add_symbol("first")

    s = Sub(3)
    assert s.seen == ((3,), {}, 0, {}, [])
    assert s.symbols == ["first"]
    assert Sub(1, 2, key=3).seen[:2] == ((1, 2), {"key": 3})


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {"key": 2})])
def test_abstract_subclass_refused(Alphabet, args, kwargs):
    namespace = {"f": abc.abstractmethod(lambda self: None)}
    Abstract = abc.ABCMeta("Abstract", (Alphabet,), dict(namespace))
    Plain = abc.ABCMeta("Abstract", (), dict(namespace))
    with pytest.raises(TypeError) as ours:
        Abstract(*args, **kwargs)
    with pytest.raises(TypeError) as objects:
        Plain()
    assert str(ours.value) == str(objects.value)


# --- life cycle -------------------------------------------------------------


def test_dealloc_releases_containers(Alphabet):
    a = Alphabet()
    indexes, symbols = a.indexes, a.symbols
    before = sys.getrefcount(indexes), sys.getrefcount(symbols)
    del a
    assert (sys.getrefcount(indexes), sys.getrefcount(symbols)) == (before[0] - 1, before[1] - 1)


def test_resurrected_subclass_keeps_fields(Alphabet):
    kept = []

    class Reviving(Alphabet):
        def __del__(self):
            kept.append(self)

    r = Reviving()
    r.add_symbol("x")
    del r
    assert fields(kept[0]) == (1, {"x": 0}, ["x"])
    kept.clear()


def test_traverse_visits_both_containers(Alphabet):
    a = Alphabet()
    referents = gc.get_referents(a)
    assert len(referents) == 2
    assert referents[0] is a.indexes and referents[1] is a.symbols


class Sentinel:
    def __init__(self, alphabet, freed):
        self.alphabet = alphabet
        self.freed = freed

    def __del__(self):
        self.freed.append(True)


def link_symbols(a, s):
    a.symbols.append(s)


def link_index_value(a, s):
    a.indexes[0] = s


def link_index_key(a, s):
    a.indexes[s] = 0


@pytest.mark.parametrize("link", [link_symbols, link_index_value, link_index_key])
@pytest.mark.parametrize("subclass", [False, True])
def test_cycle_is_collected(Alphabet, link, subclass):
    cls = type("Sub", (Alphabet,), {}) if subclass else Alphabet
    freed = []
    a = cls()
    link(a, Sentinel(a, freed))
    del a
    gc.collect()
    assert freed == [True]


def test_self_cycle_is_collected(Alphabet):
    a = Alphabet()
    a.symbols.append(a)
    a.indexes[0] = a
    gc.collect()  # earlier garbage must not count
    alive = len([o for o in gc.get_objects() if type(o) is Alphabet])
    del a
    gc.collect()
    assert len([o for o in gc.get_objects() if type(o) is Alphabet]) == alive - 1


def test_clear_leaves_none():
    # The collector's clear step, called directly: it cannot be watched from
    # Python while a collection runs. Its slot sits three words after the
    # flags (doc, traverse, clear), in every layout of the type object.
    run_module("fresh", "clear-leaves-none")


# --- attributes -------------------------------------------------------------


@pytest.mark.parametrize("field, value", [("indexes", {"a": 0}), ("symbols", ["a"])])
def test_container_assignment_and_deletion(Alphabet, field, value):
    a = Alphabet()
    a.length = 4
    setattr(a, field, value)
    assert getattr(a, field) is value
    setattr(a, field, None)
    assert getattr(a, field) is None
    setattr(a, field, value)
    delattr(a, field)
    assert getattr(a, field) is None
    delattr(a, field)  # deleting None again is fine
    assert a.length == 4


def test_containers_are_handed_out_not_copied(Alphabet):
    a = Alphabet()
    a.symbols.append("x")
    a.indexes["x"] = 0
    assert fields(a) == (0, {"x": 0}, ["x"])
    assert a.indexes is a.indexes and a.symbols is a.symbols


class D(dict):
    pass


class L(list):
    pass


LONG_NAME = type("N" * 300, (), {})


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("indexes", D(), "Expected dict, got D"),
        ("indexes", [], "Expected dict, got list"),
        ("indexes", collections.OrderedDict(), "Expected dict, got collections.OrderedDict"),
        ("indexes", 0, "Expected dict, got int"),
        ("indexes", LONG_NAME(), "Expected dict, got " + "N" * 200),
        ("symbols", tuple([1, 2]), "Expected list, got tuple"),
        ("symbols", L(), "Expected list, got L"),
        ("symbols", {}, "Expected list, got dict"),
    ],
)
def test_container_type_refused(Alphabet, field, value, message):
    a = Alphabet()
    kept = getattr(a, field)
    before = sys.getrefcount(value)
    with pytest.raises(TypeError) as info:
        setattr(a, field, value)
    assert str(info.value) == message
    assert getattr(a, field) is kept
    name = f"{QN}{field}.__set__"
    assert entry_names(info.value).count(name) == 1
    assert innermost_frame(info.value).tb_frame.f_code.co_name == name
    del info
    assert sys.getrefcount(value) == before


@pytest.mark.parametrize("field, value", [("indexes", {}), ("symbols", [])])
def test_container_references(Alphabet, field, value):
    a = Alphabet()
    before = sys.getrefcount(value)
    setattr(a, field, value)
    assert sys.getrefcount(value) == before + 1
    for _ in range(10):
        getattr(a, field)
    assert sys.getrefcount(value) == before + 1
    setattr(a, field, None)
    assert sys.getrefcount(value) == before


class Watcher:
    """Reads the field while the container holding it is being released."""

    def __init__(self, alphabet, field, seen):
        self.alphabet, self.field, self.seen = alphabet, field, seen

    def __del__(self):
        self.seen.append(getattr(self.alphabet, self.field))


@pytest.mark.parametrize("field, container", [("indexes", dict), ("symbols", list)])
@pytest.mark.parametrize("delete", [False, True])
def test_new_value_stored_before_old_released(Alphabet, field, container, delete):
    a = Alphabet()
    seen = []
    watcher = Watcher(a, field, seen)
    setattr(a, field, container({watcher: 0}) if container is dict else container([watcher]))
    del watcher
    new = container()
    if delete:
        delattr(a, field)
    else:
        setattr(a, field, new)
    assert len(seen) == 1
    assert seen[0] is (None if delete else new)


def test_length_deletion_refused(Alphabet):
    a = Alphabet()
    a.length = 3
    with pytest.raises(NotImplementedError) as info:
        del a.length
    assert info.value.args == ("__del__",)
    assert not [n for n in entry_names(info.value) if n.startswith("zem.")]
    assert a.length == 3


def test_no_instance_dict_or_weakref(Alphabet):
    a = Alphabet()
    with pytest.raises(AttributeError):
        a.other = 1
    with pytest.raises(TypeError):
        weakref.ref(a)


def test_unhashable(Alphabet):
    a = Alphabet()
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    assert Alphabet.__hash__ is None


# --- the type ---------------------------------------------------------------


def test_type_names(Alphabet):
    assert (Alphabet.__module__, Alphabet.__name__, Alphabet.__qualname__) == (
        "zem.alphabet",
        "Alphabet",
        "Alphabet",
    )


@pytest.mark.parametrize(
    "change",
    [
        lambda T: setattr(T, "x", 1),
        lambda T: setattr(T, "get_symbol", None),
        lambda T: delattr(T, "add_symbol"),
        lambda T: setattr(T, "__reduce__", None),
    ],
    ids=["new", "replace", "delete", "reduce"],
)
def test_type_is_immutable(Alphabet, change):
    before = dict(vars(Alphabet))
    with pytest.raises(TypeError, match="immutable type"):
        change(Alphabet)
    assert dict(vars(Alphabet)) == before


@pytest.mark.parametrize("name", ["__reduce__", "__reduce_ex__"])
def test_reduction_is_objects(Alphabet, name):
    assert getattr(Alphabet, name) is getattr(object, name)
    assert name not in vars(Alphabet)


@pytest.mark.parametrize("name, args", METHOD_CALLS, ids=[n for n, _ in METHOD_CALLS])
def test_method_qualname(Alphabet, name, args):
    assert getattr(Alphabet, name).__qualname__ == "Alphabet." + name
    assert vars(Alphabet)[name] is getattr(Alphabet, name)


@pytest.mark.parametrize("name, args", METHOD_CALLS, ids=[n for n, _ in METHOD_CALLS])
@pytest.mark.parametrize("first", [object(), None, {}, []], ids=["object", "None", "dict", "list"])
def test_method_refuses_foreign_instance(Alphabet, name, args, first):
    with pytest.raises(TypeError):
        getattr(Alphabet, name)(first, *args(Alphabet))
    if isinstance(first, (dict, list)):
        assert not first


@pytest.mark.parametrize("name, args", METHOD_CALLS, ids=[n for n, _ in METHOD_CALLS])
def test_method_accepts_subclass_instance(Alphabet, name, args):
    getattr(Alphabet, name)(type("Sub", (Alphabet,), {})(), *args(Alphabet))
