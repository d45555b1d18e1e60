"""The zem command: build alphabets from text, encode tokens, decode indices.

    zem vocab [--lines] [--min-count N] [--max-size N] [--special TOKEN]... [--order first|count]
              [--ties first|text] [--counts FILE] -o ALPHABET [FILE...]
    zem encode -a ALPHABET [--add | --unknown TOKEN] [--lines] [-q] [--binary PATH [--dtype TYPE]] [FILE...]
    zem decode -a ALPHABET [--lines] [--unknown TEXT] [FILE...]
    zem decode -a ALPHABET --binary [--lines] FILE...
    zem info [-n N] ALPHABET

Every command that reads or writes an alphabet takes --format text|json;
vocab, encode and decode take -j N, the worker processes (zem._parallel).

Text is UTF-8. A missing FILE or "-" reads standard input. Tokens are the
whitespace-separated words of the input, or its lines with --lines. The
alphabet files are those of zem.files; this module is the parser, the
commands and their exit statuses.
"""

from __future__ import annotations

import argparse
import bisect
import contextlib
import os
import signal
import sys
from array import array
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from functools import partial
from itertools import accumulate, chain, compress, filterfalse, repeat
from types import FrameType

from zem import _parallel, files, vocab
from zem._stream import (
    ERROR_MODES,
    Block,
    ClosedPipe,
    Inputs,
    Output,
    OutputError,
    StreamError,
    isatty,
    output_bytes,
    read_stdin,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

    from zem.alphabet import Alphabet

PROG = "zem"
# `info` shows at most this many characters of a symbol.
SHOWN_CHARS = files.SHOWN_CHARS
SIGNALS = {signal.SIGINT, signal.SIGTERM}


class CliError(Exception):
    """A problem with the user's input: reported in one line, exit status 1."""


class Terminated(BaseException):
    """SIGTERM: unwinds like Ctrl-C, so that a save in progress cleans up."""


# ---------------------------------------------------------------------------
# Alphabet files as the commands use them


def load(name: str, format: files.Format | None) -> Alphabet:
    if name == "-":
        return files.loads(read_stdin(files.MAX_BYTES), format, name="<stdin>")
    return files.load(name, format)


class _Settle:
    """Once the rename has put the file in place, the run is done: a signal
    that comes across the rename, or after it, does not turn it into a failure."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.blocked = self.done = False

    def before_rename(self) -> None:
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        self.blocked = True

    def after_rename(self) -> None:
        self.done = True
        for signum in SIGNALS:
            signal.signal(signum, signal.SIG_IGN)  # drops one that is pending
        self.release()

    def release(self) -> None:
        if self.blocked:
            self.blocked = False
            signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


_settle = _Settle()


def commit(draft: files.Draft, *, settles: bool = True) -> None:
    """Renames the draft into place, SIGINT and SIGTERM held off from the
    start: output already written must not be lost to a signal while its
    file is made durable. `settles`: the run is done once it is in place."""
    _settle.before_rename()
    try:
        draft.commit(after_rename=_settle.after_rename if settles else None)
    finally:
        _settle.release()


def draft(
    args: argparse.Namespace, path: str, format: files.Format | None = None, *, load: bool = True
) -> files.Draft:
    def waiting(message: str) -> None:
        _say(f"{files.shown(path)}: {message}")

    return files.Draft(path, format, load=load, timeout=args.lock_timeout, on_wait=waiting)


# ---------------------------------------------------------------------------
# Sub-commands


def _progress_wanted(args: argparse.Namespace) -> bool:
    # A bar between lines of output on the same terminal would garble both.
    return bool(args.progress) and not isatty(sys.stdout)


def _inputs(args: argparse.Namespace, progress: bool) -> Inputs:
    return Inputs(args.files, f"zem {args.command}", progress, args.errors, crlf=bool(getattr(args, "lines", False)))


def _check_vocab_options(args: argparse.Namespace) -> None:
    problem = vocab.specials_problem(args.specials, args.max_size)
    if problem is not None and problem[0] == "twice":
        raise CliError(f"--special {problem[1]!r} given twice")
    if problem is not None:
        raise CliError(f"--max-size {args.max_size} leaves no room for the {len(args.specials)} --special tokens")
    taken = {os.path.realpath(p) for p in args.files if p != "-"}
    for option, path in (("-o", args.output), ("--counts", args.counts)):
        if path not in (None, "-") and os.path.realpath(path) in taken:
            raise CliError(f"{option} would overwrite {files.shown(path)}, which this run reads")
    if args.counts is None:
        return
    if args.counts == "-" and args.output == "-":
        raise CliError("--counts - and -o - cannot both write to standard output")
    if args.counts != "-" and args.output != "-" and os.path.realpath(args.counts) == os.path.realpath(args.output):
        raise CliError(f"--counts and -o name the same file {files.shown(args.output)}")


def _token_lists(args: argparse.Namespace, inputs: Inputs) -> Iterator[list[str]]:
    return map(Block.lines if args.lines else _words, inputs.blocks())


def _words(block: Block) -> list[str]:
    return block.text.split()


def _vocabulary(args: argparse.Namespace, inputs: Inputs) -> tuple[Alphabet, list[int] | None]:
    """The alphabet, and its counts when an option needs them."""
    tokens_of = Block.lines if args.lines else _words
    if args.min_count > 1 or args.max_size is not None or args.order != "first" or args.counts is not None:
        options = {"min_count": args.min_count, "max_size": args.max_size, "specials": args.specials, "ties": args.ties}
        if args.jobs == 1:
            return vocab.build(chain.from_iterable(_token_lists(args, inputs)), **options, order=args.order)
        return vocab.from_shards(_parallel.tally(inputs, _VocabTally(tokens_of, options), args.jobs), **options,
                                 order=args.order)
    # Special tokens first, then every token in order of first appearance: no counting needed.
    alphabet = files.alphabet_class()()
    alphabet.add_symbols(args.specials)
    if args.jobs == 1:
        for tokens in _token_lists(args, inputs):
            alphabet.add_symbols(tokens)
        return alphabet, None
    # Here the tokens new to each worker, added as they come, cost the main process less
    # than joining the workers' tallies once they are done: that waits for the last block.
    # What this process has added goes on the bulletin, so that a worker leaves out
    # the tokens another one sent first.
    bulletin = _parallel.Bulletin()
    try:
        for packed in _parallel.run(inputs, _first_seen(tokens_of, bulletin), args.jobs):
            before = alphabet.length
            new = _unpacked(packed)
            alphabet.add_symbols(new)
            # All of them new here too (the bulletin left out the rest): passed on as they came.
            bulletin.post(packed if alphabet.length - before == len(new) else _packed(_added_since(alphabet, before)))
    finally:
        bulletin.close()
    return alphabet, None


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


class _VocabTally(_parallel.Tally):
    """The job of vocab -j N: each worker counts its blocks; the workers combine the
    counts by shards, keeping only what the options may keep, so that this process
    puts together no more than the vocabulary."""

    def __init__(self, tokens_of: Callable[[Block], list[str]], options: dict[str, Any]) -> None:
        self.tokens_of, self.options = tokens_of, options
        self.start()

    def start(self) -> None:
        self.seen = vocab.Tally()

    def add(self, block: Block) -> None:
        self.seen.add(block.seq, self.tokens_of(block))

    def shards(self, n: int) -> list[vocab.Keyed]:
        return self.seen.shards(n)

    def combine(self, pieces: list[vocab.Keyed]) -> vocab.Keyed:
        return vocab.combine(pieces, **self.options)


def cmd_vocab(args: argparse.Namespace) -> int:
    _check_vocab_options(args)
    # Files to replace, refused before any input is read.
    paths = [p for p in (args.counts, args.output) if p is not None and p != "-"]
    for path in paths:
        files.check_replaceable(path)
    to_stdout = "-" in (args.output, args.counts)
    out = Output() if to_stdout else None
    inputs = _inputs(args, _progress_wanted(args) if to_stdout else bool(args.progress))
    alphabet, counts = _vocabulary(args, inputs)
    data = {args.output: files.dumps(alphabet, args.format, name=args.output)}
    if counts is not None and args.counts is not None:
        data[args.counts] = files.dumps_counts(alphabet, counts, name=args.counts)
    _write_all(args, data, paths, out)
    return 0


def _write_all(args: argparse.Namespace, data: dict[str, bytes], paths: list[str], out: Output | None) -> None:
    """Every file written to its temporary first, then renamed in turn, the alphabet last; then standard output."""
    with contextlib.ExitStack() as stack:
        drafts = {}
        # Locked only now, so that reading the input holds up no other
        # updater; in one order, so that two runs cannot wait on each other.
        for path in sorted(paths, key=os.path.realpath):
            format: files.Format | None = args.format if path == args.output else "text"
            drafts[path] = d = stack.enter_context(draft(args, path, format, load=False))
            d.rewrite(data[path])
        for path in paths:
            commit(drafts[path])
    if out is not None:
        out.write_bytes(data["-"])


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


class _Encoder:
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
        """Text with -1 for an unknown token, counted in the text: the lists of indices,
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
        numeral = self.numerals.upto(length)
        # Maps all the way down: no Python code runs per line or per token.
        if self.lines:
            return "".join(map("\n".join, map(map, repeat(numeral), per_line))) + "\n"
        return "\n".join(map(" ".join, map(map, repeat(numeral), per_line))) + "\n"

    def binary(self, per_line: list[list[int]]) -> tuple[bytes, bytes]:
        assert self.code is not None
        try:
            data = array(self.code, chain.from_iterable(per_line))
        except OverflowError:
            name = next(n for n, c in DTYPES.items() if c == self.code)
            raise CliError(f"the alphabet has grown past the indices of --dtype {name}; name a wider one") from None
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


def _encode_job(alphabet: Alphabet, encoder: _Encoder) -> Callable[[Block], tuple[Any, bytes]]:
    return lambda block: encoder.encode(block, alphabet)


def _packed(tokens: list[Any]) -> bytes:
    # Tokens hold no newline: one text, each token ended by one, goes between
    # processes faster than a pickled list (surrogates of --errors kept as they are).
    return ("\n".join(tokens) + "\n" if tokens else "").encode("utf-8", "surrogatepass")


def _unpacked(data: bytes | bytearray) -> list[str]:
    return data.decode("utf-8", "surrogatepass").split("\n")[:-1]


def _adding_job(alphabet: Alphabet, encoder: _Encoder, bulletin: _parallel.Bulletin | None = None,
                ) -> Callable[[Block], Generator[Any, Any, Any]]:
    """A job of encode --add: asks for the numbering of the block's new tokens, then encodes it.

    The question is the length of this process's alphabet and the block's
    tokens it does not have, packed; the answer, the symbols it lacks, in order (packed),
    or the length the symbols on `bulletin` take its alphabet to."""

    def job(block: Block) -> Generator[Any, Any, Any]:
        per_line = encoder.token_lines(block)
        if bulletin is not None:
            _catch_up(alphabet, bulletin)  # what the others asked for meanwhile is not asked again
        # Each token looked up once; only the lines with one the alphabet lacks, again once it has them.
        indexes = list(map(alphabet.get_indexes, per_line))
        short = list(compress(range(len(indexes)), map(list.__contains__, indexes, repeat(-1))))
        found = map((-1).__eq__, chain.from_iterable(map(indexes.__getitem__, short)))
        new = list(dict.fromkeys(compress(chain.from_iterable(map(per_line.__getitem__, short)), found)))
        reply = yield alphabet.length, _packed(new)  # packed: a quarter of the time of pickling
        if isinstance(reply, int):
            _catch_up(alphabet, bulletin, reply)
            settled = reply  # the alphabet may be ahead of this block by now
        else:
            alphabet.add_symbols(_unpacked(reply))
            settled = alphabet.length
        for i in short:
            indexes[i] = alphabet.get_indexes(per_line[i])
        lengths, data = encoder.output(indexes, alphabet.length)
        return (settled, lengths), data

    return job


def _catch_up(alphabet: Alphabet, bulletin: _parallel.Bulletin | None, length: int = 0) -> None:
    """The symbols on the bulletin added, at least up to `length`: they were posted before it was answered."""
    assert bulletin is not None
    while True:
        notes = bulletin.notes()
        for note in notes:
            alphabet.add_symbols(_unpacked(note))
        if alphabet.length >= length:
            return
        if not notes:
            raise StreamError("a worker could not read the symbols it was given")


class _Numbering:
    """Answers the questions of _adding_job in block order: the main process's
    own alphabet grows as the output is written; the plan, as the blocks ask.
    What the plan gains goes on the bulletin once, for every worker to read."""

    def __init__(self, alphabet: Alphabet, bulletin: _parallel.Bulletin) -> None:
        self.alphabet, self.bulletin = alphabet, bulletin
        self.plan: Alphabet | None = None

    def answer(self, question: tuple[int, bytes], worker: int) -> bytes | int:
        _, packed = question
        if worker < 0:
            return packed  # the job runs here, on the alphabet itself
        plan = self.plan if self.plan is not None else self._planned()
        before = plan.length
        new = _unpacked(packed)
        plan.add_symbols(new)
        # All of them new here too (the bulletin left out the rest): passed on as they came.
        self.bulletin.post(packed if plan.length - before == len(new) else _packed(_added_since(plan, before)))
        return plan.length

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


def _check_alphabet_source(args: argparse.Namespace) -> None:
    if args.alphabet != "-":
        return
    if getattr(args, "add", False):
        raise CliError("--add cannot save an alphabet read from standard input (-a -): name its file")
    if not args.files or "-" in args.files:
        raise CliError(f"-a - and the text to {args.command} cannot both be read from standard input: name a FILE")


class _Text:
    """encode's output as text, on standard output."""

    def __init__(self) -> None:
        self.out = Output()

    def write(self, lengths: bytes | None, data: bytes) -> None:
        self.out.write_bytes(data)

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


def _sink(args: argparse.Namespace) -> _Text | _Binary:
    return _Text() if args.binary is None else _Binary(args.binary)


@contextlib.contextmanager
def _finishing(sink: _Text | _Binary) -> Iterator[None]:
    try:
        yield
    except BaseException:
        sink.discard()
        raise
    sink.commit()


def _check_encode_options(args: argparse.Namespace) -> None:
    if args.unknown is not None and args.add:
        raise CliError("--unknown does not go with --add, which gives every token an index of its own")
    if args.add and os.path.realpath(args.alphabet) in {os.path.realpath(p) for p in args.files if p != "-"}:
        raise CliError(f"--add would change {files.shown(args.alphabet)}, which this run also reads as text")
    if args.binary is None:
        if args.dtype is not None:
            raise CliError("--dtype goes with --binary")
        return
    if args.unknown is None and not args.add:
        raise CliError("--binary needs --unknown TOKEN or --add: an unsigned array has no -1 for an unknown token")
    if args.binary == "-":
        raise CliError("--binary writes two files, PATH and PATH.offsets: it needs a path, not '-'")
    taken = {os.path.realpath(p) for p in (args.alphabet, *args.files) if p != "-"}
    for path in (args.binary, args.binary + OFFSETS):
        if os.path.realpath(path) in taken:
            raise CliError(f"--binary would overwrite {files.shown(path)}, which this run reads")
        files.check_replaceable(path)


def _unknown_index(args: argparse.Namespace, alphabet: Alphabet) -> int:
    if args.unknown is None:
        return -1
    index = alphabet.get_index(args.unknown)
    if index < 0:
        name = "<stdin>" if args.alphabet == "-" else files.shown(args.alphabet)
        raise CliError(
            f"--unknown {_brief(args.unknown)} is not in the alphabet {name} (zem vocab --special TOKEN puts it there)"
        )
    return int(index)


def _binary_code(args: argparse.Namespace, size: int) -> str:
    name = args.dtype or (ADDING_DTYPE if args.add else _dtype_for(size))
    if not args.add and size > 1 << 8 * array(DTYPES[name]).itemsize:
        raise CliError(f"--dtype {name} cannot hold the indices of an alphabet of {size} symbols")
    return DTYPES[name]


def _note_unknown(args: argparse.Namespace, unknown: int, total: int) -> None:
    if args.quiet or unknown * 2 <= total:
        return
    shown = "<stdin>" if args.alphabet == "-" else files.shown(args.alphabet)
    _say(
        f"note: {unknown} of {total} tokens ({unknown / total:.0%}) are not in {shown}: is it the alphabet of "
        "this text? (a --lines alphabet on words or a counts file as alphabet would do that; -q: no note)"
    )


def cmd_encode(args: argparse.Namespace) -> int:
    _check_alphabet_source(args)
    _check_encode_options(args)
    inputs = _inputs(args, _progress_wanted(args))
    if args.add:
        return _encode_adding(args, inputs)
    alphabet = load(args.alphabet, args.format)
    unknown = _unknown_index(args, alphabet)
    code = None if args.binary is None else _binary_code(args, alphabet.length)
    sink = _sink(args)
    job = _encode_job(alphabet, _Encoder(args.lines, unknown, code))
    missing = total = 0
    with _finishing(sink):
        for (block_missing, block_total, lengths), data in _parallel.run(inputs, job, args.jobs):
            missing += block_missing
            total += block_total
            sink.write(lengths, data)
    _note_unknown(args, missing, total)
    return 0


def _encode_adding(args: argparse.Namespace, inputs: Inputs) -> int:
    with draft(args, args.alphabet, args.format) as d:
        code = None if args.binary is None else _binary_code(args, d.alphabet.length)
        encoder = _Encoder(args.lines, code=code)
        sink = _sink(args)
        loaded = d.saved
        try:
            _number_blocks(args, d, inputs, encoder, sink)
        except BaseException:
            sink.discard()
            # However the run ends (MemoryError, Ctrl-C, a worker's failure):
            # what was printed is in the copy, and is kept; a copy with
            # nothing new is no reason to make a file that was not there.
            if d.saved != loaded:
                commit(d, settles=False)
            raise
        try:
            commit(d)
        except BaseException:
            sink.discard()
            raise
        # A binary output goes in place only after the symbols its indices name.
        sink.commit()
    return 0


def _number_blocks(
    args: argparse.Namespace, d: files.Draft, inputs: Inputs, encoder: _Encoder, sink: _Text | _Binary
) -> None:
    if args.jobs == 1:
        for block in inputs.blocks():
            lengths, data = encoder.adding(block, d.alphabet)
            d.append()  # the new symbols are in the copy before their indices are out
            sink.write(lengths, data)
        return
    bulletin = _parallel.Bulletin()
    try:
        numbering = _Numbering(d.alphabet, bulletin)
        job = _adding_job(d.alphabet, encoder, bulletin)
        for (length, lengths), data in _parallel.run(inputs, job, args.jobs, numbering.answer):
            numbering.settle(length)
            d.append()
            sink.write(lengths, data)
    finally:
        bulletin.close()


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


def _decoded_slowly(block: Block, alphabet: Alphabet, args: argparse.Namespace) -> str:
    # One field at a time, to name the first bad one with its line.
    size = alphabet.length
    lines = []
    for number, line in enumerate(block.lines(), block.first):
        words: list[Any] = []
        for field in line.split():
            if not _is_integer(field):
                raise CliError(f"{block.name}:{number}: not an integer: {_brief(field)}")
            index = _index(field, size)
            if 0 <= index < size:
                words.append(alphabet.get_symbol(index))
            elif index == -1 and args.unknown is not None:
                words.append(args.unknown)
            else:
                hint = " (an unknown token; see --unknown)" if index == -1 else ""
                shown = _brief(field, str)
                raise CliError(f"{block.name}:{number}: index {shown} is not in the alphabet of {size} symbols{hint}")
        lines.append(words)
    if args.lines:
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
        raise CliError(f"{files.shown(name)}: missing: decode --binary reads FILE and FILE{OFFSETS}") from None
    if not data or len(data) % 8:
        raise CliError(f"{files.shown(name)}: not the offsets of encode --binary ({len(data)} bytes)")
    offsets = array("Q", data)
    if offsets[0] != 0 or any(map(int.__gt__, offsets, offsets[1:])):
        raise CliError(f"{files.shown(name)}: not the offsets of encode --binary (they do not rise from 0)")
    return offsets


def _binary_code_of(path: str, f: IO[bytes], count: int) -> str:
    size = os.fstat(f.fileno()).st_size
    if count == 0 and size == 0:
        return "B"
    width = size // count if count else 0
    if width * count != size or width not in WIDTHS:
        raise CliError(f"{files.shown(path)}: its {size} bytes are not the {count} indices its offsets count")
    return WIDTHS[width]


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
                raise CliError(f"{files.shown(path)}: cut short while read")
            # The array as it is: get_symbols reads a native integer buffer in one pass, None out of range.
            words: list[Any] = alphabet.get_symbols(array(code, data))
            if None in words:
                at = words.index(None)
                line = bisect.bisect_right(offsets, base + at)
                index, shown = array(code, data)[at], files.shown(path)
                raise CliError(f"{shown}: line {line}: index {index} is not in the alphabet of {size} symbols")
            if lines:
                yield output_bytes("".join(w + "\n" for w in words))
            else:
                starts = [o - base for o in offsets[first : end + 1]]
                per_line = map(words.__getitem__, map(slice, starts, starts[1:]))
                yield output_bytes("".join(map("%s\n".__mod__, map(" ".join, per_line))))
            first = end


def cmd_decode(args: argparse.Namespace) -> int:
    _check_alphabet_source(args)
    if args.binary:
        return _decode_binary(args)
    out = Output()
    inputs = _inputs(args, _progress_wanted(args))
    alphabet = load(args.alphabet, args.format)

    def job(block: Block) -> bytes:
        text = _decoded(block, alphabet.get_symbols, args.lines)
        return output_bytes(_decoded_slowly(block, alphabet, args) if text is None else text)

    for data in _parallel.run(inputs, job, args.jobs):
        out.write_bytes(data)
    return 0


def _decode_binary(args: argparse.Namespace) -> int:
    if not args.files or "-" in args.files:
        raise CliError(f"decode --binary reads named files (each with its {OFFSETS}), not standard input")
    if args.unknown is not None:
        raise CliError("--unknown does not go with --binary, whose indices hold no -1")
    out = Output()
    alphabet = load(args.alphabet, args.format)
    for path in args.files:
        for data in _decoded_binary(path, alphabet, args.lines):
            out.write_bytes(data)
    return 0


def _brief(symbol: object, show: Callable[[object], str] = repr) -> str:
    # A long str is cut, so that a listing or a message stays readable.
    return files.brief(symbol, show)


def cmd_info(args: argparse.Namespace) -> int:
    out = Output()
    alphabet = load(args.alphabet, args.format)
    symbols = alphabet.symbols
    assert symbols is not None
    n = alphabet.length
    name = "<stdin>" if args.alphabet == "-" else files.shown(args.alphabet)
    lines = [f"{name}: {n} symbol{'' if n == 1 else 's'}"]
    width = len(str(max(min(n, args.count) - 1, 0)))
    for i, symbol in enumerate(symbols[: args.count]):
        lines.append(f"{i:>{width}}  {_brief(symbol)}")
    if n > args.count:
        lines.append(f"{'':>{width}}  ... {n - args.count} more")
    out.write("\n".join(lines) + "\n")
    return 0


# ---------------------------------------------------------------------------
# The parser


def count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise ValueError(text)
    return value


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError(text)
    return value


def seconds(text: str) -> float:
    value = float(text)
    if not value >= 0 or value == float("inf"):
        raise ValueError(text)
    return value


def version() -> str:
    import zem

    return str(zem.__version__)


class _Parser(argparse.ArgumentParser):
    """Help goes out as all output does: a write that fails is an error, not a lost page."""

    def print_help(self, file: Any = None) -> None:
        if file is None:
            Output().write(self.format_help())
        else:
            super().print_help(file)


class _Version(argparse.Action):
    # Looked up only when asked for: reading metadata costs a run that does not.
    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        Output().write(f"{PROG} {version()}\n")
        parser.exit()


def _add_inputs(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("files", nargs="*", metavar="FILE", help=f"{what} (default: standard input)")
    p.add_argument(
        "--errors",
        choices=ERROR_MODES,
        default="strict",
        help="what to do with input that is not UTF-8: stop with an error (strict, the default), "
        "read U+FFFD for it (replace), or keep its bytes as they are (surrogateescape)",
    )
    p.add_argument(
        "--no-progress",
        dest="progress",
        action="store_false",
        help="no progress bar (one is drawn on a terminal for long inputs)",
    )


def _add_format(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--format",
        choices=files.FORMATS,
        default=None,
        help='alphabet file format: text (one symbol a line) or json ({"token": id}); default: json for a '
        "name ending in .json, else text",
    )


def _add_vocab_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--min-count", type=positive, default=1, metavar="N", help="keep tokens seen at least N times (default: 1)"
    )
    p.add_argument(
        "--max-size",
        type=count,
        metavar="N",
        help="keep at most N symbols, special tokens included: the most frequent (a tie broken by --ties)",
    )
    p.add_argument(
        "--special",
        dest="specials",
        action="append",
        default=[],
        metavar="TOKEN",
        help="a symbol numbered before all others, in the order given, whether or not it appears (repeatable)",
    )
    p.add_argument(
        "--order",
        choices=vocab.ORDERS,
        default="first",
        help="number tokens by first appearance (the default) or by descending count (a tie broken by --ties)",
    )
    p.add_argument(
        "--ties",
        choices=vocab.TIES,
        default="first",
        help="of tokens with equal counts, the one seen first goes first (the default), or the smaller text "
        "(by code point), as the tokenizers library's WordLevelTrainer orders",
    )
    p.add_argument(
        "--counts",
        metavar="FILE",
        help="also write token<TAB>count lines in the alphabet's order, a special token's count being how often "
        "it appears ('-': standard output)",
    )


def _add_encode_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--add", action="store_true", help="add unknown tokens and save the alphabet, or start it (default: -1)"
    )
    p.add_argument(
        "--unknown",
        metavar="TOKEN",
        help="write TOKEN's index for an unknown token (TOKEN must be in the alphabet; not with --add)",
    )
    p.add_argument(
        "--binary",
        metavar="PATH",
        help="write the indices to PATH as one array of unsigned integers in native byte order (little-endian on "
        "x86-64), and to PATH.offsets where each line starts, as uint64 (one more than there are lines, the last "
        "the number of indices); nothing on standard output. Needs --unknown or --add",
    )
    p.add_argument(
        "--dtype",
        choices=tuple(DTYPES),
        help="the integers of --binary (default: the narrowest that holds the alphabet's indices; with --add, "
        f"{ADDING_DTYPE})",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no note when more than half of the tokens are unknown")


def _add_lock_timeout(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--lock-timeout",
        type=seconds,
        metavar="SECONDS",
        help="give up when another update of the alphabet holds it this long (default: wait)",
    )


ENCODE_DESCRIPTION = (
    "Writes the index of every token in the alphabet: a line of space-separated indices for each line of "
    "input. Tokens are the whitespace-separated words of each line, or with --lines each whole line. "
    "A token the alphabet lacks is written as -1, as the index of --unknown TOKEN, or with --add given "
    "the next free index and saved to the alphabet. When more than half of the tokens were unknown, a "
    "note on standard error says so (-q: none); the exit status does not change."
)

# Per command: its help, what its FILEs hold, the help of --lines, and whether -a names its alphabet.
_COMMANDS: dict[str, tuple[str, str, str, bool]] = {
    "vocab": ("build an alphabet from the tokens of text files", "text files", "each line is one token", False),
    "encode": (
        "write the index of every token",
        "text files",
        "each line is one token; one index per line",
        True,
    ),
    "decode": ("turn indices back into tokens", "files of whitespace-separated integers", "one token per line", True),
}


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Numbers tokens densely in order of first appearance, and back.",
        epilog="Text is read and written as UTF-8; a missing FILE or '-' means standard input. "
        "An alphabet file holds one symbol per line, its index being the line number from 0 "
        '(with --format json: the object {"token": id}).',
    )
    parser.add_argument("--version", action=_Version, help="print the version and exit")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    made = {}
    for name, (help_, what, lines_help, alphabet) in _COMMANDS.items():
        description = ENCODE_DESCRIPTION if name == "encode" else help_[:1].upper() + help_[1:] + "."
        p = made[name] = sub.add_parser(name, help=help_, description=description)
        _add_inputs(p, what)
        if alphabet:
            p.add_argument("-a", "--alphabet", required=True, metavar="ALPHABET", help="alphabet file")
        p.add_argument("--lines", action="store_true", help=lines_help)
        p.add_argument(
            "-j",
            "--jobs",
            type=positive,
            default=None,
            metavar="N",
            help="worker processes (default: the CPUs this process may use, at most "
            f"{_parallel.MAX_JOBS}; 1: none, all in this process); more than those CPUs, or than "
            f"{_parallel.MAX_JOBS} where there are fewer, run as that many",
        )
    made["vocab"].add_argument(
        "-o", "--output", required=True, metavar="ALPHABET", help="alphabet file to write ('-': standard output)"
    )
    _add_vocab_options(made["vocab"])
    _add_encode_options(made["encode"])
    made["decode"].add_argument("--unknown", metavar="TEXT", help="write TEXT for -1 (default: -1 is an error)")
    made["decode"].add_argument(
        "--binary",
        action="store_true",
        help="each FILE is the array of encode --binary, read with FILE.offsets (its width is found from their sizes)",
    )
    for name in ("vocab", "encode"):
        _add_lock_timeout(made[name])

    p = sub.add_parser("info", help="show the size and the first symbols of an alphabet")
    p.add_argument("alphabet", metavar="ALPHABET", help="alphabet file to describe ('-': standard input)")
    p.add_argument("-n", "--count", type=count, default=10, metavar="N", help="symbols to show (default: 10)")
    for q in (*made.values(), p):
        _add_format(q)
    for name, run in (("vocab", cmd_vocab), ("encode", cmd_encode), ("decode", cmd_decode), ("info", cmd_info)):
        (p if name == "info" else made[name]).set_defaults(run=run)
    return parser


