import os

from setuptools import Extension, setup

# The module's C++ files. The tool scripts read these two lines (tools/lib.sh):
# keep each list on one line.
SOURCES = ["zem/alphabet.cpp"]
HEADERS = ["zem/alphabet.h"]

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

setup(
    ext_modules=[
        Extension(
            "zem.alphabet",
            sources=SOURCES,
            depends=HEADERS,
            language="c++",
            extra_compile_args=extra,
            extra_link_args=ldextra,
        )
    ],
)
