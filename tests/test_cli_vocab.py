"""zem vocab's options: --min-count, --max-size, --special, --order and --counts."""

import collections
import inspect
import os

import pytest

from cli_run import files_but_locks, ok, refused, symbols_in, temporaries, zem, zem_main

# Counts: the 5, cat 3, saw 1, hat 3, end 1, <unk> 1 (cat and hat tie; cat first).
TEXT = "the cat saw\nthe hat the\n\ncat hat end\nthe <unk> cat hat the\n"


@pytest.fixture
def work(tmp_path):
    (tmp_path / "t.txt").write_text(TEXT)
    return tmp_path


def counts_in(path):
    """The (token, count) pairs of a counts file, the count after the last tab."""
    return [(t, int(n)) for t, n in (line.rsplit("\t", 1) for line in symbols_in(path))]


OPTION_CASES = [
    ([], ["the", "cat", "saw", "hat", "end", "<unk>"], [5, 3, 1, 3, 1, 1]),
    (["--min-count", "2"], ["the", "cat", "hat"], [5, 3, 3]),
    (["--min-count", "9"], [], []),
    (["--order", "count"], ["the", "cat", "hat", "saw", "end", "<unk>"], [5, 3, 3, 1, 1, 1]),
    (["--order", "first"], ["the", "cat", "saw", "hat", "end", "<unk>"], [5, 3, 1, 3, 1, 1]),
    # The most frequent kept, a tie to the one seen first, numbered by first appearance.
    (["--max-size", "4"], ["the", "cat", "saw", "hat"], [5, 3, 1, 3]),
    (["--max-size", "2"], ["the", "cat"], [5, 3]),
    (["--max-size", "0"], [], []),
    (["--max-size", "2", "--order", "count", "--min-count", "4"], ["the"], [5]),
    # Ties by text, as the tokenizers library's trainer breaks them ("<" sorts before letters).
    (["--order", "count", "--ties", "text"], ["the", "cat", "hat", "<unk>", "end", "saw"], [5, 3, 3, 1, 1, 1]),
    (["--max-size", "4", "--ties", "text"], ["the", "cat", "hat", "<unk>"], [5, 3, 3, 1]),
    # Special tokens first, in the order given, kept whatever the other options say,
    # counted as they appear; --max-size counts them in.
    (["--special", "<pad>", "--special", "<unk>"], ["<pad>", "<unk>", "the", "cat", "saw", "hat", "end"],
     [0, 1, 5, 3, 1, 3, 1]),
    (["--special", "<unk>", "--special", "<pad>", "--min-count", "2", "--order", "count"],
     ["<unk>", "<pad>", "the", "cat", "hat"], [1, 0, 5, 3, 3]),
    (["--special", "<pad>", "--max-size", "3"], ["<pad>", "the", "cat"], [0, 5, 3]),
    (["--special", "hat", "--max-size", "1"], ["hat"], [3]),
]


@pytest.mark.parametrize("options, symbols, counts", OPTION_CASES, ids=[" ".join(c[0]) or "none" for c in OPTION_CASES])
def test_vocab_options(work, options, symbols, counts):
    ok(zem_main("vocab", *options, "--counts", "c.tsv", "-o", "a.zem", "t.txt", cwd=work))
    assert symbols_in(work / "a.zem") == symbols
    assert counts_in(work / "c.tsv") == list(zip(symbols, counts))
    # The same alphabet without --counts, which counts only when an option needs it.
    ok(zem_main("vocab", *options, "-o", "b.zem", "t.txt", cwd=work))
    assert (work / "b.zem").read_bytes() == (work / "a.zem").read_bytes()


def test_special_tokens_have_the_first_indices(work):
    specials = ["--special", "<pad>", "--special", "<unk>", "--special", "cat"]
    ok(zem_main("vocab", *specials, "-o", "a.zem", "t.txt", cwd=work))
    out = ok(zem_main("encode", "-a", "a.zem", input="<pad> <unk> cat the dog\n", cwd=work))
    assert out == "0 1 2 3 -1\n"
    assert ok(zem_main("decode", "-a", "a.zem", input="0 1 2 3\n", cwd=work)) == "<pad> <unk> cat the\n"


