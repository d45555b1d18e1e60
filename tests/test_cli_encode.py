"""zem encode's unknown tokens (--unknown, the note, -q) and its binary output, read back by decode --binary."""

import os
from array import array

import pytest

from cli_run import ok, refused, symbols_in, zem_main

SYMBOLS = ["<unk>", "the", "cat", "saw", "hat"]
NOTE = "zem: note: "


@pytest.fixture
def work(tmp_path):
    (tmp_path / "a.zem").write_text("".join(s + "\n" for s in SYMBOLS))
    (tmp_path / "t.txt").write_text("the cat saw\n\nthe dog  hat\n")
    return tmp_path


def ids_and_offsets(path, code):
    ids, offsets = array(code), array("Q")
    ids.frombytes(path.read_bytes())
    offsets.frombytes((path.parent / (path.name + ".offsets")).read_bytes())
    return ids.tolist(), offsets.tolist()


@pytest.mark.parametrize(
    "args, text, expected",
    [
        (["--unknown", "<unk>"], "the dog\n\nzebra cat\n", "1 0\n\n0 2\n"),
        (["--unknown", "hat"], "the dog\n", "1 4\n"),
        # The token itself is written as its own index.
        (["--unknown", "<unk>"], "<unk> the\n", "0 1\n"),
        (["--lines", "--unknown", "cat"], "the\nthe dog\n\n", "1\n2\n2\n"),
    ],
)
def test_unknown_writes_the_index_of_its_token(work, args, text, expected):
    assert ok(zem_main("encode", "-q", "-a", "a.zem", *args, input=text, cwd=work)) == expected


def test_unknown_of_a_json_alphabet(work):
    (work / "a.json").write_text('{"<unk>": 0, "the": 1}')
    out = zem_main("encode", "--format", "json", "-a", "a.json", "--unknown", "<unk>", input="the cat\n", cwd=work)
    assert ok(out) == "1 0\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--unknown", "<pad>"], "--unknown '<pad>' is not in the alphabet a.zem (zem vocab --special TOKEN"),
        (["--unknown", "<unk>", "--add"], "--unknown does not go with --add"),
        (["--binary", "o.bin"], "--binary needs --unknown TOKEN or --add: an unsigned array has no -1"),
        (["--dtype", "uint8"], "--dtype goes with --binary"),
        (["--binary", "-", "--add"], "it needs a path, not '-'"),
        (["--binary", "a.zem", "--add"], "--binary would overwrite a.zem, which this run reads"),
        (["--binary", "t", "--unknown", "<unk>", "t.offsets"], "--binary would overwrite t.offsets"),
        (["--binary", "t.txt", "--unknown", "<unk>"], "would overwrite t.txt"),
        (["--binary", "no/t.bin", "--unknown", "<unk>"], "no/t.bin: cannot write: No such file or directory"),
        (["--add", "a.zem"], "--add would change a.zem, which this run also reads as text"),
    ],
)
def test_options_that_cannot_be_used_are_refused_before_any_output(work, args, message):
    (work / "t.offsets").write_text("")
    before = sorted(os.listdir(work))
    refused(zem_main("encode", "-a", "a.zem", *args, "t.txt", cwd=work), message)
    assert sorted(n for n in os.listdir(work) if not n.endswith(".lock")) == before
    assert symbols_in(work / "a.zem") == SYMBOLS


# ---------------------------------------------------------------------------
# The note when most tokens are unknown


@pytest.mark.parametrize(
    "args, text, note",
    [
        ([], "the dog cow\n", "2 of 3 tokens (67%) are not in a.zem"),
        ([], "the dog\n", None),  # half
        (["--unknown", "<unk>"], "the dog cow\n", "2 of 3 tokens (67%)"),
        # The unknown token in the text is a known token, not an unknown one.
        (["--unknown", "<unk>"], "<unk> <unk> dog\n", None),
        (["--unknown", "<unk>"], "<unk> dog cow\n", "2 of 3 tokens (67%)"),
        (["--lines", "--unknown", "<unk>"], "<unk>\n<unk>\nthe dog\n", None),
        (["--lines"], "the\ncat saw\nhat\n", None),
        (["--lines"], "the cat\ncat saw\nhat\n", "2 of 3 tokens (67%)"),
        (["-q"], "dog cow\n", None),
        ([], "", None),
    ],
)
def test_a_note_when_more_than_half_of_the_tokens_are_unknown(work, args, text, note):
    out = zem_main("encode", "-a", "a.zem", *args, input=text, cwd=work)
    assert out.returncode == 0 and out.stdout.count("\n") == text.count("\n")
    if note is None:
        assert out.stderr == ""
    else:
        assert out.stderr.startswith(NOTE + note) and out.stderr.count("\n") == 1, out.stderr


