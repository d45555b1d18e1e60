"""The zem command under concurrent updates, failing output, kills, and awkward input."""

import json
import os
import signal
import subprocess
import sys

import pytest

from cli_run import files_but_locks, ok, refused, symbols_in, temporaries, zem, zem_main
from conftest import child_command, lock_held, run_module


@pytest.fixture
def vocab(tmp_path):
    (tmp_path / "a.zem").write_text("the\ncat\n")
    return tmp_path / "a.zem"




def _command(*args):
    return [sys.executable, "-P", "-m", "zem", *map(str, args)]


def _child(hook, *args, input, cwd):
    """zem run with one step of saving hooked (see children/cli_hooked.py)."""
    return run_module("cli_hooked", hook, *args, input=input, cwd=cwd, check=False, text=False)


# ---------------------------------------------------------------------------
# Concurrent updates


def test_parallel_updaters_lose_nothing_and_share_no_index(vocab):
    n = 12
    procs = []
    for k in range(n):
        # Tokens of its own, tokens every process has, and the known ones.
        words = [f"own{k}-{i}" for i in range(30)] + [f"shared{i}" for i in range(20)] + ["the", "cat"]
        procs.append(
            (
                words,
                subprocess.Popen(
                    _command("encode", "--add", "-a", vocab),
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    cwd=vocab.parent,
                ),
            )
        )
    for words, proc in procs:
        proc.stdin.write((" ".join(words) + "\n").encode())
        proc.stdin.close()
    printed = []
    for words, proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        printed.append((words, [int(i) for i in out.split()]))
    final = symbols_in(vocab)
    assert len(final) == len(set(final)) == 2 + 30 * n + 20
    for words, indices in printed:
        # What each process wrote is what the file says.
        assert [final[i] for i in indices] == words
    assert temporaries(vocab.parent) == []


# ---------------------------------------------------------------------------
# Output that fails


