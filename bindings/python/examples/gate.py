#!/usr/bin/python3
"""A gate application: opens the gate for the plates of a white list, shows
every plate on the lane's LED display, greets registered drivers, keeps the
pictures, and reports cameras going online and offline.

    gate.py PORT [--registered 京A12345,粤B12345] [--pictures DIR] [--seconds N]

Try it with a simulated camera:

    QVPARK_LIBRARY=build-native/libqvpark.so.3 \\
        bindings/python/examples/gate.py 9000 --seconds 10 &
    build-native/bin/qvcamsim --port 9000 --cameras 2 --duration 5
"""

from __future__ import annotations

import argparse
import logging
import signal
import threading
from pathlib import Path

import qvpark


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("port", type=int)
    ap.add_argument("--registered", default="京A12345,粤B12345,沪C54321",
                    help="plates whose gate opens (comma-separated)")
    ap.add_argument("--pictures", type=Path, help="keep each picture here")
    ap.add_argument("--seconds", type=float, default=0,
                    help="stop after this long (default: at Ctrl-C)")
    args = ap.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    log = logging.getLogger("gate")
    registered = set(args.registered.split(","))
    counts = {"plates": 0, "opened": 0}

    def on_plate(p: qvpark.Plate) -> None:
        counts["plates"] += 1
        size = len(p.image) if p.image is not None else 0
        log.info("%s: %s (colour %d, confidence %d, picture %d bytes)",
                 p.camera, p.plate, p.colour, p.confidence, size)
        if args.pictures and p.image:
            args.pictures.mkdir(parents=True, exist_ok=True)
            (args.pictures / f"{p.camera}_{counts['plates']}.jpg").write_bytes(p.image)
        qvpark.led_show(p.camera, p.plate)
        if p.plate in registered:
            qvpark.open_gate(p.camera)
            qvpark.broadcast(p.camera, f"{p.plate} 欢迎光临")
            counts["opened"] += 1

    def on_link(e: qvpark.LinkEvent) -> None:
        log.info("%s %s (%s)%s", e.camera, e.event_name, e.reason_name,
                 f", version {e.version}" if e.version else "")

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    server = qvpark.Server(args.port, on_plate=on_plate, on_link_event=on_link)
    try:
        server.start()
    except qvpark.QvparkError as e:
        # The library's words, and the system's reason where there is one.
        log.error("cannot listen on port %d: %s%s", args.port, e.text or e.detail or e.code,
                  f": {e.strerror}" if e.strerror else "")
        return 2
    with server:
        log.info("%s listening on port %d", qvpark.sdk_version(), args.port)
        stop.wait(args.seconds or None)
        for camera in qvpark.cameras():
            s = qvpark.camera_stats(camera)
            log.info("%s: %d plates, %d bytes in, %d commands", camera,
                     s.plates_delivered, s.bytes_in, s.commands_sent)
    log.info("plates=%d opened=%d callback_errors=%d", counts["plates"],
             counts["opened"], server.callback_errors)
    return 1 if server.callback_errors else 0


if __name__ == "__main__":
    raise SystemExit(main())
