"""The timing core shared by every part of the benchmark.

Every comparison runs its variants alternately, round after round, in one
process (or, for commands, one machine at one time), with the order rotated
each round; a figure is the median of the per-round ratios, so drifts of the
machine's speed cancel out. Absolute times are kept for information only.
"""

import gc
import os
import platform
import re
import statistics
import sys
import sysconfig
import time
import warnings

with warnings.catch_warnings():
    # A free-threaded interpreter warns that the import enables the GIL.
    warnings.filterwarnings("ignore", "The global interpreter lock", RuntimeWarning)
    from zem.alphabet import Alphabet  # noqa: F401  (re-exported for the other modules)


def timed(fn, *args):
    """Seconds one call of fn(*args) takes, with the collector off, and its result.

    The result is handed back so that it is freed after the clock has stopped.
    """
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        result = fn(*args)
        return time.perf_counter() - t0, result
    finally:
        gc.enable()


def rotated(order, rep):
    k = rep % len(order)
    return order[k:] + order[:k]


def interleave(variants, reps, per=1):
    """Runs each variant (a callable returning seconds) once per round, rotating the order.

    Returns {name: [seconds / per, ...]}, one entry per round.
    """
    times = {v: [] for v in variants}
    order = list(variants)
    for rep in range(reps):
        for v in rotated(order, rep):
            times[v].append(variants[v]() / per)
    return times


def ratio(times, a, b):
    """Median of the per-round ratios a / b."""
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def median(ts):
    return statistics.median(ts)


class Target:
    """value <= limit (or >= with at_least); `why` explains a miss."""

    def __init__(self, label, value, limit, at_least=False, why=""):
        self.label, self.value, self.limit, self.at_least, self.why = label, value, limit, at_least, why

    @property
    def met(self):
        return self.value >= self.limit if self.at_least else self.value <= self.limit

    def limit_text(self):
        return f"{'>=' if self.at_least else '<='} {self.limit:.2f}"


# ---------------------------------------------------------------------------
# Loops compiled from statements (the per-call rows and the instruction counts)


def compile_loop(stmt, names, loop_var, unroll):
    """A function that runs `stmt` once per item of `_it` (unrolled) and returns the seconds taken."""
    lines = [line for _ in range(unroll) for line in stmt.splitlines()]
    body = "\n".join("        " + line for line in lines)
    src = (f"def _timed({', '.join(names)}, _it, _pc):\n"
           f"    _t0 = _pc()\n"
           f"    for {loop_var} in _it:\n{body}\n"
           f"    return _pc() - _t0\n")
    scope = {}
    exec(compile(src, f"<bench {stmt!r}>", "exec"), scope)
    return scope["_timed"]


def run_sample(fn, ns):
    args = {k: v for k, v in ns.items() if k != "_it"}
    gc.collect()
    gc.disable()
    try:
        return fn(_it=ns["_it"], _pc=time.perf_counter, **args)
    finally:
        gc.enable()


# ---------------------------------------------------------------------------
# Report helpers


def fmt_time(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def gil_enabled():
    return getattr(sys, "_is_gil_enabled", lambda: True)()


def interpreter_line():
    gil = "GIL enabled" if gil_enabled() else "GIL disabled"
    ft = "free-threaded build" if sysconfig.get_config_var("Py_GIL_DISABLED") else "default build"
    return f"Python {sys.version.split()[0]} ({ft}, {gil} at run time), {sys.executable}"


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def machine_line():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.+)", f.read())
            if m:
                model = m.group(1).strip()
    except OSError:
        pass
    load = f", load average {os.getloadavg()[0]:.1f} at the start" if hasattr(os, "getloadavg") else ""
    return (f"{model}, {os.cpu_count()} logical CPUs ({usable_cpus()} usable), "
            f"{platform.system()} {platform.release()}{load}")
