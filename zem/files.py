"""Alphabet files: reading, writing and updating them under a lock.

Two formats. "text" is a vocabulary: UTF-8, every symbol followed by "\\n",
the index of a symbol its line number counted from 0; bytes that are not
UTF-8 stand for themselves. A file whose every line ends in "\\r\\n" is read
with that as its line end. "json" is the object {"token": id, ...} that
tokenizer libraries use, its ids exactly 0..n-1. Where no format is given,
a name ending in ".json" is JSON and any other text; content plainly of the
other format is refused, never read as symbols.
A counts file (save_counts) holds "token<TAB>count" lines in an alphabet's order.

Problems with a file's content raise FormatError (a ValueError); problems
with the file system raise OSError and its subclasses, with the alphabet's
path as `filename` and a `strerror` that says what failed.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import stat
import time
from collections import namedtuple
from collections.abc import Callable, Iterator, Sequence
from itertools import repeat

from zem._shown import GIL_WARNING as GIL_WARNING
from zem._shown import alphabet_class as alphabet_class
from zem._shown import shown as shown
from zem._shown import size_text

# typing costs a command's start more than everything else it imports
# (tempfile, json and hashlib come only with the work that needs them).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Literal

    from zem.alphabet import Alphabet

    Format = Literal["text", "json"]
FORMATS: tuple[Format, ...] = ("text", "json")
# A file is read whole: this bounds what reading one may cost.
MAX_BYTES = 1 << 30
# Messages show at most this many characters of a symbol.
SHOWN_CHARS = 60
CONVERT_HINT = "convert it with zem.files.save(pickle.load(f), path) in a program that trusts the file"


class FormatError(ValueError):
    """A file whose content is not an alphabet of its format, or an alphabet the format cannot hold."""

    def __init__(self, path: str, problem: str, line: int | None = None) -> None:
        self.path, self.problem, self.line = path, problem, line
        where = shown(path) if line is None else f"{shown(path)}:{line}"
        super().__init__(f"{where}: {problem}")


def _failed(e: OSError, path: str, what: str) -> OSError:
    # The same subclass (OSError picks it by errno), naming the alphabet and what was being done.
    if e.errno is None:
        return OSError(f"{what}: {e}")
    return OSError(e.errno, f"{what}: {e.strerror or os.strerror(e.errno)}", path)


# ---------------------------------------------------------------------------
# Reading


def format_of(path: str | bytes, format: Format | None = None) -> Format:
    """The format a file is read and written in: `format` if given, else JSON
    for a name ending in ".json" and text for any other."""
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"unknown format {format!r} (one of {', '.join(FORMATS)})")
        return format
    return "json" if os.fsdecode(path).lower().endswith(".json") else "text"


def load(path: str, format: Format | None = None) -> Alphabet:
    """The alphabet saved at `path`, in `format` (by default the one its name gives)."""
    return _loads_owned([_read(path)], format_of(path, format), path)


def loads(data: bytes | bytearray | str, format: Format | None = None, *, name: str = "<bytes>") -> Alphabet:
    """The alphabet a file's content `data` (bytes, or the str they decode to)
    holds; `name` is the file messages name, and gives the format if none is."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    elif not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"loads() takes the content of a file as bytes or str, not {_a(type(data).__name__)}")
    return _loads_owned([data], format_of(name, format), name)


def _loads_owned(held: list[bytes | bytearray], format: Format, name: str) -> Alphabet:
    # The content comes in a list that this function empties, so that it is
    # freed once decoded, before the symbols are numbered.
    data = held[0]
    if len(data) > MAX_BYTES:
        raise FormatError(name, f"not an alphabet file (larger than {size_text(MAX_BYTES)})")
    # A pickle of protocol 2 or later starts with PROTO (0x80), which no
    # UTF-8 text can start with.
    if data[:1] == b"\x80":
        raise FormatError(name, f"not an alphabet file (it is a pickle, which zem no longer reads; {CONVERT_HINT})")
    del data
    if format == "text":
        return _from_lines(name, _text_lines(name, held))
    return _from_lines(name, _json_symbols(name, held), numbered=False)


