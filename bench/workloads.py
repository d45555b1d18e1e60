"""Workloads on the real corpus: every word of the interpreter's own standard library.

Three kinds: the per-call loops against the same steps written with a dict and
a list; the batch methods against the map loops and what users pick instead
(pandas.factorize, numpy's uniques[codes]); and the command line against
five-line dict scripts doing the same job on the same files.
"""

import os
import re
import subprocess
import sys
import sysconfig
import tempfile
import time
from array import array
from collections import Counter

from pyalphabet import PyAlphabet
from timing import Alphabet, Target, fmt_time, interleave, median, ratio, timed

WORD = re.compile(r"\w+")


def stdlib_lines(limit=None):
    """The `\\w+` words of each line of the standard library's .py files, line by line."""
    root = sysconfig.get_paths()["stdlib"]
    lines, count, files = [], 0, 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        for name in sorted(filenames):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    words = WORD.findall(line)
                    if words:
                        lines.append(words)
                        count += len(words)
            files += 1
            if limit and count >= limit:
                return lines, files
    return lines, files


def stdlib_words(limit=None):
    lines, files = stdlib_lines(limit)
    words = [w for line in lines for w in line]
    return (words[:limit] if limit else words), files


# ---------------------------------------------------------------------------
# Per-call loops against the same steps inline


def build_zem(words):
    a = Alphabet()
    for w in words:
        a.add_symbol(w)
    return a


def encode_zem(a, words):
    return [a.get_index(w) for w in words]


def decode_zem(a, codes):
    return [a.get_symbol(i) for i in codes]


def build_py(words):
    p = PyAlphabet()
    for w in words:
        p.add_symbol(w)
    return p


def encode_py(p, words):
    return [p.get_index(w) for w in words]


def decode_py(p, codes):
    return [p.get_symbol(i) for i in codes]


# The same steps as the alphabet's methods, written inline with a dict and a list.
def build_steps(words):
    d, lst, n = {}, [], 0
    for w in words:
        if d.setdefault(w, n) == n:
            lst.append(w)
            n += 1
    return d, lst, n


def encode_steps(s, words):
    d = s[0]
    return [d.get(w, -1) for w in words]


def decode_steps(s, codes):
    lst, n = s[1], s[2]
    return [lst[i] if 0 <= i < n else None for i in codes]


# What one writes without the range checks and defaults, for information.
def build_bare(words):
    d, lst = {}, []
    for w in words:
        if w not in d:
            d[w] = len(lst)
            lst.append(w)
    return d, lst


def encode_bare(s, words):
    d = s[0]
    return [d[w] for w in words]


def decode_bare(s, codes):
    lst = s[1]
    return [lst[i] for i in codes]


LOOPS = {
    "zem": (build_zem, encode_zem, decode_zem),
    "steps": (build_steps, encode_steps, decode_steps),
    "bare": (build_bare, encode_bare, decode_bare),
    "python": (build_py, encode_py, decode_py),
}
PHASES = ("build", "encode", "decode")


def measure_loops(words, reps):
    built = {v: fns[0](words) for v, fns in LOOPS.items()}
    codes = encode_zem(built["zem"], words)
    # Every variant must agree on the numbering and round-trip the text.
    assert codes == encode_steps(built["steps"], words) == encode_py(built["python"], words)
    assert decode_zem(built["zem"], codes) == words
    variants = {}
    for v, (build, encode, decode) in LOOPS.items():
        variants[v, "build"] = lambda build=build: timed(build, words)[0]
        variants[v, "encode"] = lambda encode=encode, s=built[v]: timed(encode, s, words)[0]
        variants[v, "decode"] = lambda decode=decode, s=built[v]: timed(decode, s, codes)[0]
    raw = interleave(variants, reps)
    times = {v: {p: raw[v, p] for p in PHASES} for v in LOOPS}
    for v in times:
        times[v]["total"] = [sum(ts) for ts in zip(*(times[v][p] for p in PHASES))]
    return times


