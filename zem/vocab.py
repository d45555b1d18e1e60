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

A part of the input (a block, a file, a partition) can be counted on its
own: summarize() gives its distinct tokens in order of first appearance with
their counts, merge() the summary of consecutive parts taken together, and
from_counts() the vocabulary, the same as build() over all the tokens. A
summary is a plain Counter, so it can be sent between processes:

    >>> from functools import reduce
    >>> from zem.vocab import from_counts, merge, summarize
    >>> parts = [["the", "cat"], ["saw", "the"], ["hat", "the", "end"]]
    >>> from_counts(reduce(merge, map(summarize, parts)), min_count=2).alphabet.symbols
    ['the']

Nothing here reads or writes files: zem.files saves the alphabet
(zem.files.save) and the counts (zem.files.save_counts).
"""

from __future__ import annotations

from collections import Counter, namedtuple
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence

from zem._shown import alphabet_class

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Literal, NamedTuple

    from zem.alphabet import Alphabet

    Order = Literal["first", "count"]
    Ties = Literal["first", "text"]
    # A shard of a Tally: tokens, their keys and their counts, in order of key.
    Keyed = tuple[list[Any], list[int], list[int]]

    class Vocabulary(NamedTuple):
        alphabet: Alphabet
        counts: list[int]

    class Problem(NamedTuple):
        option: str
        why: Literal["value", "twice", "room"]
        value: Any

else:
    # The same tuples without typing, whose import costs a command's start more than all else.
    Vocabulary = namedtuple("Vocabulary", ["alphabet", "counts"])
    Problem = namedtuple("Problem", ["option", "why", "value"])

Vocabulary.__doc__ = "An alphabet and how often each of its symbols appeared: `counts[i]` is the count of index i."
Problem.__doc__ = "An option of build() that cannot be used, as problem() finds it."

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


def _min_count_takes(value: object) -> bool:
    return type(value) is int and value >= 1


def _max_size_takes(value: object) -> bool:
    return value is None or (type(value) is int and value >= 0)


# What each option of build() takes on its own, and how check() says it: the one
# statement of each rule, which the command line's parser applies too.
_RULES: dict[str, tuple[Callable[[object], bool], str]] = {
    "min_count": (_min_count_takes, "an integer of at least 1"),
    "max_size": (_max_size_takes, "None or an integer of at least 0"),
    "order": (ORDERS.__contains__, f"one of {', '.join(ORDERS)}"),
    "ties": (TIES.__contains__, f"one of {', '.join(TIES)}"),
}


def takes(option: str, value: object) -> bool:
    """Whether build()'s `option` (min_count, max_size, order or ties) can be `value`, whatever the others are."""
    return _RULES[option][0](value)


def problem(
    min_count: int = 1,
    max_size: int | None = None,
    specials: Sequence[Hashable] = (),
    order: Order = "first",
    ties: Ties = "first",
) -> Problem | None:
    """The first option of build() that cannot be used, None if all can: Problem(option, why, value),
    `why` being "value" (the option cannot be `value`), "twice" (the special token `value` is
    given twice) or "room" (the `value` special tokens outnumber max_size). check() and the
    command line word it each in their own terms."""
    given = {"min_count": min_count, "max_size": max_size, "order": order, "ties": ties}
    for option, value in given.items():
        if not takes(option, value):
            return Problem(option, "value", value)
    seen: set[Hashable] = set()
    for token in specials:
        if token in seen:
            return Problem("specials", "twice", token)
        seen.add(token)
    if max_size is not None and max_size < len(specials):
        return Problem("specials", "room", len(specials))
    return None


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
    found = problem(min_count, max_size, specials, order, ties)
    if found is None:
        return
    if found.why == "twice":
        raise ValueError(f"special token {found.value!r} given twice")
    if found.why == "room":
        raise ValueError(f"max_size {max_size} leaves no room for the {found.value} special tokens")
    raise ValueError(f"{found.option} must be {_RULES[found.option][1]}, not {found.value!r}")


