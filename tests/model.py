"""A plain-Python reference model of zem.alphabet.Alphabet.

Written from the described algorithms, step by step and in the same order, so
that Python code run by a step (hashing, comparison, __int__) sees the same
intermediate state in both. Exceptions carry the traceback entries the module
would add, outermost first, in ``exc.zem_entries``.
"""

import copy
import pickle
import warnings

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
LONG_MIN, LONG_MAX = -(2**63), 2**63 - 1
QUAL = "zem.alphabet.Alphabet."
TEMPLATE = "{{length: {}, indexes: {}, symbols: {}}}"
EQ, NE = 2, 3
_HEAPTYPE = 1 << 9
_UNSET = object()


class entry:
    """Adds a traceback entry named `name` to an exception passing through."""

    def __init__(self, name):
        self.name = QUAL + name

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is not None and isinstance(exc, Exception):
            # Entries accumulate innermost first, so each outer one goes in front.
            entries = exc.__dict__.setdefault("zem_entries", [])
            entries.insert(0, self.name)
        return False


def entries_of(exc):
    return list(getattr(exc, "zem_entries", []))


def tp_name(cls):
    # What C code sees as tp_name: the bare name for classes made in Python.
    if cls.__flags__ & _HEAPTYPE or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__qualname__}"


def _from_long(value):
    if not LONG_MIN <= value <= LONG_MAX:
        raise OverflowError("Python int too large to convert to C long")
    if not INT_MIN <= value <= INT_MAX:
        raise OverflowError("value too large to convert to int")
    return value


def _int_slot(cls):
    for base in cls.__mro__:
        if "__int__" in base.__dict__:
            return base.__dict__["__int__"]
    return None


def to_c_int(value):
    if isinstance(value, int):
        # An int subclass's own value; none of its methods is called.
        return _from_long(int.__int__(value))
    slot = _int_slot(type(value))
    if slot is None:
        raise TypeError("an integer is required")
    result = slot(value)
    if type(result) is int:
        return _from_long(result)
    if isinstance(result, int):
        warnings.warn(
            f"__int__ returned non-int (type {tp_name(type(result))[:200]}).  The ability to return an "
            "instance of a strict subclass of int is deprecated, and may be removed in a future "
            "version of Python.",
            DeprecationWarning,
            stacklevel=2,
        )
        return _from_long(int.__int__(result))
    raise TypeError(f"__int__ returned non-int (type {tp_name(type(result))[:200]})")


# ---------------------------------------------------------------------------
# Argument binding


def _count_error(function, nparams, nargs):
    plural = "" if nparams == 1 else "s"
    return TypeError(f"{function[:200]}() takes exactly {nparams} positional argument{plural} ({nargs} given)")


def _text(name):
    return str.__str__(name)  # what %U shows: the str data, never a __str__ override


def _unexpected(function, key):
    return TypeError(f"{function}() got an unexpected keyword argument '{_text(key)}'")


def _multiple(function, key):
    return TypeError(f"{function}() got multiple values for keyword argument '{_text(key)}'")


def _truth(value):
    if value is True:
        return True
    if value is False or value is None:
        return False
    return bool(value)


def _match(function, params, nbound, key):
    if type(key) is str:
        hash(key)
        for p in range(nbound, len(params)):
            if params[p] == key:
                return p
        if key in params[:nbound]:
            raise _multiple(function, key)
        raise _unexpected(function, key)
    if isinstance(key, str):
        for p in range(nbound, len(params)):
            if _truth(params[p] == key):
                return p
        for p in range(nbound):
            if _truth(params[p] == key):
                raise _multiple(function, key)
        raise _unexpected(function, key)
    raise TypeError(f"{function[:200]}() keywords must be strings")


