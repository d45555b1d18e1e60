"""Eight threads on one shared alphabet, each workload twice: with the GIL
(which the import switches on, on a free-threaded interpreter) and a tiny
switch interval so that threads change as often as possible; and, on a
free-threaded interpreter, with the GIL forced off, where threads really run
at once and only the alphabet's own locking keeps it whole.

- plain: add_symbol of str symbols (whose hashing runs no Python code) among
  lookups. Every add_symbol is then atomic, so the alphabet ends consistent.
- distinct: every thread adds symbols of its own, one by one or in batches,
  several rounds on fresh alphabets: none may be lost and no index may be
  handed out twice.
- yielding: symbols whose __hash__ sleeps, so another thread may run between
  taking the candidate index and storing it. The weaker numbering invariants
  must still hold.
- snapshots: half the threads add while the other half pickle, copy and print
  the alphabet; what a snapshot holds must be a numbering that existed.
- chaos: everything, including replacing, deleting and restoring the fields
  while other threads use them, several rounds. Only Python exceptions may
  come out, and once the alphabet is gone nothing it touched may keep a
  reference.
- mixed: str and int adders beside adders of tuples and of objects hashed
  by Python code, readers, copiers of the containers and snapshots: no str or
  int symbol may be lost or share an index, and every snapshot is whole.

And single scenarios: Python code run inside an add (a colliding key's
__eq__, a __hash__, a release, an __int__) that waits for another thread's
add, which must not deadlock; the batch forms against their loop where a
release runs Python code; a batch over a list another thread shrinks.

Apart from the workloads: without the GIL, every symbol and index that goes in
is marked shared, so that readers on other threads need no container's lock.

Each workload runs in its own interpreter (children/threads.py), so a crash
fails only its test.
"""

import json
import os
import sys

import pytest

import conftest
from conftest import run_module

# The workloads count how their threads overlapped: each runs alone.
pytestmark = pytest.mark.serial

THREADS = 8

# Operations per thread in each run, and runs in one interpreter. Slow builds
# (the ThreadSanitizer one) scale the operations down, never the runs.
SCALE = float(os.environ.get("ZEM_THREAD_TEST_SCALE", "1"))
OPS_PER_THREAD = {
    workload: max(1, round(ops * SCALE))
    for workload, ops in {
        "plain": 6000,
        "distinct": 2000,
        "yielding": 2500,
        "snapshots": 1000,
        "chaos": 1000,
        "mixed": 2000,
    }.items()
}
# tools/stress-threads runs the mixed workload 20 times over.
RUNS = {"plain": 1, "distinct": 10, "yielding": 1, "snapshots": 2, "chaos": 10, "mixed": 3}

# Failures of iterating a shared dict or list while other threads change it,
# as copying or pickling does; 3.14 raises the one for lists.
ITERATION_ERRORS = (
    "RuntimeError: dictionary changed size during iteration",
    "RuntimeError: dictionary keys changed during iteration",
    "RuntimeError: list changed size during iteration",
)

# Failures that the chaos workload provokes on purpose: fields set to None
# under a running operation, lengths beyond the list.
CHAOS_ERRORS = (
    "AttributeError: 'NoneType' object has no attribute 'get'",
    "AttributeError: 'NoneType' object has no attribute 'setdefault'",
    "AttributeError: 'NoneType' object has no attribute 'append'",
    "TypeError: 'NoneType' object is not subscriptable",
    "IndexError: list index out of range",
    "IndexError: pop from empty list",
    *ITERATION_ERRORS,
)


@pytest.fixture(params=["gil", "nogil"])
def gil_mode(request):
    if request.param == "nogil" and not conftest.FREE_THREADED:
        pytest.skip("only a free-threaded interpreter can run without the GIL")
    return request.param


def flags_of(gil_mode):
    # -X gil=0 wins over the import, whichever way the module was built.
    return ("-X", "dev") + (("-X", "gil=0") if gil_mode == "nogil" else ())


def run_workload(workload, gil_mode):
    args = (workload, str(THREADS), str(OPS_PER_THREAD[workload]), str(RUNS[workload]))
    proc = run_module("threads", *args, flags=flags_of(gil_mode), check=False)
    detail = f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    assert proc.returncode == 0, detail
    assert "Exception ignored" not in proc.stderr and "Traceback" not in proc.stderr, detail
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    if gil_mode == "nogil" and report["gil"]:
        pytest.skip("the GIL could not be turned off")
    return report


def check_common(report, workload, gil_mode):
    assert report["operations"] == THREADS * OPS_PER_THREAD[workload] * RUNS[workload]
    if gil_mode == "gil" and conftest.FREE_THREADED:
        assert report["gil"] is True, "importing the module did not switch the GIL on"
    # Nothing that passed through the alphabet keeps a reference once it is gone.
    assert report["alphabets_left"] == 0
    if not (workload == "chaos" and conftest.FREE_THREADED and sys.version_info < (3, 14)):
        # 3.13t's dict keeps one reference to a key now and then when entries
        # are popped while other threads switch in inside __hash__: a
        # pure-Python alphabet popping its entry after a failed append shows
        # the same, without this module loaded.
        assert report["refs_changed"] == 0
    extra = ""
    if workload == "yielding":
        extra = f"; {report['numbered_beyond_list']} symbols numbered while the length moved on"
    elif workload in ("distinct", "mixed"):
        extra = f"; {report['lost']} lost, {report['shared_indexes']} indexes shared"
    elif workload == "snapshots":
        extra = f"; {report['snapshots']} snapshots, {report['bad_snapshots']} inconsistent"
    runs = f" x {RUNS[workload]} runs" if RUNS[workload] > 1 else ""
    conftest.record_figure(
        f"threads[{workload}-{gil_mode}]: {report['operations']} operations in {THREADS} threads{runs}{extra}"
    )


