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


def main(fault, *argv):
    import zem._parallel as parallel
    import zem._stream as stream
    import zem.cli
    import zem.files

    zem.files.alphabet_class()
    stream.BLOCK_BYTES = parallel.BLOCK_BYTES = 4096
    kind, _, how = fault.partition(":")
    if kind == "memory":
        limit = _address_space() + int(how)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    else:
        k, name = how.split(":")
        real, calls = zem.cli._Encoder.adding, []

        def adding(*args):
            calls.append(None)
            if len(calls) == int(k) + 1:
                raise getattr(builtins, name)
            return real(*args)

        zem.cli._Encoder.adding = adding
    return zem.cli.main(argv)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