@pytest.mark.parametrize(
    "command, stdin",
    [
        (["info", "a.zem"], None),
        (["encode", "-a", "a.zem"], "the cat\n"),
        (["encode", "--add", "-a", "a.zem"], "the dog\n"),
        (["decode", "-a", "a.zem"], "0 1\n"),
        (["vocab", "-o", "-"], "the cat\n"),
        (["--version"], None),
    ],
    ids=["info", "encode", "encode-add", "decode", "vocab-stdout", "version"],
)
@pytest.mark.parametrize(
    "redirect, message",
    [(">/dev/full", "cannot write output: No space left on device"), (">&-", "standard output is closed")],
    ids=["full", "closed"],
)
def test_failing_output_is_one_line_and_status_1(vocab, command, stdin, redirect, message):
    script = f'"$@" {redirect}'
    proc = subprocess.run(
        ["sh", "-c", script, "sh", *_command(*command)],
        input=None if stdin is None else stdin.encode(),
        capture_output=True,
        cwd=vocab.parent,
        timeout=120,
    )
    refused(subprocess.CompletedProcess(proc.args, proc.returncode, "", proc.stderr.decode()), message)
    if "--add" in command and redirect == ">&-":
        assert symbols_in(vocab) == ["the", "cat"]  # refused before anything was added


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize(
    "alphabet, content",
    [("a.zem", "the\ncat\n"), ("a.json", '{\n"the": 0\n}\n'), ("new.zem", None), ("new.json", None)],
    ids=["text", "json", "new-text", "new-json"],
)
def test_output_that_took_nothing_saves_no_symbol(tmp_path, alphabet, content, jobs):
    # The first write fails whole: no index went out, so no symbol is added (nor a file made) for one.
    if content is not None:
        (tmp_path / alphabet).write_text(content)
    (tmp_path / "in.txt").write_text("".join(f"w{i} the w{i + 1}\n" for i in range(200)))
    with open("/dev/full", "wb") as full:
        proc = subprocess.run(child_command("cli_small_blocks", 256, "none", "encode", "--add", "-a", alphabet,
                                            "in.txt", "-j", jobs), stdout=full, stderr=subprocess.PIPE, cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (1, b"zem: error: cannot write output: No space left on device\n")
    if content is None:
        assert not (tmp_path / alphabet).exists()
    else:
        assert (tmp_path / alphabet).read_text() == content
    assert temporaries(tmp_path) == []


def test_closed_pipe_still_saves_what_was_printed(vocab):
    (vocab.parent / "words.txt").write_text("".join(f"w{i}\n" for i in range(300_000)))
    encode = subprocess.Popen(
        _command("encode", "--add", "--lines", "-a", vocab, "words.txt"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=vocab.parent,
    )
    head = subprocess.Popen(["head", "-2"], stdin=encode.stdout, stdout=subprocess.PIPE)
    encode.stdout.close()
    printed = head.communicate(timeout=120)[0].decode().split()
    assert encode.wait(timeout=120) == 128 + signal.SIGPIPE
    with encode.stderr:
        assert encode.stderr.read() == b""
    saved = symbols_in(vocab)
    assert printed == ["2", "3"] and saved[2:4] == ["w0", "w1"]


def test_input_error_after_output_keeps_what_was_added(vocab):
    (vocab.parent / "good.txt").write_text("the dog\nfox\n")
    (vocab.parent / "bad.txt").write_bytes(b"ok\n\xff\n")
    proc = zem_main("encode", "--add", "-a", vocab, "good.txt", "bad.txt", cwd=vocab.parent)
    refused(proc, "bad.txt:2: not UTF-8 text (byte 0xff)")
    assert proc.stdout == "0 2\n3\n"
    assert symbols_in(vocab) == ["the", "cat", "dog", "fox"]  # what was printed, no more


def test_vocab_writes_to_standard_output(tmp_path):
    assert ok(zem_main("vocab", "-o", "-", input="b a b\n\n c\n", cwd=tmp_path)) == "b\na\nc\n"
    assert os.listdir(tmp_path) == []


def test_version(tmp_path):
    import zem as package
    from zem.cli import version

    out = ok(zem_main("--version", cwd=tmp_path))
    assert out == f"zem {version()}\n"
    if hasattr(package, "__version__"):
        assert out == f"zem {package.__version__}\n"


# ---------------------------------------------------------------------------
# Saving


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o664])
def test_save_keeps_the_mode(vocab, mode):
    os.chmod(vocab, mode)
    ok(zem_main("encode", "--add", "-a", vocab, input="dog\n", cwd=vocab.parent))
    assert os.stat(vocab).st_mode & 0o7777 == mode


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
def test_save_keeps_owner_and_group(vocab):
    os.chown(vocab, 4242, 4343)
    os.chmod(vocab, 0o600)
    ok(zem_main("encode", "--add", "-a", vocab, input="dog\n", cwd=vocab.parent))
    st = os.stat(vocab)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (4242, 4343, 0o600)
    assert symbols_in(vocab)[-1] == "dog"


@pytest.mark.parametrize(
    "uid, gid, groups, refused_",
    [
        (4242, 4242, [], False),
        (4242, 100, [100], False),  # a group of one's own
        (4243, 4242, [], True),  # another user's file
        (4242, 100, [], True),  # a group one is not in
    ],
)
def test_replacing_needs_a_file_one_could_give_back(vocab, monkeypatch, uid, gid, groups, refused_):
    # Checked in this process, as a user who is not root.
    from zem.files import check_replaceable

    monkeypatch.setattr(os, "stat", lambda path, _stat=os.stat: _FakeOwner(_stat(path), uid, gid))
    monkeypatch.setattr(os, "geteuid", lambda: 4242)
    monkeypatch.setattr(os, "getegid", lambda: 4242)
    monkeypatch.setattr(os, "getgroups", lambda: groups)
    if refused_:
        with pytest.raises(PermissionError, match="its owner and group could not be kept"):
            check_replaceable(str(vocab))
    else:
        assert check_replaceable(str(vocab)).st_uid == uid


class _FakeOwner:
    def __init__(self, st, uid, gid):
        self.st_mode, self.st_uid, self.st_gid = st.st_mode, uid, gid


