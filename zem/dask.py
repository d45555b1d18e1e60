"""zem on a Dask cluster: vocabularies, growing alphabets, encoding and decoding.

    >>> import dask.bag as db
    >>> import zem.dask
    >>> lines = db.from_sequence(["the cat\\n", "saw the hat\\n"], npartitions=2)
    >>> zem.dask.build(lines).alphabet.symbols
    ['the', 'cat', 'saw', 'hat']

Each partition is summarised where it lies (zem.vocab.summarize: its
distinct tokens in order of first appearance, with counts) and split by
token into one shard for each worker thread; each shard's pieces are merged
by one task, each token keeping where it first appeared (partition, then
rank); the merged shards are put back in that order by partition, in tasks
of their own, and the client numbers the result by the rules of
zem.vocab.build: what build() gives over all the tokens, partition after
partition. Encoding and decoding send the alphabet to each worker once;
files are read and encoded in one task each, so that their lines never
move between workers.

What a collection holds decides how its tokens are read:

- a dask.bag of str: lines of text; the tokens are the whitespace-separated
  words of each, or with lines=True each line (one ending newline, or CR LF,
  dropped), as the zem command reads them;
- a dask.bag of lists or tuples: the tokens of each item, as they are;
- a dask.dataframe Series (a column): each value is a token;
- a list of paths: text files that the workers read themselves, by the zem
  command's rules (UTF-8, a BOM dropped, --lines, errors=).

Importing zem never imports this module, nor dask.
"""

from __future__ import annotations

import contextlib
import gc
import importlib.util
import pickle
import threading
import uuid
import zlib
from bisect import bisect_left
from collections import Counter
from collections.abc import Hashable, Iterable, Iterator, Sequence
from itertools import chain, compress, repeat
from numbers import Number

import dask
from dask.delayed import Delayed, delayed

from zem import vocab
from zem._shown import alphabet_class

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from zem.alphabet import Alphabet

    # A piece of a shard: tokens, the partition where each first appeared, its rank there, its count.
    # Those of one partition come in order of rank, the partitions in order.
    Piece = tuple[list[Any], list[int], list[int], list[int]]

# The tasks that put the merged shards back in order, so many for each shard (at most one
# a partition): the first partitions, which hold most first appearances, fall to several.
ORDER_TASKS = 4
# A key's rank within its partition: the bits below the partition's number.
RANK_BITS = 32


class MissingZem(RuntimeError):
    """A worker of the cluster cannot import zem."""


def build(
    collection: Any,
    *,
    lines: bool = False,
    errors: str = "strict",
    min_count: int = 1,
    max_size: int | None = None,
    specials: Sequence[Hashable] = (),
    order: vocab.Order = "first",
    ties: vocab.Ties = "first",
) -> vocab.Vocabulary:
    """The vocabulary of the collection's tokens, in partition order: what zem.vocab.build gives
    over them (same options), and the same file for the files that `zem vocab` reads."""
    vocab.check(min_count, max_size, specials, order, ties)
    kept = {"min_count": min_count, "max_size": max_size, "specials": specials, "ties": ties}
    tokens, counts = _first_seen(collection, lines, errors, kept=kept)
    if specials or order != "first" or (max_size is not None and max_size < len(tokens)):
        seen: Counter[Any] = Counter()
        dict.update(seen, zip(tokens, counts))
        return vocab.from_counts(seen, order=order, **kept)  # type: ignore[arg-type]
    # The shards kept only tokens counted min_count times, in order: that is the vocabulary.
    alphabet = alphabet_class()()
    alphabet.add_symbols(tokens)
    return vocab.Vocabulary(alphabet, counts)


def grow(alphabet: Alphabet, collection: Any, *, lines: bool = False, errors: str = "strict") -> Alphabet:
    """Adds the collection's tokens to `alphabet`, as one process reading them in partition order
    would: its symbols keep their indices, the new ones follow in order of first appearance.
    The workers send back only what the alphabet lacks; the alphabet is changed only at the end."""
    new, _ = _first_seen(collection, lines, errors, known=_shared(alphabet))
    alphabet.add_symbols(new)
    return alphabet


