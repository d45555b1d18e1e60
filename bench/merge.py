"""The merge rule at work: `zem -j N` against `-j 1`, and zem.dask on 1, 2, 4 and 8 local workers.

    python bench/merge.py [--quick] [--no-jobs] [--no-cluster] [--reps N] [--out FILE]

Two inputs, written here: the interpreter's standard library ten times over
(the corpus x10) and a Zipf-shaped text of 12 M tokens (seeded). Each command
runs as a whole process, the -j values alternating within each repetition;
the figure is the ratio of -j 1's time to -j N's (the best of the
repetitions). The cluster rows start a distributed.LocalCluster of worker
processes (one thread each) for each size, all at once, the sizes taking
turns within each repetition, and time zem.dask.build over the input's
files (the workers read them) and zem.dask.encode over the same files (the
lines of each encoded where it was read); the figure is the speed-up over
one worker. Where dask.dataframe
imports, the same clusters also time dask's own numbering of the same files
(`categorize`, `astype("category")`), reported as zem's time over dask's.
Load average is printed with the figures: the machine is shared.

The dask rows need dask.dataframe, whose pandas and pyarrow must come as
wheels (the newest with one for the interpreter): the test venv has them
where they do (tools/bootstrap venv); or in a venv of their own, zem
installed into it:

    python3.13t -m venv .venv-bench-dask
    .venv-bench-dask/bin/pip install --only-binary numpy,pandas,pyarrow "dask[dataframe]" distributed
    .venv-bench-dask/bin/pip install .
    .venv-bench-dask/bin/python bench/merge.py --no-jobs --out FILE
"""

import argparse
import glob
import os
import random
import subprocess
import sys
import sysconfig
import tempfile
import time

JOBS = (1, 2, 4, 8)
WORKERS = (1, 2, 4, 8)
COMMANDS = {
    "vocab": ["vocab", "-o", "{out}.zem"],
    "vocab --min-count 2 --counts": ["vocab", "--min-count", "2", "--counts", "{out}.tsv", "-o", "{out}.zem"],
    "encode --add": ["encode", "--add", "-a", "{out}.zem"],
}


def corpus(path, copies):
    texts = []
    for name in sorted(glob.glob(sysconfig.get_paths()["stdlib"] + "/**/*.py", recursive=True)):
        try:
            with open(name, encoding="utf-8") as f:
                texts.append(f.read())
        except (OSError, UnicodeDecodeError):
            pass
    text = "".join(texts)
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(copies):
            f.write(text)


def zipf(path, tokens, ranks):
    rng = random.Random(1)
    drawn = rng.choices(range(ranks), weights=[1 / (r + 1) for r in range(ranks)], k=tokens)
    with open(path, "w") as f:
        for i in range(0, tokens, 12):
            f.write(" ".join(f"t{t:x}" for t in drawn[i : i + 12]) + "\n")
    return len(set(drawn))


