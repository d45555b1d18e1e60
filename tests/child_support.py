"""What the tests' child processes share with each other and the suite.

No pytest here: the children (threads_child.py, hostile_scenarios.py,
nomemory_sweep.py) run it as plain Python.
"""

import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import zem.alphabet

# The start of the warning a free-threaded interpreter gives when the import
# switches the GIL on.
GIL_WARNING = "The global interpreter lock"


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

    def __int__(self):
        if self.action is not None:
            self.action()
        return self.value
