"""The import-machinery checks of test_module.py, one function each.

    python [-O] [-X gil=0] tests/children/module_import.py NAME [ARG...]

runs the check called NAME (a key of CHECKS) in an interpreter of its own:
each controls when and how zem.alphabet is imported, so nothing here imports
it at module level. Run by path, the child's sys.path starts with tests/,
which holds no zem package: the import finds the installed module, as under
-P.
"""

import builtins
import importlib
import importlib.machinery
import importlib.util
import sys
import warnings

from child_support import GIL_WARNING, registry

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."
REINITIALISATION = "Module 'alphabet' has already been imported. Re-initialisation is not supported."
MISSING = object()
CHECKS, check = registry()


def silence_gil_warning():
    # For the whole run: several checks import more than once, or in steps.
    warnings.filterwarnings("ignore", message=GIL_WARNING, category=RuntimeWarning)


# -- a hand-made ModuleSpec on the real extension loader, so that every call
# reaches the create step with import data the check controls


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


def extension_path():
    silence_gil_warning()
    return importlib.util.find_spec("zem.alphabet").origin


def watched(path, overrides=None, is_package=False):
    loader = importlib.machinery.ExtensionFileLoader("zem.alphabet", path)
    ms = Watched("zem.alphabet", loader, origin=path, is_package=is_package)
    ms.overrides = overrides or {}
    ms.reads = []
    return ms


def create(path, overrides=None, is_package=False):
    # create_module alone: module_from_spec would fill the gaps afterwards.
    ms = watched(path, overrides, is_package)
    loader = ms.loader
    ms.armed = True
    try:
        return ms, loader.create_module(ms)
    finally:
        ms.armed = False


@check("create-step-copies-import-attributes")
def create_step_copies_import_attributes():
    path = extension_path()
    ms, m = create(path)
    assert m.__name__ == "zem.alphabet"
    assert m.__loader__ is ms.loader
    assert m.__file__ == path
    assert m.__package__ == "zem"
    assert "__path__" not in vars(m)
    i = ms.reads.index("loader")
    assert ms.reads[i - 1 : i + 4] == ["name", "loader", "origin", "parent", "submodule_search_locations"], ms.reads

    # Nothing is recorded before an exec step: every create makes a new module.
    assert create(path)[1] is not m

    paths = ["somewhere"]
    ms, m = create(path, {"submodule_search_locations": paths}, is_package=True)
    assert m.__path__ is paths and m.__package__ == "zem.alphabet"

    # None is copied for origin, left out for the search locations; a missing
    # attribute is skipped.
    ms, m = create(path, {"origin": None, "parent": None, "submodule_search_locations": None})
    assert vars(m)["__file__"] is None and vars(m)["__package__"] is None
    assert "__path__" not in vars(m)
    ms, m = create(path, {"origin": MISSING, "loader": MISSING, "submodule_search_locations": MISSING})
    assert "__file__" not in vars(m) and vars(m)["__loader__"] is None
    assert "__path__" not in vars(m)

    class Boom(Exception):
        pass

    for attribute in ("loader", "origin", "parent", "submodule_search_locations"):
        try:
            create(path, {attribute: Boom(attribute)})
        except Boom as e:
            assert e.args == (attribute,)
        else:
            raise AssertionError(attribute)


@check("recorded-module-is-returned-again")
def recorded_module_is_returned_again():
    path = extension_path()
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
    ms, m = create(path, {"origin": "elsewhere"})
    assert m is first and first.__file__ == path


@check("second-module-object-refused-by-exec-step")
def second_module_object_refused_by_exec_step():
    path = extension_path()
    first = importlib.util.module_from_spec(watched(path))
    second = importlib.util.module_from_spec(watched(path))
    assert first is not second
    assert first.__file__ == path and first.__loader__ is first.__spec__.loader
    first.__spec__.loader.exec_module(first)
    try:
        second.__spec__.loader.exec_module(second)
    except RuntimeError as e:
        assert str(e) == REINITIALISATION, e
    else:
        raise AssertionError("second module executed")
    assert "Alphabet" not in vars(second)
    first.__spec__.loader.exec_module(first)  # the recorded module: no-op
    assert first.Alphabet().add_symbol("x") == 0
    import zem.alphabet

    assert zem.alphabet is first


# -- more than one interpreter


def new_interpreter(config):
    import _interpreters

    return _interpreters, _interpreters.create(_interpreters.new_config(config))


def import_in(config):
    interpreters, interp = new_interpreter(config)
    try:
        # None, or a description of the exception that escaped.
        return interpreters.exec(interp, "import zem.alphabet")
    finally:
        interpreters.destroy(interp)


@check("second-interpreter-refused")
def second_interpreter_refused():
    silence_gil_warning()
    import zem.alphabet

    a = zem.alphabet.Alphabet()
    a.add_symbol("x")

    # An interpreter with its own GIL is turned away by the import machinery
    # before the create step: the module does not claim per-interpreter GIL support.
    failure = import_in("isolated")
    assert failure is not None and failure.type.__name__ == "ImportError", failure
    assert failure.msg != INTERPRETER_CHANGE

    # One sharing the main GIL gets as far as the create step.
    failure = import_in("legacy")
    assert failure is not None and failure.type.__name__ == "ImportError", failure
    assert failure.msg == INTERPRETER_CHANGE, failure.msg

    assert a.add_symbol("y") == 1 and a.get_symbol(0) == "x"
    assert zem.alphabet.Alphabet().add_symbol("z") == 0


