"""Builds an alphabet and shows its fields."""

import warnings

with warnings.catch_warnings():
    # A free-threaded interpreter warns that the import enables the GIL.
    warnings.simplefilter("ignore", RuntimeWarning)
    from zem.alphabet import Alphabet

a = Alphabet()
print("new:", a)
for s in ["the", "cat", "the", "hat"]:
    print(f"add_symbol({s!r}) -> {a.add_symbol(s)}")
print("after:", a)
a.length = 10
print("length set to 10:", a)
