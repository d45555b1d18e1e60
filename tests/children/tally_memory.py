"""What the main process holds while the workers of a tally end: a child process of the tests.

    python tests/children/tally_memory.py DIR JOBS

Runs a tally whose workers each hand over JOBS pieces of PIECE bytes, over an
input made in DIR, and prints what the main process held (as tracemalloc counts
it) when it cut the ranges, in pieces.
"""

import os
import sys
import tracemalloc

PIECE = 1 << 21


def main(where, jobs):
    from zem import _parallel
    from zem._stream import Inputs

    class Handed(_parallel.Tally):
        # Large pieces out; what the workers make of them, nothing to speak of.
        def __init__(self):
            self.held = []

        def start(self):
            pass

        def add(self, block):
            pass

        def shards(self, n):
            return [b"x" * PIECE for _ in range(n)]

        def combine(self, pieces):
            return len(pieces)

        def outline(self, combined, n):
            return combined

        def cut(self, outlines):
            self.held.append(tracemalloc.get_traced_memory()[0])
            return None

        def ranges(self, combined, cut):
            return [b"" for _ in range(combined)]

        def joined(self, pieces):
            return len(pieces)

    path = os.path.join(where, "in.txt")
    with open(path, "w") as f:
        f.write("a b c\n" * 2000)
    job = Handed()
    settings = _parallel.Settings(block_bytes=1024, parallel_bytes=0)
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    joined = _parallel.tally(Inputs([path], "tally", progress=False), job, int(jobs), settings)
    assert joined == [int(jobs)] * int(jobs), joined
    print(*(round((h - base) / PIECE, 1) for h in job.held))


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
