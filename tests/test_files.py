"""zem.files: the two formats, load, save and update, and the lock."""

import os
import pickle
import re
import stat

import pytest

from conftest import OTHER_UID, lock_held, plant
from zem import files

# What a symbol of each format may be: any str the format can hold on one
# line (text) or as a JSON string (json).
TEXT_SYMBOLS = ["", " ", "a b", "\r", "a\rb", "\t", "\x00", "\ufeff", "\u2028", "\x85", "𝄞", "caf\udce9", "x" * 10_000]
JSON_SYMBOLS = [*TEXT_SYMBOLS, "two\nlines", "\ud800", '"', "\\", "{"]


def _alphabet(Alphabet, symbols):
    a = Alphabet()
    for s in symbols:
        a.add_symbol(s)
    return a


@pytest.mark.parametrize("format, symbols", [("text", TEXT_SYMBOLS), ("json", JSON_SYMBOLS)])
def test_every_symbol_the_format_admits_round_trips(tmp_path, Alphabet, format, symbols):
    path = str(tmp_path / "a")
    files.save(_alphabet(Alphabet, symbols), path, format)
    assert files.load(path, format).symbols == symbols
    assert files.loads(files.dumps(_alphabet(Alphabet, symbols), format), format).symbols == symbols


def test_formats_as_other_tools_write_them(tmp_path, Alphabet):
    a = _alphabet(Alphabet, ["the", "cat"])
    assert files.dumps(a) == b"the\ncat\n"
    assert files.dumps(a, "json") == b'{\n"the": 0,\n"cat": 1\n}\n'
    # Any order of the pairs, any layout.
    assert files.loads(b' {"cat": 1, "the": 0}', "json").symbols == ["the", "cat"]
    # A text file that starts like JSON, but is not a JSON object, is text.
    assert files.loads(b'{"a": 0}\nb\n').symbols == ['{"a": 0}', "b"]


TEXT_ERRORS = {
    "pickle": (pickle.dumps(["x"]), None, "not an alphabet file (it is a pickle"),
    "repeated line": (b"a\nb\n\nb\n", None, "line 4 repeats 'b' of line 2"),
    "long repeated line": (b"x" * 5000 + b"\n" + b"x" * 5000 + b"\n", None, "line 2 repeats 'xxxxxxxxxxx"),
    "json object": (b'{"the": 0, "cat": 1}\n', None, 'not a text alphabet (it holds a JSON object; read it as JSON'),
    "json object, any layout": (b'\n {\n"a": [1, 2]\n}\n\n', None, "not a text alphabet"),
}
JSON_ERRORS = {
    "pickle": (pickle.dumps({"x": 0}), None, "it is a pickle"),
    "not utf-8": (b'{"a": 0,\n"\xff": 1}', 2, "not JSON text (not UTF-8, byte 0xff)"),
    "syntax": (b'{"a": 0,\n "b" 1}', 2, "not JSON (Expecting ':' delimiter, column 6)"),
    "empty": (b"", 1, "not JSON (Expecting value"),
    "an array": (b'["a"]', None, 'a JSON array, not an object {"token": id}'),
    "bool id": (b'{"a": false}', None, "the id of 'a' is a boolean"),
    "float id": (b'{"a": 0.0}', None, "the id of 'a' is a number"),
    "string id": (b'{"a": "0"}', None, "the id of 'a' is a string"),
    "null id": (b'{"a": null}', None, "the id of 'a' is a null"),
    "nested": (b'{"a": {"b": 0}}', None, "the id of 'a' is an object"),
    "id too large": (b'{"a": 0, "b": 2}', None, "the id 2 of 'b' is not in 0..1"),
    "negative id": (b'{"a": -1}', None, "the id -1 of 'a' is not in 0..0"),
    "id twice": (b'{"a": 0, "b": 0}', None, "the id 0 of 'b' is also that of 'a'"),
    "token twice": (b'{"a": 0, "a": 1}', None, "token 'a' appears twice"),
    "huge id": (b'{"a": ' + b"1" * 5000 + b"}", None, "not a usable alphabet (Exceeds the limit"),
    "deep": (b"[" * 100_000 + b"]" * 100_000, None, "not a usable alphabet ("),
    "long id": (b'{"a": ' + b"9" * 4000 + b"}", None, "the id 99999999999999999999... (4000 digits) of 'a' is not"),
    "long token twice": (b'{"' + b"t" * 5000 + b'": 0, "' + b"t" * 5000 + b'": 0}', None, "(5000 characters) appears"),
    "token twice, same id": (b'{"a": 0, "b": 1, "a": 0}', None, "token 'a' appears twice"),
    "token twice, ids still 0..n-1": (b'{"a": 1, "b": 0, "a": 0}', None, "token 'a' appears twice"),
    "text lines": (b"the\ncat\n", 1, 'if it is a text alphabet, read it as text: --format text, or format="text")'),
    "tokenizer file": (
        b'{"version": "1.0", "model": {"type": "WordLevel", "vocab": {"a": 0}}}',
        None,
        "not an alphabet but a tokenizer file (its vocabulary is the object at model.vocab",
    ),
}


