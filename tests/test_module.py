"""Module create and exec steps: one module per process, one interpreter.

Each check runs in an interpreter of its own: children/module_import.py holds them.
"""

import builtins

import pytest

from conftest import FREE_THREADED, GIL_WARNING, run_module
from module_import import BUILTIN_FAULTS


def check(name, *args, flags=()):
    return run_module("module_import", name, *args, flags=flags)


def test_attributes_after_import(mod):
    assert mod.__builtins__ is builtins
    assert type(mod.__test__) is dict and mod.__test__ == {}
    assert mod.__loader__ is mod.__spec__.loader
    assert mod.__file__ == mod.__spec__.origin
    assert mod.__package__ == "zem"
    assert not hasattr(mod, "__path__")
    assert mod.Alphabet.__module__ == "zem.alphabet"


def test_create_step_copies_import_attributes():
    check("create-step-copies-import-attributes")


def test_recorded_module_is_returned_again():
    check("recorded-module-is-returned-again")


def test_second_module_object_refused_by_exec_step():
    check("second-module-object-refused-by-exec-step")


def test_second_interpreter_refused():
    check("second-interpreter-refused")


def test_first_interpreter_is_recorded_not_main():
    check("first-interpreter-is-recorded-not-main")


@pytest.mark.parametrize(
    "flags, debug_override, raises",
    [
        ((), None, True),
        (("-O",), None, False),
        # The flag is read from the builtins namespace at import time.
        ((), False, False),
        (("-O",), True, True),
    ],
)
def test_assertion_flag_follows_debug(flags, debug_override, raises):
    proc = check("assertion-flag", repr(debug_override), flags=flags)
    assert proc.stdout.strip() == ("raised" if raises else "None")


def test_assertion_class_read_from_builtins_at_import():
    check("assertion-class-read-from-builtins-at-import")


@pytest.mark.parametrize("fault", BUILTIN_FAULTS)
def test_exec_step_failure_then_retry_succeeds(fault):
    check("exec-step-failure-then-retry", fault)


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded interpreter can run without the GIL")
@pytest.mark.parametrize("gil, warned", [((), True), (("-X", "gil=0"), False)], ids=["default", "forced-off"])
def test_import_enables_gil_once(gil, warned):
    proc = check("import-enables-gil-once", flags=gil)
    *shown, enabled = proc.stdout.strip().splitlines()
    if warned:
        assert len(shown) == 1
        assert shown[0].startswith("RuntimeWarning") and GIL_WARNING in shown[0]
        assert enabled == "True"
    else:
        assert shown == [] and enabled == "False"


def test_zem_never_imports_dask():
    assert check("no-cluster-engine-imported").stdout == "[]\n"