def encode(
    alphabet: Alphabet, collection: Any, *, lines: bool = False, errors: str = "strict", default: int = -1
) -> Any:
    """The collection's indices, lazily, as the same kind of collection: for a bag of lines, a list
    of indices a line (one index with lines=True); for token lists, a list each; for a column, a
    column of ints; for a list of paths, a bag of the files' lines so encoded, a partition a file,
    each read and encoded by the worker that holds its result. A token not in the alphabet is
    `default` (-1, as the zem command writes it)."""
    if isinstance(collection, (list, tuple)):
        return _encode_files(alphabet, _parts(collection), lines, errors, default)
    shared = _shared(alphabet)
    if _is_series(collection):
        return collection.map_partitions(_encode_series, shared, default, meta=(collection.name, "int64"))
    return collection.map_partitions(_encode_items, shared, lines, default)


def decode(alphabet: Alphabet, collection: Any, *, unknown: Any = None) -> Any:
    """The symbols of a collection of indices, lazily, in its shape (a bag of ints or of lists of
    them, or a column). -1 is `unknown` if given, else, like any index out of range, an IndexError."""
    shared = _shared(alphabet)
    if _is_series(collection):
        return collection.map_partitions(_decode_series, shared, unknown, meta=(collection.name, "object"))
    return collection.map_partitions(_decode_items, shared, unknown)


# ---------------------------------------------------------------------------
# On the client: the graph


def _first_seen(collection: Any, lines: bool, errors: str, *, known: Any = None,
                kept: dict[str, Any] | None = None, shards: int | None = None) -> tuple[list[Any], list[int]]:
    """The collection's distinct tokens in order of first appearance, and their counts: those
    not in the alphabet `known` if given; of those, what build() could keep with the options
    `kept`. Each partition is split into `shards` (one for each worker thread)."""
    run = uuid.uuid4().hex[:12]
    inputs = _parts(collection)
    if not inputs:
        return [], []
    shards = shards or _threads()
    groups = min(len(inputs), ORDER_TASKS * shards)
    counted = [delayed(_count, nout=shards)(p, lines, errors, shards, known, dask_key_name=_key("zem-count", run, i))
               for i, p in enumerate(inputs)]
    merged = [delayed(_combine, nout=groups)([c[k] for c in counted], len(inputs), groups, kept or {},
                                             dask_key_name=_key("zem-shard", run, k)) for k in range(shards)]
    ordered = [delayed(_in_order)([m[g] for m in merged], dask_key_name=_key("zem-order", run, g))
               for g in range(groups)]
    tokens: list[Any] = []
    counts: list[int] = []
    for t, c in dask.compute(*ordered):
        tokens += t
        counts += c
    return tokens, counts


def _threads() -> int:
    """The worker threads of the current distributed client, 1 without one."""
    try:
        from distributed import get_client

        return max(1, sum(get_client().nthreads().values()))
    except (ImportError, ValueError):
        return 1


def _parts(collection: Any) -> list[Any]:
    """One task's input for each partition, in order: a partition, or a file's path."""
    if isinstance(collection, (list, tuple)):
        if not all(isinstance(p, str) for p in collection):
            raise TypeError("a list given to zem.dask is of paths of text files (str)")
        _check_workers()
        return list(collection)
    to_delayed = getattr(collection, "to_delayed", None)
    if to_delayed is None:
        raise TypeError(f"not a dask collection or a list of paths: {type(collection).__name__}")
    _check_workers()
    return list(to_delayed(optimize_graph=True))


def _key(prefix: str, run: str, i: int) -> str:
    # The prefix is what the dashboard groups the tasks by.
    return f"{prefix}-{run}-{i}"


