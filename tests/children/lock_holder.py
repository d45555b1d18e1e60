"""Holds the lock file of an alphabet until its standard input ends: a child process of the tests.

    python tests/children/lock_holder.py LOCKFILE shared|exclusive

Prints "held" once it holds the lock.
"""

import fcntl
import os
import sys


def main(path, kind):
    fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o444)
    fcntl.flock(fd, fcntl.LOCK_SH if kind == "shared" else fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
    os.close(fd)


if __name__ == "__main__":
    main(*sys.argv[1:])
