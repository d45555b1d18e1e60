"""The zem command: build alphabets from text, encode tokens, decode indices.

    zem vocab [--lines] -o ALPHABET [FILE...]
    zem encode -a ALPHABET [--add] [--lines] [FILE...]
    zem decode -a ALPHABET [--lines] [--unknown TEXT] [FILE...]
    zem info [-n N] ALPHABET

Text is UTF-8. A missing FILE or "-" reads standard input. Tokens are the
whitespace-separated words of the input, or its lines with --lines.

The alphabet file is a vocabulary: UTF-8 text, every symbol followed by "\\n",
the index of a symbol being its line number counted from 0. An empty file is
the empty alphabet and an empty line the empty symbol; only "\\n" ends a line,
so a "\\r" belongs to its symbol. Older pickled alphabet files are still read,
after a scan of their opcodes that admits only the shape an alphabet's pickle
has, so that no such file can run code or cost more than its size.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import hashlib
import io
import os
import pickle
import pickletools
import signal
import stat
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from itertools import repeat
from types import FrameType
from typing import IO, TYPE_CHECKING, Any

if TYPE_CHECKING:
    from zem.alphabet import Alphabet

PROG = "zem"
# One alphabet file, of either kind, is read whole: this bounds what reading
# it may cost, whatever it holds.
MAX_ALPHABET_BYTES = 1 << 30
# Input is read and worked on in blocks of about this many bytes.
BLOCK_BYTES = 1 << 20
BOM = b"\xef\xbb\xbf"
ERROR_MODES = ("strict", "replace", "surrogateescape")
# The one warning the import is expected to give on a free-threaded build.
GIL_WARNING = r"The global interpreter lock \(GIL\) has been enabled to load module 'zem\.alphabet'"


class CliError(Exception):
    """A problem with the user's input: reported in one line, exit status 1."""


class OutputError(CliError):
    """Standard output is closed, full or otherwise failing."""


class ClosedPipe(Exception):
    """The reader of standard output went away."""


class Terminated(BaseException):
    """SIGTERM: unwinds like Ctrl-C, so that a save in progress cleans up."""


def alphabet_class() -> type[Alphabet]:
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", GIL_WARNING, RuntimeWarning)
        from zem.alphabet import Alphabet
    return Alphabet


def _batch(alphabet: Alphabet, name: str, single: Callable[[Any], Any]) -> Callable[[Iterable[Any]], list[Any]]:
    # The batch methods are the fast path; a module without them still works.
    method = getattr(alphabet, name, None)
    if method is not None:
        return method  # type: ignore[no-any-return]
    return lambda items: list(map(single, items))


def _why(e: OSError) -> str:
    return e.strerror or str(e)


# ---------------------------------------------------------------------------
# Reading alphabet files


def _read_alphabet_file(path: str) -> bytes:
    # Non-blocking, so that a FIFO is refused instead of waited for.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise CliError(f"{path}: cannot read: {_why(e)}") from None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise CliError(f"{path}: cannot read: Is a directory")
        if not stat.S_ISREG(st.st_mode):
            raise CliError(f"{path}: not an alphabet file (not a regular file)")
        if st.st_size > MAX_ALPHABET_BYTES:
            raise CliError(f"{path}: not an alphabet file (larger than {_size(MAX_ALPHABET_BYTES)})")
        try:
            data = f.read(MAX_ALPHABET_BYTES + 1)
        except OSError as e:
            raise CliError(f"{path}: cannot read: {_why(e)}") from None
    if len(data) > MAX_ALPHABET_BYTES:
        raise CliError(f"{path}: not an alphabet file (larger than {_size(MAX_ALPHABET_BYTES)})")
    return data


def load_alphabet(path: str) -> Alphabet:
    data = _read_alphabet_file(path)
    # A pickle of protocol 2 or later starts with PROTO (0x80), which no
    # UTF-8 text can start with.
    if data[:1] == b"\x80":
        return _load_pickled(path, data)
    return _load_vocabulary(path, data)


