"""The server, plate results with their pictures, link events, statistics and
callbacks that fail, with simulated cameras over TCP."""

from __future__ import annotations

import errno
import logging
import os
import socket
import threading
from pathlib import Path

import pytest

import qvpark
from conftest import DEFAULT_PLATES, Camera, free_port, wait_for


def test_plates_arrive_with_whole_pictures_and_open_the_gate(start_server):
    plates = []

    def on_plate(p: qvpark.Plate) -> None:
        plates.append(p)
        qvpark.open_gate(p.camera)

    server = start_server(on_plate=on_plate)
    cam = Camera(server.port, "--rate", "3", "--picture-size", "20000", "--loss", "0.2").wait()
    assert cam.count("plates_delivered") > 0
    assert len(plates) == cam.count("plates_delivered")
    assert cam.count("gate_open") == len(plates)
    for p in plates:
        assert p.camera == cam.address
        assert p.plate in DEFAULT_PLATES
        # The whole picture, zero bytes and all (a char * would end at the first).
        assert isinstance(p.image, bytes) and len(p.image) == 20000
        assert p.image[:3] == b"\xff\xd8\xff" and b"\0" in p.image[:-100]
        tail = qvpark.tail_info(p.image)
        assert tail is not None and tail.position == p.position
        assert 0 < qvpark.jpeg_end(p.image) < len(p.image)
        assert p.image_path == ""          # saving pictures is off
    assert qvpark.tail_info(b"not a picture") is None


def test_link_events_cameras_and_statistics(online_camera):
    server, cam, events = online_camera(2.0, "--version", "HWE.CN.VE.A.2.7")
    online = events[0]
    assert (online.event, online.reason, online.camera, online.address, online.version) == \
        (qvpark.EVENT_ONLINE, qvpark.REASON_HANDSHAKE, cam.address, cam.address, "HWE.CN.VE.A.2.7")
    assert online.event_name == "online"
    assert qvpark.cameras() == [cam.address]
    assert qvpark.camera_version(cam.address) == "HWE.CN.VE.A.2.7"
    qvpark.led_show(cam.address, "京A12345")
    stats = qvpark.camera_stats(cam.address)
    assert stats.link_state == qvpark.LINK_ONLINE and stats.address == cam.address
    assert stats.version == "HWE.CN.VE.A.2.7" and stats.online_since > 0
    assert stats.bytes_in > 0 and stats.bytes_out > 0 and stats.commands_sent >= 1
    cam.wait()
    assert wait_for(lambda: len(events) == 2)
    assert (events[1].event, events[1].reason, events[1].camera) == \
        (qvpark.EVENT_OFFLINE, qvpark.REASON_CLOSED, cam.address)
    assert events[1].reason_name == "closed"
    assert qvpark.cameras() == []
    with pytest.raises(qvpark.QvparkError) as e:
        qvpark.camera_stats(cam.address)
    assert e.value.code == -2


def test_a_refused_camera_is_reported_with_its_reason(start_server):
    events = []
    server = start_server(on_link_event=events.append)
    cam = Camera(server.port, "--rate", "0", "--version", "QV.UNKNOWN.1", duration=0.5).wait()
    assert cam.count("online") == 0
    assert wait_for(lambda: events)
    assert [(e.event, e.reason, e.camera, e.version) for e in events] == \
        [(qvpark.EVENT_REFUSED, qvpark.REASON_VERSION, cam.address, "QV.UNKNOWN.1")]


def test_callback_exceptions_are_logged_and_counted(start_server, caplog):
    caplog.set_level(logging.ERROR, logger="qvpark")
    seen = []

    def on_plate(p: qvpark.Plate) -> None:
        seen.append(p.plate)
        raise RuntimeError(f"application fault on {p.plate}")

    server = start_server(on_plate=on_plate)
    cam = Camera(server.port, "--rate", "4", "--gate-wait", "50").wait()
    delivered = cam.count("plates_delivered")
    assert delivered > 1 and len(seen) == delivered   # the library went on
    assert server.callback_errors == delivered
    assert isinstance(server.last_callback_error, RuntimeError)
    records = [r for r in caplog.records if r.name == "qvpark"]
    assert len(records) == delivered
    assert all("plate callback" in r.getMessage() and r.exc_info for r in records)
    assert str(records[-1].exc_info[1]) == f"application fault on {seen[-1]}"


def test_server_context_manager():
    port = free_port()
    with qvpark.Server(port) as server:
        assert server.running
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            pass
        with pytest.raises(qvpark.QvparkError) as e:
            qvpark.Server(free_port()).start()
        assert e.value.code == qvpark.ERR_RUNNING
    assert not server.running
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2)
    # An exception in the block still stops the server; the port is free again.
    with pytest.raises(ValueError):
        with qvpark.Server(port):
            raise ValueError("application stops")
    with qvpark.Server(port) as again:
        assert again.running
    with pytest.raises(qvpark.QvparkError) as e:
        qvpark.Server(0).start()
    assert e.value.function == "SocketInit" and e.value.code == -1


def test_callbacks_run_on_the_library_thread_and_may_call_commands(online_camera):
    threads = []
    states = []
    server, cam, events = online_camera(
        2.0, on_device_state=lambda s: (states.append(s),
                                        threads.append(threading.get_ident()),
                                        qvpark.led_show(s.camera, "粤B12345")))
    qvpark.query_status(cam.address)
    assert wait_for(lambda: states)
    cam.wait()
    assert states[0].camera == cam.address
    assert len(states[0].signals) == 4 and len(states[0].states) == 2
    assert all(v in (0, 1) for v in states[0].signals + states[0].states)
    assert threads[0] != threading.get_ident()
    assert "LED: plate 粤B12345" in cam.output
    assert server.callback_errors == 0


