"""The log of a Python application goes to a per-user or working directory
by default, never into the interpreter's directory."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import child_env

# Writes one log line (a command to a camera that is not there) and prints
# the directory the binding chose.
SCRIPT = """
import qvpark
from qvpark import _api
_api._lib().qvparkOpen(b"127.0.0.9")
print(getattr(qvpark, "default_log_dir", lambda: "")())
"""


def run_child(home: Path, cwd: Path) -> str:
    env = child_env(HOME=str(home))
    env.pop("XDG_STATE_HOME", None)
    env.pop("QVPARK_LOG_DIR", None)
    r = subprocess.run([sys.executable, "-c", SCRIPT], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().splitlines()[-1]


def log_lines(directory: Path) -> str:
    return "".join(p.read_bytes().decode("gbk", errors="replace")
                   for p in directory.glob("ZiDeziDaviri_*.log"))


@pytest.mark.parametrize("home_usable", [True, False],
                         ids=["per-user state directory", "working directory"])
def test_default_log_dir_is_never_the_interpreters(tmp_path, home_usable):
    interpreter_log = Path(sys.executable).resolve().parent / "Log"
    existed = interpreter_log.exists()
    work = tmp_path / "work"
    work.mkdir()
    if home_usable:
        home = tmp_path / "home"
        home.mkdir()
        expected = home / ".local" / "state" / "qvpark" / "log"
    else:
        # A home below a regular file: nothing can be made there, not even
        # by root.
        (tmp_path / "file").write_text("not a directory\n")
        home = tmp_path / "file" / "home"
        expected = work / "Log"
    chosen = run_child(home, work)
    if not existed:
        assert not interpreter_log.exists()
    assert "qvparkOpen" in log_lines(expected)
    assert Path(chosen) == expected