@pytest.mark.parametrize(
    "format, content, line, message",
    [
        *(("text", *case) for case in TEXT_ERRORS.values()),
        *(("json", *case) for case in JSON_ERRORS.values()),
    ],
    ids=[*(f"text-{n}" for n in TEXT_ERRORS), *(f"json-{n}" for n in JSON_ERRORS)],
)
def test_bad_file_is_a_format_error_naming_file_and_line(tmp_path, format, content, line, message):
    path = tmp_path / "bad"
    path.write_bytes(content)
    with pytest.raises(files.FormatError) as info:
        files.load(str(path), format)
    e = info.value
    assert isinstance(e, ValueError) and (e.path, e.line) == (str(path), line)
    where = str(path) if line is None else f"{path}:{line}"
    assert str(e).startswith(f"{where}: ") and message in str(e) and "\n" not in str(e), str(e)
    assert len(str(e)) < len(str(path)) + 300, str(e)  # a long symbol or number is cut


@pytest.mark.parametrize(
    "name, format, content",
    [
        ("v.json", "json", b'{\n"the": 0,\n"cat": 1\n}\n'),
        ("V.JSON", "json", b'{\n"the": 0,\n"cat": 1\n}\n'),
        ("v.zem", "text", b"the\ncat\n"),
        ("v.json.zem", "text", b"the\ncat\n"),
        ("json", "text", b"the\ncat\n"),
    ],
)
def test_format_follows_the_name_unless_given(tmp_path, Alphabet, name, format, content):
    path = str(tmp_path / name)
    files.save(_alphabet(Alphabet, ["the", "cat"]), path)
    assert (tmp_path / name).read_bytes() == content
    assert files.load(path).symbols == ["the", "cat"]
    assert files.loads(content, name=name).symbols == ["the", "cat"]
    with files.update(path) as a:
        a.add_symbol("dog")
    assert files.load(path, format).symbols == ["the", "cat", "dog"]
    # Given, the format holds whatever the name.
    other = "text" if format == "json" else "json"
    files.save(_alphabet(Alphabet, ["x"]), path, other)
    assert files.load(path, other).symbols == ["x"]
    with pytest.raises(files.FormatError):
        files.load(path)


@pytest.mark.parametrize(
    "content, symbols",
    [
        (b"the\r\ncat\r\n", ["the", "cat"]),
        (b"the\r\ncat", ["the", "cat"]),
        (b"the\r\n\r\ncat\r\n", ["the", "", "cat"]),
        (b"the\r\ncat\n", ["the\r", "cat"]),  # not every line: a CR is part of its symbol
        (b"a\rb\n", ["a\rb"]),
    ],
)
def test_crlf_line_ends_are_line_ends(content, symbols):
    assert files.loads(content).symbols == symbols


@pytest.mark.parametrize(
    "symbols, problem",
    [
        (["\r"], "every symbol ends in"),
        (["a\r", "b\r"], "every symbol ends in"),
        (["a\r", "\r"], "every symbol ends in"),
        (["{}"], "it would read back as a JSON object"),
        (['{"a": 0}'], "it would read back as a JSON object"),
        (["", "{", '"a": [1, 2]', "}"], "it would read back as a JSON object"),
        (["{", "  }", " "], "it would read back as a JSON object"),
    ],
)
def test_what_would_read_back_otherwise_is_not_saved_as_text(tmp_path, Alphabet, symbols, problem):
    # As CRLF lines, or as a JSON object: refused whole and added a few at a time; JSON holds them.
    path = tmp_path / "a"
    path.write_bytes(b"old\n")
    with pytest.raises(files.FormatError, match=problem):
        files.save(_alphabet(Alphabet, symbols), str(path))
    with pytest.raises(files.FormatError, match=problem):
        with files.update(str(tmp_path / "b")) as a:
            for s in symbols:
                a.add_symbol(s)
    assert path.read_bytes() == b"old\n"
    files.save(_alphabet(Alphabet, symbols), str(path), "json")
    assert files.load(str(path), "json").symbols == symbols


