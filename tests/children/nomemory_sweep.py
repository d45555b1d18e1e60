"""Allocation-failure sweep over the paths of alphabet_paths.py.

    python tests/children/nomemory_sweep.py [NAME...]

For each path, in a forked process of its own (a crash names the path and
the failing allocation instead of ending the run): for start = 0, 1, ...
make fresh inputs, let exactly allocation number `start` of the call fail
(`_testcapi.set_nomemory(start, start + 1)`), make the call, remove the hooks
and check the outcome and the alphabets' fields. The sweep of a path ends
when the call finished without reaching the failing allocation: a probe
allocation right after the call is then the one that fails.

Each path is swept twice: first on first use (every attempt in a fresh fork,
so one-time work such as making a traceback site's code object is among the
failing allocations), then warm, in one process, after a call without hooks.

Prints one JSON line per path: {"name", "cold", "warm", "fault"}. No pytest
machinery runs while the hooks are set; gc is off meanwhile, because the
collector's own allocations are not what is swept here.
"""

import _testcapi
import faulthandler
import gc
import json
import mmap
import os
import re
import select
import struct
import sys
import traceback

from alphabet_paths import PATHS, Alphabet, warnings_for

set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks
LIMIT = 20000
LOST = re.compile(
    r"error return without exception set|returned NULL without setting an exception"
)  # starts per sweep; far above any call here


class Fault(Exception):
    pass


def probe():
    try:
        object()
    except MemoryError:
        return True
    return False


def attempt(run, start):
    """The call with allocation `start` failing; (value, error, ended)."""
    value = error = None
    ended = False
    # This frame gets its frame object now, not while memory is short (see
    # alphabet_paths: the interpreter may lose an exception then).
    sys._getframe()
    gc.disable()
    set_nomemory(start, start + 1)
    try:
        value = run()
    except BaseException as e:
        error = e
    # The allocations right after the call: one of them fails only if the
    # call made fewer than `start` + 1, so it never reached the failing one.
    # Several, as freelists make a call's count vary a little between rounds.
    ended = probe() or probe() or probe() or probe() or probe() or probe() or probe() or probe()
    remove_mem_hooks()
    gc.enable()
    return value, error, ended


def shape(x, depth=0):
    """A comparable outline of a result or a state, without calling the
    objects' own __eq__ (hostile inputs) and safe against cycles."""
    if depth > 4:
        return "..."
    if x is None or type(x) in (int, float, str, bytes, bool):
        return x
    if type(x) is dict:
        return ("dict", [(shape(k, depth + 1), shape(v, depth + 1)) for k, v in x.items()])
    if type(x) in (list, tuple):
        return (type(x).__name__, [shape(v, depth + 1) for v in x])
    if isinstance(x, Alphabet):
        return (type(x).__name__, shape(Alphabet.__getstate__(x), depth + 1))
    return type(x).__name__


def fields_ok(where, alphabets, p):
    for a in alphabets:
        length, indexes, symbols = a.length, a.indexes, a.symbols
        if type(length) is not int:
            raise Fault(f"{where}: length is {type(length).__name__}")
        if indexes is not None and type(indexes) is not dict:
            raise Fault(f"{where}: indexes is {type(indexes).__name__}")
        if symbols is not None and type(symbols) is not list:
            raise Fault(f"{where}: symbols is {type(symbols).__name__}")
        try:
            repr(a)
        except BaseException as e:
            # Only a symbol whose own repr raises may stop the text form.
            if p.raises is None or not isinstance(e, p.raises):
                raise Fault(f"{where}: repr afterwards raised {type(e).__name__}: {e}") from None


def reference(p):
    run, alphabets = p.make()
    try:
        value, error = run(), None
    except BaseException as e:
        value, error = None, e
    if (error is None) != (p.raises is None) or (error is not None and not isinstance(error, p.raises)):
        raise Fault(f"{p.name}: without failures the call gave {error!r}, expected {p.raises}")
    return shape(value), [shape(a) for a in alphabets], type(error)


def check(p, start, mode, value, error, ended, alphabets, ref, before):
    where = f"{p.name}: allocation {start} failing ({mode})"
    if isinstance(error, MemoryError) and p.undone:
        states = [shape(a) for a in alphabets]
        if states != before:
            raise Fault(f"{where}: MemoryError left the state {states!r}, not {before!r}")
    if error is not None:
        allowed = (MemoryError,) + ((p.raises,) if p.raises else ()) + p.also
        if p.frames and type(error) is SystemError and LOST.search(str(error)):
            pass  # the interpreter's frame bookkeeping, see alphabet_paths
        elif not isinstance(error, allowed):
            detail = "".join(traceback.format_exception(error)).rstrip()
            raise Fault(f"{where}: raised {type(error).__name__}\n{detail}")
    fields_ok(where, alphabets, p)
    if ended:
        # Nothing failed: the call must have done exactly what it does anyway.
        ref_value, ref_states, ref_error = ref
        if type(error) is not ref_error:
            raise Fault(f"{where}: no failure reached, yet it ended in {error!r}")
        if error is None and p.compare:
            if shape(value) != ref_value:
                raise Fault(f"{where}: no failure reached, yet it returned {shape(value)!r}, not {ref_value!r}")
            states = [shape(a) for a in alphabets]
            if states != ref_states:
                raise Fault(f"{where}: no failure reached, yet the state is {states!r}, not {ref_states!r}")
    elif error is None and p.raises is not None:
        raise Fault(f"{where}: returned {value!r} instead of raising {p.raises.__name__}")


