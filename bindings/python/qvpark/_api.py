"""Typed wrappers of the library's functions and the server object."""

from __future__ import annotations

import atexit
import ctypes
import os
import logging
import os
import threading
from ctypes import POINTER, byref, c_char_p, c_int, c_ubyte, string_at
from dataclasses import dataclass
from typing import Callable, Optional, Tuple

from . import constants as C
from ._native import (CameraStatsStruct, DeviceStateCallback, LinkEventCallback,
                      LinkEventStruct, Native, PlateCallback, TailInfoStruct,
                      WhiteListCallback, native)

log = logging.getLogger("qvpark")

_SHARED_MEANINGS = {
    -1: "argument refused (camera name check, missing text or value)",
    -2: "no online camera of that name",
    -3: "the packet could not be built",
    C.ERR_THREAD: "a library thread could not start",
    C.ERR_SEND: "the frame was not written in full; the camera was dropped",
    C.ERR_ENCODING: "a text the camera's encoding cannot hold; nothing sent",
}


# The functions whose failures keep the system error behind them.
_SYSTEM_ERROR_KEPT = {"SocketInit", "qvparkSocketInitOn", "qvparkImportWhiteList",
                      "Csv2Txt", "qvparkSetWhiteListWorkDir", "qvparkSetCameraAllowList"}


def _words(function: str, code: int) -> str:
    """The library's own text for the result (qvparkErrorText), "" from a
    library without it."""
    n = _lib()
    if not n.has("qvparkErrorText"):
        return ""
    raw = n.qvparkErrorText(function.encode("ascii", "replace"), code)
    return raw.decode(_encoding or "gbk", errors="replace") if raw else ""


class QvparkError(Exception):
    """A library function returned a failure code (see qvpark.h).  The codes
    -1, -2, -3 and those of ERR_* mean the same in every function; -4 and
    below are function-specific.

    text is the library's words for the code (qvparkErrorText), detail what
    this binding knows beyond them, errno the system error behind the
    failure (qvparkLastSystemError, for the calls that keep one; None
    otherwise) and strerror its text."""

    def __init__(self, function: str, code: int, detail: str = "",
                 errno: Optional[int] = None):
        self.function = function
        self.code = code
        self.text = _words(function, code)
        self.detail = detail or _SHARED_MEANINGS.get(code, "")
        self.errno = errno if errno else None
        self.strerror = os.strerror(errno) if errno else None
        words = [w for w in (self.text, self.detail) if w]
        message = f"{function} returned {code}"
        if words:
            message += ": " + "; ".join(dict.fromkeys(words))
        if self.strerror:
            message += f" [errno {self.errno}: {self.strerror}]"
        super().__init__(message)


def _system_error(function: str) -> Optional[int]:
    n = native()
    if function in _SYSTEM_ERROR_KEPT and n.has("qvparkLastSystemError"):
        return n.qvparkLastSystemError() or None
    return None


def _check(function: str, rc: int) -> int:
    if rc < 0:
        # Read at once, on this thread: the library keeps it per thread.
        raise QvparkError(function, rc, errno=_system_error(function))
    return rc


# ---- texts -------------------------------------------------------------------
# With a library that has the UTF-8 mode, every text crosses the API as UTF-8
# and the library refuses (ERR_ENCODING) what GB2312/GBK cannot hold.  An
# older library takes GB2312 texts: they are converted here, and the same
# refusal is raised before anything is called.

_lock = threading.Lock()
_encoding: Optional[str] = None


def default_log_dir() -> str:
    """Where the log goes unless the application says otherwise: the user's
    state directory ($XDG_STATE_HOME, else ~/.local/state) below qvpark/log,
    or Log/ in the working directory when that cannot be made.  Never the
    directory of the Python interpreter (the library's own default)."""
    state = os.environ.get("XDG_STATE_HOME") or \
        os.path.join(os.path.expanduser("~"), ".local", "state")
    for candidate in (os.path.join(state, "qvpark", "log"),
                      os.path.join(os.getcwd(), "Log")):
        try:
            os.makedirs(candidate, exist_ok=True)
        except OSError:
            continue
        if os.access(candidate, os.W_OK | os.X_OK):
            return candidate
    return os.path.join(os.getcwd(), "Log")


