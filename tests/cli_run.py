"""Running the zem command as a separate process, the way a user runs it."""

import os
import subprocess
import sys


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