@pytest.mark.parametrize("mode", [0o444, 0o400, 0o044])
@pytest.mark.parametrize(
    "command, stdin", [(["encode", "--add", "-a", "a.zem"], "dog\n"), (["vocab", "-o", "a.zem"], "dog\n")]
)
def test_file_its_owner_made_read_only_is_refused(vocab, mode, command, stdin):
    os.chmod(vocab, mode)
    proc = zem_main(*command, input=stdin, cwd=vocab.parent)
    assert proc.stdout == ""
    refused(proc, "a.zem: cannot write: it is read-only (its owner has no write permission)")
    assert symbols_in(vocab) == ["the", "cat"] and os.stat(vocab).st_mode & 0o7777 == mode


def test_longest_file_name_can_be_saved(tmp_path):
    name = "n" * 242 + ".zem"  # 246 characters
    ok(zem_main("vocab", "-o", name, input="a b\n", cwd=tmp_path))
    ok(zem_main("encode", "--add", "-a", name, input="c\n", cwd=tmp_path))
    assert symbols_in(tmp_path / name) == ["a", "b", "c"]
    assert files_but_locks(tmp_path) == [name]


def _save_and_die(cwd, alphabet, how):
    # The save dies once its temporary holds the whole new alphabet.
    return _child(f"fsync:{how}", "encode", "--add", "-a", alphabet, input=b"dog\n", cwd=cwd)


# One token a line, then (for the memory limit) a line far larger than the limit leaves room for.
ADDED = "".join(f"w{i}\n" for i in range(3_000))


@pytest.mark.parametrize(
    "fault, tail, status, message",
    [
        ("memory:20000000", "x" * 16_000_000 + "\n", 1, "zem: error: out of memory\n"),
        ("raise:2:MemoryError", "", 1, "zem: error: out of memory\n"),
        ("raise:2:KeyboardInterrupt", "", 130, "zem: error: interrupted\n"),
        ("raise:2:ValueError", "", 1, "ValueError\n"),  # a fault of zem's own: its traceback
    ],
    ids=["memory-limit", "memory-error", "ctrl-c", "other-exception"],
)
def test_what_was_printed_is_saved_however_the_run_ends(tmp_path, fault, tail, status, message):
    (tmp_path / "in.txt").write_text(ADDED + tail)
    proc = run_module(
        "add_fault", fault, "encode", "--add", "-j", "1", "-a", "a.zem", "in.txt",
        cwd=tmp_path, check=False, text=False,
        # The free-threaded build's allocator reserves 1 GiB up front, which a limit would not reach.
        env={"MIMALLOC_ARENA_RESERVE": "4MiB"},
    )
    assert proc.returncode == status and proc.stderr.decode().endswith(message), proc.stderr[-2000:]
    assert b"SystemError" not in proc.stderr
    printed = [int(i) for i in proc.stdout.split()]
    assert printed == list(range(len(printed))) and printed, len(printed)
    assert symbols_in(tmp_path / "a.zem")[: len(printed)] == [f"w{i}" for i in printed]
    assert temporaries(tmp_path) == []


def test_killed_save_leaves_a_temporary_the_next_save_removes(vocab):
    work = vocab.parent
    (work / "b.zem").write_text("x\n")
    assert _save_and_die(work, "b.zem", "SIGKILL").returncode == -signal.SIGKILL
    (other,) = temporaries(work)  # another alphabet's: left alone below
    (work / ".notes.tmp").write_text("not ours")
    assert _save_and_die(work, "a.zem", "SIGKILL").returncode == -signal.SIGKILL
    assert len(temporaries(work)) == 3
    assert symbols_in(vocab) == ["the", "cat"]
    ok(zem_main("encode", "--add", "-a", vocab, input="cow\n", cwd=work))
    assert temporaries(work) == sorted([".notes.tmp", other])
    assert symbols_in(vocab) == ["the", "cat", "cow"]


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT"])
def test_signal_during_the_save_waits_for_it(vocab, how):
    # The index of dog is out: the save it needs is finished before the signal counts.
    proc = _save_and_die(vocab.parent, "a.zem", how)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"2\n", b"")
    assert temporaries(vocab.parent) == [] and symbols_in(vocab) == ["the", "cat", "dog"]


