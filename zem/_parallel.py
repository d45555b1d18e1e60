"""A command's run: the work on each input block, done in this process or in worker processes,
its results handed back in block order.

A command gives its run as a Plan (its inputs, the job for each block, the
writer of the results, the Settings it cuts the input by) to carry_out.

A worker is a fork of the running command: it inherits the loaded alphabet
and the job, reads its block of a regular file itself (or gets the raw block
through a pipe when the input is not one), decodes and works on it, and
sends back what the job returns (or the exception it raised). A job may ask
the main process one question per block (a generator that yields once, or
returns without asking): the questions are answered in block order, so that
whatever the main process numbers, it numbers as one process reading the
blocks in turn would.
"""

from __future__ import annotations

import contextlib
import os
import signal
from collections.abc import Callable, Generator, Iterable, Iterator
from functools import partial
from itertools import chain
from types import GeneratorType

from zem._stream import BLOCK_BYTES, Block, Inputs, Raw, Span, StreamError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NoReturn

    Job = Callable[[Block], Any]
    Answer = Callable[[Any, int], Any]

MAX_JOBS = 8
# Blocks given to a worker at once: the one it works on and the next, waiting in its pipe.
DEPTH = 2
# Blocks given out ahead of the first not yet done, per worker: what a slow block lets
# the others do meanwhile, and so what the main process may hold of their results.
AHEAD = 4
# Less input than this is done in one process: up to two blocks, the workers
# gained nothing measurable over their start (encode, 8 cores).
PARALLEL_BYTES = 2 * BLOCK_BYTES + 1
# From a pipe, the first block at least this large shows that the input is plentiful.
PLENTIFUL_BYTES = BLOCK_BYTES // 4
# The last blocks of a file, as many as the workers hold at once, go out in this many
# pieces each: the workers end together, not one of them a block or two after the rest.
TAIL_PIECES = 4

# Objects a worker makes before the cyclic collector runs.
GC_OBJECTS = 100_000

_SIGNALS = {signal.SIGINT, signal.SIGTERM}


class WorkerLost(StreamError):
    """A worker process ended before its work was done."""


# Imported when workers start: a run in one process does without them.
_pickle: Any = None
_frame: Any = None


def _load() -> None:
    global _pickle, _frame
    import pickle
    import struct

    _pickle, _frame = pickle, struct.Struct("=QQ")


# ---------------------------------------------------------------------------
# Messages through pipes: a pickled header, then bytes as they are (a block's
# input or its output), which are neither pickled nor copied on the way.

class _Pipe:
    """One end of a pipe, whole messages at a time."""

    def __init__(self, fd: int) -> None:
        self.fd = fd

    @staticmethod
    def pair() -> tuple[_Pipe, _Pipe]:
        import fcntl

        r, w = os.pipe()
        with contextlib.suppress(OSError, AttributeError):
            # Fewer, larger writes for blocks of a MiB (Linux; the default is 64 KiB).
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, BLOCK_BYTES)
        return _Pipe(r), _Pipe(w)

    def fileno(self) -> int:
        return self.fd

    def close(self) -> None:
        if self.fd >= 0:
            fd, self.fd = self.fd, -1
            os.close(fd)

    def send(self, header: Any, data: bytes | bytearray | None = None) -> None:
        head = _pickle.dumps(header, _pickle.HIGHEST_PROTOCOL)
        body = b"" if data is None else data
        self._write(_frame.pack(len(head), len(body)) + head)
        if body:
            self._write(body)

    def _write(self, data: bytes | bytearray) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view) :]

    def recv(self) -> tuple[Any, bytearray]:
        """The header and the bytes; EOFError at the end of the pipe."""
        head_size, body_size = _frame.unpack(self._read(_frame.size))
        return _pickle.loads(self._read(head_size)), self._read(body_size)

    def _read(self, size: int) -> bytearray:
        buf = bytearray(size)
        view, got = memoryview(buf), 0
        while got < size:
            n = os.readv(self.fd, [view[got:]])
            if n == 0:
                raise EOFError
            got += n
        return buf


