import sys
import types

import pytest

from conftest import alphabet_of, assert_one_entry, entry_names, innermost_frame, run_module

REPR = "zem.alphabet.Alphabet.__repr__"
IS_EQUAL = "zem.alphabet.Alphabet.__is_equal__"
RICHCMP = "zem.alphabet.Alphabet.__richcmp__"


# --------------------------------------------------------------------------
# Text form


def _cleared(a):
    a.indexes = None
    del a.symbols


def _negative(a):
    a.length = -5


def _lowest(a):
    a.length = -2147483648


def _inconsistent(a):
    a.length = 3


def _contains_itself(a):
    a.symbols.append(a)


def _braces(a):
    # A value's own braces must not be taken for placeholders.
    a.add_symbol("{}")
    a.add_symbol("{0}")


@pytest.mark.parametrize(
    "prepare, text",
    [
        (lambda a: None, "{length: 0, indexes: {}, symbols: []}"),
        (lambda a: a.add_symbol("x"), "{length: 1, indexes: {'x': 0}, symbols: ['x']}"),
        (
            lambda a: [a.add_symbol(s) for s in ("b", 2, ("t",), "b")],
            "{length: 3, indexes: {'b': 0, 2: 1, ('t',): 2}, symbols: ['b', 2, ('t',)]}",
        ),
        (_cleared, "{length: 0, indexes: None, symbols: None}"),
        (_negative, "{length: -5, indexes: {}, symbols: []}"),
        (_lowest, "{length: -2147483648, indexes: {}, symbols: []}"),
        (_inconsistent, "{length: 3, indexes: {}, symbols: []}"),
        (_braces, "{length: 2, indexes: {'{}': 0, '{0}': 1}, symbols: ['{}', '{0}']}"),
        (_contains_itself, "{length: 0, indexes: {}, symbols: [{length: 0, indexes: {}, symbols: [...]}]}"),
    ],
    ids=["empty", "one", "several", "cleared", "negative", "lowest", "inconsistent", "braces", "recursive"],
)
def test_text_form(Alphabet, prepare, text):
    a = Alphabet()
    prepare(a)
    assert repr(a) == text
    assert str(a) == text
    assert a.__repr__() == text
    assert f"{a}" == text


def test_text_form_of_subclass_is_the_same(Alphabet):
    class Sub(Alphabet):
        pass

    s = Sub()
    s.add_symbol("x")
    assert repr(s) == "{length: 1, indexes: {'x': 0}, symbols: ['x']}"


def test_failing_symbol_repr(Alphabet):
    error = ZeroDivisionError("no repr")

    class Bad:
        def __repr__(self):
            raise error

    a = alphabet_of(Alphabet, Bad())
    for show in (repr, str):
        error.__traceback__ = None
        with pytest.raises(ZeroDivisionError) as info:
            show(a)
        assert info.value is error
        assert_one_entry(info.value, REPR, others=True)
        # The symbol's own frame stays the innermost one.
        assert innermost_frame(info.value).tb_frame.f_code.co_name == "__repr__"


def test_repr_leaves_references_as_they_were(Alphabet):
    a = alphabet_of(Alphabet, "x")
    d, l = a.indexes, a.symbols
    before = sys.getrefcount(d), sys.getrefcount(l)
    for _ in range(10):
        repr(a)
    assert (sys.getrefcount(d), sys.getrefcount(l)) == before


# A symbol whose repr rebuilds the alphabet being printed (children/hostile_scenarios.py).
# The old containers have no other owner, so the text form must keep them
# alive itself.
@pytest.mark.parametrize(
    "action, after",
    [
        ("clear", "1 None None"),
        ("replace", "1 {} []"),
        ("setstate", "9 None None"),
        ("length", "42 {'k': 1} ['k']"),
    ],
    ids=["clear", "replace", "setstate", "length"],
)
def test_repr_survives_fields_replaced_by_a_symbol(action, after):
    proc = run_module("hostile_scenarios", "repr: a symbol replaces the fields", action)
    lines = proc.stdout.splitlines()
    assert lines == ["{length: 1, indexes: {H: 0}, symbols: [H]}", after]


# --------------------------------------------------------------------------
# __is_equal__


