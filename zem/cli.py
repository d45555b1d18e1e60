"""The zem command: build alphabets from text, encode tokens, decode indices.

    zem vocab [--lines] -o ALPHABET [FILE...]
    zem encode -a ALPHABET [--add] [--lines] [FILE...]
    zem decode -a ALPHABET [--lines] [--unknown TEXT] [FILE...]
    zem info [-n N] ALPHABET

Text is UTF-8. A missing FILE or "-" reads standard input. Tokens are the
whitespace-separated words of the input, or its lines with --lines. The
alphabet file is a pickle; it is read with an unpickler that can only build
alphabets, so opening a file from elsewhere cannot run code.
"""

from __future__ import annotations

import argparse
import io
import os
import pickle
import re
import stat
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any

if TYPE_CHECKING:
    from zem.alphabet import Alphabet

PROG = "zem"
# Fixed rather than pickle.HIGHEST_PROTOCOL, so that a newer interpreter still
# writes files an older one can read.
PICKLE_PROTOCOL = 5
INTEGER = re.compile(r"[+-]?[0-9]+")
# The one warning the import is expected to give on a free-threaded build.
GIL_WARNING = r"The global interpreter lock \(GIL\) has been enabled to load module 'zem\.alphabet'"


class CliError(Exception):
    """A problem with the user's input: reported in one line, exit status 1."""


def alphabet_class() -> type[Alphabet]:
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", GIL_WARNING, RuntimeWarning)
        from zem.alphabet import Alphabet
    return Alphabet


# ---------------------------------------------------------------------------
# Alphabet files


class _AlphabetUnpickler(pickle.Unpickler):
    # The state of an alphabet is ints, strs, dicts, lists and the like, which
    # pickle writes with opcodes of their own; the class is the only global a
    # genuine file names. Everything else is a way to call arbitrary code.
    def find_class(self, module: str, name: str) -> Any:
        if (module, name) == ("zem.alphabet", "Alphabet"):
            return alphabet_class()
        raise pickle.UnpicklingError(f"refusing to load {module}.{name}")


def _check_fields(alphabet: Alphabet) -> str | None:
    """Why the fields do not describe one numbering, or None if they do."""
    length, indexes, symbols = alphabet.length, alphabet.indexes, alphabet.symbols
    if indexes is None or symbols is None:
        return "its containers are missing"
    if not (length == len(indexes) == len(symbols)):
        return f"its length {length} does not match its {len(indexes)} indexes and {len(symbols)} symbols"
    for i, symbol in enumerate(symbols):
        try:
            index = indexes.get(symbol)
        except Exception:
            return f"its symbol at {i} cannot be looked up"
        if type(index) is not int or index != i:
            return f"its symbol at {i} is not indexed as {i}"
    return None


def load_alphabet(path: str) -> Alphabet:
    cls = alphabet_class()
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise CliError(f"{path}: cannot read: {e.strerror or e}") from None
    try:
        obj = _AlphabetUnpickler(io.BytesIO(data)).load()
    except Exception as e:
        raise CliError(f"{path}: not an alphabet file ({_reason(e)})") from None
    if type(obj) is not cls:
        raise CliError(f"{path}: not an alphabet file (it holds a {type(obj).__name__})")
    problem = _check_fields(obj)
    if problem is not None:
        raise CliError(f"{path}: not a usable alphabet ({problem})")
    return obj


