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
import contextlib
import os
import signal
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from types import FrameType

from zem import _jobs, _parallel, files, vocab
from zem._jobs import ADDING_DTYPE, DTYPES, OFFSETS
from zem._stream import ERROR_MODES, ClosedPipe, Inputs, Output, OutputError, StreamError, isatty, read_stdin

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NoReturn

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
        self.mask: set[int | signal.Signals] = set()

    def before_rename(self) -> None:
        # Marked first: pthread_sigmask raises a signal that was pending once the mask
        # has changed, and release() then puts back the mask the caller had.
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
        self.blocked = True
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)

    def after_rename(self) -> None:
        self.done = True
        for signum in SIGNALS:
            signal.signal(signum, signal.SIG_IGN)  # drops one that is pending
        self.release()

    def release(self) -> None:
        if self.blocked:
            self.blocked = False
            signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


_settle = _Settle()


def commit(draft: files.Draft, *, settles: bool = True) -> None:
    """Renames the draft into place, SIGINT and SIGTERM held off from the
    start: output already written must not be lost to a signal while its
    file is made durable. `settles`: the run is done once it is in place."""
    try:
        _settle.before_rename()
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


def _inputs(args: argparse.Namespace, progress: bool, outputs: Sequence[str] = ()) -> Inputs:
    """The inputs, each checked; before them, the files the run will replace, so that
    neither a missing input nor an output that cannot be replaced is found once work has begun."""
    for path in outputs:
        files.check_replaceable(path)
    return Inputs(args.files, f"zem {args.command}", progress, args.errors, crlf=bool(getattr(args, "lines", False)),
                  block_bytes=args.settings.block_bytes)


