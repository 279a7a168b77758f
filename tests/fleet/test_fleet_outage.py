"""The whole central tier stopped under load, then started: the gateways keep
the events in their spools meanwhile, and every one reaches the centre."""
import os
import time

import pytest

from fleetkit import Cluster, Consumer, Gateway, cleanup, read, wait_until, workdir
from test_fleet_faults import check_commands, check_nothing_lost, check_receipted, delivered, handled, load

OUTAGE_S = float(os.environ.get("QV_FLEET_OUTAGE_S", "30"))


def test_whole_tier_stopped_under_load():
    d = workdir("outage")
    c = Cluster(d)
    c.start()
    gws = []
    cons = []
    try:
        gws = [Gateway(d, "site%d" % i, c).start() for i in (1, 2)]
        for g in gws:
            assert g.wait_connected(), read(g.log)
        cons = [Consumer(d, "d%d" % i, c) for i in range(2)]
        for k in cons:
            assert k.wait_connected(), read(k.log)
        # Cameras send through the outage and a few seconds beyond.
        cams = load(d, gws, plates=int(20 * (OUTAGE_S + 4)))
        time.sleep(2)
        conns = [g.connections() for g in gws]
        c.stop_node("all")
        stopped = time.time()
        time.sleep(max(0, OUTAGE_S - (time.time() - stopped)))
        t0 = time.time()
        c.restart("all")
        print("tier back %.1f s after its start" % (time.time() - t0))
        total = delivered(cams)
        for g, n in zip(gws, conns):
            assert g.wait_connected(n + 1, 60), read(g.log)
        check_nothing_lost(cons, total, set(), timeout=90)
        check_receipted(gws)
        check_commands([k.stop() for k in cons])
    finally:
        for k in cons:
            if k.proc.poll() is None:
                k.kill()
        for g in gws:
            g.stop()
        c.stop()
        if not os.environ.get("QV_FLEET_KEEP"):
            cleanup(d)