class Probe:
    """An object with the given attributes that logs which ones are read."""

    def __init__(self, **attrs):
        object.__setattr__(self, "_attrs", attrs)
        object.__setattr__(self, "read", [])

    def __getattr__(self, name):
        self.read.append(name)
        try:
            return self._attrs[name]
        except KeyError:
            raise AttributeError(name) from None


@pytest.mark.parametrize(
    "attrs, expected, read",
    [
        ({"length": 0}, False, ["length"]),
        ({"length": 2, "indexes": {"x": 0}}, False, ["length"]),
        ({"length": 1, "indexes": {"y": 0}}, False, ["length", "indexes"]),
        ({"length": 1, "indexes": {"x": 0}, "symbols": ["y"]}, False, ["length", "indexes", "symbols"]),
        ({"length": 1, "indexes": {"x": 0}, "symbols": ["x"]}, True, ["length", "indexes", "symbols"]),
        ({"length": 1.0, "indexes": {"x": 0.0}, "symbols": ("x",)}, False, ["length", "indexes", "symbols"]),
        ({"length": 1.0, "indexes": {"x": 0.0}, "symbols": ["x"]}, True, ["length", "indexes", "symbols"]),
    ],
    ids=["length-only", "length-differs", "indexes-differ", "symbols-differ", "all-equal", "tuple", "floats"],
)
def test_is_equal_reads_only_what_it_needs(Alphabet, attrs, expected, read):
    a = alphabet_of(Alphabet, "x")
    other = Probe(**attrs)
    assert a.__is_equal__(other) is expected
    assert other.read == read


@pytest.mark.parametrize(
    "attrs, read",
    [
        ({}, ["length"]),
        ({"length": 1}, ["length", "indexes"]),
        ({"length": 1, "indexes": {"x": 0}}, ["length", "indexes", "symbols"]),
    ],
)
def test_is_equal_missing_attribute(Alphabet, attrs, read):
    a = alphabet_of(Alphabet, "x")
    other = Probe(**attrs)
    with pytest.raises(AttributeError) as info:
        a.__is_equal__(other)
    assert info.value.args == (read[-1],)
    assert other.read == read
    assert_one_entry(info.value, IS_EQUAL, others=True)


def test_is_equal_with_namespace(Alphabet):
    a = alphabet_of(Alphabet, "x", "y")
    ns = types.SimpleNamespace(length=2, indexes={"x": 0, "y": 1}, symbols=["x", "y"])
    assert a.__is_equal__(ns) is True
    assert a.__is_equal__(other=ns) is True
    assert (a == ns) is True
    assert (a != ns) is False
    ns.symbols = ["y", "x"]
    assert a.__is_equal__(ns) is False


def test_is_equal_with_cleared_fields(Alphabet):
    a = Alphabet()
    a.indexes = None
    a.symbols = None
    assert a.__is_equal__(types.SimpleNamespace(length=0, indexes=None, symbols=None)) is True
    assert a.__is_equal__(types.SimpleNamespace(length=0, indexes={}, symbols=None)) is False


class Verdict:
    """A comparison result with a chosen truth value (or a failing one)."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        if isinstance(self.truth, BaseException):
            raise self.truth
        return self.truth


class Field:
    """A field value whose equality answers with a given object."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = 0

    def __eq__(self, other):
        self.calls += 1
        return self.answer

    __hash__ = None


def test_is_equal_returns_the_first_false_result(Alphabet):
    a = alphabet_of(Alphabet, "x")
    falsy = Verdict(False)
    other = Probe(length=Field(falsy))
    assert a.__is_equal__(other) is falsy
    assert (a == other) is falsy
    assert (a != other) is True
    assert other.read == ["length", "length", "length"]

    falsy = Verdict(False)
    other = Probe(length=Field(Verdict(True)), indexes=Field(falsy))
    assert a.__is_equal__(other) is falsy
    assert other.read == ["length", "indexes"]


def test_is_equal_returns_the_third_result_untested(Alphabet):
    a = alphabet_of(Alphabet, "x")
    # Its truth value cannot even be taken: the result is passed on as it is.
    third = Verdict(RuntimeError("no truth"))
    other = Probe(length=1, indexes={"x": 0}, symbols=Field(third))
    assert a.__is_equal__(other) is third
    assert (a == other) is third
    with pytest.raises(RuntimeError, match="no truth") as info:
        a != other
    assert_one_entry(info.value, RICHCMP, others=True)


