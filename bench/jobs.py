"""The command line on every core: `-j N` against `-j 1`, and zem against a tokenizer library.

Three parts: each command at -j 1/2/4/8 on the corpus file four times over
(the corpus once in a quick run), where the workers have work enough to pay
for the start that no -j shares out (whole processes, alternately); `zem
encode` at its default -j against a script on the tokenizer library (Rust,
every core) on the corpus ten times over; and the int-to-text step of
encode, the numerals table against `repr`, in process.
"""

import os
import subprocess
import sys
import tempfile
from itertools import repeat

from timing import Alphabet, Target, fmt_time, interleave, median, ratio, timed, usable_cpus
from workloads import _run_to

JOB_COUNTS = (1, 2, 4, 8)
COPIES = 10
# The -j rows' input: the corpus this many times over (once in a quick run).
JOBS_COPIES = 4

# The tokenizer library's word-level model on the alphabet file, its whitespace
# split, a batch of lines at a time (spread over every core by the library),
# the indices joined as zem writes them.
TOKENIZER_SCRIPT = """\
import sys
from tokenizers import Tokenizer, models, pre_tokenizers
syms = open(sys.argv[1], encoding="utf-8", newline="\\n").read().split("\\n")[:-1]
tok = Tokenizer(models.WordLevel({w: i for i, w in enumerate(syms)}, unk_token=syms[0]))
tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
tok = tok.compile() if hasattr(tok, "compile") else tok  # 1.0 encodes through a compiled form
out = sys.stdout
with open(sys.argv[2], encoding="utf-8") as f:
    while lines := f.readlines(1 << 22):
        done = tok.encode_batch(lines, add_special_tokens=False)
        out.write("".join([" ".join(map(str, e.ids)) + "\\n" for e in done]))
"""


def tokenizer_python():
    """The interpreter that has the tokenizer library (tools/bench makes its venv), or None."""
    py = os.environ.get("ZEM_BENCH_TOKENIZER_PYTHON")
    if not py:
        return None
    ok = subprocess.run([py, "-c", "import tokenizers"], capture_output=True).returncode == 0
    return py if ok else None


def _version(py):
    out = subprocess.run([py, "-c", "import sys, tokenizers; print(sys.version.split()[0], tokenizers.__version__)"],
                         capture_output=True, text=True)
    return out.stdout.split()


def measure(lines, reps, quick, say):
    cores = usable_cpus()
    r = {"cores": cores, "counts": [j for j in JOB_COUNTS if j <= max(cores, 1)] or [1]}
    with tempfile.TemporaryDirectory(prefix="zem-bench-jobs-") as tmp:
        p = lambda name: os.path.join(tmp, name)  # noqa: E731
        with open(p("corpus.txt"), "w", encoding="utf-8") as f:
            for line in lines:
                f.write(" ".join(line) + "\n")
        zem = [sys.executable, "-m", "zem"]
        subprocess.run([*zem, "vocab", "--no-progress", "-o", p("words.zem"), p("corpus.txt")], check=True, cwd=tmp)
        r["copies"] = 1 if quick else JOBS_COPIES
        _copies(p("corpus.txt"), p("jobs.txt"), r["copies"])
        with open(p("jobs.idx"), "wb") as out:
            subprocess.run([*zem, "encode", "--no-progress", "-a", p("words.zem"), p("jobs.txt")], check=True,
                           stdout=out, cwd=tmp)
        r["size"] = os.path.getsize(p("jobs.txt"))
        say(f"jobs: -j N against -j 1 on the corpus x{r['copies']}")
        load = os.getloadavg()[0]
        r["speedup"] = _measure_jobs(zem, p, tmp, r["counts"], reps)
        r["load"] = (load, os.getloadavg()[0])
        say("jobs: the numerals table")
        r["numerals"] = _measure_numerals(lines, p("words.zem"), 3 if quick else 7)
        py = tokenizer_python()
        r["tokenizer"] = None
        if py is not None:
            say(f"jobs: zem encode against the tokenizer library on the corpus x{COPIES}")
            r["tokenizer"] = _measure_tokenizer(zem, py, p, tmp, 2 if quick else 3)
    return r


