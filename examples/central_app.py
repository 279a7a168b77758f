#!/usr/bin/python3
"""A small central application for qvparkd: opens the gate for registered plates.

It subscribes to the plate events of one site (or all: --site +), looks each
plate up in a white-list CSV, and for a registered plate sends the "open"
command to the camera that saw it, with the event id as correlation data and
a reply topic under that site's own subtree ({prefix}/{site}/reply/{client id}:
the gateway answers nowhere else).  Over MQTT 5 the reply topic and correlation
data are properties and the command has a message expiry (--command-expiry),
so that a command the broker holds while the path to the site is down is
dropped there rather than opening a gate late; over MQTT 3.1.1 (--protocol
3.1.1) they are the body's "reply_to" and "correlation".  Every command gets a
reply or, after --command-timeout seconds, a time-out of its own; a command
for a site that is offline is not sent: its status says offline, or its
heartbeat ({prefix}/{site}/heartbeat) is older than three of its intervals (a
retained one by the time it carries, a live one by its arrival).  The event
ids it handled go back to each site as receipts ({prefix}/{site}/receipt,
{"event_ids": [...]}, batched every --receipt-interval seconds), and again for
the ids a heartbeat lists as undelivered, so that the gateway knows what
reached the centre.  Its session is kept by the broker (clean start off, an
hour of session expiry), so events published while it reconnects wait for it.  At the end (SIGTERM, SIGINT or --seconds) it
prints a summary between "[central summary]" and "[end]" and writes every
event it received to --events.

Usage: central_app.py --port 1883 --site site1 --whitelist list.csv [--events out.jsonl] [--protocol 3.1.1]
       central_app.py --amqp amqp://central:pw@node1:5672/ --amqp amqp://...@node2:5672/ --whitelist list.csv
With --amqp it consumes the central tier's replicated queue instead, as one
of several competing consumers (central_amqp.py).
"""
import argparse
import csv
import io
import json
import signal
import socket
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def registered_plates(path):
    raw = open(path, "rb").read()
    for enc in ("utf-8", "gb18030"):
        try:
            text = raw.decode(enc)
            break
        except UnicodeDecodeError:
            continue
    rows = [r for r in csv.reader(io.StringIO(text)) if r]
    # The column titled with the plate number ("车牌号码").
    column = next(i for i, title in enumerate(rows[0]) if "车牌" in title)
    return {row[column].strip() for row in rows[1:] if len(row) > column}


class Receipts:
    """Event ids handled, sent back to their site in batches."""

    MAX_IDS = 1000     # per message; the gateway takes up to 10,000

    def __init__(self, prefix):
        self.prefix = prefix
        self.lock = threading.Lock()
        self.waiting = {}    # site -> [event id]
        self.sent = 0

    def add(self, site, event_id):
        with self.lock:
            self.waiting.setdefault(site, []).append(event_id)

    def again(self, site, payload, handled):
        """The heartbeat names the site's oldest events without a receipt:
        those handled here are receipted again (the first receipt was lost,
        e.g. while the gateway was away from its broker)."""
        try:
            ids = json.loads(payload).get("undelivered_ids") or []
        except (ValueError, AttributeError):
            return
        for eid in ids:
            if isinstance(eid, str) and eid in handled:
                self.add(site, eid)

    def flush(self, client):
        with self.lock:
            waiting, self.waiting = self.waiting, {}
        for site, ids in waiting.items():
            for i in range(0, len(ids), self.MAX_IDS):
                batch = ids[i:i + self.MAX_IDS]
                info = client.publish("%s/%s/receipt" % (self.prefix, site), json.dumps({"event_ids": batch}), qos=1)
                if info.rc != mqtt.MQTT_ERR_SUCCESS:
                    # Not connected: kept for the next round.
                    with self.lock:
                        self.waiting.setdefault(site, []).extend(ids[i:])
                    break
                self.sent += len(batch)


