"""Module create and exec steps: one module per process, one interpreter."""

import builtins

import pytest

from conftest import FREE_THREADED, GIL_WARNING, run_python

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REINITIALISATION = "Module 'alphabet' has already been imported. Re-initialisation is not supported."

# Child-side helpers: a hand-made ModuleSpec on the real extension loader, so
# that every call reaches the create step with import data the test controls.
LOADER_HELPERS = """
import importlib.machinery, importlib.util, sys, warnings
warnings.simplefilter("ignore", RuntimeWarning)  # the GIL being switched on
PATH = importlib.util.find_spec("zem.alphabet").origin
MISSING = object()

class Watched(importlib.machinery.ModuleSpec):
    # The import machinery reads `origin` to find the file before the create
    # step runs; the create step reads `loader` first. Overrides apply from
    # that read on, so the machinery still finds the extension.
    def __getattribute__(self, name):
        d = object.__getattribute__(self, "__dict__")
        if d.get("armed"):
            d["reads"].append(name)
            d["copying"] = d.get("copying") or name == "loader"
            if d["copying"] and name in d["overrides"]:
                value = d["overrides"][name]
                if value is MISSING:
                    raise AttributeError(name)
                if isinstance(value, BaseException):
                    raise value
                return value
        return object.__getattribute__(self, name)

def watched(overrides=None, is_package=False):
    loader = importlib.machinery.ExtensionFileLoader("zem.alphabet", PATH)
    ms = Watched("zem.alphabet", loader, origin=PATH, is_package=is_package)
    ms.overrides = overrides or {}
    ms.reads = []
    return ms

def create(overrides=None, is_package=False):
    # create_module alone: module_from_spec would fill the gaps afterwards.
    ms = watched(overrides, is_package)
    loader = ms.loader
    ms.armed = True
    try:
        return ms, loader.create_module(ms)
    finally:
        ms.armed = False
"""


def test_attributes_after_import(mod):
    assert mod.__builtins__ is builtins
    assert type(mod.__test__) is dict and mod.__test__ == {}
    assert mod.__loader__ is mod.__spec__.loader
    assert mod.__file__ == mod.__spec__.origin
    assert mod.__package__ == "zem"
    assert not hasattr(mod, "__path__")
    assert mod.Alphabet.__module__ == "zem.alphabet"


def test_create_step_copies_import_attributes():
    run_python(
        LOADER_HELPERS
        + """
ms, m = create()
assert m.__name__ == "zem.alphabet"
assert m.__loader__ is ms.loader
assert m.__file__ == PATH
assert m.__package__ == "zem"
assert "__path__" not in vars(m)
i = ms.reads.index("loader")
assert ms.reads[i - 1 : i + 4] == [
    "name", "loader", "origin", "parent", "submodule_search_locations"], ms.reads

# Nothing is recorded before an exec step: every create makes a new module.
assert create()[1] is not m

paths = ["somewhere"]
ms, m = create({"submodule_search_locations": paths}, is_package=True)
assert m.__path__ is paths and m.__package__ == "zem.alphabet"

# None is copied for origin, left out for the search locations; a missing
# attribute is skipped.
ms, m = create({"origin": None, "parent": None, "submodule_search_locations": None})
assert vars(m)["__file__"] is None and vars(m)["__package__"] is None
assert "__path__" not in vars(m)
ms, m = create({"origin": MISSING, "loader": MISSING, "submodule_search_locations": MISSING})
assert "__file__" not in vars(m) and vars(m)["__loader__"] is None
assert "__path__" not in vars(m)

class Boom(Exception):
    pass

for attribute in ("loader", "origin", "parent", "submodule_search_locations"):
    try:
        create({attribute: Boom(attribute)})
    except Boom as e:
        assert e.args == (attribute,)
    else:
        raise AssertionError(attribute)
"""
    )


def test_recorded_module_is_returned_again():
    run_python(
        LOADER_HELPERS
        + """
import importlib
import zem.alphabet as first
Alphabet = first.Alphabet
first.__test__["mark"] = 1

del sys.modules["zem.alphabet"]
import zem.alphabet as again
assert again is first and again.Alphabet is Alphabet
assert importlib.reload(first) is first and first.Alphabet is Alphabet
# The exec step returned at once: nothing was set again.
assert first.__test__ == {"mark": 1}

# Whatever the ModuleSpec says, the create step hands back the recorded module.
ms, m = create({"origin": "elsewhere"})
assert m is first and first.__file__ == PATH
"""
    )


def test_second_module_object_refused_by_exec_step():
    run_python(
        LOADER_HELPERS
        + f"""
first = importlib.util.module_from_spec(watched())
second = importlib.util.module_from_spec(watched())
assert first is not second
assert first.__file__ == PATH and first.__loader__ is first.__spec__.loader
first.__spec__.loader.exec_module(first)
try:
    second.__spec__.loader.exec_module(second)
except RuntimeError as e:
    assert str(e) == {REINITIALISATION!r}, e
else:
    raise AssertionError("second module executed")
assert "Alphabet" not in vars(second)
first.__spec__.loader.exec_module(first)  # the recorded module: no-op
assert first.Alphabet().add_symbol("x") == 0
import zem.alphabet
assert zem.alphabet is first
"""
    )


SUBINTERPRETER = """
import _interpreters, warnings
warnings.simplefilter("ignore", RuntimeWarning)  # the GIL being switched on

def import_in(config):
    interp = _interpreters.create(_interpreters.new_config(config))
    try:
        # None, or a description of the exception that escaped.
        return _interpreters.exec(interp, "import zem.alphabet")
    finally:
        _interpreters.destroy(interp)
"""