def test_console_lines_can_be_switched_off(tmp_path):
    import subprocess
    import sys
    from conftest import QVCAMSIM, child_env
    if not qvpark.native().has("qvparkSetConsoleOutput"):
        pytest.skip("the library does not export qvparkSetConsoleOutput")
    # The library's own lines go to the process's stdout: a child process,
    # one camera with the lines on, one with them off.
    script = f"""
import subprocess, sys, qvpark
from conftest import free_port, Camera
for on in (True, False):
    qvpark.set_console_output(on)
    with qvpark.Server(free_port()) as s:
        print("lines", "on" if on else "off", flush=True)
        Camera(s.port, "--rate", "0", duration=0.5).wait()
    sys.stdout.flush()
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       env=child_env(QVCAMSIM=QVCAMSIM), timeout=60,
                       cwd=str(Path(__file__).parent))
    assert r.returncode == 0, r.stderr
    on, off = r.stdout.split("lines off")
    assert " connected in " in on and " disconnect in " in on
    assert " connected in " not in off and " disconnect in " not in off


def test_a_server_left_running_is_stopped_at_exit():
    import subprocess
    import sys
    from conftest import QVCAMSIM, child_env
    script = """
import qvpark, sys
from conftest import free_port, Camera, wait_for
plates = []
def on_link(e):
    print("event", e.event_name, e.reason_name, flush=True)
s = qvpark.Server(free_port(), on_plate=plates.append, on_link_event=on_link).start()
cam = Camera(s.port, "--rate", "20", "--gate-wait", "0", duration=3)
assert wait_for(lambda: plates)
print("exiting with the server running", flush=True)
sys.exit(0)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       env=child_env(QVCAMSIM=QVCAMSIM), timeout=60,
                       cwd=str(Path(__file__).parent))
    assert r.returncode == 0, r.stdout + r.stderr
    # The camera was dropped by a complete stop, not left to the exit.
    after = r.stdout.split("exiting with the server running", 1)[1]
    assert "event offline server stopped" in after, r.stdout


def test_pictures_and_log_go_where_asked(start_server, tmp_path):
    plates = []
    (tmp_path / "pictures").mkdir()
    (tmp_path / "log").mkdir()
    qvpark.save_images(directory=str(tmp_path / "pictures"))
    qvpark.save_log(level=qvpark.LOG_INFO, directory=str(tmp_path / "log"))
    try:
        server = start_server(on_plate=plates.append)
        cam = Camera(server.port, "--rate", "3", "--plate", "苏E99887", duration=1.0).wait()
    finally:
        qvpark.save_images(enable=False)
        qvpark.save_log(enable=False)
    assert len(plates) == cam.count("plates_delivered") > 0
    for p in plates:
        path = Path(p.image_path)
        assert path.is_relative_to(tmp_path / "pictures" / "CaptureImage")
        assert "苏E99887" in path.name and path.read_bytes() == p.image
    assert any((tmp_path / "log").iterdir())


def test_errors_carry_the_library_words_and_the_system_error():
    port = free_port()
    holder = socket.socket()
    holder.bind(("0.0.0.0", port))
    holder.listen(1)
    try:
        with pytest.raises(qvpark.QvparkError) as e:
            qvpark.Server(port).start()
    finally:
        holder.close()
    err = e.value
    assert (err.function, err.code) == ("SocketInit", -4)
    assert "端口已被占用" in err.text
    assert err.errno == errno.EADDRINUSE
    assert err.strerror == os.strerror(errno.EADDRINUSE)
    assert err.text in str(err) and err.strerror in str(err)
    # A code without a system cause carries none.
    with pytest.raises(qvpark.QvparkError) as e:
        qvpark.Server(0).start()
    assert e.value.errno is None and "65535" in e.value.text


def test_listen_address_and_allowed_cameras():
    port = free_port()
    events = []
    with qvpark.Server(port, listen="127.0.0.1", on_link_event=events.append):
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            pass
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.9", port), timeout=2)
        qvpark.set_camera_allow_list(["127.0.0.50", "127.0.1.0/24"])
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2,
                                          source_address=("127.0.0.2", 0)) as s:
                s.settimeout(2)
                assert s.recv(16) == b""      # closed at once
            assert wait_for(lambda: any(
                ev.reason == qvpark.REASON_NOT_ALLOWED and ev.address == "127.0.0.2"
                for ev in events))
            assert not qvpark.camera_allowed("127.0.0.2")
            assert qvpark.camera_allowed("127.0.1.7") and qvpark.camera_allowed("127.0.0.50")
            with pytest.raises(qvpark.QvparkError) as e:
                qvpark.set_camera_allow_list(["127.0.0.2", "not an address"])
            assert e.value.code == -1 and e.value.errno == errno.EINVAL
        finally:
            qvpark.set_camera_allow_list(None)


def test_set_retention_refuses_values_out_of_range():
    if not qvpark.native().has("qvparkSetRetention"):
        pytest.skip("the library does not export qvparkSetRetention")
    for bad in ((-1, 0, 0), (36501, 0, 0), (0, -1, 0), (0, 0, -1)):
        with pytest.raises(qvpark.QvparkError):
            qvpark.set_retention(*bad)
    qvpark.set_retention(30, 20480, 1024)
    qvpark.set_retention(0)