def _read(path: str) -> bytearray:
    # Non-blocking, so that a FIFO is refused instead of waited for.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise _failed(e, path, "cannot read") from None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, "cannot read: Is a directory", path)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EINVAL, "not an alphabet file (not a regular file)", path)
        if st.st_size > MAX_BYTES:
            raise FormatError(path, f"not an alphabet file (larger than {size_text(MAX_BYTES)})")
        # Read into one buffer of the size the file has: no second copy.
        data = bytearray(st.st_size + 1)
        view, got = memoryview(data), 0
        while got < len(data) and got <= MAX_BYTES:
            n = os.readv(fd, [view[got:]])
            if n == 0:
                break
            got += n
            if got == len(data) and got <= MAX_BYTES:  # it grew since fstat
                view.release()
                data.extend(bytes(min(len(data), MAX_BYTES + 1 - len(data))))
                view = memoryview(data)
        view.release()
        del data[got:]
    except OSError as e:
        if e.filename == path:
            raise
        raise _failed(e, path, "cannot read") from None
    finally:
        os.close(fd)
    return data


def _text_lines(name: str, held: list[bytes | bytearray]) -> list[str]:
    # surrogateescape: bytes that are not UTF-8 stand for themselves, so a
    # token read with --errors surrogateescape is saved and read back as it was.
    text = held.pop().decode("utf-8", "surrogateescape")
    if _looks_like_json(text):
        raise FormatError(name, f"not a text alphabet (it holds a JSON object; {_READ_AS_JSON})")
    newlines = text.count("\n")
    if newlines and text.count("\r\n") == newlines:
        text = text.replace("\r\n", "\n")  # every line ends in CRLF: that is its line end
    lines = text.split("\n")
    del text
    if lines[-1] == "":
        lines.pop()  # the end of the last symbol; a last line without one is still a symbol
    return lines


_READ_AS_JSON = 'read it as JSON: --format json, or format="json"'
_READ_AS_TEXT = 'read it as text: --format text, or format="text"'


def _looks_like_json(text: str) -> bool:
    """Whether a text alphabet's content is plainly a JSON object {"token": id}:
    "{" first and "}" last, and a whole object of numbers between them."""
    head = text.lstrip(" \t\r\n\ufeff")[:1]
    if head != "{" or text.rstrip(" \t\r\n")[-1:] != "}":
        return False
    import json

    try:
        obj = json.loads(text.lstrip("\ufeff"))
    except (ValueError, RecursionError):
        return False
    return isinstance(obj, dict)


def _from_lines(name: str, symbols: list[str], numbered: bool = True) -> Alphabet:
    alphabet = alphabet_class()()
    alphabet.add_symbols(symbols)
    if alphabet.length != len(symbols):
        first: dict[str, int] = {}
        for number, symbol in enumerate(symbols, 1):
            seen = first.setdefault(symbol, number)
            if seen != number:
                if numbered:
                    raise FormatError(
                        name, f"not a usable alphabet (line {number} repeats {brief(symbol)} of line {seen})"
                    )
                raise FormatError(name, f"not a usable alphabet (token {brief(symbol)} appears twice)")
    return alphabet


def brief(value: object, show: Callable[[object], str] = repr) -> str:
    """`value` as a message shows it: a long str or int cut, so that the message stays one short line."""
    if isinstance(value, str) and len(value) > SHOWN_CHARS:
        return f"{show(value[:SHOWN_CHARS])}... ({len(value)} characters)"
    if type(value) is int and value.bit_length() > 64:
        digits = str(abs(value))
        return f"{'-' if value < 0 else ''}{digits[:20]}... ({len(digits)} digits)"
    return show(value)


def _json_symbols(name: str, held: list[bytes | bytearray]) -> list[str]:
    data = held.pop()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise FormatError(name, f"not JSON text (not UTF-8, byte {data[e.start]:#04x})", line) from None
    del data
    import json

    symbols = _in_pieces(text)
    if symbols is not None:
        return symbols
    try:
        obj = json.loads(text)
    except json.JSONDecodeError as e:
        hint = "" if text.lstrip(" \t\r\n")[:1] in ("{", "[") else f"; if it is a text alphabet, {_READ_AS_TEXT}"
        raise FormatError(name, f"not JSON ({e.msg}, column {e.colno}{hint})", e.lineno) from None
    except (ValueError, RecursionError) as e:
        raise FormatError(name, f"not a usable alphabet ({_first_line(e)})") from None
    symbols = _numbered(obj, text)
    if symbols is not None:
        return symbols
    # Something is wrong with it: read again as pairs, to name what.
    return _json_pairs_symbols(name, json.loads(text, object_pairs_hook=_Pairs))


