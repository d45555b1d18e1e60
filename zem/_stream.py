"""Input in blocks of whole lines, decoding, output and the progress bar of the zem command."""

from __future__ import annotations

import errno
import os
import select
import stat
import sys
import time
from collections.abc import Callable, Iterator, Sequence

from zem._shown import shown as shown_path
from zem._shown import size_text

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO

# Input is read and worked on in blocks of about this many bytes.
BLOCK_BYTES = 1 << 20
BOM = b"\xef\xbb\xbf"
ERROR_MODES = ("strict", "replace", "surrogateescape")


class StreamError(Exception):
    """Input or output that cannot be used: reported in one line, exit status 1."""


class OutputError(StreamError):
    """Standard output is closed, full or otherwise failing."""


class ClosedPipe(Exception):
    """The reader of standard output went away."""


def why(e: OSError) -> str:
    return e.strerror or str(e)


def output_bytes(text: str) -> bytes:
    """Output text as the bytes written."""
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        # Only symbols added through the API can hold other surrogates.
        return text.encode("utf-8", "backslashreplace")


class Output:
    """Standard output as bytes, written through to its file descriptor.

    Every write is complete or raises: OutputError, or ClosedPipe when the
    reader went away, also after part of the data went out.
    """

    def __init__(self) -> None:
        if sys.stdout is None:
            raise OutputError("cannot write output: standard output is closed")
        self.stream = sys.stdout
        self.sent = 0  # the bytes that went out
        try:
            self.stream.flush()
            self.fd: int | None = self.stream.fileno()
        except (OSError, ValueError, AttributeError):
            self.fd = None  # not a file: a stream put in place by a program calling main()

    def write_bytes(self, data: bytes) -> None:
        try:
            if self.fd is None:
                self._write_stream(data)
                self.sent += len(data)
                return
            view = memoryview(data)
            while view:
                n = os.write(self.fd, view)
                if n <= 0:
                    raise OutputError("cannot write output: nothing was written")
                self.sent += n
                view = view[n:]
        except BrokenPipeError:
            raise ClosedPipe from None
        except OSError as e:
            if e.errno == errno.EBADF:
                raise OutputError("cannot write output: standard output is closed") from None
            raise OutputError(f"cannot write output: {why(e)}") from None

    def _write_stream(self, data: bytes) -> None:
        buffer = getattr(self.stream, "buffer", None)
        try:
            if buffer is None:
                self.stream.write(data.decode("utf-8", "surrogateescape"))
            else:
                written = buffer.write(data)
                if written is not None and written != len(data):
                    raise OutputError(f"cannot write output: {written} of {len(data)} bytes written")
            self.stream.flush()
        except ValueError as e:  # a closed stream
            raise OutputError(f"cannot write output: {e}") from None

    def write(self, text: str) -> None:
        self.write_bytes(output_bytes(text))

    def flush(self) -> None:
        # Writes go straight to the descriptor; a stream in its place is flushed.
        if self.fd is None:
            try:
                self.stream.flush()
            except BrokenPipeError:
                raise ClosedPipe from None
            except (OSError, ValueError) as e:
                raise OutputError(f"cannot write output: {e}") from None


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
            enabled = isatty(self.stream)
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
            text = f"{self.label} [{bar}] {frac:4.0%} {size_text(self.done)}/{size_text(self.total)}"
        else:
            text = f"{self.label} {size_text(self.done)} read"
        self.stream.write("\r" + text + "\x1b[K")
        self.stream.flush()
        self.drawn = True

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False