class Bulletin:
    """What the main process has settled so far, for the workers to read between blocks.

    The main process appends framed notes to a file all the processes share (made
    before the workers fork); each worker reads, before a block, the notes it has
    not read yet. A worker on block b reads only notes made once blocks before b
    were settled, so a note never tells it of a block after its own. Reading is
    never waited for: a note that is not complete yet is read before a later block."""

    def __init__(self) -> None:
        _load()
        try:
            self.fd = os.memfd_create("zem-bulletin", os.MFD_CLOEXEC)
        except (AttributeError, OSError):
            import tempfile

            f = tempfile.TemporaryFile()
            self.fd = os.dup(f.fileno())
            f.close()
        self.poster = os.getpid()
        self.end = 0  # where the main process writes next
        self.read_to = 0  # where this process reads next
        self.size = _frame.size

    def post(self, note: bytes | bytearray) -> None:
        if not note:
            return
        framed = memoryview(_frame.pack(len(note), 0) + note)
        done = 0
        while done < len(framed):  # a short write, at a file size limit, is written on from where it stopped
            done += os.pwrite(self.fd, framed[done:], self.end + done)
        self.end += len(framed)

    def notes(self) -> list[bytes]:
        """The notes not read yet by this process, in order; none in the process that posts
        them (a job it runs itself, or again for its error, knows all that they say)."""
        if os.getpid() == self.poster:
            return []
        # The file only grows, its size after the bytes written: what is there is a
        # prefix of what was written, ending maybe in the middle of a note.
        data = os.pread(self.fd, max(0, os.fstat(self.fd).st_size - self.read_to), self.read_to)
        out, at = [], 0
        while at + self.size <= len(data):
            n = _frame.unpack_from(data, at)[0]
            if at + self.size + n > len(data):
                break
            out.append(data[at + self.size : at + self.size + n])
            at += self.size + n
        self.read_to += at
        return out

    def close(self) -> None:
        if self.fd >= 0:
            fd, self.fd = self.fd, -1
            os.close(fd)


def default_jobs() -> int:
    """The CPUs this process may run on, at most MAX_JOBS."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    return max(1, min(n, MAX_JOBS))


class Settings:
    """The sizes a run cuts and shares its input by, the module's constants unless given,
    and `job_for`: None, or called for each block, wherever it is worked on, with its place
    in the run and the job, to return the job run on it in its place (the way a test makes
    one block fail, or its worker end); and in a worker past its blocks, with -1 and -2 for
    the steps of a Tally's end (see _hand_over)."""

    __slots__ = ("block_bytes", "parallel_bytes", "plentiful_bytes", "job_for")

    def __init__(self, *, block_bytes: int = BLOCK_BYTES, parallel_bytes: int = PARALLEL_BYTES,
                 plentiful_bytes: int = PLENTIFUL_BYTES, job_for: Callable[[int, Job], Job] | None = None) -> None:
        self.block_bytes, self.parallel_bytes, self.plentiful_bytes = block_bytes, parallel_bytes, plentiful_bytes
        self.job_for = job_for


DEFAULTS = Settings()


class Writer:
    """What takes a run's results in this process, one block's at a time and in block order,
    and puts them in place once every block is done, or gives them up."""

    def take(self, result: Any) -> None:
        raise NotImplementedError

    def commit(self) -> Any:
        """What the run comes to, once its output is in place."""
        return None

    def discard(self) -> None:
        pass


class Plan:
    """A command's run: the blocks of `inputs`, what `job` makes of each (see run), and the
    `writer` of the results."""

    __slots__ = ("inputs", "job", "writer", "jobs", "answer", "settings")

    def __init__(self, inputs: Inputs, job: Job, writer: Writer, jobs: int, answer: Answer | None = None,
                 settings: Settings = DEFAULTS) -> None:
        self.inputs, self.job, self.writer, self.jobs, self.answer = inputs, job, writer, jobs, answer
        self.settings = settings


def carry_out(plan: Plan) -> Any:
    """Runs `plan`, every result handed to its writer; what the writer's commit returns.
    A run that fails is discarded and raises."""
    writer = plan.writer
    results = _run(plan.inputs, plan.job, plan.jobs, plan.answer, None, plan.settings)
    try:
        for result in results:
            writer.take(result)
    except BaseException:
        results.close()  # the workers ended before what they made is given up
        writer.discard()
        raise
    return writer.commit()


