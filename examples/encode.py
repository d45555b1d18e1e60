"""Numbers the words of a text file with an Alphabet, then encodes a sentence
to indices and decodes it back.

    encode.py [FILE]

FILE defaults to the source of the standard library's argparse module. Words
are split on whitespace, as the zem command splits them.
"""

import os
import sys
import sysconfig
import warnings

with warnings.catch_warnings():
    # A free-threaded interpreter switches the GIL on for this module and says so.
    warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
    from zem.alphabet import Alphabet

path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(sysconfig.get_paths()["stdlib"], "argparse.py")
with open(path, encoding="utf-8") as f:
    tokens = f.read().split()

vocabulary = Alphabet()
for token in tokens:
    vocabulary.add_symbol(token)
print(f"{path}: {len(tokens)} tokens, {vocabulary.length} distinct symbols")
print("first symbols:", vocabulary.symbols[:8])

sentence = "the parser reads the command line"
codes = [vocabulary.get_index(w) for w in sentence.split()]
print("sentence:", sentence)
print("encoded: ", codes, "(-1: not in the text)")
decoded = [vocabulary.get_symbol(i) or "?" for i in codes]  # None for -1
print("decoded: ", " ".join(decoded))

small = Alphabet()
print("small:   ", [small.add_symbol(w) for w in "to be or not to be".split()])
print("         ", small)
