"""zem -j N: the same output, alphabet and errors as one process, and no worker left behind."""

import os
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from cli_run import refused, symbols_in, temporaries
from conftest import child_command, run_module

# Blocks of this many bytes: a few lines each, so that short inputs keep every worker busy.
BLOCK = 64
JOBS = (2, 4)


def words(n, start=0):
    # Lines of 0 to 5 words, some empty, tokens recurring and new ones coming late.
    return "".join(" ".join(f"w{(i * 7 + j * 3) % (10 + i // 4)}" for j in range(i % 6)) + "\n" for i in range(start, n))


TEXT = words(160)
HALF = TEXT.index("\n", len(TEXT) // 2) + 1
KNOWN = "".join(f"w{i}\n" for i in range(0, 40, 2))
ALL = "".join(f"w{i}\n" for i in range(50))
INDEXES = "".join(" ".join(str((i * 5 + j) % 50) for j in range(i % 7)) + "\n" for i in range(150))

INPUTS = {
    "empty": ({"in.txt": ""}, None),
    "one-line": ({"in.txt": "w1 w2 w1\n"}, None),
    "no-final-newline": ({"in.txt": TEXT[:-1]}, None),
    "fewer-blocks-than-jobs": ({"in.txt": words(24, 8)}, None),
    "many-blocks": ({"in.txt": TEXT}, None),
    "several-files": ({"a.txt": TEXT[:HALF], "b.txt": "", "c.txt": TEXT[HALF:]}, None),
    "stdin": ({}, TEXT),
    "bom-crlf": ({"in.txt": "\ufeff" + TEXT.replace("\n", "\r\n")}, None),
    # Lines longer than a block: blocks with no newline of their own.
    "long-line": ({"in.txt": TEXT[:HALF] + "w7 w51 " * 40 + "\n" + TEXT[HALF:]}, None),
    "long-last-line": ({"in.txt": TEXT + "w9 w52 " * 30}, None),
    # The same new tokens in blocks side by side, met by several workers at once; then blocks
    # with nothing new to their workers, or new only to them.
    "met-at-once": ({"in.txt": "".join(f"n{i // 12} n{i // 12 + 1} u{i} w{i % 3}\n" for i in range(120)) + TEXT}, None),
    "all-known-later": ({"in.txt": TEXT * 3}, None),
}

COMMANDS = {
    "vocab": ["vocab", "-o", "out.zem"],
    "vocab-options": ["vocab", "--min-count", "2", "--max-size", "12", "--special", "w3", "--special", "<s>",
                      "--order", "count", "--counts", "counts.tsv", "-o", "out.zem"],
    # Order of first appearance, no size limit: the workers' shards are the vocabulary as they come.
    "vocab-counts": ["vocab", "--min-count", "2", "--special", "w3", "--special", "<s>", "--counts", "counts.tsv",
                     "-o", "out.zem"],
    # With no special token, the workers write the lines of both files.
    "vocab-counts-written": ["vocab", "--min-count", "2", "--counts", "counts.tsv", "-o", "out.zem"],
    "vocab-json-lines": ["vocab", "--lines", "--format", "json", "-o", "out.json"],
    "encode": ["encode", "-a", "known.zem"],
    "encode-lines": ["encode", "--lines", "-a", "known.zem"],
    "encode-add-new": ["encode", "--add", "-a", "new.zem"],
    "encode-add-known": ["encode", "--add", "-a", "known.zem"],
    # A JSON alphabet is appended to by the indices of its dict, which runs ahead of its list.
    "encode-add-json": ["encode", "--add", "-a", "new.json"],
    "encode-add-lines": ["encode", "--add", "--lines", "-a", "new.zem"],  # the empty line is a token
    "encode-unknown": ["encode", "--unknown", "w2", "-a", "known.zem"],
    "encode-binary": ["encode", "--unknown", "w0", "--binary", "out.bin", "-a", "known.zem"],
    "encode-binary-lines": ["encode", "--lines", "--unknown", "w0", "--binary", "out.bin", "--dtype", "uint16",
                            "-a", "known.zem"],
    "encode-add-binary": ["encode", "--add", "--binary", "out.bin", "-a", "new.zem"],
    "vocab-ties-text": ["vocab", "--max-size", "9", "--order", "count", "--ties", "text", "-o", "out.zem"],
}

DECODES = {
    "decode": (["decode", "-a", "all.zem"], INDEXES),
    "decode-lines": (["decode", "--lines", "-a", "all.zem"], INDEXES.replace(" ", "\n")),
    "decode-unknown": (["decode", "--unknown", "?", "-a", "all.zem"], re.sub(r"\b7\b", "-1", INDEXES)),
    "decode-slow-path": (["decode", "-a", "all.zem"], INDEXES.replace(" 3", " +3").replace(" 4", " 004")),
}


def child(cwd, args, jobs, input=None, fault="none", env=None, **kwargs):
    command = child_command("cli_small_blocks", BLOCK, fault, *args, "-j", jobs)
    return subprocess.run(command, input=input, capture_output=True, cwd=cwd, timeout=120,
                          env={**os.environ, **(env or {})}, **kwargs)


def lay_out(directory, files):
    directory.mkdir()
    for name, text in {"known.zem": KNOWN, "all.zem": ALL, **files}.items():
        (directory / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    return directory


def state(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir()) if not p.name.endswith(".lock")}


def same_at_every_jobs(tmp_path, files, stdin, args):
    """Runs at -j 1 and at each of JOBS, each in a fresh copy of `files`; what each run leaves is the same."""
    names = [n for n in files if n.endswith((".txt", ".idx"))]
    runs = {}
    for jobs in (1, *JOBS):  # side by side, each in its own directory
        d = lay_out(tmp_path / f"j{jobs}", files)
        command = child_command("cli_small_blocks", BLOCK, "none", *args, *names, "-j", jobs)
        runs[jobs] = d, subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, cwd=d)
    seen = {}
    for jobs, (d, proc) in runs.items():
        out, err = proc.communicate(None if stdin is None else stdin.encode(), timeout=120)
        seen[jobs] = (proc.returncode, out, err, state(d))
    for jobs in JOBS:
        assert seen[jobs] == seen[1], f"-j {jobs} differs from -j 1"
    return seen[1]


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("input", INPUTS)
def test_same_output_and_alphabet_as_one_process(tmp_path, input, command):
    files, stdin = INPUTS[input]
    status, _, stderr, _ = same_at_every_jobs(tmp_path, files, stdin, [*COMMANDS[command], *quiet(command)])
    assert (status, stderr) == (0, b"")


