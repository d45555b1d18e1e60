"""The README's command line in ten lines runs as written in an empty directory."""

import os
import re
import shlex
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def readme_lines():
    if not os.path.exists(README):
        pytest.skip("the README of a source tree is not here (a copy of tests/ beside a wheel)")
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## The command line in ten lines") :]
    block = re.search(r"```sh\n(.*?)```", section, re.S)
    assert block is not None
    return block.group(1).splitlines()


def grown_alphabet(line):
    # The one file a line may change once made: the alphabet that --add extends.
    words = shlex.split(line, comments=True)
    return words[words.index("-a") + 1] if "--add" in words else None


def test_the_command_line_in_ten_lines(tmp_path):
    env = {**os.environ, "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]}
    lines = readme_lines()
    assert len(lines) >= 10
    for line in lines:
        before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", line], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, ""), line
        changed = {name for name, data in before.items() if (tmp_path / name).read_bytes() != data}
        assert changed <= {grown_alphabet(line)}, f"{line!r} changed {changed}"
        if "--unknown" in line:
            assert "-1" not in done.stdout, line
    decoded = subprocess.run(["zem", "decode", "--binary", "-a", "common.zem", "zen.bin"], cwd=tmp_path, env=env,
                             capture_output=True, text=True, check=True).stdout
    common = (tmp_path / "common.zem").read_text().split("\n")[:-1]
    expected = [" ".join(w if w in common else "<unk>" for w in line.split()) for line in
                (tmp_path / "zen.txt").read_text().splitlines()]
    assert decoded.splitlines() == expected
