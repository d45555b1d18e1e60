"""zem on a Dask cluster: vocabularies, growing alphabets, encoding and decoding.

    >>> import dask.bag as db
    >>> import zem.dask
    >>> lines = db.from_sequence(["the cat\\n", "saw the hat\\n"], npartitions=2)
    >>> zem.dask.build(lines).alphabet.symbols
    ['the', 'cat', 'saw', 'hat']

Each partition is summarised where it lies (zem.vocab.summarize: its
distinct tokens in order of first appearance, with counts), the summaries
are merged on the workers in a tree that keeps partition order, and the
client numbers the result by the rules of zem.vocab.build: what build()
gives over all the tokens, partition after partition. Encoding and decoding
send the alphabet to each worker once; files are read and encoded in one
task each, so that their lines never move between workers.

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

import importlib.util
import uuid
from collections import Counter
from collections.abc import Hashable, Iterable, Sequence
from itertools import chain, islice, repeat

import dask
from dask.delayed import Delayed, delayed

from zem import vocab

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from zem.alphabet import Alphabet

# Summaries merged at a time, each merge a task: the tree's depth is log of the partitions to this base.
FAN_IN = 8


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
    seen = _summary(collection, lines, errors)
    return vocab.from_counts(seen, min_count=min_count, max_size=max_size, specials=specials, order=order,
                             ties=ties)


def grow(alphabet: Alphabet, collection: Any, *, lines: bool = False, errors: str = "strict") -> Alphabet:
    """Adds the collection's tokens to `alphabet`, as one process reading them in partition order
    would: its symbols keep their indices, the new ones follow in order of first appearance.
    The workers send back only what the alphabet lacks; the alphabet is changed only at the end."""
    run = uuid.uuid4().hex[:12]
    shared = _shared(alphabet)
    parts = [delayed(_new_tokens)(p, shared, lines, errors, dask_key_name=_key("zem-new", run, i))
             for i, p in enumerate(_parts(collection))]
    (new,) = dask.compute(_tree(parts, run))
    alphabet.add_symbols(list(new))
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


def _summary(collection: Any, lines: bool, errors: str) -> Counter[Any]:
    run = uuid.uuid4().hex[:12]
    parts = [delayed(_summarize)(p, lines, errors, dask_key_name=_key("zem-summary", run, i))
             for i, p in enumerate(_parts(collection))]
    (merged,) = dask.compute(_tree(parts, run))
    return merged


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


def _tree(parts: list[Any], run: str) -> Delayed:
    """The merge of the parts' summaries, FAN_IN at a time, each group in order."""
    if not parts:
        return delayed(vocab.merge)(dask_key_name=_key("zem-merge", run, 0))
    level = 0
    while len(parts) > 1:
        parts = [delayed(vocab.merge)(*parts[i : i + FAN_IN], dask_key_name=_key(f"zem-merge-{level}", run, i))
                 for i in range(0, len(parts), FAN_IN)]
        level += 1
    return parts[0]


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
    return delayed(client.scatter(alphabet, broadcast=True, hash=False))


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


def _summarize(part: Any, lines: bool, errors: str) -> Counter[Any]:
    return vocab.summarize(_tokens(part, lines, errors))


def _new_tokens(part: Any, alphabet: Alphabet, lines: bool, errors: str) -> Counter[Any]:
    seen = vocab.summarize(_tokens(part, lines, errors))
    tokens = list(seen)
    missing = alphabet.get_indexes(tokens)
    return Counter({t: seen[t] for t, i in zip(tokens, missing) if i == -1})


def _encode_items(items: Iterable[Any], alphabet: Alphabet, lines: bool, default: int) -> list[Any]:
    items = list(items)
    of_line = _line_token if lines else str.split
    cut = _encoded(alphabet, [of_line(item) if isinstance(item, str) else list(item) for item in items], default)
    # With lines=True a line is one token, and one index; a token list stays a list.
    return [got[0] if lines and isinstance(item, str) else got for item, got in zip(items, cut)]


def _encode_file(path: str, alphabet: Alphabet, lines: bool, errors: str, default: int) -> list[Any]:
    from zem._stream import Inputs

    out: list[Any] = []
    for block in Inputs([path], "zem", progress=False, errors=errors, crlf=lines).blocks():
        if lines:
            out += _indexes(alphabet, block.lines(), default)
        else:
            out += _encoded(alphabet, list(map(str.split, block.lines())), default)
    return out


def _encoded(alphabet: Alphabet, token_lists: list[Any], default: int) -> list[list[int]]:
    """The indices of each list, from one call of the alphabet for all of them."""
    flat = iter(_indexes(alphabet, list(chain.from_iterable(token_lists)), default))
    return list(map(list, map(islice, repeat(flat), map(len, token_lists))))


def _indexes(alphabet: Alphabet, tokens: list[Any], default: int) -> list[int]:
    indexes = alphabet.get_indexes(tokens)
    if default != -1:
        indexes = [default if i == -1 else i for i in indexes]
    return indexes


def _encode_series(series: Any, alphabet: Alphabet, default: int) -> Any:
    return series.__class__(_indexes(alphabet, series.tolist(), default), index=series.index, name=series.name,
                            dtype="int64")


def _decode_items(items: Iterable[Any], alphabet: Alphabet, unknown: Any) -> list[Any]:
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


def _decode_series(series: Any, alphabet: Alphabet, unknown: Any) -> Any:
    return series.__class__(_symbols(alphabet, series.tolist(), unknown), index=series.index, name=series.name,
                            dtype=object)