def test_second_interpreter_refused():
    run_python(
        SUBINTERPRETER
        + f"""
import zem.alphabet
a = zem.alphabet.Alphabet()
a.add_symbol("x")

# An interpreter with its own GIL is turned away by the import machinery
# before the create step: the module does not claim per-interpreter GIL support.
failure = import_in("isolated")
assert failure is not None and failure.type.__name__ == "ImportError", failure
assert failure.msg != {INTERPRETER_CHANGE!r}

# One sharing the main GIL gets as far as the create step.
failure = import_in("legacy")
assert failure is not None and failure.type.__name__ == "ImportError", failure
assert failure.msg == {INTERPRETER_CHANGE!r}, failure.msg

assert a.add_symbol("y") == 1 and a.get_symbol(0) == "x"
assert zem.alphabet.Alphabet().add_symbol("z") == 0
"""
    )


def test_first_interpreter_is_recorded_not_main():
    run_python(
        SUBINTERPRETER
        + f"""
interp = _interpreters.create(_interpreters.new_config("legacy"))
assert _interpreters.exec(interp, "import zem.alphabet") is None
try:
    import zem.alphabet
except ImportError as e:
    assert str(e) == {INTERPRETER_CHANGE!r}, e
else:
    raise AssertionError("main interpreter imported too")
assert _interpreters.exec(
    interp, "import zem.alphabet; assert zem.alphabet.Alphabet().add_symbol(1) == 0") is None
_interpreters.destroy(interp)
"""
    )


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
    proc = run_python(
        f"""
import builtins, warnings
warnings.simplefilter("ignore", RuntimeWarning)
saved = vars(builtins)["__debug__"]
if {debug_override!r} is not None:
    vars(builtins)["__debug__"] = {debug_override!r}
from zem.alphabet import Alphabet
vars(builtins)["__debug__"] = saved
try:
    result = Alphabet() < Alphabet()
except AssertionError as e:
    assert type(e) is AssertionError and e.args == (), repr(e)
    print("raised")
else:
    print(repr(result))
""",
        *flags,
    )
    assert proc.stdout.strip() == ("raised" if raises else "None")


def test_assertion_class_read_from_builtins_at_import():
    run_python(
        """
import builtins, warnings
warnings.simplefilter("ignore", RuntimeWarning)
class Mine(Exception):
    pass
saved, builtins.AssertionError = builtins.AssertionError, Mine
from zem.alphabet import Alphabet
builtins.AssertionError = saved
try:
    Alphabet() <= Alphabet()
except Mine:
    pass
else:
    raise AssertionError("not the class found at import")
"""
    )


BUILTIN_FAULTS = {
    "__debug__ missing": (
        "saved = vars(builtins).pop('__debug__')",
        "vars(builtins)['__debug__'] = saved",
        "NameError: name '__debug__' is not defined",
    ),
    "__debug__ without truth": (
        "saved = vars(builtins)['__debug__']\n"
        "class Bad:\n"
        "    def __bool__(self): raise ZeroDivisionError('no truth')\n"
        "vars(builtins)['__debug__'] = Bad()",
        "vars(builtins)['__debug__'] = saved",
        "ZeroDivisionError: no truth",
    ),
    "AssertionError missing": (
        "saved = builtins.AssertionError; del builtins.AssertionError",
        "builtins.AssertionError = saved",
        "NameError: name 'AssertionError' is not defined",
    ),
    "AssertionError unreadable": (
        "saved = builtins.AssertionError; del builtins.AssertionError\n"
        "def __getattr__(name): raise LookupError(name)\n"
        "builtins.__getattr__ = __getattr__",
        "builtins.AssertionError = saved; del builtins.__getattr__",
        "LookupError: AssertionError",
    ),
}


@pytest.mark.parametrize("remove, restore, error", BUILTIN_FAULTS.values(), ids=BUILTIN_FAULTS)
def test_exec_step_failure_then_retry_succeeds(remove, restore, error):
    run_python(
        f"""
import builtins, sys, warnings
warnings.simplefilter("ignore", RuntimeWarning)
{remove}
try:
    import zem.alphabet
except Exception as e:
    assert f"{{type(e).__name__}}: {{e}}" == {error!r}, repr(e)
    tb, ours = e.__traceback__, []
    while tb:
        if tb.tb_frame.f_code.co_filename == "zem/alphabet":
            ours.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert ours == ["init zem.alphabet"], ours
else:
    raise AssertionError("import succeeded")
assert "zem.alphabet" not in sys.modules
{restore}
# The failed exec step dropped its record: this import starts afresh.
import zem.alphabet
assert zem.alphabet.Alphabet().add_symbol("x") == 0
assert zem.alphabet.__test__ == {{}}
try:
    zem.alphabet.Alphabet() < zem.alphabet.Alphabet()
except AssertionError:
    pass
else:
    raise AssertionError("assertion flag not set by the second exec step")
"""
    )


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded interpreter can run without the GIL")
@pytest.mark.parametrize("gil, warned", [((), True), (("-X", "gil=0"), False)], ids=["default", "forced-off"])
def test_import_enables_gil_once(gil, warned):
    proc = run_python(
        """
import importlib, sys, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import zem.alphabet
    del sys.modules["zem.alphabet"]
    import zem.alphabet
    importlib.reload(zem.alphabet)
for w in caught:
    print(w.category.__name__, w.message)
print(sys._is_gil_enabled())
""",
        *gil,
    )
    *shown, enabled = proc.stdout.strip().splitlines()
    if warned:
        assert len(shown) == 1
        assert shown[0].startswith("RuntimeWarning") and GIL_WARNING in shown[0]
        assert enabled == "True"
    else:
        assert shown == [] and enabled == "False"