def _vocab_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options of zem.vocab.build that choose the tokens kept (--order only numbers them)."""
    return {"min_count": args.min_count, "max_size": args.max_size, "specials": args.specials, "ties": args.ties}


def _check_vocab_options(args: argparse.Namespace) -> None:
    problem = vocab.problem(**_vocab_options(args), order=args.order)
    if problem is not None and problem.why == "twice":
        raise CliError(f"--special {problem.value!r} given twice")
    if problem is not None and problem.why == "room":
        raise CliError(f"--max-size {args.max_size} leaves no room for the {problem.value} --special tokens")
    if problem is not None:  # the parser refuses these first
        raise CliError(f"--{problem.option.replace('_', '-')} cannot be {problem.value!r}")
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


def cmd_vocab(args: argparse.Namespace) -> int:
    _check_vocab_options(args)
    paths = [p for p in (args.counts, args.output) if p is not None and p != "-"]
    to_stdout = "-" in (args.output, args.counts)
    out = Output() if to_stdout else None
    inputs = _inputs(args, _progress_wanted(args) if to_stdout else bool(args.progress), paths)
    options = _vocab_options(args)
    counted = vocab.needs_counts(args.min_count, args.max_size, args.order) or args.counts is not None
    text = files.format_of(args.output, args.format) == "text"
    made = _jobs.vocabulary(
        inputs, _jobs.Counting(args.lines, options, args.order, counted, args.jobs, args.settings, text,
                                args.counts is not None)
    )
    data = {args.output: made.alphabet_bytes(args.format, args.output)}
    if args.counts is not None:
        data[args.counts] = made.counts_bytes(args.counts)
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


def _check_alphabet_source(args: argparse.Namespace) -> None:
    if args.alphabet != "-":
        return
    if getattr(args, "add", False):
        raise CliError("--add cannot save an alphabet read from standard input (-a -): name its file")
    if not args.files or "-" in args.files:
        raise CliError(f"-a - and the text to {args.command} cannot both be read from standard input: name a FILE")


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
    for path in _binary_paths(args):
        if os.path.realpath(path) in taken:
            raise CliError(f"--binary would overwrite {files.shown(path)}, which this run reads")


def _binary_paths(args: argparse.Namespace) -> tuple[str, ...]:
    return () if args.binary is None else (args.binary, args.binary + OFFSETS)


def _shown_alphabet(args: argparse.Namespace) -> str:
    return "<stdin>" if args.alphabet == "-" else files.shown(args.alphabet)


@contextlib.contextmanager
def _alphabet_to_encode(args: argparse.Namespace) -> Iterator[tuple[Alphabet, files.Draft | None]]:
    """The alphabet as loaded; with --add, the draft of its update too, under its lock."""
    if args.add:
        with draft(args, args.alphabet, args.format) as d:
            yield d.alphabet, d
        return
    yield load(args.alphabet, args.format), None


def cmd_encode(args: argparse.Namespace) -> int:
    _check_alphabet_source(args)
    _check_encode_options(args)
    inputs = _inputs(args, _progress_wanted(args), _binary_paths(args))
    with _alphabet_to_encode(args) as (alphabet, d):
        _parallel.carry_out(_jobs.encoding(
            inputs,
            alphabet,
            _jobs.Encoding(args.lines, args.unknown, args.dtype, args.binary, args.jobs, _shown_alphabet(args),
                           args.settings),
            d,
            commit,
            None if args.quiet else _say,
        ))
    return 0


def cmd_decode(args: argparse.Namespace) -> int:
    _check_alphabet_source(args)
    if args.binary:
        _check_binary_decode(args)
    out = Output()
    # decode --binary reads its files itself, each with its offsets.
    inputs = None if args.binary else _inputs(args, _progress_wanted(args))
    alphabet = load(args.alphabet, args.format)
    if inputs is None:
        _jobs.print_binary(args.files, alphabet, args.lines, out)
    else:
        _parallel.carry_out(_jobs.decoding(inputs, alphabet, out, args.lines, args.unknown, args.jobs, args.settings))
    return 0


def _check_binary_decode(args: argparse.Namespace) -> None:
    if not args.files or "-" in args.files:
        raise CliError(f"decode --binary reads named files (each with its {OFFSETS}), not standard input")
    if args.unknown is not None:
        raise CliError("--unknown does not go with --binary, whose indices hold no -1")


def _brief(symbol: object, show: Callable[[object], str] = repr) -> str:
    # A long str is cut, so that a listing or a message stays readable.
    return files.brief(symbol, show)


def cmd_info(args: argparse.Namespace) -> int:
    out = Output()
    alphabet = load(args.alphabet, args.format)
    symbols = alphabet.symbols
    assert symbols is not None
    n = alphabet.length
    lines = [f"{_shown_alphabet(args)}: {n} symbol{'' if n == 1 else 's'}"]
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


def _taken_by(option: str, kind: str) -> Callable[[str], int]:
    """The type of a vocabulary option: an integer zem.vocab takes as `option`. The parser
    calls a value refused an "invalid `kind` value"."""

    def parse(text: str) -> int:
        value = int(text)
        if not vocab.takes(option, value):
            raise ValueError(text)
        return value

    parse.__name__ = kind
    return parse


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
        "--min-count",
        type=_taken_by("min_count", "positive"),
        default=1,
        metavar="N",
        help="keep tokens seen at least N times (default: 1)",
    )
    p.add_argument(
        "--max-size",
        type=_taken_by("max_size", "count"),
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
def _signals(exiting: bool) -> Iterator[None]:
    previous = {signum: signal.getsignal(signum) for signum in SIGNALS}
    signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        yield
    finally:
        # Once a file is saved, the program ignores a late signal until it exits;
        # a program that called main() gets its own handlers back.
        if not (exiting and _settle.done):
            for signum, handler in previous.items():
                if handler is not None:  # None: set outside Python, which cannot put it back
                    signal.signal(signum, handler)


def main(argv: Iterable[str] | None = None, *, settings: _parallel.Settings | None = None) -> int:
    """Runs the command in this process; the exit status, also of a usage error
    or --help. The process is left as found: standard output where it was, and
    the handlers of SIGINT and SIGTERM put back (a closed descriptor 0, 1 or 2
    is opened on /dev/null, so that no file of the run takes its place).
    `settings`: the block sizes and the hook of zem._parallel.Settings, for a program or a test."""
    return _run(argv, exiting=False, settings=settings or _parallel.DEFAULTS)


def program() -> NoReturn:
    """The zem program (its console script, python -m zem): main(), then the exit.
    After a run that saved a file, SIGINT and SIGTERM stay ignored: what is left is to exit."""
    raise SystemExit(_run(None, exiting=True, settings=_parallel.DEFAULTS))


def _run(argv: Iterable[str] | None, exiting: bool, settings: _parallel.Settings) -> int:
    _fill_closed_std_fds()
    _settle.reset()
    with _signals(exiting):
        status, output_failed = _main(argv, settings)
    if output_failed and exiting:
        _silence_stdout()
    return status


def _main(argv: Iterable[str] | None, settings: _parallel.Settings) -> tuple[int, bool]:
    """The exit status, and whether standard output failed."""
    try:
        args = _parsed(argv)
        args.settings = settings
        status: int = args.run(args)
        return status, False
    except SystemExit as e:  # the parser's, after a usage error, --help or --version
        return (e.code if isinstance(e.code, int) else 1), False
    except OutputError as e:
        _error(str(e))
        return 1, True
    except (CliError, StreamError, files.FormatError) as e:
        _error(str(e))
        return 1, False
    except OSError as e:
        _error(_os_message(e))
        return 1, False
    except ClosedPipe:
        # The reader went away (| head): not an error of ours; the status is
        # the one a shell shows for a process that SIGPIPE ended.
        return 128 + signal.SIGPIPE, True
    except KeyboardInterrupt:
        if _settle.done:
            return 0, False
        _error("interrupted")
        return 128 + signal.SIGINT, False
    except Terminated:
        if _settle.done:
            return 0, False
        _error("terminated")
        return 128 + signal.SIGTERM, False
    except MemoryError:
        _error("out of memory")
        return 1, False


def _parsed(argv: Iterable[str] | None) -> argparse.Namespace:
    args = build_parser().parse_args(None if argv is None else list(argv))
    if getattr(args, "jobs", 1) is None:
        args.jobs = _parallel.default_jobs()
    elif hasattr(args, "jobs"):
        args.jobs = min(args.jobs, _most_jobs())
    return args


if __name__ == "__main__":
    program()
