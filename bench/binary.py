"""zem encode --binary beside its text output on the corpus ten times over: size and time.

    bench/binary.py [ROUNDS]

The corpus of the benchmark (the standard library's words, a source line per
line), its alphabet with <unk> first, then `zem encode` (text, -1 for none:
all words are known) and `zem encode --unknown '<unk>' --binary` at the
default -j, whole processes run alternately. Prints the median ratio of the
times and both sizes; decode --binary is checked to give the text back.
"""

import os
import subprocess
import sys
import tempfile

from timing import interleave, ratio, usable_cpus
from workloads import _run, _run_to, stdlib_lines

COPIES = 10


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    lines, _ = stdlib_lines()
    zem = [sys.executable, "-m", "zem"]
    with tempfile.TemporaryDirectory(prefix="zem-bench-binary-") as tmp:
        p = lambda name: os.path.join(tmp, name)  # noqa: E731
        text = "".join(" ".join(line) + "\n" for line in lines)
        with open(p("corpus10.txt"), "w", encoding="utf-8") as f:
            f.write(text * COPIES)
        subprocess.run([*zem, "vocab", "--no-progress", "--special", "<unk>", "-o", p("words.zem"),
                        p("corpus10.txt")], check=True, cwd=tmp)
        encode = [*zem, "encode", "--no-progress", "-a", p("words.zem")]
        calls = {
            "text": lambda: _run_to([*encode, p("corpus10.txt")], tmp, p("out.idx")),
            "binary": lambda: _run([*encode, "--unknown", "<unk>", "--binary", p("out.bin"), p("corpus10.txt")],
                                   tmp, subprocess.DEVNULL),
        }
        times = interleave(calls, rounds)
        with open(p("back.txt"), "wb") as out:
            subprocess.run([*zem, "decode", "--binary", "-a", p("words.zem"), p("out.bin")], stdout=out, check=True,
                           cwd=tmp)
        with open(p("back.txt"), "rb") as a, open(p("out.idx"), "rb") as b:
            decoded = subprocess.run([*zem, "decode", "-a", p("words.zem")], stdin=b, capture_output=True,
                                     check=True, cwd=tmp).stdout
            assert a.read() == decoded, "decode --binary and decode of the text disagree"
        sizes = {name: os.path.getsize(p(name)) for name in ("corpus10.txt", "out.idx", "out.bin", "out.bin.offsets")}
    print(f"corpus x{COPIES}: {sizes['corpus10.txt'] / 2**20:.1f} MiB; default -j on {usable_cpus()} CPUs; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"size: text {sizes['out.idx'] / 2**20:.1f} MiB; binary {sizes['out.bin'] / 2**20:.1f} MiB "
          f"+ offsets {sizes['out.bin.offsets'] / 2**20:.1f} MiB "
          f"({(sizes['out.bin'] + sizes['out.bin.offsets']) / sizes['out.idx']:.2f} of the text)")
    print(f"time: binary / text {ratio(times, 'binary', 'text'):.3f} (median of {rounds} alternating rounds)")


if __name__ == "__main__":
    main()