def _load_vocabulary(path: str, data: bytes) -> Alphabet:
    # surrogateescape: bytes that are not UTF-8 stand for themselves, so a
    # token read with --errors surrogateescape is saved and read back as it was.
    lines = data.decode("utf-8", "surrogateescape").split("\n")
    if lines[-1] == "":
        lines.pop()  # the end of the last symbol; a last line without one is still a symbol
    alphabet = alphabet_class()()
    _batch(alphabet, "add_symbols", alphabet.add_symbol)(lines)
    if alphabet.length != len(lines):
        first: dict[str, int] = {}
        for number, line in enumerate(lines, 1):
            seen = first.setdefault(line, number)
            if seen != number:
                raise CliError(f"{path}: not a usable alphabet (line {number} repeats {line!r} of line {seen})")
    return alphabet


class _AlphabetUnpickler(pickle.Unpickler):
    # The class is the only global a genuine file names; everything else is a
    # way to call arbitrary code. The opcode scan has already refused those.
    def find_class(self, module: str, name: str) -> Any:
        if (module, name) == ("zem.alphabet", "Alphabet"):
            return alphabet_class()
        raise pickle.UnpicklingError(f"refusing to load {module}.{name}")


class _Shape(Exception):
    """The pickle is not built the way an alphabet's pickle is."""


class _Content(Exception):
    """An alphabet's pickle holding something the tool does not use."""


# What pickle makes of an alphabet: the class, NEWOBJ with no arguments, and
# BUILD with (length, {str: int}, [str]); strs are shared through the memo.
# Nothing here nests: no container is put into another except the state
# tuple, and only strs are fetched from the memo, so the cost of loading is
# bounded by the size of the file.
_STRINGS = {"SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"}
_SCALARS = {"BININT1", "BININT2", "BININT", "LONG1", "NEWTRUE", "NEWFALSE", "NONE"}
_ALLOWED = {
    *_STRINGS,
    *_SCALARS,
    "PROTO",
    "FRAME",
    "MEMOIZE",
    "BINPUT",
    "LONG_BINPUT",
    "BINGET",
    "LONG_BINGET",
    "GLOBAL",
    "STACK_GLOBAL",
    "EMPTY_TUPLE",
    "NEWOBJ",
    "EMPTY_DICT",
    "EMPTY_LIST",
    "MARK",
    "SETITEM",
    "SETITEMS",
    "APPEND",
    "APPENDS",
    "TUPLE3",
    "BUILD",
    "STOP",
}
# Kinds of values on the scanner's stack; a str also carries its value when short.
_VALUE_KINDS = {"str", "int", "none", "list", "dict", "tuple"}
_KIND = {"NONE": "none", "NEWTRUE": "int", "NEWFALSE": "int", "EMPTY_TUPLE": "tuple"}
_ALPHABET_NAME = ("zem.alphabet", "Alphabet")
_OPCODES = {op.code.encode("latin-1"): op for op in pickletools.opcodes}