@pytest.mark.parametrize(
    "alphabet, text",
    [
        ("New York\nthe cat\n", "the cat\n"),  # a --lines alphabet on words
        ("the\t4\ncat\t2\n", "the cat\n"),  # a counts file
    ],
    ids=["lines-alphabet", "counts-file"],
)
def test_the_note_names_the_likely_causes(work, alphabet, text):
    (work / "wrong.zem").write_text(alphabet)
    out = zem_main("encode", "-a", "wrong.zem", input=text, cwd=work)
    assert out.returncode == 0 and out.stdout == "-1 -1\n"
    for cause in ("--lines alphabet on words", "a counts file as alphabet", "-q"):
        assert cause in out.stderr


# ---------------------------------------------------------------------------
# --binary


@pytest.mark.parametrize(
    "args, code, ids, offsets",
    [
        ([], "B", [1, 2, 3, 1, 0, 4], [0, 3, 3, 6]),
        (["--dtype", "uint64"], "Q", [1, 2, 3, 1, 0, 4], [0, 3, 3, 6]),
        (["--lines", "--dtype", "uint16"], "H", [0, 0, 0], [0, 1, 2, 3]),
    ],
)
def test_binary_writes_the_indices_and_where_each_line_starts(work, args, code, ids, offsets):
    out = zem_main("encode", "-q", "-a", "a.zem", "--unknown", "<unk>", "--binary", "t.bin", *args, "t.txt", cwd=work)
    assert ok(out) == ""
    assert ids_and_offsets(work / "t.bin", code) == (ids, offsets)
    assert os.stat(work / "t.bin").st_mode & 0o777 == 0o666 & ~current_umask()
    lines_flag = [a for a in args if a == "--lines"]
    decoded = ok(zem_main("decode", "--binary", "-a", "a.zem", *lines_flag, "t.bin", cwd=work))
    lines = ["the cat saw", "", "the <unk> hat"] if "--lines" not in args else ["<unk>"] * 3
    assert decoded == "".join(line + "\n" for line in lines)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("size, code", [(256, "B"), (257, "H"), (65536, "H"), (65537, "I")])
def test_binary_takes_the_narrowest_type_for_the_alphabet(tmp_path, size, code):
    (tmp_path / "n.zem").write_text("".join(f"s{i}\n" for i in range(size)))
    last = f"s{size - 1}"
    ok(zem_main("encode", "-a", "n.zem", "--unknown", "s0", "--binary", "n.bin", input=f"{last} s1 x\n", cwd=tmp_path))
    assert ids_and_offsets(tmp_path / "n.bin", code) == ([size - 1, 1, 0], [0, 3])
    assert ok(zem_main("decode", "--binary", "-a", "n.zem", "n.bin", cwd=tmp_path)) == f"{last} s1 s0\n"


def test_binary_with_add_grows_the_alphabet_in_uint32(work):
    ok(zem_main("encode", "-a", "a.zem", "--add", "--binary", "t.bin", "t.txt", cwd=work))
    assert symbols_in(work / "a.zem") == [*SYMBOLS, "dog"]
    assert ids_and_offsets(work / "t.bin", "I") == ([1, 2, 3, 1, 5, 4], [0, 3, 3, 6])


def test_binary_with_add_past_its_type_fails_leaving_the_alphabet_and_the_old_output(work):
    (work / "t.bin").write_bytes(b"old")
    (work / "many.txt").write_text(" ".join(f"w{i}" for i in range(300)) + "\n")
    out = zem_main("encode", "-a", "a.zem", "--add", "--binary", "t.bin", "--dtype", "uint8", "many.txt", cwd=work)
    refused(out, "the alphabet has grown past the indices of --dtype uint8")
    # The block that failed was written nowhere: its new tokens are not kept.
    assert symbols_in(work / "a.zem") == SYMBOLS
    assert (work / "t.bin").read_bytes() == b"old" and not (work / "t.bin.offsets").exists()
    assert not [n for n in os.listdir(work) if n.startswith(".zem-") and not n.endswith(".lock")]


