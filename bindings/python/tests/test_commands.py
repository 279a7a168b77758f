"""Commands with str texts: what the camera receives, what is refused before
anything is sent, and white lists."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

import qvpark
from conftest import REPO, Camera, wait_for


def test_texts_reach_the_camera_as_sent(online_camera):
    server, cam, _ = online_camera(2.0)
    a = cam.address
    qvpark.led_show(a, "京A12345")
    qvpark.led_show_p(a, 0, "2024-01-01 10:00:00", "", "", "", "", 0, "", 0, "沪C54321")
    qvpark.led_show_zf1(a, "01|欢迎光临;")
    qvpark.broadcast(a, "请缴费后离场", interrupt=True)
    qvpark.open_gate(a)
    qvpark.force_close(a)
    cam.wait()
    out = cam.output
    assert "LED: plate 京A12345," in out
    assert "LED: plate 沪C54321, entry 2024-01-01 10:00:00," in out
    assert "LED text: 01|欢迎光临;" in out
    assert "voice (interrupt 1): 请缴费后离场" in out
    assert "gate forced close" in out
    assert (cam.count("led"), cam.count("voice"), cam.count("gate_open")) == (3, 1, 1)


REFUSALS = [
    (lambda a: qvpark.open_gate("not-an-address"), -1),
    (lambda a: qvpark.open_gate("127.0.0.254"), -2),
    (lambda a: qvpark.broadcast(a, ""), -4),
    (lambda a: qvpark.led_show_zf1(a, "01|no end"), -4),
    (lambda a: qvpark.upload_image_count(a, 11), -4),
    (lambda a: qvpark.modify_server_port(a, 80), -4),
    # Texts GB2312 cannot hold: refused, nothing sent.
    (lambda a: qvpark.led_show(a, "plate 😀"), qvpark.ERR_ENCODING),
    (lambda a: qvpark.broadcast(a, "ﬁ ligature"), qvpark.ERR_ENCODING),
    (lambda a: qvpark.led_show_p(a, plate="粤B·😀"), qvpark.ERR_ENCODING),
]


def test_refusals_raise_with_the_library_code_and_send_nothing(online_camera):
    server, cam, _ = online_camera(1.0)
    for i, (call, code) in enumerate(REFUSALS):
        with pytest.raises(qvpark.QvparkError) as e:
            call(cam.address)
        assert e.value.code == code, f"case {i}: {e.value}"
    cam.wait()
    assert cam.count("commands") == 0, cam.output


def test_whitelist_import_is_reported_done(online_camera, tmp_path):
    reports = []
    server, cam, _ = online_camera(3.0, on_whitelist_progress=reports.append)
    csv = tmp_path / "whitelist.csv"
    shutil.copy(REPO / "examples" / "whitelist.csv", csv)
    qvpark.import_whitelist(cam.address, str(csv))
    assert wait_for(lambda: reports)
    assert (reports[0].camera, reports[0].progress, reports[0].state) == \
        (cam.address, 100, qvpark.WL_DONE)
    assert qvpark.whitelist_progress(cam.address) == (100, qvpark.WL_DONE)
    cam.wait()
    assert cam.count("whitelists_verified") == 1


def test_csv_conversion_and_name_checks(tmp_path):
    txt = tmp_path / "whitelist.txt"
    qvpark.csv_to_txt(str(REPO / "examples" / "whitelist.csv"), str(txt))
    assert txt.stat().st_size > 0
    bad = tmp_path / "bad.csv"
    bad.write_bytes(b'plate,start,end\n"unclosed,2024-01-01,2025-01-01\n')
    with pytest.raises(qvpark.QvparkError) as e:
        qvpark.csv_to_txt(str(bad), str(tmp_path / "bad.txt"))
    assert e.value.function == "Csv2Txt" and e.value.code < 0
    assert qvpark.check_ip("127.0.0.2") and not qvpark.check_ip("127.0.0")
    assert qvpark.sdk_version() == "RIVODeva_V3.2.0"


@pytest.fixture
def gb2312_library():
    """The library in its GB2312 mode and the package converting texts
    itself, as with a library that has no UTF-8 mode."""
    from qvpark import _api
    n = qvpark.native()
    if not n.has("qvparkSetTextEncoding"):
        yield
        return
    qvpark.text_encoding()
    saved = _api._encoding
    assert n.qvparkSetTextEncoding(qvpark.TEXT_GB2312) == 0
    _api._encoding = "gbk"
    try:
        yield
    finally:
        n.qvparkSetTextEncoding(qvpark.TEXT_UTF8 if saved == "utf-8" else qvpark.TEXT_GB2312)
        _api._encoding = saved


def test_texts_with_a_gb2312_library(gb2312_library, start_server):
    plates = []
    server = start_server(on_plate=plates.append)
    cam = Camera(server.port, "--rate", "3", "--plate", "浙A6K789", duration=1.5)
    assert wait_for(lambda: plates)
    qvpark.led_show(cam.address, "沪C54321")
    with pytest.raises(qvpark.QvparkError) as e:
        qvpark.broadcast(cam.address, "😀")
    assert e.value.code == qvpark.ERR_ENCODING
    cam.wait()
    assert "LED: plate 沪C54321," in cam.output
    assert cam.count("voice") == 0
    assert {p.plate for p in plates} == {"浙A6K789"}