def _scan_pickle(data: bytes) -> None:
    """Raises _Shape or _Content unless `data` has the shape of an alphabet's pickle."""
    f = io.BytesIO(data)
    stack: list[tuple[str, str | None]] = []
    memo: dict[int, str] = {}
    mark: int | None = None
    have_class = have_object = False

    def pop(n: int) -> list[tuple[str, str | None]]:
        floor = 0 if mark is None else mark
        if len(stack) - n < floor:
            raise _Shape("its stack runs out")
        items = stack[len(stack) - n :]
        del stack[len(stack) - n :]
        return items

    def symbols(items: list[tuple[str, str | None]], what: str) -> None:
        for kind, _ in items:
            if kind != "str":
                if kind in _VALUE_KINDS:
                    raise _Content(f"its {what} must be strings, not {'a' if kind != 'int' else 'an'} {kind}")
                raise _Shape(f"it holds an object in its {what}")

    first = True
    while True:
        pos = f.tell()
        code = f.read(1)
        if not code:
            raise _Shape("it is truncated")
        op = _OPCODES.get(code)
        if op is None or op.name not in _ALLOWED:
            name = "an unknown opcode" if op is None else f"opcode {op.name}"
            raise _Shape(f"{name} at byte {pos}")
        if first != (op.name == "PROTO"):
            raise _Shape("PROTO out of place")
        first = False
        try:
            arg: Any = op.arg.reader(f) if op.arg is not None else None
        except ValueError:
            raise _Shape("it is truncated") from None
        name = op.name
        if name == "PROTO":
            if not 2 <= arg <= 5:
                raise _Shape(f"protocol {arg}")
        elif name == "FRAME":
            pass
        elif name in _STRINGS:
            stack.append(("str", arg if len(arg) <= len(_ALPHABET_NAME[0]) else None))
        elif name in _SCALARS or name == "EMPTY_TUPLE":
            stack.append((_KIND.get(name, "int"), None))
        elif name in ("MEMOIZE", "BINPUT", "LONG_BINPUT"):
            index = len(memo) if name == "MEMOIZE" else arg
            # Only the next free index or one already put: the unpickler sizes
            # its memo by the largest index.
            if not stack or index > len(memo):
                raise _Shape(f"a memo index {index} out of order")
            memo[index] = stack[-1][0]
        elif name in ("BINGET", "LONG_BINGET"):
            if memo.get(arg) != "str":
                what = "an index never put" if arg not in memo else "something other than a string"
                raise _Shape(f"it fetches {what} from the memo")
            stack.append(("str", None))
        elif name in ("GLOBAL", "STACK_GLOBAL"):
            if name == "GLOBAL":
                names = tuple(arg.split(" ", 1))
            else:
                names = tuple(value for _, value in pop(2))
            if names != _ALPHABET_NAME or have_class:
                raise _Shape("it names a class other than the alphabet")
            have_class = True
            stack.append(("class", None))
        elif name == "NEWOBJ":
            if [kind for kind, _ in pop(2)] != ["class", "tuple"] or have_object:
                raise _Shape("it makes an object other than the alphabet")
            have_object = True
            stack.append(("alphabet", None))
        elif name in ("EMPTY_DICT", "EMPTY_LIST"):
            stack.append((name[6:].lower(), None))
        elif name == "MARK":
            if mark is not None:
                raise _Shape("it nests")
            mark = len(stack)
        elif name in ("APPEND", "APPENDS", "SETITEM", "SETITEMS"):
            if name.endswith("S"):
                if mark is None:
                    raise _Shape(f"{name} without MARK")
                items = pop(len(stack) - mark)
                mark = None
            else:
                items = pop(1 if name == "APPEND" else 2)
            want = "list" if name.startswith("APPEND") else "dict"
            if not stack or stack[-1][0] != want or (mark is not None and len(stack) <= mark):
                raise _Shape(f"{name} on something other than its {want}")
            if want == "list":
                symbols(items, "symbols")
            else:
                if len(items) % 2:
                    raise _Shape("a key without a value")
                symbols(items[::2], "symbols")
                for kind, _ in items[1::2]:
                    if kind not in ("int", "str", "none"):
                        raise _Shape("it holds an object in its indexes")
        elif name == "TUPLE3":
            kinds = [kind for kind, _ in pop(3)]
            allowed = (("int", "none"), ("dict", "none"), ("list", "none"))
            if not all(kind in choice for kind, choice in zip(kinds, allowed)):
                raise _Shape("its state is not (length, indexes, symbols)")
            stack.append(("state", None))
        elif name == "BUILD":
            if [kind for kind, _ in pop(2)] != ["alphabet", "state"]:
                raise _Shape("it builds something other than the alphabet")
            stack.append(("built", None))
        else:
            assert name == "STOP", name
            if mark is not None or [kind for kind, _ in stack] != ["built"]:
                raise _Shape("it does not hold one alphabet")
            return


def _check_fields(alphabet: Alphabet) -> str | None:
    """Why the fields do not describe one numbering, or None if they do."""
    length, indexes, symbols = alphabet.length, alphabet.indexes, alphabet.symbols
    if indexes is None or symbols is None:
        return "its containers are missing"
    if not (length == len(indexes) == len(symbols)):
        return f"its length {length} does not match its {len(indexes)} indexes and {len(symbols)} symbols"
    for i, symbol in enumerate(symbols):
        index = indexes.get(symbol)
        if type(index) is not int or index != i:
            return f"its symbol at {i} is not indexed as {i}"
    return None


def _load_pickled(path: str, data: bytes) -> Alphabet:
    try:
        _scan_pickle(data)
    except _Shape as e:
        raise CliError(f"{path}: not an alphabet file ({e})") from None
    except _Content as e:
        raise CliError(f"{path}: not a usable alphabet ({e})") from None
    try:
        obj = _AlphabetUnpickler(io.BytesIO(data)).load()
    except Exception as e:
        raise CliError(f"{path}: not an alphabet file ({_reason(e)})") from None
    if type(obj) is not alphabet_class():
        raise CliError(f"{path}: not an alphabet file (it holds a {type(obj).__name__})")
    problem = _check_fields(obj)
    if problem is not None:
        raise CliError(f"{path}: not a usable alphabet ({problem})")
    return obj