# Text of a JSON alphabet parsed at once, at most: see _in_pieces.
PIECE_CHARS = 1 << 20


def _in_pieces(text: str) -> list[str] | None:
    """The tokens of {"token": id, ...} whose ids count up from 0 in the order
    of the file, one pair a line (as zem and most tools write it); None for any
    other. Parsed a piece of about PIECE_CHARS at a time, each cut after a
    ",\\n" (a newline is never inside a JSON string): the whole object's dict
    of tokens and ids, and the parser's own dict of every key, would cost
    more than the alphabet they become."""
    import json

    begin, end = text.find("{"), text.rfind("}")
    if begin < 0 or end < begin or not text[:begin].isspace() and begin or text[end + 1 :].strip():
        return None
    symbols: list[str] = []
    start = begin + 1
    while True:
        cut = text.find(",\n", start + PIECE_CHARS, end)
        piece = text[start : end if cut < 0 else cut]
        try:
            obj = json.loads("{" + piece + "}")
        except (ValueError, RecursionError):
            return None
        numbered = _numbered(obj, piece, first=len(symbols))
        if numbered is None:
            return None
        symbols += numbered
        if cut < 0:
            return symbols
        start = cut + 2


def _numbered(obj: object, text: str, first: int = 0) -> list[str] | None:
    """The tokens of a well-formed {"token": id} (its text `text`) in the order
    of their ids, which run from `first`; None if it is not one, or if a token
    may appear twice in `text`.

    A dict keeps the last of a repeated token: with no comma inside a token,
    the commas of the text are those between pairs, one fewer than the pairs."""
    if type(obj) is not dict or set(map(type, obj.values())) - {int}:
        return None
    if text.count(",") != max(len(obj) - 1, 0) or any(map(",".__contains__, obj)):
        return None
    symbols = sorted(obj, key=obj.__getitem__)
    if not all(map(int.__eq__, map(obj.__getitem__, symbols), range(first, first + len(symbols)))):
        return None
    return symbols


def _json_pairs_symbols(name: str, obj: object) -> list[str]:
    if not isinstance(obj, _Pairs):
        raise FormatError(name, f'not a usable alphabet (a JSON {_json_kind(obj)}, not an object {{"token": id}})')
    if _is_tokenizer(obj):
        raise FormatError(
            name,
            "not an alphabet but a tokenizer file (its vocabulary is the object at model.vocab: "
            "saved alone, that is a JSON alphabet)",
        )
    seen: set[str] = set()
    for token, _ in obj:
        if token in seen:
            raise FormatError(name, f"not a usable alphabet (token {brief(token)} appears twice)")
        seen.add(token)
    symbols: list[str | None] = [None] * len(obj)
    for token, index in obj:
        if type(index) is not int:
            raise FormatError(name, f"not a usable alphabet (the id of {brief(token)} is {_a(_json_kind(index))})")
        if not 0 <= index < len(obj):
            raise FormatError(
                name, f"not a usable alphabet (the id {brief(index)} of {brief(token)} is not in 0..{len(obj) - 1})"
            )
        other = symbols[index]
        if other is not None:
            raise FormatError(
                name, f"not a usable alphabet (the id {index} of {brief(token)} is also that of {brief(other)})"
            )
        symbols[index] = token
    return symbols  # type: ignore[return-value]  # every slot filled: n ids, distinct, in 0..n-1


def _is_tokenizer(obj: _Pairs) -> bool:
    # The file of the tokenizers library: {"version": ..., "model": {"vocab": {...}, ...}, ...}
    model = dict(obj).get("model")
    return isinstance(model, _Pairs) and "vocab" in dict(model)


class _Pairs(list[tuple[str, object]]):
    """A JSON object as its pairs, so that a token given twice is seen."""


def _json_kind(value: object) -> str:
    kinds = {bool: "boolean", int: "number", float: "number", str: "string", list: "array", _Pairs: "object"}
    return "null" if value is None else kinds.get(type(value), type(value).__name__)


def _a(noun: str) -> str:
    return f"{'an' if noun[:1] in 'aeiou' else 'a'} {noun}"


def _first_line(e: BaseException) -> str:
    text = str(e).splitlines()[0] if str(e) else ""
    return text or type(e).__name__


# ---------------------------------------------------------------------------
# Writing