def isatty(stream: IO[str] | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


class Block:
    """Whole lines of one input file, decoded; `seq` is its place among all the blocks
    of a run, where a job needs it (one that keeps a tally over the blocks it gets)."""

    __slots__ = ("name", "first", "text", "seq")

    def __init__(self, name: str, first: int, text: str, seq: int = 0) -> None:
        self.name, self.first, self.text, self.seq = name, first, text, seq

    def lines(self) -> list[str]:
        lines = self.text.split("\n")
        if lines[-1] == "":
            lines.pop()
        return lines


class Raw:
    """Whole lines of one input file, not yet decoded: `first` is the number of the first."""

    __slots__ = ("name", "first", "data")

    def __init__(self, name: str, first: int, data: bytes | bytearray) -> None:
        self.name, self.first, self.data = name, first, data


class Span:
    """A block of a regular file, or a piece of one, read by whichever process works on it
    through `source`, a name of the file the main process has open: the lines from the one
    after the last newline before `start` through the last newline before `end`, where one
    process reading the file in blocks would cut them; with `end` None, the lines after the
    last newline before `start`, to the end of the file.

    The last span of a file carries it (`file`), so that it is closed once that span is done.
    A block may come as several spans, one after another; the last of them `ends` it."""

    __slots__ = ("name", "source", "start", "end", "file", "ends")

    def __init__(self, name: str, source: str, start: int, end: int | None, file: IO[bytes] | None,
                 ends: bool = True) -> None:
        self.name, self.source, self.start, self.end, self.file, self.ends = name, source, start, end, file, ends

    def read(self) -> tuple[int, bytes]:
        """The bytes read, and its lines as they are (a BOM that starts the file left out); StreamError."""
        try:
            fd = os.open(self.source, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as e:
            raise StreamError(f"{self.name}: cannot read: {why(e)}") from None
        try:
            if self.end is None:
                stop = None
            else:
                stop = _after_last_newline(fd, self.end, self.start)
                if stop < 0:
                    return 0, b""  # the lines go on: they are the next block's
            begin = max(_after_last_newline(fd, self.start, 0), 0)
            data = _pread(fd, begin, stop)
        except OSError as e:
            raise StreamError(f"{self.name}: cannot read: {why(e)}") from None
        finally:
            os.close(fd)
        return len(data), data[len(BOM) :] if begin == 0 and data.startswith(BOM) else data


def _pieces(name: str, source: str, start: int, end: int, pieces: int) -> Iterator[Span]:
    # Each cut at the last newline before its point: together, the lines of the whole block.
    cuts = [start + (end - start) * k // pieces for k in range(pieces)] + [end]
    for k in range(pieces):
        yield Span(name, source, cuts[k], cuts[k + 1], None, ends=k == pieces - 1)


def _after_last_newline(fd: int, pos: int, floor: int) -> int:
    """Where the line after the last newline in [floor, pos) of the file begins, or -1."""
    while pos > floor:
        at = max(floor, pos - (1 << 16))
        found = os.pread(fd, pos - at, at).rfind(b"\n")
        if found >= 0:
            return at + found + 1
        pos = at
    return -1


def _pread(fd: int, begin: int, stop: int | None) -> bytes:
    parts, at = [], begin
    while stop is None or at < stop:
        chunk = os.pread(fd, BLOCK_BYTES if stop is None else stop - at, at)
        if not chunk:
            break
        parts.append(chunk)
        at += len(chunk)
    return parts[0] if len(parts) == 1 else b"".join(parts)


class Inputs:
    """The named files (standard input for none or "-"), read in blocks of whole lines."""

    def __init__(
        self, names: Sequence[str], label: str, progress: bool = True, errors: str = "strict", crlf: bool = False,
        *, block_bytes: int = BLOCK_BYTES,
    ) -> None:
        self.names = list(names) or ["-"]
        self.errors, self.crlf = errors, crlf
        self.block_bytes = block_bytes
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
        return map(self.decode, self.raw_blocks())

    def raw_blocks(self) -> Iterator[Raw]:
        """The blocks as read; decode() makes each a Block, wherever it runs."""
        try:
            for name in self.names:
                yield from self._blocks_of(*self._open(name), name != "-")
        finally:
            self.progress.finish()

    def parts(self, span_bytes: int, split_bytes: int = 0, pieces: int = 1) -> Iterator[Raw | Span]:
        """The input as raw_blocks() gives it, but each named regular file as spans
        of about `span_bytes` that the processes working on them read themselves;
        a block that starts in the last `split_bytes` of a file, as `pieces` spans."""
        proc = f"/proc/{os.getpid()}/fd"
        try:
            for name in self.names:
                shown, f = self._open(name)
                source = f"{proc}/{f.fileno()}"
                if name == "-" or not _is_regular(f) or not _names(source, f):
                    yield from self._blocks_of(shown, f, name != "-")
                    continue
                try:
                    size = os.fstat(f.fileno()).st_size
                    for start in range(0, size, span_bytes):
                        end = min(start + span_bytes, size)
                        yield from _pieces(shown, source, start, end, pieces if size - start <= split_bytes else 1)
                except BaseException:
                    f.close()
                    raise
                # The last line if it has no newline, and whatever was written since the size was taken.
                yield Span(shown, source, size, None, f)
        finally:
            self.progress.finish()

    def _open(self, name: str) -> tuple[str, IO[bytes]]:
        shown = "<stdin>" if name == "-" else shown_path(name)
        if name == "-" and sys.stdin is None:
            raise StreamError(f"{shown}: cannot read: standard input is closed")
        try:
            return shown, sys.stdin.buffer if name == "-" else open(name, "rb")
        except OSError as e:
            raise StreamError(f"{shown}: cannot read: {why(e)}") from None

    def _blocks_of(self, shown: str, f: IO[bytes], close: bool) -> Iterator[Raw]:
        try:
            line = 1
            buf = bytearray()
            at_start = True
            pipe = _is_pipe(f)
            while True:
                try:
                    chunk = _read(f, pipe, self.block_bytes)
                except OSError as e:
                    raise StreamError(f"{shown}: cannot read: {why(e)}") from None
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
                        yield Raw(shown, line, buf)
                    return
                # Whatever whole lines have come: a block as large as a read
                # gives when input is plentiful, no waiting when it trickles.
                end = buf.rfind(b"\n", max(0, len(buf) - len(chunk))) + 1
                if end == 0:
                    continue
                block = buf[:end]
                del buf[:end]
                yield Raw(shown, line, block)
                line += block.count(b"\n")
        finally:
            if close:
                f.close()

    def decode(self, raw: Raw) -> Block:
        shown, line, data = raw.name, raw.first, raw.data
        try:
            text = data.decode("utf-8", self.errors)
        except UnicodeDecodeError as e:
            number = line + data.count(b"\n", 0, e.start)
            raise StreamError(f"{shown}:{number}: not UTF-8 text (byte {data[e.start]:#04x})") from None
        if self.crlf and "\r" in text:
            text = text.replace("\r\n", "\n")
        return Block(shown, line, text)


def _names(source: str, f: IO[bytes]) -> bool:
    """Whether `source` opens the file `f` has open. In a PID namespace whose
    /proc is another's, /proc/PID names some other process: its files are not ours."""
    try:
        return os.path.samestat(os.stat(source), os.fstat(f.fileno()))
    except OSError:
        return False


def _is_regular(f: IO[bytes]) -> bool:
    try:
        return stat.S_ISREG(os.fstat(f.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):
        return False


def _is_pipe(f: IO[bytes]) -> bool:
    try:
        mode = os.fstat(f.fileno()).st_mode
    except (OSError, ValueError, AttributeError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def _read(f: IO[bytes], pipe: bool, block_bytes: int) -> bytes:
    """What one read gives; from a pipe, which hands over a buffer's worth at
    a time, also whatever else is there already, up to a block."""
    if not pipe:
        return f.read1(block_bytes)  # type: ignore[attr-defined, no-any-return]
    # Past the buffer, which nothing has filled: a thread waiting here for
    # input holds no lock that closing standard input at the exit would need.
    raw = getattr(f, "raw", f)
    chunk = raw.read(block_bytes)
    if not chunk:
        return b""
    parts, size = [chunk], len(chunk)
    while size < block_bytes and select.select([raw], [], [], 0)[0]:
        more = raw.read(block_bytes - size)
        if not more:
            break  # the end, which a pipe reports again on the next read
        parts.append(more)
        size += len(more)
    return b"".join(parts)


def _check_readable(name: str) -> None:
    try:
        if stat.S_ISFIFO(os.stat(name).st_mode):
            # Opened and closed here, it would let its writer start and then
            # find no reader: it is read, or its fault reported, when its turn comes.
            return
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise StreamError(f"{shown_path(name)}: cannot read: {why(e)}") from None
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise StreamError(f"{shown_path(name)}: cannot read: Is a directory")
    finally:
        os.close(fd)


def _regular_size(name: str) -> int | None:
    try:
        st = os.stat(sys.stdin.fileno()) if name == "-" else os.stat(name)
    except (OSError, ValueError, AttributeError):
        return 0 if name != "-" else None  # a missing file is reported when it is read
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def read_stdin(limit: int) -> bytes:
    """Standard input whole, or StreamError; at most `limit` + 1 bytes, so that a caller sees it was more."""
    if sys.stdin is None:
        raise StreamError("<stdin>: cannot read: standard input is closed")
    chunks, left = [], limit + 1
    try:
        while left > 0:
            chunk = sys.stdin.buffer.read1(min(left, BLOCK_BYTES))  # type: ignore[union-attr]
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
    except OSError as e:
        raise StreamError(f"<stdin>: cannot read: {why(e)}") from None
    return b"".join(chunks)
