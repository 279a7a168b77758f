"""Loading libqvpark and the ctypes prototypes of its functions.

The library is looked for, in this order, at the path in QVPARK_LIBRARY,
next to this package (libqvpark.so.3 copied into the package directory), and
by the system loader (libqvpark.so.3 from an installed package).  It must
have the word size of this Python: the 32-bit product library cannot be
loaded into a 64-bit interpreter; use the native build (QV_NATIVE64=ON).
"""

from __future__ import annotations

import ctypes
import os
import struct
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_int,
                    c_uint, c_uint64, c_ubyte, c_void_p)
from typing import Any, Callable, Optional

SONAME = "libqvpark.so.3"

# Plate result: camera, picture (JPEG + tail record, may be null), its size,
# saved path, colour, plate text, confidence, header text, extra byte, the
# four plate position values.  The picture is a byte pointer, never c_char_p:
# that type ends at the first zero byte.
PlateCallback = CFUNCTYPE(None, c_char_p, POINTER(c_ubyte), c_int, c_char_p,
                          c_int, c_char_p, c_int, c_char_p, c_int, c_int,
                          c_int, c_int, c_int)
DeviceStateCallback = CFUNCTYPE(None, c_char_p, POINTER(c_ubyte),
                                POINTER(c_ubyte))
WhiteListCallback = CFUNCTYPE(None, c_char_p, c_int, c_int)


class LinkEventStruct(Structure):
    _fields_ = [("size", c_int), ("event", c_int), ("reason", c_int),
                ("camera", c_char_p), ("address", c_char_p),
                ("version", c_char_p)]


LinkEventCallback = CFUNCTYPE(None, POINTER(LinkEventStruct), c_void_p)


class CameraStatsStruct(Structure):
    _fields_ = [("size", c_uint), ("linkState", c_int),
                ("address", c_char * 16), ("version", c_char * 20),
                ("onlineSince", c_uint), ("lastRxAgeMs", c_uint),
                ("bytesIn", c_uint64), ("bytesOut", c_uint64),
                ("framesIn", c_uint), ("badFrames", c_uint),
                ("platesDelivered", c_uint), ("piecesRerequested", c_uint),
                ("commandsSent", c_uint), ("commandsFailed", c_uint),
                ("whiteListState", c_int), ("whiteListProgress", c_int)]


class TailInfoStruct(Structure):
    _pack_ = 1
    _fields_ = [("versionByte", c_int), ("plateDataLength", c_int),
                ("majorVersion", c_int), ("minorVersion", c_int),
                ("expectedLength", c_int), ("rawBlock", c_ubyte * 20),
                ("leadValue", c_uint), ("plateCoord1", c_uint),
                ("plateCoord2", c_uint), ("plateCoord3", c_uint),
                ("plateCoord4", c_uint), ("extBlock", c_ubyte * 11),
                ("extValue1", c_uint), ("extValue2", c_uint),
                ("extByte1", c_ubyte), ("extByte2", c_ubyte),
                ("jpegEndOffset", c_int), ("tailEndOffset", c_int)]


assert ctypes.sizeof(TailInfoStruct) == 89

_bytes = POINTER(c_ubyte)

