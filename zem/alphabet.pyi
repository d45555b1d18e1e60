"""Dense numbering of hashable objects, in order of first insertion.

Importing this module on a free-threaded interpreter switches the GIL on
(with a RuntimeWarning): the module declares that it needs it.
"""

from collections.abc import Buffer, Hashable, Iterable
from typing import Any, ClassVar, Protocol, Self, SupportsInt, type_check_only

from typing_extensions import disjoint_base

# Doctest's table of extra tests: empty, there are none.
__test__: dict[str, Any]

_State = tuple[int, dict[Any, Any] | None, list[Any] | None]

@type_check_only
class _AlphabetLike(Protocol):
    # What __is_equal__ reads from the other object, in this order, each
    # only if the comparisons before it were true.
    @property
    def length(self) -> object: ...
    @property
    def indexes(self) -> object: ...
    @property
    def symbols(self) -> object: ...

# The instance layout is C fields: no class can have Alphabet and another
# such base at once.
@disjoint_base
class Alphabet:
    """Numbers hashable objects ("symbols") 0, 1, 2, ... in order of first insertion.

    The three fields `length`, `indexes` and `symbols` can be read and
    replaced directly; nothing ties them together, and the methods work on
    them as they stand. Instances are unhashable and survive pickle (protocol
    2 or higher), `copy.copy` (which shares the containers) and
    `copy.deepcopy`.
    """

    # Unhashable: equality compares the fields.
    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __new__(cls, *args: object, **kwargs: object) -> Self:
        """Makes an empty alphabet; any arguments are accepted and ignored."""

    @property
    def length(self) -> int:
        """Number of symbols added; the index the next new symbol gets.

        Assigning converts the value to a signed 32-bit int (`__int__`, so a
        float is truncated; a str is refused with TypeError, a value out of
        range with OverflowError). Deleting raises NotImplementedError.
        """

    @length.setter
    def length(self, value: SupportsInt) -> None: ...
    @property
    def indexes(self) -> dict[Any, Any] | None:
        """Symbol to index: the alphabet's own dict (not a copy), or None.

        Assigning accepts exactly a dict (no subclass) or None, else
        TypeError; deleting stores None.
        """

    @indexes.setter
    def indexes(self, value: dict[Any, Any] | None) -> None: ...
    @indexes.deleter
    def indexes(self) -> None: ...
    @property
    def symbols(self) -> list[Any] | None:
        """Index to symbol: the alphabet's own list (not a copy), or None.

        Assigning accepts exactly a list (no subclass) or None, else
        TypeError; deleting stores None.
        """

    @symbols.setter
    def symbols(self, value: list[Any] | None) -> None: ...
    @symbols.deleter
    def symbols(self) -> None: ...
    def get_symbol(self, index: SupportsInt) -> Any | None:
        """The symbol with this index, or None when 0 <= index < length fails.

        Negative indices never count from the end. Raises TypeError if
        `symbols` is None, and the list's IndexError if it is shorter than
        `length`.
        """

    def get_index(self, symbol: Hashable) -> int:
        """The index of `symbol`, or -1 when it is absent.

        Returns the value stored in `indexes` as it is. Raises
        AttributeError if `indexes` is None, TypeError for an unhashable
        symbol.
        """

    def add_symbol(self, symbol: Hashable) -> int:
        """The index of `symbol`, giving it the next index (`length`) if it is new.

        Raises AttributeError if `indexes` (or, for a new symbol, `symbols`)
        is None, TypeError for an unhashable symbol, OverflowError when
        `length` is already 2147483647.
        """

    def add_symbols(self, symbols: Iterable[Hashable]) -> list[int]:
        """`[add_symbol(s) for s in symbols]`, made in one call.

        A failure at one element raises that element's exception; the
        symbols before it stay added.
        """

    def get_indexes(self, symbols: Iterable[Hashable], *, default: SupportsInt = -1) -> list[int]:
        """`[get_index(s) for s in symbols]`, made in one call; an absent
        symbol gets `default` instead of -1 (the index of an unknown token,
        say), at the same speed.

        `default` is converted once, before the first symbol, as an index is
        (an int or an object with `__int__`, in the C int range); a stored
        value is given as it is, whatever it is. Keyword only.
        """

    def get_symbols(self, indexes: Iterable[SupportsInt] | Buffer) -> list[Any | None]:
        """`[get_symbol(i) for i in indexes]`, made in one call.

        Also reads a one-dimensional buffer of C integers that C code exports
        (array, memoryview, bytes, a numpy integer array) without making an int
        per element; a class with a Python-level `__buffer__` is iterated.
        """

    def snapshot(self) -> Alphabet:
        """A new alphabet with copies of `indexes` and `symbols` and the same
        `length`, all three taken at one moment.

        No add of another thread is half done in it, and it runs no Python
        code of the symbols (no hash, comparison or release), so it is the
        way to pickle, copy or inspect an alphabet that other threads add
        to. Always an `Alphabet`, also for a subclass.
        """

    def __getstate__(self) -> _State:
        """(length, indexes, symbols): the alphabet's own containers, not copies."""

    def __setstate__(self, state: Iterable[Any]) -> None:
        """Stores a (length, indexes, symbols) state, without copying.

        Any iterable of exactly three items is accepted (else ValueError).
        `length` must convert to a 32-bit int, `indexes` be exactly a dict or
        None and `symbols` exactly a list or None (else TypeError); fields
        before the refused one stay assigned.
        """

    def __is_equal__(self, other: _AlphabetLike) -> bool:
        """Compares length, indexes and symbols with `other`'s, in this order.

        Returns the first comparison result that is false, else the last
        one. Any object with those three attributes can be compared; one
        without them raises AttributeError.
        """

    def __eq__(self, value: object, /) -> bool:
        """`__is_equal__(value)`: raises AttributeError for a non-alphabet."""

    def __ne__(self, value: object, /) -> bool:
        """The negation of `__is_equal__(value)`."""
    # Alphabets have no order: AssertionError, or None under python -O.
    def __lt__(self, value: object, /) -> None: ...
    def __le__(self, value: object, /) -> None: ...
    def __gt__(self, value: object, /) -> None: ...
    def __ge__(self, value: object, /) -> None: ...
