"""The bulletin the main process posts to and the workers read between blocks; the end of a tally."""

import copy
import os

import pytest

from conftest import run_module
from zem import _parallel


@pytest.fixture
def bulletin():
    b = _parallel.Bulletin()
    yield b
    b.close()


def worker_copy(bulletin):
    # What a fork holds: the same file, its own place in it, and not the poster.
    reader = copy.copy(bulletin)
    reader.poster = -1
    return reader


def test_notes_come_whole_in_order_and_once(bulletin):
    reader = worker_copy(bulletin)
    for note in [b"a\n", b"", b"b\n\nc\n"]:  # an empty note is not posted
        bulletin.post(note)
    assert reader.notes() == [b"a\n", b"b\n\nc\n"]
    assert reader.notes() == []
    bulletin.post(b"d\n")
    assert reader.notes() == [b"d\n"]


def test_the_poster_reads_none(bulletin):
    bulletin.post(b"a\n")
    assert bulletin.notes() == []


@pytest.mark.parametrize("cut", [1, 15, 16, 17, 19], ids=["in-header", "header-less-one", "header", "in-body",
                                                        "body-less-one"])
def test_a_note_not_all_written_yet_is_read_later(bulletin, cut):
    # What a worker may meet while the main process writes: a prefix of the file.
    reader = worker_copy(bulletin)
    frame = _parallel._frame.pack(4, 0) + b"abc\n"
    assert len(frame) == 20
    os.pwrite(bulletin.fd, frame[:cut], 0)
    assert reader.notes() == []
    os.pwrite(bulletin.fd, frame[cut:], cut)
    assert reader.notes() == [b"abc\n"]


@pytest.mark.parametrize("jobs", [2, 4])
def test_the_pieces_passed_on_are_not_held_while_the_workers_combine(tmp_path, jobs):
    # Every worker's tally goes through the main process: kept, it weighs on the whole end;
    # and a worker's pieces, once combined, on the exchange of the ranges.
    held = list(map(float, run_module("tally_memory", str(tmp_path), str(jobs)).stdout.split()))
    assert len(held) == 1 + jobs and max(held) < 1, f"pieces held: {held}"


@pytest.mark.parametrize("counts", [[], ["counts"]], ids=["alphabet", "counts-too"])
def test_what_a_counted_vocabulary_holds_is_what_it_saves(tmp_path, counts):
    # The counts' lines, about as long as the alphabet's, made and kept only where they are saved.
    held = float(run_module("tally_memory", str(tmp_path), "3", "vocab", *counts).stdout)
    assert held < (3 if counts else 1.5), f"{held} times the alphabet's size held"
