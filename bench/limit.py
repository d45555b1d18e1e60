"""Builds and loads the limit module (bench/limit.cpp): the tightest loop per job on the same public C API.

It is compiled by setuptools, as the package is, with the package's own C++
flags, into bench/.limit-build (kept between runs; rebuilt when the source
is newer). `load()` returns the module, or None where no compiler works.
"""

import importlib.util
import os
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "limit.cpp")
BUILD = os.path.join(HERE, ".limit-build")
# setup.py's flags for zem.alphabet.
FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-fno-exceptions", "-fno-rtti", "-Werror"]


def _target():
    return os.path.join(BUILD, "zem_limit" + sysconfig.get_config_var("EXT_SUFFIX"))


def build():
    """Compiles the module if it is missing or older than its source; returns its path."""
    target = _target()
    if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(SOURCE):
        return target
    from setuptools import Distribution, Extension
    from setuptools.command.build_ext import build_ext

    ext = Extension("zem_limit", sources=[SOURCE], language="c++", extra_compile_args=FLAGS)
    dist = Distribution({"name": "zem_limit", "ext_modules": [ext]})
    cmd = build_ext(dist)
    cmd.build_lib = BUILD
    cmd.build_temp = os.path.join(BUILD, "tmp")
    cmd.ensure_finalized()
    # The compiler's output goes to stderr, not into the report.
    stdout, sys.stdout = sys.stdout, sys.stderr
    try:
        cmd.run()
    finally:
        sys.stdout = stdout
    return target


def load():
    try:
        path = build()
    except Exception as e:  # no compiler, no setuptools: the rows say so
        print(f"bench/limit.py: the limit module could not be built: {e}", file=sys.stderr)
        return None
    spec = importlib.util.spec_from_file_location("zem_limit", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


if __name__ == "__main__":
    print(build())
