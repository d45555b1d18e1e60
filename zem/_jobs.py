"""What each command of zem makes of a block of its input, and what takes the results.

A command names its reader (zem._stream.Inputs), one of these jobs and one of
these writers in a plan; zem._parallel runs the job on every block, in this
process or in workers, and hands the results to the writer in block order.
Problems with the input found on the way raise StreamError.
"""

from __future__ import annotations

import bisect
import contextlib
import operator
import os
from array import array
from collections.abc import Callable, Generator, Iterable, Iterator
from functools import partial
from itertools import accumulate, chain, compress, filterfalse, repeat

from zem import _parallel, files, vocab
from zem._stream import Block, Inputs, Output, StreamError, output_bytes

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

    from zem.alphabet import Alphabet


class Counting:
    """What vocab's options ask of its run: `counted`, whether any of them needs the tokens counted;
    `options`, those of zem.vocab.build but `order`; `text`, whether the alphabet is saved as text;
    `counts_file`, whether the counts are."""

    __slots__ = ("lines", "options", "order", "counted", "jobs", "settings", "text", "counts_file")

    def __init__(self, lines: bool, options: dict[str, Any], order: vocab.Order, counted: bool, jobs: int,
                 settings: _parallel.Settings, text: bool = False, counts_file: bool = True) -> None:
        self.lines, self.options, self.order, self.counted = lines, options, order, counted
        self.jobs, self.settings, self.text, self.counts_file = jobs, settings, text, counts_file

    def written_by_workers(self) -> bool:
        """Whether the workers of a counted vocabulary can make the files' lines themselves: the
        tokens kept in order of first appearance, all that min_count keeps, no special token before them."""
        options = self.options
        return self.text and self.order == "first" and options["max_size"] is None and not options["specials"]


class Made:
    """What vocab made: its alphabet and counts (None if not counted), or the lines of its
    files as the workers wrote them in ranges (`parts`: (files.TextPart, counts' lines or None
    where no counts are saved) each)."""

    def __init__(self, alphabet: Alphabet | None, counts: list[int] | None,
                 parts: list[tuple[files.TextPart, bytes | None]] | None = None) -> None:
        self.alphabet, self.counts, self.parts = alphabet, counts, parts
        # A part refused came as its tokens in place of its counts' lines.
        written = parts is not None and all(p.data is not None and c is not None for p, c in parts)
        # Joined once saved: until then, no second copy of them.
        self.counts_lines = [c or b"" for _, c in parts or ()] if written else None

    def alphabet_bytes(self, format: files.Format | None, name: str) -> bytes:
        if self.parts is not None:
            data = files.joined_text([p for p, _ in self.parts])
            if data is not None:
                return data
            self._whole()  # one that dumps may refuse: it says why, as it would at -j 1
        assert self.alphabet is not None
        return files.dumps(self.alphabet, format, name=name)

    def counts_bytes(self, name: str) -> bytes:
        if self.counts_lines is not None:
            return b"".join(self.counts_lines)
        assert self.alphabet is not None and self.counts is not None
        return files.dumps_counts(self.alphabet, self.counts, name=name)

    def _whole(self) -> None:
        assert self.parts is not None
        self.alphabet = files.alphabet_class()()
        for part, more in self.parts:
            # A part's lines read back as its symbols; one refused came as its tokens, packed.
            data = part.data
            lines = _unpacked(more or b"") if data is None else str(data, "utf-8", "surrogateescape").split("\n")
            self.alphabet.add_symbols(lines[: part.count])
        self.parts = None


def vocabulary(inputs: Inputs, counting: Counting) -> Made:
    """vocab: the alphabet of the tokens of `inputs`, and their counts when an option needs them."""
    tokens_of = Block.lines if counting.lines else _words_of
    options, jobs = counting.options, counting.jobs
    if counting.counted:
        if jobs == 1:
            return Made(*vocab.build(chain.from_iterable(map(tokens_of, inputs.blocks())), **options,
                                     order=counting.order))
        job = _VocabTally(tokens_of, options, counting.written_by_workers(), counting.counts_file)
        ranges = _parallel.tally(inputs, job, jobs, counting.settings)
        if job.written:
            return Made(None, None, ranges)
        tokens = list(chain.from_iterable(map(_unpacked, (r[0] for r in ranges))))
        counts = list(chain.from_iterable(_integers(r[1]) for r in ranges))
        return Made(*vocab.from_ordered(tokens, counts, **options, order=counting.order))
    # Special tokens first, then every token in order of first appearance: no counting needed.
    alphabet = files.alphabet_class()()
    alphabet.add_symbols(options["specials"])
    if jobs == 1:
        plan = _parallel.Plan(inputs, tokens_of, _Grown(alphabet), 1, settings=counting.settings)
    else:
        # Here the tokens new to each worker, added as they come, cost the main process less
        # than the workers' end of the counted vocabulary (measured on the Zipf text and the
        # corpus): that waits for the last block.
        bulletin = _parallel.Bulletin()
        plan = _parallel.Plan(inputs, _first_seen(tokens_of, bulletin), _Posted(alphabet, bulletin), jobs,
                              settings=counting.settings)
    return Made(_parallel.carry_out(plan), None)


