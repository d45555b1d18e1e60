"""Reference and memory-block leak hunter for zem.alphabet.

Run by tools/leaks on a debug interpreter (sys.gettotalrefcount exists
there only). Every path of tests/children/alphabet_paths.py, success and failure, is
measured as a loop of calls; each path whose call can be swept is measured
again once for every allocation of the call, with that one failing
(_testcapi.set_nomemory).

Measuring: a round makes the calls with fresh inputs each time, collects
garbage, and takes the change of sys.gettotalrefcount() and of
sys.getallocatedblocks() over the round. The first rounds warm up what is
made once and kept (interned names, the module's traceback code objects,
type and method caches, freelists); after them a leak-free path changes
neither count, but the interpreter's own caches still move them now and then,
up or down, in some round. A leak moves them up in every round, by at least
the number of calls. So the figure for a path is the smallest change over
the measured rounds, as `python -m test -R` judges: positive only if every
round grew. A positive figure is measured again, up to CONFIRM times: some
of the interpreter's caches take several hundred calls to fill, then stop
growing (pickling an alphabet on 3.13t: about 450); a leak never stops.

Plain calls: 3 warm-up rounds, then 4 measured rounds of 16 calls. Each
failing allocation: 1 warm-up round, then 2 measured rounds of one call.
(Whole sweeps as rounds do not settle: after a failure at one point the
interpreter's own state differs for the next, even for a plain str.format.)

    python tools/leakhunt.py [NAME...]
"""

import gc
import json
import os
import sys
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "children"))

from alphabet_paths import PATHS, warnings_for  # noqa: E402

WARMUPS = 3
ROUNDS = 4
CALLS = 16  # calls per round of a plain path
CONFIRM = 8  # measurements before a growth counts as a leak
FAIL_WARMUPS, FAIL_ROUNDS = 1, 2  # per failing allocation

if not hasattr(sys, "gettotalrefcount"):
    sys.exit("leakhunt: needs a debug interpreter (--with-pydebug): no sys.gettotalrefcount")

try:
    import _testcapi
except ImportError:
    _testcapi = None
if _testcapi is not None and hasattr(_testcapi, "set_nomemory"):
    import nomemory_sweep
else:
    nomemory_sweep = None


def counts():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def plain_round(p):
    for _ in range(CALLS):
        run, alphabets = p.make()
        try:
            run()
        except BaseException:
            pass
        del run, alphabets


def failing_call(p, start):
    run, alphabets = p.make()
    value, error, ended = nomemory_sweep.attempt(run, start)
    del run, alphabets, value, error


def measure(round_, warmups=WARMUPS, rounds=ROUNDS):
    refs, blocks = [], []
    before = counts()
    for i in range(warmups + rounds):
        round_()
        after = counts()
        if i >= warmups:
            refs.append(after[0] - before[0])
            blocks.append(after[1] - before[1])
        before = after
    return min(refs), min(blocks), refs, blocks


def confirmed(round_, **kw):
    """A growth that stops on its own is a cache filling up (some of the
    interpreter's take a few hundred calls); a leak grows in every round of
    every measurement."""
    for _ in range(CONFIRM):
        refs, blocks, all_refs, all_blocks = measure(round_, **kw)
        if refs <= 0 and blocks <= 0:
            break
    return refs, blocks, all_refs, all_blocks


def hunt(p):
    """(label, refs, blocks, detail) for each way p is measured."""
    out = []
    with warnings_for(p):
        refs, blocks, all_refs, all_blocks = confirmed(lambda: plain_round(p))
        out.append(("calls", refs, blocks, f"rounds of {CALLS}: refs {all_refs}, blocks {all_blocks}"))
        if nomemory_sweep is not None and p.sweep:
            # Each failing allocation on its own: whole sweeps in one round
            # are not comparable, as the interpreter's own state after a
            # failure at one point changes what the next point meets.
            starts = nomemory_sweep.sweep_warm(p, bytearray(16)) + 1
            refs = blocks = 0
            worst = []
            for start in range(starts):
                r, b, all_r, all_b = confirmed(
                    lambda start=start: failing_call(p, start), warmups=FAIL_WARMUPS, rounds=FAIL_ROUNDS
                )
                if r > 0 or b > 0:
                    worst.append(f"allocation {start}: refs {all_r}, blocks {all_b}")
                refs += max(r, 0)
                blocks += max(b, 0)
            out.append((f"each of {starts} allocations failing", refs, blocks, "; ".join(worst)))
    return out


def main(argv):
    names = [a for a in argv if not a.startswith("--")]
    table = {p.name: p for p in PATHS}
    todo = [table[n] for n in names] if names else list(PATHS)
    jobs = min(len(todo), max(1, len(os.sched_getaffinity(0))))
    # Workers forked after the imports; each takes every jobs-th path and
    # reports one JSON line per measurement.
    read_end, write_end = os.pipe()
    pids = []
    for w in range(jobs):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.close(read_end)
                sys.unraisablehook = lambda unraisable: None  # the collector's, under failing allocations
                for p in todo[w::jobs]:
                    for label, refs, blocks, detail in hunt(p):
                        line = json.dumps({"name": p.name, "label": label, "refs": refs, "blocks": blocks,
                                           "detail": detail})
                        os.write(write_end, (line + "\n").encode())
            except BaseException:
                traceback.print_exc()
                code = 1
            finally:
                os._exit(code)
        pids.append(pid)
    os.close(write_end)
    received = bytearray()
    while chunk := os.read(read_end, 65536):
        received.extend(chunk)
    failed = 0
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    results = [json.loads(line) for line in received.decode().splitlines()]
    order = {p.name: i for i, p in enumerate(todo)}
    results.sort(key=lambda r: order[r["name"]])
    total_refs = sum(max(r["refs"], 0) for r in results)
    total_blocks = sum(max(r["blocks"], 0) for r in results)
    for r in results:
        if r["refs"] > 0 or r["blocks"] > 0:
            print(f"leak: {r['name']} [{r['label']}]: {r['refs']} references, {r['blocks']} blocks ({r['detail']})")
    if failed:
        print(f"leakhunt: {failed} worker(s) failed, see above")
    print(f"leaks: {total_refs} references, {total_blocks} blocks over {len(results)} paths"
          f" ({sum(r['label'] == 'calls' for r in results)} calls,"
          f" {sum(r['label'] != 'calls' for r in results)} with each allocation failing in turn)")
    return 1 if failed or total_refs or total_blocks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
