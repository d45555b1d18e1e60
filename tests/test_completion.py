"""The shell completion shipped with the package: generated from the parser
at build time, so it must offer exactly the installed parser's subcommands and
options."""

import argparse
import importlib.resources
import os
import shutil
import subprocess

import pytest

from zem.cli import build_parser

COMPLETIONS = importlib.resources.files("zem") / "completions"
# Asks the completion function for the last word of a command line.
BASH_COMPLETE = os.path.join(os.path.dirname(__file__), "bash_complete.sh")


def subcommands() -> dict[str, argparse.ArgumentParser]:
    parser = build_parser()
    (sub,) = (a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return dict(sub.choices)


def long_options(parser: argparse.ArgumentParser) -> set[str]:
    return {s for a in parser._actions for s in a.option_strings if s.startswith("--")}


def bash_complete(tmp_path, *words):
    out = subprocess.run(
        ["bash", BASH_COMPLETE, str(COMPLETIONS / "zem.bash"), "zem", *words],
        cwd=tmp_path, capture_output=True, text=True, check=True,
    )
    return set(out.stdout.split())


@pytest.mark.parametrize("name", ["zem.bash", "_zem"])
def test_shipped(name):
    assert (COMPLETIONS / name).is_file()


needs_bash = pytest.mark.skipif(shutil.which("bash") is None, reason="no bash")


@needs_bash
def test_bash_subcommands(tmp_path):
    assert bash_complete(tmp_path, "") == set(subcommands())


@needs_bash
@pytest.mark.parametrize("command", sorted(subcommands()))
def test_bash_options(tmp_path, command):
    assert bash_complete(tmp_path, command, "--") == long_options(subcommands()[command])


@needs_bash
@pytest.mark.parametrize(
    ("words", "want"),
    [
        (("en",), {"encode"}),
        (("vocab", "co"), {"corpus.txt"}),  # input files
        (("encode", "-a", "w"), {"words.zem"}),  # the alphabet file
        (("vocab", "-o", "w"), {"words.zem"}),
        (("decode", "--errors", "s"), {"strict", "surrogateescape"}),
        (("info", "--format", ""), {"text", "json"}),
        (("vocab", "--order", "c"), {"count"}),
        (("vocab", "--counts", "w"), {"words.zem"}),
    ],
)
def test_bash_values(tmp_path, words, want):
    (tmp_path / "corpus.txt").touch()
    (tmp_path / "words.zem").touch()
    assert bash_complete(tmp_path, *words) == want


def test_zsh_names_every_subcommand_and_option():
    text = (COMPLETIONS / "_zem").read_text()
    assert text.startswith("#compdef zem\n")
    for command, parser in subcommands().items():
        assert f"{command}:" in text
        for option in long_options(parser):
            assert option in text, (command, option)


@pytest.mark.skipif(shutil.which("zsh") is None, reason="no zsh")
def test_zsh_parses():
    subprocess.run(["zsh", "-n", str(COMPLETIONS / "_zem")], check=True)
