"""Runs the zem command with one step of saving made to fail: a child process of the tests.

    python tests/children/cli_hooked.py HOOK ZEM-ARGUMENTS...

HOOK is STEP:WHAT: STEP is the os function hooked (fsync, or replace, which
fails after the rename has happened); WHAT is an errno name to raise, INT
for KeyboardInterrupt, or a signal name (SIGTERM, SIGKILL) to send itself.
"""

import errno
import os
import signal
import sys


def hooked(real, what, after):
    def hook(*args):
        if after:
            real(*args)
        if what == "INT":
            raise KeyboardInterrupt
        if what.startswith("SIG"):
            os.kill(os.getpid(), getattr(signal, what))
            return None
        code = getattr(errno, what)
        raise OSError(code, os.strerror(code))

    return hook


def main(hook, *argv):
    step, what = hook.split(":")
    setattr(os, step, hooked(getattr(os, step), what, after=step == "replace"))
    import zem.cli

    return zem.cli.main(argv)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
