"""The zem command: build alphabets from text, encode tokens, decode indices.

    zem vocab [--lines] [--min-count N] [--max-size N] [--special TOKEN]... [--order first|count]
              [--counts FILE] -o ALPHABET [FILE...]
    zem encode -a ALPHABET [--add] [--lines] [FILE...]
    zem decode -a ALPHABET [--lines] [--unknown TEXT] [FILE...]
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
import contextlib
import os
import signal
import sys
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from itertools import chain, compress, repeat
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
    encoded,
    isatty,
    read_stdin,
)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from zem.alphabet import Alphabet

PROG = "zem"
# `info` shows at most this many characters of a symbol.
SHOWN_CHARS = 60
SIGNALS = {signal.SIGINT, signal.SIGTERM}


class CliError(Exception):
    """A problem with the user's input: reported in one line, exit status 1."""


class Terminated(BaseException):
    """SIGTERM: unwinds like Ctrl-C, so that a save in progress cleans up."""


# ---------------------------------------------------------------------------
# Alphabet files as the commands use them


def load(name: str, format: files.Format) -> Alphabet:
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


def commit(draft: files.Draft) -> None:
    try:
        draft.commit(_settle.before_rename, _settle.after_rename)
    finally:
        _settle.release()


def draft(args: argparse.Namespace, path: str, format: files.Format = "text", *, load: bool = True) -> files.Draft:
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
    for i, token in enumerate(args.specials):
        if token in args.specials[:i]:
            raise CliError(f"--special {token!r} given twice")
    if args.max_size is not None and args.max_size < len(args.specials):
        raise CliError(f"--max-size {args.max_size} leaves no room for the {len(args.specials)} --special tokens")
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
        options = {"min_count": args.min_count, "max_size": args.max_size, "specials": args.specials}
        if args.jobs == 1:
            return vocab.build(chain.from_iterable(_token_lists(args, inputs)), **options, order=args.order)
        seen = vocab.joined(_parallel.tally(inputs, _VocabTally(tokens_of, options), args.jobs))
        return vocab.from_counts(seen, **options, order=args.order)
    # Special tokens first, then every token in order of first appearance: no counting needed.
    alphabet = files.alphabet_class()()
    alphabet.add_symbols(args.specials)
    if args.jobs == 1:
        for tokens in _token_lists(args, inputs):
            alphabet.add_symbols(tokens)
        return alphabet, None
    # Here the tokens new to each worker, added as they come, cost the main process less
    # than joining the workers' tallies once they are done: that waits for the last block.
    for new in _parallel.run(inputs, _first_seen(tokens_of), args.jobs):
        alphabet.add_symbols(new)
    return alphabet, None


def _first_seen(tokens_of: Callable[[Block], list[str]]) -> Callable[[Block], list[str]]:
    """A job: the tokens of a block that its process has not seen in an earlier one, in order."""
    seen = files.alphabet_class()()

    def job(block: Block) -> list[str]:
        before = seen.length
        seen.add_symbols(tokens_of(block))
        symbols = seen.symbols
        assert symbols is not None
        return symbols[before:]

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
            format: files.Format = args.format if path == args.output else "text"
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


def _token_lines(block: Block, lines: bool) -> list[list[str]]:
    return [block.lines()] if lines else list(map(str.split, block.lines()))


def _joined(indexes: Iterable[list[int]], numeral: Callable[[int], str], lines: bool) -> str:
    # Maps all the way down: no Python code runs per line or per token.
    if lines:
        return "".join(map("\n".join, map(map, repeat(numeral), indexes))) + "\n"
    return "\n".join(map(" ".join, map(map, repeat(numeral), indexes))) + "\n"


def _encoded(block: Block, alphabet: Alphabet, numerals: _Numerals, lines: bool) -> str:
    numeral = numerals.upto(alphabet.length)
    if lines:
        return "\n".join(map(numeral, alphabet.get_indexes(block.lines()))) + "\n"
    per_line = map(alphabet.get_indexes, map(str.split, block.lines()))
    return "\n".join(map(" ".join, map(map, repeat(numeral), per_line))) + "\n"


def _encoded_adding(block: Block, alphabet: Alphabet, numerals: _Numerals, lines: bool) -> str:
    indexes = list(map(alphabet.add_symbols, _token_lines(block, lines)))
    return _joined(indexes, numerals.upto(alphabet.length), lines)


def _encode_job(alphabet: Alphabet, lines: bool) -> Callable[[Block], bytes]:
    numerals = _Numerals()
    return lambda block: encoded(_encoded(block, alphabet, numerals, lines))


def _packed(tokens: list[Any]) -> bytes:
    # Tokens hold no newline: one text, each token ended by one, goes between
    # processes faster than a pickled list (surrogates of --errors kept as they are).
    return ("\n".join(tokens) + "\n" if tokens else "").encode("utf-8", "surrogatepass")


def _unpacked(data: bytes | bytearray) -> list[str]:
    return data.decode("utf-8", "surrogatepass").split("\n")[:-1]