def split(path, parts):
    """The file as `parts` files of whole lines, for the workers to read."""
    with open(path, "rb") as f:
        data = f.read()
    names, at = [], 0
    for k in range(parts):
        end = len(data) if k == parts - 1 else data.index(b"\n", (k + 1) * len(data) // parts) + 1
        names.append(f"{path}.{k:03d}")
        with open(names[-1], "wb") as f:
            f.write(data[at:end])
        at = end
    return names


def timed_command(args, cwd):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-W", "ignore", "-m", "zem", *args], check=True, cwd=cwd,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def jobs_rows(inputs, reps, cwd):
    rows = []
    for label, path in inputs.items():
        for command, template in COMMANDS.items():
            best = {}
            for _ in range(reps):
                for j in JOBS:
                    out = os.path.join(cwd, f"j{j}")
                    if command == "encode --add" and os.path.exists(out + ".zem"):
                        os.remove(out + ".zem")
                    args = [a.format(out=out) for a in template]
                    t = timed_command([*args, "--no-progress", "-j", str(j), path], cwd)
                    best[j] = min(best.get(j, t), t)
            same = all(_same(os.path.join(cwd, f"j{j}"), os.path.join(cwd, "j1")) for j in JOBS)
            rows.append((label, command, {j: best[1] / best[j] for j in JOBS}, best[1], same))
            print(rows[-1], os.getloadavg(), flush=True)
    return rows


def _same(a, b):
    for ext in (".zem", ".tsv"):
        if os.path.exists(b + ext):
            with open(a + ext, "rb") as x, open(b + ext, "rb") as y:
                if x.read() != y.read():
                    return False
    return True


def cluster_rows(inputs, reps):
    """Every cluster size started at once and idle but for its turn: each repetition runs
    every call on every size in turn, so that the machine's load falls on all sizes alike."""
    import contextlib

    import distributed

    rows = []
    times = {}
    with contextlib.ExitStack() as stack:
        clients = {}
        for n in WORKERS:
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=40))
            clients[n] = stack.enter_context(distributed.Client(cluster, set_as_default=False))
        for _ in range(reps):
            for label, parts in inputs.items():
                for n, client in clients.items():
                    with client.as_current():
                        _time_calls(label, parts, n, times)
                    print(label, n, {k[1]: round(t, 2) for k, t in times.items() if k[0] == label and k[2] == n},
                          os.getloadavg(), flush=True)
    for label in inputs:
        for what in ("build", "encode"):
            one = times[(label, what, 1)]
            rows.append((label, what, {n: one / times[(label, what, n)] for n in WORKERS}, one))
    return rows, times


def _time_calls(label, parts, n, times):
    """The best time so far of each call on the current cluster, in `times`."""
    import zem.dask

    v = zem.dask.build(parts)  # also warms the workers' imports

    def encode():
        return zem.dask.encode(v.alphabet, parts).map(len).sum().compute()

    for what, run in (("build", lambda: zem.dask.build(parts)), ("encode", encode), *_peer_calls(parts)):
        start = time.perf_counter()
        run()
        t = time.perf_counter() - start
        key = (label, what, n)
        times[key] = min(times.get(key, t), t)


# dask's own ways to number a column's values, on the same files read by the
# workers: `categorize` finds the categories (as zem.dask.build finds the
# alphabet); `astype("category")` made known and its codes computed is the
# whole numbering (as build and then encode).
PEERS = {"categorize": "build", "astype": "build + encode"}


def _peer_calls(parts):
    try:
        import dask.dataframe as dd
    except ImportError:
        return ()

    def frame():
        from dask import delayed
        return dd.from_delayed([delayed(_token_frame)(p) for p in parts], meta=_token_frame(None))

    def categorize():
        return frame().categorize(columns=["token"])

    def astype():
        return frame()["token"].astype("category").cat.as_known().cat.codes.sum().compute()

    return (("categorize", categorize), ("astype", astype))


def _token_frame(path):
    import pandas as pd

    words = [] if path is None else open(path, encoding="utf-8").read().split()
    return pd.DataFrame({"token": pd.Series(words, dtype=object)})


def peer_rows(inputs, times):
    """(input, peer, {workers: zem's time over the peer's}) where the peers were measured."""
    rows = []
    for label in inputs:
        for peer, ours in PEERS.items():
            if (label, peer, 1) not in times:
                continue
            zem = {n: sum(times[(label, w, n)] for w in ours.split(" + ")) for n in WORKERS}
            rows.append((label, peer, ours, {n: zem[n] / times[(label, peer, n)] for n in WORKERS},
                         times[(label, peer, 1)]))
    return rows


