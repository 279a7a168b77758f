"""The tier's accounts (gateway/dist/central/accounts.conf, applied by
tools/fleet/cluster) with real clients: what a site may publish and read,
what the centre may do, and what a client id used by another account does.
"""
import os
import threading
import time

import paho.mqtt.client as mqtt
import pika
import pytest

from fleetkit import Cluster, cleanup, read, wait_until, workdir


@pytest.fixture(scope="module")
def tier():
    d = workdir("acl")
    c = Cluster(d)
    c.start()
    try:
        yield c
    finally:
        c.stop()
        if not os.environ.get("QV_FLEET_KEEP"):
            cleanup(d)


class Client:
    def __init__(self, cluster, user, client_id, node=1, password=None):
        self.messages = []
        self.disconnects = 0
        self.subacks = []
        self.connected = threading.Event()
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311, clean_session=True)
        self.c.username_pw_set(user, password or user + "-secret")
        self.c.on_connect = lambda cl, u, f, rc: rc == 0 and self.connected.set()
        self.c.on_message = lambda cl, u, m: self.messages.append((m.topic, m.payload, m.retain))
        self.c.on_disconnect = self._gone
        self.c.on_subscribe = lambda cl, u, mid, granted: self.subacks.append(list(granted))
        self.c.connect("127.0.0.1", cluster.mqtt_port(node), keepalive=10)
        self.c.loop_start()
        assert self.connected.wait(10), "%s could not connect" % user

    def _gone(self, cl, u, rc):
        self.disconnects += 1
        self.connected.clear()

    def publish(self, topic, payload, retain=False):
        self.c.publish(topic, payload, qos=1, retain=retain)

    def subscribe(self, topic):
        n = len(self.subacks)
        self.c.subscribe(topic, qos=1)
        wait_until(lambda: len(self.subacks) > n or not self.connected.is_set(), 5)
        return self.subacks[n][0] if len(self.subacks) > n else None

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


class Probe:
    """Everything routed on amq.topic, seen over AMQP by the administrator."""

    def __init__(self, cluster):
        self.conn = pika.BlockingConnection(pika.URLParameters(cluster.admin_url()))
        self.ch = self.conn.channel()
        self.q = self.ch.queue_declare("", exclusive=True).method.queue
        self.ch.queue_bind(self.q, "amq.topic", routing_key="#")

    def keys(self, wait=1.0):
        time.sleep(wait)
        out = []
        while True:
            m = self.ch.basic_get(self.q, auto_ack=True)
            if not m[0]:
                return out
            out.append(m[0].routing_key)


# (account, topic, allowed)
PUBLISH = [
    ("site1", "qvpark/site1/camera/C01/plate", True),
    ("site1", "qvpark/site1/status", True),
    ("site1", "qvpark/site1/reply/central-app", True),
    ("site1", "qvpark/site2/camera/C01/plate", False),      # another site's events
    ("site1", "qvpark/site2/reply/central-app", False),     # another site's replies
    ("site1", "qvpark/site2/camera/C01/command", False),    # another site's commands
    ("site1", "qvpark/site1/camera/C01/command", False),    # commands come from the centre
    ("site1", "qvpark/site1/command", False),
    ("site1", "other/site1/x", False),
    ("central", "qvpark/site2/camera/C01/command", True),
    ("central", "qvpark/site1/command", True),
]


@pytest.mark.parametrize("user,topic,allowed", PUBLISH, ids=["%s %s" % (u, t) for u, t, _ in PUBLISH])
def test_publish(tier, user, topic, allowed):
    probe = Probe(tier)
    cl = Client(tier, user, "acl-pub-%s-%d" % (user, abs(hash(topic))))
    cl.publish(topic, b"{}")
    keys = probe.keys()
    assert (topic.replace("/", ".") in keys) == allowed, keys
    if not allowed:
        # A refused publish closes the connection (the engine's way of saying no).
        assert wait_until(lambda: cl.disconnects > 0, 5)
    cl.close()


# (account, filter, granted)
SUBSCRIBE = [
    ("site1", "qvpark/site1/camera/+/command", True),
    ("site1", "qvpark/site1/command", True),
    ("site1", "qvpark/site2/camera/+/command", False),
    ("site1", "qvpark/site1/camera/+/plate", False),
    ("site1", "qvpark/#", False),
    ("site1", "qvpark/site2/reply/central-app", False),
    ("central", "qvpark/+/camera/+/plate", True),
]


@pytest.mark.parametrize("user,topic,granted", SUBSCRIBE, ids=["%s %s" % (u, t) for u, t, _ in SUBSCRIBE])
def test_subscribe(tier, user, topic, granted):
    # A site's queue names carry its own client id (qvparkd-{site}).
    cl = Client(tier, user, "qvparkd-site1" if user == "site1" else "central-acl-sub")
    code = cl.subscribe(topic)
    if granted:
        assert code in (0, 1), code
    else:
        assert code in (None, 0x80) or cl.disconnects > 0, code
    cl.close()


def test_site_account_cannot_take_the_plates_over_amqp(tier):
    url = "amqp://site1:site1-secret@127.0.0.1:%d/%%2F" % tier.amqp_port(1)
    conn = pika.BlockingConnection(pika.URLParameters(url))
    with pytest.raises(pika.exceptions.ChannelClosedByBroker) as e:
        conn.channel().basic_get("qvpark.plates")
    assert e.value.reply_code == 403
    conn.close()


def test_central_clears_a_retained_status(tier):
    topic = "qvpark/site1/camera/GONE01/status"
    site = Client(tier, "site1", "qvparkd-site1")
    site.publish(topic, b'{"online":true}', retain=True)
    time.sleep(0.5)
    first = Client(tier, "central", "central-r1")
    first.subscribe(topic)
    assert wait_until(lambda: first.messages, 5), "no retained status"
    # The retained store is each node's own: a subscriber on another node
    # does not see what was retained through node 1.
    other = Client(tier, "central", "central-r2", node=2)
    other.subscribe(topic)
    time.sleep(1)
    assert other.messages == []
    central = Client(tier, "central", "central-clear")
    central.publish(topic, b"", retain=True)
    time.sleep(0.5)
    after = Client(tier, "central", "central-r3")
    after.subscribe(topic)
    time.sleep(1)
    assert [m for m in after.messages if m[1]] == []
    for c in (site, first, other, central, after):
        c.close()


def test_client_id_taken_by_another_account(tier):
    """Site 1's credentials with site 2's client id: the engine closes site 2's
    connection (its client-id registry is per virtual host and knows no
    owner), but the impostor gets none of site 2's commands."""
    site2 = Client(tier, "site2", "qvparkd-site2", node=1)
    assert site2.subscribe("qvpark/site2/camera/+/command") in (0, 1)
    impostor = Client(tier, "site1", "qvparkd-site2", node=2)
    assert wait_until(lambda: site2.disconnects > 0, 10), "site 2 kept its connection"
    code = impostor.subscribe("qvpark/site2/camera/+/command")
    assert code in (None, 0x80) or impostor.disconnects > 0
    site2.close()
    impostor.close()
