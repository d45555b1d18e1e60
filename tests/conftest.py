import contextlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import pytest

# The child modules and what they share with the suite, importable by name
# here as they are in a child.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "children"))

from child_support import GIL_WARNING as GIL_WARNING  # noqa: E402
from child_support import Int as Int  # noqa: E402
from child_support import assert_one_entry as assert_one_entry  # noqa: E402
from child_support import child_command as child_command  # noqa: E402
from child_support import entry_names as entry_names  # noqa: E402
from child_support import fields as fields  # noqa: E402
from child_support import innermost_frame as innermost_frame  # noqa: E402
from child_support import run_module as run_module  # noqa: E402

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def _import_alphabet():
    # On a free-threaded interpreter the import switches the GIL on and says
    # so, once: that warning is expected, anything else is not.
    if "zem.alphabet" in sys.modules:
        return sys.modules["zem.alphabet"]
    if FREE_THREADED and sys._is_gil_enabled() is False:
        with pytest.warns(RuntimeWarning, match=GIL_WARNING):
            import zem.alphabet
    else:
        import zem.alphabet
    return zem.alphabet


alphabet_module = _import_alphabet()


# Interpreter bugs that some tests run into: what goes wrong, and the first
# patch release of each affected minor version that has the fix.
DICT_CLEAR_DURING_LOOKUP = ("gh-140551: a dict cleared by a key's __eq__ during a lookup", {(3, 13): 10})
SETDEFAULT_NOMEMORY = ("gh-109700: dict.setdefault returns a value with MemoryError set", {(3, 13): 6})


def skip_on_interpreter_bug(bug, version_info=sys.version_info):
    """A skipif mark for the interpreters that still have `bug`."""
    what, fixed = bug
    first = fixed.get(tuple(version_info[:2]))
    affected = first is not None and version_info[2] < first
    where = f"{version_info[0]}.{version_info[1]}"
    return pytest.mark.skipif(affected, reason=f"CPython {where}.{version_info[2]}: {what} (fixed in {where}.{first})")


def params_skipping_bugs(names, bugs):
    """`names` as parameters, those in `bugs` (name -> bug) skipped where the
    interpreter has that bug."""
    unknown = set(bugs) - set(names)
    assert not unknown, f"interpreter bugs listed for unknown cases: {sorted(unknown)}"
    return [pytest.param(n, marks=skip_on_interpreter_bug(bugs[n])) if n in bugs else n for n in names]


@pytest.fixture
def mod():
    return alphabet_module


@pytest.fixture
def Alphabet():
    return alphabet_module.Alphabet


def alphabet_of(Alphabet, *symbols):
    """An alphabet with `symbols` added in order."""
    a = Alphabet()
    for s in symbols:
        a.add_symbol(s)
    return a


# Figures that tests hand over, one file per process, so that those of
# pytest-xdist's workers reach the summary of the process that reports.
_FIGURES = "ZEM_TEST_FIGURES"


def record_figure(line):
    """Tests hand a figure of their run here; it is shown at the end."""
    with open(os.path.join(os.environ[_FIGURES], f"{os.getpid()}.txt"), "a") as f:
        f.write(line + "\n")


def pytest_configure(config):
    for mark in (
        "serial: runs one after another with the other serial tests, on one worker (timing, signals, clusters)",
        "whole_module: the module's tests run on one worker, which makes their costly module fixture once",
    ):
        config.addinivalue_line("markers", mark)
    if not hasattr(config, "workerinput"):  # the process that reports
        os.environ[_FIGURES] = config._zem_figures = tempfile.mkdtemp(prefix="zem-figures-")


def pytest_collection_modifyitems(config, items):
    # Under pytest-xdist (--dist loadgroup), the tests of a `serial` mark run
    # one after another on one worker, and those of a `whole_module` mark on
    # the worker that makes their module's fixture once.
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(pytest.mark.xdist_group("serial"))
        elif item.get_closest_marker("whole_module"):
            item.add_marker(pytest.mark.xdist_group(item.module.__name__))


def pytest_terminal_summary(terminalreporter, config):
    directory = getattr(config, "_zem_figures", None)
    if directory is None:
        return
    lines = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name)) as f:
            lines += f.read().splitlines()
    shutil.rmtree(directory, ignore_errors=True)
    if lines:
        terminalreporter.section("figures")
        for line in sorted(lines):
            terminalreporter.write_line(line)


@contextlib.contextmanager
def lock_held(lock_file, kind="shared"):
    """`lock_file` locked by another process; closing its stdin lets go."""
    holder = subprocess.Popen(
        child_command("lock_holder", lock_file, kind),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "held\n"
        yield holder
    finally:
        if not holder.stdin.closed:
            holder.stdin.close()
        holder.wait(timeout=60)
        holder.stdout.close()


OTHER_UID = 65534  # nobody: a user that is neither the caller nor root


@pytest.fixture
def shared(tmp_path):
    """A sticky world-writable directory (as /tmp is), and a victim file in a directory only root may enter."""
    if os.geteuid() != 0:
        pytest.skip("a link of another user needs root to be made")
    directory = tmp_path / "shared"
    directory.mkdir()
    os.chmod(directory, 0o1777)
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    (private / "victim").write_bytes(b"secret\n")
    return directory


def plant(shared, target, uid=OTHER_UID, dir_uid=0, mode=0o1777):
    """A link words.zem in `shared` to `target`, owned by `uid`; the directory owned by `dir_uid` with `mode`."""
    link = shared / "words.zem"
    os.symlink(target, link)
    os.lchown(link, uid, uid)
    os.chown(shared, dir_uid, dir_uid)
    os.chmod(shared, mode)
    return str(link)