def _words_of(block: Block) -> list[str]:
    return block.text.split()


class _Grown(_parallel.Writer):
    """vocab's alphabet, each block's tokens added as they come."""

    def __init__(self, alphabet: Alphabet) -> None:
        self.alphabet = alphabet

    def take(self, tokens: list[str]) -> None:
        self.alphabet.add_symbols(tokens)

    def commit(self) -> Alphabet:
        return self.alphabet


class _Posted(_Grown):
    """vocab -j N's alphabet: each block's tokens come packed from _first_seen, and what the
    alphabet adds goes on the bulletin, so that a worker leaves out the tokens another one sent first."""

    def __init__(self, alphabet: Alphabet, bulletin: _parallel.Bulletin) -> None:
        super().__init__(alphabet)
        self.bulletin = bulletin

    def take(self, tokens: bytes | bytearray) -> None:  # type: ignore[override]
        _add_posting(self.alphabet, self.bulletin, tokens)

    def commit(self) -> Alphabet:
        self.discard()  # nothing is left to give up: the bulletin is closed
        return self.alphabet

    def discard(self) -> None:
        self.bulletin.close()


def _add_posting(alphabet: Alphabet, bulletin: _parallel.Bulletin, packed: bytes | bytearray) -> None:
    """A worker's tokens, packed, added to `alphabet`; those new to it go on `bulletin`."""
    before = alphabet.length
    new = _unpacked(packed)
    alphabet.add_symbols(new)
    # All of them new here too (the bulletin left out the rest): passed on as they came.
    bulletin.post(packed if alphabet.length - before == len(new) else _packed(_added_since(alphabet, before)))


def _added_since(alphabet: Alphabet, before: int) -> list[Any]:
    # A slice of the alphabet's own list: a third of the time of get_symbols over the range.
    return (alphabet.symbols or [])[before:]


def _first_seen(tokens_of: Callable[[Block], list[str]], bulletin: _parallel.Bulletin) -> Callable[[Block], bytes]:
    """A job: the tokens of a block that its process has not seen in an earlier one, nor
    read on the bulletin, in order, packed (a quarter of the time of pickling them)."""
    seen = files.alphabet_class()()
    # A set: most of what the bulletin says, this process never meets.
    sent_by_others: set[str] = set()

    def job(block: Block) -> bytes:
        before = seen.length
        seen.add_symbols(tokens_of(block))
        new = _added_since(seen, before)
        # Read last: the more blocks settled by now, the less is sent.
        for note in bulletin.notes():
            sent_by_others.update(_unpacked(note))
        return _packed(list(filterfalse(sent_by_others.__contains__, new)) if sent_by_others else new)

    return job


# Keys of each combined shard that go to the main process to cut the ranges by, per range.
OUTLINE_STEPS = 64


class _VocabTally(_parallel.Tally):
    """The job of vocab -j N: each worker tallies its blocks; the workers combine the
    tallies by shards, keeping only what the options may keep, then put the shards in
    order by ranges of first places, one range each: the main process joins the ranges,
    `written` (see Counting.written_by_workers) as the lines of the files themselves."""

    def __init__(self, tokens_of: Callable[[Block], list[str]], options: dict[str, Any], written: bool,
                 counts_file: bool = True) -> None:
        self.tokens_of, self.options, self.written, self.counts_file = tokens_of, options, written, counts_file
        self.start()

    def start(self) -> None:
        self.seen = vocab.Tally()

    def add(self, block: Block) -> None:
        self.seen.add(block.seq, self.tokens_of(block))

    def shards(self, n: int) -> list[bytes]:
        return list(map(_packed_keyed, self.seen.shards(n)))

    def combine(self, pieces: list[memoryview]) -> vocab.Keyed:
        return vocab.combine(map(_unpacked_keyed, pieces), **self.options)

    def outline(self, combined: vocab.Keyed, n: int) -> tuple[int, list[int]]:
        return vocab.outline(combined, OUTLINE_STEPS * n)

    def cut(self, outlines: list[tuple[int, list[int]]]) -> list[int]:
        return vocab.bounds(outlines, len(outlines))

    def ranges(self, combined: vocab.Keyed, cut: list[int]) -> list[bytes]:
        return list(map(_packed_keyed, vocab.ranges(combined, cut)))

    def joined(self, pieces: list[memoryview]) -> tuple[Any, bytes | None]:
        tokens, _, counts = vocab.by_key(map(_unpacked_keyed, pieces))
        if not self.written:
            return _packed(tokens), array("Q", counts).tobytes()
        part = files.text_part(tokens)
        if part.data is None:  # the main process finds which symbol, and says it
            return part, _packed(tokens)
        return part, files.counts_lines(tokens, counts) if self.counts_file else None


