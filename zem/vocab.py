"""Building a vocabulary from tokens: counts, a minimum count, a size limit, special tokens first.

    >>> from zem.vocab import build
    >>> v = build("the cat saw the hat the end".split(), min_count=2, specials=["<unk>"])
    >>> v.alphabet.symbols, v.counts
    (['<unk>', 'the'], [0, 3])

The rules, in the order they apply:

- The special tokens come first, numbered 0, 1, ... in the order given, and
  are always kept; a special token that also appears among the tokens keeps
  its special index, and its count is the number of times it appears (0 if
  never).
- `min_count` drops every other token seen fewer times.
- `max_size` bounds the whole vocabulary, special tokens included: of the
  tokens left, the most frequent are kept (on a tie, the one seen first).
- `order` numbers the tokens kept after the special tokens: "first", in order
  of first appearance (the alphabet's own order), or "count", by descending
  count.
- `ties` breaks a tie of counts, at the size limit and in the order by count:
  "first", the token seen first wins (the default), or "text", the smaller
  token wins (a str by code point, which is the byte order of its UTF-8), as
  the WordLevelTrainer of the tokenizers library does; tokens of other types
  must then be comparable with `<`.

Tokens are a sequence (or any iterable) of hashable objects; a bare str or
bytes is refused with TypeError, since its items are its characters: for
the words of a text, pass `text.split()`.

Nothing here reads or writes files: zem.files saves the alphabet
(zem.files.save) and the counts (zem.files.save_counts).
"""

from __future__ import annotations

from collections import Counter, namedtuple
from collections.abc import Hashable, Iterable, Sequence

from zem.files import alphabet_class

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Literal, NamedTuple

    from zem.alphabet import Alphabet

    Order = Literal["first", "count"]
    Ties = Literal["first", "text"]

    class Vocabulary(NamedTuple):
        alphabet: Alphabet
        counts: list[int]

else:
    # The same tuple without typing, whose import costs a command's start more than all else.
    Vocabulary = namedtuple("Vocabulary", ["alphabet", "counts"])

Vocabulary.__doc__ = "An alphabet and how often each of its symbols appeared: `counts[i]` is the count of index i."

ORDERS: tuple[Order, ...] = ("first", "count")
TIES: tuple[Ties, ...] = ("first", "text")


def check_tokens(tokens: object, what: str = "tokens") -> None:
    """TypeError for a bare str or bytes where a sequence of tokens belongs: its items are its characters."""
    if isinstance(tokens, (str, bytes, bytearray)):
        kind = type(tokens).__name__
        raise TypeError(
            f"{what} must be a sequence of tokens, not a bare {kind}, whose items are its characters: "
            f"for its words, pass text.split(); for the {kind} as one token, [text]"
        )


def check(
    min_count: int = 1,
    max_size: int | None = None,
    specials: Sequence[Hashable] = (),
    order: Order = "first",
    ties: Ties = "first",
) -> None:
    """ValueError (TypeError for a bare str as `specials`) naming the first option of build() that cannot be used,
    before any token is read."""
    check_tokens(specials, "specials")
    if type(min_count) is not int or min_count < 1:
        raise ValueError(f"min_count must be an integer of at least 1, not {min_count!r}")
    if max_size is not None and (type(max_size) is not int or max_size < 0):
        raise ValueError(f"max_size must be None or an integer of at least 0, not {max_size!r}")
    if order not in ORDERS:
        raise ValueError(f"order must be one of {', '.join(ORDERS)}, not {order!r}")
    if ties not in TIES:
        raise ValueError(f"ties must be one of {', '.join(TIES)}, not {ties!r}")
    seen: set[Hashable] = set()
    for token in specials:
        if token in seen:
            raise ValueError(f"special token {token!r} given twice")
        seen.add(token)
    if max_size is not None and max_size < len(specials):
        raise ValueError(f"max_size {max_size} leaves no room for the {len(specials)} special tokens")


def build(
    tokens: Iterable[Hashable],
    *,
    min_count: int = 1,
    max_size: int | None = None,
    specials: Sequence[Hashable] = (),
    order: Order = "first",
    ties: Ties = "first",
) -> Vocabulary:
    """The vocabulary of `tokens` (any iterable but a bare str or bytes, read once), by the rules of this module.

    ValueError for an option that cannot be used, TypeError for a bare str or bytes, both before any token is read.
    """
    check_tokens(tokens)
    check(min_count, max_size, specials, order, ties)
    # One pass in C; a dict keeps its keys in order of first insertion, so the
    # tally is also the order of first appearance.
    seen = Counter(tokens)
    return from_counts(seen, min_count=min_count, max_size=max_size, specials=specials, order=order, ties=ties)


def from_counts(
    seen: Counter[Any],
    *,
    min_count: int = 1,
    max_size: int | None = None,
    specials: Sequence[Hashable] = (),
    order: Order = "first",
    ties: Ties = "first",
) -> Vocabulary:
    """The vocabulary of tokens already counted: `seen` holds them in order of first appearance
    (a Counter of the parts, updated in the order of the parts, does)."""
    check(min_count, max_size, specials, order, ties)
    specials = list(specials)
    room = None if max_size is None else max_size - len(specials)
    chosen = _choose(seen, min_count, room, set(specials), order, ties)
    alphabet = alphabet_class()()
    alphabet.add_symbols(specials)
    alphabet.add_symbols(chosen)
    return Vocabulary(alphabet, list(map(seen.__getitem__, specials + chosen)))


def _choose(
    seen: Counter[Hashable], min_count: int, room: int | None, specials: set[Hashable], order: Order, ties: Ties
) -> list[Hashable]:
    """The tokens kept after the special tokens, in the order they are numbered."""
    # A count below 1 (a Counter after subtract) is below any min_count too.
    if min_count > 1 or specials or min(seen.values(), default=1) < 1:
        kept = [t for t, n in seen.items() if n >= min_count and t not in specials]
    else:
        kept = list(seen)
    if order == "first" and (room is None or room >= len(kept)):
        return kept
    # Stable, also reversed: equal counts stay in the order they come in,
    # that of first appearance or, sorted first, that of the tokens.
    ordered = sorted(kept) if ties == "text" else kept  # type: ignore[type-var]  # comparable tokens, as documented
    by_count = sorted(ordered, key=seen.__getitem__, reverse=True)[:room]
    if order == "count":
        return by_count
    keep = set(by_count)
    return [t for t in kept if t in keep]