def quiet(command):
    # The note on unknown tokens has a test of its own, at every -j.
    return ["-q"] if command.startswith("encode") and "--add" not in COMMANDS[command] else []


UNKNOWN_LINE, KNOWN_LINE = "x y\n", "w0 w1\n"


@pytest.mark.parametrize("unknown", [[], ["--unknown", "w4"]], ids=["-1", "unknown"])
@pytest.mark.parametrize(
    "text, noted",
    [
        # Just over half unknown, the unknown tokens in the first blocks or the last: counted over all blocks.
        (UNKNOWN_LINE * 30 + KNOWN_LINE * 25, True),
        (KNOWN_LINE * 25 + UNKNOWN_LINE * 30, True),
        (UNKNOWN_LINE * 30 + KNOWN_LINE * 30, False),  # half is not more than half
        (KNOWN_LINE * 30 + UNKNOWN_LINE * 29, False),
    ],
    ids=["unknown-first", "unknown-last", "half", "just-under"],
)
def test_note_on_unknown_tokens_counts_every_block(tmp_path, text, noted, unknown):
    status, out, stderr, _ = same_at_every_jobs(tmp_path, {"in.txt": text}, None, ["encode", "-a", "all.zem", *unknown])
    assert status == 0 and out.count(b"\n") == text.count("\n")
    assert stderr.count(b"\n") == noted and (b"zem: note: 60 of 110 tokens (55%) are not in all.zem" in stderr) == noted


