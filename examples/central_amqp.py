"""The central application's AMQP mode: plate events from the central tier's
replicated queue, as one of any number of competing consumers.

The tier (tools/fleet/cluster) binds every site's plate events
({prefix}/{site}/camera/{cam}/plate, routing key {prefix}.{site}.camera.{cam}.plate
on amq.topic) to the quorum queue qvpark.plates.  Each consumer here takes at
most --prefetch events unacknowledged; it acknowledges an event only once it
is handled (recorded, and its command published and confirmed), so the events
of a consumer that dies go to the others.  An event seen again (redelivered
after a node or consumer failure) is acknowledged and counted, not handled
twice; the ids remembered are bounded (--dedup-ids, the most recent ones).
Commands go through amq.topic to the camera's command topic with the reply
address in the body (the gateways' MQTT 3.1.1 mode); each gets its reply or,
after --command-timeout seconds, a time-out of its own.  On a lost connection
it goes to the next URL in turn.

With receipts (--receipt-interval > 0, the default) each handled event's id
goes back to its site ({prefix}.{site}.receipt), batched, and the event is
acknowledged only once the engine confirmed its receipt; ids a site's
heartbeat still lists as undelivered and that were handled here are
receipted again.  A site whose heartbeat is older than three of its
intervals is offline: no command is sent to it.
"""
import collections
import json
import random
import time

import pika
import pika.exceptions

PLATES_QUEUE = "qvpark.plates"


def mqtt_level_to_amqp(level):
    # The MQTT plugin swaps '.' and '/' between topics and routing keys.
    return level.replace(".", "/")


class RecentIds:
    """The last `limit` event ids, for duplicate detection in bounded memory."""

    def __init__(self, limit):
        self.limit = limit
        self.ids = collections.OrderedDict()

    def __contains__(self, eid):
        if eid in self.ids:
            self.ids.move_to_end(eid)
            return True
        return False

    def add(self, eid):
        self.ids[eid] = None
        if len(self.ids) > self.limit:
            self.ids.popitem(last=False)


