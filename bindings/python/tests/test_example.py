"""The example application against a simulated camera."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

from conftest import Camera, child_env, free_port, wait_for

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "gate.py"


def test_gate_example(tmp_path):
    for _ in range(5):
        port = free_port()
        log = tmp_path / "gate.log"
        with open(log, "w") as out:
            app = subprocess.Popen([sys.executable, str(EXAMPLE), str(port),
                                    "--pictures", str(tmp_path / "pictures")],
                                   stdout=out, stderr=subprocess.STDOUT, text=True,
                                   env=child_env())
        if wait_for(lambda: "listening on port" in log.read_text() or app.poll() is not None):
            if app.poll() is None:
                break
    else:
        raise AssertionError(log.read_text())
    try:
        cam = Camera(port, "--rate", "3", "--plate", "京A12345", "--plate", "川A0G123").wait()
    finally:
        app.terminate()
        rc = app.wait(timeout=20)
    text = log.read_text()
    assert rc == 0, text
    assert f"{cam.address} online (handshake), version HWE.CN.VE.A.1.0" in text
    m = re.search(r"plates=(\d+) opened=(\d+) callback_errors=0", text)
    assert m, text
    plates, opened = int(m.group(1)), int(m.group(2))
    assert plates == cam.count("plates_delivered") and plates >= 2
    assert opened == cam.count("gate_open") == cam.count("voice") and 0 < opened < plates
    assert cam.count("led") == plates
    pictures = list((tmp_path / "pictures").iterdir())
    assert len(pictures) == plates
    assert all(p.read_bytes()[:3] == b"\xff\xd8\xff" for p in pictures)
