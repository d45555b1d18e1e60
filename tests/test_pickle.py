import concurrent.futures
import copy
import multiprocessing
import os
import pickle

import pytest

import pool_worker
from conftest import fields

# conftest has imported the module already, with its expected warning.
from zem.alphabet import Alphabet


class Sub(Alphabet):
    # At module level, so that pickle finds it by name.
    pass


def _filled(a):
    for s in ("x", 2, ("t", 1), frozenset({3}), None):
        a.add_symbol(s)


def _cleared(a):
    a.indexes = None
    del a.symbols


def _inconsistent(a):
    a.__setstate__((-3, {"k": 7}, []))


SHAPES = {
    "empty": lambda a: None,
    "filled": _filled,
    "cleared": _cleared,
    "inconsistent": _inconsistent,
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol, shape):
    a = Alphabet()
    SHAPES[shape](a)
    b = pickle.loads(pickle.dumps(a, protocol))
    assert type(b) is Alphabet
    assert fields(b) == fields(a)
    assert b == a
    if a.indexes is not None:
        assert b.indexes is not a.indexes
    if a.symbols is not None:
        assert b.symbols is not a.symbols


def test_loaded_alphabet_keeps_numbering():
    a = Alphabet()
    _filled(a)
    b = pickle.loads(pickle.dumps(a))
    assert [b.get_index(s) for s in a.symbols] == list(range(a.length))
    assert b.add_symbol("new") == a.length
    assert a.get_index("new") == -1


@pytest.mark.parametrize("protocol", [0, 1])
def test_old_protocols_refused(protocol):
    with pytest.raises(TypeError):
        pickle.dumps(Alphabet(), protocol)


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_subclass_pickles_as_subclass(protocol):
    s = Sub()
    _filled(s)
    t = pickle.loads(pickle.dumps(s, protocol))
    assert type(t) is Sub
    assert fields(t) == fields(s)


def test_copy_shares_containers_but_not_length():
    a = Alphabet()
    a.add_symbol("x")
    c = copy.copy(a)
    assert type(c) is Alphabet and c is not a
    assert c.indexes is a.indexes
    assert c.symbols is a.symbols
    assert c.add_symbol("y") == 1
    assert (c.length, a.length) == (2, 1)
    assert a.indexes == {"x": 0, "y": 1}
    assert a.symbols == ["x", "y"]
    # a does not know it has a second symbol and gives the index out again.
    assert a.add_symbol("z") == 1


def test_deepcopy_has_containers_of_its_own():
    a = Alphabet()
    _filled(a)
    d = copy.deepcopy(a)
    assert type(d) is Alphabet
    assert fields(d) == fields(a)
    assert d.indexes is not a.indexes
    assert d.symbols is not a.symbols
    d.add_symbol("only in d")
    assert a.get_index("only in d") == -1
    assert a.length == d.length - 1


def test_copies_of_subclass():
    s = Sub()
    s.add_symbol("x")
    assert type(copy.copy(s)) is Sub
    assert type(copy.deepcopy(s)) is Sub


def test_deepcopy_keeps_symbols_shared_between_containers():
    a = Alphabet()
    key = ("k",)
    a.add_symbol(key)
    d = copy.deepcopy(a)
    # One memo for the whole state: the dict key and the list item stay one object.
    (dkey,) = d.indexes
    assert dkey is d.symbols[0]


def test_pool_workers_receive_and_encode():
    # Spawned children rebuild sys.path from this process, so they can import
    # the worker module from the tests directory.
    a = Alphabet()
    for t in "the quick brown fox".split():
        a.add_symbol(t)
    batches = ["the fox jumps".split(), "over the lazy dog".split(), "quick quick".split(), []]

    expected = []
    for tokens in batches:
        mine = copy.deepcopy(a)
        expected.append((mine, [mine.add_symbol(t) for t in tokens]))

    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        echoed = pool.submit(pool_worker.echo, a).result(timeout=120)
        results = list(pool.map(pool_worker.encode, [a] * len(batches), batches, timeout=120))

    assert type(echoed) is Alphabet
    assert echoed == a
    for (pid, theirs, codes), (mine, my_codes) in zip(results, expected):
        assert pid != os.getpid()
        assert codes == my_codes
        assert theirs == mine
    # The parent's alphabet went out as a copy and is untouched.
    assert a.length == 4
