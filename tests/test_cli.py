"""The zem command as a user runs it: its output, exit statuses and the files it leaves."""

import io
import os
import pickle
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from cli_run import files_but_locks, ok, refused, zem, zem_main
from cli_run import symbols_in as load
from conftest import run_module

TEXT = "the cat saw\nthe  hat\n\n\tend the\n"
SYMBOLS = ["the", "cat", "saw", "hat", "end"]


@pytest.fixture
def work(tmp_path):
    (tmp_path / "t.txt").write_text(TEXT)
    return tmp_path


@pytest.fixture
def vocab(work):
    ok(zem_main("vocab", "t.txt", "-o", "a.zem", cwd=work))
    return work / "a.zem"


# ---------------------------------------------------------------------------
# Happy paths


@pytest.mark.parametrize(
    "args, stdin",
    [
        (["t.txt"], None),
        ([], TEXT),
        (["-"], TEXT),
        (["half1.txt", "-", "half2.txt"], "the  hat\n\n"),
    ],
    ids=["file", "stdin-implicit", "stdin-dash", "files-and-stdin"],
)
def test_vocab_numbers_tokens_in_order_of_first_appearance(work, args, stdin):
    (work / "half1.txt").write_text("the cat saw\n")
    (work / "half2.txt").write_text("\tend the\n")
    ok(zem_main("vocab", *args, "-o", "a.zem", input=stdin, cwd=work))
    # One symbol a line, the line number its index.
    assert (work / "a.zem").read_text() == "".join(s + "\n" for s in SYMBOLS)


def test_vocab_lines_keeps_each_line_whole(work):
    (work / "l.txt").write_text("New York\nthe\n\nNew York\r\nend  \n")
    ok(zem_main("vocab", "--lines", "l.txt", "-o", "l.zem", cwd=work))
    assert load(work / "l.zem") == ["New York", "the", "", "end  "]
    assert ok(zem_main("encode", "--lines", "-a", "l.zem", input="the\nNew York\nBoston\n", cwd=work)) == "1\n0\n-1\n"
    out = ok(zem_main("decode", "--lines", "-a", "l.zem", input="0 1\n3\n", cwd=work))
    assert out == "New York\nthe\nend  \n"


def test_encode_maps_unknown_tokens_to_minus_one_and_leaves_the_file(vocab):
    before = vocab.read_bytes()
    out = ok(zem_main("encode", "-a", vocab, "-", input="the dog\n\ncat  the hat\n", cwd=vocab.parent))
    assert out == "0 -1\n\n1 0 3\n"
    assert vocab.read_bytes() == before


def test_encode_add_extends_and_saves_the_alphabet(vocab):
    os.chmod(vocab, 0o640)
    out = ok(zem_main("encode", "--add", "-a", vocab, input="dog the cow dog\n", cwd=vocab.parent))
    assert out == "5 0 6 5\n"
    assert load(vocab) == [*SYMBOLS, "dog", "cow"]
    assert os.stat(vocab).st_mode & 0o777 == 0o640
    assert files_but_locks(vocab.parent) == ["a.zem", "t.txt"]  # no temporary left behind


def test_encode_then_decode_gives_the_tokens_back(vocab):
    encoded = ok(zem_main("encode", "-a", vocab, "t.txt", cwd=vocab.parent))
    assert encoded == "0 1 2\n0 3\n\n4 0\n"
    decoded = ok(zem_main("decode", "-a", vocab, input=encoded, cwd=vocab.parent))
    assert decoded == "".join(" ".join(line.split()) + "\n" for line in TEXT.splitlines())


def test_decode_writes_the_unknown_text_for_minus_one(vocab):
    out = ok(zem_main("decode", "-a", vocab, "--unknown", "<unk>", input=" 4 -1\t0\n", cwd=vocab.parent))
    assert out == "end <unk> the\n"


def test_utf8_text_round_trips(work):
    text = "żółw ünïcode 猫 żółw\n"
    ok(zem_main("vocab", "-o", "u.zem", input=text, cwd=work))
    assert ok(zem_main("encode", "-a", "u.zem", input=text, cwd=work)) == "0 1 2 0\n"
    assert ok(zem_main("decode", "-a", "u.zem", input="2 0\n", cwd=work)) == "猫 żółw\n"