def report_loops(times, files, distinct, w, targets):
    w("## Workload: the words of the standard library, call by call\n")
    w(f"Every `\\w+` word of the interpreter's own standard-library .py files ({files} files, "
      f"{distinct:,} distinct words); build with `add_symbol`, encode every word with `get_index`, "
      "decode every index with `get_symbol`. *steps*: the same steps inline with a dict and a list "
      "(`d.setdefault(w, n) == n` then `append`; `d.get(w, -1)`; `l[i] if 0 <= i < n else None`); "
      "*bare*: `if w not in d: d[w] = len(l)`, `d[w]`, `l[i]` (no defaults, no range test), "
      "for information.\n")
    w("| Phase | zem | steps | bare | python | zem / steps | zem / bare | python / zem |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|")
    for phase in (*PHASES, "total"):
        med = {v: median(times[v][phase]) for v in times}
        r = {v: median([z / b for z, b in zip(times["zem"][phase], times[v][phase])]) for v in times}
        w(f"| {phase} | {fmt_time(med['zem'])} | {fmt_time(med['steps'])} | {fmt_time(med['bare'])} "
          f"| {fmt_time(med['python'])} | {r['steps']:.3f} | {r['bare']:.3f} | {1 / r['python']:.2f}x |")
        if phase == "total":
            targets.append(Target("workload total / dict-and-list steps", r["steps"], 1.15))
    w("")


# ---------------------------------------------------------------------------
# Batch methods against map loops, pandas and numpy

BATCH_METHODS = ("add_symbols", "get_indexes", "get_symbols")


def has_batch():
    return all(hasattr(Alphabet, m) for m in BATCH_METHODS)


def has_default():
    """Whether get_indexes takes `default` (older builds do not)."""
    try:
        return has_batch() and Alphabet().get_indexes([], default=0) == []
    except TypeError:
        return False


def optional_numpy():
    """(numpy, pandas), either None when not installed."""
    try:
        import numpy
    except ImportError:
        return None, None
    try:
        import pandas
    except ImportError:
        pandas = None
    return numpy, pandas


def batch_jobs(words):
    """{job: {variant: callable returning seconds}} plus descriptions, all on the same data."""
    np, pd = optional_numpy()
    ref = build_zem(words)
    ids = ref.get_indexes(words) if has_batch() else encode_zem(ref, words)
    d = ref.indexes
    jobs = {"number": {}, "encode": {}, "decode": {}}
    # Numbering: a new alphabet each round, handed back so it is freed after the clock stops.
    if has_batch():
        jobs["number"]["add_symbols"] = lambda: timed(lambda: (a := Alphabet(), a.add_symbols(words)))[0]
    jobs["number"]["map add_symbol"] = lambda: timed(lambda: (a := Alphabet(), list(map(a.add_symbol, words))))[0]
    jobs["encode"]["map get_index"] = lambda: timed(lambda: list(map(ref.get_index, words)))[0]
    jobs["encode"]["map d.__getitem__"] = lambda: timed(lambda: list(map(d.__getitem__, words)))[0]
    jobs["decode"]["map get_symbol"] = lambda: timed(lambda: list(map(ref.get_symbol, ids)))[0]
    ids_q = array("q", ids)
    if has_batch():
        jobs["encode"]["get_indexes"] = lambda: timed(ref.get_indexes, words)[0]
    if has_default():
        # One token in eight unknown: -1 for each against a given default.
        mixed = [w if i % 8 else f"{w}\x00" for i, w in enumerate(words)]
        jobs["encode"]["get_indexes, 1/8 unknown"] = lambda: timed(ref.get_indexes, mixed)[0]
        jobs["encode"]["get_indexes default=, 1/8 unknown"] = lambda: timed(
            lambda: ref.get_indexes(mixed, default=0))[0]
        assert ref.get_indexes(mixed, default=0) == [i if k % 8 else 0 for k, i in enumerate(ids)]
    if has_batch():
        jobs["decode"]["get_symbols"] = lambda: timed(ref.get_symbols, ids)[0]
        jobs["decode"]["get_symbols array('q')"] = lambda: timed(ref.get_symbols, ids_q)[0]
    if np is not None:
        objs = np.array(words, dtype=object)
        uniques = np.array(ref.symbols, dtype=object)
        codes = np.array(ids, dtype=np.int64)
        codes32 = codes.astype(np.int32)
        if pd is not None:
            jobs["number"]["pandas.factorize"] = lambda: timed(pd.factorize, objs)[0]
        jobs["decode"]["uniques[codes]"] = lambda: timed(uniques.__getitem__, codes)[0]
        jobs["decode"]["uniques[codes].tolist()"] = lambda: timed(lambda: uniques[codes].tolist())[0]
        jobs["decode"]["uniques[codes32]"] = lambda: timed(uniques.__getitem__, codes32)[0]
        if has_batch():
            jobs["decode"]["get_symbols int64 ndarray"] = lambda: timed(ref.get_symbols, codes)[0]
            jobs["decode"]["get_symbols int32 ndarray"] = lambda: timed(ref.get_symbols, codes32)[0]
            # Same answers as the loops, or the comparison means nothing.
            assert ref.get_symbols(codes) == ref.get_symbols(codes32) == words
            if pd is not None:
                fcodes, funiques = pd.factorize(objs)
                assert fcodes.tolist() == ids and funiques.tolist() == ref.symbols
    if has_batch():
        assert Alphabet().add_symbols(words) == ids
        assert ref.get_symbols(ids) == ref.get_symbols(ids_q) == words
    return jobs, np, pd


