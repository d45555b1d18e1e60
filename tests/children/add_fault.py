"""Runs the zem command with a fault on the way, in the main process: a child process of the tests.

    python add_fault.py FAULT ZEM-ARGUMENTS...

FAULT is memory:BYTES, the address space limited to what the process has
once zem is loaded plus BYTES (a limit set before the import would be spent
by the interpreter's own start), or raise:K:NAME, encoding block K (from 0)
raising the built-in exception NAME (KeyboardInterrupt included). Blocks are
of 4 KiB, so that a small input has several.
"""

import builtins
import resource
import sys


def _address_space() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize in /proc/self/status")


def _raising_at(k, name):
    def job_for(seq, job):
        if seq != k:
            return job

        def raising(block):
            raise getattr(builtins, name)

        return raising

    return job_for


def main(fault, *argv):
    import zem.cli
    import zem.files
    from zem._parallel import Settings

    zem.files.alphabet_class()
    kind, _, how = fault.partition(":")
    job_for = None
    if kind == "memory":
        limit = _address_space() + int(how)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    else:
        k, name = how.split(":")
        job_for = _raising_at(int(k), name)
    return zem.cli.main(argv, settings=Settings(block_bytes=4096, job_for=job_for))


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