@pytest.mark.parametrize("data", ["a\nb\n", "a\r\nb\r\n", bytearray(b"a\nb\n")])
def test_loads_takes_bytes_or_str(data):
    assert files.loads(data).symbols == ["a", "b"]


@pytest.mark.parametrize("data", [None, ["a", "b"], memoryview(b"a\n")])
def test_loads_of_something_else_says_what_to_pass(data):
    with pytest.raises(TypeError, match="as bytes or str, not an? "):
        files.loads(data)


@pytest.mark.parametrize(
    "content, symbols",
    [
        (b'{\n"a": 0,\n"b": 1,\n"c": 2,\n"d": 3\n}\n', ["a", "b", "c", "d"]),
        (b'{\n"b": 1,\n"a": 0,\n"d": 3,\n"c": 2\n}', ["a", "b", "c", "d"]),  # out of order in a piece
        (b'{\n"c": 2,\n"d": 3,\n"a": 0,\n"b": 1\n}', ["a", "b", "c", "d"]),  # pieces out of order
        (b'{"a": 0, "b": 1,\n"c": 2, "d": 3}', ["a", "b", "c", "d"]),  # several pairs a line
        (b'{\n"a,\\n": 0,\n"b": 1\n}', ["a,\n", "b"]),
        (b"{}", []),
    ],
)
def test_json_read_in_pieces_is_the_whole_object(monkeypatch, content, symbols):
    monkeypatch.setattr(files, "PIECE_CHARS", 4)  # a piece of a pair or two
    assert files.loads(content, "json").symbols == symbols


@pytest.mark.parametrize(
    "content, message",
    [
        (b'{\n"a": 0,\n"b": 1,\n"a": 2\n}', "token 'a' appears twice"),
        (b'{\n"a": 0,\n"b": 1,\n"b": 1\n}', "token 'b' appears twice"),
        (b'{\n"a": 0,\n"b": true\n}', "the id of 'b' is a boolean"),
        (b'{\n"a": 0,\n"b": 2\n}', "the id 2 of 'b' is not in 0..1"),
    ],
)
def test_json_read_in_pieces_sees_what_is_wrong_across_them(monkeypatch, content, message):
    monkeypatch.setattr(files, "PIECE_CHARS", 4)
    with pytest.raises(files.FormatError, match=re.escape(message)):
        files.loads(content, "json")


def test_file_larger_than_the_limit_is_refused_unread(tmp_path, monkeypatch):
    path = tmp_path / "big"
    path.write_bytes(b"a\n" * 100)
    monkeypatch.setattr(files, "MAX_BYTES", 100)
    with pytest.raises(files.FormatError, match="larger than"):
        files.load(str(path))


@pytest.mark.parametrize(
    "symbols, format, message",
    [
        (["a", "two\nlines"], "text", "cannot save symbol 1 ('two\\nlines'): it holds a newline"),
        (["a", 5], "text", "cannot save symbol 1: an int, not a string"),
        (["\ud800"], "text", "it is not text that UTF-8 can hold"),
        ([("a",)], "json", "cannot save symbol 0: a tuple, not a string"),
    ],
)
def test_what_the_format_cannot_hold_is_not_saved(tmp_path, Alphabet, symbols, format, message):
    path = tmp_path / "a"
    path.write_bytes(b"old\n")
    with pytest.raises(files.FormatError, match=re.escape(message)):
        files.save(_alphabet(Alphabet, symbols), str(path), format)
    assert path.read_bytes() == b"old\n"
    assert sorted(os.listdir(tmp_path)) == ["a", *[n for n in os.listdir(tmp_path) if n.endswith(".lock")]]


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda p: None, FileNotFoundError),
        (os.mkdir, IsADirectoryError),
        (os.mkfifo, OSError),  # refused, not waited for
    ],
    ids=["missing", "directory", "fifo"],
)
def test_file_system_errors_are_oserrors_naming_the_file(tmp_path, make, error):
    path = str(tmp_path / "a")
    make(path)
    with pytest.raises(error) as info:
        files.load(path)
    assert info.value.filename == path and info.value.strerror.startswith(("cannot read", "not an alphabet file"))


