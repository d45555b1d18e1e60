"""Runs the zem command with one step of saving made to fail: a child process of the tests.

    python tests/children/cli_hooked.py HOOK ZEM-ARGUMENTS...

HOOK is STEP:WHAT: STEP is the os function hooked (fsync, or replace, which
fails after the rename has happened); WHAT is an errno name to raise, INT
for KeyboardInterrupt, a signal name (SIGTERM, SIGKILL) to send itself, or
SHOW (with replace): nothing goes wrong, and at the exit the child writes on standard error
what SIGINT and SIGTERM do then. The command runs as the zem program does.
"""

import atexit
import errno
import os
import signal
import sys


def hooked(real, what, after):
    def hook(*args):
        if after:
            real(*args)
        if what == "SHOW":
            atexit.register(_show_handlers)
            return None
        if what == "INT":
            raise KeyboardInterrupt
        if what.startswith("SIG"):
            os.kill(os.getpid(), getattr(signal, what))
            return None
        code = getattr(errno, what)
        raise OSError(code, os.strerror(code))

    return hook


def _show_handlers():
    shown = {signal.SIG_IGN: "ignored", signal.SIG_DFL: "default"}
    handlers = (signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM))
    sys.stderr.write(" ".join(shown.get(h, "handled") for h in handlers) + "\n")


def main(hook, *argv):
    step, what = hook.split(":")
    setattr(os, step, hooked(getattr(os, step), what, after=step == "replace"))
    import zem.cli

    sys.argv = ["zem", *argv]
    zem.cli.program()


if __name__ == "__main__":
    main(*sys.argv[1:])
