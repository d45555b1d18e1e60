"""Alphabet files as the command reads them: the vocabulary format, pickled files, and files made to hurt."""

import json
import os
import pickle
import struct
import time

import pytest

from cli_run import ok, refused, symbols_in, temporaries, zem, zem_main
from conftest import OTHER_UID, plant
from test_files import JSON_ERRORS
from zem import files

# ---------------------------------------------------------------------------
# The vocabulary format


@pytest.mark.parametrize(
    "content, symbols",
    [
        (b"", []),
        (b"\n", [""]),
        (b"a\n\nb\n", ["a", "", "b"]),
        (b"a\nb", ["a", "b"]),  # a last line without its newline is still a symbol
        (b"a\r\nb\r\n", ["a", "b"]),  # every line ends in CRLF: that is the line end
        (b"a\r\nb\n", ["a\r", "b"]),  # otherwise only "\n" ends a symbol
        (b"\xef\xbb\xbfa\n", ["\ufeffa"]),  # the file is taken as it is, a BOM included
        ("żółw 猫\n a \n".encode(), ["żółw 猫", " a "]),
    ],
    ids=["empty", "empty symbol", "empty line inside", "no final newline", "CRLF", "CR kept", "BOM kept", "utf-8"],
)
def test_vocabulary_file_is_one_symbol_a_line(tmp_path, content, symbols):
    (tmp_path / "v.zem").write_bytes(content)
    out = ok(zem_main("info", "-n", "100", "v.zem", cwd=tmp_path))
    assert out == f"v.zem: {len(symbols)} symbol{'' if len(symbols) == 1 else 's'}\n" + "".join(
        f"{i}  {s!r}\n" for i, s in enumerate(symbols)
    )
    # Saving it back writes every symbol with its newline.
    ok(zem_main("encode", "--add", "-a", "v.zem", input="", cwd=tmp_path))
    assert (tmp_path / "v.zem").read_bytes() == "".join(s + "\n" for s in symbols).encode()


def test_repeated_line_is_refused_with_both_line_numbers(tmp_path):
    (tmp_path / "v.zem").write_bytes(b"a\nb\n\nc\nb\n")
    refused(zem_main("info", "v.zem", cwd=tmp_path), "v.zem: not a usable alphabet (line 5 repeats 'b' of line 2)")


def test_escaped_bytes_round_trip_through_the_vocabulary(tmp_path):
    # Input that is not UTF-8, kept byte for byte, is saved and read back as it was.
    (tmp_path / "in.txt").write_bytes(b"caf\xe9 ok caf\xe9\n")
    ok(zem_main("vocab", "--errors", "surrogateescape", "in.txt", "-o", "v.zem", cwd=tmp_path))
    assert (tmp_path / "v.zem").read_bytes() == b"caf\xe9\nok\n"
    assert ok(zem_main("encode", "--errors", "surrogateescape", "-a", "v.zem", "in.txt", cwd=tmp_path)) == "0 1 0\n"
    assert zem_main("decode", "-a", "v.zem", input="1 0\n", cwd=tmp_path, raw=True).stdout == b"ok caf\xe9\n"


# ---------------------------------------------------------------------------
# Pickled alphabet files: refused, with the way to convert one


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_pickled_alphabet_is_refused_with_how_to_convert_it(tmp_path, Alphabet, protocol):
    from zem import files

    a = Alphabet()
    for s in ["the", "cat", "x" * 300, ""]:
        a.add_symbol(s)
    data = pickle.dumps(a, protocol=protocol)
    (tmp_path / "old.zem").write_bytes(data)
    for command in COMMANDS:
        refused(
            zem_main(*command, "old.zem", input="cat dog\n", cwd=tmp_path),
            "old.zem: not an alphabet file (it is a pickle, which zem no longer reads; "
            "convert it with zem.files.save(pickle.load(f), path) in a program that trusts the file)",
        )
    assert (tmp_path / "old.zem").read_bytes() == data
    # What the message says works.
    with open(tmp_path / "old.zem", "rb") as f:
        files.save(pickle.load(f), str(tmp_path / "old.zem"))
    assert ok(zem_main("encode", "--add", "-a", "old.zem", input="cat dog\n", cwd=tmp_path)) == "1 4\n"
    assert symbols_in(tmp_path / "old.zem") == ["the", "cat", "x" * 300, "", "dog"]