def _shared(alphabet: Alphabet) -> Delayed:
    """The alphabet as one piece of the graph: each worker gets it once, whatever its tasks."""
    _check_workers()
    try:
        from distributed import get_client

        client = get_client()
    except (ImportError, ValueError):
        return delayed(alphabet, name=f"zem-alphabet-{uuid.uuid4().hex}")
    sent = _Sent(pickle.dumps(alphabet, pickle.HIGHEST_PROTOCOL))
    return delayed(client.scatter(sent, broadcast=True, hash=False))


class _Sent:
    """An alphabet as the workers get it: pickled once, here, and unpickled once on each worker,
    by the first of its tasks that needs it; dropped with the scattered data. Scattering the
    alphabet itself to 8 workers took 14 to 28 times as long (1.2 M symbols: 14 to 28 s, against 1 s)."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self._alphabet: Alphabet | None = None
        self._lock = threading.Lock()

    def __reduce__(self) -> tuple[Any, ...]:
        return (_Sent, (self.data,))

    def alphabet(self) -> Alphabet:
        with self._lock:  # the worker's other threads wait for the same copy
            if self._alphabet is None:
                self._alphabet = pickle.loads(self.data)
            return self._alphabet


def _held(shared: Alphabet | _Sent) -> Alphabet:
    """The alphabet that a task was given, sent or as it is (no cluster)."""
    return shared.alphabet() if isinstance(shared, _Sent) else shared


def _check_workers() -> None:
    """MissingZem naming the workers of the current distributed client that lack zem."""
    try:
        from distributed import get_client

        client = get_client()
    except (ImportError, ValueError):
        return  # no cluster: the tasks run here, where zem is
    # A function of the standard library: one of zem's could not reach a worker that lacks it.
    found = client.run(importlib.util.find_spec, "zem.alphabet", on_error="return")
    lacking = sorted(w for w, spec in found.items() if spec is None or isinstance(spec, BaseException))
    if lacking:
        raise MissingZem(f"zem is not installed on the worker{'s' if len(lacking) > 1 else ''} "
                         f"{', '.join(lacking)}: install zem-alphabet[dask] there, as on the client")


def _encode_files(alphabet: Alphabet, paths: list[str], lines: bool, errors: str, default: int) -> Any:
    """A bag whose partitions are read and encoded in one task each: no line leaves the worker
    that read it, and a task moved to another worker takes only its path along."""
    import dask.bag as db

    run = uuid.uuid4().hex[:12]
    shared = _shared(alphabet)
    return db.from_delayed([delayed(_encode_file)(p, shared, lines, errors, default,
                                                  dask_key_name=_key("zem-encode", run, i))
                            for i, p in enumerate(paths)])


def _is_series(collection: Any) -> bool:
    return type(collection).__name__ == "Series" and hasattr(collection, "map_partitions")


# ---------------------------------------------------------------------------
# On the workers


def _tokens(part: Any, lines: bool, errors: str) -> Iterable[Any]:
    if isinstance(part, str):
        return _file_tokens(part, lines, errors)
    if type(part).__name__ == "Series":
        return part.tolist()  # type: ignore[no-any-return]
    return _item_tokens(part, lines)


def _item_tokens(items: Iterable[Any], lines: bool) -> Iterable[Any]:
    # Lists chained in C: no Python code runs per token.
    return chain.from_iterable(map(_line_token if lines else _words, items))


def _words(item: Any) -> Any:
    return item.split() if isinstance(item, str) else item


def _line_token(item: Any) -> Any:
    if not isinstance(item, str):
        return item
    return [item[:-2] if item.endswith("\r\n") else item[:-1] if item.endswith("\n") else item]


def _file_tokens(path: str, lines: bool, errors: str) -> Iterable[Any]:
    # The zem command's own reading: blocks of whole lines, decoded by its rules.
    from zem._stream import Block, Inputs

    blocks = Inputs([path], "zem", progress=False, errors=errors, crlf=lines).blocks()
    return chain.from_iterable(map(Block.lines if lines else _block_words, blocks))


def _block_words(block: Any) -> list[str]:
    return block.text.split()  # type: ignore[no-any-return]


def _count(part: Any, lines: bool, errors: str, shards: int, known: Alphabet | _Sent | None) -> tuple[Any, ...]:
    """The partition's summary (less the tokens of `known`) as `shards` pieces, each token's
    place decided by the token alone, the same on every worker; ranks are in the whole summary."""
    seen = vocab.summarize(_tokens(part, lines, errors))
    tokens = list(seen)
    counts = list(seen.values())
    ranks = list(range(len(tokens)))
    if known is not None:
        new = list(map((-1).__eq__, _held(known).get_indexes(tokens)))
        tokens, counts, ranks = (list(compress(column, new)) for column in (tokens, counts, ranks))
    if shards == 1:
        return ((tokens, ranks, counts),)
    owners = _owners(tokens, shards)
    # Stable: within a shard the ranks stay in order.
    where = sorted(range(len(tokens)), key=owners.__getitem__)
    tokens, counts, ranks = (list(map(column.__getitem__, where)) for column in (tokens, counts, ranks))
    sizes = Counter(owners)
    out = []
    at = 0
    for k in range(shards):
        end = at + sizes[k]
        out.append((tokens[at:end], ranks[at:end], counts[at:end]))
        at = end
    return tuple(out)


def _owners(tokens: list[Any], shards: int) -> list[int]:
    """Each token's shard, the same in every process: str's hash differs from one to the next."""
    if all(map(isinstance, tokens, repeat(str))):
        return list(map(shards.__rmod__, map(zlib.crc32, map(str.encode, tokens, repeat("utf-8"),
                                                              repeat("surrogatepass")))))
    return [_owner(t, shards) for t in tokens]


def _owner(token: Any, shards: int) -> int:
    if isinstance(token, str):
        return zlib.crc32(token.encode("utf-8", "surrogatepass")) % shards
    if isinstance(token, Number):
        # A number's hash is its value's, in every process, and equal numbers of any type share it.
        return hash(token) % shards
    return 0  # nothing else is known to hash alike everywhere; equal tokens still meet


def _combine(pieces: list[tuple[list[Any], list[int], list[int]]], parts: int, groups: int,
             kept: dict[str, Any]) -> tuple[Piece, ...]:
    """One shard from its pieces, given in partition order: counts summed, each token where it
    first appeared; cut into `groups` pieces by ranges of partitions, for _in_order."""
    counts: dict[Any, int] = {}
    firsts: list[int] = []
    ranks: list[int] = []
    seen = counts.get
    for part, (tokens, at, numbers) in enumerate(pieces):
        for t, r, c in zip(tokens, at, numbers):
            old = seen(t)
            if old is None:
                counts[t] = c  # a dict's order: the order of (partition, rank)
                firsts.append(part)
                ranks.append(r)
            else:
                counts[t] = old + c
    tokens = list(counts)
    totals = list(counts.values())
    if kept and (kept["min_count"] > 1 or kept["specials"] or kept["max_size"] is not None):
        tokens, keys, totals = vocab.combine([(tokens, _keys(firsts, ranks), totals)], **kept)
        firsts = list(map(RANK_BITS.__rrshift__, keys))
        ranks = list(map(((1 << RANK_BITS) - 1).__and__, keys))
    cuts = [bisect_left(firsts, g * parts // groups) for g in range(groups)] + [len(tokens)]
    return tuple((tokens[a:b], firsts[a:b], ranks[a:b], totals[a:b]) for a, b in zip(cuts, cuts[1:]))


def _in_order(pieces: list[Piece]) -> tuple[list[Any], list[int]]:
    """The tokens of the shards' pieces for the same partitions, and their counts, in order of
    first appearance."""
    if len(pieces) == 1:
        tokens, _, _, counts = pieces[0]
        return tokens, counts
    tokens, _, counts = vocab.by_key((t, _keys(f, r), c) for t, f, r, c in pieces)
    return tokens, counts


def _keys(firsts: list[int], ranks: list[int]) -> list[int]:
    """(partition, rank) as one int each, in the same order."""
    return list(map(int.__add__, map(RANK_BITS.__rlshift__, firsts), ranks))


def _encode_items(items: Iterable[Any], shared: Alphabet | _Sent, lines: bool, default: int) -> list[Any]:
    alphabet = _held(shared)
    items = list(items)
    of_line = _line_token if lines else str.split
    with _collected_seldom():
        cut = _encoded(alphabet, [of_line(item) if isinstance(item, str) else item for item in items], default)
    # With lines=True a line is one token, and one index; a token list stays a list.
    return [got[0] if lines and isinstance(item, str) else got for item, got in zip(items, cut)]


def _encode_file(path: str, shared: Alphabet | _Sent, lines: bool, errors: str, default: int) -> list[Any]:
    from zem._stream import Inputs

    alphabet = _held(shared)
    out: list[Any] = []
    with _collected_seldom():
        for block in Inputs([path], "zem", progress=False, errors=errors, crlf=lines).blocks():
            if lines:
                out += _indexes(alphabet, block.lines(), default)
            else:
                out += _encoded(alphabet, map(str.split, block.lines()), default)
    return out


def _encoded(alphabet: Alphabet, token_lists: Iterable[Any], default: int) -> list[list[int]]:
    """The indices of each list, a call of the alphabet each: that measured faster than one
    call for all of them cut again into lists."""
    indexes = map(alphabet.get_indexes, token_lists)
    if default != -1:
        return [[default if i == -1 else i for i in got] for got in indexes]
    return list(indexes)


# The collector's first threshold while a task makes lists by the hundred thousand.
SELDOM = 100_000
_seldom = threading.Lock()
_seldom_tasks = 0
_seldom_before: tuple[int, ...] = ()


@contextlib.contextmanager
def _collected_seldom() -> Iterator[None]:
    """The cyclic collector run seldom meanwhile: at every 2,000 new lists it went over the
    worker's whole heap, a third of the time of an encode. Put back as it was when the last
    of the worker's tasks inside ends."""
    global _seldom_tasks, _seldom_before
    with _seldom:
        if _seldom_tasks == 0:
            _seldom_before = gc.get_threshold()
            if 0 < _seldom_before[0] < SELDOM:
                gc.set_threshold(SELDOM, *_seldom_before[1:])
        _seldom_tasks += 1
    try:
        yield
    finally:
        with _seldom:
            _seldom_tasks -= 1
            if _seldom_tasks == 0 and gc.get_threshold()[0] == SELDOM:
                gc.set_threshold(*_seldom_before)


