"""Allocation failure at every allocation point of every path into the module.

The sweep itself (tests/children/nomemory_sweep.py) runs outside pytest: nothing of
pytest may run while the allocation hooks are set, and a crash must end one
forked process, not the test run. Each path is reported as its own test.
"""

import json

import pytest

import conftest

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter has no _testcapi.set_nomemory", allow_module_level=True)

from alphabet_paths import PATHS  # noqa: E402

pytestmark = pytest.mark.whole_module
SWEPT = [p.name for p in PATHS if p.sweep]


@pytest.fixture(scope="module")
def sweep(request):
    proc = conftest.run_module("nomemory_sweep", check=False, timeout=900)
    results = {}
    for line in proc.stdout.splitlines():
        r = json.loads(line)
        results[r["name"]] = r
    if proc.returncode != 0 or not results:
        pytest.fail(f"sweep driver exited with {proc.returncode}\n{proc.stderr[-4000:]}")
    yield results, proc.stderr
    ok = [r for r in results.values() if not r.get("fault")]
    cold = sum(r["cold"] for r in ok)
    warm = sum(r["warm"] for r in ok)
    conftest.record_figure(
        f"nomemory: {cold + warm} allocation-failure points swept over {len(ok)} paths"
        f" ({cold} on first use, {warm} warm)"
    )


INTERPRETER_BUGS = {"add_symbol new, dict grows": conftest.SETDEFAULT_NOMEMORY}


@pytest.mark.parametrize("name", conftest.params_skipping_bugs(list(SWEPT), INTERPRETER_BUGS))
def test_allocation_failure(sweep, name):
    results, stderr = sweep
    r = results.get(name)
    assert r is not None, f"{name}: no result from the sweep\n{stderr[-4000:]}"
    assert not r["fault"], r["fault"]
