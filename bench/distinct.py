"""Many distinct symbols: numbering a Zipf stream of words, of int64 ids and of tuples, against peers.

The words of the standard library hold few distinct ones (1 in 29); here a
stream draws its tokens from a million ranks by Zipf's law (1 in 8 new, half
a million distinct), the case where the dict's probe of a large table is all
the work. Each token is an object of its own, as a tokenizer gives them: the
words come from `split()` of the text, the ints from `int()` of theirs.
"""

import random
from itertools import accumulate

from timing import Alphabet, Target, fmt_time, interleave, median, ratio, timed
from workloads import optional_numpy

TOKENS, RANKS = 4_000_000, 1_000_000
QUICK_TOKENS, QUICK_RANKS = 400_000, 100_000
ZIPF_S = 1.0


def zipf_ranks(tokens, ranks, seed=28):
    weights = accumulate(1 / (k ** ZIPF_S) for k in range(1, ranks + 1))
    return random.Random(seed).choices(range(ranks), cum_weights=list(weights), k=tokens)


def streams(tokens, ranks):
    """{kind: the stream as a list}: words, ints, tuples, equal in their numbering."""
    drawn = zipf_ranks(tokens, ranks)
    text = " ".join([f"w{r * 7919 % ranks:x}" for r in drawn])
    words = text.split()
    ints = list(map(int, " ".join(map(str, (r * 2654435761 % (1 << 40) for r in drawn))).split()))
    tuples = [(r % 1000, f"t{r // 1000}") for r in drawn]
    return {"str": words, "int64": ints, "tuple": tuples}


def _pyarrow():
    try:
        import pyarrow
    except ImportError:
        return None
    return pyarrow


def jobs(stream, kind):
    """{variant: callable returning seconds}, every variant checked to number as zem does."""
    np, pd = optional_numpy()
    pa = _pyarrow() if kind != "tuple" else None  # no Arrow array of Python tuples
    ref = Alphabet()
    ids = ref.add_symbols(stream)
    calls = {
        "add_symbols": lambda: timed(lambda: (a := Alphabet(), a.add_symbols(stream)))[0],
        "dict.fromkeys": lambda: timed(dict.fromkeys, stream)[0],
    }
    if pd is not None:
        array = np.array(stream, dtype=np.int64) if kind == "int64" else np.empty(len(stream), dtype=object)
        if kind != "int64":
            array[:] = stream
        codes, uniques = pd.factorize(array)
        assert codes.tolist() == ids and uniques.tolist() == ref.symbols
        calls["pandas.factorize"] = lambda: timed(pd.factorize, array)[0]
        calls["pandas.factorize, list"] = lambda: timed(lambda: pd.factorize(array)[0].tolist())[0]
    if pa is not None:
        encoded = pa.array(stream).dictionary_encode()
        assert encoded.indices.to_pylist() == ids
        calls["pyarrow"] = lambda: timed(lambda: pa.array(stream).dictionary_encode())[0]
    return calls


def measure(quick, reps, say):
    tokens, ranks = (QUICK_TOKENS, QUICK_RANKS) if quick else (TOKENS, RANKS)
    say(f"distinct: Zipf streams of {tokens:,} tokens over {ranks:,} ranks")
    _, pd = optional_numpy()
    pa = _pyarrow()
    r = {"tokens": tokens, "ranks": ranks, "times": {},
         "versions": {"pandas": pd and pd.__version__, "pyarrow": pa and pa.__version__}}
    for kind, stream in streams(tokens, ranks).items():
        r["distinct"] = len(set(stream))
        calls = jobs(stream, kind)
        r["times"][kind] = interleave(calls, reps, per=len(stream))
    return r


LABELS = {
    "add_symbols": "`Alphabet().add_symbols(toks)`",
    "dict.fromkeys": "`dict.fromkeys(toks)`: the dict's own insert loop, no indexes",
    "pandas.factorize": "`pandas.factorize(arr)`",
    "pandas.factorize, list": "`pandas.factorize(arr)[0].tolist()`: its codes as a list, as zem gives them",
    "pyarrow": "`pyarrow.array(toks).dictionary_encode()`",
}
KINDS = {"str": "words (str)", "int64": "int64 ids (int; `arr` an int64 ndarray)",
         "tuple": "tuples (int, str)"}
# (kind, the other side, limit): zem's time over the peer's.
TARGETS = [("str", "pandas.factorize", 1.2), ("int64", "pandas.factorize", 1.2), ("tuple", "pandas.factorize", 1.2)]


