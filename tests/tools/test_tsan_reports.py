"""tools/tsan_reports.py: which ThreadSanitizer reports fail the TSan leg."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

# A copy of tests/ beside an installed wheel has no tools/ to test.
tsan_reports = pytest.importorskip("tsan_reports", reason="tools/ of a source tree is not here")

SO = "alphabet.cpython-313t-x86_64-linux-gnu.so"
SOURCES = ("zem/alphabet.cpp", "zem/alphabet.h")
SORTER = tsan_reports.Sorter(SO, SOURCES)

# Frames as a report gives them: function, then file:line and the object.
MEMCPY = ["memcpy ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:115 (libtsan.so.2+0x1)",
          "memcpy ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:200 (libtsan.so.2+0x2)"]
BUFFER_READ = [f"buffer_c_int zem/alphabet.cpp:1712 ({SO}+0x10)", f"symbols_of_view zem/alphabet.cpp:1898 ({SO}+0x11)",
               f"alphabet_get_symbols zem/alphabet.cpp:2001 ({SO}+0x12)"]
NATIVE_READ = [f"symbols_of_native_run<int> zem/alphabet.cpp:1852 ({SO}+0x20)",
               f"symbols_of_view zem/alphabet.cpp:1892 ({SO}+0x21)"]
SET_DEFAULT = [f"set_default zem/alphabet.cpp:498 ({SO}+0x30)", f"add_one<false> zem/alphabet.cpp:1446 ({SO}+0x31)",
               "method_vectorcall_FASTCALL_KEYWORDS Objects/descrobject.c:420 (python3.13t+0x40)"]
BYTEARRAY_RESIZE = [*MEMCPY, "_PyMem_DebugRawRealloc Objects/obmalloc.c:2870 (python3.13t+0x50)",
                    "PyByteArray_Resize Objects/bytearrayobject.c:258 (python3.13t+0x51)",
                    "bytearray_extend Objects/bytearrayobject.c:1850 (python3.13t+0x52)"]
ARRAY_RESIZE = ["array_resize Modules/arraymodule.c:160 (python3.13t+0x60)",
                "ins1 Modules/arraymodule.c:1010 (python3.13t+0x61)",
                "array_array_append Modules/arraymodule.c:1300 (python3.13t+0x62)"]
LIST_WRITE = ["list_ass_slice_lock_held Objects/listobject.c:760 (python3.13t+0x70)",
              "list_ass_slice Objects/listobject.c:800 (python3.13t+0x71)"]
DICT_READ = ["_Py_atomic_load_ptr Include/cpython/pyatomic_gcc.h:300 (python3.13t+0x80)",
             "dictiter_iternext_threadsafe Objects/dictobject.c:5499 (python3.13t+0x81)",
             *SET_DEFAULT[1:]]  # the module deeper down the stack
DICT_RESIZE = ["memset ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:799 (libtsan.so.2+0x3)",
               "new_keys_object Objects/dictobject.c:823 (python3.13t+0x90)",
               "dictresize Objects/dictobject.c:2033 (python3.13t+0x91)"]
GIL_SWITCH = ["_PyEval_SetSwitchInterval Python/ceval_gil.c:430 (python3.13t+0xa0)",
              "sys_setswitchinterval_impl Python/sysmodule.c:1200 (python3.13t+0xa1)"]


def report(current, previous):
    """A data race report of two accesses, (header, frames) each, in the sanitizer's layout."""
    lines = ["WARNING: ThreadSanitizer: data race (pid=4242)"]
    for (header, frames), thread in zip((current, previous), ("T3", "T7")):
        lines.append(f"  {header} of size 8 at 0x7f47bc0703e8 by thread {thread}:")
        lines += [f"    #{i} {frame}" for i, frame in enumerate(frames)]
        lines.append("")
    lines += ["  Thread T3 (tid=12623, running) created by main thread at:",
              "    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5)",
              "    #1 do_start_joinable_thread Python/thread_pthread.h:289 (python3.13t+0xb0)", "",
              "SUMMARY: ThreadSanitizer: data race somewhere"]
    return "\n".join(lines)


