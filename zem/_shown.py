"""How the Python rooms show paths and sizes in messages, and how they import the compiled class.

zem.files, zem.vocab and zem._stream all need these, and none of them needs
another of them for it: each imports this module, which imports nothing of
the package but, inside alphabet_class, the compiled module.
"""

from __future__ import annotations

import os
import warnings

TYPE_CHECKING = False
if TYPE_CHECKING:
    from zem.alphabet import Alphabet

# The one warning the import is expected to give on a free-threaded build.
GIL_WARNING = r"The global interpreter lock \(GIL\) has been enabled to load module 'zem\.alphabet'"


def shown(path: str | bytes) -> str:
    """The path as messages show it: as it is, or quoted with escapes if it would break the line."""
    text = os.fsdecode(path)
    if text.isprintable() and _encodable(text):
        return text
    return ascii(text) if not _encodable(repr(text)) else repr(text)


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def size_text(n: int) -> str:
    """A size in bytes as messages and the progress bar show it."""
    if n < 1024:
        return f"{n} B"
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KiB"
    if n < 1 << 30:
        return f"{n / (1024 * 1024):.1f} MiB"
    return f"{n / (1 << 30):.1f} GiB"


def alphabet_class() -> type[Alphabet]:
    """zem.alphabet's Alphabet, imported with the expected GIL warning silenced."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", GIL_WARNING, RuntimeWarning)
        from zem.alphabet import Alphabet
    return Alphabet