# name: (result type, argument types).  Texts the library only reads are
# c_char_p (bytes in); buffers it writes are passed as c_char arrays.
PROTOTYPES: dict[str, tuple[Any, list[Any]]] = {
    "SocketInit": (c_int, [c_int]),
    "SocketClose": (c_int, []),
    "getQVCAMinfo": (c_int, [POINTER(c_char_p), c_int]),
    "InitQVRecvImageCallbackFun": (c_int, [PlateCallback]),
    "InitQVQueryWhiteListProgressCallbackFun": (c_int, [WhiteListCallback]),
    "InitQVQueryDeviceStateCallbackFun": (c_int, [DeviceStateCallback]),
    "qvparkSetCommunicateWay": (c_int, [c_int]),
    "qvparkEnableSaveLog": (c_int, [c_int, c_int, c_int, c_char_p]),
    "qvparkEnableSaveImage": (c_int, [c_int, c_char_p]),
    "qvparkGetSDKVersion": (c_char_p, []),
    "CaptureImage": (c_int, [c_char_p]),
    "qvparkReboot": (c_int, [c_char_p]),
    "qvparkGetVersion": (c_int, [c_char_p, c_char_p]),
    "qvparkOpen": (c_int, [c_char_p]),
    "qvparkClose": (c_int, [c_char_p]),
    "qvparkCompelOpen": (c_int, [c_char_p]),
    "qvparkRevert": (c_int, [c_char_p]),
    "qvparkQueryStatus": (c_int, [c_char_p]),
    "qvparkLedShow_P": (c_int, [c_char_p, c_int, c_char_p, c_char_p,
                                c_char_p, c_char_p, c_char_p, c_int,
                                c_char_p, c_int, c_char_p, c_char_p,
                                c_char_p, c_char_p]),
    "qvparkLedShow": (c_int, [c_char_p, c_char_p]),
    "qvparkLedShow_Z3": (c_int, [c_char_p, c_int, c_int, c_int]),
    "qvparkLedShow_ZF1": (c_int, [c_char_p, c_char_p]),
    "qvVoiceSetting": (c_int, [c_char_p, c_int, c_int, c_int, c_int, c_int]),
    "qvBroadcastContent": (c_int, [c_char_p, c_int, c_char_p]),
    "qvparkImportWhiteList": (c_int, [c_char_p, c_char_p]),
    "qvparkQueryWhiteListProgress": (c_int, [c_char_p, POINTER(c_int),
                                             POINTER(c_int)]),
    "JPEGTailInfo_GetJPEGEndAddr": (c_int, [_bytes, c_int]),
    "JPEGTailInfo_GetInfo": (c_int, [_bytes, c_int, POINTER(TailInfoStruct)]),
    "qvparkSetLinkEventCallback": (c_int, [LinkEventCallback, c_void_p]),
    "qvparkGetCameraStats": (c_int, [c_char_p, POINTER(CameraStatsStruct)]),
    "qvparkSetTextEncoding": (c_int, [c_int]),
    "qvparkGetTextEncoding": (c_int, []),
    "qvparkSetLogEncoding": (c_int, [c_int]),
    "qvparkSetConsoleOutput": (c_int, [c_int]),
    "qvparkErrorText": (c_char_p, [c_char_p, c_int]),
    "qvparkLastSystemError": (c_int, []),
    "qvparkSocketInitOn": (c_int, [c_char_p, c_int]),
    "qvparkSetCameraAllowList": (c_int, [c_char_p]),
    "qvparkCameraAllowed": (c_int, [c_char_p, c_char_p]),
    "qvparkSetWhiteListWorkDir": (c_int, [c_char_p]),
    "qvparkSetConsoleDiagnostics": (c_int, [c_int]),
    "qvparkSetRetention": (c_int, [c_int, c_int, c_int]),
    # C-linkage twins of the C++ functions applications call.
    "qvparkCompelClose": (c_int, [c_char_p]),
    "qvparkEnableCamera": (c_int, [c_char_p, c_int]),
    "qvparkUPloadImageCount": (c_int, [c_char_p, c_int]),
    "qvparkModifyCameraIP": (c_int, [c_char_p, c_char_p]),
    "qvparkModifyServerPort": (c_int, [c_char_p, c_int]),
    "qvparkModifyServerIP": (c_int, [c_char_p, c_char_p]),
    "qvparkStopCameraDiscern": (c_int, [c_char_p]),
    "qvparkQueryAuxiliayDevice": (c_int, [c_char_p]),
    "Csv2Txt": (c_int, [c_char_p, c_char_p, c_char_p]),
    "CheckIPStr": (c_int, [c_char_p]),
    "CheckIDStr": (c_int, [c_char_p]),
}

# Libraries of 3.2.0 export these with C++ linkage only: their mangled names
# (the same functions; the parameters the library only reads are char * there).
CXX_SYMBOLS = {
    "qvparkCompelClose": "_Z17qvparkCompelClosePc",
    "qvparkEnableCamera": "_Z18qvparkEnableCameraPci",
    "qvparkUPloadImageCount": "_Z22qvparkUPloadImageCountPci",
    "qvparkModifyCameraIP": "_Z20qvparkModifyCameraIPPcS_",
    "qvparkModifyServerPort": "_Z22qvparkModifyServerPortPci",
    "qvparkModifyServerIP": "_Z20qvparkModifyServerIPPcS_",
    "qvparkStopCameraDiscern": "_Z23qvparkStopCameraDiscernPc",
    "qvparkQueryAuxiliayDevice": "_Z25qvparkQueryAuxiliayDevicePc",
    "Csv2Txt": "_Z7Csv2TxtPKcS0_Pc",
    "CheckIPStr": "_Z10CheckIPStrPc",
    "CheckIDStr": "_Z10CheckIDStrPc",
}


class LibraryNotFound(OSError):
    """libqvpark could not be loaded."""


def _candidates() -> list[str]:
    env = os.environ.get("QVPARK_LIBRARY")
    if env:
        return [env]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    out = []
    if os.path.exists(here):
        out.append(here)
    out.append(SONAME)
    return out


def load() -> ctypes.CDLL:
    errors = []
    for name in _candidates():
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(f"{name}: {e}")
    bits = struct.calcsize("P") * 8
    raise LibraryNotFound(
        f"libqvpark not loaded ({'; '.join(errors)}); this Python is "
        f"{bits}-bit and needs a {bits}-bit libqvpark: set QVPARK_LIBRARY "
        f"to its path (e.g. build-native/{SONAME})")


class Native:
    """The loaded library with its typed functions.  A function the library
    does not export raises NotImplementedError when called."""

    def __init__(self, lib: ctypes.CDLL):
        self.lib = lib
        self.path: str = getattr(lib, "_name", SONAME)
        self._functions: dict[str, Callable[..., Any]] = {}
        self.symbols: dict[str, str] = {}
        for name, (restype, argtypes) in PROTOTYPES.items():
            fn = None
            for symbol in (name, CXX_SYMBOLS.get(name)):
                if symbol is None:
                    continue
                try:
                    fn = getattr(lib, symbol)
                except AttributeError:
                    continue
                fn.restype = restype
                fn.argtypes = argtypes
                self.symbols[name] = symbol
                break
            if fn is not None:
                self._functions[name] = fn

    def has(self, name: str) -> bool:
        return name in self._functions

    def __getattr__(self, name: str) -> Callable[..., Any]:
        try:
            return self._functions[name]
        except KeyError:
            if name in PROTOTYPES:
                raise NotImplementedError(
                    f"{self.path} does not export {name}") from None
            raise AttributeError(name) from None


_native: Optional[Native] = None


def native() -> Native:
    """The library, loaded on first use."""
    global _native
    if _native is None:
        _native = Native(load())
    return _native
