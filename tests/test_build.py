"""setup.py: a build that notices its options changed."""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _compiles(tree, **options):
    """Whether building the module in `tree` with these environment options compiled it."""
    env = {name: value for name, value in os.environ.items() if name != "ZEM_GIL"}
    env.update(ZEM_CXXFLAGS="-O0", **options)
    proc = subprocess.run(
        [sys.executable, "setup.py", "build_ext"], cwd=tree, env=env, capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    return "building 'zem.alphabet' extension" in proc.stdout


@pytest.fixture
def tree(tmp_path):
    pytest.importorskip("setuptools")
    if not os.path.exists(os.path.join(ROOT, "setup.py")):
        pytest.skip("the source tree is not here (a copy of tests/ beside a wheel)")
    shutil.copytree(ROOT, tmp_path / "tree", ignore=shutil.ignore_patterns(".venv*", ".git", "build", "*.egg-info"))
    return tmp_path / "tree"


def test_a_changed_option_builds_again(tree):
    assert _compiles(tree)
    assert not _compiles(tree)  # up to date
    assert _compiles(tree, ZEM_GIL="0")
    assert not _compiles(tree, ZEM_GIL="0")
    assert _compiles(tree)  # and back