def dumps(alphabet: Alphabet, format: Format | None = None, *, name: str = "<bytes>") -> bytes:
    """The content of the file that holds `alphabet`, in `format` (by default the one `name`
    gives); FormatError if a symbol cannot be saved."""
    symbols = _symbols(alphabet, name)
    if format_of(name, format) == "json":
        return _json_bytes(symbols, name)
    if symbols and _all_end_in_cr(symbols):
        raise FormatError(name, _ALL_CR)
    if _reads_as_json(symbols):
        raise FormatError(name, _AS_JSON)
    return _text_bytes(symbols, name)


def _symbols(alphabet: Alphabet, name: str) -> list[str]:
    symbols = alphabet.symbols
    if symbols is None:
        raise FormatError(name, "cannot save: the alphabet has no symbols list")
    _check_strings(symbols, name)
    return symbols


def _check_strings(symbols: list[Any], name: str, first: int = 0) -> None:
    if set(map(type, symbols)) <= {str}:  # in C: a loop of Python per symbol weighs on a large save
        return
    i, s = next((i, s) for i, s in enumerate(symbols) if type(s) is not str)
    raise FormatError(name, f"cannot save symbol {first + i}: {_a(type(s).__name__)}, not a string")


def _text_bytes(symbols: list[str], name: str, first: int = 0) -> bytes:
    text = "\n".join(symbols) + "\n" if symbols else ""
    if text.count("\n") != len(symbols):
        i = next(i for i, s in enumerate(symbols) if "\n" in s)
        raise FormatError(name, f"cannot save symbol {first + i} ({brief(symbols[i])}): it holds a newline")
    try:
        data = text.encode("utf-8", "surrogateescape")
        if data.decode("utf-8", "surrogateescape") == text:
            return data
    except UnicodeEncodeError:
        pass
    # A lone surrogate, or escaped bytes that would read back as other text.
    for i, s in enumerate(symbols):
        try:
            if s.encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape") == s:
                continue
        except UnicodeEncodeError:
            pass
        raise FormatError(name, f"cannot save symbol {first + i} ({brief(s)}): it is not text that UTF-8 can hold")
    raise AssertionError("unreachable")


_ALL_CR = (
    "cannot save as text: every symbol ends in '\\r', and a file whose every line ends in CRLF "
    "is read with that as its line end (save it as json)"
)


def _all_end_in_cr(symbols: list[str]) -> bool:
    return all(map(str.endswith, symbols, repeat("\r")))


_AS_JSON = "cannot save as text: it would read back as a JSON object, not as its lines (save it as json)"
_BLANK = " \t\r\ufeff"


def _reads_as_json(symbols: list[str]) -> bool:
    # Joined only when the first and last symbols that are not blank open
    # and close an object: any other alphabet costs a look at its ends.
    first, last = _ends(symbols)
    if not _may_be_json(first, last):
        return False
    return _looks_like_json("\n".join(symbols) + "\n")


def _ends(symbols: list[str]) -> tuple[str, str]:
    """The first and the last symbol that are not blank ("" if none is)."""
    first = next((s for s in symbols if s.strip(_BLANK)), "")
    last = next((s for s in reversed(symbols) if s.strip(_BLANK)), "")
    return first, last


def _may_be_json(first: str, last: str) -> bool:
    return first.lstrip(_BLANK).startswith("{") and last.rstrip(_BLANK).endswith("}")


# A run of consecutive symbols of a text alphabet, made on its own: its lines (None if a
# symbol cannot be saved as text), how many, and what the checks of the whole need of it.
TextPart = namedtuple("TextPart", ["data", "count", "all_cr", "first", "last"])


def text_part(symbols: list[str]) -> TextPart:
    """The lines of `symbols`, strings, as dumps() writes them within a text alphabet."""
    try:
        data: bytes | None = _text_bytes(symbols, "<part>")
    except FormatError:
        data = None
    return TextPart(data, len(symbols), _all_end_in_cr(symbols), *_ends(symbols))


def joined_text(parts: Sequence[TextPart]) -> bytes | None:
    """What dumps() gives for the alphabet of the parts in order; None where it may refuse it
    (a symbol of a part that cannot be text, every one ending in CR, the whole maybe JSON),
    which dumps() of the whole alphabet then says."""
    if any(p.data is None for p in parts):
        return None
    if any(p.count for p in parts) and all(p.all_cr for p in parts):
        return None
    first = next((p.first for p in parts if p.first), "")
    last = next((p.last for p in reversed(parts) if p.last), "")
    if _may_be_json(first, last):
        return None
    return b"".join(p.data or b"" for p in parts)


