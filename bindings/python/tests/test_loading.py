"""Finding the native library."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from conftest import REPO, child_env



def run(env_library: str) -> subprocess.CompletedProcess:
    env = child_env(QVPARK_LIBRARY=env_library)
    return subprocess.run(
        [sys.executable, "-c", "import qvpark; print(qvpark.sdk_version())"],
        env=env, capture_output=True, text=True, timeout=30, cwd="/")


def test_library_from_the_environment():
    r = run(os.environ["QVPARK_LIBRARY"])
    assert r.returncode == 0 and r.stdout.strip() == "RIVODeva_V3.2.0", r.stderr


def test_missing_library_is_explained():
    r = run("/nonexistent/libqvpark.so.3")
    assert r.returncode != 0
    assert "LibraryNotFound" in r.stderr and "QVPARK_LIBRARY" in r.stderr
    assert "/nonexistent/libqvpark.so.3" in r.stderr


def test_a_library_of_the_other_word_size_is_explained():
    other = REPO / "build" / "libqvpark.so.3"      # the 32-bit product build
    if not other.exists():
        import pytest
        pytest.skip("no 32-bit build in build/")
    r = run(str(other))
    assert r.returncode != 0
    assert "64-bit libqvpark" in r.stderr and "wrong ELF class" in r.stderr


def test_functions_are_reached_by_their_c_names():
    import qvpark
    from qvpark._native import CXX_SYMBOLS
    n = qvpark.native()
    if not n.has("qvparkSetTextEncoding"):
        import pytest
        pytest.skip("a library without the C-linkage additions")
    # No mangled C++ name is needed with a library that has the additions.
    assert {name: n.symbols[name] for name in CXX_SYMBOLS} == \
        {name: name for name in CXX_SYMBOLS}
    assert qvpark.text_encoding() == "utf-8"
