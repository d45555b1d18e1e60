"""zem.dask on a real local cluster of worker processes: the same vocabulary, alphabet and indices as one process."""

import contextlib
import gc
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

db = pytest.importorskip("dask.bag", reason="dask is not installed")
distributed = pytest.importorskip("distributed", reason="dask's distributed scheduler is not installed")

import cli_run  # noqa: E402
import zem.dask  # noqa: E402
from zem import cli, files, vocab  # noqa: E402
from zem.alphabet import Alphabet  # noqa: E402

# Tokens recurring across partitions, new ones coming late, an empty line, CR LF.
LINES = [f"w{i % 7} w{i % 11} x{i}\n" if i % 5 else "\n" for i in range(60)] + ["late w1\r\n", "last"]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        yield c


def tokens_of(lines, as_lines):
    # The zem command's rules, on lines given one by one.
    if as_lines:
        return [line.removesuffix("\n").removesuffix("\r") if line.endswith("\n") else line for line in lines]
    return [t for line in lines for t in line.split()]


@pytest.mark.parametrize("options", [
    {},
    {"min_count": 2, "specials": ["<unk>", "w3"]},
    {"max_size": 5, "order": "count"},
    {"max_size": 6, "order": "count", "ties": "text"},
    {"max_size": 4, "min_count": 2, "specials": ["w2", "<s>"]},
    {"max_size": 1000},
])
@pytest.mark.parametrize("as_lines", [False, True], ids=["words", "lines"])
def test_build_from_a_bag_of_lines_is_build_in_partition_order(client, options, as_lines):
    got = zem.dask.build(db.from_sequence(LINES, npartitions=7), lines=as_lines, **options)
    want = vocab.build(tokens_of(LINES, as_lines), **options)
    assert (got.alphabet, got.counts) == (want.alphabet, want.counts)


def test_build_from_token_lists_keeps_any_hashable(client):
    items = [[1, (2, "a")], [], ["b", 1], [None, "b"]]
    got = zem.dask.build(db.from_sequence(items, npartitions=3))
    assert (got.alphabet.symbols, got.counts) == ([1, (2, "a"), "b", None], [2, 1, 2, 1])


# Equal tokens of different types (1, True, 1.0), a lone surrogate, tokens of no known hash.
MIXED = [[1, "a", ("a",), None, "\udcff"], [True, 2.0, "b", ("a",)], [], [1.0, "a", 2, frozenset("b"), None]]


@pytest.mark.parametrize("shards", [1, 2, 5])
@pytest.mark.parametrize("items, known", [
    ([line.split() for line in LINES], []),
    (MIXED, []),
    (MIXED, [2, "b", "zz"]),
], ids=["words", "mixed", "mixed-known"])
def test_any_number_of_shards_gives_the_tokens_in_first_appearance_order(client, shards, items, known):
    # More shards than workers, some of them empty: each token's pieces must still meet in one.
    alphabet = Alphabet()
    alphabet.add_symbols(known)
    bag = db.from_sequence(items, npartitions=4)
    got = zem.dask._first_seen(bag, False, "strict", known=alphabet if known else None, shards=shards)
    want = vocab.summarize(t for item in items for t in item if alphabet.get_index(t) == -1)
    assert got == (list(want), list(want.values()))


@pytest.mark.parametrize("collection", [[], db.from_sequence([], npartitions=1)], ids=["no files", "empty bag"])
def test_build_of_nothing_has_the_special_tokens(client, collection):
    got = zem.dask.build(collection, specials=["<s>"])
    assert (got.alphabet.symbols, got.counts) == (["<s>"], [0])


@pytest.mark.parametrize("args", [[], ["--lines"], ["--min-count", "2", "--special", "<s>"]])
def test_files_read_by_the_workers_as_the_command_reads_them(client, tmp_path, args):
    texts = ["\ufeffw1 w2\r\nw2 \u00e9t\u00e9\n", "", "w3\nw1 w1\n\nno newline"]
    paths = []
    for i, text in enumerate(texts):
        paths.append(str(tmp_path / f"{i}.txt"))
        with open(paths[-1], "w", encoding="utf-8", newline="") as f:
            f.write(text)
    out = str(tmp_path / "cli.zem")
    assert cli.main(["vocab", "--no-progress", "-j", "1", *args, "-o", out, *paths]) == 0
    options = {"lines": "--lines" in args, "min_count": 2 if "--min-count" in args else 1,
               "specials": ["<s>"] if "--special" in args else []}
    assert zem.dask.build(paths, **options).alphabet == files.load(out)


