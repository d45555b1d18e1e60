"""The same numbering in pure Python, with the same steps as zem.alphabet.

It is the second baseline of the benchmark: what the extension saves over
writing the class in Python.
"""


class PyAlphabet:
    __slots__ = ("length", "indexes", "symbols")

    def __init__(self):
        self.length = 0
        self.indexes = {}
        self.symbols = []

    def add_symbol(self, symbol):
        # One dict call, new symbol or known.
        index = self.indexes.setdefault(symbol, self.length)
        if index == self.length:
            self.symbols.append(symbol)
            self.length += 1
        return index

    def get_index(self, symbol):
        return self.indexes.get(symbol, -1)

    def get_symbol(self, index):
        if 0 <= index < self.length:
            return self.symbols[index]
        return None

    def __repr__(self):
        return f"{{length: {self.length}, indexes: {self.indexes}, symbols: {self.symbols}}}"

    def __eq__(self, other):
        result = self.length == other.length
        if not result:
            return result
        result = self.indexes == other.indexes
        if not result:
            return result
        return self.symbols == other.symbols

    __hash__ = None

    def __getstate__(self):
        return (self.length, self.indexes, self.symbols)

    def __setstate__(self, state):
        self.length, self.indexes, self.symbols = state