def _packed_keyed(shard: vocab.Keyed) -> bytes:
    """A shard as bytes: its tokens packed, their keys and counts as arrays, each's length first."""
    tokens, keys, counts = shard
    data = [_packed(tokens), array("Q", keys).tobytes(), array("Q", counts).tobytes()]
    return array("Q", map(len, data)).tobytes() + b"".join(data)


def _unpacked_keyed(data: memoryview | bytes) -> vocab.Keyed:
    at = list(accumulate(_integers(data[:24]), initial=24))
    tokens = _unpacked(data[at[0] : at[1]])
    keys, counts = (_integers(data[a:b]).tolist() for a, b in zip(at[1:], at[2:]))
    return tokens, keys, counts


def _integers(data: memoryview | bytes, code: str = "Q") -> array[int]:
    numbers = array(code)
    numbers.frombytes(data)
    return numbers


class _Numerals:
    """The text of each index of a growing alphabet, and of -1: a list lookup
    in place of converting an int per token."""

    def __init__(self) -> None:
        self.table = ["-1"]  # the last, so that -1 finds it

    def upto(self, length: int) -> Callable[[int], str]:
        have = len(self.table) - 1
        if length > have:
            self.table[-1:] = [*map(str, range(have, length)), "-1"]
        return self.table.__getitem__


# encode --binary: the unsigned types, by name, and the array type codes of their widths.
DTYPES = {"uint8": "B", "uint16": "H", "uint32": "I", "uint64": "Q"}
OFFSETS = ".offsets"
# The widest index that encode --add --binary writes unless told otherwise:
# the width is fixed before the alphabet has grown.
ADDING_DTYPE = "uint32"


def _dtype_for(size: int) -> str:
    """The narrowest unsigned type that holds every index of an alphabet of `size` symbols."""
    return next(name for name, code in DTYPES.items() if size <= 1 << 8 * array(code).itemsize)


def _indexes(alphabet: Alphabet, unknown: int) -> Callable[[list[str]], list[int]]:
    """The indices of a line's tokens, `unknown` for a token the alphabet lacks."""
    if unknown == -1:
        return alphabet.get_indexes
    return partial(alphabet.get_indexes, default=unknown)