# ---------------------------------------------------------------------------
# Files made to cost time, memory or the interpreter. Each would, loaded by
# pickle, crash the process, hang, or take gigabytes; the tool must refuse
# each at once.

_HEAD = b"\x80\x05\x8c\x0czem.alphabet\x8c\x08Alphabet\x93)\x81"


def _alphabet_with(symbol, memo_index):
    """An alphabet's pickle whose one symbol is built by the opcodes `symbol`,
    put into the memo at `memo_index` and fetched from there for the list."""
    return _HEAD + b"K\x01}" + symbol + b"\x94K\x00s]h" + bytes([memo_index]) + b"a\x87b."


def _deep_tuple():
    return _alphabet_with(b"N" + b"\x85" * 10**6, 0)  # TUPLE1 around TUPLE1 ...


def _deep_frozenset():
    return _alphabet_with(b"(" * 10**5 + b"\x91" * 10**5, 0)  # MARK ... FROZENSET ...


def _doubling_tuple():
    # t = (t, t), forty times, through the memo: 2**40 leaves to hash.
    step = b"".join(b"h" + bytes([i]) + b"h" + bytes([i]) + b"\x86\x940" for i in range(40))  # ... TUPLE2 MEMOIZE POP
    return _alphabet_with(b"N\x940" + step + b"h\x28", 41)


def _huge_memo_index():
    return b"\x80\x02Nr" + struct.pack("<I", 2**31 - 1) + b"."  # PROTO 2, NONE, LONG_BINPUT, STOP


def _colliding_ints(n=100_000):
    # Keys that all hash alike: building the dict is quadratic.
    modulus = 2**61 - 1
    out = [b"\x80\x05\x8c\x0czem.alphabet\x8c\x08Alphabet\x93)\x81", b"J" + struct.pack("<i", n), b"}"]
    for start in range(0, n, 1000):
        out.append(b"(")
        for k in range(start, min(start + 1000, n)):
            key = pickle.encode_long(k * modulus)
            out.append(b"\x8a" + bytes([len(key)]) + key + b"J" + struct.pack("<i", k))
        out.append(b"u")
    out.append(b"]\x87b.")
    return b"".join(out)


def _huge_bytearray():
    return b"\x80\x05\x96" + struct.pack("<Q", 2**62) + b"."  # BYTEARRAY8 of 4 EiB


def _sparse_giant(path):
    with open(path, "wb") as f:
        f.write(_HEAD)
        f.truncate((1 << 30) + 1)


HOSTILE = {
    "deep tuple": _deep_tuple,
    "deep frozenset": _deep_frozenset,
    "doubling tuple": _doubling_tuple,
    "huge memo index": _huge_memo_index,
    "colliding ints": _colliding_ints,
    "huge bytearray": _huge_bytearray,
}
COMMANDS = [["info"], ["decode", "-a"], ["encode", "--add", "-a"]]


def test_the_hostile_wrapper_is_an_alphabet(Alphabet):
    # With a str for a symbol, the frame the hostile files use loads.
    a = pickle.loads(_alphabet_with(b"\x8c\x01x", 0))
    assert type(a) is Alphabet and a.symbols == ["x"]