def sweep_cold(p, progress):
    """Every attempt in a fresh fork: the call runs for the first time."""
    for start in range(LIMIT):
        struct.pack_into("q", progress, 0, start)
        pid = os.fork()
        if pid == 0:
            code = 2
            try:
                run, alphabets = p.make()
                before = [shape(a) for a in alphabets]
                value, error, ended = attempt(run, start)
                del run
                ref = reference(p)
                check(p, start, "first use", value, error, ended, alphabets, ref, before)
                code = 1 if ended else 0
            except Fault as f:
                print(f, file=sys.stderr)
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stderr.flush()
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            raise Fault(f"{p.name}: crashed (signal {os.WTERMSIG(status)}) with allocation {start} failing (first use)")
        code = os.WEXITSTATUS(status)
        if code == 1:
            return start
        if code != 0:
            raise Fault(f"{p.name}: allocation {start} failing (first use): check failed, see stderr")
    raise Fault(f"{p.name}: no end after {LIMIT} allocations (first use)")


def sweep_warm(p, progress):
    ref = reference(p)
    for start in range(LIMIT):
        struct.pack_into("q", progress, 0, start)
        run, alphabets = p.make()
        before = [shape(a) for a in alphabets]
        value, error, ended = attempt(run, start)
        del run
        check(p, start, "warm", value, error, ended, alphabets, ref, before)
        del value, error, alphabets
        if ended:
            return start
    raise Fault(f"{p.name}: no end after {LIMIT} allocations (warm)")


def sweep_path(p, progress, out):
    result = {"name": p.name, "cold": None, "warm": None, "fault": None}
    warnings_for(p).__enter__()  # this fork's own filters: never undone
    # The collector reports its own failures (callbacks, finalizers) as
    # unraisable; they are the interpreter's, and the checks here judge ours.
    sys.unraisablehook = lambda unraisable: None
    try:
        result["cold"] = sweep_cold(p, progress)
        struct.pack_into("q", progress, 8, 1)  # warm from here on
        result["warm"] = sweep_warm(p, progress)
    except Fault as f:
        result["fault"] = str(f)[:4000]
    except BaseException:
        result["fault"] = f"{p.name}: driver error\n{traceback.format_exc()}"[:4000]
    os.write(out, (json.dumps(result) + "\n").encode())


def main(names):
    faulthandler.enable()
    table = {p.name: p for p in PATHS}
    todo = [table[n] for n in names] if names else [p for p in PATHS if p.sweep]
    jobs = max(1, len(os.sched_getaffinity(0)))
    read_end, write_end = os.pipe()
    running = {}  # pid -> (path, progress page)
    results = {}
    received = bytearray()

    def pump():
        # Drain the results pipe (a full pipe would block a finishing child),
        # then reap whatever has exited.
        ready, _, _ = select.select([read_end], [], [], 0.02)
        if ready:
            received.extend(os.read(read_end, 65536))
        while running:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                return
            p, progress = running.pop(pid)
            if os.WIFSIGNALED(status) or os.WEXITSTATUS(status) != 0:
                start, warm = struct.unpack_from("qq", progress, 0)
                how = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"exit {os.WEXITSTATUS(status)}"
                mode = "warm" if warm else "first use"
                results[p.name] = {
                    "name": p.name,
                    "fault": f"{p.name}: crashed ({how}) with allocation {start} failing ({mode})",
                }
            progress.close()

    for p in todo:
        while len(running) >= jobs:
            pump()
        progress = mmap.mmap(-1, 16)  # shared with the fork: where it was if it dies
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.close(read_end)
                sweep_path(p, progress, write_end)
            except BaseException:
                traceback.print_exc()
                code = 3
            finally:
                sys.stderr.flush()
                os._exit(code)
        running[pid] = (p, progress)
    while running:
        pump()
    os.close(write_end)
    while chunk := os.read(read_end, 65536):
        received.extend(chunk)
    for line in received.decode().splitlines():
        r = json.loads(line)
        results.setdefault(r["name"], r)
    for p in todo:
        print(json.dumps(results.get(p.name) or {"name": p.name, "fault": f"{p.name}: no result"}))


if __name__ == "__main__":
    main(sys.argv[1:])