def bind(function, params, args, kwargs, keyword_only=()):
    """The bound slots: `params` by position or keyword, all required, then
    `keyword_only`, each _UNSET when not given."""
    nparams, nargs = len(params), len(args)
    if not kwargs:
        if nargs != nparams:
            raise _count_error(function, nparams, nargs)
        return list(args) + [_UNSET] * len(keyword_only)
    if nargs > nparams:
        raise _count_error(function, nparams, nargs)
    every = params + keyword_only
    if not every:
        raise _unexpected(function, next(iter(kwargs)))
    slots = list(args) + [_UNSET] * (len(every) - nargs)
    for key, value in kwargs.items():
        slots[_match(function, every, nargs, key)] = value
    for p in range(nparams):
        if slots[p] is _UNSET:
            raise TypeError(f"{function[:200]}() missing required argument '{params[p]}' (pos {p + 1})")
    return slots


def _none_attribute(name):
    return AttributeError(f"'NoneType' object has no attribute '{name[:30]}'")


def _expected(kind, value):
    return TypeError(f"Expected {kind}, got {tp_name(type(value))[:200]}")


def _unpack_error(have):
    if have > 3:
        return ValueError("too many values to unpack (expected 3)")
    return ValueError(f"need more than {have} value{'' if have == 1 else 's'} to unpack")


def take_state(state):
    if type(state) is tuple or type(state) is list:
        if len(state) != 3:
            raise _unpack_error(len(state))
        return list(state)
    iterator = iter(state)
    items = []
    for _ in range(3):
        try:
            items.append(next(iterator))
        except StopIteration:
            break
    if len(items) < 3:
        raise _unpack_error(len(items))
    try:
        next(iterator)
    except StopIteration:
        return items
    raise _unpack_error(4)


# ---------------------------------------------------------------------------
# The alphabet


class _Candidate(int):
    """The index a call offers for a new symbol."""


def _forget(indexes, symbol, candidate):
    """A failed append removes the call's own insert; errors of the removal
    are dropped, the append's failure stands."""
    try:
        if indexes.get(symbol, None) is candidate:
            del indexes[symbol]
    except Exception:
        pass