def run(inputs: Inputs, job: Job, jobs: int, answer: Answer | None = None,
        settings: Settings = DEFAULTS) -> Iterator[Any]:
    """What `job` returns for each block of `inputs`, in order, worked on by up to `jobs` processes.

    A block's exception is raised where its result would come. A job that is
    a generator yields one question (or returns without one), which `answer(question, worker)` answers
    in the main process (an answer of bytes reaches a worker as a bytearray);
    a job run in the main process itself gets worker -1.
    """
    return _run(inputs, job, jobs, answer, None, settings)


def _run(inputs: Inputs, job: Job, jobs: int, answer: Answer | None, tally: Tally | None,
         settings: Settings) -> Generator[Any]:
    total, block_bytes = inputs.progress.total, settings.block_bytes
    in_turn = jobs <= 1 or (total is not None and total < settings.parallel_bytes)
    if not in_turn and total is not None:
        jobs = max(1, min(jobs, -(-total // block_bytes)))
    # A regular file goes to workers in spans they read themselves; anything else as it comes
    # (a generator not started reads nothing).
    raws = inputs.raw_blocks()
    spans = None if in_turn or total is None else inputs.parts(block_bytes, DEPTH * jobs * block_bytes, TAIL_PIECES)
    serial = _serial if settings.job_for is None else partial(_faulted, settings.job_for)
    if in_turn:
        yield from (serial(job, _numbered(inputs.decode(raw), seq), answer) for seq, raw in enumerate(raws))
        return
    if spans is not None:
        with _Pool(inputs, job, jobs, answer, settings=settings) as pool:
            yield from pool.results(spans)
            if tally is not None:
                yield pool.gather(tally)
        return
    for seq, raw in enumerate(raws):
        if len(raw.data) >= settings.plentiful_bytes:
            with _Pool(inputs, job, jobs, answer, seq, settings) as pool:
                yield from pool.results(chain([raw], raws))
                if tally is not None:
                    yield pool.gather(tally)
            return
        # A trickle so far: the blocks are small, and each comes as it is typed.
        yield serial(job, _numbered(inputs.decode(raw), seq), answer)


def _numbered(block: Block, seq: int) -> Block:
    block.seq = seq
    return block


class Tally:
    """A job that keeps what it makes of each block in its own process (`add`) and
    at the end hands it over in two exchanges, each piece bytes that the main process
    only passes on: `shards(n)` splits a process's tally, one piece for each process,
    and `combine` makes shard i's pieces, from every process, one (kept where it was
    made); the main process `cut`s by each one's `outline`, `ranges` splits each
    combined shard by the cut, one piece for each process, and `joined` makes range
    i's pieces one, which the main process gets."""

    def start(self) -> None:
        """Empties the tally in a new worker: the fork copied what this process had counted."""
        raise NotImplementedError

    def add(self, block: Block) -> None:
        raise NotImplementedError

    def shards(self, n: int) -> list[bytes]:
        raise NotImplementedError

    def combine(self, pieces: list[memoryview]) -> Any:
        raise NotImplementedError

    def outline(self, combined: Any, n: int) -> Any:
        raise NotImplementedError

    def cut(self, outlines: list[Any]) -> Any:
        raise NotImplementedError

    def ranges(self, combined: Any, cut: Any) -> list[bytes]:
        raise NotImplementedError

    def joined(self, pieces: list[memoryview]) -> Any:
        raise NotImplementedError


def tally(inputs: Inputs, job: Tally, jobs: int, settings: Settings = DEFAULTS) -> list[Any]:
    """What `joined` made of each range of `job` over the blocks of `inputs`, in order, worked on by up to
    `jobs` processes."""
    ranges = None
    for value in _run(inputs, job.add, jobs, None, job, settings):
        ranges = value
    if isinstance(ranges, list):  # the pool's gather
        return ranges
    combined = job.combine([memoryview(p) for p in job.shards(1)])  # all in this process
    return [job.joined([memoryview(p) for p in job.ranges(combined, job.cut([job.outline(combined, 1)]))])]


def _serial(job: Job, block: Block, answer: Answer | None) -> Any:
    value = job(block)
    if isinstance(value, GeneratorType):
        asks, question = _question(value)
        if not asks:
            return question
        assert answer is not None
        value = _finish(value, answer(question, -1))
    return value


def _faulted(job_for: Callable[[int, Job], Job], job: Job, block: Block, answer: Answer | None) -> Any:
    return _serial(job_for(block.seq, job), block, answer)


def _question(steps: Any) -> tuple[bool, Any]:
    """(True, the question) of a job that asks one; (False, its result) of one that ends without."""
    try:
        return True, next(steps)
    except StopIteration as done:
        return False, done.value


def _finish(steps: Any, reply: Any) -> Any:
    try:
        steps.send(reply)
    except StopIteration as done:
        return done.value
    raise RuntimeError("a job asked more than one question")


class _Worker:
    def __init__(self, index: int) -> None:
        self.index = index
        self.tasks_in, self.tasks = _Pipe.pair()
        self.results, self.results_out = _Pipe.pair()
        self.replies_in, self.replies = _Pipe.pair()
        self.pid = 0

    def parent_ends(self) -> list[_Pipe]:
        return [self.tasks, self.results, self.replies]

    def child_ends(self) -> list[_Pipe]:
        return [self.tasks_in, self.results_out, self.replies_in]


class _Pool:
    def __init__(self, inputs: Inputs, job: Job, jobs: int, answer: Answer | None, offset: int = 0,
                 settings: Settings = DEFAULTS) -> None:
        _load()
        import queue

        self.inputs, self.job, self.answer = inputs, job, answer
        self.job_for = settings.job_for
        # Blocks done in this process before the pool started: the workers' blocks come after them.
        self.offset = offset
        self.shard_pieces: dict[int, tuple[str, Any, bytearray]] = {}
        self.workers: list[_Worker] = []
        self.stopping = False
        self.finished = False
        # One token for each block that may be given out now. The main thread only
        # puts, in C: Ctrl-C or SIGTERM raised inside a lock of Python code (a
        # threading.Semaphore's) could leave that lock held, and the stop waiting on it.
        self.room: queue.SimpleQueue[None] = queue.SimpleQueue()
        for _ in range(AHEAD * jobs):
            self.room.put(None)
        # A worker's index once for each block it may be given now.
        self.idle: queue.SimpleQueue[int] = queue.SimpleQueue()
        for _ in range(DEPTH):
            for i in range(jobs):
                self.idle.put(i)
        self.spans: dict[int, Span] = {}
        self.line = 1  # that of the next span's first line, within its file
        self.ended_in, self.ended = _Pipe.pair()
        self.read_error: BaseException | None = None
        self.feeder: Any = None
        self.raws: Any = None
        try:
            for i in range(jobs):
                self._start(i, jobs)
        except BaseException:
            self._stop()
            raise

    def __enter__(self) -> _Pool:
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop()

    # -- the workers ----------------------------------------------------

    def _start(self, index: int, jobs: int) -> None:
        worker = _Worker(index)
        self.workers.append(worker)
        # No thread runs yet: the fork copies a process in a steady state. Ctrl-C
        # and SIGTERM wait until the child ignores them and the parent knows its child.
        with _signals_held():
            pid = os.fork()
            if pid == 0:
                _child(worker, [c for w in self.workers[:-1] for c in w.parent_ends()] + [self.ended_in, self.ended],
                       self.inputs.decode, self.job, (self.offset, jobs), self.job_for)
            worker.pid = pid
        for c in worker.child_ends():
            c.close()

    def _reap(self, worker: _Worker, kill: bool) -> int:
        if not worker.pid:
            return 0
        if kill:
            with contextlib.suppress(ProcessLookupError):
                os.kill(worker.pid, signal.SIGKILL)
        while True:
            try:
                _, status = os.waitpid(worker.pid, 0)
                break
            except ChildProcessError:
                status = 0
                break
            except InterruptedError:
                continue
        worker.pid = 0
        return status

    def _stop(self) -> None:
        self.stopping = True
        for _ in range(AHEAD * len(self.workers) + 1):
            self.room.put(None)  # a feeder waiting for room or a worker sees that it is to stop
        self.idle.put(-1)
        for worker in self.workers:
            self._reap(worker, kill=not self.finished)
        if self.feeder is not None:
            # Done before its pipes close, so that it writes to none whose number
            # a file opened next could get; one still waiting for input writes
            # nothing once it sees the stop, and as a daemon does not hold up the exit.
            self.feeder.join(timeout=1)
            close = getattr(self.raws, "close", None)
            if close is not None and not self.feeder.is_alive():
                close()  # the input where the feeder left it: a file it has open is closed
        for c in [self.ended_in, self.ended, *(c for w in self.workers for c in w.parent_ends())]:
            with contextlib.suppress(OSError):
                c.close()
        for span in self.spans.values():
            if span.file is not None:
                span.file.close()
        self.inputs.progress.finish()

    # -- feeding --------------------------------------------------------

    def _feed(self, raws: Iterable[Raw | Span]) -> None:
        count = 0
        try:
            for part in raws:
                self.room.get()
                index = self.idle.get()
                if self.stopping:
                    if isinstance(part, Span) and part.file is not None:
                        part.file.close()  # a file's last span, which no one will read now
                    return
                try:
                    tasks = self.workers[index].tasks
                    if isinstance(part, Span):
                        self.spans[count] = part
                        tasks.send((count, part.name, (part.source, part.start, part.end)))
                    else:
                        tasks.send((count, part.name, part.first), part.data)
                except OSError:
                    if not self.stopping:
                        self.read_error = WorkerLost("a worker process ended unexpectedly")
                    break
                count += 1
        except BaseException as e:  # what reading the input raised comes after the blocks before it
            self.read_error = e
        finally:
            if not self.stopping:  # stopped, the workers are ended and the pipes the main process's to close
                for worker in self.workers:
                    with contextlib.suppress(OSError):
                        worker.tasks.send(None)
                with contextlib.suppress(OSError):
                    self.ended.send(count)

    # -- results --------------------------------------------------------

    def results(self, raws: Iterator[Raw | Span]) -> Iterator[Any]:
        import select
        import threading

        self.raws = raws
        # Not inside Thread.start's own locks either; and the feeder keeps them
        # blocked, so that the kernel hands them to the main thread, which alone can act.
        # Made once they are held: a signal raised on the way leaves no feeder unstarted.
        with _signals_held():
            self.feeder = threading.Thread(target=self._feed, args=(raws,), name="zem-feeder", daemon=True)
            self.feeder.start()
        by_fd = {w.results.fd: w for w in self.workers}
        poll = select.poll()
        for fd in [*by_fd, self.ended_in.fd]:
            poll.register(fd, select.POLLIN)
        waiting = len(by_fd) + 1
        asks: dict[int, tuple[_Worker, Any]] = {}
        dones: dict[int, tuple[str, Any, tuple[int, int] | None]] = {}
        next_ask = next_done = 0
        held: list[Any] = []
        total: int | None = None
        while total is None or next_done < total:
            if not waiting:
                raise WorkerLost("a worker process ended unexpectedly")
            for fd, _ in poll.poll():
                if fd == self.ended_in.fd:
                    total = self.ended_in.recv()[0]
                    poll.unregister(fd)
                    waiting -= 1
                    continue
                if not self._receive(by_fd[fd], asks, dones):
                    poll.unregister(fd)
                    waiting -= 1
            next_ask = self._answer(asks, dones, max(next_ask, next_done))
            while next_done in dones:
                kind, payload, size = dones.pop(next_done)
                payload, ends = self._settle(next_done, kind, payload, size)
                next_done += 1
                if kind != "empty":
                    held.append(payload)
                if ends:  # a block in pieces comes whole or, if one failed, not at all: as in one process
                    yield from held
                    held.clear()
        if self.read_error is not None:
            raise self.read_error
        # A tally's workers owe its end yet: until gather has it, the stop ends them, not waits for them.
        self.finished = not isinstance(getattr(self.job, "__self__", None), Tally)

    def _receive(self, worker: _Worker, asks: dict[int, tuple[_Worker, Any]], dones: dict[int, Any]) -> bool:
        """One message of `worker`, into `asks` or `dones`; False once its pipe has ended (WorkerLost if it failed)."""
        try:
            (kind, seq, payload, size), data = worker.results.recv()
        except EOFError:
            if self._reap(worker, kill=False) != 0:
                raise WorkerLost("a worker process ended unexpectedly") from None
            return False
        if seq == -1:  # a worker past its last block: its tally's pieces, or its failure to make them
            self.shard_pieces[worker.index] = kind, payload, data
            return True
        if kind == "bytes":
            kind, payload = "done", data
        elif kind == "pair":
            kind, payload = "done", (payload, data)
        if kind == "ask":
            asks[seq] = (worker, payload)
        else:
            self.idle.put(worker.index)
            dones[seq] = (kind, payload, size)
        return True

    def _settle(self, seq: int, kind: str, payload: Any, size: tuple[int, int] | None) -> tuple[Any, bool]:
        """Block `seq`'s result in its turn, and whether it ends a block: its room given back,
        its span counted, its failure raised."""
        span = self.spans.pop(seq, None)
        self.room.put(None)
        if span is not None:
            try:
                first = self._spanned(span, size)
                if kind == "failed":
                    raise self._again(span, first, payload)
            finally:
                if span.file is not None:  # its file's last: once read again, if need be
                    span.file.close()
        if kind == "failed":
            raise payload
        return payload, span is None or span.ends

    def _spanned(self, span: Span, size: tuple[int, int] | None) -> int:
        """The number of the span's first line; it counts as read."""
        nbytes, lines = size or (0, 0)  # none: it could not be read
        if span.start == 0:
            self.line = 1
        first = self.line
        self.line += lines
        self.inputs.progress.advance(nbytes)
        return first

    def _again(self, span: Span, first: int, e: BaseException) -> BaseException:
        """What the failed block raises here, where its lines have their numbers; else what it raised."""
        try:
            value = self.job(self.inputs.decode(Raw(span.name, first, span.read()[1])))
            if isinstance(value, GeneratorType):
                value.close()  # a question it asks first, in one process as in a worker
        except Exception as again:
            return again
        return e

    def gather(self, job: Tally) -> list[Any]:
        """What each worker joined of its range, once the workers have exchanged their shards'
        pieces (with this process's, if it did blocks before the pool started), combined them
        and exchanged the ranges of what they combined, cut here by their outlines: the
        pieces pass through here as bytes."""
        n = len(self.workers)
        pieces = [_split(*self._shard_pieces(w)) for w in self.workers]
        if self.offset:
            pieces.append([memoryview(p) for p in job.shards(n)])
        self._deal(pieces)
        del pieces  # every worker's tally: not held while they combine and join
        cut = job.cut([self._reply_of(w)[0] for w in self.workers])
        for worker in self.workers:
            _tell(worker, cut)
        self._deal([_split(*self._reply_of(w)) for w in self.workers])
        joined = [self._reply_of(w)[0] for w in self.workers]
        self.finished = True
        return joined

    def _deal(self, pieces: list[list[Any]]) -> None:
        """Piece j of every process's to worker j."""
        for j, worker in enumerate(self.workers):
            mine = [p[j] for p in pieces]
            _tell(worker, [len(p) for p in mine], b"".join(mine))

    def _shard_pieces(self, worker: _Worker) -> tuple[list[int], bytearray]:
        early = self.shard_pieces.pop(worker.index, None)
        if early is None:
            return self._reply_of(worker)
        kind, payload, data = early
        if kind == "failed":
            raise payload
        return payload, data

    @staticmethod
    def _reply_of(worker: _Worker) -> tuple[Any, bytearray]:
        """The payload and data of the message a worker past its blocks owes; its failure raised."""
        try:
            (kind, _, payload, _), data = worker.results.recv()
        except EOFError:
            raise WorkerLost("a worker process ended unexpectedly") from None
        if kind == "failed":
            raise payload
        return payload, data

    def _answer(self, asks: dict[int, tuple[_Worker, Any]], dones: dict[int, Any], seq: int) -> int:
        # In block order: a block done without asking (or failed) is passed over.
        while True:
            if seq in asks:
                worker, question = asks.pop(seq)
                assert self.answer is not None
                reply = self.answer(question, worker.index)
                if isinstance(reply, bytes):
                    _tell(worker, None, reply)  # as it is, not pickled
                else:
                    _tell(worker, reply)
            elif seq not in dones:
                return seq
            seq += 1


def _tell(worker: _Worker, header: Any, data: bytes | None = None) -> None:
    """A message to a worker that waits for it."""
    try:
        worker.replies.send(header, data)
    except OSError:  # no one reads it: the worker ended while it waited
        raise WorkerLost("a worker process ended unexpectedly") from None


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Ctrl-C and SIGTERM held off, then the caller's mask put back (not an empty one: the
    caller may have blocked them itself)."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)  # within: a pending one is raised by it
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _child(worker: _Worker, others: list[_Pipe], decode: Callable[[Raw], Block], job: Job,
           numbering: tuple[int, int], job_for: Callable[[int, Job], Job] | None) -> NoReturn:
    """A worker's life; `numbering` is the place of the pool's first block in the run, and the workers' count;
    `job_for` as Settings has it."""
    offset, jobs = numbering
    status = 1
    try:
        # Ctrl-C and SIGTERM are the main process's to handle; it ends the workers.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)
        for c in [*others, *worker.parent_ends()]:
            c.close()  # so that the end of the main process is the end of the input
        _collect_seldom()
        tally = getattr(job, "__self__", None)
        if isinstance(tally, Tally):
            tally.start()
        while True:
            task, data = worker.tasks_in.recv()
            if task is None:
                if isinstance(tally, Tally):
                    _hand_over(worker, tally, jobs, job_for)
                status = 0
                break
            seq, name, where = task

            def numbered(raw: Raw, seq: int = seq) -> Block:
                return _numbered(decode(raw), seq + offset)

            this = job if job_for is None else job_for(seq + offset, job)
            _outcome(worker, seq, name, where, data, numbered, job=this)
    except BaseException:
        pass
    finally:
        # Never back into the command's own code: its cleanups are the main process's.
        os._exit(status)


def _collect_seldom() -> None:
    # A block's lines make tens of thousands of lists that live until its output is
    # made: a collection every 2,000 went over the worker's whole heap each time, a
    # third of a worker's time in encode --add. Jobs make no cycles of their own.
    import gc

    gc.set_threshold(GC_OBJECTS, *gc.get_threshold()[1:])


def _hand_over(worker: _Worker, tally: Tally, workers: int, job_for: Callable[[int, Job], Job] | None) -> None:
    """The end of a tallying worker, step by step as Tally says; a step's failure goes to the main
    process in place of what it owes. `job_for` gets -1 for the combining, -2 for the joining."""
    out = worker.results_out

    def step(place: int, work: Callable[[Any], Any]) -> Callable[[Any], Any]:
        return work if job_for is None else job_for(place, work)

    try:
        # The pieces, once combined, let go of: the ranges are as large again.
        combined = step(-1, tally.combine)(_exchanged(worker, tally.shards(workers)))
        out.send(("outline", -1, tally.outline(combined, workers), None))
        cut = worker.replies_in.recv()[0]
        joined = step(-2, tally.joined)(_exchanged(worker, tally.ranges(combined, cut)))
    except Exception as e:
        out.send(("failed", -1, e, None))
        return
    out.send(("done", -1, joined, None))


def _exchanged(worker: _Worker, pieces: list[bytes]) -> list[memoryview]:
    """This worker's pieces out, one for each worker, for the main process to pass on as they are;
    the pieces for this worker, from every process, in."""
    worker.results_out.send(("shards", -1, [len(p) for p in pieces], None), b"".join(pieces))
    sizes, body = worker.replies_in.recv()
    return _split(sizes, body)


def _split(sizes: list[int], data: bytes | bytearray) -> list[memoryview]:
    view, at, out = memoryview(data), 0, []
    for size in sizes:
        out.append(view[at : at + size])
        at += size
    return out


def _outcome(worker: _Worker, seq: int, name: str, where: Any, data: bytearray, decode: Callable[[Raw], Block],
             job: Job) -> None:
    """Sends what the job makes of the block; bytes, alone or second in a pair, as they are.

    `where` is the number of the block's first line, or for a span of a
    file (source, start, end): its lines are read here, numbered from 1, and
    the main process learns their count and size with the result."""
    out = worker.results_out
    size = None
    try:
        if isinstance(where, tuple):
            source, start, end = where
            span = Span(name, source, start, end, None)
            nbytes, text = span.read()
            size = (nbytes, text.count(b"\n"))
            if not text:
                out.send(("empty", seq, None, size))
                return
            raw = Raw(name, 1, text)
        else:
            raw = Raw(name, where, data)
        value = job(decode(raw))
        if isinstance(value, GeneratorType):
            steps = value
            asks, value = _question(steps)
            if asks:
                out.send(("ask", seq, value, None))
                reply, body = worker.replies_in.recv()
                value = _finish(steps, body if reply is None else reply)
    except Exception as e:
        try:
            out.send(("failed", seq, e, size))
        except (_pickle.PicklingError, TypeError, AttributeError):
            out.send(("failed", seq, StreamError(str(e)), size))
        return
    if isinstance(value, bytes):
        out.send(("bytes", seq, None, size), value)
    elif isinstance(value, tuple) and len(value) == 2 and isinstance(value[1], bytes):
        out.send(("pair", seq, value[0], size), value[1])
    else:
        out.send(("done", seq, value, size))
