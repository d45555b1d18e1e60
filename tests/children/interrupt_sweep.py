"""Ctrl-C at each point of a -j run where a signal handler could raise it: a child process of the tests.

    python tests/children/interrupt_sweep.py DIR ZEM-ARGUMENTS...

Runs the command in DIR (its stdin.txt, if any, piped as standard input) once
to find the points (every return from a C function in the main thread, and
every start of a function of the pool's module, where a pending signal is
raised too, by where and whence, from the start of the workers' results to the
stop, where Ctrl-C and SIGTERM are not blocked), then once per point with KeyboardInterrupt
raised there, if the run gets there again. Each run must end as an interrupted
run does, with every worker reaped, no file descriptor left open and no thread
left running. A run that hangs is the parent's timeout. Prints "N points".
"""

import contextlib
import io
import os
import pathlib
import signal
import sys
import threading
import time


def main(where, *argv):
    import zem._parallel as parallel
    import zem.cli

    settings = parallel.Settings(block_bytes=64, parallel_bytes=0, plentiful_bytes=0)
    os.chdir(where)
    files = {name: pathlib.Path(name).read_bytes() for name in os.listdir()}
    _lay_out(files)
    points = _points(zem.cli, parallel, argv, settings)
    for point in sorted(points, key=repr):
        _lay_out(files)  # as the first run found it: what that one saved changes the path
        _interrupted_at(point, zem.cli, parallel, argv, settings)
    print(f"{len(points)} points")


def _lay_out(files):
    if "stdin.txt" in files:  # standard input as a pipe, whole and closed
        r, w = os.pipe()
        os.write(w, files["stdin.txt"])
        os.close(w)
        os.dup2(r, 0)
        os.close(r)
    for name in os.listdir():
        if name not in files:
            os.remove(name)
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)


class _Profile:
    """Calls `at(point)` on each return from a C function, and each call of a function of
    the pool's module, while the pool delivers results and ends."""

    def __init__(self, parallel, at):
        self.parallel, self.at, self.on = parallel, at, False

    def __call__(self, frame, event, arg):
        code = frame.f_code
        if event == "call" and code is self.parallel._Pool.results.__code__:
            self.on = True
        elif event == "call" and code is self.parallel._Pool._stop.__code__:
            self.on = False
        elif event == "c_return" and self.on and not _signals_blocked():
            back = frame.f_back  # the same call from elsewhere is another point: the lock of another object
            self.at((getattr(arg, "__qualname__", repr(arg)), code.co_filename, frame.f_lineno,
                     back and back.f_code.co_filename, back and back.f_lineno))
        elif event == "call" and self.on and code.co_filename == self.parallel.__file__ and not _signals_blocked() \
                and code.co_name != "__exit__":  # one raised there skips it, as any with statement's
            back = frame.f_back
            self.at((code.co_qualname, code.co_filename, frame.f_lineno,
                     back and back.f_code.co_filename, back and back.f_lineno))


def _signals_blocked():
    return signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, [])


def _run(cli, argv, settings, profile):
    err = io.StringIO()
    sys.setprofile(profile)
    try:
        with contextlib.redirect_stderr(err):
            status = cli.main(list(argv), settings=settings)
    finally:
        sys.setprofile(None)
    return status, err.getvalue()


def _points(cli, parallel, argv, settings):
    seen = set()
    status, err = _run(cli, argv, settings, _Profile(parallel, seen.add))
    assert status == 0, err
    assert seen, "no point found"
    return seen


def _interrupted_at(point, cli, parallel, argv, settings):
    fds = sorted(os.listdir("/proc/self/fd"))

    raised = []

    def at(here):
        if here == point and profile.on:
            profile.on = False
            raised.append(here)
            raise KeyboardInterrupt

    profile = _Profile(parallel, at)
    status, err = _run(cli, argv, settings, profile)
    # Some points come or not as the workers' timing has it (a worker's end seen before the last result).
    expected = (130, "zem: error: interrupted\n") if raised else (0, "")
    assert (status, err) == expected, (point, status, err)
    try:
        left = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        left = None
    assert left is None, ("a worker is left", point)
    deadline = time.monotonic() + 10
    while threading.active_count() > 1:
        assert time.monotonic() < deadline, ("a thread is left", point)
        time.sleep(0.01)
    assert sorted(os.listdir("/proc/self/fd")) == fds, ("a file descriptor is left", point)


if __name__ == "__main__":
    main(*sys.argv[1:])
