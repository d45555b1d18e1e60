"""Running the zem command: as a separate process, the way a user runs it
(`zem`), or by zem.cli.main in this process (`zem_main`), which costs no
interpreter start.

A test that checks only what the command writes, its exit status and the files
it leaves uses `zem_main`; one that checks signals, -j workers, file
descriptors, pipes, a terminal, the environment, interpreter flags or
warnings, or anything else of a process, uses `zem`.
"""

import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import threading
import warnings


def zem(*args, input=None, cwd, flags=(), timeout=120, raw=False, **kwargs):
    """The finished process; its output decoded unless `raw`."""
    proc = subprocess.run(
        [sys.executable, "-P", *flags, "-m", "zem", *map(str, args)],
        input=input.encode() if isinstance(input, str) else input,
        capture_output=True,
        cwd=cwd,
        timeout=timeout,
        **kwargs,
    )
    if raw:
        return proc
    return subprocess.CompletedProcess(proc.args, proc.returncode, proc.stdout.decode(), proc.stderr.decode())


# Forks made while zem_main runs: a run in this process must start no worker,
# whose exit and output would not be a process's.
_forks = {"running": False, "made": 0}


def _count_fork():
    if _forks["running"]:
        _forks["made"] += 1


os.register_at_fork(before=_count_fork)


def zem_main(*args, input=None, cwd, raw=False):
    """What zem.cli.main makes of `args` in this process, as `zem` gives it: standard
    input a pipe that holds `input` (nothing if None), standard output and error
    files read back as bytes, `cwd` the working directory. The run must leave the
    process as it found it (handlers, signal mask, directory) and start no worker."""
    from zem import cli

    data = input.encode() if isinstance(input, str) else input or b""
    signals = _signal_state()
    here = os.getcwd()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        with _stdin(data) as stdin, _std_streams(stdin, out, err) as caught:
            os.chdir(cwd)
            _forks.update(running=True, made=0)
            try:
                status = cli.main(list(map(str, args)))
            finally:
                _forks["running"] = False
                os.chdir(here)
        # A warning goes where a process would show it: to standard error.
        err.write("".join(warnings.formatwarning(w.message, w.category, w.filename, w.lineno) for w in caught).encode())
        out.seek(0)
        err.seek(0)
        proc = subprocess.CompletedProcess(["zem", *map(str, args)], status, out.read(), err.read())
    assert _forks["made"] == 0, "the run started workers: run it with zem(), as a process"
    assert _signal_state() == signals, "the run left the signal handlers or mask changed"
    if raw:
        return proc
    return subprocess.CompletedProcess(proc.args, status, proc.stdout.decode(), proc.stderr.decode())


def _signal_state():
    return [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)], signal.pthread_sigmask(signal.SIG_BLOCK, [])


@contextlib.contextmanager
def _stdin(data):
    """A pipe holding `data`, fed by a thread as subprocess.run feeds a process's."""
    r, w = os.pipe()
    writer = threading.Thread(target=_feed, args=(w, data))
    writer.start()
    try:
        with open(r, encoding="utf-8") as stdin:
            yield stdin
    finally:
        writer.join()  # the read end closed: a write still going ends with EPIPE


def _feed(fd, data):
    with open(fd, "wb", buffering=0) as f, contextlib.suppress(BrokenPipeError):
        f.write(data)


@contextlib.contextmanager
def _std_streams(stdin, out, err):
    """sys.stdin, sys.stdout and sys.stderr as an interpreter opens them, on
    `stdin` and the files `out` and `err`; the warnings given meanwhile."""
    streams = (
        stdin,
        open(os.dup(out.fileno()), "w", encoding="utf-8"),
        io.TextIOWrapper(open(os.dup(err.fileno()), "wb"), encoding="utf-8", errors="backslashreplace",
                         line_buffering=True),
    )
    saved = sys.stdin, sys.stdout, sys.stderr
    sys.stdin, sys.stdout, sys.stderr = streams
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("default")
            yield caught
    finally:
        sys.stdin, sys.stdout, sys.stderr = saved
        for stream in streams[1:]:
            with contextlib.suppress(OSError, ValueError):
                stream.close()


def ok(proc):
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    return proc.stdout


def refused(proc, *fragments):
    """One line on stderr, naming the problem; never a traceback."""
    assert proc.returncode == 1, (proc.returncode, proc.stderr)
    assert proc.stderr.startswith("zem: error: ") and proc.stderr.count("\n") == 1, proc.stderr
    for fragment in fragments:
        assert fragment in proc.stderr, proc.stderr
    return proc.stderr


def symbols_in(path):
    """The symbols of a vocabulary file, one a line."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    assert text == "" or text.endswith("\n"), text[-20:]
    return text.split("\n")[:-1]


def temporaries(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".tmp"))


def files_but_locks(directory):
    return sorted(name for name in os.listdir(directory) if not name.endswith(".lock"))