def _refused_quickly(path, command, *fragments):
    start = time.monotonic()
    proc = zem(*command, path, input="0\n", cwd=os.path.dirname(path) or ".", timeout=60)
    refused(proc, *fragments)
    return time.monotonic() - start


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c[0])
@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE)
def test_hostile_pickle_is_refused_before_it_is_loaded(tmp_path, command, make):
    path = tmp_path / "evil.zem"
    data = make()
    path.write_bytes(data)
    _refused_quickly(str(path), command, f"{path}: not an alphabet file (it is a pickle")
    assert path.read_bytes() == data
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c[0])
def test_oversized_file_is_refused_unread(tmp_path, command):
    path = tmp_path / "giant.zem"
    _sparse_giant(path)
    _refused_quickly(str(path), command, "not an alphabet file (larger than 1.0 GiB)")
    assert os.path.getsize(path) == (1 << 30) + 1


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c[0])
@pytest.mark.parametrize("kind", ["device", "fifo"])
def test_file_that_is_not_regular_is_refused_unread(tmp_path, command, kind):
    if kind == "device":
        path = "/dev/zero"
    else:
        path = str(tmp_path / "fifo")
        os.mkfifo(path)  # nobody writes: reading it would wait forever
    before = sorted(os.listdir(os.path.dirname(path)))
    message = (
        "cannot write: not a regular file" if command[0] == "encode" else "not an alphabet file (not a regular file)"
    )
    _refused_quickly(path, command, f"{path}: {message}")
    assert sorted(os.listdir(os.path.dirname(path))) == before  # not even a lock file beside it


# ---------------------------------------------------------------------------
# The JSON form, with --format json