def _reason(e: BaseException) -> str:
    text = str(e).splitlines()[0] if str(e) else ""
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


# ---------------------------------------------------------------------------
# Saving alphabet files


def vocabulary_bytes(alphabet: Alphabet, path: str) -> bytes:
    """The alphabet as a vocabulary file, or a CliError if a symbol cannot be one line."""
    symbols = alphabet.symbols
    if symbols is None:
        raise CliError(f"{path}: cannot save: the alphabet has no symbols list")
    try:
        text = "\n".join(symbols)
    except TypeError:
        i, bad = next((i, s) for i, s in enumerate(symbols) if type(s) is not str)
        raise CliError(f"{path}: cannot save symbol {i}: a {type(bad).__name__}, not a string") from None
    if symbols:
        text += "\n"
    if text.count("\n") != len(symbols):
        i = next(i for i, s in enumerate(symbols) if "\n" in s)
        raise CliError(f"{path}: cannot save symbol {i} ({symbols[i]!r}): it holds a newline")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        pass
    try:
        data = text.encode("utf-8", "surrogateescape")
        if data.decode("utf-8", "surrogateescape") == text:
            return data
    except UnicodeEncodeError:
        pass
    for i, s in enumerate(symbols):
        try:
            if s.encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape") == s:
                continue
        except UnicodeEncodeError:
            pass
        raise CliError(f"{path}: cannot save symbol {i} ({s!r}): it is not text that UTF-8 can hold")
    raise AssertionError("unreachable")


def _tag(name: str) -> str:
    # Short, so that the names of the lock and of temporaries fit whatever
    # name the alphabet has; stable, so that a later run finds them.
    return hashlib.blake2b(os.fsencode(name), digest_size=6).hexdigest()


def _check_replaceable(path: str, target: str) -> os.stat_result | None:
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise CliError(f"{path}: cannot write: {_why(e)}") from None
    if stat.S_ISDIR(st.st_mode):
        raise CliError(f"{path}: cannot write: Is a directory")
    if not stat.S_ISREG(st.st_mode):
        raise CliError(f"{path}: cannot write: not a regular file")
    if not st.st_mode & stat.S_IWUSR:
        raise CliError(f"{path}: cannot write: it is read-only (its owner has no write permission)")
    # The replacement must be given the old owner and group; only root can
    # give a file away, and others only to a group of their own.
    if os.geteuid() != 0 and (
        st.st_uid != os.geteuid() or (st.st_gid != os.getegid() and st.st_gid not in os.getgroups())
    ):
        raise CliError(f"{path}: cannot write: its owner and group could not be kept (it is not yours)")
    return st


