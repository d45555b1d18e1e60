"""The bulletin the main process posts to and the workers read between blocks."""

import os

import pytest

from zem import _parallel


@pytest.fixture
def bulletin():
    b = _parallel.Bulletin()
    yield b
    b.close()


def test_notes_come_whole_in_order_and_once(bulletin):
    for note in [b"a\n", b"", b"b\n\nc\n"]:  # an empty note is not posted
        bulletin.post(note)
    assert bulletin.notes() == [b"a\n", b"b\n\nc\n"]
    assert bulletin.notes() == []
    bulletin.post(b"d\n")
    assert bulletin.notes() == [b"d\n"]


@pytest.mark.parametrize("cut", [1, 15, 16, 17, 19], ids=["in-header", "header-less-one", "header", "in-body",
                                                        "body-less-one"])
def test_a_note_not_all_written_yet_is_read_later(bulletin, cut):
    # What a worker may meet while the main process writes: a prefix of the file.
    frame = _parallel._frame.pack(4, 0) + b"abc\n"
    assert len(frame) == 20
    os.pwrite(bulletin.fd, frame[:cut], 0)
    assert bulletin.notes() == []
    os.pwrite(bulletin.fd, frame[cut:], cut)
    assert bulletin.notes() == [b"abc\n"]