@pytest.mark.parametrize("field", ["length", "indexes"])
def test_is_equal_truth_value_failure(Alphabet, field):
    a = alphabet_of(Alphabet, "x")
    error = RuntimeError("no truth")
    attrs = {"length": 1, "indexes": {"x": 0}, "symbols": ["x"]}
    attrs[field] = Field(Verdict(error))
    with pytest.raises(RuntimeError) as info:
        a.__is_equal__(Probe(**attrs))
    assert info.value is error
    assert_one_entry(info.value, IS_EQUAL, others=True)


def test_is_equal_comparison_failure(Alphabet):
    error = LookupError("cmp")

    class Raising:
        def __eq__(self, other):
            raise error

        __hash__ = None

    a = Alphabet()
    with pytest.raises(LookupError) as info:
        a.__is_equal__(Probe(length=0, indexes={}, symbols=Raising()))
    assert info.value is error
    assert_one_entry(info.value, IS_EQUAL, others=True)
    error.__traceback__ = None
    with pytest.raises(LookupError) as info:
        a == Probe(length=Raising())
    assert entry_names(info.value).count(IS_EQUAL) == 1
    assert entry_names(info.value).count(RICHCMP) == 1


def test_is_equal_truth_of_none_is_false(Alphabet):
    a = Alphabet()
    other = Probe(length=Field(None))
    assert a.__is_equal__(other) is None
    assert other.read == ["length"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__is_equal__() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, "__is_equal__() takes exactly 1 positional argument (2 given)"),
        ((1, 2), {"other": 3}, "__is_equal__() takes exactly 1 positional argument (2 given)"),
        ((), {"x": 1}, "__is_equal__() got an unexpected keyword argument 'x'"),
        ((1,), {"other": 1}, "__is_equal__() got multiple values for keyword argument 'other'"),
    ],
)
def test_is_equal_binding(Alphabet, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Alphabet().__is_equal__(*args, **kwargs)
    assert str(info.value) == message
    assert_one_entry(info.value, IS_EQUAL, others=True)


# --------------------------------------------------------------------------
# == and !=


def test_fresh_alphabets_are_equal(Alphabet):
    a, b = Alphabet(), Alphabet()
    assert (a == b) is True
    assert (a != b) is False
    assert (a == a) is True
    assert (a != a) is False


def test_same_symbols_in_same_order_are_equal(Alphabet):
    a = alphabet_of(Alphabet, "x", 1, ("t",))
    b = alphabet_of(Alphabet, "x", 1, ("t",))
    assert (a == b) is True
    assert (a != b) is False


def test_insertion_order_matters(Alphabet):
    a = alphabet_of(Alphabet, "x", "y")
    b = alphabet_of(Alphabet, "y", "x")
    assert (a == b) is False
    assert (a != b) is True
    assert a.__is_equal__(b) is False


def test_lengths_alone_can_differ(Alphabet):
    a, b = Alphabet(), Alphabet()
    b.length = 1
    assert (a == b) is False
    assert (a != b) is True


def test_self_is_read_at_each_step(Alphabet):
    # Each of self's fields is read when its comparison comes, after the
    # other object's attribute of that step.
    a = alphabet_of(Alphabet, "x")
    old = a.indexes, a.symbols  # kept alive: only the order of reads is tested here

    class Moving:
        length = 1

        @property
        def indexes(self):
            a.indexes = {"changed": 0}
            return {"changed": 0}

        @property
        def symbols(self):
            a.symbols = ["changed"]
            return ["changed"]

    assert a.__is_equal__(Moving()) is True
    assert old == ({"x": 0}, ["x"])


@pytest.mark.parametrize(
    "verdict",
    [True, False, None, 0, 1, "", "yes", Verdict(True), Verdict(False)],
    ids=["True", "False", "None", "0", "1", "empty", "yes", "truthy", "falsy"],
)
def test_subclass_override_decides(Alphabet, verdict):
    class Sub(Alphabet):
        def __is_equal__(self, other):
            self.seen = other
            return verdict

    a, b = Sub(), Alphabet()
    assert (a == b) is verdict
    assert a.seen is b
    assert (a != b) is (not verdict)
    # Python lets the subclass on the right answer first.
    assert (b == a) is verdict


def test_override_raising_passes_through(Alphabet):
    error = KeyError("mine")

    class Sub(Alphabet):
        def __is_equal__(self, other):
            raise error

    for compare in (lambda a: a == 1, lambda a: a != 1):
        error.__traceback__ = None
        with pytest.raises(KeyError) as info:
            compare(Sub())
        assert info.value is error
        assert_one_entry(info.value, RICHCMP, others=True)


@pytest.mark.parametrize("other", [5, None, "abc", object()], ids=["int", "None", "str", "object"])
def test_comparing_with_a_non_alphabet_raises(Alphabet, other):
    a = Alphabet()
    for compare in (lambda: a == other, lambda: a != other, lambda: other == a, lambda: other != a):
        with pytest.raises(AttributeError, match="length") as info:
            compare()
        assert_one_entry(info.value, RICHCMP, others=True)
        assert_one_entry(info.value, IS_EQUAL, others=True)


def test_not_equal_never_defers_to_the_other_operand(Alphabet):
    class Other:
        length, indexes, symbols = 0, {}, []
        calls = []

        def __eq__(self, other):
            self.calls.append("eq")
            return NotImplemented

        def __ne__(self, other):
            self.calls.append("ne")
            return "from other"

        def __gt__(self, other):
            self.calls.append("gt")
            return "from other"

    a = Alphabet()
    assert a.__ne__(Other()) is False
    assert (a != Other()) is False
    with pytest.raises(AssertionError):
        a < Other()
    assert Other.calls == []


def test_unhashable(Alphabet):
    a = Alphabet()
    assert Alphabet.__hash__ is None
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        {a: 1}


# --------------------------------------------------------------------------
# Ordering


ORDERINGS = {
    "<": lambda x, y: x < y,
    "<=": lambda x, y: x <= y,
    ">": lambda x, y: x > y,
    ">=": lambda x, y: x >= y,
}


@pytest.mark.parametrize("op", ORDERINGS)
@pytest.mark.parametrize("other", ["alphabet", 5, None], ids=["alphabet", "int", "None"])
def test_ordering_refused(Alphabet, op, other):
    a = Alphabet()
    b = Alphabet() if other == "alphabet" else other
    for left, right in ((a, b), (b, a)):
        with pytest.raises(AssertionError) as info:
            ORDERINGS[op](left, right)
        assert type(info.value) is AssertionError
        assert info.value.args == ()
        assert str(info.value) == ""
        assert_one_entry(info.value, RICHCMP, others=True)


@pytest.mark.parametrize("dunder", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_wrappers_refuse_too(Alphabet, dunder):
    with pytest.raises(AssertionError):
        getattr(Alphabet(), dunder)(5)


def test_ordering_under_optimisation():
    proc = run_module("fresh", "ordering-under-optimisation", flags=("-O",))
    assert proc.stdout.splitlines() == [repr([None] * 11), "True False False", "AttributeError"]


# --------------------------------------------------------------------------
# Comparison code that rebuilds the alphabets being compared

# A symbol's __eq__ rebuilds both alphabets (children/hostile_scenarios.py) while their
# indexes are compared ("dict") or, those made equal and empty first, their
# symbols ("list").
@pytest.mark.parametrize(
    "step, rebuild, printed",
    [
        # Rebuilt during the dict comparison: the symbols step sees the new
        # lists, which are equal (None == None, ["other"] == ["other"]).
        ("dict", "clear", ["True", "1 None None"]),
        ("dict", "replace", ["True", "1 {} ['other']"]),
        # The lengths were compared before the rebuild and are not looked at again.
        ("dict", "setstate", ["True", "5 {} []"]),
        # Rebuilt during the list comparison, the last step.
        ("list", "clear", ["True", "1 None None"]),
        ("list", "replace", ["True", "1 {} ['other']"]),
    ],
    ids=["dict-clear", "dict-replace", "dict-setstate", "list-clear", "list-replace"],
)
def test_equality_survives_fields_replaced_mid_comparison(step, rebuild, printed):
    proc = run_module("hostile_scenarios", "equality: fields replaced mid-comparison", step, rebuild)
    assert proc.stdout.splitlines() == printed


def test_equality_survives_other_replaced_by_attribute_read():
    # The other alphabet's container is dropped by its owner while it is
    # being compared.
    proc = run_module("hostile_scenarios", "equality: the other alphabet replaced by an attribute read")
    assert proc.stdout.split() == ["False", "None"]