@pytest.mark.parametrize("lines", [False, True], ids=["words", "lines"])
def test_counts_are_those_of_counter_on_a_corpus(tmp_path, lines):
    text = inspect.getsource(collections)
    (tmp_path / "corpus.txt").write_text(text)
    tokens = text.splitlines() if lines else text.split()
    flag = ["--lines"] if lines else []
    ok(zem_main("vocab", *flag, "--counts", "c.tsv", "-o", "a.zem", "corpus.txt", cwd=tmp_path))
    assert counts_in(tmp_path / "c.tsv") == list(collections.Counter(tokens).items())
    ok(zem_main("vocab", *flag, "--order", "count", "--counts", "c.tsv", "-o", "a.zem", "corpus.txt", cwd=tmp_path))
    expected = sorted(collections.Counter(tokens).items(), key=lambda kv: -kv[1])
    assert counts_in(tmp_path / "c.tsv") == expected
    assert symbols_in(tmp_path / "a.zem") == [t for t, _ in expected]


def test_counts_of_tokens_with_tabs(work):
    (work / "l.txt").write_text("a\tb\nc\na\tb\n")
    ok(zem_main("vocab", "--lines", "--counts", "c.tsv", "-o", "a.zem", "l.txt", cwd=work))
    assert (work / "c.tsv").read_text() == "a\tb\t2\nc\t1\n"


@pytest.mark.parametrize(
    "output, counts",
    [("-", "c.tsv"), ("a.zem", "-")],
    ids=["alphabet to stdout", "counts to stdout"],
)
def test_either_file_to_standard_output(work, output, counts):
    out = ok(zem_main("vocab", "--min-count", "3", "--counts", counts, "-o", output, "t.txt", cwd=work))
    alphabet = out if output == "-" else (work / "a.zem").read_text()
    table = out if counts == "-" else (work / "c.tsv").read_text()
    assert (alphabet, table) == ("the\ncat\nhat\n", "the\t5\ncat\t3\nhat\t3\n")


@pytest.mark.parametrize(
    "options, message",
    [
        (["--special", "<s>", "--special", "<unk>", "--special", "<s>"], "--special '<s>' given twice"),
        (["--special", "a", "--special", "b", "--max-size", "1"],
         "--max-size 1 leaves no room for the 2 --special tokens"),
        (["--counts", "-", "-o", "-"], "--counts - and -o - cannot both write to standard output"),
        (["--counts", "./a.zem"], "--counts and -o name the same file a.zem"),
        (["--counts", "."], ".: cannot write: Is a directory"),
        # A slip of the keyboard must not replace the corpus by its alphabet.
        (["-o", "t.txt", "./t.txt"], "-o would overwrite t.txt, which this run reads"),
        (["--counts", "t.txt", "-o", "a.zem", "t.txt"], "--counts would overwrite t.txt, which this run reads"),
    ],
)
def test_unusable_options_are_refused_before_any_input_is_read(work, options, message):
    (work / "a.zem").write_text("old\n")
    args = options if "-o" in options else [*options, "-o", "a.zem"]
    # Standard input is a pipe that never ends: reading it would hang.
    r, w = os.pipe()
    try:
        refused(zem("vocab", *args, cwd=work, stdin=r, timeout=60), message)
    finally:
        os.close(r)
        os.close(w)
    assert (work / "a.zem").read_text() == "old\n"
    assert files_but_locks(work) == ["a.zem", "t.txt"]


def test_counts_that_cannot_be_written_leave_the_alphabet_as_it_was(work):
    (work / "a.zem").write_text("old\n")
    refused(zem_main("vocab", "--counts", "no/c.tsv", "-o", "a.zem", "t.txt", cwd=work), "no/c.tsv: cannot write")
    assert (work / "a.zem").read_text() == "old\n"
    assert temporaries(work) == []


@pytest.mark.parametrize(
    "option, value",
    [
        ("--min-count", "0"),
        ("--min-count", "two"),
        ("--max-size", "-1"),
        ("--order", "last"),
        ("--format", "yaml"),
    ],
)
def test_bad_option_values_are_usage_errors(work, option, value):
    proc = zem_main("vocab", option, value, "-o", "a.zem", "t.txt", cwd=work)
    assert proc.returncode == 2 and f"argument {option}" in proc.stderr and "Traceback" not in proc.stderr
    assert not (work / "a.zem").exists()


@pytest.mark.parametrize(
    "option, value",
    [
        *(("min_count", n) for n in (-1, 0, 1, 2)),
        *(("max_size", n) for n in (-1, 0, 1)),
        *(("order", v) for v in ("first", "count", "last")),
        *(("ties", v) for v in ("first", "text", "last")),
    ],
)
def test_the_command_takes_the_values_build_takes(work, option, value):
    from zem import vocab

    try:
        vocab.build([], **{option: value})
        taken = True
    except ValueError:
        taken = False
    proc = zem_main("vocab", f"--{option.replace('_', '-')}", value, "-o", "a.zem", "t.txt", cwd=work)
    assert proc.returncode == (0 if taken else 2), proc.stderr