def _json_bytes(symbols: list[str], name: str) -> bytes:
    if len(set(symbols)) != len(symbols):
        raise FormatError(name, "cannot save: a symbol appears twice")
    import json

    # One token a line.
    text = json.dumps({s: i for i, s in enumerate(symbols)}, ensure_ascii=False, indent=0) + "\n"
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return ("{\n" + _json_pairs(symbols, 0) + _JSON_END.decode()).encode("utf-8")


def _json_pairs(symbols: list[str], first: int) -> str:
    """The lines of `symbols` as dumps() writes them: a symbol that holds a lone surrogate, and
    only such a symbol, as \\u escapes, which JSON reads back (so that the file is the same
    however its symbols were appended)."""
    import json

    def key(s: str) -> str:
        text = json.dumps(s, ensure_ascii=False)
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            return json.dumps(s)
        return text

    return ",\n".join(f"{key(s)}: {first + i}" for i, s in enumerate(symbols))


def save(alphabet: Alphabet, path: str, format: Format | None = None, *, timeout: float | None = None) -> None:
    """Replaces the file at `path` by `alphabet`, atomically, under the file's lock.

    A crash leaves either the old file or the new one; owner, group and mode
    stay those of the old file. Through a symlink, the file it names is replaced,
    unless the link is one the kernel would not follow for this user either: in a
    sticky, world-writable directory (/tmp), a link owned by neither the caller
    nor the directory's owner is refused.
    """
    data = dumps(alphabet, format, name=path)
    with Draft(path, format, load=False, timeout=timeout) as draft:
        draft.rewrite(data)
        draft.commit()


@contextlib.contextmanager
def update(
    path: str,
    format: Format | None = None,
    *,
    timeout: float | None = None,
    on_wait: Callable[[str], None] | None = None,
) -> Iterator[Alphabet]:
    """Holds the lock of `path`, yields its alphabet (an empty one if there is no file yet)
    and saves it atomically when the block ends without an exception."""
    with Draft(path, format, timeout=timeout, on_wait=on_wait) as draft:
        yield draft.alphabet
        draft.rewrite(dumps(draft.alphabet, format, name=path))
        draft.commit()


def dumps_counts(alphabet: Alphabet, counts: Sequence[int], *, name: str = "<bytes>") -> bytes:
    """`token<TAB>count` lines in the alphabet's order; the count follows the last tab of its line."""
    symbols = _symbols(alphabet, name)
    if len(counts) != len(symbols):
        raise ValueError(f"{len(counts)} counts for an alphabet of {len(symbols)} symbols")
    _text_bytes(symbols, name)  # the symbols must be ones a text file can hold
    return counts_lines(symbols, counts)


def counts_lines(symbols: list[str], counts: Sequence[int]) -> bytes:
    """The lines of dumps_counts() for symbols it can save."""
    return "".join(map("{}\t{}\n".format, symbols, map(int, counts))).encode("utf-8", "surrogateescape")


def save_counts(alphabet: Alphabet, counts: Sequence[int], path: str, *, timeout: float | None = None) -> None:
    """Replaces the file at `path` by the counts of `alphabet`'s symbols, as save() replaces an alphabet."""
    data = dumps_counts(alphabet, counts, name=path)
    with Draft(path, "text", load=False, timeout=timeout) as draft:
        draft.rewrite(data)
        draft.commit()


# ---------------------------------------------------------------------------
# The lock and the draft a save renames into place


def _tag(name: str) -> str:
    # Short, so that the names of the lock and of temporaries fit whatever
    # name the alphabet has; stable, so that a later run finds them.
    import hashlib

    return hashlib.blake2b(os.fsencode(name), digest_size=6).hexdigest()


def resolved(path: str) -> str:
    """The real path of `path`, as os.path.realpath gives it, but refusing links
    that the kernel's protected_symlinks refuses to follow: in a sticky,
    world-writable directory, one owned by neither the caller nor the directory's owner."""
    return _resolved(path, path, [0])