def needs_counts(min_count: int = 1, max_size: int | None = None, order: Order = "first") -> bool:
    """Whether the options choose or order tokens by how often they appear; if not, the
    vocabulary is the special tokens, then every other token in order of first appearance."""
    return min_count > 1 or max_size is not None or order != "first"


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
    check(min_count, max_size, specials, order, ties)
    # summarize() refuses a bare str or bytes, and counts in one pass in C; a dict
    # keeps its keys in order of first insertion, so the tally is also the order of
    # first appearance.
    return from_counts(
        summarize(tokens), min_count=min_count, max_size=max_size, specials=specials, order=order, ties=ties
    )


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


def summarize(tokens: Iterable[Hashable]) -> Counter[Any]:
    """A part's summary: its distinct tokens in order of first appearance, with their counts.

    TypeError for a bare str or bytes, as build() gives."""
    check_tokens(tokens)
    return Counter(tokens)


def merge(*summaries: Mapping[Any, int]) -> Counter[Any]:
    """The summary of the parts taken one after another, from theirs, given in that order.

    Merging is associative, so parts may be merged pairwise in any grouping
    (functools.reduce, a tree), as long as each merge keeps their order."""
    merged: Counter[Any] = Counter()
    for summary in summaries:
        # Counter.update keeps a token's first place and appends the new ones in their order;
        # its loop measured faster than passes of C over both.
        merged.update(summary)
    return merged


class Tally:
    """The summary of the parts one process is given out of many, each part numbered
    in input order (a process gets its parts in that order, not all of them).

    Each token's key is where the process first met it (part, then rank); the
    smallest key over all processes is its first appearance in the whole input.
    At the end each process splits its tally by token into `shards`, one for each
    process; `combine` makes a shard's pieces from every process one, and
    `vocabulary` puts the combined shards together into what build() gives."""

    def __init__(self) -> None:
        self.counts: Counter[Any] = Counter()
        self.keys: list[int] = []

    def add(self, part: int, tokens: Iterable[Hashable]) -> None:
        before = len(self.counts)
        self.counts.update(tokens)  # in C; the tokens new to this tally come last, in order
        base = part << 32
        self.keys.extend(range(base, base + len(self.counts) - before))

    def shards(self, n: int) -> list[Keyed]:
        tokens = list(self.counts)
        counts = list(self.counts.values())
        if n == 1:
            return [(tokens, self.keys, counts)]
        # The same split in every process: they are forks of one, with one hash seed.
        # One loop of Python measured three times faster than a pass of C per shard.
        out: list[Keyed] = [([], [], []) for _ in range(n)]
        # Each column's appends bound once: a third less time than looking them up per token.
        add_token, add_key, add_count = ([shard[i].append for shard in out] for i in range(3))
        for token, key, count, owner in zip(tokens, self.keys, counts, map(n.__rmod__, map(hash, tokens))):
            add_token[owner](token)
            add_key[owner](key)
            add_count[owner](count)
        return out


def combine(pieces: Iterable[Keyed], *, min_count: int = 1, max_size: int | None = None,
            specials: Sequence[Hashable] = (), ties: Ties = "first") -> Keyed:
    """One shard from its pieces: counts summed, the smallest key kept; only what the
    vocabulary could keep of it (the special tokens, the tokens counted min_count
    times, of those the max_size most frequent, a tie broken by `ties` as build()
    breaks it), so that less goes on to be joined."""
    counts: dict[Any, int] = {}
    first: dict[Any, int] = {}
    # One loop of Python measured faster here than passes of C over the pieces.
    seen = first.get
    for piece in pieces:
        for t, k, c in zip(*piece):
            old = seen(t)
            if old is None:
                first[t] = k
                counts[t] = c
            else:
                counts[t] += c
                if k < old:
                    first[t] = k
    if min_count > 1 or specials:
        special = set(specials)
        tokens = [t for t, c in counts.items() if c >= min_count or t in special]
    else:
        tokens = list(first)
    tokens.sort(key=first.__getitem__)  # what min_count leaves out is not sorted
    if max_size is not None and max_size < len(tokens):
        special = set(specials)
        others = [t for t in tokens if t not in special]
        if ties == "text":
            others.sort()  # comparable tokens, as documented
        kept = set(sorted(others, key=counts.__getitem__, reverse=True)[: max_size - len(specials)])
        tokens = [t for t in tokens if t in kept or t in special]
    return tokens, list(map(first.__getitem__, tokens)), list(map(counts.__getitem__, tokens))


