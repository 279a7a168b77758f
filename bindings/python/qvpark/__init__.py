"""Python binding of libqvpark, the SDK for licence-plate-recognition cameras
at car-park gates.

    import qvpark

    def on_plate(p: qvpark.Plate) -> None:
        print(p.camera, p.plate, len(p.image or b""))
        qvpark.open_gate(p.camera)

    with qvpark.Server(9000, on_plate=on_plate) as server:
        ...

Texts are str in and out; pictures are bytes of their full length.  Failure
codes of the library raise QvparkError (with .function, .code, the
library's words in .text and, where the call keeps one, the system error in
.errno and .strerror).  The
native library is found through QVPARK_LIBRARY, next to this package, or by
the system loader; it must be the 64-bit (native) build for a 64-bit Python.
"""

from .constants import *  # noqa: F401,F403
from ._native import LibraryNotFound, native
from ._api import (CameraStats, DeviceState, LinkEvent, Plate, QvparkError,
                   Server, TailInfo, WhiteListProgress, broadcast,
                   camera_allowed, camera_stats, camera_version, cameras, capture, check_id,
                   default_log_dir,
                   check_ip, close_gate, csv_to_txt, enable_camera, force_close,
                   force_open, import_whitelist, jpeg_end, led_show,
                   led_show_p, led_show_z3, led_show_zf1, modify_camera_ip,
                   modify_server_ip, modify_server_port, open_gate,
                   query_auxiliary_device, query_status, reboot, revert,
                   save_images, save_log, sdk_version, set_camera_allow_list,
                   set_console_diagnostics, set_console_output,
                   set_log_encoding, set_naming, set_retention,
                   set_whitelist_work_dir,
                   stop_camera_discern,
                   tail_info, text_encoding, upload_image_count, voice_setting,
                   whitelist_progress)

__version__ = "3.2.0"