# What was tried for this stream, measured outside the module (its prototype
# is the scratch branch speed-cli-proto); the module's own figures are above.
NOTES = [
    "Many distinct symbols, where the time goes: on the Zipf stream of 4,000,000 words over 1,000,000 ranks "
    "(510,532 distinct; 3.13t, GIL enabled, 5 alternating rounds, load average 11 to 30 on 15 CPUs), "
    "`dict.fromkeys(toks)` alone, the dict's own insert loop with no index to make, took 1.17 of "
    "`pandas.factorize`'s time: a loop that probes the dict once per token cannot come within 1.2 of pandas, "
    "however tight (the limit's loop, one `PyDict_SetDefaultRef` per token: 1.57 to 2.01). Presizing the "
    "dict saves about 11 ns per new symbol (`dict.fromkeys` of the distinct words from a dict against from a "
    "list), 1% of this stream's time: not worth a private resize.",
    "Tried: a table of the call's own, for a list of exact str tokens (whose hash and equality run no Python "
    "code, so the order of the dict's steps cannot be seen): one pass puts each token in a local open-addressing "
    "table of (hash, first token, local number); then, in order of first appearance, one "
    "`PyDict_SetDefaultRef` per distinct token of the call, the same step as now, gives its index; then the "
    "result list is filled from the local numbers. The dict, the list and their order come out the same "
    "(checked). Measured in two runs against the module's `add_symbols` and pandas: Zipf words 1.14 and 1.22 of "
    "`pandas.factorize`'s time (the module: 1.29 and 1.77), the standard library's words 0.79 and 0.72 "
    "(the module: 1.00 and 1.01). Not in the module yet: it belongs in the batch form of the add step.",
    "Tried in the module's own add path (not kept): the same table ahead of `add_symbols`' loop over an exact "
    "list, for its leading run of exact str tokens, with the add step run once per first occurrence of a chunk "
    "in order of first appearance and the tokens given their first's index (the step's loop takes over at the "
    "first other element, or after a chunk of mostly new tokens). On the Zipf words (3.13t, GIL enabled, 5 "
    "alternating rounds in one process, load average 11 to 17 on 15 CPUs), against the same call on a tuple of "
    "the same tokens, which goes token by token: with chunks of 65,536 tokens (about 40% of a chunk's tokens "
    "are its first occurrences, against 13% over the whole stream) 1.50 of `pandas.factorize`'s time, the "
    "token loop 1.46, no gain; with the whole call as one chunk (4 M tokens, some 100 MB of table and arrays) "
    "1.35, the token loop 1.50; the same with each token's table slot fetched 8 tokens ahead, two runs "
    "(load average 6 to 8): 1.26 and 1.31, the token loop 1.62 and 1.74. Short of 1.2, and only without a bound "
    "on the table's memory: a table of half a million distinct words misses the cache much as the dict does (not "
    "profiled). The standard library's words, few distinct, took 0.73 to 0.77 of pandas' time this way. The "
    "experiment is kept on the scratch branch core-distinct-table.",
]


def target_label(kind, other):
    return f"add_symbols, Zipf {kind} / {other}"


def report(r, w, targets):
    v = r["versions"]
    w("## Many distinct symbols: a Zipf stream\n")
    w(f"{r['tokens']:,} tokens drawn by Zipf's law (s = {ZIPF_S}) from {r['ranks']:,} ranks, "
      f"{r['distinct']:,} of them distinct: as words, as int64 ids and as tuples, each token an object of "
      "its own; `arr` the same as a numpy array (object, or int64 for the ids). Every variant gives zem's "
      f"numbering (checked). pandas {v['pandas'] or 'not installed'}, pyarrow {v['pyarrow'] or 'not installed'}. "
      "Times per token; ratios: `add_symbols`' time over the row's (below 1: zem is faster), per round.\n")
    w("| Symbols | Call | per token | add_symbols / it |")
    w("|---|---|---:|---:|")
    for kind, t in r["times"].items():
        for variant in LABELS:
            if variant in t:
                rel = "" if variant == "add_symbols" else f"{ratio(t, 'add_symbols', variant):.3f}"
                w(f"| {KINDS[kind]} | {LABELS[variant]} | {fmt_time(median(t[variant]))} | {rel} |")
    w("")
    for kind, other, limit in TARGETS:
        t = r["times"][kind]
        if other in t:
            targets.append(Target(target_label(kind, other), ratio(t, "add_symbols", other), limit))
        else:
            targets.append(Target(target_label(kind, other), float("nan"), limit, why=f"not measured: no {other}"))