def write(out, jobs, cluster, peers, distinct, load, quick):
    with open(out, "a") as f:
        w = lambda s="": print(s, file=f)  # noqa: E731
        w("## The merge rule: -j N and zem.dask")
        w()
        build = "free-threaded" if "t" in sys.abiflags else "GIL"
        w(f"One run of `bench/merge.py`{' --quick' if quick else ''} on {os.cpu_count()} cores, shared with other "
          f"work (load average {load[0]:.1f} at the start, {load[1]:.1f} at the end), on "
          f"{sys.version.split()[0]} ({build} build). Inputs: the standard library's sources (ten times over, "
          f"once with --quick), and a Zipf text ({distinct:,} distinct tokens). Speed-up over -j 1 (best of the "
          "repetitions); `same` is whether every -j wrote the same files as -j 1.")
        w()
        if jobs:
            _write_jobs(w, jobs)
        if cluster:
            _write_cluster(w, cluster)
        if peers:
            _write_peers(w, peers)
        w()


def _write_jobs(w, jobs):
    w("| input | command | -j 1 | " + " | ".join(f"-j {j}" for j in JOBS[1:]) + " | same |")
    w("|---|---|---|" + "---|" * (len(JOBS) - 1) + "---|")
    for label, command, ratio, one, same in jobs:
        w(f"| {label} | `{command}` | {one:.2f} s | " + " | ".join(f"{ratio[j]:.2f}x" for j in JOBS[1:])
          + f" | {'yes' if same else 'NO'} |")
    w()


def _write_cluster(w, cluster):
    w("zem.dask on a LocalCluster of worker processes, one thread each: `build` over the input as "
      "32 files that the workers read, `encode` over the same files, each read and encoded by one "
      "worker (a bag of its lines' indices, counted there); speed-up over one worker.")
    w()
    w("| input | call | 1 worker | " + " | ".join(f"{n} workers" for n in WORKERS[1:]) + " |")
    w("|---|---|---|" + "---|" * (len(WORKERS) - 1))
    for label, what, ratio, one in cluster:
        shown = " | ".join(f"{ratio[n]:.2f}x" for n in WORKERS[1:])
        w(f"| {label} | `{what}` | {one:.2f} s | {shown} |")
    w()


def _write_peers(w, peers):
    import dask
    import pandas

    w(f"dask {dask.__version__}'s own numbering on the same clusters and files (pandas {pandas.__version__}), "
      "each file's tokens a partition of a dask.dataframe column of str objects read by the workers: "
      "`categorize` (the categories found) against zem's `build`, `astype(\"category\")` made known and "
      "its codes computed against `build` and then `encode`. Figure: zem's time over dask's at each "
      "cluster size (best of the repetitions; target at most 0.8).")
    w()
    w("| input | dask | zem | dask, 1 worker | " + " | ".join(f"{n} worker{'s' * (n > 1)}" for n in WORKERS) + " |")
    w("|---|---|---|---|" + "---|" * len(WORKERS))
    for label, peer, ours, rel, one in peers:
        name = "categorize" if peer == "categorize" else 'astype("category")'
        w(f"| {label} | `{name}` | {ours} | {one:.2f} s | " + " | ".join(f"{rel[n]:.2f}" for n in WORKERS) + " |")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--no-cluster", action="store_true")
    p.add_argument("--no-jobs", action="store_true", help="only the cluster rows")
    p.add_argument("--reps", type=int, help="repetitions (default: 1 with --quick, else 2)")
    p.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results-merge.md"))
    args = p.parse_args()
    reps = args.reps or (1 if args.quick else 2)
    load0 = os.getloadavg()
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "corpus.txt")
        corpus(text, 1 if args.quick else 10)
        z = os.path.join(tmp, "zipf.txt")
        distinct = zipf(z, 1_200_000 if args.quick else 12_000_000, 200_000 if args.quick else 2_000_000)
        inputs = {f"corpus x{1 if args.quick else 10}": text, "Zipf": z}
        jobs = None if args.no_jobs else jobs_rows(inputs, reps, tmp)
        cluster = peers = None
        if not args.no_cluster:
            cluster, times = cluster_rows({label: split(path, 32) for label, path in inputs.items()}, reps)
            peers = peer_rows(inputs, times)
    write(args.out, jobs, cluster, peers, distinct, (load0[0], os.getloadavg()[0]), args.quick)


if __name__ == "__main__":
    main()
