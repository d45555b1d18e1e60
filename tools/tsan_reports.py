"""Sorting of ThreadSanitizer reports for tools/tsan: whose race each one is.

    python tools/tsan_reports.py LOGDIR SO_NAME SOURCE...

reads the reports that the processes of a run wrote to LOGDIR/tsan.*, prints
them by kind and writes to LOGDIR/count how many are the module's own races,
which fail the run. SO_NAME is the module's shared object, SOURCE its C++
files (units and headers) as the reports name them.
"""

import glob
import os
import re
import sys
from dataclasses import dataclass

REPORT = re.compile(r"^WARNING: ThreadSanitizer:.*?^SUMMARY: ThreadSanitizer:.*?$", re.S | re.M)
# The line that opens one of the two accesses: "  Write of size 8 at ... by
# thread T1:", "  Previous atomic read of size 4 at ... by main thread:".
ACCESS = re.compile(r"^\s*(?:Previous )?(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite) of size \d+")
FRAME = re.compile(r"^\s+#(\d+) (\S+) (.*)$")
# Frames of the sanitizer's own interceptors (memcpy, memset, free), which
# stand in front of the code that made the access.
INTERCEPTOR = re.compile(r"libtsan|sanitizer_common|tsan_interceptors")

# The one known cause that involves the module and is not its fault: another
# thread resizes a bytearray or an array while get_symbols reads its buffer.
# Their exporters check for exports before a resize without a lock on 3.13t,
# and the resize moves the memory under any reader (memoryview(buf).tolist()
# alike). Both sides must match: the module's read of a buffer, and the
# interpreter resizing one of those two types.
BUFFER_READ = {"symbols_of_view", "symbols_of_native_run", "buffer_c_int"}
BUFFER_RESIZE = re.compile(r"^(PyByteArray_Resize|bytearray_\w+|array_resize|array_array_\w+|array_del_slice|ins1)$")


@dataclass
class Access:
    header: str
    frames: list  # (function, location), innermost first

    def racing(self):
        """The innermost two frames past the interceptors: the code that
        touched the memory, past an inline atomic helper."""
        own = [f for f in self.frames if not INTERCEPTOR.search(f[1])]
        return own[:2]


def accesses(report):
    """The report's accesses in order: the current one first, then the previous one."""
    found, current = [], None
    for line in report.splitlines():
        if ACCESS.match(line):
            current = Access(line.strip(), [])
            found.append(current)
        elif current is not None and (m := FRAME.match(line)):
            current.frames.append((m.group(2), m.group(3)))
        elif current is not None and current.frames:
            current = None  # the frames of this access ended
    return found


class Sorter:
    def __init__(self, so_name, sources):
        self.so_name, self.sources = so_name, sources

    def in_module(self, text):
        return self.so_name in text or any(source in text for source in self.sources)

    def kind(self, report):
        """"mine" (a racing access made by the module's own code), "expected"
        (the known cause above), "through" (two places inside the
        interpreter, the module on a stack) or "elsewhere"."""
        sides = accesses(report)
        made = [any(self.in_module(where) for _, where in a.racing()) for a in sides]
        if any(made):
            return "expected" if self._buffer_resized(sides, made) else "mine"
        return "through" if self.in_module(report) else "elsewhere"

    def _buffer_resized(self, sides, made):
        if len(sides) != 2 or all(made):
            return False
        reader, other = (sides[0], sides[1]) if made[0] else (sides[1], sides[0])
        reads_buffer = any(name in BUFFER_READ for name, where in reader.frames if self.in_module(where))
        resizes = any(BUFFER_RESIZE.match(name) for name, _ in other.frames)
        return reads_buffer and resizes


TITLES = (
    ("mine", "involving the module", 5),
    ("expected", "from a buffer resized by another thread while get_symbols reads it", 1),
    ("through", "inside the interpreter, called from the module", 2),
    ("elsewhere", "elsewhere", 2),
)


def summary_lines(reports, source_line):
    kinds = {}
    for r in reports:
        s = r.splitlines()[-1].removeprefix("SUMMARY: ThreadSanitizer: ")
        where = source_line.findall(r)
        if where:
            s += " <- " + ", ".join(dict.fromkeys(f"{f}:{n}" for f, _, n in where[:3]))
        kinds[s] = kinds.get(s, 0) + 1
    return [f"{n:6} {s}" for s, n in sorted(kinds.items(), key=lambda kv: -kv[1])]


def main(logs, so_name, *sources):
    sorter = Sorter(so_name, sources)
    source_line = re.compile(r" (\w+) (" + "|".join(map(re.escape, sources)) + r"):(\d+)")
    sorted_reports = {kind: [] for kind, _, _ in TITLES}
    suppressed = 0
    for path in sorted(glob.glob(os.path.join(logs, "tsan.*"))):
        with open(path, errors="replace") as f:
            text = f.read()
        for report in REPORT.findall(text):
            sorted_reports[sorter.kind(report)].append(report)
        for m in re.finditer(r"^ThreadSanitizer: Matched (\d+) suppressions", text, re.M):
            suppressed += int(m.group(1))
    for kind, title, shown in TITLES:
        reports = sorted_reports[kind]
        if reports:
            print(f"--- {len(reports)} reports {title}; the first {min(shown, len(reports))}:")
            for r in reports[:shown]:
                print(r, "\n")
            print("\n".join(summary_lines(reports, source_line)))
    with open(os.path.join(logs, "count"), "w") as f:
        f.write(str(len(sorted_reports["mine"])))
    n = {kind: len(reports) for kind, reports in sorted_reports.items()}
    print(f"tsan: {suppressed} matches of the interpreter's known races suppressed")
    print(f"tsan: {n['mine']} reports involving the module ({n['expected']} from a buffer resized under get_symbols, "
          f"{n['through']} inside the interpreter under a module call, {n['elsewhere']} elsewhere)")


if __name__ == "__main__":
    main(*sys.argv[1:])