@pytest.mark.parametrize(
    "count, expected",
    [
        (None, "a.zem: 5 symbols\n0  'the'\n1  'cat'\n2  'saw'\n3  'hat'\n4  'end'\n"),
        (2, "a.zem: 5 symbols\n0  'the'\n1  'cat'\n   ... 3 more\n"),
        (0, "a.zem: 5 symbols\n   ... 5 more\n"),
    ],
)
def test_info_shows_size_and_first_symbols(vocab, count, expected):
    args = [] if count is None else ["-n", count]
    assert ok(zem_main("info", *args, "a.zem", cwd=vocab.parent)) == expected


def test_encode_add_starts_a_missing_alphabet(work):
    assert ok(zem_main("encode", "--add", "-a", "new.zem", input="b a b\n", cwd=work)) == "0 1 0\n"
    assert load(work / "new.zem") == ["b", "a"]
    refused(zem_main("encode", "-a", "other.zem", input="b\n", cwd=work), "other.zem: cannot read: No such file")



@pytest.mark.parametrize("lines", [False, True])
@pytest.mark.parametrize("count", [1, 3000], ids=["few", "many"])
def test_encode_add_numbers_a_block_of_mostly_new_tokens(vocab, lines, count):
    # Short new tokens, then known ones: far more new indices than the
    # numerals are made ahead for.
    new = [f"n{i}" for i in range(count)]
    sep = "\n" if lines else " "
    out = ok(zem_main("encode", "--add", *(["--lines"] if lines else []), "-a", vocab,
                 input=sep.join([*new, *SYMBOLS]) + "\n", cwd=vocab.parent))
    expected = [*range(len(SYMBOLS), len(SYMBOLS) + count), *range(len(SYMBOLS))]
    assert out == sep.join(map(str, expected)) + "\n"
    assert load(vocab) == [*SYMBOLS, *new]


@pytest.mark.parametrize("lines", [False, True])
def test_encode_add_numbers_new_tokens_at_every_count_past_the_numerals(lines):
    # In process, a block at a time: the indices just past the numerals made
    # ahead are the ones that could be written as another's, or as -1.
    from zem import _jobs, files
    from zem._stream import Block

    sep = "\n" if lines else " "
    for count in range(400):
        alphabet = files.alphabet_class()()
        alphabet.add_symbols(SYMBOLS)
        tokens = [*(f"n{i}" for i in range(count)), *SYMBOLS]
        _, data = _jobs.Encoder(lines).adding(Block("-", 1, sep.join(tokens) + "\n"), alphabet)
        assert data.decode() == sep.join(map(str, [*range(5, 5 + count), *range(5)])) + "\n", count


def test_info_reads_standard_input(vocab):
    out = ok(zem_main("info", "-n", "1", "-", input=vocab.read_bytes(), cwd=vocab.parent))
    assert out == "<stdin>: 5 symbols\n0  'the'\n   ... 4 more\n"


def test_info_shortens_long_symbols(work):
    (work / "long.zem").write_text("x" * 1_000_000 + "\nshort\n")
    out = ok(zem_main("info", "long.zem", cwd=work))
    assert out == f"long.zem: 2 symbols\n0  {'x' * 60!r}... (1000000 characters)\n1  'short'\n"


def test_gil_warning_is_the_only_one_silenced(vocab):
    # Under -W error an unsilenced GIL warning would abort the import.
    assert ok(zem("info", vocab, cwd=vocab.parent, flags=["-W", "error"])).startswith(f"{vocab}: 5 symbols")