def measure_batch(words, reps):
    jobs, np, pd = batch_jobs(words)
    times = {}
    for job, variants in jobs.items():
        times[job] = interleave(variants, reps, per=len(words))
    versions = {"numpy": np and np.__version__, "pandas": pd and pd.__version__}
    return times, versions


# job: (zem calls, the map loop, what users pick instead, other baselines)
BATCH_ROWS = {
    "number": (["add_symbols"], "map add_symbol", "pandas.factorize", []),
    "encode": (["get_indexes", "get_indexes, 1/8 unknown", "get_indexes default=, 1/8 unknown"], "map get_index",
               "map d.__getitem__", []),
    "decode": (["get_symbols", "get_symbols array('q')", "get_symbols int64 ndarray", "get_symbols int32 ndarray"],
               "map get_symbol", "uniques[codes]", ["uniques[codes].tolist()", "uniques[codes32]"]),
}
BATCH_TARGETS = [
    ("number", "add_symbols", "pandas.factorize", 0.8, "add_symbols / pandas.factorize"),
    ("number", "add_symbols", "map add_symbol", 0.65, "add_symbols / list(map(a.add_symbol, toks))"),
    ("encode", "get_indexes", "map get_index", 0.6, "get_indexes / list(map(a.get_index, toks))"),
    ("encode", "get_indexes default=, 1/8 unknown", "get_indexes, 1/8 unknown", 1.05,
     "get_indexes(toks, default=0) / get_indexes(toks), one token in eight unknown"),
    ("decode", "get_symbols", "map get_symbol", 0.4, "get_symbols / list(map(a.get_symbol, ids))"),
    ("decode", "get_symbols", "uniques[codes]", 1.5, "get_symbols (list) / numpy uniques[codes]"),
    ("decode", "get_symbols int64 ndarray", "uniques[codes]", 0.6,
     "get_symbols (int64 ndarray) / numpy uniques[codes]"),
    ("decode", "get_symbols int32 ndarray", "uniques[codes32]", 0.6,
     "get_symbols (int32 ndarray) / numpy uniques[codes32]"),
    ("decode", "get_symbols int64 ndarray", "uniques[codes].tolist()", 1.0,
     "get_symbols (int64 ndarray) / numpy uniques[codes].tolist()"),
]
LABELS = {
    "add_symbols": "`Alphabet().add_symbols(toks)`",
    "map add_symbol": "`list(map(Alphabet().add_symbol, toks))`",
    "pandas.factorize": "`pandas.factorize(objs)` (object ndarray)",
    "get_indexes": "`a.get_indexes(toks)`",
    "get_indexes, 1/8 unknown": "`a.get_indexes(mixed)` (one token in eight unknown)",
    "get_indexes default=, 1/8 unknown": "`a.get_indexes(mixed, default=0)`",
    "map get_index": "`list(map(a.get_index, toks))`",
    "map d.__getitem__": "`list(map(d.__getitem__, toks))`",
    "get_symbols": "`a.get_symbols(ids)` (list)",
    "map get_symbol": "`list(map(a.get_symbol, ids))`",
    "uniques[codes]": "`uniques[codes]` (object and int64 ndarrays)",
    "uniques[codes].tolist()": "`uniques[codes].tolist()`",
    "get_symbols array('q')": "`a.get_symbols(array('q', ids))`",
    "get_symbols int64 ndarray": "`a.get_symbols(codes)` (int64 ndarray)",
    "get_symbols int32 ndarray": "`a.get_symbols(codes32)` (int32 ndarray)",
    "uniques[codes32]": "`uniques[codes32]` (int32 ndarray)",
}