@pytest.mark.parametrize("args", [[], ["--lines"], ["--unknown", "w2"], ["--lines", "--unknown", ""]])
def test_files_encoded_by_the_workers_as_the_command_encodes_them(client, tmp_path, args):
    # A BOM, CR LF, an empty file, a line with no newline, unknown tokens, an empty line.
    texts = ["\ufeffw1 w2\r\nzz w2 \u00e9t\u00e9\n", "", "w3\nw1 w1\n\nno newline", "  lead\ttab  \n"]
    paths = []
    for i, text in enumerate(texts):
        paths.append(str(tmp_path / f"{i}.txt"))
        with open(paths[-1], "w", encoding="utf-8", newline="") as f:
            f.write(text)
    alphabet = Alphabet()
    alphabet.add_symbols(["w1", "w2", "\u00e9t\u00e9", "", "w3", "no newline"])
    files.save(alphabet, str(tmp_path / "a.zem"))
    out = cli_run.ok(cli_run.zem("encode", "-q", "-a", "a.zem", "--no-progress", *args, *paths, cwd=tmp_path))
    as_lines = "--lines" in args
    default = alphabet.get_index(args[args.index("--unknown") + 1]) if "--unknown" in args else -1
    got = zem.dask.encode(alphabet, paths, lines=as_lines, default=default)
    assert got.npartitions == len(paths)
    shown = [str(line) if as_lines else " ".join(map(str, line)) for line in got.compute()]
    assert shown == out.splitlines()