@contextlib.contextmanager
def locked(path: str) -> Iterator[None]:
    """Holds the advisory lock of the alphabet at `path`; "-" needs none.

    The lock is a file beside the alphabet: the alphabet itself is replaced,
    so a lock on its inode would not be seen by the next updater.
    """
    if path == "-":
        yield
        return
    target = os.path.realpath(path)
    _check_replaceable(path, target)  # before a lock file appears beside a device
    directory, name = os.path.split(target)
    lock = os.path.join(directory, f".zem-{_tag(name)}.lock")
    try:
        try:
            fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except PermissionError:
            fd = os.open(lock, os.O_RDONLY | os.O_CLOEXEC)  # someone else's lock file
    except OSError as e:
        raise CliError(f"{path}: cannot write: {_why(e)}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _remove_stale(directory: str, prefix: str) -> None:
    # Called under the lock: no other save of this alphabet is running, so a
    # temporary of this alphabet is left over from a killed one.
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return
    for entry in entries:
        if entry.name.startswith(prefix) and entry.name.endswith(".tmp") and entry.is_file(follow_symlinks=False):
            with contextlib.suppress(OSError):
                os.unlink(entry.path)


def save_alphabet(alphabet: Alphabet, path: str, out: Output | None = None) -> None:
    """Replaces `path` atomically (the caller holds its lock), or writes to `out` for "-".

    A crash leaves either the old file or the new one; owner, group and mode
    stay those of the old file.
    """
    data = vocabulary_bytes(alphabet, path)
    if path == "-":
        (out or Output()).write_bytes(data)
        return
    # Through a symlink, the file it points to is the one replaced.
    target = os.path.realpath(path)
    directory, name = os.path.split(target)
    st = _check_replaceable(path, target)
    if st is not None:
        mode = st.st_mode & 0o7777
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    prefix = f".zem-{_tag(name)}-"
    _remove_stale(directory, prefix)
    try:
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=prefix, suffix=".tmp")
    except OSError as e:
        raise CliError(f"{path}: cannot write: {_why(e)}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            if st is not None and (st.st_uid, st.st_gid) != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(f.fileno(), st.st_uid, st.st_gid)
                except PermissionError:
                    raise CliError(f"{path}: cannot write: its owner and group cannot be kept") from None
            os.fchmod(f.fileno(), mode)  # after fchown, which may clear set-id bits
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(e, OSError):
            raise CliError(f"{path}: cannot write: {_why(e)}") from None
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
# Output


class Output:
    """Standard output as bytes; every failure becomes OutputError or ClosedPipe."""

    def __init__(self) -> None:
        if sys.stdout is None:
            raise OutputError("cannot write output: standard output is closed")
        self.stream = sys.stdout

    def write_bytes(self, data: bytes) -> None:
        try:
            self.stream.flush()
            self.stream.buffer.write(data)
        except BrokenPipeError:
            raise ClosedPipe from None
        except OSError as e:
            raise OutputError(f"cannot write output: {_why(e)}") from None
        except ValueError as e:  # a closed stream
            raise OutputError(f"cannot write output: {e}") from None

    def write(self, text: str) -> None:
        try:
            data = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            # Only symbols added through the API can hold other surrogates.
            data = text.encode("utf-8", "backslashreplace")
        self.write_bytes(data)

    def flush(self) -> None:
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise ClosedPipe from None
        except OSError as e:
            raise OutputError(f"cannot write output: {_why(e)}") from None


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


def _isatty(stream: IO[str] | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


def _size(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KiB"
    if n < 1 << 30:
        return f"{n / (1024 * 1024):.1f} MiB"
    return f"{n / (1 << 30):.1f} GiB"


class Block:
    """Whole lines of one input file, decoded."""

    __slots__ = ("name", "first", "text")

    def __init__(self, name: str, first: int, text: str) -> None:
        self.name, self.first, self.text = name, first, text

    def lines(self) -> list[str]:
        lines = self.text.split("\n")
        if lines[-1] == "":
            lines.pop()
        return lines


class Inputs:
    """The named files (standard input for none or "-"), read in blocks of whole lines."""

    def __init__(
        self, names: Sequence[str], label: str, progress: bool = True, errors: str = "strict", crlf: bool = False
    ) -> None:
        self.names = list(names) or ["-"]
        self.errors, self.crlf = errors, crlf
        total: int | None = 0
        for name in self.names:
            # Every file is checked before anything is read, so that a
            # missing one ends the run before any output.
            if name != "-":
                _check_readable(name)
            size = _regular_size(name)
            if size is None:
                total = None
            elif total is not None:
                total += size
        self.progress = Progress(label, total, enabled=None if progress else False)

    def blocks(self) -> Iterator[Block]:
        try:
            for name in self.names:
                yield from self._blocks_of(name)
        finally:
            self.progress.finish()

    def _blocks_of(self, name: str) -> Iterator[Block]:
        shown = "<stdin>" if name == "-" else name
        if name == "-" and sys.stdin is None:
            raise CliError(f"{shown}: cannot read: standard input is closed")
        try:
            f: IO[bytes] = sys.stdin.buffer if name == "-" else open(name, "rb")
        except OSError as e:
            raise CliError(f"{shown}: cannot read: {_why(e)}") from None
        try:
            line = 1
            buf = bytearray()
            at_start = True
            while True:
                try:
                    chunk = f.read1(BLOCK_BYTES)  # type: ignore[attr-defined]
                except OSError as e:
                    raise CliError(f"{shown}: cannot read: {_why(e)}") from None
                self.progress.advance(len(chunk))
                buf += chunk
                if at_start:
                    if len(buf) < len(BOM) and chunk:
                        continue  # too short to tell whether it starts with a BOM
                    at_start = False
                    if buf.startswith(BOM):
                        del buf[: len(BOM)]
                if not chunk:
                    if buf:
                        yield self._decode(shown, line, buf)
                    return
                # Whatever whole lines have come: a block as large as a read
                # gives when input is plentiful, no waiting when it trickles.
                end = buf.rfind(b"\n", max(0, len(buf) - len(chunk))) + 1
                if end == 0:
                    continue
                block = buf[:end]
                del buf[:end]
                yield self._decode(shown, line, block)
                line += block.count(b"\n")
        finally:
            if name != "-":
                f.close()

    def _decode(self, shown: str, line: int, data: bytes | bytearray) -> Block:
        try:
            text = data.decode("utf-8", self.errors)
        except UnicodeDecodeError as e:
            number = line + data.count(b"\n", 0, e.start)
            raise CliError(f"{shown}:{number}: not UTF-8 text (byte {data[e.start]:#04x})") from None
        if self.crlf and "\r" in text:
            text = text.replace("\r\n", "\n")
        return Block(shown, line, text)


def _check_readable(name: str) -> None:
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise CliError(f"{name}: cannot read: {_why(e)}") from None
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise CliError(f"{name}: cannot read: Is a directory")
    finally:
        os.close(fd)


def _regular_size(name: str) -> int | None:
    try:
        st = os.stat(sys.stdin.fileno()) if name == "-" else os.stat(name)
    except (OSError, ValueError, AttributeError):
        return 0 if name != "-" else None  # a missing file is reported when it is read
    return st.st_size if stat.S_ISREG(st.st_mode) else None


# ---------------------------------------------------------------------------
# Sub-commands


def _progress_wanted(args: argparse.Namespace) -> bool:
    # A bar between lines of output on the same terminal would garble both.
    return bool(args.progress) and not _isatty(sys.stdout)


def _inputs(args: argparse.Namespace, progress: bool) -> Inputs:
    return Inputs(args.files, f"zem {args.command}", progress, args.errors, crlf=bool(getattr(args, "lines", False)))


def cmd_vocab(args: argparse.Namespace) -> int:
    out = Output() if args.output == "-" else None
    inputs = _inputs(args, _progress_wanted(args) if out is not None else bool(args.progress))
    with locked(args.output):
        alphabet = alphabet_class()()
        add = _batch(alphabet, "add_symbols", alphabet.add_symbol)
        for block in inputs.blocks():
            add(block.lines() if args.lines else block.text.split())
        save_alphabet(alphabet, args.output, out)
        if out is not None:
            out.flush()
    return 0


def cmd_encode(args: argparse.Namespace) -> int:
    out = Output()
    inputs = _inputs(args, _progress_wanted(args))
    with locked(args.alphabet) if args.add else contextlib.nullcontext():
        alphabet = load_alphabet(args.alphabet)
        if args.add:
            vocabulary_bytes(alphabet, args.alphabet)  # refuses before any work what it could not save
            lookup = _batch(alphabet, "add_symbols", alphabet.add_symbol)
        else:
            lookup = _batch(alphabet, "get_indexes", alphabet.get_index)
        try:
            for block in inputs.blocks():
                if args.lines:
                    lines = block.lines()
                    text = "\n".join(map(repr, lookup(lines)))
                else:
                    # Maps all the way down: no Python code runs per line or per token
                    # (repr: the same digits as str, a cheaper call).
                    per_line = map(lookup, map(str.split, block.lines()))
                    text = "\n".join(map(" ".join, map(map, repeat(repr), per_line)))
                out.write(text + "\n")
                out.flush()  # a reader of a pipe sees each block as it is done
        except (CliError, ClosedPipe):
            # What was written refers to what was added: keep it.
            if args.add:
                save_alphabet(alphabet, args.alphabet)
            raise
        if args.add:
            save_alphabet(alphabet, args.alphabet)
    return 0


def _is_integer(field: str) -> bool:
    # Plain ASCII digits: int() would also take 1_000 or other scripts' digits.
    digits = field[1:] if field[:1] in ("+", "-") else field
    return digits.isascii() and digits.isdigit()


def cmd_decode(args: argparse.Namespace) -> int:
    out = Output()
    inputs = _inputs(args, _progress_wanted(args))
    alphabet = load_alphabet(args.alphabet)
    get = _batch(alphabet, "get_symbols", alphabet.get_symbol)
    size = alphabet.length

    def one_line(name: str, number: int, line: str) -> list[Any]:
        words: list[Any] = []
        for field in line.split():
            if not _is_integer(field):
                raise CliError(f"{name}:{number}: not an integer: {field!r}")
            index = int(field) if len(field.lstrip("+-0")) < 12 else size  # longer ones are out of range anyway
            if 0 <= index < size:
                words.append(alphabet.get_symbol(index))
            elif index == -1 and args.unknown is not None:
                words.append(args.unknown)
            else:
                hint = " (an unknown token; see --unknown)" if index == -1 else ""
                raise CliError(f"{name}:{number}: index {field} is not in the alphabet of {size} symbols{hint}")
        return words

    def slow(block: Block) -> str:
        words = [one_line(block.name, block.first + i, line) for i, line in enumerate(block.lines())]
        if args.lines:
            return "".join(w + "\n" for line in words for w in line)
        return "".join(" ".join(line) + "\n" for line in words)

    for block in inputs.blocks():
        text = None
        # int() takes what a field of ASCII digits and signs is, and also
        # underscores: with neither those nor other scripts' digits about,
        # one int() per field checks the block.
        if block.text.isascii() and "_" not in block.text:
            try:
                if args.lines:
                    words = get(map(int, block.text.split()))
                    text = "\n".join(words) + "\n" if words else ""
                else:
                    per_line = map(get, map(map, repeat(int), map(str.split, block.lines())))
                    text = "\n".join(map(" ".join, per_line)) + "\n"
            except (ValueError, OverflowError, TypeError):
                text = None  # a bad field, or None for an index out of range: found and reported below
        out.write(slow(block) if text is None else text)
        out.flush()
    return 0


def cmd_info(args: argparse.Namespace) -> int:
    out = Output()
    alphabet = load_alphabet(args.alphabet)
    symbols = alphabet.symbols
    assert symbols is not None
    n = alphabet.length
    lines = [f"{args.alphabet}: {n} symbol{'' if n == 1 else 's'}"]
    width = len(str(max(min(n, args.count) - 1, 0)))
    for i, symbol in enumerate(symbols[: args.count]):
        lines.append(f"{i:>{width}}  {symbol!r}")
    if n > args.count:
        lines.append(f"{'':>{width}}  ... {n - args.count} more")
    out.write("\n".join(lines) + "\n")
    out.flush()
    return 0


def count(text: str) -> int:
    value = int(text)
    if value < 0:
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
        out = Output()
        out.write(f"{PROG} {version()}\n")
        out.flush()
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Numbers tokens densely in order of first appearance, and back.",
        epilog="Text is read and written as UTF-8; a missing FILE or '-' means standard input. "
        "An alphabet file holds one symbol per line, its index being the line number from 0.",
    )
    parser.add_argument("--version", action=_Version, help="print the version and exit")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add_inputs(p: argparse.ArgumentParser, what: str) -> None:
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

    p = sub.add_parser("vocab", help="build an alphabet from the tokens of text files")
    add_inputs(p, "text files")
    p.add_argument(
        "-o", "--output", required=True, metavar="ALPHABET", help="alphabet file to write ('-': standard output)"
    )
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
    p.add_argument("alphabet", metavar="ALPHABET", help="alphabet file to describe")
    p.add_argument("-n", "--count", type=count, default=10, metavar="N", help="symbols to show (default: 10)")
    p.set_defaults(run=cmd_info)
    return parser


def _error(message: str) -> None:
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.write(f"{PROG}: error: {message}\n")
            sys.stderr.flush()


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
    # Output that failed is still buffered; the interpreter's final flush
    # would report it again. /dev/null takes it.
    if sys.stdout is not None:
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)


def main(argv: Iterable[str] | None = None) -> int:
    _fill_closed_std_fds()
    previous = signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        return _main(argv)
    finally:
        signal.signal(signal.SIGTERM, previous)


def _main(argv: Iterable[str] | None) -> int:
    try:
        args = build_parser().parse_args(None if argv is None else list(argv))
    except (OutputError, ClosedPipe) as e:  # --version
        _silence_stdout()
        if isinstance(e, OutputError):
            _error(str(e))
            return 1
        return 128 + signal.SIGPIPE
    try:
        status: int = args.run(args)
        return status
    except OutputError as e:
        _error(str(e))
        _silence_stdout()
        return 1
    except CliError as e:
        _error(str(e))
        return 1
    except ClosedPipe:
        # The reader went away (| head): not an error of ours; the status is
        # the one a shell shows for a process that SIGPIPE ended.
        _silence_stdout()
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        _error("interrupted")
        return 128 + signal.SIGINT
    except Terminated:
        _error("terminated")
        return 128 + signal.SIGTERM
    except MemoryError:
        _error("out of memory")
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