class Alphabet:
    """Fields as plain attributes; the setters of the real type are methods."""

    def __init__(self):
        self.length = 0
        self.indexes = {}
        self.symbols = []

    # attributes

    def set_length(self, value):
        with entry("length.__set__"):
            self.length = to_c_int(value)

    def del_length(self):
        raise NotImplementedError("__del__")

    def set_indexes(self, value):
        with entry("indexes.__set__"):
            if value is not None and type(value) is not dict:
                raise _expected("dict", value)
            self.indexes = value

    def del_indexes(self):
        self.indexes = None

    def set_symbols(self, value):
        with entry("symbols.__set__"):
            if value is not None and type(value) is not list:
                raise _expected("list", value)
            self.symbols = value

    def del_symbols(self):
        self.symbols = None

    # symbol operations

    def get_symbol(self, *args, **kwargs):
        with entry("get_symbol"):
            (index,) = bind("get_symbol", ("index",), args, kwargs)
            i = to_c_int(index)
            if not 0 <= i < self.length:
                return None
            if self.symbols is None:
                raise TypeError("'NoneType' object is not subscriptable")
            return self.symbols[i]

    def get_index(self, *args, **kwargs):
        with entry("get_index"):
            (symbol,) = bind("get_index", ("symbol",), args, kwargs)
            return self._index_of(symbol, -1)

    def _index_of(self, symbol, absent):
        if self.indexes is None:
            raise _none_attribute("get")
        value = self.indexes.get(symbol, _UNSET)
        return absent if value is _UNSET else value

    def add_symbol(self, *args, **kwargs):
        with entry("add_symbol"):
            (symbol,) = bind("add_symbol", ("symbol",), args, kwargs)
            if self.indexes is None:
                raise _none_attribute("setdefault")
            indexes = self.indexes
            # A fresh object stands for the module's candidate: identity tells
            # whether this call's insert is still the entry.
            candidate = _Candidate(self.length)
            value = indexes.setdefault(symbol, candidate)
            inserted = value is candidate
            index = to_c_int(value)
            if index == self.length:
                try:
                    if self.symbols is None:
                        raise _none_attribute("append")
                    if index == INT_MAX:
                        raise OverflowError(f"Alphabet is full: length cannot exceed {INT_MAX}")
                    self.symbols.append(symbol)
                except BaseException:
                    if inserted:
                        _forget(indexes, symbol, candidate)
                    raise
                self.length = self.length + 1
            return index

    # whole sequences: the loop over the single method, under the batch's own entry

    def _each(self, name, param, single, args, kwargs):
        with entry(name):
            (items,) = bind(name, (param,), args, kwargs)
            out = []
            for x in items:
                try:
                    out.append(single(x))
                except Exception as exc:
                    # The batch's entry stands where the single method's would.
                    entries = exc.__dict__.get("zem_entries")
                    if entries:
                        entries.pop(0)
                    raise
            return out

    def add_symbols(self, *args, **kwargs):
        return self._each("add_symbols", "symbols", self.add_symbol, args, kwargs)

    def get_indexes(self, *args, **kwargs):
        with entry("get_indexes"):
            items, default = bind("get_indexes", ("symbols",), args, kwargs, keyword_only=("default",))
            # Converted once, before the first element.
            absent = -1 if default is _UNSET else to_c_int(default)

        def index_of(symbol):
            with entry("get_index"):
                return self._index_of(symbol, absent)

        return self._each("get_indexes", "symbols", index_of, (items,), {})

    def get_symbols(self, *args, **kwargs):
        return self._each("get_symbols", "indexes", self.get_symbol, args, kwargs)

    # text form and equality

    def repr(self):
        with entry("__repr__"):
            return TEMPLATE.format(self.length, self.indexes, self.symbols)

    def is_equal(self, *args, **kwargs):
        with entry("__is_equal__"):
            (other,) = bind("__is_equal__", ("other",), args, kwargs)
            mine = self.length
            result = mine == other.length
            if not _truth(result):
                return result
            theirs = other.indexes
            result = self.indexes == theirs
            if not _truth(result):
                return result
            theirs = other.symbols
            return self.symbols == theirs

    def richcmp(self, other, op):
        with entry("__richcmp__"):
            if op == EQ:
                return self.is_equal(other)
            if op == NE:
                return not _truth(self.is_equal(other))
            if __debug__:
                raise AssertionError()
            return None

    # state

    def getstate(self, *args, **kwargs):
        bind("__getstate__", (), args, kwargs)  # refusals add no entry
        return (self.length, self.indexes, self.symbols)

    def setstate(self, *args, **kwargs):
        with entry("__setstate__"):
            (state,) = bind("__setstate__", ("state",), args, kwargs)
            length, indexes, symbols = take_state(state)
            self.length = to_c_int(length)
            if indexes is not None and type(indexes) is not dict:
                raise _expected("dict", indexes)
            self.indexes = indexes
            if symbols is not None and type(symbols) is not list:
                raise _expected("list", symbols)
            self.symbols = symbols
            return None

    # what the default object reduction makes of the two methods

    def snapshot(self, *args, **kwargs):
        with entry("snapshot"):
            bind("snapshot", (), args, kwargs)
            new = Alphabet()
            new.length = self.length
            # Copies that hash and compare nothing, as the real one's.
            new.indexes = None if self.indexes is None else self.indexes.copy()
            new.symbols = None if self.symbols is None else self.symbols.copy()
            return new

    def copy(self):
        new = type(self)()
        new.setstate(self.getstate())
        return new

    def deepcopy(self):
        new = type(self)()
        new.setstate(copy.deepcopy(self.getstate()))
        return new

    def pickled(self, protocol):
        if protocol < 2:
            raise TypeError("cannot pickle 'Alphabet' object")
        new = type(self)()
        new.setstate(pickle.loads(pickle.dumps(self.getstate(), protocol)))
        return new


SWAPPED = {0: 4, 1: 5, 2: 2, 3: 3, 4: 0, 5: 1}


def compare(left, right, op):
    """`left <op> right` for model alphabets: the interpreter tries the right
    operand's slot first when its type is a proper subclass of the left's."""
    if type(right) is not type(left) and isinstance(right, type(left)):
        return right.richcmp(left, SWAPPED[op])
    return left.richcmp(right, op)
