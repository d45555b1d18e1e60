import os
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent

# The module's C++ files. The tool scripts read these two lines (tools/lib.sh):
# keep each list on one line.
SOURCES = ["zem/alphabet.cpp"]
HEADERS = ["zem/alphabet.h", "zem/calling.h", "zem/free_threading.h", "zem/buffers.h"]

# Warnings are errors where it matters (CI, the project's venv); a user's
# compiler with new warnings should still be able to install the package.
strict = os.environ.get("ZEM_STRICT") == "1"
extra = ["-std=c++20", "-Wall", "-Wextra", "-fno-exceptions", "-fno-rtti"]
if strict:
    extra.append("-Werror")
# ZEM_GIL=0 builds a module that lets a free-threaded interpreter keep the
# GIL off; by default importing it switches the GIL on.
if os.environ.get("ZEM_GIL") == "0":
    extra.append("-DZEM_GIL_NOT_USED")
extra += os.environ.get("ZEM_CXXFLAGS", "").split()
ldextra = os.environ.get("ZEM_LDFLAGS", "").split()


def options_stamp(flags: list[str]) -> str:
    """A file in build/ that holds the compiler's flags and changes only when
    they do: the module depends on it, so that a build with other options
    (ZEM_GIL=0, say) compiles again instead of reusing what build/ holds."""
    path = ROOT / "build" / "zem-options"
    text = "".join(f"{flag}\n" for flag in flags)
    try:
        unchanged = path.read_text() == text
    except OSError:
        unchanged = False
    if not unchanged:
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
    return os.path.relpath(path, ROOT)


# Values of these metavars are paths: the shells complete file names there.
FILE_METAVARS = ("FILE", "ALPHABET")


def completions() -> dict[str, str]:
    """The zem command's bash and zsh completion scripts, made from its parser
    as it stands in this tree, so that they follow every change of options."""
    try:
        import shtab
    except ImportError:
        # Only a build without isolation lacks it (it is a build requirement).
        if strict:
            raise
        print("warning: shtab is not installed; building without shell completion", file=sys.stderr)
        return {}
    sys.path.insert(0, str(ROOT))
    # No __pycache__ left in the source tree.
    sys.dont_write_bytecode, write = True, sys.dont_write_bytecode
    try:
        # zem.cli imports without the compiled module, which is not built yet.
        from zem.cli import build_parser
    finally:
        sys.path.remove(str(ROOT))
        sys.dont_write_bytecode = write
    parser = build_parser()
    parsers = [parser]
    while parsers:
        for action in parsers.pop()._actions:
            if isinstance(action.choices, dict):  # the subcommands
                parsers.extend(action.choices.values())
            elif isinstance(action.metavar, str) and action.metavar.endswith(FILE_METAVARS):
                action.complete = shtab.FILE
    return {"zem.bash": shtab.complete(parser, shell="bash"), "_zem": shtab.complete(parser, shell="zsh")}


class BuildPyWithCompletions(build_py):
    """Also writes zem/completions/ into the build: generated, not sources."""

    def run(self) -> None:
        super().run()
        self.completion_files = []
        directory = Path(self.build_lib) / "zem" / "completions"
        for name, text in completions().items():
            directory.mkdir(parents=True, exist_ok=True)
            (directory / name).write_text(text)
            self.completion_files.append(str(directory / name))

    def get_outputs(self, include_bytecode: bool = True) -> list[str]:
        return super().get_outputs(include_bytecode) + getattr(self, "completion_files", [])


setup(
    cmdclass={"build_py": BuildPyWithCompletions},
    ext_modules=[
        Extension(
            "zem.alphabet",
            sources=SOURCES,
            depends=[*HEADERS, options_stamp([*extra, "--", *ldextra])],
            language="c++",
            extra_compile_args=extra,
            extra_link_args=ldextra,
        )
    ],
)