def _indexes(alphabet: Alphabet, tokens: list[Any], default: int) -> list[int]:
    indexes = alphabet.get_indexes(tokens)
    if default != -1:
        indexes = [default if i == -1 else i for i in indexes]
    return indexes


def _encode_series(series: Any, shared: Alphabet | _Sent, default: int) -> Any:
    alphabet = _held(shared)
    return series.__class__(_indexes(alphabet, series.tolist(), default), index=series.index, name=series.name,
                            dtype="int64")


def _decode_items(items: Iterable[Any], shared: Alphabet | _Sent, unknown: Any) -> list[Any]:
    alphabet = _held(shared)
    out = []
    for item in items:
        if isinstance(item, int):
            out.append(_symbols(alphabet, [item], unknown)[0])
        else:
            out.append(_symbols(alphabet, list(item), unknown))
    return out


def _symbols(alphabet: Alphabet, indexes: list[int], unknown: Any) -> list[Any]:
    size = alphabet.length
    for i in indexes:
        if not 0 <= i < size and not (i == -1 and unknown is not None):
            hint = " (an unknown token; see unknown=)" if i == -1 else ""
            raise IndexError(f"index {i} is not in the alphabet of {size} symbols{hint}")
    return [unknown if i == -1 else alphabet.get_symbol(i) for i in indexes]


def _decode_series(series: Any, shared: Alphabet | _Sent, unknown: Any) -> Any:
    alphabet = _held(shared)
    return series.__class__(_symbols(alphabet, series.tolist(), unknown), index=series.index, name=series.name,
                            dtype=object)