def _resolved(path: str, shown_as: str, links: list[int]) -> str:
    parts = os.path.abspath(path).split(os.sep)[1:]
    current = os.sep
    for i, part in enumerate(parts):
        if part in ("", "."):
            continue
        if part == "..":
            current = os.path.dirname(current)
            continue
        candidate = os.path.join(current, part)
        try:
            st = os.lstat(candidate)
        except OSError:
            return os.path.join(candidate, *parts[i + 1 :])  # nothing there yet: the rest as it stands
        if not stat.S_ISLNK(st.st_mode):
            current = candidate
            continue
        _check_link(current, candidate, st, shown_as)
        links[0] += 1
        if links[0] > 40:
            raise OSError(errno.ELOOP, "cannot write: Too many levels of symbolic links", shown_as)
        current = _resolved(os.path.join(current, os.readlink(candidate)), shown_as, links)
    return current


def _check_link(directory: str, link: str, st: os.stat_result, shown_as: str) -> None:
    try:
        dir_st = os.stat(directory)
    except OSError:
        return
    shared = dir_st.st_mode & stat.S_ISVTX and dir_st.st_mode & stat.S_IWOTH
    if shared and st.st_uid not in (os.geteuid(), dir_st.st_uid):
        raise PermissionError(
            errno.EACCES,
            f"cannot write: {shown(link)} is a symbolic link of another user (uid {st.st_uid}) "
            "in a shared sticky directory, which is not followed",
            shown_as,
        )


def check_replaceable(path: str) -> os.stat_result | None:
    """The status of the file `path` names, if a save could replace it; None if there is none."""
    target = resolved(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise _failed(e, path, "cannot write") from None
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, "cannot write: Is a directory", path)
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EINVAL, "cannot write: not a regular file", path)
    if not st.st_mode & stat.S_IWUSR:
        raise PermissionError(errno.EACCES, "cannot write: it is read-only (its owner has no write permission)", path)
    # The replacement must be given the old owner and group; only root can
    # give a file away, and others only to a group of their own.
    if os.geteuid() != 0 and (
        st.st_uid != os.geteuid() or (st.st_gid != os.getegid() and st.st_gid not in os.getgroups())
    ):
        raise PermissionError(
            errno.EPERM, "cannot write: its owner and group could not be kept (it is not yours)", path
        )
    return st


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


class Lock:
    """The advisory lock of the alphabet at `path`: a file beside it, since
    the alphabet itself is replaced and a lock on its inode would not be seen.

    Whoever may read the alphabet may open, and so hold, its lock file: it is
    created with the alphabet's read bits and nothing more.
    """

    POLL = (0.005, 0.2)
    WAIT_NOTICE = 1.0

    def __init__(
        self,
        path: str,
        st: os.stat_result | None,
        *,
        timeout: float | None = None,
        on_wait: Callable[[str], None] | None = None,
    ) -> None:
        self.path, self.timeout, self.on_wait = path, timeout, on_wait
        directory, name = os.path.split(resolved(path))
        self.file = os.path.join(directory, f".zem-{_tag(name)}.lock")
        self.owners = {os.geteuid()} | ({st.st_uid} if st is not None else set())
        self.mode = (st.st_mode if st is not None else _new_file_mode()) & 0o444
        self.fd: int | None = None

    def __enter__(self) -> Lock:
        fd = self._open()
        try:
            self._wait(fd)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        return self

    def __exit__(self, *exc: object) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def _open(self) -> int:
        flags = os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY
        try:
            fd = os.open(self.file, flags, self.mode)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise self._refused("is a symbolic link") from None
            if e.errno == errno.EISDIR:
                raise self._refused("is not a regular file") from None
            raise _failed(e, self.path, "cannot write") from None
        st = os.fstat(fd)
        problem = None
        if not stat.S_ISREG(st.st_mode):
            problem = "is not a regular file"
        elif st.st_uid not in self.owners:
            problem = f"belongs to another user (uid {st.st_uid})"
        if problem is not None:
            os.close(fd)
            raise self._refused(problem)
        return fd

    def _refused(self, problem: str) -> PermissionError:
        return PermissionError(errno.EPERM, f"cannot write: its lock file {shown(self.file)} {problem}", self.path)

    def _wait(self, fd: int) -> None:
        start = time.monotonic()
        pause, told = self.POLL[0], False
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                pass
            waited = time.monotonic() - start
            if self.timeout is not None and waited >= self.timeout:
                raise TimeoutError(
                    errno.ETIMEDOUT,
                    f"cannot write: another process still holds its lock {shown(self.file)} after {self.timeout:g} s",
                    self.path,
                )
            if not told and waited >= self.WAIT_NOTICE and self.on_wait is not None:
                self.on_wait(f"waiting for another process to release its lock {shown(self.file)}")
                told = True
            if self.timeout is not None:
                pause = min(pause, max(self.timeout - waited, 0.0))
            time.sleep(pause)
            pause = min(pause * 2, self.POLL[1])