def _lib() -> Native:
    global _encoding
    n = native()
    if _encoding is None:
        with _lock:
            if _encoding is None:
                if n.has("qvparkSetTextEncoding") and \
                        n.qvparkSetTextEncoding(C.TEXT_UTF8) == 0:
                    _encoding = "utf-8"
                else:
                    _encoding = "gbk"
                # Before any line is written: the library's default, the
                # program directory, is the interpreter's.  QVPARK_LOG_DIR
                # still wins at SocketInit.  Level and senders stay the
                # library's defaults.
                n.qvparkEnableSaveLog(2, C.LOG_DEBUG, C.SENDER_ALL,
                                      _path_bytes(default_log_dir()))
    return n


def text_encoding() -> str:
    """"utf-8" when the library runs in its UTF-8 mode, "gbk" when this
    binding converts texts to and from GB2312 itself."""
    _lib()
    assert _encoding is not None
    return _encoding


def _enc(function: str, text: str) -> bytes:
    _lib()
    if not isinstance(text, str):
        raise TypeError(f"{function}: a str is needed, not {type(text).__name__}")
    try:
        return text.encode(_encoding or "utf-8")
    except UnicodeEncodeError as e:
        raise QvparkError(function, C.ERR_ENCODING,
                          f"{text!r} cannot be sent as GB2312 ({e.reason})") from None


def _dec(raw: Optional[bytes]) -> str:
    if not raw:
        return ""
    return raw.decode(_encoding or "utf-8", errors="replace")


def _path(raw: Optional[bytes]) -> str:
    # File names are UTF-8 in both modes.
    return raw.decode("utf-8", errors="surrogateescape") if raw else ""


# ---- what the callbacks deliver ------------------------------------------------

@dataclass(frozen=True)
class Plate:
    """One plate result.  image is the whole picture (JPEG data followed by
    the tail record), None when the library could not hold it."""
    camera: str
    image: Optional[bytes]
    image_path: str
    colour: int
    plate: str
    confidence: int
    header: str
    extra: int
    position: Tuple[int, int, int, int]


@dataclass(frozen=True)
class DeviceState:
    camera: str
    signals: Tuple[int, int, int, int]
    states: Tuple[int, int]


@dataclass(frozen=True)
class WhiteListProgress:
    camera: str
    progress: int
    state: int


@dataclass(frozen=True)
class LinkEvent:
    event: int
    reason: int
    camera: str
    address: str
    version: str

    @property
    def event_name(self) -> str:
        return C.EVENT_NAMES.get(self.event, str(self.event))

    @property
    def reason_name(self) -> str:
        return C.REASON_NAMES.get(self.reason, str(self.reason))


@dataclass(frozen=True)
class CameraStats:
    link_state: int
    address: str
    version: str
    online_since: int
    last_rx_age_ms: int
    bytes_in: int
    bytes_out: int
    frames_in: int
    bad_frames: int
    plates_delivered: int
    pieces_rerequested: int
    commands_sent: int
    commands_failed: int
    white_list_state: int
    white_list_progress: int


@dataclass(frozen=True)
class TailInfo:
    major_version: int
    minor_version: int
    position: Tuple[int, int, int, int]
    jpeg_end: int
    tail_end: int


# ---- the server ------------------------------------------------------------------
# The library holds one server and one function per callback; a plate,
# state or progress callback cannot be unregistered.  So each kind has one
# trampoline, registered the first time a server needs it and kept for the
# life of the process, which hands the call to the running Server.

_active: Optional["Server"] = None
_registered: set = set()
_trampolines: dict = {}


def _on_plate(camera, image, size, path, colour, plate, confidence, header,
              extra, x1, y1, x2, y2):
    srv = _active
    if srv is None or srv.on_plate is None:
        return
    def call():
        picture = string_at(image, size) if image and size > 0 else None
        srv.on_plate(Plate(_dec(camera), picture, _path(path), colour,
                           _dec(plate), confidence, _dec(header), extra,
                           (x1, y1, x2, y2)))
    srv._guard("plate", call)


def _on_state(camera, signals, states):
    srv = _active
    if srv is None or srv.on_device_state is None:
        return
    def call():
        srv.on_device_state(DeviceState(
            _dec(camera), tuple(signals[i] for i in range(4)),
            tuple(states[i] for i in range(2))))
    srv._guard("device state", call)


def _on_whitelist(camera, progress, state):
    srv = _active
    if srv is None or srv.on_whitelist_progress is None:
        return
    srv._guard("white-list progress", lambda: srv.on_whitelist_progress(
        WhiteListProgress(_dec(camera), progress, state)))


