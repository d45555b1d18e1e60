"""What grows with the vocabulary when it is built over many partitions: memory per symbol,
bytes sent per symbol, and the merge's cost per symbol, at 10^5 to 10^7 distinct tokens.

    python bench/growth.py [--max 10000000]

Tokens are short strs ("t" and hex digits, as in the Zipf input of bench/merge.py), made
fresh for each size; memory is what tracemalloc sees allocated by each step.
"""

import argparse
import pickle
import sys
import time
import tracemalloc

from zem import vocab
from zem.alphabet import Alphabet


def allocated(make):
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    kept = make()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return kept, after - before


def seconds(call, reps=3):
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def measure(n):
    tokens, token_bytes = allocated(lambda: [f"t{i:x}" for i in range(n)])
    summary, summary_bytes = allocated(lambda: vocab.summarize(tokens))
    alphabet = Alphabet()
    _, alphabet_bytes = allocated(lambda: alphabet.add_symbols(tokens))
    sent = len(pickle.dumps(summary, pickle.HIGHEST_PROTOCOL))
    # Two halves that share half their tokens, as consecutive partitions of a heavy-tailed text do.
    a = vocab.summarize(tokens[: n // 2 + n // 4])
    b = vocab.summarize(tokens[n // 4 :])
    merge = seconds(lambda: vocab.merge(a, b), 1 if n >= 10**7 else 3)
    build = seconds(lambda: vocab.from_counts(summary), 1 if n >= 10**7 else 3)
    load = seconds(lambda: pickle.loads(pickle.dumps(summary, pickle.HIGHEST_PROTOCOL)), 1)
    return {
        "token": (token_bytes - sys.getsizeof([None] * n)) / n,
        "summary": summary_bytes / n,
        "alphabet": alphabet_bytes / n,
        "sent": sent / n,
        "merge_ns": merge / (len(a) + len(b)) * 1e9,
        "from_counts_ns": build / n * 1e9,
        "pickle_ns": load / n * 1e9,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--max", type=int, default=10**7)
    args = p.parse_args()
    n = 10**5
    while n <= args.max:
        r = measure(n)
        print(f"| {n:.0e} | " + " | ".join(f"{r[k]:.0f}" for k in r) + " |", flush=True)
        n *= 10


if __name__ == "__main__":
    main()