def assert_strong_numbering(report):
    # What holds when no Python code runs inside the alphabet's operations:
    # every add_symbol is one step, whatever the other threads do.
    assert report["length"] == report["symbols"] == report["indexes"] > 0
    assert report["length_mismatches"] == report["numbered_beyond_list"] == 0
    assert report["misnumbered"] == report["beyond_length"] == report["shared_indexes"] == 0
    assert report["wrong_returns"] == report["wrong_lookups"] == 0


def test_plain_symbols_number_densely(gil_mode):
    report = run_workload("plain", gil_mode)
    check_common(report, "plain", gil_mode)
    assert report["errors"] == {}
    assert_strong_numbering(report)


def test_distinct_symbols_none_lost_none_shared(gil_mode):
    report = run_workload("distinct", gil_mode)
    check_common(report, "distinct", gil_mode)
    assert report["errors"] == {}
    assert report["lost"] == 0
    assert report["length"] == THREADS * OPS_PER_THREAD["distinct"]
    assert_strong_numbering(report)


def test_yielding_hash_keeps_numbering(gil_mode):
    report = run_workload("yielding", gil_mode)
    check_common(report, "yielding", gil_mode)
    assert report["errors"] == {}
    # A symbol stored while length moved on is in the dict but not the list,
    # and shares its index with the one that took it.
    assert report["length"] == report["symbols"] > 0
    assert report["indexes"] >= report["symbols"]
    assert report["length_mismatches"] == 0
    assert report["misnumbered"] == report["beyond_length"] == 0
    assert report["wrong_returns"] == report["wrong_lookups"] == 0


def test_snapshots_while_others_add(gil_mode):
    report = run_workload("snapshots", gil_mode)
    check_common(report, "snapshots", gil_mode)
    unexpected = {k: n for k, n in report["errors"].items() if k not in ITERATION_ERRORS}
    assert not unexpected, unexpected
    assert report["snapshots"] > 0
    assert report["bad_snapshots"] == 0
    assert_strong_numbering(report)


def test_chaos_ends_only_in_python_exceptions(gil_mode):
    report = run_workload("chaos", gil_mode)
    check_common(report, "chaos", gil_mode)
    unexpected = {k: n for k, n in report["errors"].items() if k not in CHAOS_ERRORS}
    assert not unexpected, unexpected


def test_mixed_adders_keep_str_and_int_symbols(gil_mode):
    report = run_workload("mixed", gil_mode)
    check_common(report, "mixed", gil_mode)
    assert report["errors"] == {}
    assert report["lost"] == report["shared_indexes"] == 0
    assert report["snapshots"] > 0
    assert report["bad_snapshots"] == 0


@pytest.mark.parametrize("way", ["eq", "hash", "release", "int"])
def test_python_code_inside_an_add_cannot_deadlock(gil_mode, way):
    # A timeout fails the test: the add never returned.
    proc = run_module("threads", "deadlock", way, flags=flags_of(gil_mode), timeout=60)
    assert int(proc.stdout) > 0


def test_batch_equals_loop_when_a_release_runs_code(gil_mode):
    proc = run_module("threads", "batch-and-loop", flags=flags_of(gil_mode))
    results = json.loads(proc.stdout)
    for method, (batch, loop) in results.items():
        assert batch == loop, method
    assert results["get_symbols"][1] == ["p", None, None]


@pytest.mark.parametrize("method", ["get_indexes", "add_symbols", "get_symbols"])
def test_batch_reads_a_shrinking_list_to_its_end(gil_mode, method):
    proc = run_module("threads", "shrinking-input", method, flags=flags_of(gil_mode))
    assert int(proc.stdout) == 0


def test_inserted_objects_marked_shared(gil_mode):
    # Readers on other threads take references without a container's lock
    # only to objects so marked: without the GIL every symbol and index that
    # goes in is, with it none (the marks would only slow their release).
    if not conftest.FREE_THREADED:
        pytest.skip("only a free-threaded build has shared reference counts")
    flags = ("-X", "gil=0") if gil_mode == "nogil" else ()
    report = json.loads(run_module("threads", "shared-marks", flags=flags).stdout)
    if gil_mode == "nogil" and report["gil"]:
        pytest.skip("the GIL could not be turned off")
    # A build that keeps the GIL off does so in either mode.
    expected = 0 if report["gil"] else 1
    assert report["flags"] == {
        way: {"key": expected, "index": expected, "item": expected}
        for way in ("add_symbol", "add_symbols", "__setstate__", "pickle")
    }


@pytest.mark.parametrize("kind", ["bytearray", "array"])
def test_buffer_resized_by_another_thread(gil_mode, kind):
    # With the GIL the exporter refuses a resize while get_symbols holds the
    # buffer, and every read is whole. Without it a read may see memory
    # being moved (as memoryview(...).tolist() does), but nothing crashes.
    report = json.loads(run_module("threads", "resized-buffer", kind, "get_symbols", flags=flags_of(gil_mode)).stdout)
    if report["gil"]:
        assert report["wrong"] == 0
    conftest.record_figure(f"threads[resized-{kind}-{gil_mode}]: {report['wrong']} of {report['calls']} reads "
                           f"saw the buffer moving, {report['refused']} resizes refused")