@pytest.mark.parametrize("command", ["vocab", "vocab-options", "vocab-counts-written", "encode-add-new"])
def test_input_that_trickles_then_pours(tmp_path, command):
    # The first lines come one by one and are done here; the workers take the rest.
    args = [*COMMANDS[command], "-j", "3"]
    d = lay_out(tmp_path / "trickle", {})
    proc = subprocess.Popen(child_command("cli_small_blocks", BLOCK, "none", *args),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=d,
                            env={**os.environ, "ZEM_TEST_PLENTIFUL": str(BLOCK)})
    for line in TEXT.splitlines(keepends=True)[:6]:
        proc.stdin.write(line.encode())
        proc.stdin.flush()
        time.sleep(0.05)
    out, err = proc.communicate(TEXT[len("".join(TEXT.splitlines(keepends=True)[:6])):].encode(), timeout=120)
    one = lay_out(tmp_path / "one", {})
    want = subprocess.run(child_command("cli_small_blocks", BLOCK, "none", *COMMANDS[command], "-j", "1"),
                          input=TEXT.encode(), capture_output=True, cwd=one)
    assert (proc.returncode, out, err, state(d)) == (want.returncode, want.stdout, want.stderr, state(one))


@pytest.mark.parametrize("command", DECODES)
@pytest.mark.parametrize("stdin", [False, True], ids=["file", "stdin"])
def test_decode_same_as_one_process(tmp_path, command, stdin):
    args, data = DECODES[command]
    files = {} if stdin else {"in.idx": data}
    status, out, stderr, _ = same_at_every_jobs(tmp_path, files, data if stdin else None, args)
    assert (status, stderr) == (0, b"") and out


def test_pid_namespace_whose_proc_is_another_s(tmp_path):
    # There /proc/PID names some other process: the workers must not read its files.
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "-pf", "true"], capture_output=True).returncode != 0:
        pytest.skip("no new PID namespace here")
    d = lay_out(tmp_path / "d", {"in.txt": TEXT})
    runs = []
    for jobs in (1, 4):
        command = [
            unshare, "-pf", *child_command("cli_small_blocks", BLOCK, "none", *COMMANDS["encode"], "-q", "in.txt", "-j", jobs)
        ]
        proc = subprocess.run(command, capture_output=True, cwd=d, timeout=120)
        runs.append((proc.returncode, proc.stderr, proc.stdout))
    assert runs[1] == runs[0] and runs[0][:2] == (0, b"")


@pytest.mark.parametrize("errors", ["surrogateescape", "replace"])
@pytest.mark.parametrize("command", ["encode-add-new", "encode-add-lines", "encode-add-json", "vocab"])
def test_tokens_of_bytes_that_are_not_utf8(tmp_path, errors, command):
    data = TEXT.encode().replace(b"w1", b"w\xff").replace(b"w2 ", b"\xfe\xfd ")
    # New at the end, where -j N cuts blocks in pieces: lines of other text and lines of such bytes,
    # which a JSON alphabet escapes whatever came into it with them.
    data += b"".join(f"e{i}\u00e9\ns{i}".encode() + b"\xff\n" for i in range(12))
    args = [*COMMANDS[command], "--errors", errors]
    status, out, stderr, _ = same_at_every_jobs(tmp_path, {"in.txt": data}, None, args)
    assert (status, stderr) == (0, b"")


BAD_LINE = 57


def _bad_at(text, line, replace):
    lines = text.split("\n")
    lines[line - 1] = replace
    return "\n".join(lines)