def report_batch(times, versions, count, w, targets):
    w("## Workload: whole token lists in one call\n")
    w(f"The same {count:,} words as one list `toks`, their indexes `ids`; `a` is the alphabet of "
      "all of them, `d` its dict, `objs`, `uniques` and `codes` the same as numpy arrays. Every "
      "variant gives the same numbering (checked). "
      f"numpy {versions['numpy'] or 'not installed'}, pandas {versions['pandas'] or 'not installed'}, "
      "installed for the benchmark only. Times per token. The ratios are the zem call's time over "
      "the map loop's and over what users pick instead (`pandas.factorize`, `list(map(d.__getitem__, "
      "toks))`, `uniques[codes]`), per round.\n")
    if not has_batch():
        w("This build of the module has no batch methods; the baselines alone are shown.\n")
    w("| Job | Call | per token | / map loop | / users' pick |")
    w("|---|---|---:|---:|---:|")
    for job, (calls, loop, pick, others) in BATCH_ROWS.items():
        t = times[job]
        for v in calls:
            if v in t:
                r1 = f"{ratio(t, v, loop):.3f}"
                r2 = f"{ratio(t, v, pick):.3f}" if pick in t else "-"
                w(f"| {job} | {LABELS[v]} | {fmt_time(median(t[v]))} | {r1} | {r2} |")
        for v in (loop, pick, *others):
            if v in t:
                w(f"| {job} | {LABELS[v]} | {fmt_time(median(t[v]))} | | |")
    w("")
    for job, batch, base, limit, label in BATCH_TARGETS:
        t = times[job]
        if batch in t and base in t:
            targets.append(Target(label, ratio(t, batch, base), limit))
        else:
            missing = batch if batch not in t else base
            targets.append(Target(label, float("nan"), limit, why=f"not measured: {missing} not available"))


# ---------------------------------------------------------------------------
# Counting tokens: the ways zem.vocab could tally them, against numbering alone


def counting_jobs(words):
    """{variant: callable returning seconds}: numbering alone, and each way to count as well."""
    def number():
        a = Alphabet()
        a.add_symbols(words)
        return a

    def number_and_count():
        a = Alphabet()
        a.add_symbols(words)
        return a, Counter(words)

    def count_indexes():
        a = Alphabet()
        return a, Counter(a.add_symbols(words))

    # Every way gives the same counts, and a Counter's keys come in the alphabet's order.
    tally, (a, by_index) = Counter(words), count_indexes()
    assert list(tally) == a.symbols == number().symbols
    assert [tally[s] for s in a.symbols] == [by_index[i] for i in range(a.length)]
    fns = {"add_symbols": number, "Counter": lambda: Counter(words),
           "add_symbols + Counter": number_and_count, "Counter of indexes": count_indexes}
    return {v: (lambda fn=fn: timed(fn)[0]) for v, fn in fns.items()}


def measure_counting(words, reps):
    return interleave(counting_jobs(words), reps, per=len(words))


COUNTING_LABELS = {
    "add_symbols": "`Alphabet().add_symbols(toks)`: numbering alone, as plain `zem vocab` does",
    "Counter": "`Counter(toks)`: the tally alone, its keys in order of first appearance (zem.vocab's choice)",
    "add_symbols + Counter": "`a.add_symbols(toks)` and `Counter(toks)`",
    "Counter of indexes": "`Counter(a.add_symbols(toks))`: the batch call, then a tally of its indices",
}


def report_counting(times, w):
    w("## Counting tokens\n")
    w("The same words, counted the ways `zem.vocab.build` could count them, against numbering them "
      "alone. A dict keeps its keys in order of first insertion, so `Counter(toks)` alone gives "
      "the counts and the order of first appearance; the alphabet is then built from its keys, "
      "once per distinct token. Times per token; ratios per round.\n")
    w("| Call | per token | / add_symbols |")
    w("|---|---:|---:|")
    for v, label in COUNTING_LABELS.items():
        w(f"| {label} | {fmt_time(median(times[v]))} | {ratio(times, v, 'add_symbols'):.3f} |")
    w("")


# ---------------------------------------------------------------------------
# The command line against five-line dict scripts

# The alphabet file is a vocabulary, one symbol per line, so the scripts read
# and write the very files the command does.
SCRIPTS = {
    "vocab": """\
import sys
d = {}
for line in open(sys.argv[1], encoding="utf-8"):
    for w in line.split(): d.setdefault(w, len(d))
open(sys.argv[2], "w", encoding="utf-8", newline="\\n").write("".join([w + "\\n" for w in d]))
""",
    "encode": """\
import sys
d = {w: i for i, w in enumerate(open(sys.argv[1], encoding="utf-8", newline="\\n").read().split("\\n")[:-1])}
out = sys.stdout
for line in open(sys.argv[2], encoding="utf-8"):
    out.write(" ".join([str(d.get(w, -1)) for w in line.split()]) + "\\n")
""",
    "decode": """\
import sys
syms = open(sys.argv[1], encoding="utf-8", newline="\\n").read().split("\\n")[:-1]
out = sys.stdout
for line in open(sys.argv[2], encoding="utf-8"):
    out.write(" ".join([syms[int(i)] for i in line.split()]) + "\\n")
""",
}


