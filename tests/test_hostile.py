"""Python code called back by the module that works against it.

Hashing, comparison, __int__, __repr__, the truth value of a comparison
result, iteration, keyword-name equality and the release of a replaced
container all run Python code in the middle of an operation. Here that code
replaces or deletes the very alphabet's fields, re-enters the alphabet, runs
the collector or raises. Each scenario runs in its own interpreter (in dev
mode, whose allocator hooks make a use after free fail loudly) and must end in
the defined result or a Python exception, never a crash. The scenarios are the
functions of children/hostile_scenarios.py; they run in parallel, and each test then
checks its own.
"""

import concurrent.futures
import os

import pytest

import conftest
from conftest import run_module
from hostile_scenarios import MARKER, SCENARIOS


def _run(name):
    return run_module("hostile_scenarios", name, flags=("-X", "dev"), check=False)


@pytest.fixture(scope="module")
def outcomes(request):
    workers = max(2, min(8, os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {name: pool.submit(_run, name) for name in SCENARIOS}
        results = {name: future.result() for name, future in futures.items()}
    conftest.record_figure(f"hostile: {len(results)} scenarios run, each in its own interpreter")
    return results


pytestmark = pytest.mark.whole_module

INTERPRETER_BUGS = {
    "add: __eq__ of a stored key clears the dict": conftest.DICT_CLEAR_DURING_LOOKUP,
    "get_index: __eq__ of a stored key deletes itself": conftest.DICT_CLEAR_DURING_LOOKUP,
}


@pytest.mark.parametrize("name", conftest.params_skipping_bugs(list(SCENARIOS), INTERPRETER_BUGS))
def test_hostile(outcomes, name):
    proc = outcomes[name]
    report = f"{name}: exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    assert proc.returncode >= 0, "crashed: " + report
    assert proc.returncode == 0 and f"{MARKER} {name}" in proc.stdout, report
    assert "Exception ignored" not in proc.stderr, report
