"""The library's C forms through ctypes (native build): typed prototypes of
plain names, const texts as bytes, the server started and stopped, a link
event callback registered, statistics of an unknown camera."""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1])
c_char_p, c_int, c_uint = ctypes.c_char_p, ctypes.c_int, ctypes.c_uint


def proto(name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


failures = []


def expect(what, got, want):
    print(f"{what}={got!r}")
    if got != want:
        failures.append(f"{what}: {got!r}, wanted {want!r}")


check_ip = proto("CheckIPStr", c_int, c_char_p)
check_id = proto("CheckIDStr", c_int, c_char_p)
to_utf8 = proto("gb2312Toutf8", c_int, c_char_p, c_uint, ctypes.c_char_p, c_uint)
to_gb = proto("utf8Togb2312", c_int, c_char_p, c_int, ctypes.c_char_p, c_int)
stamp = proto("TimeStamp2Str", ctypes.c_char_p, c_uint, ctypes.c_char_p)
compel = proto("qvparkCompelClose", c_int, c_char_p)
enable = proto("qvparkEnableCamera", c_int, c_char_p, c_int)
init = proto("SocketInit", c_int, c_int)
close = proto("SocketClose", c_int)

expect("CheckIPStr", check_ip(b"10.0.0.1"), 1)
expect("CheckIPStr bad", check_ip(b"10.0.0"), -1)
expect("CheckIDStr", check_id(b"CAM01"), 5)
out = ctypes.create_string_buffer(32)
expect("gb2312Toutf8", to_utf8("蓝".encode("gb2312"), 2, out, 32), 0)
expect("utf8 text", out.value.decode("utf-8"), "蓝")
expect("utf8Togb2312", to_gb("绿".encode("utf-8"), 3, out, 32), 0)
expect("gb2312 text", out.value, "绿".encode("gb2312"))
buf = ctypes.create_string_buffer(20)
expect("TimeStamp2Str length", len(stamp(86400, buf)), 19)
expect("qvparkCompelClose", compel(b"10.0.0.1"), -2)
expect("qvparkEnableCamera", enable(None, 1), -1)


class LinkEvent(ctypes.Structure):
    _fields_ = [("size", c_int), ("event", c_int), ("reason", c_int),
                ("camera", c_char_p), ("address", c_char_p), ("version", c_char_p)]


class CameraStats(ctypes.Structure):
    _fields_ = [("size", c_uint), ("linkState", c_int),
                ("address", ctypes.c_char * 16), ("version", ctypes.c_char * 20),
                ("onlineSince", c_uint), ("lastRxAgeMs", c_uint),
                ("bytesIn", ctypes.c_ulonglong), ("bytesOut", ctypes.c_ulonglong),
                ("framesIn", c_uint), ("badFrames", c_uint),
                ("platesDelivered", c_uint), ("piecesRerequested", c_uint),
                ("commandsSent", c_uint), ("commandsFailed", c_uint),
                ("whiteListState", c_int), ("whiteListProgress", c_int)]


LinkFun = ctypes.CFUNCTYPE(None, ctypes.POINTER(LinkEvent), ctypes.c_void_p)
keep = LinkFun(lambda event, user: None)
expect("qvparkSetLinkEventCallback",
       proto("qvparkSetLinkEventCallback", c_int, LinkFun, ctypes.c_void_p)(keep, None), 0)
stats = CameraStats()
stats.size = ctypes.sizeof(stats)
get_stats = proto("qvparkGetCameraStats", c_int, c_char_p, ctypes.POINTER(CameraStats))
expect("qvparkGetCameraStats", get_stats(b"10.0.0.1", ctypes.byref(stats)), -2)
expect("SocketInit", init(0), -1)
expect("SocketClose", close(), 0)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