def _on_link(event, user):
    srv = _active
    if srv is None or srv.on_link_event is None:
        return
    def call():
        e = event.contents
        srv.on_link_event(LinkEvent(e.event, e.reason, _dec(e.camera),
                                    _path(e.address), _dec(e.version)))
    srv._guard("link event", call)


_KINDS = {
    "plate": ("InitQVRecvImageCallbackFun", PlateCallback, _on_plate),
    "device state": ("InitQVQueryDeviceStateCallbackFun", DeviceStateCallback,
                     _on_state),
    "white-list progress": ("InitQVQueryWhiteListProgressCallbackFun",
                            WhiteListCallback, _on_whitelist),
}


class Server:
    """The library's TCP server, which the cameras connect to.

        with qvpark.Server(9000, on_plate=handle) as server:
            ...

    starts it (SocketInit) and stops it (SocketClose) at the end of the
    block.  One server runs at a time.  The callbacks run on the library's
    receive thread; they may call every function of this package except
    starting or stopping the server.  An exception a callback raises is
    logged (logger "qvpark") and counted in callback_errors; the last one is
    kept in last_callback_error."""

    def __init__(self, port: int, *, listen: Optional[str] = None,
                 on_plate: Optional[Callable[[Plate], None]] = None,
                 on_device_state: Optional[Callable[[DeviceState], None]] = None,
                 on_whitelist_progress: Optional[Callable[[WhiteListProgress], None]] = None,
                 on_link_event: Optional[Callable[[LinkEvent], None]] = None):
        self.port = port
        self.listen = listen
        self.on_plate = on_plate
        self.on_device_state = on_device_state
        self.on_whitelist_progress = on_whitelist_progress
        self.on_link_event = on_link_event
        self.callback_errors = 0
        self.last_callback_error: Optional[BaseException] = None
        self._errors_lock = threading.Lock()
        self.running = False

    def _guard(self, kind: str, call: Callable[[], None]) -> None:
        try:
            call()
        except BaseException as e:  # nothing may unwind into the library
            with self._errors_lock:
                self.callback_errors += 1
                self.last_callback_error = e
            log.exception("exception in the %s callback", kind)

    def start(self) -> "Server":
        global _active
        n = _lib()
        with _lock:
            if _active is not None:
                raise QvparkError("SocketInit", C.ERR_RUNNING,
                                  "another Server is running")
            for kind, (function, ftype, target) in _KINDS.items():
                wanted = {"plate": self.on_plate,
                          "device state": self.on_device_state,
                          "white-list progress": self.on_whitelist_progress}[kind]
                if wanted is not None and kind not in _registered:
                    _trampolines[kind] = ftype(target)
                    _check(function, getattr(n, function)(_trampolines[kind]))
                    _registered.add(kind)
            _active = self
        try:
            if self.on_link_event is not None:
                if "link" not in _trampolines:
                    _trampolines["link"] = LinkEventCallback(_on_link)
                _check("qvparkSetLinkEventCallback",
                       n.qvparkSetLinkEventCallback(_trampolines["link"], None))
            if self.listen:
                _check("qvparkSocketInitOn",
                       n.qvparkSocketInitOn(self.listen.encode("ascii"), self.port))
            else:
                _check("SocketInit", n.SocketInit(self.port))
        except BaseException:
            self._release()
            raise
        self.running = True
        return self

    def stop(self) -> None:
        """SocketClose: ends the library's threads; cameras are dropped."""
        if not self.running:
            return
        n = _lib()
        try:
            _check("SocketClose", n.SocketClose())
        finally:
            self.running = False
            self._release()

    def _release(self) -> None:
        global _active
        n = _lib()
        if self.on_link_event is not None and n.has("qvparkSetLinkEventCallback"):
            n.qvparkSetLinkEventCallback(LinkEventCallback(), None)
        with _lock:
            if _active is self:
                _active = None

    def __enter__(self) -> "Server":
        return self if self.running else self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


@atexit.register
def _stop_at_exit() -> None:
    # Library threads must not call into an interpreter that is going away.
    srv = _active
    if srv is not None and srv.running:
        srv.stop()


# ---- functions -----------------------------------------------------------------