class AmqpCentral:
    def __init__(self, args, allowed):
        self.args = args
        self.allowed = allowed
        self.urls = [u for arg in args.amqp for u in arg.split(",") if u]
        self.url_index = random.randrange(len(self.urls))   # spread consumers over the nodes
        self.recent = RecentIds(args.dedup_ids)
        self.events = {}             # only with --events: it is written at the end
        self.handled = 0
        self.counts = collections.Counter()
        self.pending = {}            # correlation -> (plate, time sent)
        self.sites = {}
        self.heartbeats = {}         # site -> (time received, interval s)
        self.unacked = []            # (site, event id, delivery tag) handled, receipt not yet sent
        self.again = {}              # site -> [event id] to receipt again (its heartbeat says so)
        self.receipted = 0
        self.last_flush = 0.0
        # The reply topic's last level: no '.', '/', '+' or '#' in it.
        self.reply_level = "".join(c if c.isalnum() or c in "-_" else "_" for c in args.client_id)
        self.journal = open(args.journal, "a", buffering=1) if args.journal else None
        self.conn = None
        self.ch = None

    # ---- the connection ---------------------------------------------------
    def connect(self):
        url = self.urls[self.url_index % len(self.urls)]
        params = pika.URLParameters(url)
        params.heartbeat = 10
        params.blocked_connection_timeout = 30
        params.socket_timeout = 5
        params.connection_attempts = 1
        self.conn = pika.BlockingConnection(params)
        ch = self.conn.channel()
        ch.confirm_delivery()
        ch.basic_qos(prefetch_count=self.args.prefetch)
        # Replies and statuses come to a queue of this consumer's own: every
        # consumer needs every site's status, and its own replies only.
        q = ch.queue_declare("", exclusive=True, auto_delete=True).method.queue
        ch.queue_bind(q, "amq.topic", routing_key="%s.*.reply.%s" % (self.args.prefix, self.reply_level))
        ch.queue_bind(q, "amq.topic", routing_key="%s.*.status" % self.args.prefix)
        ch.queue_bind(q, "amq.topic", routing_key="%s.*.heartbeat" % self.args.prefix)
        ch.basic_consume(q, self.on_private, auto_ack=True)
        ch.basic_consume(PLATES_QUEUE, self.on_plate, auto_ack=False)
        self.ch = ch
        self.counts["connections"] += 1
        print("central: connected to %s" % params.host + ":%d" % params.port, flush=True)

    def drop(self, why):
        print("central: connection lost (%s); next node" % why, flush=True)
        try:
            if self.conn is not None and self.conn.is_open:
                self.conn.close()
        except Exception:
            pass
        self.conn = self.ch = None
        self.url_index += 1
        # Their channel is gone: the engine delivers them again.
        self.unacked = []

    # ---- messages ---------------------------------------------------------
    def on_private(self, ch, method, props, body):
        levels = method.routing_key.split(".")
        if len(levels) == 3 and levels[2] == "status":
            self.sites[levels[1]] = body.decode("utf-8", "replace")
            return
        if len(levels) == 3 and levels[2] == "heartbeat":
            self.on_heartbeat(levels[1], body)
            return
        try:
            reply = json.loads(body)
        except ValueError:
            self.counts["bad_replies"] += 1
            return
        corr = reply.get("correlation")
        entry = self.pending.pop(corr, None) if isinstance(corr, str) else None
        if entry is None:
            return            # answered already (our time-out, or twice)
        self.counts["gate_replies_ok" if reply.get("ok") else "gate_replies_failed"] += 1
        print("central: gate for %s: %s" % (entry[0], reply.get("meaning") or reply.get("error")), flush=True)

    def on_plate(self, ch, method, props, body):
        try:
            ev = json.loads(body)
            eid = ev["event_id"]
            if not isinstance(eid, str):
                raise ValueError("event_id")
        except (ValueError, KeyError, TypeError):
            # Not ours to retry for ever: set aside in the count, acknowledged.
            self.counts["malformed"] += 1
            ch.basic_ack(method.delivery_tag)
            return
        if eid in self.recent:
            self.counts["duplicates"] += 1
            ch.basic_ack(method.delivery_tag)
            return
        # Remembered only once handled: if the connection fails half-way (in
        # the command's confirm), the redelivered copy is handled again, here
        # or elsewhere, not taken for a duplicate.
        self.handle(ev, eid, method.routing_key)
        if self.journal:
            self.journal.write(json.dumps({"event_id": eid, "redelivered": bool(method.redelivered),
                                          "t": round(time.time(), 3)}) + "\n")
        site = ev.get("site")
        if self.args.receipt_interval > 0 and isinstance(site, str) and site:
            # Acknowledged once its receipt is confirmed: a consumer that
            # dies in between leaves the event to another, which receipts it.
            self.unacked.append((site, eid, method.delivery_tag))
            if len(self.unacked) >= max(1, self.args.prefetch // 2):
                self.flush_receipts(force=True)
            return
        self.recent.add(eid)
        ch.basic_ack(method.delivery_tag)

    def handle(self, ev, eid, routing_key):
        self.handled += 1
        if self.args.events:
            self.events[eid] = ev
        plate = ev.get("plate")
        site = ev.get("site")
        if plate not in self.allowed:
            self.counts["not_registered"] += 1
            return
        self.counts["registered"] += 1
        if self.sites.get(site) == "offline" or self.heartbeat_stale(site):
            self.counts["gate_commands_not_sent"] += 1
            print("central: %s registered, but site %s is offline: not sent" % (plate, site), flush=True)
            return
        levels = routing_key.split(".")
        levels[-1] = "command"
        command = {"action": "open", "who": self.args.client_id,
                   "reply_to": "%s/%s/reply/%s" % (self.args.prefix, site, self.reply_level), "correlation": eid}
        try:
            self.ch.basic_publish("amq.topic", ".".join(levels), json.dumps(command).encode(),
                                  pika.BasicProperties(delivery_mode=2, content_type="application/json"),
                                  mandatory=True)
        except pika.exceptions.UnroutableError:
            # No gateway subscribed to it now: said, not waited for.
            self.counts["gate_commands_not_sent"] += 1
            print("central: %s registered, but no gateway takes commands for it: not sent" % plate, flush=True)
            return
        except Exception:
            # The connection went: the event comes again and is counted then.
            self.handled -= 1
            self.counts["registered"] -= 1
            raise
        self.pending[eid] = (plate, time.time())
        print("central: %s registered: open" % plate, flush=True)

    # ---- the path back: heartbeats and receipts ---------------------------
    def on_heartbeat(self, site, body):
        try:
            hb = json.loads(body)
            interval = float(hb.get("interval_s") or 10)
        except (ValueError, TypeError, AttributeError):
            self.counts["bad_heartbeats"] += 1
            return
        was_stale = self.heartbeat_stale(site)
        self.heartbeats[site] = (time.time(), interval)
        if was_stale:
            print("central: site %s: heartbeat again" % site, flush=True)
        # Handled here but still undelivered there: the first receipt was
        # lost (sent while the gateway was away); sent again.
        ids = hb.get("undelivered_ids") if isinstance(hb, dict) else None
        for eid in ids if isinstance(ids, list) else []:
            if isinstance(eid, str) and eid in self.recent:
                self.again.setdefault(site, []).append(eid)

    def heartbeat_stale(self, site):
        # A site never heard of is judged by its status alone (the engine
        # keeps no retained heartbeat for a wildcard subscriber).
        hb = self.heartbeats.get(site)
        return hb is not None and time.time() - hb[0] > 3 * hb[1]

    def flush_receipts(self, force=False):
        if self.ch is None or not (self.unacked or self.again):
            return
        if not force and time.time() - self.last_flush < self.args.receipt_interval:
            return
        self.last_flush = time.time()
        by_site = {site: list(ids) for site, ids in self.again.items()}
        for site, eid, _ in self.unacked:
            by_site.setdefault(site, []).append(eid)
        for site, ids in by_site.items():
            for i in range(0, len(ids), 1000):
                # Confirmed by the engine before the events are acknowledged.
                # One routed nowhere (its gateway away) is lost without a
                # word: the gateway's heartbeat names the id again.
                self.ch.basic_publish("amq.topic", "%s.%s.receipt" % (self.args.prefix, mqtt_level_to_amqp(site)),
                                      json.dumps({"event_ids": ids[i:i + 1000]}).encode(),
                                      pika.BasicProperties(content_type="application/json"))
                self.receipted += len(ids[i:i + 1000])
        self.again = {}
        for _, eid, tag in self.unacked:
            self.ch.basic_ack(tag)
            self.recent.add(eid)
        self.unacked = []

    def expire(self):
        now = time.time()
        for corr, (plate, sent) in list(self.pending.items()):
            if now - sent >= self.args.command_timeout:
                del self.pending[corr]
                self.counts["gate_replies_timed_out"] += 1
                print("central: gate for %s: no reply within %g s (time-out)" % (plate, self.args.command_timeout),
                      flush=True)

    # ---- the loop ---------------------------------------------------------
    def run(self, stop, seconds):
        start = time.time()
        while not stop.is_set() and not (seconds and time.time() - start >= seconds):
            if self.conn is None:
                try:
                    self.connect()
                except Exception as e:
                    self.drop("cannot connect: %s" % e)
                    stop.wait(0.5)
                    self.expire()
                    continue
            try:
                self.conn.process_data_events(time_limit=0.2)
                if self.args.receipt_interval > 0:
                    self.flush_receipts()
            except Exception as e:
                self.drop(e.__class__.__name__)
            self.expire()
        # Commands still out get their time-out before the summary.
        deadline = time.time() + self.args.command_timeout
        while self.pending and self.conn is not None and time.time() < deadline:
            try:
                self.conn.process_data_events(time_limit=0.2)
            except Exception as e:
                self.drop(e.__class__.__name__)
                break
        for corr, (plate, _) in list(self.pending.items()):
            del self.pending[corr]
            self.counts["gate_replies_timed_out"] += 1
        try:
            self.flush_receipts(force=True)
        except Exception as e:
            self.drop(e.__class__.__name__)
        if self.conn is not None:
            try:
                self.conn.close()
            except Exception:
                pass

    def summary(self):
        c = self.counts
        print("[central summary]")
        print("events=%d" % self.handled)
        print("duplicates=%d" % c["duplicates"])
        print("malformed=%d" % c["malformed"])
        print("registered=%d" % c["registered"])
        print("not_registered=%d" % c["not_registered"])
        print("gate_replies_ok=%d" % c["gate_replies_ok"])
        print("gate_replies_failed=%d" % c["gate_replies_failed"])
        print("gate_replies_timed_out=%d" % c["gate_replies_timed_out"])
        print("gate_commands_not_sent=%d" % c["gate_commands_not_sent"])
        print("connections=%d" % c["connections"])
        print("receipts_sent=%d" % self.receipted)
        print("[end]")


def run_amqp(args, allowed, stop):
    app = AmqpCentral(args, allowed)
    app.run(stop, args.seconds)
    if args.events:
        with open(args.events, "w") as f:
            for ev in app.events.values():
                f.write(json.dumps(ev, ensure_ascii=False) + "\n")
    app.summary()
    return 0
