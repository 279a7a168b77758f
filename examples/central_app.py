#!/usr/bin/python3
"""A small central application for qvparkd: opens the gate for registered plates.

It subscribes to the plate events of one site (or all: --site +), looks each
plate up in a white-list CSV, and for a registered plate sends the "open"
command to the camera that saw it, over MQTT 5 with a response topic and the
event id as correlation data.  Its session is kept by the broker (clean start
off, an hour of session expiry), so events published while it reconnects wait
for it.  At the end (SIGTERM, SIGINT or --seconds) it prints a summary between
"[central summary]" and "[end]" and writes every event it received to --events.

Usage: central_app.py --port 1883 --site site1 --whitelist list.csv [--events out.jsonl]
"""
import argparse
import csv
import io
import json
import signal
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
    args = ap.parse_args()

    allowed = registered_plates(args.whitelist)
    lock = threading.Lock()
    events = {}          # event id -> event
    order = []           # event ids as first received
    duplicates = 0
    status = {}
    pending = {}         # correlation -> plate
    replies_ok = 0
    replies_bad = 0
    refused = 0
    reply_topic = "central/%s/replies" % args.client_id
    stop = threading.Event()

    def on_connect(client, userdata, flags, rc, properties=None):
        if rc != 0:
            print("central: broker refused: %s" % rc, flush=True)
            return
        print("central: connected (session present: %s)" % flags.get("session present"), flush=True)
        base = "%s/%s/" % (args.prefix, args.site)
        client.subscribe([(base + "camera/+/plate", 1), (base + "camera/+/status", 1), (reply_topic, 1)])

    def on_message(client, userdata, msg):
        nonlocal duplicates, replies_ok, replies_bad, refused
        if msg.topic == reply_topic:
            corr = getattr(msg.properties, "CorrelationData", b"")
            reply = json.loads(msg.payload)
            with lock:
                plate = pending.pop(corr, None)
                if reply.get("ok"):
                    replies_ok += 1
                else:
                    replies_bad += 1
            print("central: gate for %s: %s" % (plate, reply.get("meaning") or reply.get("error")), flush=True)
            return
        body = json.loads(msg.payload)
        if msg.topic.endswith("/status"):
            status[body["camera"]] = body
            print("central: camera %s %s" % (body["camera"], "online" if body["online"] else
                                            "offline (%s)" % body.get("reason")), flush=True)
            return
        eid = body["event_id"]
        with lock:
            if eid in events:
                duplicates += 1
                return
            events[eid] = body
            order.append(eid)
        plate = body["plate"]
        if plate in allowed:
            corr = eid.encode()
            props = Properties(PacketTypes.PUBLISH)
            props.ResponseTopic = reply_topic
            props.CorrelationData = corr
            with lock:
                pending[corr] = plate
            topic = "%s/%s/camera/%s/command" % (args.prefix, body["site"], body["camera"])
            client.publish(topic, json.dumps({"action": "open", "who": args.client_id}), qos=1, properties=props)
            print("central: %s at %s registered: open" % (plate, body["camera"]), flush=True)
        else:
            with lock:
                refused += 1
            print("central: %s at %s not registered" % (plate, body["camera"]), flush=True)

    client = mqtt.Client(client_id=args.client_id, protocol=mqtt.MQTTv5)
    client.on_connect = on_connect
    client.on_message = on_message
    client.reconnect_delay_set(min_delay=1, max_delay=2)
    props = Properties(PacketTypes.CONNECT)
    props.SessionExpiryInterval = 3600
    client.connect(args.host, args.port, keepalive=30, clean_start=False, properties=props)
    client.loop_start()

    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    start = time.time()
    while not stop.wait(0.2):
        if args.seconds and time.time() - start >= args.seconds:
            break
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
    print("cameras=%d" % len(status))
    print("[end]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
