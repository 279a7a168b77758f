#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/<name>/.

The seeds are committed; run this again only to change them.  Every seed is
small: the fuzzer grows its own corpus from them.
"""
import os
import struct
import zlib
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(stamp, command, payload=b"", count=1, index=0, length=None):
    if length is None:
        length = len(payload)
    body = struct.pack(">IBHHH", stamp, command, count, index, length) + payload
    body += struct.pack(">H", sum(body) & 0xFFFF)
    out = bytearray([0xFB])
    for b in body:
        if b == 0xFF:
            out += b"\xff\xfc"
        elif b == 0xFB:
            out += b"\xff\xbb"
        elif b == 0xFE:
            out += b"\xff\xee"
        else:
            out.append(b)
    out.append(0xFE)
    return bytes(out)


def write(name, seeds):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for old in os.listdir(d):
        os.unlink(os.path.join(d, old))
    for key, data in seeds.items():
        with open(os.path.join(d, key), "wb") as f:
            f.write(data)


def gb(text):
    return text.encode("gb2312")


# ---- a small JPEG-shaped picture and tail records --------------------------
JPEG = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffdb0043") + \
    bytes(range(64)) + bytes.fromhex("ffd9")


def tail(minor, length=None, version=None, coords=(10, 20, 30, 40)):
    lens = {0: 40, 1: 51, 2: 61}
    if length is None:
        length = lens.get(minor, 70)
    if version is None:
        version = minor
    block = bytes(range(20)) + struct.pack(">IIIII", 7, *coords)
    block += b"E" * 11 + struct.pack(">II", 1, 2) + b"\x03\x04"
    block = (block + bytes(length))[:length]
    return block + struct.pack(">I", length) + bytes([version]) + b"QVIMAGE"


def picture_frames(stamp, size, long_header=True, drop=(), plate="A12345"):
    """Header and pieces of one plate result for a picture of size bytes."""
    pic = JPEG + tail(2)
    pic = (pic + bytes(size))[:size] if size >= len(pic) else pic[:size]
    pieces = [pic[i:i + 1024] for i in range(0, len(pic), 1024)] or [b""]
    n = len(pieces) + 1
    if long_header:
        head = bytearray(65)
        head[1:29] = b"header-text".ljust(28, b"\0")
        head[29] = 3
        head[30:45] = gb(plate).ljust(15, b"\0")[:15]
        head[45:47] = struct.pack(">H", 90)
        head[47] = 5
        head[61:65] = struct.pack(">I", len(pic))
    else:
        head = bytearray(21)
        head[17:21] = struct.pack(">I", len(pic))
    out = frame(stamp, 0x4A, bytes(head), n, 0)
    for k, p in enumerate(pieces, start=1):
        if k not in drop:
            out += frame(stamp, 0x4A, p, n, k)
    return out, n, pieces


def handshake(version="HWE.CN.VE.A.1.0", device="CAM01"):
    return (frame(1, 0x43, b"\0\0\0\0") + frame(2, 0x56, b"\0\0" + version.encode()) +
            (frame(3, 0x44, device.encode() + b"\0") if device else b""))


def stream_seeds():
    s = {}
    raw = lambda flags, body, seed=0: bytes([flags, seed]) + body
    s["handshake"] = raw(0, handshake())
    s["handshake_id_mode"] = raw(1, handshake())
    s["handshake_bytewise"] = raw(0x20, handshake(), 7)
    s["refused_version"] = raw(0, frame(1, 0x43, b"\0") + frame(2, 0x56, b"\0\0HWA.CN.UE.B.1.5") +
                                frame(3, 0x42))
    s["capability_then_c"] = raw(0, frame(4, 0x59, bytes.fromhex("000d000000020002")) +
                                  frame(5, 0x43, b"\0\0\0\0") + frame(6, 0x47))
    pic, _, _ = picture_frames(100, 3000)
    s["picture_3000"] = raw(0, pic)
    s["picture_3000_saved"] = raw(2, pic, 3)
    s["picture_3000_chunks_64"] = raw(0x80, pic, 5)
    s["picture_short_header"] = raw(0, picture_frames(101, 500, long_header=False)[0])
    lost, n, pieces = picture_frames(102, 3000, drop=(2,))
    lost += frame(102, 0x4A, pieces[1], n, 2) + frame(102, 0x4A, pieces[-1], n, n - 1)
    s["picture_lost_piece"] = raw(0, lost)
    s["picture_abandoned"] = raw(0, picture_frames(103, 5000, drop=(4, 5))[0] +
                                 picture_frames(104, 1200)[0])
    s["picture_restart_same_stamp"] = raw(0, picture_frames(105, 2500, drop=(3,))[0][:40] +
                                          picture_frames(105, 2500)[0])
    s["picture_disconnect"] = raw(8, picture_frames(106, 4000)[0][:2500])
    s["plate_path_text"] = raw(2, picture_frames(107, 800, plate="../../x/..")[0])
    s["reports"] = raw(0, frame(7, 0x59, bytes.fromhex("000a0004040005010201")) +
                      frame(8, 0x59, bytes.fromhex("000b0001")) +
                      frame(9, 0x5A, bytes.fromhex("000f000207")) +
                      frame(10, 0x5A, bytes.fromhex("000f0004")) +
                      frame(11, 0x5A, bytes.fromhex("000f0005")) +
                      frame(12, 0x5A, bytes.fromhex("000f0006")) +
                      frame(13, 0x59, bytes.fromhex("00060001")) +
                      frame(14, 0x59, bytes.fromhex("000a000409")))
    s["quiet_codes"] = raw(0, b"".join(frame(20 + i, c, b"\x01") for i, c in
                                       enumerate([0x42, 0x45, 0x47, 0x4C, 0x4D, 0x4F, 0x50,
                                                  0x51, 0x52, 0x81, 0x82, 0x48])) +
                           frame(40, 0x82))
    wl = b"".join(frame(50 + i, 0x97, b"\0\0\0", 8, i) for i in range(8))
    s["whitelist_acks"] = raw(16, wl)
    s["whitelist_f_frames"] = raw(16, frame(60, 0x46) + frame(61, 0x46))
    s["whitelist_refused"] = raw(16, frame(62, 0x97, b"\0\x01\0", 8, 0))
    s["whitelist_disconnect"] = raw(16 | 8, frame(63, 0x97, b"\0\0\0", 8, 0))
    s["garbage"] = raw(0, b"\x00\x01\xfe\xfb\x01\xfb" + frame(70, 0x42) + b"\xfb\xfe" +
                       b"\xfb" + b"\x11" * 2100 + b"\xfe" + frame(71, 0x42))
    s["frame_2075_2076"] = raw(0, frame(72, 0x42, b"\x01" * 2060) + frame(73, 0x42, b"\x01" * 2061))
    s["bad_lengths"] = raw(0, frame(74, 0x42, b"\x01", length=3) + frame(75, 0x42, count=0) +
                           frame(76, 0x42)[:-3] + b"\x00\x00\xfe")
    s["unfinished_then_rest"] = raw(0x60, frame(77, 0x4A, bytes(65), 3, 0), 9)
    # Structured: tag (stamp*4 + 1), command, count, index, length, payload.
    st = lambda stamp, cmd, count, index, length, payload=b"": (
        bytes([stamp * 4 + 1, cmd]) + struct.pack(">HHH", count, index, length) + payload)
    s["structured_picture"] = bytes([4, 0]) + st(3, 0x4A, 4, 0, 65, bytes(61) + struct.pack(">I", 3000)) + \
        st(3, 0x4A, 4, 1, 1024) + st(3, 0x4A, 4, 2, 1024) + st(3, 0x4A, 4, 3, 952)
    s["structured_big_picture"] = bytes([4 | 2, 1]) + st(9, 0x4A, 1024, 0, 21, bytes(17) + struct.pack(">I", 1047552)) + \
        b"".join(st(9, 0x4A, 1024, k, 1024) for k in range(1, 1024, 97)) + st(9, 0x4A, 1024, 1023, 1024)
    s["structured_whitelist"] = bytes([4 | 16, 2]) + b"".join(st(10, 0x97, 8, i, 3, b"\0\0\0") for i in range(8))
    s["structured_raw_mix"] = bytes([4, 3]) + bytes([0, 5]) + b"\xfb\x00\xfe\xff\xfb" + \
        st(11, 0x43, 1, 0, 4) + st(12, 0x56, 1, 0, 17, b"\0\0IPC_Vemora_A_4.2B")
    return s


def codec_seeds():
    return {
        "version_request": frame(1, 0x56),
        "c_with_escape": frame(255, 0x43, b"\0"),
        "fourteen": frame(1, 0x56)[:14],
        "bad_sum": frame(1, 0x56)[:-2] + b"\x59\xfe",
        "bad_length": frame(1, 0x56, length=1),
        "count_zero": frame(1, 0x56, count=0),
        "escapes": frame(0xFBFEFF00, 0xFF, b"\xff\xfb\xfe" * 20, 0xFFFE, 0xFB),
        "lone_ff": b"\xfb\x00\x00\x00\x01\x56\x00\x01\x00\x00\x00\x00\x00\x58\xff\xfe",
        "largest": frame(2, 0x42, b"\x01" * 2061),
        "packet_fields": struct.pack(">IBHHH", 9, 0x59, 3, 2, 4) + b"\x00\x0a\x00\x04",
    }


def tail_seeds():
    return {
        "minor0": JPEG + tail(0),
        "minor1": JPEG + tail(1),
        "minor2": JPEG + tail(2),
        "minor3_len70": JPEG + tail(3, 70),
        "minor3_len61": JPEG + tail(3, 61),
        "major1": JPEG + tail(0, version=0x10),
        "minor1_len40": JPEG + tail(1, 40),
        "reaches_before_jpeg": JPEG[:-2] + tail(0)[:20] + b"\xff\xd9" + tail(0)[20:],
        "two_marks": JPEG + tail(2) + tail(0),
        "no_record": JPEG,
        "not_jpeg": b"\xff\xd8\x00\xff\xd9",
        "gap_and_trailer": JPEG + b"\x00" * 9 + tail(2) + b"tail",
        "huge_length": JPEG + b"\x00" * 4 + struct.pack(">I", 0x7FFFFFF0) + b"\x00QVIMAGE",
    }


def csv_line_seeds():
    en = b"userId,userName,carPlate,phoneNumber,userAddress,carType,begin,end,changeTime,cardID"
    zh = gb(u"用户ID,用户名,车牌号码,手机号,房号,车辆类别,开始时间,结束时间,变更时间,卡号")
    row = b"1,Li,A12345,138,1-101,1,2020/1/5 8:30,2030-01-05 08:30:00,2020-01-01 00:00,C1"
    zrow = b"2," + gb(u"张三,京A12345") + b",139,2-1,2,2020-1-5 8:30,2031-1-1 0:0:0,2020-1-1 1:1,C2"
    return {
        "english": en + b"\n" + row,
        "chinese": zh + b"\n" + zrow + b"\n" + row,
        "quoted": en + b'\n"1,2","a""b|c",P,,,,2020-1-1 1:1,2021-1-1 1:1,2020-1-1 1:1,',
        "reordered": b"cardID,end,begin,changeTime,userId\nC,2021-1-1 1:1,2020-1-1 1:1,2020-1-1 1:1,U",
        "errors": en + b"\n" + row.replace(b"2030-01-05", b"2019-01-05") + b"\n\n" +
                   row.replace(b"2020/1/5", b"1969/1/5"),
        "equal_times": en + b"\n1,a,b,c,d,e,2020-1-1 1:1,2020-1-1 1:1,2020-1-1 1:1,f",
        "long_field": en + b"\n" + b"x" * 60 + b",,,,,,2020-1-1 1:1,2021-1-1 1:1,2020-1-1 1:1,",
        "many_fields": b",".join(b"f%d" % i for i in range(40)) + b"\n" + b"a," * 40,
        "bad_quote": en + b'\n"abc"d,"unterminated',
        "trailing_comma": b"userId,begin,end,changeTime,\n1,2020-1-1 1:1,2021-1-1 1:1,2020-1-1 1:1,",
        "duplicate_titles": b"userId," + gb(u"用户ID") + b",begin,end,changeTime\na,b,2020-1-1 1:1,2021-1-1 1:1,2020-1-1 1:1",
    }


def csv_file_seeds():
    lines = csv_line_seeds()
    return {
        "english_crlf": lines["english"].replace(b"\n", b"\r\n") + b"\r\n",
        "chinese": lines["chinese"] + b"\n",
        "header_only": lines["english"].split(b"\n")[0] + b"\n",
        "empty": b"",
        "blank_line": lines["english"] + b"\n\n",
        "no_change_time": b"userId,begin,end\n1,2020-1-1 1:1,2021-1-1 1:1\n",
        "long_line": lines["english"] + b"\n" + b"y" * 1100 + b"\n",
        "quoted": lines["quoted"] + b"\n",
        "year_2038": b"userId,begin,end,changeTime\n1,2020-1-1 1:1,2038-1-19 3:14:08,2020-1-1 1:1\n",
    }


def time_seeds():
    texts = [b"2020-1-5 8:30", b"2020/01/05 08:30:00", b"2020-1-5 8:3", b"20-01-05 08:30",
             b"2020-01-05", b" 2020-01-05 08:30", b"abcd-ef-gh ij:kl", b"2020-02-31 24:60",
             b"1969-01-01 00:00", b"2020-13-01 00:00", b"2020-01-00 00:00", b"2020-01-01 25:00",
             b"2020-01-01 00:61", b"2020-01-01 00:00:61", b"2038-01-19 03:14:08",
             b"2020-01/05 1:1", b"2020-1-1 1:1:1:", b"x" * 60]
    return {"t%02d" % i: bytes([i * 17 % 256]) + t for i, t in enumerate(texts)}


def names_seeds():
    texts = [b"192.168.1.100", b" 10.0.0.1", b"10.0.0.1 ", b"10. 0.0.1", b"010.000.000.001",
             b"", b"10.0.0", b"10.0.0.1.5", b"10 .0.0.1", b"10..0.1", b"256.0.0.1",
             b"10.0.0.a", b"4294967297.0.0.1", b"1.2.3.4444444444", b"A1B2C3", b"a1b2",
             b"A-1", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", b"127.0.0.255 ", b"1.2.3.\xb1"]
    return {"n%02d" % i: t for i, t in enumerate(texts)}


def http_routes_seeds():
    # flags: method (bits 0-1: GET POST HEAD PUT), 0x04 session cookie,
    # 0x08 CSRF token, 0x10 access token, 0x20 no Host added, 0x40 another address
    def req(flags, target, headers=(), body=b""):
        return bytes([flags]) + target + b"\n" + b"".join(h + b"\n" for h in headers) + b"\n" + body
    login = b'{"name":"op","password":"x"}'
    return {
        "health": req(0x00, b"/healthz"),
        "metrics": req(0x00, b"/metrics"),
        "events_token": req(0x10, b"/api/events?n=5"),
        "events_none": req(0x00, b"/api/events?n=-1"),
        "cameras_session": req(0x04, b"/api/cameras"),
        "picture": req(0x10, b"/api/events/e0/picture.jpg"),
        "picture_dots": req(0x10, b"/api/events/..%2F..%2Fetc/picture.jpg"),
        "command_token": req(0x11, b"/api/cameras/127.0.0.2/command", body=b'{"action":"open"}'),
        "command_big": req(0x11, b"/api/cameras/ALL/command", body=b'{"action":"led","text":"' + b"x" * 5000 + b'"}'),
        "login": req(0x01, b"/api/console/login", (b"Origin: http://127.0.0.1:8080",), login),
        "login_bad_json": req(0x01, b"/api/console/login", body=b'{"name":'),
        "login_name": req(0x01, b"/api/console/login", body='{"name":"eve\\nforged","password":"门"}'.encode()),
        "console_events": req(0x04, b"/api/console/events?camera=127.0.0.2&plate=%E4%BA%AC&limit=2"),
        "console_command": req(0x0d, b"/api/console/cameras/127.0.0.2/command", body=b'{"action":"whitelist","upload":"wl-1"}'),
        "console_upload": req(0x0d, b"/api/console/whitelist?name=a.csv", body=b"plate\n\xbe\xa9A12345\n"),
        "stream": req(0x04, b"/api/console/stream"),
        "logout": req(0x0d, b"/api/console/logout", (b"Origin: http://evil.example",), b"{}"),
        "page": req(0x00, b"/console/console.js"),
        "host_evil": req(0x30, b"/api/events", (b"Host: evil.example:8080",)),
        "host_public": req(0x24, b"/api/console/session", (b"Host: GATE.example",)),
        "host_v6": req(0x20, b"/healthz", (b"Host: [::1]:8080",)),
        "long_path": req(0x10, b"/api/events/" + b"a" * 2000 + b"/picture.jpg"),
        "put": req(0x03, b"/healthz"),
        "accounts": req(0x04, b"/api/console/accounts"),
        "account_add": req(0x0d, b"/api/console/accounts", body=b'{"name":"v\xe9","role":"viewer","password":"p"}'),
        "account_password": req(0x0d, b"/api/console/accounts/nobody/password", body=b'{"password":"p"}'),
        "account_remove": req(0x0d, b"/api/console/accounts/fuzz/remove"),
        "console_occupancy": req(0x0d, b"/api/console/occupancy/P1", body=b'{"count":3}'),
        "console_occupancy_bad": req(0x05, b"/api/console/occupancy/%22%3Cb%3E", body=b'{"count":-1}'),
    }


def csv_upload_seeds():
    return dict(csv_file_seeds(), utf8="userId,plate\n1,\u4eacA12345\n".encode(),
                gbk_only="1,\u9f8d\n".encode("gbk"), nul=b"1,A\x00B\n", emoji="1,\U0001F600\n".encode())


def spool_record(seq, topic, payload, picture=False, event="", retain=False, ct=""):
    texts = [t.encode() for t in (topic, event, ct)]
    header = struct.pack("<BHHH", (1 if retain else 0) | (2 if picture else 0), *map(len, texts)) + b"".join(texts)
    body = header + (struct.pack("<Q", len(payload)) if picture else payload)
    head = struct.pack("<IIQ", 0x31525651, len(body), seq)
    return head + struct.pack("<I", zlib.crc32(head + body)) + body


def spool_input(seg_a, seg_b, ack=False):
    return bytes([1 if ack else 0]) + struct.pack("<H", len(seg_a)) + seg_a + seg_b


def gw_spool_seeds():
    a = b"".join(spool_record(i, "p/s/camera/c/plate", b'{"event_id":"e%d"}' % i, event="e%d" % i)
                 for i in range(1, 4))
    b = spool_record(100, "p/s/camera/c/status", b'{"online":true}') + spool_record(101, "p/s/x", b"")
    acks = struct.pack("<QQ", 2, 100)
    return {
        "two-segments": spool_input(a, b),
        "torn-tail": spool_input(a + a[:30], b),
        "bad-crc-middle": spool_input(a[:60] + bytes([a[60] ^ 1]) + a[61:], b),
        "acknowledged": spool_input(a, acks + b, ack=True),
        "picture-message": spool_input(spool_record(5, "p/s/c/plate/picture", b"jpeg", picture=True, event="e5",
                                                    ct="image/jpeg"), spool_record(200, "p/s/st", b"{}", retain=True)),
        "bad-header": spool_input(spool_record(7, "", b"x"), spool_record(8, "t", b"no header line")[:-3]),
    }


def main():
    write("codec", codec_seeds())
    write("tail", tail_seeds())
    write("csv_line", csv_line_seeds())
    write("csv_file", csv_file_seeds())
    write("time", time_seeds())
    write("names", names_seeds())
    write("stream", stream_seeds())
    write("http_routes", http_routes_seeds())
    write("csv_upload", csv_upload_seeds())
    write("gw_spool", gw_spool_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
