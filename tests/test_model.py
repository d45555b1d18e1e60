"""The real Alphabet and the reference model in tests/model.py, driven side by
side through the same random operations.

After every step the results, the raised exception (type, text, traceback
entries), the warnings, and all three fields of every alphabet must agree. The
containers are compared by value and by sharing: each real container has one
model twin, so an alphabet whose real dict is another's must have the same
relation on the model side.

Profiles: "ci" (default), "long", and "short" (for the legs that repeat the
suite on other interpreters or modes), chosen with ZEM_HYPOTHESIS_PROFILE.
"""

import array
import copy
import fractions
import operator
import os
import pickle
import random
import types
import warnings

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, rule, run_state_machine_as_test

import conftest
import model

CI = settings(
    max_examples=2000,
    stateful_step_count=50,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)
LONG = settings(CI, max_examples=20000)
SHORT = settings(CI, max_examples=300)
settings.register_profile("ci", CI)
settings.register_profile("long", LONG)
settings.register_profile("short", SHORT)
PROFILES = {"ci": CI, "long": LONG, "short": SHORT}

FILE = "zem/alphabet"


# ---------------------------------------------------------------------------
# Values. Every helper has a value repr and value equality, so that texts and
# contents still agree after pickling or deep copying made new instances.


class IntLike:
    """__int__ returns a fixed object."""

    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result

    def __eq__(self, other):
        return type(other) is IntLike and canon(self.result) == canon(other.result)

    def __hash__(self):
        return hash(repr(self))

    def __repr__(self):
        return f"IntLike({self.result!r})"


class RaisingInt:
    def __int__(self):
        raise ValueError("no int here")

    def __eq__(self, other):
        return type(other) is RaisingInt

    def __hash__(self):
        return 17

    def __repr__(self):
        return "RaisingInt()"


class IndexOnly:
    def __index__(self):
        return 1

    def __eq__(self, other):
        return type(other) is IndexOnly

    def __hash__(self):
        return 19

    def __repr__(self):
        return "IndexOnly()"


class IntSub(int):
    """Its own value counts, not what __int__ says."""

    def __int__(self):
        return 5


class Collide:
    """Distinct symbols with one hash: lookups run __eq__."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return type(other) is Collide and self.n == other.n

    def __repr__(self):
        return f"Collide({self.n})"


class TaggedAlphabet(conftest.alphabet_module.Alphabet):
    """A subclass whose __is_equal__ wraps the inherited one: == and != must
    reach it by name."""

    def __is_equal__(self, other):
        return ("tagged", super().__is_equal__(other))


class TaggedModel(model.Alphabet):
    def is_equal(self, other):
        return ("tagged", super().is_equal(other))


class DictSub(dict):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class StrKey(str):
    """A keyword name of a str subclass; equality is str's."""


class StopSub(StopIteration):
    pass


class Feed:
    """An iterator over fixed items that counts what was taken from it, then
    ends with StopIteration, a subclass of it, or another exception."""

    def __init__(self, items, end=StopIteration):
        self.items = list(items)
        self.end = end
        self.taken = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.taken < len(self.items):
            self.taken += 1
            return self.items[self.taken - 1]
        if self.end is StopIteration:
            raise StopIteration
        raise self.end("feed ends")


def canon(x):
    """A comparable image of a value that tells 1, 1.0 and True apart."""
    t = type(x)
    if t is model._Candidate:
        return ("int", int(x))  # the model's stand-in for a candidate index
    if t is dict:
        return ("dict", tuple((canon(k), canon(v)) for k, v in x.items()))
    if t in (list, tuple, DictSub, ListSub, TupleSub):
        return (t.__name__, tuple(canon(e) for e in (x.items() if isinstance(x, dict) else x)))
    if t is float and x != x:
        return ("float", "nan")
    if t is frozenset:
        return ("frozenset", tuple(sorted(map(repr, x))))
    return (t.__qualname__, x)