@pytest.mark.parametrize(
    "args, good, bad, message",
    [
        (["decode", "-a", "all.zem"], INDEXES, _bad_at(INDEXES, BAD_LINE, "1 2 99"),
         f"b.idx:{BAD_LINE}: index 99 is not in the alphabet of 50 symbols"),
        (["decode", "-a", "all.zem"], INDEXES, _bad_at(INDEXES, BAD_LINE, "1 x2"), f"b.idx:{BAD_LINE}: not an integer: 'x2'"),
        (["decode", "-a", "all.zem"], INDEXES, _bad_at(INDEXES, BAD_LINE, "4 -1"),
         f"b.idx:{BAD_LINE}: index -1 is not in the alphabet of 50 symbols (an unknown token; see --unknown)"),
        (["encode", "--add", "-a", "new.zem"], TEXT, _bad_at(TEXT, BAD_LINE, "w1 \udcff"),
         f"b.txt:{BAD_LINE}: not UTF-8 text (byte 0xff)"),
        (["vocab", "-o", "out.zem"], TEXT, _bad_at(TEXT, BAD_LINE, "\udcfe"), f"b.txt:{BAD_LINE}: not UTF-8 text (byte 0xfe)"),
        # The last line, with no newline: the block after every whole one.
        (["decode", "-a", "all.zem"], INDEXES, INDEXES + "3 x4", "b.idx:151: not an integer: 'x4'"),
        # In the last blocks, which go out in pieces: what a block's other pieces
        # made is not printed, nor saved, since one process would not have made it.
        *((["decode", "-a", "all.zem"], INDEXES, _bad_at(INDEXES, line, "1 2 99"),
           f"b.idx:{line}: index 99 is not in the alphabet of 50 symbols") for line in (144, 146, 148, 150)),
        *((["encode", "--add", "-a", "new.zem"], TEXT, _bad_at(TEXT, line, "w1 w77 \udcff"),
           f"b.txt:{line}: not UTF-8 text (byte 0xff)") for line in (151, 154, 157, 160)),
    ],
    ids=["index-out-of-range", "not-an-integer", "unknown", "encode-add-not-utf8", "vocab-not-utf8", "last-line",
         *(f"decode-tail-{line}" for line in (144, 146, 148, 150)),
         *(f"encode-add-tail-{line}" for line in (151, 154, 157, 160))],
)
def test_error_in_a_later_block_names_its_file_and_line(tmp_path, args, good, bad, message):
    ext = "idx" if args[0] == "decode" else "txt"
    encoded = {f"a.{ext}": good, f"b.{ext}": bad.encode("utf-8", "surrogateescape")}
    # The same at every -j: what was printed, and for encode --add what was saved with it.
    status, out, stderr, left = same_at_every_jobs(tmp_path, encoded, None, args)
    refused(subprocess.CompletedProcess(args, status, "", stderr.decode()), message)
    assert "out.zem" not in left
    if args[1] == "--add":
        assert out.count(b"\n") >= good.count("\n") and "new.zem" in left


MARK = "ZEM_JOBS_TEST"