class SiteWatch:
    """Which sites are reachable now, from their heartbeats."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sites = {}      # site -> {"seen": time of the last heartbeat, "interval": s}
        self.offline = {}    # site -> reason, as last printed

    def heartbeat(self, site, payload, retained):
        try:
            beat = json.loads(payload)
            interval = float(beat.get("interval_s") or 0)
            sent = float(beat.get("time_ms") or 0) / 1000.0
        except (ValueError, AttributeError, TypeError):
            return
        now = time.time()
        # A retained heartbeat may be as old as the site's silence: its own
        # time says how old (never later than now).
        seen = min(now, sent) if retained else now
        with self.lock:
            s = self.sites.setdefault(site, {"seen": seen, "interval": interval})
            s["interval"] = interval
            s["seen"] = max(s["seen"], seen)

    def why_offline(self, site, now=None):
        """None when the site's heartbeat is fresh (or it sends none)."""
        now = now or time.time()
        with self.lock:
            s = self.sites.get(site)
            if s is None or s["interval"] <= 0:
                return None
            age = now - s["seen"]
            if age > 3 * s["interval"]:
                return "no heartbeat for %.0f s (every %g s expected)" % (age, s["interval"])
            return None

    def report(self):
        """Prints each site's change between online and offline once."""
        with self.lock:
            names = list(self.sites)
        for site in names:
            why = self.why_offline(site)
            if why is None and site in self.offline:
                del self.offline[site]
                print("central: site %s online (heartbeat)" % site, flush=True)
            elif why is not None and site not in self.offline:
                self.offline[site] = why
                print("central: site %s offline: %s" % (site, why), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1883)
    ap.add_argument("--prefix", default="qvpark")
    ap.add_argument("--site", default="+")
    ap.add_argument("--whitelist", required=True)
    ap.add_argument("--client-id", default="central-app")
    ap.add_argument("--events", default="")
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--protocol", choices=("5", "3.1.1"), default="5")
    ap.add_argument("--command-expiry", type=int, default=10, help="MQTT 5 message expiry of commands, seconds")
    ap.add_argument("--command-timeout", type=float, default=15, help="seconds to wait for a reply")
    ap.add_argument("--receipt-interval", type=float, default=0.2, help="seconds between receipt batches (0: none)")
    ap.add_argument("--amqp", action="append", default=[], help="central tier AMQP URL (repeat, or commas)")
    ap.add_argument("--prefetch", type=int, default=100, help="AMQP: unacknowledged events at most")
    ap.add_argument("--dedup-ids", type=int, default=100000, help="AMQP: event ids remembered for duplicates")
    ap.add_argument("--journal", default="", help="AMQP: append each handled event id here before its ack")
    args = ap.parse_args()
    if args.amqp:
        return amqp_main(args)
    v5 = args.protocol == "5"

    allowed = registered_plates(args.whitelist)
    lock = threading.Lock()
    events = {}          # event id -> event
    order = []           # event ids as first received
    duplicates = 0
    status = {}
    pending = {}         # correlation -> (plate, time sent)
    replies_ok = 0
    replies_bad = 0
    timed_out = 0
    not_sent = 0
    refused = 0
    sites = {}           # site -> "online" / "offline" (its retained status)
    stop = threading.Event()
    receipts = Receipts(args.prefix)
    watch = SiteWatch()

    def reply_topic(site):
        return "%s/%s/reply/%s" % (args.prefix, site, args.client_id)

    def on_connect(client, userdata, flags, rc, properties=None):
        if rc != 0:
            print("central: broker refused: %s" % rc, flush=True)
            return
        # Commands are small: without this each one waits for Nagle's
        # algorithm behind the last acknowledgement (about 40 ms).
        sock = client.socket()
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        print("central: connected (session present: %s)" % flags.get("session present"), flush=True)
        base = "%s/%s/" % (args.prefix, args.site)
        client.subscribe([(base + "camera/+/plate", 1), (base + "camera/+/status", 1), (base + "status", 1),
                          (base + "heartbeat", 1), (reply_topic(args.site), 1)])

    def on_message(client, userdata, msg):
        nonlocal duplicates, replies_ok, replies_bad, refused, not_sent
        levels = msg.topic.split("/")
        if len(levels) == 3 and levels[2] == "status":
            sites[levels[1]] = msg.payload.decode("utf-8", "replace")
            return
        if len(levels) == 3 and levels[2] == "heartbeat":
            watch.heartbeat(levels[1], msg.payload, msg.retain)
            with lock:
                receipts.again(levels[1], msg.payload, events)
            return
        if len(levels) == 4 and levels[2] == "reply":
            reply = json.loads(msg.payload)
            corr = getattr(msg.properties, "CorrelationData", b"") if v5 else b""
            if not corr and isinstance(reply.get("correlation"), str):
                corr = reply["correlation"].encode()
            with lock:
                entry = pending.pop(corr, None)
                if entry is None:
                    return          # answered already (a time-out of ours, or twice)
                if reply.get("ok"):
                    replies_ok += 1
                else:
                    replies_bad += 1
            print("central: gate for %s: %s" % (entry[0], reply.get("meaning") or reply.get("error")), flush=True)
            return
        if not msg.payload:
            return                  # a retained status cleared
        body = json.loads(msg.payload)
        if msg.topic.endswith("/status"):
            status[body["camera"]] = body
            print("central: camera %s %s" % (body["camera"], "online" if body["online"] else
                                            "offline (%s)" % body.get("reason")), flush=True)
            return
        eid = body["event_id"]
        # Handled (again, for a duplicate: its receipt may be what was lost).
        receipts.add(body["site"], eid)
        with lock:
            if eid in events:
                duplicates += 1
                return
            events[eid] = body
            order.append(eid)
        plate = body["plate"]
        if plate in allowed:
            site = body["site"]
            why = "its status says offline" if sites.get(site) == "offline" else watch.why_offline(site)
            if why:
                with lock:
                    not_sent += 1
                print("central: %s at %s registered, but site %s is offline (%s): not sent" %
                      (plate, body["camera"], site, why), flush=True)
                return
            corr = eid.encode()
            command = {"action": "open", "who": args.client_id}
            props = None
            if v5:
                props = Properties(PacketTypes.PUBLISH)
                props.ResponseTopic = reply_topic(site)
                props.CorrelationData = corr
                props.MessageExpiryInterval = args.command_expiry
            else:
                command.update({"reply_to": reply_topic(site), "correlation": eid})
            with lock:
                pending[corr] = (plate, time.time())
            topic = "%s/%s/camera/%s/command" % (args.prefix, site, body["camera"])
            client.publish(topic, json.dumps(command), qos=1, properties=props)
            print("central: %s at %s registered: open" % (plate, body["camera"]), flush=True)
        else:
            with lock:
                refused += 1
            print("central: %s at %s not registered" % (plate, body["camera"]), flush=True)

    if v5:
        client = mqtt.Client(client_id=args.client_id, protocol=mqtt.MQTTv5)
    else:
        client = mqtt.Client(client_id=args.client_id, protocol=mqtt.MQTTv311, clean_session=False)
    client.on_connect = on_connect
    client.on_message = on_message
    client.reconnect_delay_set(min_delay=1, max_delay=2)
    if v5:
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 3600
        client.connect(args.host, args.port, keepalive=30, clean_start=False, properties=props)
    else:
        client.connect(args.host, args.port, keepalive=30)
    client.loop_start()

    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    start = time.time()
    last_receipts = 0.0
    while not stop.wait(min(0.2, args.receipt_interval or 0.2)):
        if args.receipt_interval and time.time() - last_receipts >= args.receipt_interval:
            last_receipts = time.time()
            receipts.flush(client)
        watch.report()
        # A command without a reply in time is answered here: never silence.
        now = time.time()
        with lock:
            late = [(c, e) for c, e in pending.items() if now - e[1] >= args.command_timeout]
            for c, _ in late:
                del pending[c]
            timed_out += len(late)
        for _, e in late:
            print("central: gate for %s: no reply within %g s (time-out)" % (e[0], args.command_timeout), flush=True)
        if args.seconds and time.time() - start >= args.seconds:
            break
    if args.receipt_interval:
        receipts.flush(client)
        time.sleep(0.3)     # the last batch out before the connection closes
    client.loop_stop()
    client.disconnect()

    if args.events:
        with open(args.events, "w") as f:
            for eid in order:
                f.write(json.dumps(events[eid], ensure_ascii=False) + "\n")
    print("[central summary]")
    print("events=%d" % len(order))
    print("duplicates=%d" % duplicates)
    print("registered=%d" % (len(order) - refused))
    print("not_registered=%d" % refused)
    print("gate_replies_ok=%d" % replies_ok)
    print("gate_replies_failed=%d" % replies_bad)
    print("gate_replies_timed_out=%d" % timed_out)
    print("gate_commands_not_sent=%d" % not_sent)
    print("cameras=%d" % len(status))
    print("receipts_sent=%d" % receipts.sent)
    print("[end]")
    return 0


def amqp_main(args):
    import os
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from central_amqp import run_amqp
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    return run_amqp(args, registered_plates(args.whitelist), stop)


if __name__ == "__main__":
    sys.exit(main())
