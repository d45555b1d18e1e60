"""What the tests' child processes share with each other and the suite, and how one is started.

A child is a module of tests/children/ run as a script with arguments
(`run_module`, or `child_command` for a process the test drives itself); the
folder is the first entry of its sys.path, so it imports this module and its
siblings by name. No pytest here: the children run it as plain Python.
"""

import os
import subprocess
import sys
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import zem.alphabet

# The start of the warning a free-threaded interpreter gives when the import
# switches the GIL on.
GIL_WARNING = "The global interpreter lock"


CHILDREN = os.path.dirname(os.path.abspath(__file__))


def child_command(name, *args, flags=()):
    """The command line that runs the child module `name` (a file of
    tests/children/, ".py" optional) with `args` in this interpreter."""
    script = os.path.join(CHILDREN, name.removesuffix(".py") + ".py")
    if not os.path.isfile(script):
        raise FileNotFoundError(f"no child module {name!r} in {CHILDREN}")
    return [sys.executable, *flags, script, *map(str, args)]


def run_module(name, *args, flags=(), env=None, check=True, timeout=120, cwd=None, input=None, text=True):
    """The finished run of the child module `name` with `args`, its output
    captured; `env` is added to this process's environment. With `check`, a
    non-zero exit fails with the child's output."""
    proc = subprocess.run(
        child_command(name, *args, flags=flags),
        input=input,
        capture_output=True,
        text=text,
        env={**os.environ, **(env or {})},
        cwd=cwd or CHILDREN,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"child exited with {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
        )
    return proc


def fields(a):
    """An alphabet's three fields, to compare in one go."""
    return a.length, a.indexes, a.symbols


def entry_names(exc):
    """Function names of the traceback entries, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def innermost_frame(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def assert_one_entry(exc, name, innermost=False, others=False):
    """The failure carries exactly one traceback entry `name` (a method's or
    slot's short name, or a full "zem.alphabet..." one), from the module's own
    file, and no other entry of the module unless `others` (a slot that calls
    another); with `innermost`, it is the last entry (no Python code ran below
    it)."""
    qualname = name if name.startswith("zem.") else "zem.alphabet.Alphabet." + name
    names = entry_names(exc)
    if others:
        assert names.count(qualname) == 1, names
    else:
        assert [n for n in names if n.startswith("zem.")] == [qualname], names
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_name != qualname:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_filename == "zem/alphabet"
    if innermost:
        assert tb.tb_next is None, names


def import_alphabet() -> "type[zem.alphabet.Alphabet]":
    """zem.alphabet's Alphabet, with the GIL warning of the import silenced
    and no other."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=GIL_WARNING, category=RuntimeWarning)
        from zem.alphabet import Alphabet
    return Alphabet


def registry() -> tuple[dict[str, Callable[..., None]], Callable[[str], Callable]]:
    """A table of a child's named functions, and the decorator that files
    one under a name, so the child can run the one its argument names."""
    table: dict[str, Callable[..., None]] = {}

    def named(name: str) -> Callable:
        def register(run: Callable[..., None]) -> Callable[..., None]:
            table[name] = run
            return run

        return register

    return table, named


class Hostile:
    """A symbol that runs `action` once, from __hash__ or __eq__ (`on`)."""

    def __init__(self, name, on="hash", action=None, hash_value=None):
        self.name, self.on, self.action = name, on, action
        self.hash_value = hash(name) if hash_value is None else hash_value

    def fire(self, where):
        if self.on == where and self.action is not None:
            action, self.action = self.action, None
            action()
            self.after_action()

    def after_action(self):
        pass

    def __hash__(self):
        self.fire("hash")
        return self.hash_value

    def __eq__(self, other):
        self.fire("eq")
        return self is other

    def __repr__(self):
        return self.name


class Int:
    """A non-int with an integer conversion: runs `action`, if any, then
    returns `value`."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __repr__(self):  # a test id, the same in every process
        return f"Int({self.value!r})"

    def __int__(self):
        if self.action is not None:
            self.action()
        return self.value