def marked(token):
    """The processes that carry the test's mark in their environment."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"{MARK}={token}".encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def none_left(token, within=10.0):
    deadline = time.monotonic() + within
    while marked(token) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert marked(token) == []


FAULT_COMMANDS = {
    "encode": ["encode", "-a", "known.zem", "in.txt"],
    "encode-add": ["encode", "--add", "-a", "new.zem", "in.txt"],
    "decode": ["decode", "-a", "all.zem", "in.idx"],
    "vocab": ["vocab", "--min-count", "2", "-o", "out.zem", "in.txt"],
}


@pytest.mark.serial  # waits for workers to start and to end, within deadlines
@pytest.mark.parametrize("command", FAULT_COMMANDS)
@pytest.mark.parametrize(
    "fault, message",
    [("nomemory:5", "out of memory"), ("exit:5", "a worker process ended unexpectedly")],
    ids=["no-memory", "worker-ended"],
)
def test_failure_in_one_worker_stops_all_in_one_line(tmp_path, command, fault, message):
    d = lay_out(tmp_path / "d", {"in.txt": TEXT * 4, "in.idx": INDEXES * 4})
    token = uuid.uuid4().hex
    proc = child(d, FAULT_COMMANDS[command], 4, fault=fault, env={MARK: token})
    refused(subprocess.CompletedProcess(proc.args, proc.returncode, "", proc.stderr.decode()), message)
    none_left(token)
    assert temporaries(d) == [] and not (d / "out.zem").exists()
    if command == "encode-add":
        saved = (d / "new.zem").read_text().split() if (d / "new.zem").exists() else []
        printed = proc.stdout.decode().split()
        assert all(int(i) < len(saved) for i in printed)  # what was printed is kept


# The end of a counted vocabulary: the workers write their ranges' lines (order first, no
# special token), or send them for this process to number.
END_COMMANDS = {
    "written": ["vocab", "--min-count", "2", "--counts", "counts.tsv", "-o", "out.zem", "in.txt"],
    "numbered-here": ["vocab", "--min-count", "2", "--special", "w3", "-o", "out.zem", "in.txt"],
}


@pytest.mark.serial  # waits for workers to start and to end, within deadlines
@pytest.mark.parametrize("command", END_COMMANDS)
@pytest.mark.parametrize(
    "fault, message",
    [
        ("nomemory:-1", "out of memory"),  # combining the shards
        ("nomemory:-2", "out of memory"),  # joining a range
        ("exit:-1", "a worker process ended unexpectedly"),
        ("exit:-2", "a worker process ended unexpectedly"),
    ],
    ids=["combining-no-memory", "joining-no-memory", "combining-ended", "joining-ended"],
)
def test_a_worker_failing_at_the_end_saves_nothing(tmp_path, command, fault, message):
    d = lay_out(tmp_path / "d", {"in.txt": TEXT * 4})
    token = uuid.uuid4().hex
    proc = child(d, END_COMMANDS[command], 4, fault=fault, env={MARK: token})
    refused(subprocess.CompletedProcess(proc.args, proc.returncode, "", proc.stderr.decode()), message)
    none_left(token)
    assert temporaries(d) == [] and not (d / "out.zem").exists() and not (d / "counts.tsv").exists()


@pytest.mark.parametrize(
    "text",
    [
        # The first and last tokens kept open and close a JSON object: in the first range and the last.
        ("{\n" + "".join(f'"w{i}": {i},\n' for i in range(40)) + '"a": 1\n}\n') * 2,
        "{\n" + "".join(f"w{i}\n" for i in range(40)) * 2 + "x}\n{\nx}\n",  # braces, but no JSON: saved
        # Tokens first met in the last block, the last of them once only: not kept.
        TEXT + "w90 w91 w90 w91 w92\n",
    ],
    ids=["reads-as-json", "braces", "new-in-last-block"],
)
@pytest.mark.parametrize("output", ["-o out.zem --counts counts.tsv", "-o - --counts counts.tsv", "-o out.json"])
def test_counted_lines_of_every_range_saved_as_by_one_process(tmp_path, text, output):
    args = ["vocab", "--lines", "--min-count", "2", *output.split()]
    status, out, stderr, left = same_at_every_jobs(tmp_path, {"in.txt": text}, None, args)
    refuses = text.startswith("{\n") and '"a"' in text and "json" not in output
    assert (status, b"would read back as a JSON object" in stderr) == (int(refuses), refuses)


@pytest.mark.parametrize("alphabet", ["new.zem", "new.json", "known.zem"])
# asked: a worker ends once its question is answered, the numbering having gone on without its block.
@pytest.mark.parametrize("fault", ["nomemory:1", "nomemory:6", "exit:6", "nomemory:25", "asked:1", "asked:6"])
def test_what_a_failed_run_saves_is_what_one_process_saves_for_what_it_printed(tmp_path, fault, alphabet):
    # The blocks after the failed one may have been numbered already: none of that is saved.
    text = TEXT * 2
    d = lay_out(tmp_path / "d", {"in.txt": text})
    before = (d / alphabet).read_bytes() if (d / alphabet).exists() else None
    failed = child(d, ["encode", "--add", "-a", alphabet, "in.txt"], 4, fault=fault)
    assert failed.returncode == 1, failed.stderr
    printed = failed.stdout.count(b"\n")
    assert printed < text.count("\n")
    if printed == 0:  # the worker's end was found before any block was written: nothing saved
        assert ((d / alphabet).read_bytes() if (d / alphabet).exists() else None) == before
        return
    one = lay_out(tmp_path / "one", {"in.txt": "".join(text.splitlines(keepends=True)[:printed])})
    alone = child(one, ["encode", "--add", "-a", alphabet, "in.txt"], 1)
    assert (alone.returncode, alone.stdout) == (0, failed.stdout)
    assert (d / alphabet).read_bytes() == (one / alphabet).read_bytes()


@pytest.mark.parametrize("command, fault", [("encode-add", "unheard:0"), ("encode-add", "unheard:6"),
                                            ("vocab", "unheard:3")])
def test_a_worker_lost_while_the_main_process_answers_it(tmp_path, command, fault):
    # The answer (or vocab's shards) goes to a pipe that no one reads any more: the worker's end, not the output's.
    d = lay_out(tmp_path / "d", {"in.txt": TEXT * 2})
    proc = child(d, FAULT_COMMANDS[command], 4, fault=fault)
    refused(subprocess.CompletedProcess(proc.args, proc.returncode, "", proc.stderr.decode()),
            "a worker process ended unexpectedly")
    assert temporaries(d) == []


@pytest.mark.parametrize("lines", [[], ["--lines"]], ids=["words", "lines"])
def test_indices_past_the_dtype_refused_as_in_one_process(tmp_path, lines):
    # Index 256 first comes in a late block, given by the main process's answer to a worker.
    text = "".join(f"w{i} w{i + 1} w{i // 2}\n" for i in range(300))
    status, out, err, _ = same_at_every_jobs(tmp_path, {"in.txt": text}, None,
                                             ["encode", "--add", *lines, "--binary", "out.bin", "--dtype", "uint8",
                                              "-a", "new.zem"])
    assert status == 1 and b"has grown past the indices of --dtype uint8" in err, err


@pytest.mark.parametrize("blocked", ["SIGINT", "SIGTERM", "SIGINT,SIGTERM"])
@pytest.mark.parametrize("command", FAULT_COMMANDS)
def test_signals_the_caller_blocked_stay_blocked(tmp_path, command, blocked):
    # The workers start, and the feeder, with the signals held off; then the caller's mask, not an empty one.
    d = lay_out(tmp_path / "d", {"in.txt": TEXT, "in.idx": INDEXES})
    proc = child(d, FAULT_COMMANDS[command], 2, env={"ZEM_TEST_BLOCKED": blocked})
    assert proc.returncode == 0, proc.stderr  # 99: the mask was changed


@pytest.mark.parametrize("command", ["encode", "encode-add", "vocab"])
def test_an_input_of_one_block_is_worked_on_by_a_worker(tmp_path, command):
    # The comparison with -j 1 above proves something for its inputs of one block only if,
    # told to, the run gives them to a worker rather than doing them in this process.
    d = lay_out(tmp_path / "d", INPUTS["one-line"][0])
    proc = child(d, FAULT_COMMANDS[command], 2, fault="exit:0")
    refused(subprocess.CompletedProcess(proc.args, proc.returncode, "", proc.stderr.decode()),
            "a worker process ended unexpectedly")


def _as_on_a_terminal():
    # A shell's background job starts with Ctrl-C ignored, and so would the run.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _started(proc, token, count, within=30.0):
    deadline = time.monotonic() + within
    while len(marked(token)) < count:
        assert proc.poll() is None, proc.stderr.read()
        assert time.monotonic() < deadline, "the workers did not start"
        time.sleep(0.02)


@pytest.mark.serial  # waits for workers to start and to end, within deadlines
@pytest.mark.parametrize(
    "how, status, message",
    [
        ("group:SIGINT", 128 + signal.SIGINT, "zem: error: interrupted\n"),
        ("main:SIGTERM", 128 + signal.SIGTERM, "zem: error: terminated\n"),
        ("main:SIGKILL", -signal.SIGKILL, ""),
    ],
    ids=["ctrl-c", "sigterm", "sigkill"],
)
@pytest.mark.parametrize("command", ["encode-add", "vocab"])
def test_signals_end_the_run_and_every_worker(tmp_path, how, status, message, command):
    d = lay_out(tmp_path / "d", {})
    args = {"encode-add": ["encode", "--add", "-a", "new.zem"], "vocab": ["vocab", "-o", "out.zem"]}[command]
    token = uuid.uuid4().hex
    command_line = child_command("cli_small_blocks", BLOCK, "none", *args, "-j", 4)
    proc = subprocess.Popen(command_line, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            cwd=d, env={**os.environ, MARK: token}, start_new_session=True, preexec_fn=_as_on_a_terminal)
    try:
        proc.stdin.write(TEXT.encode() * 4)  # more follows, some day: the run is waiting for it
        proc.stdin.flush()
        _started(proc, token, 1 + 4)
        where, name = how.split(":")
        (os.killpg if where == "group" else os.kill)(proc.pid, getattr(signal, name))
        assert proc.wait(timeout=60) == status
        assert proc.stderr.read().decode() == message
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
        proc.stderr.close()
    none_left(token)
    # encode --add keeps what it printed (unseen here); vocab prints nothing before its save.
    assert not (d / "out.zem").exists() and (temporaries(d) == [] or status == -signal.SIGKILL)
    if (d / "new.zem").exists():
        symbols_in(d / "new.zem")


@pytest.mark.serial  # waits for workers to start and to end, within deadlines
@pytest.mark.parametrize(
    "args",
    [
        ["vocab", "-o", "out.zem", "in.txt"],
        ["vocab", "-o", "out.zem", "-"],
        # The end of a counted vocabulary, its lines written by the workers or numbered here.
        ["vocab", "--min-count", "2", "--counts", "counts.tsv", "-o", "out.zem", "in.txt"],
        ["vocab", "--min-count", "2", "--special", "w3", "-o", "out.zem", "-"],
        ["encode", "--add", "-a", "new.zem", "in.txt"],
        ["encode", "--add", "-a", "new.zem", "-"],
        ["decode", "-a", "all.zem", "in.idx"],
    ],
    ids=["vocab", "vocab-stdin", "vocab-counted", "vocab-counted-stdin", "encode-add", "encode-add-stdin", "decode"],
)
def test_ctrl_c_anywhere_in_the_main_process_ends_the_run(tmp_path, args):
    # A signal's exception comes after whatever C function returned last: one
    # inside a lock of Python code (threading's) left the lock held, and the stop hung.
    d = lay_out(tmp_path / "d", {"in.txt": TEXT, "stdin.txt": TEXT, "in.idx": INDEXES})
    proc = run_module("interrupt_sweep", d, *args, "-j", "2", check=False, text=False, timeout=240)
    assert proc.returncode == 0, proc.stderr.decode()
    assert re.fullmatch(rb"\d+ points", proc.stdout.splitlines()[-1])


@pytest.mark.serial  # waits for workers to start and to end, within deadlines
def test_reader_gone_is_status_141_and_no_worker_left(tmp_path):
    d = lay_out(tmp_path / "d", {"in.txt": TEXT * 200})
    token = uuid.uuid4().hex
    command_line = child_command("cli_small_blocks", BLOCK, "none", "encode", "--add", "-a", "new.zem", "in.txt", "-j", 4)
    proc = subprocess.Popen(command_line, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=d,
                            env={**os.environ, MARK: token})
    first = proc.stdout.readline().split()
    proc.stdout.close()
    assert proc.wait(timeout=60) == 128 + signal.SIGPIPE
    with proc.stderr:
        assert proc.stderr.read() == b""
    none_left(token)
    saved = (d / "new.zem").read_text().split()
    assert [saved[int(i)] for i in first] == TEXT.split("\n")[0].split()