def _json_in(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def test_json_alphabet_round_trips_through_every_command(tmp_path):
    (tmp_path / "t.txt").write_text("the cat\n{ saw\tthe \"hat\"\n")
    ok(zem_main("vocab", "--format", "json", "-o", "a.json", "t.txt", cwd=tmp_path))
    assert _json_in(tmp_path / "a.json") == {"the": 0, "cat": 1, "{": 2, "saw": 3, '"hat"': 4}
    out = ok(zem_main("vocab", "--format", "json", "-o", "-", "t.txt", cwd=tmp_path))
    assert out == (tmp_path / "a.json").read_text()
    encoded = ok(zem_main("encode", "--format", "json", "-a", "a.json", input="the dog {\n", cwd=tmp_path))
    assert encoded == "0 -1 2\n"
    assert ok(zem_main("decode", "--format", "json", "-a", "a.json", input="4 2 0\n", cwd=tmp_path)) == '"hat" { the\n'
    for source, stdin in (["a.json"], None), (["-"], (tmp_path / "a.json").read_text()):
        out = ok(zem_main("info", "--format", "json", "-n", "2", *source, input=stdin, cwd=tmp_path))
        assert out.splitlines()[1:] == ["0  'the'", "1  'cat'", "   ... 3 more"]


def test_encode_add_keeps_a_json_alphabet_valid(tmp_path):
    # A new file, then runs of several input blocks each, every block's new tokens appended.
    words = [f"w{i}" for i in range(250_000)]
    expected = {}
    for run in range(3):
        text = " ".join(words[run::2]) + "\n"
        out = ok(zem("encode", "--add", "--format", "json", "-a", "a.json", input=text, cwd=tmp_path))
        for word, index in zip(text.split(), map(int, out.split())):
            assert expected.setdefault(word, len(expected)) == index
        assert _json_in(tmp_path / "a.json") == expected
    # Appended a block at a time, and still what one save of the whole alphabet writes.
    data = (tmp_path / "a.json").read_bytes()
    assert files.dumps(files.loads(data, "json"), "json") == data
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("runs", [[b"\xc3\xa9\n", b"caf\xe9 x\n"], [b"caf\xe9\n", b"\xc3\xa9 x\n"],
                                  [b"\xc3\xa9 caf\xe9\n", b"y\n"]],
                         ids=["escaped-later", "escaped-first", "in-one-block"])
def test_encode_add_appends_to_a_json_alphabet_what_a_save_of_it_writes(tmp_path, runs):
    # A lone surrogate (a byte of --errors surrogateescape) is escaped; the other symbols stay as
    # they are, whichever symbols their own append brought with them.
    for run in runs:
        ok(zem_main("encode", "--add", "--errors", "surrogateescape", "-a", "a.json", input=run, cwd=tmp_path))
    data = (tmp_path / "a.json").read_bytes()
    assert files.dumps(files.loads(data, "json"), "json") == data
    assert '"\u00e9"'.encode() in data and b'"caf\\udce9"' in data


READERS = [
    ["info", "--format", "json"],
    ["encode", "--format", "json", "-a"],
    ["encode", "--add", "--format", "json", "-a"],
    ["decode", "--format", "json", "-a"],
]


@pytest.mark.parametrize("content, line, message", JSON_ERRORS.values(), ids=JSON_ERRORS)
def test_bad_json_alphabet_is_refused_in_one_line(tmp_path, content, line, message):
    (tmp_path / "v.json").write_bytes(content)
    where = "v.json" if line is None else f"v.json:{line}"
    refused(zem_main("info", "--format", "json", "v.json", cwd=tmp_path), f"zem: error: {where}: ", message)


@pytest.mark.parametrize("command", READERS, ids=" ".join)
def test_every_command_checks_a_json_alphabet(tmp_path, command):
    content = b'{"a": 0, "b": 2}\n'
    (tmp_path / "v.json").write_bytes(content)
    refused(zem_main(*command, "v.json", input="a\n", cwd=tmp_path), "v.json: not a usable alphabet (the id 2 of 'b'")
    assert (tmp_path / "v.json").read_bytes() == content and temporaries(tmp_path) == []


@pytest.mark.parametrize(
    "name, content, option, message",
    [
        ("v.zem", '{"the": 0, "cat": 1}\n', "--format json", "not a text alphabet (it holds a JSON object"),
        ("v.json", "the\ncat\n", "--format text", "not JSON (Expecting value, column 1; if it is a text alphabet"),
    ],
)
def test_content_of_the_other_format_is_refused_naming_the_fix(tmp_path, name, content, option, message):
    (tmp_path / name).write_text(content)
    for command in (["info"], ["encode", "-a"], ["encode", "--add", "-a"], ["decode", "-a"]):
        refused(zem_main(*command, name, input="the cat dog\n", cwd=tmp_path), f"{name}", message, option)
        assert (tmp_path / name).read_text() == content and temporaries(tmp_path) == []
    # What the message says works.
    out = ok(zem_main("encode", "--add", *option.split(), "-a", name, input="the cat dog\n", cwd=tmp_path))
    assert out == "0 1 2\n"


def test_a_json_name_is_json_for_every_command(tmp_path):
    (tmp_path / "t.txt").write_text("the cat the\n")
    ok(zem_main("vocab", "-o", "a.json", "t.txt", cwd=tmp_path))
    assert json.loads((tmp_path / "a.json").read_text()) == {"the": 0, "cat": 1}
    assert ok(zem_main("encode", "--add", "-a", "a.json", input="the dog\n", cwd=tmp_path)) == "0 2\n"
    assert json.loads((tmp_path / "a.json").read_text()) == {"the": 0, "cat": 1, "dog": 2}
    assert ok(zem_main("decode", "-a", "a.json", input="2 1\n", cwd=tmp_path)) == "dog cat\n"
    assert ok(zem_main("info", "a.json", cwd=tmp_path)).startswith("a.json: 3 symbols\n")
    # Standard input has no name: text unless told.
    assert ok(zem_main("info", "-", input="a\n", cwd=tmp_path)) == "<stdin>: 1 symbol\n0  'a'\n"


@pytest.mark.parametrize("target", ["victim", "missing"])
@pytest.mark.parametrize("command", [["vocab", "t.txt", "-o"], ["encode", "--add", "t.txt", "-a"]])
def test_planted_link_in_a_shared_directory_is_refused(shared, command, target):
    victim = shared.parent / "private" / target
    link = plant(shared, str(victim))
    (shared.parent / "t.txt").write_text("the cat\n")
    proc = zem_main(*command, link, cwd=shared.parent)
    refused(proc, f"{link}: cannot write: {link} is a symbolic link of another user (uid {OTHER_UID})")
    assert proc.stdout == "" and sorted(os.listdir(victim.parent)) == ["victim"]
    assert (victim.parent / "victim").read_bytes() == b"secret\n" and os.listdir(shared) == ["words.zem"]