# ---------------------------------------------------------------------------
# Input


@pytest.mark.parametrize(
    "data, lines, expected",
    [
        (b"\xef\xbb\xbfthe cat\n", False, "0 1\n"),
        (b"\xef\xbb\xbfthe\ncat\n", True, "0\n1\n"),
        (b"the\r\ncat\r\n\r\n", True, "0\n1\n-1\n"),
        (b"the cat\r\n\r\ncat\r\n", False, "0 1\n\n1\n"),
        (b"the\rcat\n", True, "-1\n"),  # a lone CR does not end a line
        (b"cat \xef\xbb\xbfthe\n", False, "1 -1\n"),  # a BOM only at the start is one
    ],
    ids=["bom", "bom-lines", "crlf-lines", "crlf", "lone-cr", "inner-bom"],
)
def test_bom_and_crlf_in_input(vocab, data, lines, expected):
    flags = ["--lines"] if lines else []
    assert ok(zem_main("encode", *flags, "-q", "-a", vocab, input=data, cwd=vocab.parent)) == expected


def test_bom_on_each_file_and_not_in_the_vocabulary(tmp_path):
    (tmp_path / "1.txt").write_bytes(b"\xef\xbb\xbfone\n")
    (tmp_path / "2.txt").write_bytes(b"\xef\xbb\xbftwo\r\n")
    ok(zem_main("vocab", "--lines", "1.txt", "2.txt", "-o", "v.zem", cwd=tmp_path))
    assert symbols_in(tmp_path / "v.zem") == ["one", "two"]


@pytest.mark.parametrize(
    "errors, expected",
    [
        ("replace", ["ok", "caf\ufffd"]),
        ("surrogateescape", ["ok", "caf\udce9"]),
    ],
)
def test_errors_mode_for_text_that_is_not_utf8(tmp_path, errors, expected):
    (tmp_path / "in.txt").write_bytes(b"ok\ncaf\xe9 ok\n")
    refused(zem_main("vocab", "in.txt", "-o", "v.zem", cwd=tmp_path), "in.txt:2: not UTF-8 text (byte 0xe9)")
    assert not (tmp_path / "v.zem").exists()
    ok(zem_main("vocab", "--errors", errors, "in.txt", "-o", "v.zem", cwd=tmp_path))
    assert symbols_in(tmp_path / "v.zem") == expected


@pytest.mark.parametrize("command", ["encode", "vocab"])
def test_named_pipe_whose_writer_pauses_is_read_to_its_end(vocab, command):
    # A check that opened the pipe before it is read would stand in for its
    # reader: the writer would write to nobody, and the read wait forever.
    fifo = vocab.parent / "in.fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f"{{ echo the; sleep 1; echo cat; }} > '{fifo}'"])
    try:
        args = ["-a", vocab] if command == "encode" else ["-o", "-"]
        out = zem(command, *args, fifo, cwd=vocab.parent, timeout=30)
    finally:
        writer.kill()
        writer.wait()
    assert ok(out) == ("0\n1\n" if command == "encode" else "the\ncat\n")


def test_long_input_keeps_line_numbers_across_blocks(vocab):
    # Several blocks of input; the error names the line in the whole file.
    data = b"the cat\n" * 300_000 + b"the \xff\n"
    (vocab.parent / "big.txt").write_bytes(data)
    refused(zem("encode", "-a", vocab, "big.txt", cwd=vocab.parent), "big.txt:300001: not UTF-8 text (byte 0xff)")
    refused(
        zem("decode", "-a", vocab, input=b"0 1\n" * 300_000 + b"1 7\n", cwd=vocab.parent), "<stdin>:300001: index 7"
    )


# ---------------------------------------------------------------------------
# A full disk, a reader that goes away in mid-write, a signal after the rename


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB file system, mounted for the test."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    yield disk
    subprocess.run(["umount", disk], check=True)


WORDS = "".join(f"w{i}\n" for i in range(60_000))  # 400 KB of tokens, each new