def sdk_version() -> str:
    """qvparkGetSDKVersion."""
    raw = _lib().qvparkGetSDKVersion()
    return raw.decode("ascii", errors="replace") if raw else ""


def cameras() -> list[str]:
    """getQVCAMinfo: the names of the online cameras."""
    n = _lib()
    bufs = [ctypes.create_string_buffer(16) for _ in range(C.MAX_CAMERAS)]
    names = (c_char_p * C.MAX_CAMERAS)(*[ctypes.cast(b, c_char_p) for b in bufs])
    count = _check("getQVCAMinfo", n.getQVCAMinfo(names, C.MAX_CAMERAS))
    return [_dec(bufs[i].value) for i in range(count)]


def set_naming(way: int) -> None:
    """qvparkSetCommunicateWay: NAME_BY_IP (default) or NAME_BY_ID."""
    _check("qvparkSetCommunicateWay", _lib().qvparkSetCommunicateWay(way))


def save_log(enable: bool = True, level: int = C.LOG_INFO,
             senders: int = C.SENDER_ALL, directory: Optional[str] = None) -> None:
    """qvparkEnableSaveLog: off, or on with level (default LOG_INFO, 4; the
    library without any call writes up to LOG_DEBUG, 5) into directory,
    which must exist (default: default_log_dir())."""
    if enable and not directory:
        directory = default_log_dir()
    mode = 0 if not enable else 2
    path = _path_bytes(directory) if directory else None
    _check("qvparkEnableSaveLog",
           _lib().qvparkEnableSaveLog(mode, level, senders, path))


def save_images(enable: bool = True, directory: Optional[str] = None) -> None:
    """qvparkEnableSaveImage: off, below the program directory, or below
    directory, which must exist (the tree CaptureImage/<date>/<camera>/<hour>/;
    Plate.image_path names the file)."""
    mode = 0 if not enable else (2 if directory else 1)
    path = _path_bytes(directory) if directory else None
    _check("qvparkEnableSaveImage", _lib().qvparkEnableSaveImage(mode, path))


def _path_bytes(path: str) -> bytes:
    return str(path).encode("utf-8", errors="surrogateescape")


def set_log_encoding(encoding: str) -> None:
    """qvparkSetLogEncoding: "gb2312" (default) or "utf-8" log lines."""
    code = {"gb2312": C.TEXT_GB2312, "utf-8": C.TEXT_UTF8}[encoding.lower()]
    _check("qvparkSetLogEncoding", _lib().qvparkSetLogEncoding(code))


def set_console_output(enable: bool) -> None:
    """qvparkSetConsoleOutput: the library's lines on stdout on or off."""
    _check("qvparkSetConsoleOutput", _lib().qvparkSetConsoleOutput(int(bool(enable))))


def set_console_diagnostics(enable: bool) -> None:
    """qvparkSetConsoleDiagnostics: only the protocol's diagnostic lines on
    stdout ("other command", "msg CommandLength...", ...) on or off."""
    _check("qvparkSetConsoleDiagnostics",
           _lib().qvparkSetConsoleDiagnostics(int(bool(enable))))


def set_retention(days: int, picture_max_mb: int = 0, log_max_mb: int = 0) -> None:
    """qvparkSetRetention: remove the library's pictures and log files older
    than `days`, and the oldest beyond the sizes in MiB (0: no bound; all
    0: off, the initial state)."""
    _check("qvparkSetRetention",
           _lib().qvparkSetRetention(int(days), int(picture_max_mb), int(log_max_mb)))


def _command(function: str, camera: str, *args) -> None:
    fn = getattr(_lib(), function)
    _check(function, fn(_enc(function, camera), *args))


def capture(camera: str = "ALL") -> None:
    """CaptureImage: the camera (or every one) takes a picture."""
    _command("CaptureImage", camera)


def reboot(camera: str) -> None:
    """qvparkReboot."""
    _command("qvparkReboot", camera)


def camera_version(camera: str) -> str:
    """qvparkGetVersion: the version text the camera reported."""
    out = ctypes.create_string_buffer(20)
    _check("qvparkGetVersion",
           _lib().qvparkGetVersion(_enc("qvparkGetVersion", camera), out))
    return _dec(out.value)


def open_gate(camera: str) -> None:
    """qvparkOpen."""
    _command("qvparkOpen", camera)


def close_gate(camera: str) -> None:
    """qvparkClose."""
    _command("qvparkClose", camera)


