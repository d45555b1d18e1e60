"""Runs the zem command with tiny blocks, so that a few lines of input keep several workers busy: a child process of the tests.

    python tests/children/cli_small_blocks.py BLOCK_BYTES FAULT ZEM-ARGUMENTS...

FAULT is "none", or WHAT:K: the job's work on block K (counted from 0) of a
worker process raises MemoryError (WHAT = nomemory) or ends the worker
(WHAT = exit). The main process itself never has a fault.
"""

import os
import sys


def main(block_bytes, fault, *argv):
    import zem._parallel as parallel
    import zem._stream as stream
    import zem.cli

    stream.BLOCK_BYTES = parallel.BLOCK_BYTES = int(block_bytes)
    parallel.PARALLEL_BYTES = parallel.PLENTIFUL_BYTES = 0
    # A pipe's first blocks smaller than this are done in the main process, as a trickle.
    parallel.PLENTIFUL_BYTES = int(os.environ.get("ZEM_TEST_PLENTIFUL", "0"))
    if fault != "none":
        what, k = fault.split(":")
        real = parallel._outcome

        def outcome(worker, seq, *where, job):
            if seq == int(k):
                if what == "exit":
                    os._exit(3)

                def job(block):
                    raise MemoryError

            return real(worker, seq, *where, job=job)

        parallel._outcome = outcome
    return zem.cli.main(argv)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