def bounds(outlines: Iterable[tuple[int, list[int]]], n: int) -> list[int]:
    """The keys that cut the combined shards into `n` ranges of about as many tokens, from
    each shard's outline(): its size and keys taken at even steps through it."""
    weighted = sorted((k, size / len(keys)) for size, keys in outlines if keys for k in keys)
    total = sum(w for _, w in weighted)
    cuts, at, r = [], 0.0, 1
    for key, weight in weighted:
        while r < n and at >= total * r / n:
            cuts.append(key)
            r += 1
        at += weight
    return cuts + [1 << 64] * (n - 1 - len(cuts))


def outline(shard: Keyed, steps: int) -> tuple[int, list[int]]:
    """A combined shard's size and its keys taken at `steps` even steps, for bounds()."""
    keys = shard[1]
    return len(keys), keys[:: max(1, -(-len(keys) // steps))]


def ranges(shard: Keyed, cuts: list[int]) -> list[Keyed]:
    """A shard in order of key, cut at `cuts`: one piece for each range of keys."""
    import bisect

    tokens, keys, counts = shard
    at = [0, *(bisect.bisect_left(keys, c) for c in cuts), len(keys)]
    return [(tokens[a:b], keys[a:b], counts[a:b]) for a, b in zip(at, at[1:])]


def by_key(pieces: Iterable[Keyed]) -> Keyed:
    """Every piece's tokens, keys and counts together, in order of key (no two the same)."""
    tokens: list[Any] = []
    keys: list[int] = []
    counts: list[int] = []
    for t, k, c in pieces:
        tokens += t
        keys += k
        counts += c
    where = sorted(range(len(keys)), key=keys.__getitem__)  # the pieces' runs, merged
    return tuple(list(map(column.__getitem__, where)) for column in (tokens, keys, counts))  # type: ignore[return-value]


def joined(shards: Iterable[Keyed]) -> Counter[Any]:
    """The combined shards as one summary, in order of first appearance: from_counts() takes it."""
    tokens, _, counts = by_key(shards)
    return _summary(tokens, counts)


def _summary(tokens: list[Any], counts: list[int]) -> Counter[Any]:
    seen: Counter[Any] = Counter()
    dict.update(seen, zip(tokens, counts))
    return seen


def from_shards(
    shards: Iterable[Keyed],
    *,
    min_count: int = 1,
    max_size: int | None = None,
    specials: Sequence[Hashable] = (),
    order: Order = "first",
    ties: Ties = "first",
) -> Vocabulary:
    """What from_counts(joined(shards), ...) gives, for shards combined with the same options."""
    check(min_count, max_size, specials, order, ties)
    tokens, _, counts = by_key(shards)
    return from_ordered(tokens, counts, min_count=min_count, max_size=max_size, specials=specials, order=order,
                        ties=ties)


def from_ordered(
    tokens: list[Any],
    counts: list[int],
    *,
    min_count: int = 1,
    max_size: int | None = None,
    specials: Sequence[Hashable] = (),
    order: Order = "first",
    ties: Ties = "first",
) -> Vocabulary:
    """What from_shards() gives, from the tokens of the combined shards and their counts in order of key."""
    check(min_count, max_size, specials, order, ties)
    if specials or order != "first" or (max_size is not None and max_size < len(tokens)):
        return from_counts(_summary(tokens, counts), min_count=min_count, max_size=max_size, specials=specials,
                           order=order, ties=ties)
    # combine() kept only tokens counted often enough, each counted whole in one shard:
    # in order of key they are the vocabulary, with no summary made of them in between.
    alphabet = alphabet_class()()
    alphabet.add_symbols(tokens)
    return Vocabulary(alphabet, counts)
