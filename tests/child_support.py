"""What the tests' child processes share with each other and the suite.

No pytest here: the children (threads_child.py, hostile_scenarios.py,
nomemory_sweep.py) run it as plain Python.
"""

import warnings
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


class Int:
    """A non-int with an integer conversion: runs `action`, if any, then
    returns `value`."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __int__(self):
        if self.action is not None:
            self.action()
        return self.value