def test_console_script_is_installed(vocab):
    script = Path(sys.executable).with_name("zem")
    if not script.exists():
        pytest.skip("no console script next to this interpreter")
    proc = subprocess.run([script, "info", vocab], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.startswith(f"{vocab}: 5 symbols"), proc.stderr


# ---------------------------------------------------------------------------
# Bad input: one line on stderr, status 1


@pytest.mark.parametrize(
    "command",
    [
        ["vocab", "-o", "new.zem"],
        ["encode", "-a", "a.zem"],
        ["decode", "-a", "a.zem"],
    ],
)
@pytest.mark.parametrize(
    "name, reason",
    [("missing.txt", "No such file or directory"), ("adir", "Is a directory")],
)
def test_unreadable_input_file(vocab, command, name, reason):
    (vocab.parent / "adir").mkdir()
    (vocab.parent / "i.txt").write_text("0 1\n")  # text for vocab, indices for decode
    refused(zem_main(*command, "i.txt", name, cwd=vocab.parent), f"{name}: cannot read: {reason}")
    assert not (vocab.parent / "new.zem").exists()


@pytest.mark.parametrize("command", [["encode", "-a"], ["decode", "-a"], ["info"]])
def test_missing_alphabet_file(work, command):
    proc = zem_main(*command, "missing.zem", cwd=work, input="")
    refused(proc, "missing.zem: cannot read: No such file or directory")


@pytest.mark.parametrize(
    "command, message",
    [
        (["info"], "adir: cannot read: Is a directory"),
        (["encode", "-a"], "adir: cannot read: Is a directory"),
        (["decode", "-a"], "adir: cannot read: Is a directory"),
        (["encode", "--add", "-a"], "adir: cannot write: Is a directory"),
    ],
)
def test_alphabet_that_is_a_directory(work, command, message):
    (work / "adir").mkdir()
    refused(zem_main(*command, "adir", cwd=work, input="0\n"), message)


@pytest.mark.parametrize(
    "name, shown",
    [
        (b"new\nline.zem", "'new\\nline.zem': cannot read: No such file or directory"),
        (b"caf\xe9.zem", "'caf\\udce9.zem': cannot read: No such file or directory"),
    ],
    ids=["newline", "not-utf8"],
)
def test_awkward_path_stays_on_one_line(work, name, shown):
    proc = subprocess.run([sys.executable, "-P", "-m", "zem", "info", name], capture_output=True, cwd=work, timeout=120)
    refused(subprocess.CompletedProcess(proc.args, proc.returncode, "", proc.stderr.decode()), shown)


def test_vocab_cannot_write_into_a_missing_directory(work):
    refused(zem_main("vocab", "t.txt", "-o", "no/such/dir/a.zem", cwd=work), "no/such/dir/a.zem: cannot write")


def test_text_that_is_not_utf8(vocab):
    (vocab.parent / "bad.txt").write_bytes(b"the cat\nsaw \xff hat\n")
    refused(zem_main("encode", "-a", vocab, "bad.txt", cwd=vocab.parent), "bad.txt:2: not UTF-8 text (byte 0xff)")


@pytest.mark.parametrize(
    "indices, message",
    [
        ("0 1\n2 x3\n", "<stdin>:2: not an integer: 'x3'"),
        ("1.5\n", "<stdin>:1: not an integer: '1.5'"),
        ("1_0\n", "<stdin>:1: not an integer: '1_0'"),
        ("\u0663\n", "<stdin>:1: not an integer: '\u0663'"),
        ("5\n", "<stdin>:1: index 5 is not in the alphabet of 5 symbols"),
        ("-1\n", "index -1 is not in the alphabet of 5 symbols (an unknown token; see --unknown)"),
        ("-2\n", "<stdin>:1: index -2 is not in the alphabet"),
        (f"{2**31}\n", f"index {2**31} is not in the alphabet"),
        (f"{10**30}\n", f"index {10**30} is not in the alphabet"),
        # A huge field is shown shortened, so the message stays a line a reader can take in.
        ("9" * 5000 + "\n", "index " + "9" * 60 + "... (5000 characters) is not in the alphabet"),
        ("x" * 5000 + "\n", "not an integer: '" + "x" * 60 + "'... (5000 characters)"),
    ],
)
def test_decode_refuses_bad_indices(vocab, indices, message):
    refused(zem_main("decode", "-a", vocab, input=indices, cwd=vocab.parent), message)


def test_decode_reads_indices_with_thousands_of_leading_zeros(vocab):
    indices = "0" * 4300 + "1 -" + "0" * 5000 + " +" + "0" * 4400 + "4\n"
    assert ok(zem_main("decode", "-a", vocab, input=indices, cwd=vocab.parent)) == "cat the end\n"
    refused(zem_main("decode", "-a", vocab, input="0" * 4300 + "5\n", cwd=vocab.parent), "is not in the alphabet of 5")


def _pickled(Alphabet, protocol=5):
    a = Alphabet()
    for s in ["x", "y"]:
        a.add_symbol(s)
    return pickle.dumps(a, protocol=protocol)


BAD_FILES = {
    "pickled alphabet": (lambda A: _pickled(A), "not an alphabet file (it is a pickle"),
    "pickled dict": (lambda A: pickle.dumps({"the": 0}), "not an alphabet file (it is a pickle"),
    "truncated pickle": (lambda A: _pickled(A, 2)[:-5], "not an alphabet file (it is a pickle"),
    "repeated line": (lambda A: b"x\ny\nx\n", "not a usable alphabet (line 3 repeats 'x' of line 1)"),
}


@pytest.mark.parametrize("content, message", BAD_FILES.values(), ids=BAD_FILES)
def test_file_that_is_not_an_alphabet(work, Alphabet, content, message):
    bad = work / "bad.zem"
    bad.write_bytes(content(Alphabet))
    refused(zem_main("info", bad, cwd=work), f"{bad}: {message}")


@pytest.mark.parametrize("command", [["encode", "--add", "-a"], ["decode", "-a"]])
@pytest.mark.parametrize("bad", ["pickled dict", "repeated line"])
def test_every_command_checks_the_alphabet_file(work, Alphabet, command, bad):
    content, message = BAD_FILES[bad]
    path = work / "bad.zem"
    path.write_bytes(content(Alphabet))
    refused(zem_main(*command, path, input="0\n", cwd=work), f"{path}: {message}")
    assert path.read_bytes() == content(Alphabet)


class _Run:
    """Pickles as a call of os.system: loading it naively runs the command."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


def _payloads(Alphabet, marker):
    hostile = _Run(f"touch {marker}")
    inside = Alphabet()
    inside.add_symbol("the")
    inside.symbols.append(hostile)
    inside.length = 2
    return {
        "top level": pickle.dumps(hostile),
        "protocol 0": pickle.dumps(hostile, protocol=0),
        "inside an alphabet": pickle.dumps(inside),
        # An alphabet whose state is built by the call: GLOBAL, EMPTY_TUPLE,
        # NEWOBJ, the call in protocol 0 opcodes, BUILD, STOP.
        "as the state": b"\x80\x04czem.alphabet\nAlphabet\n)\x81" + pickle.dumps(hostile, protocol=0)[:-1] + b"b.",
    }


def test_hostile_payloads_do_run_code_when_loaded_naively(tmp_path, Alphabet):
    # Guards the test below: each payload really is one.
    for name, payload in _payloads(Alphabet, tmp_path / "marker").items():
        marker = tmp_path / "marker"
        loaded = tmp_path / "payload"
        loaded.write_bytes(payload)
        run_module("fresh", "load-naively", str(loaded))
        assert marker.exists(), name
        marker.unlink()


@pytest.mark.parametrize("command", [["info"], ["encode", "--add", "-a"], ["decode", "-a"]])
def test_alphabet_file_cannot_run_code(tmp_path, Alphabet, command):
    marker = tmp_path / "marker"
    for name, payload in _payloads(Alphabet, marker).items():
        evil = tmp_path / "evil.zem"
        evil.write_bytes(payload)
        proc = zem(*command, evil, input="0\n", cwd=tmp_path)
        assert not marker.exists(), name
        if name == "protocol 0":
            # No PROTO opcode, so not a pickle: its lines are read as symbols.
            assert proc.returncode == 0 and "'cposix'" in ok(zem("info", evil, cwd=tmp_path)), proc.stderr
            continue
        refused(proc, f"{evil}: not an alphabet file")
        assert evil.read_bytes() == payload


def test_failed_add_leaves_the_alphabet_unchanged(vocab):
    before = vocab.read_bytes()
    proc = zem_main("encode", "--add", "-a", vocab, "-", "missing.txt", input="dog\n", cwd=vocab.parent)
    refused(proc, "missing.txt")
    assert vocab.read_bytes() == before


@pytest.mark.parametrize(
    "hook, status, message",
    [
        ("fsync:ENOSPC", 1, "zem: error: a.zem: cannot write: No space left on device\n"),
        ("fsync:INT", 130, "zem: error: interrupted\n"),
    ],
)
def test_failed_save_keeps_the_old_file(vocab, hook, status, message):
    # The write fails after the new content is out but before it is renamed.
    before = vocab.read_bytes()
    proc = run_module("cli_hooked", hook, "encode", "--add", "-a", "a.zem", "-", input="dog\n", cwd=vocab.parent,
                      check=False)
    assert (proc.returncode, proc.stderr) == (status, message)
    assert vocab.read_bytes() == before
    assert files_but_locks(vocab.parent) == ["a.zem", "t.txt"]


def test_closed_pipe_is_not_a_traceback(vocab):
    proc = subprocess.Popen(
        [sys.executable, "-P", "-m", "zem", "decode", "-a", vocab],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    proc.stdout.close()  # the reader is gone before the first write
    _, err = proc.communicate(b"0 1 2\n" * 100_000, timeout=120)
    assert proc.returncode == 128 + signal.SIGPIPE and err == b""


def test_usage_errors_exit_with_2(work):
    for args in [[], ["vocab", "t.txt"], ["info", "-n", "-1", "a.zem"], ["frobnicate"]]:
        proc = zem_main(*args, cwd=work)
        assert proc.returncode == 2 and "usage: zem" in proc.stderr and "Traceback" not in proc.stderr


# ---------------------------------------------------------------------------
# Progress bar (pure Python: tested in this process)


class _Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_progress_bar_waits_then_draws_then_clears():
    from zem._stream import Progress

    out, clock = io.StringIO(), _Clock()
    bar = Progress("zem vocab", 4096, out, enabled=True, delay=0.5, interval=0.1, clock=clock)
    bar.advance(1024)
    assert out.getvalue() == ""  # short runs stay quiet
    clock.now = 0.6
    bar.advance(1024)
    assert out.getvalue() == "\rzem vocab [###############...............]  50% 2.0 KiB/4.0 KiB\x1b[K"
    bar.advance(1024)  # within the interval: not redrawn
    clock.now = 0.8
    bar.advance(1024)
    assert out.getvalue().endswith("\rzem vocab [" + "#" * 30 + "] 100% 4.0 KiB/4.0 KiB\x1b[K")
    bar.finish()
    assert out.getvalue().endswith("\r\x1b[K")


def test_progress_bar_without_a_total_counts_bytes_and_is_off_when_not_a_terminal():
    from zem._stream import Progress

    out, clock = io.StringIO(), _Clock()
    bar = Progress("zem encode", None, out, enabled=True, delay=0, clock=clock)
    bar.advance(3 * 1024 * 1024)
    assert out.getvalue() == "\rzem encode 3.0 MiB read\x1b[K"
    quiet = Progress("zem encode", None, io.StringIO(), delay=0, clock=clock)
    quiet.advance(10)
    quiet.finish()
    assert quiet.stream.getvalue() == ""


@pytest.mark.parametrize(
    "args, message",
    [
        (["encode", "-a", "-"], "-a - and the text to encode cannot both be read from standard input"),
        (["encode", "-a", "-", "-"], "-a - and the text to encode cannot both be read from standard input"),
        (["decode", "-a", "-"], "-a - and the text to decode cannot both be read from standard input"),
        (["encode", "--add", "-a", "-", "t.txt"], "--add cannot save an alphabet read from standard input"),
    ],
)
def test_alphabet_from_standard_input_is_refused_where_it_cannot_work(vocab, args, message):
    refused(zem_main(*args, input="the\ncat\n", cwd=vocab.parent), message)
    assert not (vocab.parent / "-").exists()


def test_alphabet_from_standard_input_with_named_text(vocab):
    (vocab.parent / "in.txt").write_text("cat the dog\n")
    assert ok(zem_main("encode", "-a", "-", "in.txt", input="the\ncat\n", cwd=vocab.parent)) == "1 0 -1\n"


@pytest.mark.parametrize("args", [["--help"], ["encode", "--help"], ["info", "-h"], ["--version"]])
def test_help_that_cannot_be_written_is_an_error(work, args):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([sys.executable, "-P", "-m", "zem", *args], stdout=full, stderr=subprocess.PIPE, cwd=work)
    assert proc.returncode == 1 and proc.stderr.decode() == "zem: error: cannot write output: No space left on device\n"


def _few_descriptors():
    import resource

    resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))


def test_jobs_beyond_the_cpus_are_capped(work):
    # Piped, so that no size known in advance holds the workers back.
    text = "".join(f"w{i % 5000} x{i}\n" for i in range(400_000))
    proc = subprocess.run(
        [sys.executable, "-P", "-m", "zem", "vocab", "-j", "100000", "-o", "-"],
        input=text.encode(),
        capture_output=True,
        cwd=work,
        preexec_fn=_few_descriptors,
        timeout=120,
    )
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == ok(zem_main("vocab", "-j", "1", "-o", "-", input=text, cwd=work)).encode()
