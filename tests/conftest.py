import contextlib
import os
import subprocess
import sys
import sysconfig

import pytest

from child_support import GIL_WARNING as GIL_WARNING
from child_support import Int as Int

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


def run_module(script, *args, flags=(), env=None, check=True, timeout=120):
    """Runs `script`, a child module in tests/, in a fresh interpreter with
    `args`; tests/ is the first entry of the child's sys.path."""
    command = [sys.executable, *flags, os.path.join(os.path.dirname(__file__), script), *args]
    return _run_child(command, env=env, cwd=None, check=check, timeout=timeout)


def _run_child(command, env, cwd, check, timeout):
    child_env = dict(os.environ)
    if env:
        child_env.update(env)
    proc = subprocess.run(
        command,
        capture_output=True,
        text=True,
        env=child_env,
        cwd=cwd or os.path.dirname(__file__),
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"child exited with {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
        )
    return proc


def innermost_frame(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def entry_names(exc):
    """Function names of the traceback entries, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


FIGURES = []


def record_figure(line):
    """Tests hand a figure of their run here; it is shown at the end."""
    FIGURES.append(line)


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section("figures")
        for line in FIGURES:
            terminalreporter.write_line(line)


@contextlib.contextmanager
def lock_held(lock_file, kind="shared"):
    """`lock_file` locked by another process; closing its stdin lets go."""
    holder = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(__file__), "_lock_holder.py"), lock_file, kind],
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