# ---------------------------------------------------------------------------
# Running: signals and exit statuses


def _say(message: str) -> None:
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.write(f"{PROG}: {message}\n")
            sys.stderr.flush()


def _error(message: str) -> None:
    _say(f"error: {message}")


def _os_message(e: OSError) -> str:
    if e.filename is None:
        return e.strerror or str(e)
    return f"{files.shown(e.filename)}: {e.strerror or e}"


def _most_jobs() -> int:
    # More workers than CPUs only share them; without a cap, -j 100000 forks
    # until the process runs out of file descriptors.
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(cpus, _parallel.MAX_JOBS)


def _on_sigterm(signum: int, frame: FrameType | None) -> None:
    raise Terminated


def _fill_closed_std_fds() -> None:
    # A closed 0, 1 or 2 would be handed to the next file opened, which a
    # later write to "standard output" would then hit.
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)


def _silence_stdout() -> None:
    # Output that failed may still be buffered; the interpreter's final flush
    # would report it again. /dev/null takes it.
    if sys.stdout is not None:
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)


@contextlib.contextmanager
def _signals() -> Iterator[None]:
    previous = signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        yield
    finally:
        if not _settle.done:  # once done, a late signal stays ignored until the exit
            signal.signal(signal.SIGTERM, previous)