@pytest.mark.parametrize(
    "command, stdin",
    [
        (["vocab", "-o", "-"], WORDS),
        (["encode", "--lines", "-a", "big.zem"], WORDS),
        (["decode", "-a", "big.zem"], "".join(f"{i}\n" for i in range(60_000))),
        (["info", "-n", "60000", "big.zem"], None),
    ],
    ids=["vocab-stdout", "encode", "decode", "info"],
)
def test_output_cut_short_by_a_full_disk_is_one_line_and_status_1(tmp_path, small_disk, command, stdin):
    (tmp_path / "big.zem").write_text(WORDS)
    with open(small_disk / "out", "wb") as out:
        proc = subprocess.run(
            _command(*command),
            input=None if stdin is None else stdin.encode(),
            stdout=out,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
            timeout=120,
        )
    refused(
        subprocess.CompletedProcess(proc.args, proc.returncode, "", proc.stderr.decode()), "No space left on device"
    )


@pytest.mark.parametrize("name, old", [("a.json", b"{}\n"), ("a.zem", b""), ("b.json", b'{\n"x": 0\n}\n')])
def test_a_replacement_the_full_disk_cut_short_leaves_the_old_file(small_disk, name, old):
    (small_disk / name).write_bytes(old)
    (small_disk / "fill").write_bytes(b"\0" * 200_000)  # less room than one block of new tokens takes
    # Read from a file, whole blocks at a time: the first block's new tokens already overflow the disk.
    (small_disk.parent / "in.txt").write_text("".join(f"tok{i}\n" for i in range(100_000)))
    format = "json" if name.endswith(".json") else "text"
    proc = zem_main("encode", "--add", "-j", "1", "--format", format, "-a", name, "../in.txt", cwd=small_disk)
    refused(proc, f"{name}: cannot write: No space left on device")
    assert proc.stdout == "" and (small_disk / name).read_bytes() == old
    assert temporaries(small_disk) == []


def test_reader_gone_in_mid_write_is_status_141(tmp_path):
    (tmp_path / "big.txt").write_text(WORDS)
    vocab = subprocess.Popen(
        _command("vocab", "-o", "-", "big.txt"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path
    )
    head = subprocess.Popen(["head", "-2"], stdin=vocab.stdout, stdout=subprocess.PIPE)
    vocab.stdout.close()
    assert head.communicate(timeout=120)[0] == b"w0\nw1\n"
    assert vocab.wait(timeout=120) == 128 + signal.SIGPIPE
    with vocab.stderr:
        assert vocab.stderr.read() == b""


def _saved(path, format):
    if format == "text":
        return symbols_in(path)
    with open(path, encoding="utf-8") as f:
        ids = json.load(f)  # a JSON alphabet cut short would not load
    assert sorted(ids.values()) == list(range(len(ids)))
    return sorted(ids, key=ids.get)


# Old symbols: about 60 KB either way, and as much again for the copy.
@pytest.mark.parametrize("format, old", [("text", 8_000), ("json", 4_000)])
def test_no_index_is_printed_that_the_full_disk_kept_from_the_file(small_disk, format, old):
    alphabet = small_disk / "a.zem"
    if format == "text":
        alphabet.write_text("".join(f"old{i}\n" for i in range(old)))
    else:
        alphabet.write_text(json.dumps({f"old{i}": i for i in range(old)}, indent=0))
    names = []
    for k in range(12):  # 12 x 25 KB of new tokens: more than the disk has room for
        (small_disk.parent / f"in{k}.txt").write_text("".join(f"new{k}-{i}\n" for i in range(2_500)))
        names.append(f"../in{k}.txt")
    proc = zem_main("encode", "--add", "--lines", "--format", format, "-a", "a.zem", *names, cwd=small_disk)
    refused(proc, "a.zem: cannot write: No space left on device")
    printed = [int(i) for i in proc.stdout.split()]
    saved = _saved(alphabet, format)
    assert 0 < len(printed) < 12 * 2_500
    assert saved[:old] == [f"old{i}" for i in range(old)]
    assert [saved[i] for i in printed] == [f"new{k}-{i}" for k in range(12) for i in range(2_500)][: len(printed)]
    assert temporaries(small_disk) == []
    # With room again, the next run hands out the next index, not one printed before.
    (small_disk.parent / "a.zem").write_bytes(alphabet.read_bytes())
    out = ok(zem_main("encode", "--add", "--format", format, "-a", "a.zem", input="another\n", cwd=small_disk.parent))
    assert out == f"{len(saved)}\n"


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT"])
def test_signal_after_the_rename_does_not_fail_the_run(vocab, how):
    proc = _child(f"replace:{how}", "encode", "--add", "-a", "a.zem", input=b"dog\n", cwd=vocab.parent)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"2\n", b"")
    assert symbols_in(vocab) == ["the", "cat", "dog"]