# ---------------------------------------------------------------------------
# update


def test_update_starts_a_missing_file_and_saves_on_a_clean_exit(tmp_path):
    path = str(tmp_path / "new.zem")
    with files.update(path) as a:
        assert a.length == 0
        a.add_symbols(["x", "y"])
    assert files.load(path).symbols == ["x", "y"]
    with files.update(path, timeout=5) as a:
        a.add_symbol("z")
    assert files.load(path).symbols == ["x", "y", "z"]


def test_update_saves_nothing_when_the_block_raises(tmp_path):
    path = tmp_path / "a.zem"
    path.write_bytes(b"x\n")
    os.chmod(path, 0o640)
    with pytest.raises(KeyError), files.update(str(path)) as a:
        a.add_symbol("y")
        raise KeyError
    assert path.read_bytes() == b"x\n"
    assert [n for n in os.listdir(tmp_path) if n.endswith(".tmp")] == []
    with files.update(str(path)) as a:
        a.add_symbol("y")
    assert path.read_bytes() == b"x\ny\n" and os.stat(path).st_mode & 0o777 == 0o640


# ---------------------------------------------------------------------------
# Links planted in a shared directory

@pytest.mark.parametrize("target", ["victim", "missing"])
@pytest.mark.parametrize(
    "uid, dir_uid, mode, followed",
    [
        (OTHER_UID, 0, 0o1777, False),
        (0, 0, 0o1777, True),  # the caller's own link
        (OTHER_UID, OTHER_UID, 0o1777, True),  # the directory's owner's link
        (OTHER_UID, 0, 0o0777, True),  # not sticky
        (OTHER_UID, 0, 0o1775, True),  # not world-writable
    ],
    ids=["other-user", "own", "directory-owner", "not-sticky", "not-world-writable"],
)
def test_link_of_another_user_in_a_sticky_directory_is_not_followed(
    shared, Alphabet, target, uid, dir_uid, mode, followed
):
    victim = shared.parent / "private" / target
    link = plant(shared, str(victim), uid, dir_uid, mode)
    if not followed:
        with pytest.raises(PermissionError, match="is a symbolic link of another user .uid 65534.") as info:
            files.save(_alphabet(Alphabet, ["x"]), link)
        assert info.value.filename == link
        with pytest.raises(PermissionError):
            files.update(link).__enter__()
        assert os.listdir(shared) == ["words.zem"]
        assert sorted(os.listdir(victim.parent)) == ["victim"]
    else:
        files.save(_alphabet(Alphabet, ["x"]), link)
        assert victim.read_bytes() == b"x\n"
    if target == "victim" and not followed:
        assert victim.read_bytes() == b"secret\n"


def test_link_refused_anywhere_on_the_path(shared, Alphabet):
    # A link to a directory, planted the same way, is refused as well.
    os.symlink(shared.parent / "private", shared / "dir")
    os.lchown(shared / "dir", OTHER_UID, OTHER_UID)
    with pytest.raises(PermissionError, match="symbolic link of another user"):
        files.save(_alphabet(Alphabet, ["x"]), str(shared / "dir" / "victim"))
    assert (shared.parent / "private" / "victim").read_bytes() == b"secret\n"


def test_stale_temporaries_of_another_user_are_left_alone(shared, Alphabet):
    path = shared / "a.zem"
    files.save(_alphabet(Alphabet, ["x"]), str(path))
    prefix = files.Draft(str(path)).prefix
    for owner in ("mine", "theirs"):
        (shared / f"{prefix}{owner}.tmp").write_bytes(b"")
    os.chown(shared / f"{prefix}theirs.tmp", OTHER_UID, OTHER_UID)
    with files.update(str(path)) as a:
        a.add_symbol("y")
    assert sorted(n for n in os.listdir(shared) if n.endswith(".tmp")) == [f"{prefix}theirs.tmp"]


# ---------------------------------------------------------------------------
# The lock file


def _lock_file(path):
    return files.Lock(str(path), None).file


@pytest.fixture
def alphabet(tmp_path):
    path = tmp_path / "a.zem"
    path.write_bytes(b"x\n")
    return path


