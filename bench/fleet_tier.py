#!/usr/bin/python3
"""Plate events through the three-node central tier: gateways in MQTT 3.1.1
mode publishing to every node, central consumers on the quorum queue.
Prints the rate the cameras delivered at (in) and the rate the consumers
handled (out), over the same run, and how long the consumers lagged.

Usage: bench/fleet_tier.py [--sites 3] [--cameras 20] [--rate 50] [--seconds 10] [--consumers 2]
(programs from QV_BUILD_DIR, default build-native/)
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fleet"))
from fleetkit import Cameras, Cluster, Consumer, Gateway, cleanup, read, wait_until, workdir  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sites", type=int, default=3)
    ap.add_argument("--cameras", type=int, default=20)
    ap.add_argument("--rate", type=float, default=50)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--consumers", type=int, default=2)
    a = ap.parse_args()
    d = workdir("bench")
    c = Cluster(d)
    c.start()
    gws, cons = [], []
    try:
        gws = [Gateway(d, "site%d" % (i + 1), c).start() for i in range(a.sites)]
        for g in gws:
            assert g.wait_connected(), read(g.log)
        cons = [Consumer(d, "bench%d" % i, c, timeout=5) for i in range(a.consumers)]
        for k in cons:
            assert k.wait_connected(), read(k.log)
        plates = int(a.rate * a.seconds)
        cams = [Cameras(d, g, "127.0.%d.1" % (60 + i), a.cameras, a.rate, plates, duration=a.seconds + 5)
                for i, g in enumerate(gws)]
        delivered = sum(int(x.wait()["plates_delivered"]) for x in cams)

        def handled():
            out = []
            for k in cons:
                for line in read(k.journal).splitlines():
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
            return out
        wait_until(lambda: len({e["event_id"] for e in handled()}) >= delivered, 120)
        got = handled()
        ids = {e["event_id"] for e in got}
        ts = sorted(e["t"] for e in got)
        span = ts[-1] - ts[0] if len(ts) > 1 else 0
        offered = a.sites * a.cameras * a.rate
        print("[fleet tier bench]")
        print("offered_per_s=%g" % offered)
        print("delivered=%d" % delivered)
        print("handled_distinct=%d" % len(ids))
        print("lost=%d" % max(0, delivered - len(ids)))
        print("handled_per_s=%.0f" % (len(got) / span if span else 0))
        print("consumers=%d" % a.consumers)
        print("[end]")
    finally:
        for k in cons:
            k.stop()
        for g in gws:
            g.stop()
        c.stop()
        cleanup(d)


if __name__ == "__main__":
    main()