def _adding_job(alphabet: Alphabet, lines: bool) -> Callable[[Block], Generator[Any, bytes, Any]]:
    """A job of encode --add: asks for the numbering of the block's new tokens, then encodes it.

    The question is the length of this process's alphabet and the block's
    tokens it does not have; the answer, the symbols it lacks, in order (packed)."""
    numerals = _Numerals()

    def job(block: Block) -> Generator[Any, bytes, Any]:
        per_line = _token_lines(block, lines)
        distinct = dict.fromkeys(chain.from_iterable(per_line))
        new = list(compress(distinct, map((-1).__eq__, alphabet.get_indexes(distinct))))
        missing = yield alphabet.length, new
        alphabet.add_symbols(_unpacked(missing))
        text = _joined(map(alphabet.get_indexes, per_line), numerals.upto(alphabet.length), lines)
        return new, encoded(text)

    return job


def _numbering(alphabet: Alphabet) -> _parallel.Answer:
    """Answers the questions of _adding_job in block order: the main process's
    own alphabet grows as the output is written; this one, as the blocks ask."""
    plan: Alphabet | None = None

    def answer(question: tuple[int, list[str]], worker: int) -> bytes:
        nonlocal plan
        length, new = question
        if worker < 0:
            return _packed(new)  # the job runs here, on the alphabet itself
        if plan is None:
            plan = files.alphabet_class()()
            plan.add_symbols(alphabet.symbols or ())
        plan.add_symbols(new)
        # Only those it lacks: the whole list of symbols is a copy per block.
        return _packed(plan.get_symbols(range(length, plan.length)))

    return answer


def cmd_encode(args: argparse.Namespace) -> int:
    out = Output()
    inputs = _inputs(args, _progress_wanted(args))
    if not args.add:
        alphabet = load(args.alphabet, args.format)
        for data in _parallel.run(inputs, _encode_job(alphabet, args.lines), args.jobs):
            out.write_bytes(data)
        return 0
    with draft(args, args.alphabet, args.format) as d:
        try:
            if args.jobs == 1:
                numerals = _Numerals()
                for block in inputs.blocks():
                    text = _encoded_adding(block, d.alphabet, numerals, args.lines)
                    d.append()  # the new symbols are in the copy before their indices are out
                    out.write(text)
            else:
                job, answer = _adding_job(d.alphabet, args.lines), _numbering(d.alphabet)
                for new, data in _parallel.run(inputs, job, args.jobs, answer):
                    d.alphabet.add_symbols(new)
                    d.append()
                    out.write_bytes(data)
        except (StreamError, ClosedPipe, files.FormatError, OSError):
            # What was written is in the copy: keep it.
            commit(d)
            raise
        commit(d)
    return 0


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


def cmd_decode(args: argparse.Namespace) -> int:
    out = Output()
    inputs = _inputs(args, _progress_wanted(args))
    alphabet = load(args.alphabet, args.format)

    def job(block: Block) -> bytes:
        text = _decoded(block, alphabet.get_symbols, args.lines)
        return encoded(_decoded_slowly(block, alphabet, args) if text is None else text)

    for data in _parallel.run(inputs, job, args.jobs):
        out.write_bytes(data)
    return 0


def _brief(symbol: object, show: Callable[[object], str] = repr) -> str:
    # A long str is cut, so that a listing or a message stays readable.
    if isinstance(symbol, str) and len(symbol) > SHOWN_CHARS:
        return f"{show(symbol[:SHOWN_CHARS])}... ({len(symbol)} characters)"
    return show(symbol)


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
        default="text",
        help='alphabet file format: text (one symbol a line, the default) or json ({"token": id}); never guessed',
    )


def _add_vocab_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--min-count", type=positive, default=1, metavar="N", help="keep tokens seen at least N times (default: 1)"
    )
    p.add_argument(
        "--max-size",
        type=count,
        metavar="N",
        help="keep at most N symbols, special tokens included: the most frequent (on a tie, the first seen)",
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
        help="number tokens by first appearance (the default) or by descending count, ties by first appearance",
    )
    p.add_argument(
        "--counts",
        metavar="FILE",
        help="also write token<TAB>count lines in the alphabet's order, a special token's count being how often "
        "it appears ('-': standard output)",
    )


def _add_lock_timeout(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--lock-timeout",
        type=seconds,
        metavar="SECONDS",
        help="give up when another update of the alphabet holds it this long (default: wait)",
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
    parser = argparse.ArgumentParser(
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
        p = made[name] = sub.add_parser(name, help=help_)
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
            f"{_parallel.MAX_JOBS}; 1: none, all in this process)",
        )
    made["vocab"].add_argument(
        "-o", "--output", required=True, metavar="ALPHABET", help="alphabet file to write ('-': standard output)"
    )
    _add_vocab_options(made["vocab"])
    made["encode"].add_argument(
        "--add", action="store_true", help="add unknown tokens and save the alphabet, or start it (default: -1)"
    )
    made["decode"].add_argument("--unknown", metavar="TEXT", help="write TEXT for -1 (default: -1 is an error)")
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