def cli_setup(lines, tmp):
    """Writes the corpus, its alphabet, its dict and its index file; returns the commands to compare."""
    corpus = os.path.join(tmp, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        for line in lines:
            f.write(" ".join(line) + "\n")
    py = sys.executable
    for job, src in SCRIPTS.items():
        with open(os.path.join(tmp, f"{job}.py"), "w") as f:
            f.write(src)
    p = lambda name: os.path.join(tmp, name)  # noqa: E731
    zem = [py, "-m", "zem"]
    subprocess.run([*zem, "vocab", "--no-progress", "-o", p("words.zem"), corpus], check=True, cwd=tmp)
    with open(p("corpus.idx"), "w") as out:
        subprocess.run([*zem, "encode", "--no-progress", "-a", p("words.zem"), corpus], check=True,
                       stdout=out, cwd=tmp)
    one = ["-j", "1"]
    vocab, encode = [*zem, "vocab", "--no-progress"], [*zem, "encode", "--no-progress"]
    decode = [*zem, "decode", "--no-progress"]
    return {
        "vocab": {"zem": [*vocab, "-o", p("out.zem"), corpus],
                  "zem -j 1": [*vocab, *one, "-o", p("out-1.zem"), corpus],
                  "dict script": [py, p("vocab.py"), corpus, p("out.dict")]},
        "encode": {"zem": [*encode, "-a", p("words.zem"), corpus],
                   "zem -j 1": [*encode, *one, "-a", p("words.zem"), corpus],
                   "dict script": [py, p("encode.py"), p("words.zem"), corpus]},
        "decode": {"zem": [*decode, "-a", p("words.zem"), p("corpus.idx")],
                   "zem -j 1": [*decode, *one, "-a", p("words.zem"), p("corpus.idx")],
                   "dict script": [py, p("decode.py"), p("words.zem"), p("corpus.idx")]},
        # Numbering as it encodes, from no alphabet, against encoding with the finished one.
        "encode --add": {"zem -j 1": [*encode, "--add", *one, "-a", p(ADDED), corpus],
                         "encode -j 1": [*encode, *one, "-a", p("words.zem"), corpus]},
    }


# The alphabet that `zem encode --add` starts afresh on each run, and what
# each vocab variant writes in place of its standard output.
ADDED = "added.zem"
WRITTEN = {("vocab", "zem"): "out.zem", ("vocab", "zem -j 1"): "out-1.zem", ("vocab", "dict script"): "out.dict"}


def _run(cmd, cwd, out):
    # The working directory is not the source tree, whose zem/ holds no compiled module.
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.PIPE)
    t = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{proc.stderr.decode(errors='replace')[-2000:]}")
    return t


def measure_cli(lines, reps):
    with tempfile.TemporaryDirectory(prefix="zem-bench-") as tmp:
        commands = cli_setup(lines, tmp)
        outputs = {}
        times = {}
        load = os.getloadavg()[0]
        for job, variants in commands.items():
            calls = {}
            for v, cmd in variants.items():
                path = os.path.join(tmp, f"{job}-{v}.out".replace(" ", "-"))
                outputs[job, v] = os.path.join(tmp, WRITTEN.get((job, v), path))
                calls[v] = lambda cmd=cmd, path=path: _run_fresh(cmd, tmp, path)
            times[job] = interleave(calls, reps)
        # Every variant of a job must have written the same text.
        for job, variants in commands.items():
            texts = set()
            for v in variants:
                with open(outputs[job, v], "rb") as f:
                    texts.add(f.read())
            assert len(texts) == 1, f"the variants of zem {job} disagree"
        size = os.path.getsize(os.path.join(tmp, "corpus.txt"))
        options = _measure_vocab_options(lines, tmp, reps)
    from zem._parallel import default_jobs
    return {"times": times, "jobs": default_jobs(), "load": (load, os.getloadavg()[0])}, size, options


def _run_fresh(cmd, cwd, path):
    added = os.path.join(cwd, ADDED)
    if os.path.exists(added):
        os.unlink(added)
    return _run_to(cmd, cwd, path)


