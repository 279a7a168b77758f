"""The central tier under faults, with the real engine on loopback: two site
gateways (every node in mqtt.urls), simulated cameras, competing central
consumers.  After each fault every plate the cameras delivered reaches the
centre once under its own id (a redelivery carries the same id), and every
command the centre sent has a reply or a time-out of its own.
"""
import collections
import json
import os
import re
import signal
import time

import pytest

from fleetkit import Cameras, Cluster, Consumer, Gateway, cleanup, read, wait_until, workdir

CAMERAS = 5          # per gateway
RATE = 20            # plates per second per camera
PLATES = 60          # per camera and run (3 s at RATE)


@pytest.fixture(scope="module")
def tier():
    d = workdir("faults")
    c = Cluster(d)
    c.start()
    gws = [Gateway(d, "site%d" % i, c).start() for i in (1, 2)]
    try:
        for g in gws:
            assert g.wait_connected(), read(g.log)
        yield d, c, gws
    finally:
        for g in gws:
            g.stop()
        c.stop()
        if not os.environ.get("QV_FLEET_KEEP"):
            cleanup(d)


_ip = [10]


@pytest.fixture
def consumers(tier):
    """Starts consumers for one test; whatever the outcome, none outlives it
    (a leftover would take the next test's events)."""
    d, c, _ = tier
    made = []

    def start(prefix, n):
        new = [Consumer(d, "%s%d" % (prefix, i), c) for i in range(n)]
        made.extend(new)
        for k in new:
            assert k.wait_connected(), read(k.log)
        return new
    yield start
    for k in made:
        if k.proc.poll() is None:
            k.kill()


def load(d, gws, plates=PLATES):
    cams = []
    for g in gws:
        _ip[0] += 1
        cams.append(Cameras(d, g, "127.0.%d.1" % _ip[0], CAMERAS, RATE, plates))
    return cams


def delivered(cams):
    total = 0
    for c in cams:
        s = c.wait()
        assert s, read(c.log)
        total += int(s["plates_delivered"])
    return total


def handled(consumers):
    ids = []
    for c in consumers:
        ids += c.handled()
    return ids


def check_nothing_lost(consumers, expected, since_ids, timeout=60, cluster=None):
    """Every delivered plate handled (beyond those handled before), with no gap in any gateway's ids."""
    def fresh():
        return set(handled(consumers)) - since_ids
    wait_until(lambda: len(fresh()) >= expected, timeout)
    got = fresh()
    if len(got) != expected:
        runs = collections.defaultdict(set)
        for eid in got:
            runs[eid.rsplit("-", 2)[1]].add(int(eid.rsplit("-", 1)[1]))
        gaps = {i: sorted(set(range(min(v), max(v) + 1)) - v)[:10] for i, v in runs.items()}
        depth = cluster.queue_depth() if cluster else None
        raise AssertionError("handled %d distinct events of %d delivered; missing %s; queue depth %s" %
                             (len(got), expected, gaps, depth))
    # Ids are {ms}-{gateway instance}-{sequence}: within one gateway run the
    # sequence has no gap, or an event was lost between site and centre.
    runs = collections.defaultdict(list)
    for eid in got:
        _, inst, seq = eid.rsplit("-", 2)
        runs[inst].append(int(seq))
    for inst, seqs in runs.items():
        seqs.sort()
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), "gap in the ids of gateway %s" % inst
    return got


def check_receipted(gws, timeout=40):
    """The centre's receipts bring every gateway's undelivered count to 0
    (within a heartbeat or two for a receipt that was lost)."""
    for g in gws:
        ok = wait_until(lambda: g.health().get("undelivered_events") == 0, timeout)
        assert ok, "site %s: %s" % (g.site, g.health())


def check_commands(summaries):
    """Each registered plate's command: a reply, a time-out, or said not sent."""
    ok = 0
    for s in summaries:
        assert s, "a consumer printed no summary"
        answered = s["gate_replies_ok"] + s["gate_replies_failed"] + s["gate_replies_timed_out"] + \
            s["gate_commands_not_sent"]
        assert answered == s["registered"], s
        ok += s["gate_replies_ok"]
    assert ok > 0, summaries


def node_of(cluster, gw):
    """The node the gateway is connected to now (its last 'connected to' line)."""
    port = int(re.findall(r"mqtt: connected to mqtt://127\.0\.0\.1:(\d+)", read(gw.log))[-1])
    return next(n for n in range(1, cluster.nodes + 1) if cluster.mqtt_port(n) == port)


def test_node_killed_and_restarted_under_load(tier, consumers):
    d, c, gws = tier
    cons = consumers("a", 2)
    before = set(handled(cons))
    conns = [g.connections() for g in gws]
    cams = load(d, gws, plates=PLATES * 2)
    time.sleep(1.5)
    victim = node_of(c, gws[0])
    c.kill(victim)
    # While it is down the gateways carry on through the other nodes: events
    # keep arriving at the centre.
    time.sleep(1.5)
    during = len(handled(cons))
    time.sleep(2)
    assert len(handled(cons)) > during, "nothing reached the centre while node %d was down:\n%s" % (
        victim, read(gws[0].log)[-3000:])
    c.restart(victim)
    total = delivered(cams)
    check_nothing_lost(cons, total, before, cluster=c)
    # The gateway on the killed node went on through another one.
    assert gws[0].connections() > conns[0], read(gws[0].log)
    check_receipted(gws)
    check_commands([k.stop() for k in cons])


def test_consumer_killed_its_events_go_to_the_others(tier, consumers):
    d, c, gws = tier
    cons = consumers("b", 3)
    before = set(handled(cons))
    cams = load(d, gws)
    time.sleep(1)
    # Stopped first, so that it holds a full prefetch of events unacknowledged
    # when it dies.
    victim = cons[0]
    victim.proc.send_signal(signal.SIGSTOP)
    time.sleep(1)
    victim.kill()
    killed_at = time.time()
    total = delivered(cams)
    got = check_nothing_lost(cons, total, before, cluster=c)
    survivors = cons[1:]
    redelivered = [json.loads(l) for k in survivors for l in read(k.journal).splitlines()
                   if '"redelivered": true' in l]
    assert redelivered, "the killed consumer's unacknowledged events were not redelivered"
    # Redelivered ones came back under their own ids.
    assert {r["event_id"] for r in redelivered} <= got
    print("redelivery after a consumer kill: first in %.2f s" % (min(r["t"] for r in redelivered) - killed_at))
    check_receipted(gws)
    check_commands([k.stop() for k in survivors])


def test_gateway_killed_and_restarted(tier, consumers):
    d, c, gws = tier
    cons = consumers("c", 2)
    before = set(handled(cons))
    cams = load(d, gws, plates=PLATES * 2)
    time.sleep(2)
    gws[0].kill()
    total = delivered(cams)              # site1's cameras lose their gateway
    gws[0].start()
    assert gws[0].wait_connected(gws[0].connections() + 1), read(gws[0].log)
    total += delivered(load(d, gws[:1]))
    check_nothing_lost(cons, total, before, cluster=c)
    check_receipted(gws)
    check_commands([k.stop() for k in cons])