@pytest.mark.parametrize(
    "args, text, message",
    [
        (["--binary", "t.bin", "--dtype", "uint8"], " ".join(f"w{i}" for i in range(300)), "grown past the indices"),
        (["--lines"], "x\r\r\ny\r\r", "every symbol ends in '\\r'"),
        (["--lines"], '{"a": 1}', "it would read back as a JSON object"),
    ],
    ids=["past-its-type", "crlf-lines", "json-object"],
)
def test_add_that_fails_before_any_output_makes_no_alphabet(work, args, text, message):
    out = zem_main("encode", "-a", "new.zem", "--add", *args, input=text + "\n", cwd=work)
    refused(out, message)
    assert out.stdout == "" and not (work / "new.zem").exists()


def test_binary_of_no_input_and_the_narrow_type_refused(work):
    ok(zem_main("encode", "-a", "a.zem", "--unknown", "<unk>", "--binary", "e.bin", input="", cwd=work))
    assert ids_and_offsets(work / "e.bin", "B") == ([], [0])
    assert ok(zem_main("decode", "--binary", "-a", "a.zem", "e.bin", cwd=work)) == ""
    (work / "big.zem").write_text("".join(f"s{i}\n" for i in range(257)))
    args = ["-a", "big.zem", "--unknown", "s0", "--binary", "b.bin", "--dtype", "uint8"]
    out = zem_main("encode", *args, input="", cwd=work)
    refused(out, "--dtype uint8 cannot hold the indices of an alphabet of 257 symbols")


def offsets(*values):
    return array("Q", values).tobytes()


@pytest.mark.parametrize(
    "ids, starts, message",
    [
        (bytes([1, 2]), None, "t.bin.offsets: missing: decode --binary reads FILE and FILE.offsets"),
        (bytes([1, 2]), b"", "t.bin.offsets: not the offsets of encode --binary (0 bytes)"),
        (bytes([1, 2]), offsets(0, 2)[:-1], "not the offsets of encode --binary (15 bytes)"),
        (bytes([1, 2]), offsets(1, 2), "they do not rise from 0"),
        (bytes([1, 2, 3]), offsets(0, 2, 1, 3), "they do not rise from 0"),
        (bytes([1, 2, 3]), offsets(0, 2), "t.bin: its 3 bytes are not the 2 indices its offsets count"),
        (bytes([1, 2]), offsets(0, 0), "t.bin: its 2 bytes are not the 0 indices"),
        (bytes(3 * 2), offsets(0, 2), "its 6 bytes are not the 2 indices"),  # 3 bytes each
        (bytes([1, 2, 1, 9]), offsets(0, 2, 3, 4), "t.bin: line 3: index 9 is not in the alphabet of 5 symbols"),
    ],
)
def test_decode_binary_refuses_files_that_do_not_fit(work, ids, starts, message):
    (work / "t.bin").write_bytes(ids)
    if starts is not None:
        (work / "t.bin.offsets").write_bytes(starts)
    refused(zem_main("decode", "--binary", "-a", "a.zem", "t.bin", cwd=work), message)


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "decode --binary reads named files (each with its .offsets), not standard input"),
        (["-"], "not standard input"),
        (["--unknown", "?", "t.bin"], "--unknown does not go with --binary"),
    ],
)
def test_decode_binary_refuses_what_it_cannot_read(work, args, message):
    refused(zem_main("decode", "--binary", "-a", "a.zem", *args, input="", cwd=work), message)


def test_decode_binary_reads_lines_in_chunks_as_one(work):
    # More indices than one read takes, one line longer than a read alone.
    text = "the cat\n" * 5 + "saw " * 70_000 + "\n" + "hat\n" * 3
    (work / "long.txt").write_text(text)
    ok(zem_main("encode", "-a", "a.zem", "--unknown", "<unk>", "--binary", "l.bin", "long.txt", cwd=work))
    decoded = ok(zem_main("decode", "--binary", "-a", "a.zem", "l.bin", "l.bin", cwd=work))
    assert decoded == "".join(" ".join(line.split()) + "\n" for line in text.splitlines()) * 2


def test_encode_help_says_what_it_does_how_it_splits_and_what_an_unknown_token_becomes(tmp_path):
    text = " ".join(ok(zem_main("encode", "--help", cwd=tmp_path)).split())
    for said in ("Writes the index of every token in the alphabet", "whitespace-separated words of each line",
                 "with --lines each whole line", "is written as -1, as the index of --unknown TOKEN, or with --add"):
        assert said in text
