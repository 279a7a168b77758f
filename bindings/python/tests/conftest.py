"""Fixtures: the native library, the camera simulator and a running server.

The tests use the native build of the repository (build-native/, made by
scripts/test) unless QVPARK_LIBRARY and QVCAMSIM name other files."""

from __future__ import annotations

import os
import random
import socket
import subprocess
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

import pytest

REPO = Path(__file__).resolve().parents[3]
os.environ.setdefault("QVPARK_LIBRARY", str(REPO / "build-native" / "libqvpark.so.3"))
QVCAMSIM = os.environ.get("QVCAMSIM", str(REPO / "build-native" / "bin" / "qvcamsim"))

import qvpark  # noqa: E402  (after QVPARK_LIBRARY is set)

DEFAULT_PLATES = {"京A12345", "粤B12345", "沪C54321", "苏E99887", "浙A6K789",
                  "川A0G123", "鲁B77777", "豫A52B01"}


def child_env(**extra: str) -> Dict[str, str]:
    """Environment for a child Python that imports the same qvpark."""
    env = dict(os.environ, **extra)
    here = str(Path(qvpark.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    return env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def wait_for(condition: Callable[[], bool], timeout: float = 10.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class Camera:
    """One run of qvcamsim: simulated cameras on their own 127.0.N.x."""

    def __init__(self, port: int, *args: str, duration: float = 2.0):
        if not os.access(QVCAMSIM, os.X_OK):
            pytest.fail(f"no camera simulator at {QVCAMSIM} (build-native, or set QVCAMSIM)")
        self.address = f"127.0.{random.randrange(20, 220)}.{random.randrange(2, 200)}"
        self.proc = subprocess.Popen(
            [QVCAMSIM, "--port", str(port), "--first-ip", self.address,
             "--duration", str(duration), "--state-every", "0", "--time-every", "0",
             "--progress-every", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = ""
        self.summary: Dict[str, str] = {}

    def wait(self, timeout: float = 30) -> "Camera":
        self.output, _ = self.proc.communicate(timeout=timeout)
        inside = False
        for line in self.output.splitlines():
            if line == "[qvcamsim summary]":
                inside = True
            elif line == "[end]":
                inside = False
            elif inside and "=" in line and not line.startswith(("camera=", "whitelist=")):
                key, value = line.split("=", 1)
                self.summary[key] = value
        return self

    def count(self, key: str) -> int:
        return int(self.summary[key])


@pytest.fixture
def start_server():
    """start_server(**callbacks) -> a running Server on a free port; stopped
    at the end of the test."""
    servers: List[qvpark.Server] = []

    def start(**callbacks) -> qvpark.Server:
        last: Optional[Exception] = None
        for _ in range(10):
            server = qvpark.Server(free_port(), **callbacks)
            try:
                server.start()
            except qvpark.QvparkError as e:  # port taken meanwhile (bind)
                last = e
                continue
            servers.append(server)
            return server
        raise AssertionError(f"no server started: {last}")

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def online_camera(start_server):
    """online_camera(duration, *qvcamsim args, **callbacks) -> (server,
    Camera, link events): one simulated camera, already online."""

    def make(duration: float = 3.0, *args: str, **callbacks):
        events: List[qvpark.LinkEvent] = []
        user = callbacks.pop("on_link_event", None)

        def on_link(e: qvpark.LinkEvent) -> None:
            events.append(e)
            if user:
                user(e)

        server = start_server(on_link_event=on_link, **callbacks)
        cam = Camera(server.port, "--rate", "0", *args, duration=duration)
        assert wait_for(lambda: any(e.event == qvpark.EVENT_ONLINE for e in events)), \
            cam.proc.kill() or cam.wait().output
        return server, cam, events

    return make