def test_encode_leaves_the_workers_collector_as_it_was(client, tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("a b\n" * 100)
    alphabet = Alphabet()
    alphabet.add_symbols(["a"])
    before = client.run(gc.get_threshold)
    assert zem.dask.encode(alphabet, [str(path)]).map(len).sum().compute() == 200
    assert client.run(gc.get_threshold) == before


def test_the_collector_is_put_back_when_the_last_task_inside_ends():
    before = gc.get_threshold()
    with contextlib.ExitStack() as tasks:
        tasks.enter_context(zem.dask._collected_seldom())
        # Runs between the two tasks' ends (the last entered ends first).
        tasks.callback(lambda: gc.get_threshold()[0] == zem.dask.SELDOM or pytest.fail("put back too soon"))
        tasks.enter_context(zem.dask._collected_seldom())
        assert gc.get_threshold()[0] == zem.dask.SELDOM
    assert gc.get_threshold() == before


def encode_ok(paths, **options):
    alphabet = Alphabet()
    alphabet.add_symbols(["ok"])
    return zem.dask.encode(alphabet, paths, **options).compute()


@pytest.mark.parametrize("call", [zem.dask.build, encode_ok], ids=["build", "encode"])
def test_file_that_is_not_utf8_names_itself(client, tmp_path, call):
    path = tmp_path / "bad.txt"
    path.write_bytes(b"ok\n\xff\n")
    with pytest.raises(Exception, match=r"bad.txt:2: not UTF-8"):
        call([str(path)])


@pytest.mark.parametrize("errors, want", [("replace", [[0], [-1]]), ("surrogateescape", [[0], [1]])])
def test_encode_reads_files_by_errors(client, tmp_path, errors, want):
    path = tmp_path / "bad.txt"
    path.write_bytes(b"ok\n\xff\n")
    alphabet = Alphabet()
    alphabet.add_symbols(["ok", "\udcff"])
    assert zem.dask.encode(alphabet, [str(path)], errors=errors).compute() == want


def test_grow_keeps_indices_and_appends_in_first_appearance_order(client):
    alphabet = Alphabet()
    alphabet.add_symbols(["x7", "w3", "w0"])
    one = Alphabet()
    one.add_symbols(alphabet.symbols)
    one.add_symbols(tokens_of(LINES, False))
    assert zem.dask.grow(alphabet, db.from_sequence(LINES, npartitions=6)) is alphabet
    assert alphabet == one


@pytest.mark.parametrize("as_lines, default, want", [
    (False, -1, [[0, 1], [], [1, -1, 0]]),
    (False, 2, [[0, 1], [], [1, 2, 0]]),
    (True, -1, [-1, 2, -1]),
])
def test_encode_then_decode(client, as_lines, default, want):
    alphabet = Alphabet()
    alphabet.add_symbols(["a", "b", ""])
    lines = ["a b\n", "\n", "b zz a\n"]
    got = zem.dask.encode(alphabet, db.from_sequence(lines, npartitions=2), lines=as_lines, default=default)
    assert got.compute() == want
    back = zem.dask.decode(alphabet, got, unknown="?").compute()
    expected = [[alphabet.get_symbol(i) if i >= 0 else "?" for i in w] for w in want] if not as_lines else \
        [alphabet.get_symbol(i) if i >= 0 else "?" for i in want]
    assert back == expected


@pytest.mark.parametrize("as_lines, items, want", [
    (False, [[1, (2, "a")], [], ("b", 99)], [[0, 1], [], [2, -1]]),
    (True, [[1, (2, "a")], [], ("b", 99)], [[0, 1], [], [2, -1]]),
    (True, ["b\n", ["b", "b\n"], "b\r\n", "zz"], [2, [2, -1], 2, -1]),
])
def test_encode_token_lists_keeps_each_list_whole(client, as_lines, items, want):
    # Each item is its own list of indices, whatever its type; with lines=True a line is one token.
    alphabet = Alphabet()
    alphabet.add_symbols([1, (2, "a"), "b"])
    assert zem.dask.encode(alphabet, db.from_sequence(items, npartitions=2), lines=as_lines).compute() == want


@pytest.mark.parametrize("indexes, message", [([[0, -1]], "an unknown token"), ([[0], [5]], "index 5 is not in")])
def test_decode_refuses_indices_out_of_the_alphabet(client, indexes, message):
    alphabet = Alphabet()
    alphabet.add_symbols(["a", "b"])
    with pytest.raises(IndexError, match=message):
        zem.dask.decode(alphabet, db.from_sequence(indexes, npartitions=2)).compute()


def test_the_alphabet_goes_to_each_worker_once(client):
    alphabet = Alphabet()
    alphabet.add_symbols(["a", "b"])
    encoded = zem.dask.encode(alphabet, db.from_sequence(["a\n"] * 40, npartitions=20))
    # Not a copy inside each of the 20 tasks: one piece of data that the tasks depend on.
    graph = dict(encoded.__dask_graph__())
    assert not any(alphabet == v for v in graph.values() if isinstance(v, Alphabet))
    assert encoded.compute() == [[0]] * 40


def test_column_of_a_dataframe(client):
    # The test venv has them where both come as wheels for the interpreter (tools/requirements-wheels.txt).
    pd = pytest.importorskip("pandas", reason="no pandas: dask.dataframe needs it")
    pytest.importorskip("pyarrow", reason="no pyarrow: dask.dataframe needs it")
    dd = pytest.importorskip("dask.dataframe")
    frame = dd.from_pandas(pd.DataFrame({"label": ["b", "a", "b", "c", "a", "d"]}), npartitions=3)
    got = zem.dask.build(frame["label"])
    assert got.alphabet.symbols == ["b", "a", "c", "d"]
    assert zem.dask.encode(got.alphabet, frame["label"]).compute().tolist() == [0, 1, 0, 2, 1, 3]


def slow(line):
    time.sleep(0.01)
    return line


def test_a_worker_killed_mid_run_changes_nothing(client):
    lines = LINES * 4
    bag = db.from_sequence(lines, npartitions=24).map(slow)
    pids = client.run(os.getpid)
    victim = pids[sorted(pids)[0]]
    killed = threading.Timer(0.3, os.kill, (victim, signal.SIGKILL))
    killed.start()
    try:
        got = zem.dask.build(bag, min_count=2)
    finally:
        killed.cancel()
    want = vocab.build(tokens_of(lines, False), min_count=2)
    assert (got.alphabet, got.counts) == (want.alphabet, want.counts)
    client.wait_for_workers(2, timeout=30)
    assert victim not in client.run(os.getpid).values()  # it was killed, and its nanny started another


def test_a_worker_without_zem_is_named(tmp_path):
    # A package zem with no alphabet, first on the worker's path.
    (tmp_path / "zem").mkdir()
    (tmp_path / "zem" / "__init__.py").write_text("")
    with distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=":0", silence_logs=40) as cluster, \
            distributed.Client(cluster) as c:
        env = {**os.environ, "PYTHONPATH": str(tmp_path)}
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address,
                                   "--nthreads", "1", "--no-nanny", "--no-dashboard"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            c.wait_for_workers(1, timeout=60)
            with pytest.raises(zem.dask.MissingZem, match=r"zem is not installed on the worker tcp://.*zem-alphabet"):
                zem.dask.build(db.from_sequence(["a"], npartitions=1))
        finally:
            worker.kill()
            worker.wait()