NAN = float("nan")
SYMBOLS = [
    "a", "b", "c", "", "a" * 40, 0, 1, 2, -1, 2**40, 1.0, 0.0, 2.5, True, False, None, NAN,
    (1, 2), (1, 2.0), (), frozenset({1}), b"a", Collide(1), Collide(2),
]  # fmt: skip
UNHASHABLE = [[], {}, {1}]
# What indexes may map a symbol to, beyond what add_symbol stores.
VALUES = [
    0, 1, 2, 3, -1, 5, 2**31 - 1, 2**31, 2**63, "7", 2.5, True, None,
    IntLike(2), IntLike(True), IntLike("x"), IntSub(3), RaisingInt(),
]  # fmt: skip
INDEXES = [
    0, 1, 2, 3, 4, -1, -3, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**63, -(2**63) - 1,
    True, False, 2.9, -2.9, NAN, float("inf"), "1", None, 1j, fractions.Fraction(7, 2),
    IntLike(1), IntLike(-2), IntLike(True), IntLike(IntSub(4)), IntLike("s"), IntLike(2**40),
    IntSub(1), IndexOnly(), RaisingInt(), [],
]  # fmt: skip


FORMS = {
    # Ways of calling a one-parameter method: (args, kwargs) from (param, x).
    "pos": lambda p, x: ((x,), {}),
    "kw": lambda p, x: ((), {p: x}),
    "none": lambda p, x: ((), {}),
    "two": lambda p, x: ((x, x), {}),
    "two_kw": lambda p, x: ((x, x), {p: x}),
    "pos_kw": lambda p, x: ((x,), {p: x}),
    "bad": lambda p, x: ((), {"bogus": x}),
    "pos_bad": lambda p, x: ((x,), {"bogus": x}),
    "kw_bad": lambda p, x: ((), {p: x, "bogus": x}),
    "bad_kw": lambda p, x: ((), {"bogus": x, p: x}),
    "sub": lambda p, x: ((), {StrKey(p): x}),
    "sub_bad": lambda p, x: ((), {StrKey("zz" + p): x}),
    "pos_sub": lambda p, x: ((x,), {StrKey(p): x}),
}
# Mostly well-formed calls, so that the alphabets grow.
FORM_CHOICES = ["pos"] * 10 + ["kw"] * 3 + list(FORMS)
GETSTATE_CALLS = [((), {})] * 4 + [((1,), {}), ((), {"x": 1}), ((1,), {"x": 1}), ((), {StrKey("state"): 1})]
STATE_SHAPES = ["tuple", "list", "tuplesub", "listsub", "gen", "feed", "feed_raise", "feed_stopsub"]
STATE_SCALARS = [None, 5, "abc", "", b"xyz", {3: 0, None: 0, "x": 0}]
WRONG_CONTAINERS = [(), (1, 2), DictSub(), ListSub(), "abc", 5]
MAX_ALPHABETS = 4


