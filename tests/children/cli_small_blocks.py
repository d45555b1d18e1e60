"""Runs the zem command with tiny blocks, so that a few lines of input keep several workers busy: a child process of the tests.

    python tests/children/cli_small_blocks.py BLOCK_BYTES FAULT ZEM-ARGUMENTS...

FAULT is "none", or WHAT:K: the job's work on block K (counted from 0) of a
worker process raises MemoryError (WHAT = nomemory) or ends the worker
(WHAT = exit); or, with WHAT = asked, the first block from K on whose job asks
the main process a question ends its worker once the answer has come; with
WHAT = unheard, its worker stops hearing the main process before it asks (or,
for a tally, before it hands its shards over), as one killed while it waits
for the answer does. The main process itself never has a fault.

With ZEM_TEST_BLOCKED set to signal names (comma-separated), those are blocked
before the run, and the run must leave the mask as it found it (else status 99).
"""

import os
import signal
import sys
import time
from functools import partial
from types import GeneratorType


def _faulty(fault):
    what, k = fault.split(":")
    main_process = os.getpid()

    def job_for(seq, job):
        tally = getattr(job, "__self__", None)
        if what == "unheard" and seq == int(k) and hasattr(tally, "shards") and os.getpid() != main_process:
            tally.shards = partial(_unheard_shards, tally.shards)
            return job
        if what in ("asked", "unheard") and seq >= int(k) and os.getpid() != main_process:
            return partial(_gone_once_answered if what == "asked" else _unheard, job)
        if seq != int(k) or os.getpid() == main_process:
            return job
        if what == "exit":
            os._exit(3)

        def failing(block):
            raise MemoryError

        return failing

    return job_for


def _gone_once_answered(job, block):
    # A generator itself, as the job of a block that may ask is.
    steps = job(block)
    if not isinstance(steps, GeneratorType):
        return steps
    try:
        question = next(steps)
    except StopIteration as done:  # nothing asked: the block goes on as it is
        return done.value
    yield question
    os._exit(3)


def _unheard(job, block):
    steps = job(block)
    if not isinstance(steps, GeneratorType):
        return steps
    try:
        question = next(steps)
    except StopIteration as done:
        return done.value
    _stop_hearing()
    yield question


def _unheard_shards(shards, n):
    _stop_hearing()
    return shards(n)


def _stop_hearing():
    # The worker's end of the pipe its answers come by, found in the frame that will wait on it;
    # then it waits, as a worker killed while it waits would, until the main process ends it
    # (reading the closed end would fail here and tell the main process so).
    frame = sys._getframe()
    while not hasattr(frame.f_locals.get("worker"), "replies_in"):
        frame = frame.f_back
    worker = frame.f_locals["worker"]
    worker.replies_in.close()
    worker.replies_in = _Deaf()


class _Deaf:
    def recv(self):
        while True:
            time.sleep(60)

    def close(self):
        pass


def main(block_bytes, fault, *argv):
    import zem.cli
    from zem._parallel import Settings

    settings = Settings(
        block_bytes=int(block_bytes),
        parallel_bytes=0,
        # A pipe's first blocks smaller than this are done in the main process, as a trickle.
        plentiful_bytes=int(os.environ.get("ZEM_TEST_PLENTIFUL", "0")),
        job_for=None if fault == "none" else _faulty(fault),
    )
    blocked = [getattr(signal, name) for name in os.environ.get("ZEM_TEST_BLOCKED", "").split(",") if name]
    before = signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
    status = zem.cli.main(argv, settings=settings)
    if blocked and signal.pthread_sigmask(signal.SIG_BLOCK, []) != before | set(blocked):
        return 99
    return status


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
