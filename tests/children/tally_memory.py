"""What the main process holds while the workers of a tally end, and after: a child process of the tests.

    python tests/children/tally_memory.py DIR JOBS
    python tests/children/tally_memory.py DIR JOBS vocab [COUNTS]

Runs a tally whose workers each hand over JOBS pieces of PIECE bytes, over an
input made in DIR, and prints what the main process held (as tracemalloc counts
it) when it cut the ranges, then what each worker held when it cut its combined
shard, in pieces. With `vocab`: the counted vocabulary of
vocab --min-count 2 (with its counts' lines if COUNTS is given), and what the
main process holds of what it made, in sizes of its alphabet file.
"""

import os
import sys
import tracemalloc

PIECE = 1 << 21


def main(where, jobs, what="tally", *counts):
    if what == "vocab":
        return _vocab(where, int(jobs), bool(counts))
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
            self.held.append(tracemalloc.get_traced_memory()[0])  # a fork's: its own from here
            return [b"" for _ in range(combined)]

        def joined(self, pieces):
            return len(pieces), self.held[-1]

    path = os.path.join(where, "in.txt")
    with open(path, "w") as f:
        f.write("a b c\n" * 2000)
    job = Handed()
    settings = _parallel.Settings(block_bytes=1024, parallel_bytes=0)
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    joined = _parallel.tally(Inputs([path], "tally", progress=False), job, int(jobs), settings)
    assert [n for n, _ in joined] == [int(jobs)] * int(jobs), joined
    print(*(round((h - base) / PIECE, 1) for h in [*job.held, *(h for _, h in joined)]))


def _vocab(where, jobs, counts):
    from zem import _jobs, _parallel
    from zem._stream import Inputs

    path = os.path.join(where, "in.txt")
    with open(path, "w") as f:
        f.write("".join(f"t{i} t{i // 2}\n" for i in range(40000)))
    options = {"min_count": 2, "max_size": None, "specials": [], "ties": "first"}
    settings = _parallel.Settings(block_bytes=1 << 14, parallel_bytes=0)
    counting = _jobs.Counting(False, options, "first", True, jobs, settings, True, counts)
    _jobs.vocabulary(Inputs([path], "vocab", progress=False), counting)  # what a run imports, imported
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    made = _jobs.vocabulary(Inputs([path], "vocab", progress=False), counting)
    held = tracemalloc.get_traced_memory()[0] - base
    size = len(made.alphabet_bytes("text", "out.zem"))
    if counts:
        assert made.counts_bytes("counts.tsv").count(b"\n") == 20000
    print(round(held / size, 1))


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