def _copies(source, target, copies):
    with open(source, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        for _ in range(copies):
            f.write(data)


def _job_commands(zem, p):
    add = p("added.zem")
    return {
        "vocab": (lambda j: [*zem, "vocab", "--no-progress", "-j", str(j), "-o", p(f"v{j}.zem"), p("jobs.txt")],
                  None),
        "encode": (lambda j: [*zem, "encode", "--no-progress", "-j", str(j), "-a", p("words.zem"), p("jobs.txt")],
                   None),
        "encode --add": (lambda j: [*zem, "encode", "--add", "--no-progress", "-j", str(j), "-a", add,
                                    p("jobs.txt")], add),
        "decode": (lambda j: [*zem, "decode", "--no-progress", "-j", str(j), "-a", p("words.zem"), p("jobs.idx")],
                   None),
    }


def _measure_jobs(zem, p, tmp, counts, reps):
    speedup = {}
    for job, (command, fresh) in _job_commands(zem, p).items():
        calls = {}
        for j in counts:
            def call(j=j, command=command, fresh=fresh, job=job):
                if fresh is not None and os.path.exists(fresh):
                    os.unlink(fresh)  # --add starts the alphabet each time
                return _run_to(command(j), tmp, p(f"{job.replace(' ', '')}-{j}.out"))
            calls[j] = call
        times = interleave(calls, reps)
        # Every -j wrote what -j 1 wrote.
        with open(p(f"{job.replace(' ', '')}-1.out"), "rb") as f:
            first = f.read()
        for j in counts[1:]:
            with open(p(f"{job.replace(' ', '')}-{j}.out"), "rb") as f:
                assert f.read() == first, f"zem {job} -j {j} differs from -j 1"
        speedup[job] = {j: ratio(times, 1, j) for j in counts}
        speedup[job]["time1"] = median(times[1])
    return speedup


def _measure_numerals(lines, alphabet_path, reps):
    with open(alphabet_path, encoding="utf-8", newline="\n") as f:
        a = Alphabet()
        a.add_symbols(f.read().split("\n")[:-1])
    per_line = list(map(a.get_indexes, lines))
    table = [*map(str, range(a.length)), "-1"]
    numeral = table.__getitem__

    def with_repr():
        return "\n".join(map(" ".join, map(map, repeat(repr), per_line)))

    def with_table():
        return "\n".join(map(" ".join, map(map, repeat(numeral), per_line)))

    assert with_repr() == with_table()
    times = interleave({"repr": lambda: timed(with_repr)[0], "table": lambda: timed(with_table)[0]}, reps)
    build = timed(lambda: [*map(str, range(a.length)), "-1"])[0]
    return {"ratio": ratio(times, "table", "repr"), "repr": median(times["repr"]), "table": median(times["table"]),
            "build": build, "symbols": a.length, "tokens": sum(map(len, per_line))}


def _measure_tokenizer(zem, py, p, tmp, reps):
    _copies(p("corpus.txt"), p("corpus10.txt"), COPIES)
    with open(p("tokenize.py"), "w") as f:
        f.write(TOKENIZER_SCRIPT)
    calls = {
        "zem": lambda: _run_to([*zem, "encode", "--no-progress", "-a", p("words.zem"), p("corpus10.txt")], tmp,
                               p("zem10.out")),
        "zem -j 1": lambda: _run_to([*zem, "encode", "--no-progress", "-j", "1", "-a", p("words.zem"),
                                     p("corpus10.txt")], tmp, p("zem10-1.out")),
        "tokenizer": lambda: _run_to([py, p("tokenize.py"), p("words.zem"), p("corpus10.txt")], tmp, p("tok10.out")),
    }
    times = interleave(calls, reps)
    with open(p("zem10.out"), "rb") as a, open(p("tok10.out"), "rb") as b:
        assert a.read() == b.read(), "zem encode and the tokenizer script disagree"
    return {"times": times, "size": os.path.getsize(p("corpus10.txt")), "ratio": ratio(times, "zem", "tokenizer"),
            "ratio1": ratio(times, "zem -j 1", "tokenizer"), "versions": _version(py)}


def report(r, w, targets):
    cores, counts = r["cores"], r["counts"]
    w("## Command line on every core: `-j N`\n")
    times = "once" if r["copies"] == 1 else f"{r['copies']} times over"
    w(f"Each command on the corpus file {times} ({r['size'] / 2**20:.1f} MiB) at `-j 1` and at `-j N`, whole "
      f"processes run alternately, output to a file and checked to be the same at every N; speed-up: "
      f"the time at `-j 1` over the time at `-j N`, median of per-round ratios. The machine has "
      f"{cores} usable cores (other work shares them: load average {r['load'][0]:.1f} before, "
      f"{r['load'][1]:.1f} after). Target: at least 0.6 x N for N up to the cores.\n")
    w("| Command | -j 1 | " + " | ".join(f"-j {j}" for j in counts[1:]) + " |")
    w("|---|---:|" + "---:|" * len(counts[1:]))
    for job, sp in r["speedup"].items():
        w(f"| `zem {job}` | {fmt_time(sp['time1'])} | " + " | ".join(f"{sp[j]:.2f}x" for j in counts[1:]) + " |")
        for j in counts[1:]:
            if j <= cores:
                targets.append(Target(f"zem {job} -j {j}: speed-up ({cores} cores)", sp[j], 0.6 * j,
                                      at_least=True, why="the main process's share (reading, merging, writing) "
                                      "and the other work on the machine"))
    w("")
    n = r["numerals"]
    w(f"Encode's int-to-text step: the indices of the corpus ({n['tokens']:,} tokens, {n['symbols']:,} symbols) "
      f"joined line by line through a table of numerals against `repr` of each int: "
      f"{fmt_time(n['table'])} against {fmt_time(n['repr'])}, ratio {n['ratio']:.3f} "
      f"(building the table once: {fmt_time(n['build'])}).\n")
    # Worth having where it is cheaper than the conversion it replaces.
    targets.append(Target("encode's numerals: table / repr", n["ratio"], 1.0))
    t = r["tokenizer"]
    if t is None:
        w("The tokenizer library is not installed for the benchmark (tools/bench puts it in a venv of its "
          "own): no comparison.\n")
        return
    py_version, tok_version = (t["versions"] + ["?", "?"])[:2]
    w(f"`zem encode` against a script on the tokenizer library (`tokenizers` {tok_version}: its word-level "
      f"model on zem's alphabet file, whitespace split, batches of lines over every core) on the corpus "
      f"{COPIES} times over ({t['size'] / 2**20:.0f} MiB), alternately, outputs checked to be equal. The "
      f"library has no wheel for the free-threaded interpreter: its script runs on CPython {py_version} "
      "with the GIL; zem on the benchmark's interpreter.\n")
    w("| Command | time | / tokenizer script |")
    w("|---|---:|---:|")
    w(f"| `zem encode` (default -j) | {fmt_time(median(t['times']['zem']))} | {t['ratio']:.3f} |")
    w(f"| `zem encode -j 1` | {fmt_time(median(t['times']['zem -j 1']))} | {t['ratio1']:.3f} |")
    w(f"| tokenizer script | {fmt_time(median(t['times']['tokenizer']))} | |")
    w("")
    w(f"<details><summary>tokenizer script</summary>\n\n```python\n{TOKENIZER_SCRIPT}```\n</details>\n")
    targets.append(Target(f"zem encode / tokenizer script, corpus x{COPIES}", t["ratio"], 1.0))
    targets.append(Target(f"zem encode -j 1 / tokenizer script, corpus x{COPIES}", t["ratio1"], 1.0))