def _remove_stale(directory: str, prefix: str) -> None:
    # Called under the lock: no other save of this alphabet is running, so a
    # temporary of this alphabet is left over from a killed one.
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return
    me = os.geteuid()
    for entry in entries:
        if entry.name.startswith(prefix) and entry.name.endswith(".tmp") and entry.is_file(follow_symlinks=False):
            with contextlib.suppress(OSError):
                if entry.stat(follow_symlinks=False).st_uid == me:  # another user's is not ours to remove
                    os.unlink(entry.path)


_JSON_END = b"\n}\n"


def _write_fully(fd: int, data: bytes) -> None:
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view) :]
    finally:
        view.release()


class Draft:
    """An update of the alphabet at `path` in progress, under its lock.

    At the start, the file's content is copied to a temporary beside it;
    `append` writes symbols added since to that copy, so that whatever the
    caller reports after an append has reached the copy; `commit` makes the
    copy durable and renames it over the file. Leaving without a commit
    removes the copy and leaves the file as it was.
    """

    def __init__(
        self,
        path: str,
        format: Format | None = None,
        *,
        load: bool = True,
        timeout: float | None = None,
        on_wait: Callable[[str], None] | None = None,
    ) -> None:
        self.path, self.format = path, format_of(path, format)
        self.st = check_replaceable(path)  # before a lock file appears beside a device
        self.target = resolved(path)
        self.directory, name = os.path.split(self.target)
        self.prefix = f".zem-{_tag(name)}-"
        self.lock = Lock(path, self.st, timeout=timeout, on_wait=on_wait)
        self.want_load = load
        self.alphabet: Alphabet = alphabet_class()()
        self.saved = 0  # symbols in the copy
        self.tmp: str | None = None
        self.fd = -1
        self.committed = False
        self.broken = False  # a write failed and could not be undone: the copy is not to be committed

    def __enter__(self) -> Draft:
        self.lock.__enter__()
        try:
            self._start()
        except BaseException:
            self._discard()
            self.lock.__exit__()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        try:
            self._discard()
        finally:
            self.lock.__exit__()

    def _start(self) -> None:
        # Read again under the lock: another updater may have saved since the check.
        self.st = check_replaceable(self.path)
        if self.want_load and self.st is not None:
            self.alphabet = load(self.path, self.format)
        _remove_stale(self.directory, self.prefix)
        self.rewrite(dumps(self.alphabet, self.format, name=self.path))

    def append(self) -> None:
        """Writes the symbols added since the last call to the copy."""
        symbols = self.alphabet.symbols
        if symbols is None or len(symbols) == self.saved:
            return
        new = symbols[self.saved :]
        _check_strings(new, self.path, self.saved)
        if self.format == "text":
            if _all_end_in_cr(new) and _all_end_in_cr(symbols):
                raise FormatError(self.path, _ALL_CR)
            if _reads_as_json(symbols):
                raise FormatError(self.path, _AS_JSON)
            self._write(_text_bytes(new, self.path, self.saved))
        elif self.saved == 0 or not self._new_ones_are_new(new):
            self.rewrite(dumps(self.alphabet, self.format, name=self.path))
        else:
            self._append_json(new)
        self.saved = len(symbols)

    def cut(self, count: int) -> None:
        """Leaves only the alphabet's first `count` symbols in the copy, as when
        they were all it had saved; the alphabet itself keeps the rest."""
        if count >= self.saved:
            return
        kept = alphabet_class()()
        kept.add_symbols((self.alphabet.symbols or [])[:count])
        self.rewrite(dumps(kept, self.format, name=self.path))
        self.saved = count

    def _new_ones_are_new(self, new: list[str]) -> bool:
        # A symbol given its index when it was added is in no earlier line.
        indexes = self.alphabet.indexes
        return indexes is not None and all(indexes.get(s) == self.saved + i for i, s in enumerate(new))

    def _append_json(self, new: list[str]) -> None:
        # The copy ends with the object's "\n}\n": the new pairs go in its
        # place, one a line as dumps() writes them, so that each append costs
        # what it adds, not the whole file again.
        import json

        pairs = "".join(f",\n{json.dumps(s, ensure_ascii=False)}: {self.saved + i}" for i, s in enumerate(new))
        try:
            data = (pairs + _JSON_END.decode()).encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate
            data = (",\n" + _json_pairs(new, self.saved)).encode("utf-8") + _JSON_END
        try:
            end = os.lseek(self.fd, 0, os.SEEK_CUR)
            os.lseek(self.fd, end - len(_JSON_END), os.SEEK_SET)
        except OSError as e:
            raise _failed(e, self.path, "cannot write") from None
        try:
            self._write(data)
        except BaseException:
            # Cut back to before the end of the object: put that back, so the copy stays valid.
            try:
                if os.write(self.fd, _JSON_END) != len(_JSON_END):
                    self.broken = True
            except OSError:
                self.broken = True
            raise

    def rewrite(self, data: bytes) -> None:
        """Makes `data` the whole content of the copy. It goes to a new copy,
        which takes the old one's place only once it holds all of it: a full
        disk leaves the old copy, not an empty one."""
        import tempfile

        try:
            fd, tmp = tempfile.mkstemp(dir=self.directory, prefix=self.prefix, suffix=".tmp")
        except OSError as e:
            raise _failed(e, self.path, "cannot write") from None
        try:
            _write_fully(fd, data)
        except BaseException as e:
            os.close(fd)
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            if isinstance(e, OSError):
                raise _failed(e, self.path, "cannot write") from None
            raise
        self._discard()
        self.fd, self.tmp, self.broken = fd, tmp, False
        symbols = self.alphabet.symbols
        self.saved = len(symbols) if symbols is not None else 0

    def _write(self, data: bytes) -> None:
        # All of it or, cut back to where it started, none: a half-written
        # symbol must not reach the file with the ones before it, however
        # the write is cut short (a full disk, MemoryError, Ctrl-C).
        start = os.lseek(self.fd, 0, os.SEEK_CUR)
        try:
            _write_fully(self.fd, data)
        except BaseException as e:
            try:
                os.ftruncate(self.fd, start)
                os.lseek(self.fd, start, os.SEEK_SET)
            except OSError:
                self.broken = True
            if isinstance(e, OSError):
                raise _failed(e, self.path, "cannot write") from None
            raise

    def commit(
        self, before_rename: Callable[[], None] | None = None, after_rename: Callable[[], None] | None = None
    ) -> None:
        """Makes the copy durable and renames it over the file.

        `before_rename` and `after_rename` run just before and just after the
        rename: a caller can, say, defer signals across it.
        """
        assert self.tmp is not None
        if self.broken:
            raise OSError(errno.EIO, "cannot write: a failed write to its copy could not be undone", self.path)
        st = self.st
        mode = st.st_mode & 0o7777 if st is not None else _new_file_mode()
        try:
            if st is not None and (st.st_uid, st.st_gid) != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(self.fd, st.st_uid, st.st_gid)
                except PermissionError:
                    raise PermissionError(
                        errno.EPERM, "cannot write: its owner and group cannot be kept", self.path
                    ) from None
            os.fchmod(self.fd, mode)  # after fchown, which may clear set-id bits
            os.fsync(self.fd)
        except OSError as e:
            if e.filename == self.path:
                raise
            raise _failed(e, self.path, "cannot write") from None
        if before_rename is not None:
            before_rename()
        try:
            os.replace(self.tmp, self.target)
        except OSError as e:
            raise _failed(e, self.path, "cannot write") from None
        self.committed = True
        self.tmp = None
        if after_rename is not None:
            after_rename()
        self._sync_directory()

    def _sync_directory(self) -> None:
        # The rename itself is durable only once the directory is on disk.
        try:
            dir_fd = os.open(self.directory, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return
        try:
            os.fsync(dir_fd)
        except OSError:
            pass
        finally:
            os.close(dir_fd)

    def _discard(self) -> None:
        if self.fd >= 0:
            with contextlib.suppress(OSError):
                os.close(self.fd)
            self.fd = -1
        if self.tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.tmp)
            self.tmp = None