class Draw:
    """The choices of one step, made from one seed that Hypothesis draws: one
    small draw per step keeps the engine's share of the run time low."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def below(self, n):
        return self.rng.randrange(n)

    def form(self):
        return FORMS[self.pick(FORM_CHOICES)]

    def symbol(self):
        r = self.rng.random()
        if r < 0.08:
            return self.pick(UNHASHABLE)
        # A few common symbols, so that known symbols come back often.
        return self.pick(SYMBOLS[:6] if r < 0.5 else SYMBOLS)

    def hashable(self):
        return self.pick(SYMBOLS)

    def items(self, most=4):
        return [(self.hashable(), self.pick(VALUES)) for _ in range(self.below(most + 1))]

    def elements(self, most=4):
        return [self.hashable() for _ in range(self.below(most + 1))]

    def container(self):
        kind = self.pick(["none", "dict", "dict", "list", "list", "share", "share", "wrong"])
        if kind == "dict":
            return ("dict", self.items())
        if kind == "list":
            return ("list", self.elements())
        if kind == "share":
            return ("share", self.below(MAX_ALPHABETS), self.pick(["indexes", "symbols"]))
        if kind == "wrong":
            return ("wrong", self.pick(WRONG_CONTAINERS))
        return ("none",)

    def element(self):
        return ("int", self.pick(INDEXES)) if self.below(3) == 0 else self.container()

    def state(self):
        kind = self.pick(["getstate", "good", "good", "seq", "seq", "scalar"])
        if kind == "getstate":
            return ("getstate", self.below(MAX_ALPHABETS))
        if kind == "good":
            indexes = ("dict", self.items()) if self.below(5) else ("none",)
            symbols = ("list", self.elements()) if self.below(5) else ("none",)
            return ("good", self.pick([0, 1, 2, 3, 5, -1, True, 2.5]), indexes, symbols)
        if kind == "seq":
            return ("seq", self.pick(STATE_SHAPES), [self.element() for _ in range(self.below(6))])
        return ("scalar", self.pick(STATE_SCALARS))

    def mutation(self):
        op = self.pick(["dict_set", "dict_del", "clear", "append", "pop", "set0"])
        return (op, self.hashable(), self.pick(VALUES))


COUNTS = {"examples": 0, "steps": 0}


def zem_entries(exc):
    names = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == FILE:
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = call(), None
        except Exception as exc:
            result, error = None, exc
    return result, error, [(w.category, str(w.message)) for w in caught]


def _apply_mutation(container, change):
    op, key, value = change
    if isinstance(container, dict):
        if op == "dict_set":
            container[key] = value
        elif op == "dict_del":
            container.pop(key, None)
        elif op == "clear":
            container.clear()
    elif op == "append":
        container.append(key)
    elif op == "pop":
        container.pop()
    elif op == "set0":
        container[0] = key
    elif op == "clear":
        container.clear()


class AlphabetMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        COUNTS["examples"] += 1
        self.Alphabet = conftest.alphabet_module.Alphabet
        # id of a real container -> (real container, its model twin); holding
        # both keeps the ids unique for the whole example.
        self.twins = {}
        self.pairs = []
        self.history = []
        self.add_pair(self.Alphabet(), model.Alphabet(), fresh=True)

    # -- bookkeeping

    def add_pair(self, real, mine, fresh):
        if fresh:
            for name in ("indexes", "symbols"):
                r = getattr(real, name)
                if r is not None:
                    assert id(r) not in self.twins, f"new alphabet reuses a {name} container"
                    self.twins[id(r)] = (r, getattr(mine, name))
        if len(self.pairs) < MAX_ALPHABETS:
            self.pairs.append((real, mine))
        else:
            self.pairs[-1] = (real, mine)

    def pair(self, k):
        k %= len(self.pairs)
        return k, *self.pairs[k]

    def twin_of(self, real):
        entry = self.twins.get(id(real))
        return None if entry is None else entry[1]

    def build_container(self, desc):
        kind = desc[0]
        if kind == "none":
            return None, None
        if kind == "dict":
            real, mine = dict(desc[1]), dict(desc[1])
        elif kind == "list":
            real, mine = list(desc[1]), list(desc[1])
        elif kind == "share":
            _, r, m = self.pair(desc[1])
            return getattr(r, desc[2]), getattr(m, desc[2])
        else:  # a value of a refused type, the same object for both
            return desc[1], desc[1]
        self.twins[id(real)] = (real, mine)
        return real, mine

    def build_state(self, desc):
        """Returns (real state, model state, the two feeds if any)."""
        kind = desc[0]
        if kind == "getstate":
            _, r, m = self.pair(desc[1])
            return r.__getstate__(), m.getstate(), None
        if kind == "scalar":
            return desc[1], desc[1], None
        if kind == "good":
            parts = [(desc[1], desc[1]), self.build_container(desc[2]), self.build_container(desc[3])]
            shape = "tuple"
        else:
            shape = desc[1]
            parts = [(e[1], e[1]) if e[0] == "int" else self.build_container(e) for e in desc[2]]
        states = []
        for side in (0, 1):
            items = [p[side] for p in parts]
            if shape == "tuple":
                states.append(tuple(items))
            elif shape == "list":
                states.append(list(items))
            elif shape == "tuplesub":
                states.append(TupleSub(items))
            elif shape == "listsub":
                states.append(ListSub(items))
            elif shape == "gen":
                states.append(x for x in items)
            else:
                end = {"feed": StopIteration, "feed_raise": KeyError, "feed_stopsub": StopSub}[shape]
                states.append(Feed(items, end))
        feeds = states if isinstance(states[0], Feed) else None
        return states[0], states[1], feeds

    # -- comparison

    def same(self, real, mine, what):
        if type(mine) is model._Candidate:
            mine = int(mine)
        assert type(real) is type(mine), f"{what}: {type(real)} vs {type(mine)}"
        if type(real) in (dict, list):
            twin = self.twin_of(real)
            if twin is not None:
                assert twin is mine, f"{what}: container is not the model's twin"
                return
        if type(real) is tuple:
            assert len(real) == len(mine), what
            for i, (r, m) in enumerate(zip(real, mine)):
                self.same(r, m, f"{what}[{i}]")
            return
        assert canon(real) == canon(mine), f"{what}: {real!r} vs {mine!r}"

    def check(self, what, real_call, model_call):
        self.history.append(what)
        r_result, r_error, r_warnings = outcome(real_call)
        m_result, m_error, m_warnings = outcome(model_call)
        if (r_error is None) != (m_error is None):
            raise AssertionError(f"{what}: real {r_error!r} / {r_result!r}, model {m_error!r} / {m_result!r}")
        if r_error is not None:
            assert type(r_error) is type(m_error), f"{what}: {r_error!r} vs {m_error!r}"
            assert str(r_error) == str(m_error), f"{what}: {r_error!r} vs {m_error!r}"
            assert zem_entries(r_error) == model.entries_of(m_error), (
                f"{what}: {r_error!r}: entries {zem_entries(r_error)} vs {model.entries_of(m_error)}"
            )
        else:
            self.same(r_result, m_result, what)
        assert r_warnings == m_warnings, f"{what}: warnings {r_warnings} vs {m_warnings}"
        return r_result, m_result

    def fields_agree(self):
        for n, real, mine in ((n, *p) for n, p in enumerate(self.pairs)):
            assert real.length == mine.length, f"a{n}: length {real.length} vs {mine.length}"
            for name, kind in (("indexes", dict), ("symbols", list)):
                r, m = getattr(real, name), getattr(mine, name)
                if r is None:
                    assert m is None, f"a{n}: {name} None vs {m!r}"
                    continue
                assert type(r) is kind, f"a{n}: {name} holds a {type(r)}"
                assert self.twin_of(r) is m, f"a{n}: {name} is not shared as in the model"
                assert canon(r) == canon(m), f"a{n}: {name} {r!r} vs {m!r}"

    # -- operations, each deciding its arguments from the step's draw

    def op_new_alphabet(self, d):
        if d.below(3):
            self.history.append("new alphabet")
            self.add_pair(self.Alphabet(1, 2, key=3), model.Alphabet(), fresh=True)  # arguments are ignored
        else:
            self.history.append("new tagged alphabet")
            self.add_pair(TaggedAlphabet(), TaggedModel(), fresh=True)

    def _call(self, d, method, model_method, param, x):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        args, kwargs = d.form()(param, x)
        self.check(
            f"a{k}.{method}(*{args!r}, **{kwargs!r})",
            lambda: getattr(real, method)(*args, **kwargs),
            lambda: getattr(mine, model_method)(*args, **kwargs),
        )

    def op_add_symbol(self, d):
        self._call(d, "add_symbol", "add_symbol", "symbol", d.symbol())

    def op_get_index(self, d):
        self._call(d, "get_index", "get_index", "symbol", d.symbol())

    def op_get_symbol(self, d):
        self._call(d, "get_symbol", "get_symbol", "index", d.pick(INDEXES))

    def _batch(self, d, method, param, elements, keywords=None):
        # Each side gets its own container of the same elements: callbacks may change it.
        kind = d.pick(["list", "tuple", "iter", "array"] if method == "get_symbols" else ["list", "tuple", "iter"])
        if kind == "array" and all(type(x) is int and -(2**31) <= x < 2**31 for x in elements):
            make = lambda: array.array("i", elements)  # noqa: E731
        elif kind == "tuple":
            make = lambda: tuple(elements)  # noqa: E731
        elif kind == "iter":
            make = lambda: iter(list(elements))  # noqa: E731
        else:
            make = lambda: list(elements)  # noqa: E731
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        form = d.form()
        r_args, r_kwargs = form(param, make())
        m_args, m_kwargs = form(param, make())
        if keywords:
            r_kwargs, m_kwargs = {**r_kwargs, **keywords}, {**m_kwargs, **keywords}
        self.check(
            f"a{k}.{method}({kind} {elements!r}, {form}, {keywords})",
            lambda: getattr(real, method)(*r_args, **r_kwargs),
            lambda: getattr(mine, method)(*m_args, **m_kwargs),
        )

    def op_add_symbols(self, d):
        self._batch(d, "add_symbols", "symbols", [d.symbol() for _ in range(d.below(5))])

    def op_get_indexes(self, d):
        keywords = d.pick([None, None, {"default": 0}, {"default": 7}, {"default": -1}, {"default": True},
                           {"default": IntSub(3)}, {"default": IntLike(4)}, {"default": RaisingInt()}, {"default": "x"},
                           {"default": 2**31}, {"bogus": 1}])
        self._batch(d, "get_indexes", "symbols", [d.symbol() for _ in range(d.below(5))], keywords)

    def op_get_symbols(self, d):
        self._batch(d, "get_symbols", "indexes", [d.pick(INDEXES) for _ in range(d.below(5))])

    def op_is_equal(self, d):
        _, other, mine_other = self.pair(d.below(MAX_ALPHABETS))
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        # The subclass's own method binds its arguments by Python's rules.
        call = d.form() if type(real) is self.Alphabet else FORMS[d.pick(["pos", "kw"])]
        args, kwargs = call("other", other)
        m_args = tuple(mine_other if x is other else x for x in args)
        m_kwargs = {key: mine_other for key in kwargs}
        self.check(
            f"a{k}.__is_equal__(<{len(args)} positional>, {list(kwargs)!r})",
            lambda: real.__is_equal__(*args, **kwargs),
            lambda: mine.is_equal(*m_args, **m_kwargs),
        )

    def op_set_length(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        v = d.pick(INDEXES)
        self.check(f"a{k}.length = {v!r}", lambda: setattr(real, "length", v), lambda: mine.set_length(v))

    def op_delete_field(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        name = d.pick(["length", "indexes", "symbols"])
        self.check(f"del a{k}.{name}", lambda: delattr(real, name), getattr(mine, "del_" + name))

    def op_set_container(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        name = d.pick(["indexes", "symbols"])
        desc = d.container()
        r, m = self.build_container(desc)
        self.check(f"a{k}.{name} = {desc!r}", lambda: setattr(real, name, r), lambda: getattr(mine, "set_" + name)(m))

    def op_mutate(self, d):
        # Python code changing a container that the alphabet handed out.
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        name = d.pick(["indexes", "symbols"])
        change = d.mutation()
        r = getattr(real, name)
        m = self.twin_of(r) if r is not None else None
        if m is not None:
            self.check(
                f"a{k}.{name} changed: {change!r}",
                lambda: _apply_mutation(r, change),
                lambda: _apply_mutation(m, change),
            )

    def op_setstate(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        desc = d.state()
        call = d.form() if d.below(4) == 0 else FORMS["pos"]
        r_state, m_state, feeds = self.build_state(desc)
        r_args, r_kwargs = call("state", r_state)
        m_args, m_kwargs = call("state", m_state)
        self.check(
            f"a{k}.__setstate__({desc!r}) as {[len(r_args), list(r_kwargs)]!r}",
            lambda: real.__setstate__(*r_args, **r_kwargs),
            lambda: mine.setstate(*m_args, **m_kwargs),
        )
        if feeds:
            assert feeds[0].taken == feeds[1].taken, "__setstate__ took a different number of items"

    def op_getstate(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        args, kwargs = d.pick(GETSTATE_CALLS)
        self.check(
            f"a{k}.__getstate__(*{args!r}, **{kwargs!r})",
            lambda: real.__getstate__(*args, **kwargs),
            lambda: mine.getstate(*args, **kwargs),
        )

    def op_duplicate(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        how = d.pick(["copy", "copy", "deepcopy", "deepcopy", 0, 1, 2, 3, 4, 5])
        if how == "copy":
            calls = (lambda: copy.copy(real)), mine.copy
        elif how == "deepcopy":
            calls = (lambda: copy.deepcopy(real)), mine.deepcopy
        else:
            calls = (lambda: pickle.loads(pickle.dumps(real, how))), (lambda: mine.pickled(how))
        self.history.append(f"{how} of a{k}")
        r_result, r_error, _ = outcome(calls[0])
        m_result, m_error, _ = outcome(calls[1])
        assert type(r_error) is type(m_error), f"{how}: {r_error!r} vs {m_error!r}"
        if r_error is not None:
            assert str(r_error) == str(m_error), f"{how}: {r_error!r} vs {m_error!r}"
            return
        assert type(r_result) is type(real)
        # A plain copy shares the containers, which are known twins already;
        # the others must come with containers of their own.
        self.add_pair(r_result, m_result, fresh=how != "copy")

    def op_snapshot(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        args, kwargs = d.pick(GETSTATE_CALLS)
        self.history.append(f"a{k}.snapshot(*{args!r}, **{kwargs!r})")
        r_result, r_error, _ = outcome(lambda: real.snapshot(*args, **kwargs))
        m_result, m_error, _ = outcome(lambda: mine.snapshot(*args, **kwargs))
        assert type(r_error) is type(m_error), f"snapshot: {r_error!r} vs {m_error!r}"
        if r_error is not None:
            assert str(r_error) == str(m_error), f"snapshot: {r_error!r} vs {m_error!r}"
            return
        assert type(r_result) is self.Alphabet  # of a subclass too
        self.add_pair(r_result, m_result, fresh=True)

    def op_text(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        text, _ = self.check(f"repr(a{k})", lambda: repr(real), mine.repr)
        if text is not None:
            assert str(real) == text

    def op_compare(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        k2, real2, mine2 = self.pair(d.below(MAX_ALPHABETS))
        op = d.pick([2, 2, 3, 3, 0, 1, 4, 5])
        ops = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
        self.check(f"a{k} op{op} a{k2}", lambda: ops[op](real, real2), lambda: model.compare(mine, mine2, op))

    def op_compare_foreign(self, d):
        k, real, mine = self.pair(d.below(MAX_ALPHABETS))
        ns = types.SimpleNamespace(length=d.pick([0, 1, 2, 5, 2.0]))
        if d.below(4):
            ns.indexes = dict(d.items(3))
        if d.below(4):
            ns.symbols = d.elements(3)
        how = d.pick(["eq", "ne", "is_equal", "int", "none"])
        if how == "eq":
            calls = (lambda: real == ns), (lambda: mine.richcmp(ns, model.EQ))
        elif how == "ne":
            calls = (lambda: real != ns), (lambda: mine.richcmp(ns, model.NE))
        elif how == "is_equal":
            calls = (lambda: real.__is_equal__(other=ns)), (lambda: mine.is_equal(other=ns))
        elif how == "int":
            calls = (lambda: real == 5), (lambda: mine.richcmp(5, model.EQ))
        else:
            calls = (lambda: real != None), (lambda: mine.richcmp(None, model.NE))  # noqa: E711
        self.check(f"a{k} {how} {ns!r}", *calls)

    OPS = (
        ["add_symbol"] * 6 + ["get_index"] * 2 + ["get_symbol"] * 2 + ["setstate"] * 2 + ["set_container"] * 2
        + ["add_symbols"] * 2 + ["get_indexes", "get_symbols"]
        + ["set_length", "delete_field", "mutate", "getstate", "snapshot", "duplicate", "text", "compare",
           "compare_foreign", "is_equal", "new_alphabet"]
    )  # fmt: skip

    @rule(op=st.integers(0, len(OPS) - 1), seed=st.integers(0, 2**32 - 1))
    def step(self, op, seed):
        COUNTS["steps"] += 1
        try:
            getattr(self, "op_" + self.OPS[op])(Draw(seed))
            self.fields_agree()
        except AssertionError as exc:
            steps = "\n  ".join(self.history)
            raise AssertionError(f"{exc}\nsteps of this example:\n  {steps}") from None


def test_model_agrees():
    name = os.environ.get("ZEM_HYPOTHESIS_PROFILE", "ci")
    if name not in PROFILES:
        pytest.fail(f"ZEM_HYPOTHESIS_PROFILE={name!r}: known profiles are {sorted(PROFILES)}")
    COUNTS.update(examples=0, steps=0)
    try:
        run_state_machine_as_test(AlphabetMachine, settings=PROFILES[name])
    finally:
        figure = f"model: {COUNTS['examples']} examples, {COUNTS['steps']} steps (profile {name})"
        conftest.record_figure(figure)
