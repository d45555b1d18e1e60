"""Work done in pool processes by test_pickle.py (importable by spawned children)."""

import os


def echo(alphabet):
    return alphabet


def encode(alphabet, tokens):
    codes = [alphabet.add_symbol(t) for t in tokens]
    return os.getpid(), alphabet, codes