class Encoder:
    """What encode makes of a block: its indices as lines of numerals, or as an unsigned
    array with the number of indices of each line; and how many tokens were unknown."""

    def __init__(self, lines: bool, unknown: int = -1, code: str | None = None) -> None:
        self.lines, self.unknown, self.code = lines, unknown, code
        self.numerals = _Numerals()

    def token_lines(self, block: Block) -> list[list[str]]:
        # With --lines, one list: each line is a token.
        return [block.lines()] if self.lines else list(map(str.split, block.lines()))

    def encode(self, block: Block, alphabet: Alphabet) -> tuple[tuple[int, int, bytes | None], bytes]:
        """(the tokens written as unknown, all tokens, the line lengths of binary output), and the output."""
        lines = block.lines()
        if self.code is None and self.unknown == -1:
            return self.plain(lines, alphabet)
        tokens = self.token_lines(block)
        per_line = list(map(_indexes(alphabet, self.unknown), tokens))
        total = sum(map(len, per_line))
        # The unknown token itself, where the text has it, is a known one.
        token: Any = alphabet.get_symbol(self.unknown) if self.unknown >= 0 else None
        unknown = sum(map(list.count, per_line, repeat(self.unknown))) - sum(map(list.count, tokens, repeat(token)))
        lengths, data = self.output(per_line, alphabet.length)
        return (unknown, total, lengths), data

    def plain(self, lines: list[str], alphabet: Alphabet) -> tuple[tuple[int, int, None], bytes]:
        """_Text with -1 for an unknown token, counted in the text: the lists of indices,
        made line by line as the text is joined, are let go as they go (a quarter faster
        than keeping them)."""
        if self.lines:
            text = self.text([alphabet.get_indexes(lines)], alphabet.length)
            total = len(lines)
        else:
            text = self.text(map(alphabet.get_indexes, map(str.split, lines)), alphabet.length)
            # A space between two indices of a line, none on an empty line.
            total = text.count(" ") + len(lines) - _empty_lines(text)
        # Every "-" of the text starts a -1.
        return (text.count("-"), total, None), output_bytes(text)

    def adding(self, block: Block, alphabet: Alphabet) -> tuple[bytes | None, bytes]:
        """The output of a block whose new tokens are added to the alphabet as they come."""
        if self.code is None:
            text = self.text_ahead(block, alphabet)
            if text is not None:
                return None, output_bytes(text)
        return self.output(list(map(alphabet.add_symbols, self.token_lines(block))), alphabet.length)

    def text_ahead(self, block: Block, alphabet: Alphabet) -> str | None:
        """Line by line, as plain encode does: the numerals run ahead of the alphabet by as
        many new symbols as the block has lines, or more words than a block of text usually
        brings. None for a block that brings more: it is numbered again, its tokens' indices
        all given by then (adding a symbol twice gives its index)."""
        lines = block.lines()
        ahead = alphabet.length + (len(lines) + 1 if self.lines else len(block.text) // 8 + 64)
        try:
            text = self.text(map(alphabet.add_symbols, [lines] if self.lines else map(str.split, lines)), ahead)
        except IndexError:  # an index past the numerals
            return None
        # The index at `ahead` itself would have been written as -1.
        return text if alphabet.length <= ahead else None

    def output(self, per_line: list[list[int]], length: int) -> tuple[bytes | None, bytes]:
        """The line lengths (of binary output), and the output, of indices that hold no unknown."""
        if self.code is None:
            return None, output_bytes(self.text(per_line, length))
        return self.binary(per_line)

    def text(self, per_line: Iterable[list[int]], length: int) -> str:
        return self.joined(per_line, self.numerals.upto(length))

    def joined(self, per_line: Iterable[list[int]], numeral: Callable[[int], str]) -> str:
        # Maps all the way down: no Python code runs per line or per token.
        if self.lines:
            return "".join(map("\n".join, map(map, repeat(numeral), per_line))) + "\n"
        return "\n".join(map(" ".join, map(map, repeat(numeral), per_line))) + "\n"

    def binary(self, per_line: list[list[int]], indices: list[int] | None = None) -> tuple[bytes, bytes]:
        """The indices of `per_line`, or those that `indices` gives for them, as the dtype's array."""
        assert self.code is not None
        values = chain.from_iterable(per_line)
        try:
            data = array(self.code, values if indices is None else map(indices.__getitem__, values))
        except OverflowError:
            name = next(n for n, c in DTYPES.items() if c == self.code)
            raise StreamError(f"the alphabet has grown past the indices of --dtype {name}; name a wider one") from None
        lengths = array("Q", repeat(1, len(data)) if self.lines else map(len, per_line))
        return lengths.tobytes(), data.tobytes()


def _empty_lines(text: str) -> int:
    """The empty lines of text whose every line ends in a newline."""
    # Each pass joins two newlines in a row into one: the number taken out in all.
    squeezed, before = "\n" + text, -1
    while len(squeezed) != before:
        before = len(squeezed)
        squeezed = squeezed.replace("\n\n", "\n")
    return len(text) + 1 - len(squeezed)


def _encode_job(alphabet: Alphabet, encoder: Encoder) -> Callable[[Block], tuple[Any, bytes]]:
    return lambda block: encoder.encode(block, alphabet)


def _packed(tokens: list[Any]) -> bytes:
    # Tokens hold no newline: one text, each token ended by one, goes between
    # processes faster than a pickled list (surrogates of --errors kept as they are).
    return ("\n".join(tokens) + "\n" if tokens else "").encode("utf-8", "surrogatepass")


def _unpacked(data: bytes | bytearray | memoryview) -> list[str]:
    return str(data, "utf-8", "surrogatepass").split("\n")[:-1]


class _Met:
    """The tokens a process has met, numbered in its own alphabet as it met them, and
    their indices in the run: the same below `base`, the answers' (`extra`) from there."""

    def __init__(self) -> None:
        self.base = 0
        self.extra: list[int] = []
        self.texts: list[str] = []  # the numeral of each of its own indices
        self.ints: list[int] = []  # the run's index of each, made only for --binary

    def start(self, length: int) -> None:
        # Until a first answer, all it has is the run's: a fork's copy, or the alphabet itself.
        if not self.extra:
            self.base = length

    def numerals(self, length: int) -> list[str]:
        return self._upto(self.texts, length, str)

    def indices(self, length: int) -> list[int] | None:
        """The run's index of each of its own, or None where they are the same."""
        return self._upto(self.ints, length, int) if self.extra else None

    def _upto(self, table: list[Any], length: int, kind: Callable[[int], Any]) -> list[Any]:
        """`table`, the run's index of each of its own as `kind`, grown to `length` of them."""
        base = self.base
        if len(table) < min(base, length):
            table += map(kind, range(len(table), min(base, length)))
        if len(table) < length:
            table += map(kind, self.extra[len(table) - base : length - base])
        return table


class _Adding:
    """The job of encode --add -j N: the block's tokens added to this process's alphabet; those it
    had not met and has not read on `bulletin` go as a question, packed, whose answer is their
    indices in the run and the length of its numbering then (see _Numbering), as 8-byte
    integers; with none, nothing is asked.

    In the main process the job runs on the run's alphabet itself: the answer is None."""

    def __init__(self, alphabet: Alphabet, encoder: Encoder, bulletin: _parallel.Bulletin) -> None:
        self.alphabet, self.encoder, self.bulletin = alphabet, encoder, bulletin
        self.met = _Met()
        self.others: dict[str, int] = {}  # what the bulletin has said, token -> index

    def __call__(self, block: Block) -> Generator[bytes, Any, Any]:
        # Nothing is done until the first step: a block the main process makes again for its
        # error must not add to the alphabet here, whose dict is the numbering's.
        alphabet = self.alphabet
        symbols = alphabet.symbols
        assert symbols is not None  # an alphabet from a file, or the plan's
        had = len(symbols)
        self.met.start(alphabet.length)
        per_line = list(map(alphabet.add_symbols, self.encoder.token_lines(block)))
        new = symbols[had:]
        known = self._read(new)
        if known is None:
            ask: list[str] = new
        elif None in known:
            ask = list(compress(new, map(operator.is_, known, repeat(None))))
        else:
            self.met.extra += known  # type: ignore[arg-type]
            ask = []
        if not ask:
            return self._encoded(per_line, 0)  # every index settled with an earlier block
        reply = yield _packed(ask)
        if reply is None:
            self.met.base = settled = alphabet.length
        else:
            answer = _integers(reply, "q")
            settled = answer.pop()
            if known is None:
                self.met.extra += answer
            else:
                given = iter(answer)
                self.met.extra += [next(given) if i is None else i for i in known]
        return self._encoded(per_line, settled)

    def _read(self, new: list[str]) -> list[int | None] | None:
        """The indices the bulletin gives `new` (None for one it does not); None with none known."""
        others = self.others
        for note in self.bulletin.notes():
            tokens, indices = _note_read(note)
            others.update(zip(tokens, indices))
        return list(map(others.get, new)) if others and new else None

    def _encoded(self, per_line: list[list[int]], settled: int) -> tuple[tuple[int, bytes | None], bytes]:
        length = self.alphabet.length
        if self.encoder.code is None:
            return (settled, None), output_bytes(self.encoder.joined(per_line, self.met.numerals(length).__getitem__))
        lengths, data = self.encoder.binary(per_line, self.met.indices(length))
        return (settled, lengths), data


def _note(tokens: Iterable[str], indices: array[int]) -> bytes:
    return array("q", [len(indices)]).tobytes() + indices.tobytes() + _packed(list(tokens))


def _note_read(note: bytes) -> tuple[list[str], array[int]]:
    end = 8 * (_integers(note[:8], "q")[0] + 1)
    return _unpacked(note[end:]), _integers(note[8:end], "q")


class _Numbering:
    """Answers the questions of _Adding in block order: the main process's
    own alphabet grows as the output is written; the plan, as the blocks ask.
    A token asked for again, which another worker met first, goes on the
    bulletin with its index: one met by many workers is asked for by few."""

    def __init__(self, alphabet: Alphabet, bulletin: _parallel.Bulletin) -> None:
        self.alphabet, self.bulletin = alphabet, bulletin
        self.plan: Alphabet | None = None

    def answer(self, question: bytes, worker: int) -> bytes | None:
        if worker < 0:
            return None  # the job runs here, on the alphabet itself
        plan = self.plan if self.plan is not None else self._planned()
        before = plan.length
        tokens = _unpacked(question)
        answer = array("q", plan.add_symbols(tokens))
        if plan.length - before < len(tokens):
            again = list(map(before.__gt__, answer))
            self.bulletin.post(_note(compress(tokens, again), array("q", compress(answer, again))))
        answer.append(plan.length)
        return answer.tobytes()

    def _planned(self) -> Alphabet:
        self.plan = files.alphabet_class()()
        self.plan.add_symbols(self.alphabet.symbols or ())
        # Each symbol hashed once: the alphabet shares the plan's dict, which gives its own
        # symbols their own indices, and its list only grows as the blocks settle. Once the
        # pool runs, no job runs on it here, which would add to that dict.
        self.alphabet.symbols = self.alphabet.symbols or []
        self.alphabet.indexes = self.plan.indexes
        return self.plan

    def settle(self, length: int) -> None:
        """The main process's alphabet as the plan was once a block was answered."""
        symbols = self.alphabet.symbols
        if self.plan is not None and symbols is not None and length > len(symbols):
            symbols += (self.plan.symbols or [])[len(symbols) : length]
            self.alphabet.length = len(symbols)


class _Text:
    """encode's output as text, on standard output."""

    def __init__(self) -> None:
        self.out = Output()

    def write(self, lengths: bytes | None, data: bytes) -> None:
        self.out.write_bytes(data)

    def sent(self) -> int:
        return self.out.sent

    def commit(self) -> None:
        pass

    def discard(self) -> None:
        pass


class _Binary:
    """encode --binary's two files: the indices, and where each line starts (uint64, one more
    than there are lines, the last the number of indices). Each is written to a temporary
    beside it and put in place when the run ends well."""

    def __init__(self, path: str) -> None:
        import tempfile  # only here: its imports would cost every run's start

        self.paths = [path, path + OFFSETS]
        self.temporaries: list[str] = []
        self.files: list[IO[bytes]] = []
        umask = os.umask(0)
        os.umask(umask)
        for p in self.paths:
            try:
                fd, temporary = tempfile.mkstemp(prefix=".zem-", dir=os.path.dirname(os.path.abspath(p)))
            except OSError as e:
                self.discard()
                raise OSError(e.errno, f"cannot write: {e.strerror}", p) from None
            self.temporaries.append(temporary)
            os.fchmod(fd, 0o666 & ~umask)  # as a file made by ">" would be
            self.files.append(os.fdopen(fd, "wb"))
        self.at = 0
        self.files[1].write(array("Q", [0]).tobytes())

    def sent(self) -> int:
        return -1  # not counted: nothing goes out before the run ends well, or at all

    def write(self, lengths: bytes | None, data: bytes) -> None:
        assert lengths is not None
        ids, offsets = self.files
        ids.write(data)
        starts = array("Q", accumulate(array("Q", lengths), initial=self.at))
        self.at = starts[-1]
        offsets.write(memoryview(starts)[1:])

    def commit(self) -> None:
        for f in self.files:
            f.flush()
            os.fsync(f.fileno())
            f.close()
        for temporary, path in zip(self.temporaries, self.paths):
            os.replace(temporary, path)
        self.temporaries = []

    def discard(self) -> None:
        for f in self.files:
            f.close()
        for temporary in self.temporaries:
            with contextlib.suppress(OSError):
                os.unlink(temporary)


def _sink(binary: str | None) -> _Text | _Binary:
    return _Text() if binary is None else _Binary(binary)


class Encoding:
    """What encode's options ask of its job and writer: `unknown`, the token written for one the
    alphabet lacks (None: -1); `dtype` and `binary`, those of --binary; `name`, the alphabet's
    as messages show it."""

    __slots__ = ("lines", "unknown", "dtype", "binary", "jobs", "name", "settings")

    def __init__(self, lines: bool, unknown: str | None, dtype: str | None, binary: str | None, jobs: int, name: str,
                 settings: _parallel.Settings) -> None:
        self.lines, self.unknown, self.dtype, self.binary, self.jobs = lines, unknown, dtype, binary, jobs
        self.name, self.settings = name, settings

    def unknown_index(self, alphabet: Alphabet) -> int:
        if self.unknown is None:
            return -1
        index = alphabet.get_index(self.unknown)
        if index < 0:
            raise StreamError(f"--unknown {files.brief(self.unknown)} is not in the alphabet {self.name} "
                              "(zem vocab --special TOKEN puts it there)")
        return int(index)

    def code(self, size: int, adding: bool) -> str | None:
        """The array type of --binary for an alphabet of `size` symbols; None for text."""
        if self.binary is None:
            return None
        name = self.dtype or (ADDING_DTYPE if adding else _dtype_for(size))
        if not adding and size > 1 << 8 * array(DTYPES[name]).itemsize:
            raise StreamError(f"--dtype {name} cannot hold the indices of an alphabet of {size} symbols")
        return DTYPES[name]


def encoding(inputs: Inputs, alphabet: Alphabet, options: Encoding, draft: files.Draft | None,
             save: Callable[..., None], say: Callable[[str], None] | None) -> _parallel.Plan:
    """encode: the text of `inputs` as indices in `alphabet`, on standard output or in the files of --binary.
    With `draft`, the update of `alphabet` under its lock: the tokens it lacks are added as they come, and
    `save(draft, settles=...)` puts it in place. Without, `say` (None: nothing) notes a text most of whose
    tokens the alphabet lacks."""
    if draft is not None:
        return _adding(inputs, draft, Encoder(options.lines, code=options.code(alphabet.length, True)), options, save)
    encoder = Encoder(options.lines, options.unknown_index(alphabet), options.code(alphabet.length, False))
    writer = _Encoded(_sink(options.binary), options.name, say)
    return _parallel.Plan(inputs, _encode_job(alphabet, encoder), writer, options.jobs, settings=options.settings)


class _Encoded(_parallel.Writer):
    """encode's results into its sink, the tokens written as unknown counted for the note."""

    def __init__(self, sink: _Text | _Binary, name: str, say: Callable[[str], None] | None) -> None:
        self.sink, self.name, self.say = sink, name, say
        self.unknown = self.total = 0

    def take(self, result: tuple[tuple[int, int, bytes | None], bytes]) -> None:
        (unknown, total, lengths), data = result
        self.unknown += unknown
        self.total += total
        self.sink.write(lengths, data)

    def commit(self) -> None:
        self.sink.commit()
        unknown, total = self.unknown, self.total
        if self.say is not None and unknown * 2 > total:
            self.say(
                f"note: {unknown} of {total} tokens ({unknown / total:.0%}) are not in {self.name}: is it the alphabet "
                "of this text? (a --lines alphabet on words or a counts file as alphabet would do that; -q: no note)"
            )

    def discard(self) -> None:
        self.sink.discard()


class _Added(_parallel.Writer):
    """encode --add's results: a block's new symbols into the draft before its indices go out,
    and the alphabet put in place before a binary output, whose indices name its symbols."""

    def __init__(self, draft: files.Draft, sink: _Text | _Binary, save: Callable[..., None],
                 numbering: _Numbering | None) -> None:
        self.draft, self.sink, self.save, self.numbering = draft, sink, save, numbering
        self.loaded = draft.saved

    def take(self, result: tuple[tuple[int, bytes | None], bytes]) -> None:
        (length, lengths), data = result
        if self.numbering is not None:
            self.numbering.settle(length)
        saved, sent = self.draft.saved, self.sink.sent()
        self.draft.append()  # the new symbols are in the copy before their indices are out
        try:
            self.sink.write(lengths, data)
        except BaseException:
            if 0 <= sent == self.sink.sent():  # none of them went out: neither do their symbols
                with contextlib.suppress(OSError):  # the copy as it is: more, never less, than went out
                    self.draft.cut(saved)
            raise

    def commit(self) -> None:
        self._close()
        try:
            self.save(self.draft)
        except BaseException:
            self.sink.discard()
            raise
        self.sink.commit()

    def discard(self) -> None:
        self._close()
        self.sink.discard()
        # However the run ends (MemoryError, Ctrl-C, a worker's failure):
        # what was printed is in the copy, and is kept; a copy with
        # nothing new is no reason to make a file that was not there.
        if self.draft.saved != self.loaded:
            self.save(self.draft, settles=False)

    def _close(self) -> None:
        if self.numbering is not None:
            self.numbering.bulletin.close()


def _adding(inputs: Inputs, draft: files.Draft, encoder: Encoder, options: Encoding,
            save: Callable[..., None]) -> _parallel.Plan:
    alphabet, jobs, settings = draft.alphabet, options.jobs, options.settings
    if jobs == 1:
        writer = _Added(draft, _sink(options.binary), save, None)
        return _parallel.Plan(inputs, _adding_here(alphabet, encoder), writer, 1, settings=settings)
    numbering = _Numbering(alphabet, _parallel.Bulletin())
    try:
        writer = _Added(draft, _sink(options.binary), save, numbering)
    except BaseException:
        numbering.bulletin.close()
        raise
    job = _Adding(alphabet, encoder, numbering.bulletin)
    return _parallel.Plan(inputs, job, writer, jobs, numbering.answer, settings)


def _adding_here(alphabet: Alphabet, encoder: Encoder) -> Callable[[Block], tuple[tuple[int, bytes | None], bytes]]:
    """The job of encode --add -j 1, on the alphabet itself: as _Adding's, asking nothing."""

    def job(block: Block) -> tuple[tuple[int, bytes | None], bytes]:
        lengths, data = encoder.adding(block, alphabet)
        return (alphabet.length, lengths), data

    return job


def _is_integer(field: str) -> bool:
    # Plain ASCII digits: int() would also take 1_000 or other scripts' digits.
    digits = field[1:] if field[:1] in ("+", "-") else field
    return digits.isascii() and digits.isdigit()


def _index(field: str, size: int) -> int:
    # Leading zeros dropped, so that a long field of them is no long number;
    # what is left longer than any index is out of range whatever its digits.
    digits = field.lstrip("+-").lstrip("0") or "0"
    if len(digits) >= 12:
        return size
    return -int(digits) if field[0] == "-" else int(digits)


def _decoded_slowly(block: Block, alphabet: Alphabet, lines_only: bool, unknown: str | None) -> str:
    # One field at a time, to name the first bad one with its line.
    size = alphabet.length
    lines = []
    for number, line in enumerate(block.lines(), block.first):
        words: list[Any] = []
        for field in line.split():
            if not _is_integer(field):
                raise StreamError(f"{block.name}:{number}: not an integer: {files.brief(field)}")
            index = _index(field, size)
            if 0 <= index < size:
                words.append(alphabet.get_symbol(index))
            elif index == -1 and unknown is not None:
                words.append(unknown)
            else:
                hint = " (an unknown token; see --unknown)" if index == -1 else ""
                shown = files.brief(field, str)
                raise StreamError(
                    f"{block.name}:{number}: index {shown} is not in the alphabet of {size} symbols{hint}"
                )
        lines.append(words)
    if lines_only:
        return "".join(w + "\n" for line in lines for w in line)
    return "".join(" ".join(line) + "\n" for line in lines)


def _decoded(block: Block, get: Callable[[Iterable[int]], list[Any]], lines: bool) -> str | None:
    # int() takes what a field of ASCII digits and signs is, and also
    # underscores: with neither those nor other scripts' digits about,
    # one int() per field checks the block.
    if not block.text.isascii() or "_" in block.text:
        return None
    try:
        if lines:
            words = get(map(int, block.text.split()))
            return "\n".join(words) + "\n" if words else ""
        per_line = map(get, map(map, repeat(int), map(str.split, block.lines())))
        return "\n".join(map(" ".join, per_line)) + "\n"
    except (ValueError, OverflowError, TypeError):
        return None  # a bad field, or None for an index out of range: found and reported slowly


# decode --binary: indices read this many at a time (fewer lines only when a line alone holds more).
BINARY_CHUNK = 1 << 16
WIDTHS = {array(code).itemsize: code for code in DTYPES.values()}


def _offsets_of(path: str) -> array[int]:
    """The line starts of encode --binary's file `path`, checked: from 0, never going back."""
    name = path + OFFSETS
    try:
        with open(name, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise StreamError(f"{files.shown(name)}: missing: decode --binary reads FILE and FILE{OFFSETS}") from None
    if not data or len(data) % 8:
        raise StreamError(f"{files.shown(name)}: not the offsets of encode --binary ({len(data)} bytes)")
    offsets = array("Q", data)
    if offsets[0] != 0 or any(map(int.__gt__, offsets, offsets[1:])):
        raise StreamError(f"{files.shown(name)}: not the offsets of encode --binary (they do not rise from 0)")
    return offsets


def _binary_code_of(path: str, f: IO[bytes], count: int) -> str:
    size = os.fstat(f.fileno()).st_size
    if count == 0 and size == 0:
        return "B"
    width = size // count if count else 0
    if width * count != size or width not in WIDTHS:
        raise StreamError(f"{files.shown(path)}: its {size} bytes are not the {count} indices its offsets count")
    return WIDTHS[width]


def print_binary(paths: list[str], alphabet: Alphabet, lines: bool, out: Output) -> None:
    """decode --binary: the text of encode --binary's files, on `out` as it is made."""
    for path in paths:
        for data in _decoded_binary(path, alphabet, lines):
            out.write_bytes(data)


def _decoded_binary(path: str, alphabet: Alphabet, lines: bool) -> Iterator[bytes]:
    """The text of encode --binary's file `path`, a chunk of lines at a time."""
    offsets = _offsets_of(path)
    size = alphabet.length
    with open(path, "rb") as f:
        code = _binary_code_of(path, f, offsets[-1])
        width = array(code).itemsize
        first = 0
        while first < len(offsets) - 1:
            # The lines whose indices end within the chunk, at least one.
            end = max(bisect.bisect_right(offsets, offsets[first] + BINARY_CHUNK) - 1, first + 1)
            base = offsets[first]
            f.seek(base * width)
            data = f.read((offsets[end] - base) * width)
            if len(data) != (offsets[end] - base) * width:
                raise StreamError(f"{files.shown(path)}: cut short while read")
            # The array as it is: get_symbols reads a native integer buffer in one pass, None out of range.
            words: list[Any] = alphabet.get_symbols(array(code, data))
            if None in words:
                at = words.index(None)
                line = bisect.bisect_right(offsets, base + at)
                index, shown = array(code, data)[at], files.shown(path)
                raise StreamError(f"{shown}: line {line}: index {index} is not in the alphabet of {size} symbols")
            if lines:
                yield output_bytes("".join(w + "\n" for w in words))
            else:
                starts = [o - base for o in offsets[first : end + 1]]
                per_line = map(words.__getitem__, map(slice, starts, starts[1:]))
                yield output_bytes("".join(map("%s\n".__mod__, map(" ".join, per_line))))
            first = end



class _Printed(_parallel.Writer):
    """Results that are output, written as they come."""

    def __init__(self, out: Output) -> None:
        self.out = out

    def take(self, data: bytes) -> None:
        self.out.write_bytes(data)


def decoding(inputs: Inputs, alphabet: Alphabet, out: Output, lines: bool, unknown: str | None, jobs: int,
             settings: _parallel.Settings) -> _parallel.Plan:
    """decode: the indices of `inputs` as the symbols of `alphabet`, `unknown` for -1, on `out`."""

    def job(block: Block) -> bytes:
        text = _decoded(block, alphabet.get_symbols, lines)
        return output_bytes(_decoded_slowly(block, alphabet, lines, unknown) if text is None else text)

    return _parallel.Plan(inputs, job, _Printed(out), jobs, settings=settings)
