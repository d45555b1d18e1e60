"""Uses the Alphabet API the way typed code does; checked with mypy --strict.

Running it also checks that what the types promise holds at run time.
"""

import copy
import pickle
import warnings
from collections.abc import Hashable
from dataclasses import dataclass
from typing import Any

with warnings.catch_warnings():
    # A free-threaded interpreter warns that the import enables the GIL.
    warnings.filterwarnings("ignore", r"The global interpreter lock \(GIL\) has been enabled", RuntimeWarning)
    from zem.alphabet import Alphabet


@dataclass
class Fields:
    """Anything with the three attributes compares with an alphabet."""

    length: int
    indexes: dict[Any, Any] | None
    symbols: list[Any] | None


def encode(alphabet: Alphabet, tokens: list[str]) -> list[int]:
    return [alphabet.add_symbol(token) for token in tokens]


def decode(alphabet: Alphabet, indices: list[int]) -> list[str]:
    return [str(alphabet.get_symbol(index)) for index in indices]


def main() -> None:
    a = Alphabet()
    codes = encode(a, "the cat saw the hat".split())
    assert codes == [0, 1, 2, 0, 3]
    assert decode(a, codes) == ["the", "cat", "saw", "the", "hat"]
    assert a.get_index("cat") == 1 and a.get_index("dog") == -1
    assert a.get_symbol(index=4) is None
    assert a.add_symbol(symbol=("a", 1)) == 4

    n: int = a.length
    indexes: dict[Any, Any] | None = a.indexes
    symbols: list[Any] | None = a.symbols
    assert n == 5 and indexes is not None and symbols is not None
    assert a.__is_equal__(Fields(n, dict(indexes), list(symbols)))

    state = a.__getstate__()
    b = Alphabet()
    b.__setstate__(state)
    b.__setstate__([state[0], state[1], state[2]])
    assert b == a and not (b != a)
    assert pickle.loads(pickle.dumps(a)) == a
    assert copy.deepcopy(a) == copy.copy(a)

    # The setters take what the module converts or stores.
    b.length = 2.9
    b.length = True
    b.indexes = None
    del b.symbols
    assert (b.length, b.indexes, b.symbols) == (1, None, None)

    flags = {Alphabet: 1}  # the class is hashable, its instances are not
    assert flags[Alphabet] == 1


def refused(a: Alphabet) -> None:
    """Never called: each line raises at run time, and the types say so.

    mypy --strict reports an unused ignore if the stub starts accepting one.
    """
    a.length = "3"  # type: ignore[assignment]
    a.indexes = []  # type: ignore[assignment]
    a.symbols = ()  # type: ignore[assignment]
    a.get_symbol("0")  # type: ignore[arg-type]
    a.add_symbol([])  # type: ignore[arg-type]
    a.get_index(symbol={})  # type: ignore[arg-type]
    a.get_symbol(idx=0)  # type: ignore[call-arg]
    a.__is_equal__(5)  # type: ignore[arg-type]
    a.__setstate__(None)  # type: ignore[arg-type]
    _key: Hashable = a  # type: ignore[assignment]


if __name__ == "__main__":
    main()
    print("typed_usage: ok")