def main(argv: Iterable[str] | None = None) -> int:
    """Runs the command; the exit status. After a run that saved a file,
    SIGINT and SIGTERM stay ignored: what is left is to exit."""
    _fill_closed_std_fds()
    _settle.reset()
    with _signals():
        return _main(argv)


def _main(argv: Iterable[str] | None) -> int:
    try:
        args = build_parser().parse_args(None if argv is None else list(argv))
        if getattr(args, "jobs", 1) is None:
            args.jobs = _parallel.default_jobs()
        elif hasattr(args, "jobs"):
            args.jobs = min(args.jobs, _most_jobs())
        status: int = args.run(args)
        return status
    except OutputError as e:
        _error(str(e))
        _silence_stdout()
        return 1
    except (CliError, StreamError, files.FormatError) as e:
        _error(str(e))
        return 1
    except OSError as e:
        _error(_os_message(e))
        return 1
    except ClosedPipe:
        # The reader went away (| head): not an error of ours; the status is
        # the one a shell shows for a process that SIGPIPE ended.
        _silence_stdout()
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        if _settle.done:
            return 0
        _error("interrupted")
        return 128 + signal.SIGINT
    except Terminated:
        if _settle.done:
            return 0
        _error("terminated")
        return 128 + signal.SIGTERM
    except MemoryError:
        _error("out of memory")
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