@pytest.mark.parametrize(
    "current, previous, kind",
    [
        # The module's access first, in the block that opens with the WARNING line.
        (("Read", BUFFER_READ), ("Previous write", LIST_WRITE), "mine"),
        (("Write", SET_DEFAULT), ("Previous read", GIL_SWITCH), "mine"),
        (("Atomic read", SET_DEFAULT), ("Previous atomic write", GIL_SWITCH), "mine"),
        # The module's access second.
        (("Read", LIST_WRITE), ("Previous write", SET_DEFAULT), "mine"),
        # Through a sanitizer interceptor: the module's code is the frame past it.
        (("Write", [*MEMCPY, *SET_DEFAULT]), ("Previous read", LIST_WRITE), "mine"),
        # Both accesses the module's.
        (("Read", BUFFER_READ), ("Previous write", SET_DEFAULT), "mine"),
        # A buffer that another thread resizes while get_symbols reads it, either order.
        (("Read", BUFFER_READ), ("Previous write", BYTEARRAY_RESIZE), "expected"),
        (("Write", ARRAY_RESIZE), ("Previous read", NATIVE_READ), "expected"),
        (("Read", [*MEMCPY, *NATIVE_READ]), ("Previous write", ARRAY_RESIZE), "expected"),
        # A resize against a module access that is no buffer read is the module's.
        (("Write", SET_DEFAULT), ("Previous write", BYTEARRAY_RESIZE), "mine"),
        # Any other write against a buffer read is too.
        (("Read", NATIVE_READ), ("Previous write", DICT_RESIZE), "mine"),
        # Both inside the interpreter, one of them called from the module.
        (("Atomic read", DICT_READ), ("Previous write", DICT_RESIZE), "through"),
        (("Write", GIL_SWITCH), ("Previous write", GIL_SWITCH), "elsewhere"),
    ],
    ids=["current-buffer-read", "current-write", "current-atomic", "previous", "past-interceptor", "both-module",
         "bytearray-resized", "array-resized-first", "array-resized-memcpy", "resize-vs-add", "buffer-vs-dict",
         "through", "elsewhere"],
)
def test_kind_of_a_report(current, previous, kind):
    assert SORTER.kind(report(current, previous)) == kind


def test_accesses_are_read_in_order_with_their_own_frames():
    sides = tsan_reports.accesses(report(("Read", BUFFER_READ), ("Previous write", BYTEARRAY_RESIZE)))
    assert [a.header.split(" of size")[0] for a in sides] == ["Read", "Previous write"]
    assert [len(a.frames) for a in sides] == [len(BUFFER_READ), len(BYTEARRAY_RESIZE)]  # not the thread's creation
    assert [name for name, _ in sides[1].racing()] == ["_PyMem_DebugRawRealloc", "PyByteArray_Resize"]


def test_only_the_module_s_own_races_count(tmp_path, capsys):
    mine = report(("Read", BUFFER_READ), ("Previous write", LIST_WRITE))
    expected = report(("Read", BUFFER_READ), ("Previous write", BYTEARRAY_RESIZE))
    (tmp_path / "tsan.1").write_text(f"==1==\n{mine}\n==1==\n{expected}\n")
    (tmp_path / "tsan.2").write_text(report(("Write", GIL_SWITCH), ("Previous write", GIL_SWITCH)) + "\n")
    tsan_reports.main(str(tmp_path), SO, *SOURCES)
    assert (tmp_path / "count").read_text() == "1"
    assert capsys.readouterr().out.endswith(
        "tsan: 1 reports involving the module (1 from a buffer resized under get_symbols, "
        "0 inside the interpreter under a module call, 1 elsewhere)\n")