def force_open(camera: str) -> None:
    """qvparkCompelOpen: open and hold open."""
    _command("qvparkCompelOpen", camera)


def force_close(camera: str) -> None:
    """qvparkCompelClose: close and hold closed."""
    _command("qvparkCompelClose", camera)


def revert(camera: str) -> None:
    """qvparkRevert: back to normal gate operation."""
    _command("qvparkRevert", camera)


def query_status(camera: str) -> None:
    """qvparkQueryStatus: the answer arrives through on_device_state."""
    _command("qvparkQueryStatus", camera)


def led_show(camera: str, plate: str) -> None:
    """qvparkLedShow: the plate on the LED display."""
    _command("qvparkLedShow", camera, _enc("qvparkLedShow", plate))


def led_show_p(camera: str, led_color: int = 0, entry_time: str = "",
               exit_time: str = "", item3: str = "", item4: str = "",
               item5: str = "", item6: int = 0, item7: str = "", item8: int = 0,
               plate: str = "", item10: str = "", item11: str = "",
               item12: str = "") -> None:
    """qvparkLedShow_P: the record display (empty texts take their
    defaults; see docs/integration.md for the items)."""
    f = "qvparkLedShow_P"
    _command(f, camera, led_color, _enc(f, entry_time), _enc(f, exit_time),
             _enc(f, item3), _enc(f, item4), _enc(f, item5), item6,
             _enc(f, item7), item8, _enc(f, plate), _enc(f, item10),
             _enc(f, item11), _enc(f, item12))


def led_show_z3(camera: str, led_color: int, display_mode: int,
                display_value: int) -> None:
    """qvparkLedShow_Z3."""
    _command("qvparkLedShow_Z3", camera, led_color, display_mode, display_value)


def led_show_zf1(camera: str, content: str) -> None:
    """qvparkLedShow_ZF1: free content, ending in ';'."""
    _command("qvparkLedShow_ZF1", camera, _enc("qvparkLedShow_ZF1", content))


def voice_setting(camera: str, speed: int, pitch: int, volume: int,
                  gender: int, source: int) -> None:
    """qvVoiceSetting."""
    _command("qvVoiceSetting", camera, speed, pitch, volume, gender, source)


def broadcast(camera: str, text: str, interrupt: bool = False) -> None:
    """qvBroadcastContent: the announcer speaks text."""
    f = "qvBroadcastContent"
    fn = _lib().qvBroadcastContent
    _check(f, fn(_enc(f, camera), int(bool(interrupt)), _enc(f, text)))


def import_whitelist(camera: str, path: str) -> None:
    """qvparkImportWhiteList: a CSV or TXT white list to the camera (or
    "ALL"); the end is reported through on_whitelist_progress."""
    f = "qvparkImportWhiteList"
    _check(f, _lib().qvparkImportWhiteList(_enc(f, camera), _path_bytes(path)))


def whitelist_progress(camera: str) -> Tuple[int, int]:
    """qvparkQueryWhiteListProgress: (progress 0..100, state WL_*)."""
    f = "qvparkQueryWhiteListProgress"
    progress, state = c_int(), c_int()
    _check(f, _lib().qvparkQueryWhiteListProgress(_enc(f, camera),
                                                  byref(progress), byref(state)))
    return progress.value, state.value


def camera_stats(camera: str) -> CameraStats:
    """qvparkGetCameraStats."""
    f = "qvparkGetCameraStats"
    s = CameraStatsStruct()
    s.size = ctypes.sizeof(s)
    _check(f, _lib().qvparkGetCameraStats(_enc(f, camera), byref(s)))
    return CameraStats(s.linkState, _dec(s.address), _dec(s.version),
                       s.onlineSince, s.lastRxAgeMs, s.bytesIn, s.bytesOut,
                       s.framesIn, s.badFrames, s.platesDelivered,
                       s.piecesRerequested, s.commandsSent, s.commandsFailed,
                       s.whiteListState, s.whiteListProgress)


def enable_camera(camera: str, enable: bool) -> None:
    """qvparkEnableCamera."""
    _command("qvparkEnableCamera", camera, int(bool(enable)))


def upload_image_count(camera: str, count: int) -> None:
    """qvparkUPloadImageCount: pictures per plate result, 0..10."""
    _command("qvparkUPloadImageCount", camera, count)