def test_after_a_save_signals_stay_ignored_to_the_exit_of_the_program_only(vocab):
    # The program has nothing left to do but exit; a program that called main() goes on, with its own handlers.
    proc = _child("replace:SHOW", "encode", "--add", "-a", "a.zem", input=b"dog\n", cwd=vocab.parent)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"2\n", b"ignored ignored\n")
    before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    assert ok(zem_main("encode", "--add", "-a", "a.zem", input="cow\n", cwd=vocab.parent)) == "3\n"
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before
    assert symbols_in(vocab) == ["the", "cat", "dog", "cow"]


@pytest.mark.parametrize("blocked", [{signal.SIGINT}, {signal.SIGTERM}, {signal.SIGINT, signal.SIGTERM}],
                         ids=["sigint", "sigterm", "both"])
@pytest.mark.parametrize(
    "command", [["encode", "--add", "-a", "a.zem"], ["vocab", "-o", "b.zem"]], ids=["encode-add", "vocab"]
)
def test_a_save_leaves_the_signals_its_caller_blocked_blocked(vocab, blocked, command):
    # zem_main checks that the mask is as it found it; the save holds the signals off, then lets go of only those.
    before = signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
    try:
        ok(zem_main(*command, input="dog\n", cwd=vocab.parent))
        ok(zem_main(*command, input="cow\n", cwd=vocab.parent))  # and a second run as the first
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    assert "cow" in symbols_in(vocab.parent / command[-1])


# ---------------------------------------------------------------------------
# The lock file


def _lock_of(alphabet):
    from zem.files import Lock

    return Lock(str(alphabet), None).file


def test_lock_file_planted_as_a_symlink_is_refused(vocab, tmp_path):
    victim = tmp_path / "victim"
    os.symlink(victim, _lock_of(vocab))
    for command in (["encode", "--add", "-a", "a.zem"], ["vocab", "-o", "a.zem"]):
        proc = zem_main(*command, input="dog\n", cwd=vocab.parent)
        refused(proc, "a.zem: cannot write: its lock file", "symbolic link")
    assert not victim.exists() and symbols_in(vocab) == ["the", "cat"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
def test_lock_file_of_another_user_is_refused(vocab):
    open(_lock_of(vocab), "w").close()
    os.chown(_lock_of(vocab), 4242, 4242)
    refused(zem_main("encode", "--add", "-a", "a.zem", input="dog\n", cwd=vocab.parent), "belongs to another user")


@pytest.fixture
def held(vocab):
    """The alphabet's lock, held shared by another process until the test lets go."""
    with lock_held(_lock_of(vocab)) as holder:
        yield holder


def test_lock_timeout_gives_up_in_one_line(vocab, held):
    proc = zem_main("encode", "--add", "--lock-timeout", "0.5", "-a", "a.zem", input="dog\n", cwd=vocab.parent)
    refused(proc, "a.zem: cannot write: another process still holds its lock", "after 0.5 s")
    assert proc.stdout == "" and symbols_in(vocab) == ["the", "cat"]


def test_waiting_for_the_lock_is_said_once(vocab, held):
    proc = subprocess.Popen(
        _command("encode", "--add", "-a", "a.zem"),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=vocab.parent,
    )
    proc.stdin.write(b"dog\n")
    proc.stdin.close()
    line = proc.stderr.readline().decode()
    assert line.startswith("zem: a.zem: waiting for another process to release its lock"), line
    held.stdin.close()
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (0, b"2\n", b"")