def _reason(e: BaseException) -> str:
    text = str(e).splitlines()[0] if str(e) else ""
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def save_alphabet(alphabet: Alphabet, path: str) -> None:
    """Replaces `path` atomically: a crash leaves either the old file or the new one."""
    data = pickle.dumps(alphabet, protocol=PICKLE_PROTOCOL)
    # Through a symlink, the file it points to is the one replaced.
    target = os.path.realpath(path)
    directory = os.path.dirname(target)
    try:
        try:
            mode = os.stat(target).st_mode & 0o7777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.", suffix=".tmp")
    except OSError as e:
        raise CliError(f"{path}: cannot write: {e.strerror or e}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), mode)
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise CliError(f"{path}: cannot write: {e.strerror or e}") from None
        raise
    # The rename itself is durable only once the directory is on disk.
    try:
        dir_fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


# ---------------------------------------------------------------------------
# Input


class Progress:
    """A one-line progress bar on a terminal; silent on anything else.

    Draws nothing for the first `delay` seconds, so short runs stay quiet.
    """

    WIDTH = 30

    def __init__(
        self,
        label: str,
        total: int | None,
        stream: IO[str] | None = None,
        *,
        enabled: bool | None = None,
        delay: float = 0.5,
        interval: float = 0.1,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.stream = stream if stream is not None else sys.stderr
        if enabled is None:
            enabled = _isatty(self.stream)
        self.enabled = enabled
        self.label, self.total = label, total
        self.done = 0
        self.clock = clock
        self.start = clock()
        self.delay, self.interval = delay, interval
        self.next_draw = self.start + delay
        self.drawn = False

    def advance(self, nbytes: int) -> None:
        self.done += nbytes
        if self.enabled and self.clock() >= self.next_draw:
            self.draw()

    def draw(self) -> None:
        self.next_draw = self.clock() + self.interval
        if self.total:
            frac = min(self.done / self.total, 1.0)
            filled = int(frac * self.WIDTH)
            bar = "#" * filled + "." * (self.WIDTH - filled)
            text = f"{self.label} [{bar}] {frac:4.0%} {_size(self.done)}/{_size(self.total)}"
        else:
            text = f"{self.label} {_size(self.done)} read"
        self.stream.write("\r" + text + "\x1b[K")
        self.stream.flush()
        self.drawn = True

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False


def _isatty(stream: IO[str]) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


def _size(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KiB"
    return f"{n / (1024 * 1024):.1f} MiB"


class Inputs:
    """The named files (standard input for none or "-"), read line by line."""

    def __init__(self, names: Sequence[str], label: str, progress: bool = True) -> None:
        self.names = list(names) or ["-"]
        total: int | None = 0
        for name in self.names:
            size = _regular_size(name)
            if size is None:
                total = None
                break
            total = (total or 0) + size
        self.progress = Progress(label, total, enabled=None if progress else False)

    def lines(self) -> Iterator[tuple[str, int, str]]:
        """(file name, line number, line without its end) for every line."""
        try:
            for name in self.names:
                yield from self._lines_of(name)
        finally:
            self.progress.finish()

    def _lines_of(self, name: str) -> Iterator[tuple[str, int, str]]:
        shown = "<stdin>" if name == "-" else name
        if name == "-" and sys.stdin is None:
            raise CliError(f"{shown}: cannot read: standard input is closed")
        try:
            f: IO[bytes] = sys.stdin.buffer if name == "-" else open(name, "rb")
        except OSError as e:
            raise CliError(f"{shown}: cannot read: {e.strerror or e}") from None
        try:
            number = 0
            while True:
                try:
                    raw = f.readline()
                except OSError as e:
                    raise CliError(f"{shown}: cannot read: {e.strerror or e}") from None
                if not raw:
                    break
                number += 1
                self.progress.advance(len(raw))
                try:
                    line = raw.decode("utf-8")
                except UnicodeDecodeError as e:
                    raise CliError(f"{shown}:{number}: not UTF-8 text (byte {raw[e.start]:#04x})") from None
                if line.endswith("\n"):
                    line = line[:-1]
                    if line.endswith("\r"):
                        line = line[:-1]
                yield shown, number, line
        finally:
            if name != "-":
                f.close()


def _regular_size(name: str) -> int | None:
    try:
        st = os.stat(sys.stdin.fileno()) if name == "-" else os.stat(name)
    except (OSError, ValueError, AttributeError):
        return 0 if name != "-" else None  # a missing file is reported when it is read
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def tokens_of(line: str, by_lines: bool) -> list[str]:
    return [line] if by_lines else line.split()


# ---------------------------------------------------------------------------
# Sub-commands


def _progress_wanted(args: argparse.Namespace) -> bool:
    # A bar between lines of output on the same terminal would garble both.
    return bool(args.progress) and not _isatty(sys.stdout)


def cmd_vocab(args: argparse.Namespace) -> int:
    alphabet = alphabet_class()()
    add = alphabet.add_symbol
    for _, _, line in Inputs(args.files, "zem vocab", args.progress).lines():
        for token in tokens_of(line, args.lines):
            add(token)
    save_alphabet(alphabet, args.output)
    return 0


def cmd_encode(args: argparse.Namespace) -> int:
    alphabet = load_alphabet(args.alphabet)
    lookup = alphabet.add_symbol if args.add else alphabet.get_index
    out = sys.stdout
    for _, _, line in Inputs(args.files, "zem encode", _progress_wanted(args)).lines():
        indices = [str(lookup(token)) for token in tokens_of(line, args.lines)]
        out.write(" ".join(indices) + "\n")
    out.flush()
    if args.add:
        save_alphabet(alphabet, args.alphabet)
    return 0


def cmd_decode(args: argparse.Namespace) -> int:
    alphabet = load_alphabet(args.alphabet)
    symbols = alphabet.symbols
    assert symbols is not None  # checked on load
    size = alphabet.length
    out = sys.stdout
    sep = "\n" if args.lines else " "
    for name, number, line in Inputs(args.files, "zem decode", _progress_wanted(args)).lines():
        words = []
        for field in line.split():
            # Plain ASCII digits: int() would also take 1_000 or other scripts' digits.
            if not INTEGER.fullmatch(field):
                raise CliError(f"{name}:{number}: not an integer: {field!r}")
            index = int(field) if len(field) < 20 else size  # longer ones are out of range anyway
            if 0 <= index < size:
                words.append(str(symbols[index]))
            elif index == -1 and args.unknown is not None:
                words.append(args.unknown)
            else:
                hint = " (an unknown token; see --unknown)" if index == -1 else ""
                raise CliError(f"{name}:{number}: index {field} is not in the alphabet of {size} symbols{hint}")
        if words or not args.lines:
            out.write(sep.join(words) + "\n")
    out.flush()
    return 0


def cmd_info(args: argparse.Namespace) -> int:
    alphabet = load_alphabet(args.alphabet)
    symbols = alphabet.symbols
    assert symbols is not None
    n = alphabet.length
    print(f"{args.alphabet}: {n} symbol{'' if n == 1 else 's'}")
    width = len(str(max(min(n, args.count) - 1, 0)))
    for i, symbol in enumerate(symbols[: args.count]):
        print(f"{i:>{width}}  {symbol!r}")
    if n > args.count:
        print(f"{'':>{width}}  ... {n - args.count} more")
    return 0


def count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise ValueError(text)
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Numbers tokens densely in order of first appearance, and back.",
        epilog="Text is read and written as UTF-8; a missing FILE or '-' means standard input.",
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add_inputs(p: argparse.ArgumentParser, what: str) -> None:
        p.add_argument("files", nargs="*", metavar="FILE", help=f"{what} (default: standard input)")
        p.add_argument(
            "--no-progress",
            dest="progress",
            action="store_false",
            help="no progress bar (one is drawn on a terminal for long inputs)",
        )

    p = sub.add_parser("vocab", help="build an alphabet from the tokens of text files")
    add_inputs(p, "text files")
    p.add_argument("-o", "--output", required=True, metavar="ALPHABET", help="alphabet file to write")
    p.add_argument("--lines", action="store_true", help="each line is one token")
    p.set_defaults(run=cmd_vocab)

    p = sub.add_parser("encode", help="write the index of every token")
    add_inputs(p, "text files")
    p.add_argument("-a", "--alphabet", required=True, metavar="ALPHABET", help="alphabet file")
    p.add_argument("--add", action="store_true", help="add unknown tokens and save the alphabet (default: -1)")
    p.add_argument("--lines", action="store_true", help="each line is one token; one index per line")
    p.set_defaults(run=cmd_encode)

    p = sub.add_parser("decode", help="turn indices back into tokens")
    add_inputs(p, "files of whitespace-separated integers")
    p.add_argument("-a", "--alphabet", required=True, metavar="ALPHABET", help="alphabet file")
    p.add_argument("--lines", action="store_true", help="one token per line")
    p.add_argument("--unknown", metavar="TEXT", help="write TEXT for -1 (default: -1 is an error)")
    p.set_defaults(run=cmd_decode)

    p = sub.add_parser("info", help="show the size and the first symbols of an alphabet")
    p.add_argument("alphabet", metavar="ALPHABET")
    p.add_argument("-n", "--count", type=count, default=10, metavar="N", help="symbols to show (default: 10)")
    p.set_defaults(run=cmd_info)
    return parser


def _error(message: str) -> None:
    sys.stderr.write(f"{PROG}: error: {message}\n")
    sys.stderr.flush()


def main(argv: Iterable[str] | None = None) -> int:
    args = build_parser().parse_args(None if argv is None else list(argv))
    # UTF-8 whatever the locale says, like the input; a symbol that is not
    # valid text (only the API can add one) comes out escaped.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    try:
        status: int = args.run(args)
        return status
    except CliError as e:
        _error(str(e))
        return 1
    except BrokenPipeError:
        # The reader went away (| head): not an error of ours. Point stdout at
        # /dev/null so the interpreter's final flush does not complain.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    except MemoryError:
        _error("out of memory")
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