@check("first-interpreter-is-recorded-not-main")
def first_interpreter_is_recorded_not_main():
    silence_gil_warning()
    interpreters, interp = new_interpreter("legacy")
    assert interpreters.exec(interp, "import zem.alphabet") is None
    try:
        import zem.alphabet  # noqa: F401
    except ImportError as e:
        assert str(e) == INTERPRETER_CHANGE, e
    else:
        raise AssertionError("main interpreter imported too")
    assert interpreters.exec(interp, "import zem.alphabet; assert zem.alphabet.Alphabet().add_symbol(1) == 0") is None
    interpreters.destroy(interp)


# -- what the exec step reads from the builtins namespace


@check("assertion-flag")
def assertion_flag(debug_override):
    # Prints whether an ordering comparison raised; `debug_override` is what
    # __debug__ in the builtins namespace says during the import, if not None.
    silence_gil_warning()
    override = {"None": None, "True": True, "False": False}[debug_override]
    saved = vars(builtins)["__debug__"]
    if override is not None:
        vars(builtins)["__debug__"] = override
    from zem.alphabet import Alphabet

    vars(builtins)["__debug__"] = saved
    try:
        result = Alphabet() < Alphabet()
    except AssertionError as e:
        assert type(e) is AssertionError and e.args == (), repr(e)
        print("raised")
    else:
        print(repr(result))


@check("assertion-class-read-from-builtins-at-import")
def assertion_class_read_from_builtins_at_import():
    silence_gil_warning()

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


def debug_missing():
    saved = vars(builtins).pop("__debug__")
    return lambda: vars(builtins).__setitem__("__debug__", saved)


def debug_without_truth():
    saved = vars(builtins)["__debug__"]

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    vars(builtins)["__debug__"] = Bad()
    return lambda: vars(builtins).__setitem__("__debug__", saved)


def assertion_error_missing():
    saved = builtins.AssertionError
    del builtins.AssertionError
    return lambda: setattr(builtins, "AssertionError", saved)


def assertion_error_unreadable():
    saved = builtins.AssertionError
    del builtins.AssertionError

    def __getattr__(name):
        raise LookupError(name)

    builtins.__getattr__ = __getattr__  # type: ignore[attr-defined]

    def restore():
        builtins.AssertionError = saved
        del builtins.__getattr__  # type: ignore[attr-defined]

    return restore


# Per fault: the change to the builtins namespace (returning its undo) and the
# failure the import then ends in.
BUILTIN_FAULTS = {
    "__debug__ missing": (debug_missing, "NameError: name '__debug__' is not defined"),
    "__debug__ without truth": (debug_without_truth, "ZeroDivisionError: no truth"),
    "AssertionError missing": (assertion_error_missing, "NameError: name 'AssertionError' is not defined"),
    "AssertionError unreadable": (assertion_error_unreadable, "LookupError: AssertionError"),
}


@check("exec-step-failure-then-retry")
def exec_step_failure_then_retry(fault):
    silence_gil_warning()
    remove, error = BUILTIN_FAULTS[fault]
    restore = remove()
    try:
        import zem.alphabet
    except Exception as e:
        assert f"{type(e).__name__}: {e}" == error, repr(e)
        tb, ours = e.__traceback__, []
        while tb:
            if tb.tb_frame.f_code.co_filename == "zem/alphabet":
                ours.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert ours == ["init zem.alphabet"], ours
    else:
        raise AssertionError("import succeeded")
    assert "zem.alphabet" not in sys.modules
    restore()
    # The failed exec step dropped its record: this import starts afresh.
    import zem.alphabet

    assert zem.alphabet.Alphabet().add_symbol("x") == 0
    assert zem.alphabet.__test__ == {}
    try:
        zem.alphabet.Alphabet() < zem.alphabet.Alphabet()
    except AssertionError:
        pass
    else:
        raise AssertionError("assertion flag not set by the second exec step")


@check("import-enables-gil-once")
def import_enables_gil_once():
    # Prints every warning of three imports, then whether the GIL is on.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import zem.alphabet

        del sys.modules["zem.alphabet"]
        import zem.alphabet  # noqa: F811

        importlib.reload(zem.alphabet)
    for w in caught:
        print(w.category.__name__, w.message)
    print(sys._is_gil_enabled())


@check("no-cluster-engine-imported")
def no_cluster_engine_imported():
    # Every module of zem but zem.dask, as the command and a program import them.
    silence_gil_warning()
    import zem
    import zem._parallel
    import zem.cli
    import zem.files
    import zem.vocab  # noqa: F401

    print(sorted(m for m in sys.modules if m.partition(".")[0] in ("dask", "distributed")))


if __name__ == "__main__":
    CHECKS[sys.argv[1]](*sys.argv[2:])
