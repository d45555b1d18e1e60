"""Benchmark of zem.alphabet against the built-ins it wraps, a pure-Python class and what users pick instead.

Run it with `tools/bench` (add `--quick` for a shorter run). The timing core
(bench/timing.py) runs the variants of each comparison alternately, round after
round, and reports medians of the per-round ratios; absolute times are for
information only. One module per concern: percall (one call against the
built-in under it), workloads (the standard library's words: call by call, in
batch calls, counted, and through the command line), distinct (a Zipf stream of
many distinct words, ints and tuples), scaling (symbols and threads), and
instructions (callgrind, when valgrind is installed).

Writes bench/results.md (a Markdown report) and prints the same text.
"""

import argparse
import gc
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import distinct  # noqa: E402
import instructions  # noqa: E402
import jobs  # noqa: E402
import percall  # noqa: E402
import refcount  # noqa: E402
import scaling  # noqa: E402
import workloads  # noqa: E402
from timing import interpreter_line, machine_line  # noqa: E402

RUN_PY = os.path.abspath(__file__)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, a smaller corpus, up to 10^6 symbols")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--callgrind-jobs", type=int, help="callgrind runs at once (default: the CPUs, up to 12)")
    parser.add_argument("--output", help="the report (default: bench/results.md, with --only jobs results-jobs.md)")
    parser.add_argument("--only", choices=["jobs"], help="only the command line on every core")
    parser.add_argument("--callgrind-child", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--threads-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.callgrind_child:
        kind, name, variant, iterations, most = args.callgrind_child
        instructions.child(kind, name, variant, int(iterations), int(most))
        return 0
    if args.threads_child:
        scaling.threads_child(args.quick)
        return 0

    quick = args.quick
    command = os.environ.get("ZEM_BENCH_COMMAND") or " ".join(["python", "bench/run.py", *sys.argv[1:]])
    started = time.perf_counter()

    def say(*a):
        print(f"[{time.perf_counter() - started:5.0f} s]", *a, file=sys.stderr, flush=True)

    if args.only == "jobs":
        return only_jobs(args, quick, command, started, say)
    r = {}
    r["percall"] = percall.measure(quick, say)

    say("workload: reading the standard library")
    lines, files = workloads.stdlib_lines(1_000_000 if quick else None)
    words = [w for line in lines for w in line]
    r["files"], r["distinct"], r["count"] = files, len(set(words)), len(words)
    say(f"workload: {len(words):,} words from {files} files, call by call")
    r["loops"] = workloads.measure_loops(words, 3 if quick else 5)
    say("workload: batch calls")
    r["batch"] = workloads.measure_batch(words, 5 if quick else 9)
    say("workload: counting")
    r["counting"] = workloads.measure_counting(words, 5 if quick else 9)
    del words
    gc.collect()
    r["zipf"] = distinct.measure(quick, 3 if quick else 5, say)
    gc.collect()
    say("workload: command line")
    r["cli"] = workloads.measure_cli(lines, 3 if quick else 5)
    r["jobs"] = jobs.measure(lines, 2 if quick else 3, quick, say)
    del lines
    gc.collect()

    exponents = [3, 4, 5, 6] if quick else [3, 4, 5, 6, 7]
    say(f"scaling: 10^{exponents[0]} to 10^{exponents[-1]} symbols")
    r["size"] = scaling.measure_size(exponents, quick)
    say("scaling: threads, GIL off")
    r["threads_off"] = scaling.measure_threads(quick, RUN_PY, gil=False)
    say("scaling: threads, GIL on")
    r["threads_on"] = scaling.measure_threads(quick, RUN_PY, gil=True)

    r["instructions"] = None
    if not args.no_callgrind:
        say("instructions: callgrind")
        r["instructions"] = instructions.measure(quick, RUN_PY, workloads.has_batch(), args.callgrind_jobs)

    elapsed = time.perf_counter() - started
    md = report(command, r, elapsed, quick)
    with open(args.output or os.path.join(HERE, "results.md"), "w", encoding="utf-8") as f:
        f.write(md)
    print(md)
    say(f"written: {os.path.relpath(args.output or os.path.join(HERE, 'results.md'))}")
    return 0


NOTES = [
    *percall.NOTES,
    *instructions.NOTES,
    *distinct.NOTES,
    *refcount.NOTES,
]


def report(command, r, elapsed, quick):
    out = []
    w = out.append
    w("# zem.alphabet benchmark\n")
    w(f"- Command: `{command}`")
    w(f"- Interpreter: {interpreter_line()}")
    w(f"- Machine: {machine_line()}")
    w(f"- Run time: {elapsed:.0f} s{' (quick run)' if quick else ''}")
    w(f"- Load average at the end: {os.getloadavg()[0]:.1f}")
    w(f"- Batch methods: {'yes' if workloads.has_batch() else 'not in this build'}\n")
    w("Ratios are medians of per-round ratios, zem and its baselines alternating in one process; "
      "below 1 means zem is faster. Times are medians, for information only. "
      "*floor*: the bare built-in doing the same container work as one bound method call; "
      "*python*: the same class in pure Python with `__slots__` (bench/pyalphabet.py).\n")
    targets = []
    percall.report(r["percall"], w, targets)
    workloads.report_loops(r["loops"], r["files"], r["distinct"], w, targets)
    workloads.report_batch(*r["batch"], r["count"], w, targets)
    workloads.report_counting(r["counting"], w)
    distinct.report(r["zipf"], w, targets)
    workloads.report_cli(*r["cli"], w, targets)
    jobs.report(r["jobs"], w, targets)
    scaling.report_size(r["size"], w)
    scaling.report_threads(r["threads_off"], r["threads_on"], w, targets)
    if r["instructions"] is not None:
        instructions.report(r["instructions"], w, targets)
    w("## Notes\n")
    for note in NOTES:
        w(f"- {note}")
    w("")
    report_targets(targets, w)
    return "\n".join(out)


def only_jobs(args, quick, command, started, say):
    say("workload: reading the standard library")
    lines, _ = workloads.stdlib_lines(1_000_000 if quick else None)
    r = jobs.measure(lines, 2 if quick else 3, quick, say)
    out, targets = [], []
    w = out.append
    w("# zem command line on every core\n")
    w(f"- Command: `{command}`")
    w(f"- Interpreter: {interpreter_line()}")
    w(f"- Machine: {machine_line()}")
    w(f"- Run time: {time.perf_counter() - started:.0f} s{' (quick run)' if quick else ''}\n")
    jobs.report(r, w, targets)
    report_targets(targets, w)
    md = "\n".join(out)
    with open(args.output or os.path.join(HERE, "results-jobs.md"), "w", encoding="utf-8") as f:
        f.write(md)
    print(md)
    return 0


def report_targets(targets, w):
    w("## Targets\n")
    w("| Target | Measured | Limit | Met | Why not |")
    w("|---|---:|---:|---|---|")
    for t in targets:
        value = "-" if math.isnan(t.value) else f"{t.value:.3f}"
        w(f"| {t.label} | {value} | {t.limit_text()} | {'yes' if t.met else 'NO'} | {'' if t.met else t.why} |")
    w("")


if __name__ == "__main__":
    sys.exit(main())