def modify_camera_ip(camera: str, new_ip: str) -> None:
    """qvparkModifyCameraIP."""
    _command("qvparkModifyCameraIP", camera, _enc("qvparkModifyCameraIP", new_ip))


def modify_server_port(camera: str, port: int) -> None:
    """qvparkModifyServerPort: the port the camera connects to, 1024..65535."""
    _command("qvparkModifyServerPort", camera, port)


def modify_server_ip(camera: str, new_ip: str) -> None:
    """qvparkModifyServerIP."""
    _command("qvparkModifyServerIP", camera, _enc("qvparkModifyServerIP", new_ip))


def stop_camera_discern(camera: str) -> None:
    """qvparkStopCameraDiscern."""
    _command("qvparkStopCameraDiscern", camera)


def query_auxiliary_device(camera: str) -> None:
    """qvparkQueryAuxiliayDevice."""
    _command("qvparkQueryAuxiliayDevice", camera)


def set_camera_allow_list(entries: Optional[list] = None) -> None:
    """qvparkSetCameraAllowList: only cameras from these addresses or
    networks ("10.1.2.0/24"), and naming by ID with these device IDs, may
    connect; None or [] lets every camera in."""
    text = ",".join(entries) if entries else None
    f = "qvparkSetCameraAllowList"
    _check(f, _lib().qvparkSetCameraAllowList(text.encode("ascii") if text else None))


def camera_allowed(address: Optional[str] = None, device_id: Optional[str] = None) -> bool:
    """qvparkCameraAllowed: whether the allow list in force admits a camera
    with this address (and, naming by ID, this device ID); a part left out
    is not judged."""
    return _lib().qvparkCameraAllowed(address.encode("ascii") if address else None,
                                      device_id.encode("ascii") if device_id else None) != 0


def set_whitelist_work_dir(directory: Optional[str] = None) -> None:
    """qvparkSetWhiteListWorkDir: where the TXT twin of a CSV white list is
    written; None: a private directory of this process under TMPDIR."""
    f = "qvparkSetWhiteListWorkDir"
    _check(f, _lib().qvparkSetWhiteListWorkDir(
        _path_bytes(directory) if directory is not None else None))


def csv_to_txt(csv_path: str, txt_path: str) -> None:
    """Csv2Txt: converts a CSV white list into the TXT file cameras take;
    QvparkError with the row and column of the fault otherwise."""
    err = ctypes.create_string_buffer(100)
    rc = _lib().Csv2Txt(_path_bytes(csv_path), _path_bytes(txt_path), err)
    if rc != 0:
        raise QvparkError("Csv2Txt", rc, err.value.decode("gbk", errors="replace"),
                          errno=_system_error("Csv2Txt"))


def check_ip(text: str) -> bool:
    """CheckIPStr: a camera name of naming mode NAME_BY_IP."""
    return _lib().CheckIPStr(_enc("CheckIPStr", text)) == 1


def check_id(text: str) -> bool:
    """CheckIDStr: a camera name of naming mode NAME_BY_ID."""
    return _lib().CheckIDStr(_enc("CheckIDStr", text)) > 0


def _picture(function: str, picture: bytes):
    if not isinstance(picture, (bytes, bytearray)):
        raise TypeError(f"{function}: bytes are needed")
    buf = (c_ubyte * max(len(picture), 1)).from_buffer_copy(bytes(picture) or b"\0")
    return ctypes.cast(buf, POINTER(c_ubyte)), buf


def jpeg_end(picture: bytes) -> int:
    """JPEGTailInfo_GetJPEGEndAddr: length of the JPEG data in the picture,
    -1 when it is none."""
    ptr, keep = _picture("JPEGTailInfo_GetJPEGEndAddr", picture)
    return _lib().JPEGTailInfo_GetJPEGEndAddr(ptr, len(picture))


def tail_info(picture: bytes) -> Optional[TailInfo]:
    """JPEGTailInfo_GetInfo: the tail record behind the JPEG data, None
    when the picture has no valid one."""
    ptr, keep = _picture("JPEGTailInfo_GetInfo", picture)
    t = TailInfoStruct()
    if _lib().JPEGTailInfo_GetInfo(ptr, len(picture), byref(t)) != 0:
        return None
    return TailInfo(t.majorVersion, t.minorVersion,
                    (t.plateCoord1, t.plateCoord2, t.plateCoord3, t.plateCoord4),
                    t.jpegEndOffset, t.tailEndOffset)