def test_lock_file_has_no_more_than_the_alphabets_read_bits(alphabet):
    os.chmod(alphabet, 0o640)
    os.umask(old := os.umask(0))
    try:
        with files.update(str(alphabet)):
            pass
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(_lock_file(alphabet)).st_mode) == 0o440


def test_planted_symlink_is_not_followed(alphabet, tmp_path):
    victim = tmp_path / "victim"
    os.symlink(victim, _lock_file(alphabet))
    with pytest.raises(PermissionError, match="its lock file .* is a symbolic link"):
        files.update(str(alphabet)).__enter__()
    assert not victim.exists() and alphabet.read_bytes() == b"x\n"


@pytest.mark.parametrize("kind", ["directory", "fifo", "other user"])
def test_lock_file_that_is_not_ours_is_refused(alphabet, kind):
    lock = _lock_file(alphabet)
    if kind == "directory":
        os.mkdir(lock)
    elif kind == "fifo":
        os.mkfifo(lock)
    else:
        if os.geteuid() != 0:
            pytest.skip("only root can give a file to another user")
        open(lock, "w").close()
        os.chown(lock, 4242, 4242)
    with pytest.raises(PermissionError, match="its lock file"):
        files.save(files.load(str(alphabet)), str(alphabet))


@pytest.fixture
def held(alphabet):
    """The alphabet's lock, held shared by another process until the test lets go."""
    with lock_held(_lock_file(alphabet)) as holder:
        yield holder


def test_lock_held_by_another_process_times_out_and_says_it_waits_once(alphabet, held):
    said = []
    with pytest.raises(TimeoutError, match="another process still holds its lock") as info:
        with files.update(str(alphabet), timeout=1.5, on_wait=said.append):
            pass
    assert info.value.filename == str(alphabet)
    assert len(said) == 1 and "waiting for another process" in said[0]
    held.stdin.close()
    held.wait(timeout=60)
    with files.update(str(alphabet), timeout=10) as a:
        a.add_symbol("y")
    assert files.load(str(alphabet)).symbols == ["x", "y"]


def test_shown_paths_stay_on_one_line():
    assert files.shown("a b/c.zem") == "a b/c.zem"
    assert files.shown("a\nb") == "'a\\nb'"
    assert files.shown(os.fsdecode(b"caf\xe9")) == "'caf\\udce9'"


def test_directory_one_may_not_write_says_so(alphabet, monkeypatch):
    # As a user who may not create the lock file there (root may anywhere).
    real_open = os.open

    def refusing(path, flags, *args):
        if flags & os.O_CREAT and not os.path.exists(path):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, *args)

    monkeypatch.setattr(os, "open", refusing)
    with pytest.raises(PermissionError) as info:
        files.save(files.load(str(alphabet)), str(alphabet))
    assert (info.value.filename, info.value.strerror) == (str(alphabet), "cannot write: Permission denied")


@pytest.mark.parametrize(
    "symbols",
    [
        [],
        ["a", "b", "c", "d"],
        ["a\r", "b\r", "c\r"],  # every one ends in CR: refused whole
        ["a\r", "b", "c\r"],
        ["{", '"a": 1', "}"],  # reads as JSON: refused
        [" ", "{", '"a": 1', "}", "\t"],  # blank symbols around it
        ["{a", "b", "c}"],  # braces at the ends, but no JSON: saved
        ["a", "two\nlines", "b"],
        ["a", "\ud800", "b"],  # a lone surrogate UTF-8 cannot hold
        ["caf\udce9", "b"],  # an escaped byte, which it can
    ],
)
def test_text_made_in_parts_is_what_dumps_makes_of_the_whole(Alphabet, symbols):
    # Cut anywhere, empty parts too: the parts' lines joined, or None where dumps refuses the whole.
    try:
        whole = files.dumps(_alphabet(Alphabet, symbols), "text")
    except files.FormatError:
        whole = None
    for cuts in [[], [0], [1], [len(symbols)], [1, 1, 2], [0, len(symbols) // 2, len(symbols)]]:
        parts = [symbols[a:b] for a, b in zip([0, *cuts], [*cuts, len(symbols)])]
        joined = files.joined_text([files.text_part(p) for p in parts])
        assert joined is None if whole is None else joined in (None, whole)
    if whole is not None and not any(s.startswith("{") for s in symbols):
        assert joined == whole  # only what dumps may refuse is left to it