# A vocabulary option against plain `zem vocab`: (label, the option's arguments).
VOCAB_OPTIONS = [("--min-count 2", ["--min-count", "2"])]


def _measure_vocab_options(lines, tmp, reps):
    corpus = os.path.join(tmp, "corpus.txt")
    zem = [sys.executable, "-m", "zem", "vocab", "--no-progress"]
    calls = {"vocab": lambda: _run([*zem, "-o", os.path.join(tmp, "plain.zem"), corpus], tmp, subprocess.DEVNULL)}
    for label, extra in VOCAB_OPTIONS:
        out = os.path.join(tmp, f"{label.strip('-').replace(' ', '-')}.zem")
        calls[label] = lambda extra=extra, out=out: _run([*zem, *extra, "-o", out, corpus], tmp, subprocess.DEVNULL)
    times = interleave(calls, reps)
    # What --min-count 2 kept: the words seen twice or more, in order of first appearance.
    counts = Counter(w for line in lines for w in line)
    with open(os.path.join(tmp, "min-count-2.zem"), encoding="utf-8", newline="\n") as f:
        assert f.read() == "".join(w + "\n" for w, n in counts.items() if n >= 2), "zem vocab --min-count 2 is wrong"
    return times


def _run_to(cmd, cwd, path):
    with open(path, "wb") as out:
        return _run(cmd, cwd, out)


# Each -j 1 row's limit against the dict script; --add's against encode at -j 1.
ONE_JOB_LIMITS = {"vocab": 0.75, "encode": 0.8, "decode": 0.8}
ADD_LIMIT = 1.15


def report_cli(measured, size, options, w, targets):
    times, jobs = measured["times"], measured["jobs"]
    w("## Command line against a dict script\n")
    w(f"`zem vocab`, `zem encode` and `zem decode` on the corpus as a text file ({size / 2**20:.1f} MiB, "
      "one source line per line, its words separated by spaces), each against a five-line script "
      "with a dict doing the same job on the same files (below; the encode and decode scripts read the "
      "vocabulary file `zem vocab` wrote); whole processes, start-up included, output to a file, run "
      f"alternately, at the default -j ({jobs} here: the CPUs the process may use) and at -j 1. Every "
      "variant's output (the vocabulary file for vocab) is checked to be the same. "
      f"Load average {measured['load'][0]:.1f} before, {measured['load'][1]:.1f} after.\n")
    w("| Command | -j | zem | dict script | zem / script |")
    w("|---|---:|---:|---:|---:|")
    for job in ONE_JOB_LIMITS:
        t = times[job]
        for v, shown in (("zem", jobs), ("zem -j 1", 1)):
            r = ratio(t, v, "dict script")
            w(f"| `zem {job}` | {shown} | {fmt_time(median(t[v]))} | {fmt_time(median(t['dict script']))} | {r:.3f} |")
        targets.append(Target(f"zem {job} / dict script", ratio(t, "zem", "dict script"), 0.8))
        targets.append(Target(f"zem {job} -j 1 / dict script", ratio(t, "zem -j 1", "dict script"),
                              ONE_JOB_LIMITS[job]))
    w("")
    t = times["encode --add"]
    r = ratio(t, "zem -j 1", "encode -j 1")
    w(f"`zem encode --add -j 1` from no alphabet against `zem encode -j 1` with the finished one, on the same "
      f"file, alternately (same output, checked): {fmt_time(median(t['zem -j 1']))} against "
      f"{fmt_time(median(t['encode -j 1']))}, ratio {r:.3f}.\n")
    targets.append(Target("zem encode --add -j 1 / zem encode -j 1", r, ADD_LIMIT))
    for job, src in SCRIPTS.items():
        w(f"<details><summary>{job} script</summary>\n\n```python\n{src}```\n</details>\n")
    w("Building with options, against plain `zem vocab` on the same corpus, alternately "
      "(what `--min-count 2` keeps is checked):\n")
    w("| Command | time | / plain `zem vocab` |")
    w("|---|---:|---:|")
    w(f"| `zem vocab` | {fmt_time(median(options['vocab']))} | |")
    for label, _ in VOCAB_OPTIONS:
        r = ratio(options, label, "vocab")
        w(f"| `zem vocab {label}` | {fmt_time(median(options[label]))} | {r:.3f} |")
        targets.append(Target(f"zem vocab {label} / zem vocab", r, 1.3))
    w("")
