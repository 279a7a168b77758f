"""Test kit of the fleet tests: a real RabbitMQ cluster (tools/fleet/cluster),
real gateways (qvparkd, MQTT 3.1.1 mode, every node in mqtt.urls), simulated
cameras (qvcamsim) and central consumers (examples/central_app.py --amqp).

Programs come from QV_BUILD_DIR (build-native by default); the sources from
the directory above tests/.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "build-native"))
CLUSTER = os.path.join(ROOT, "tools", "fleet", "cluster")
CENTRAL = os.path.join(ROOT, "examples", "central_app.py")
WHITELIST = os.path.join(ROOT, "examples", "whitelist.csv")
ACCOUNTS = os.path.join(ROOT, "gateway", "dist", "central", "accounts.conf")
_given = set()


def bin_path(name):
    return os.path.join(BUILD, "bin", name)


def _bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    # Below the range outgoing connections take ports from.
    while True:
        p = random.randint(10000, 30000)
        if p not in _given and _bindable(p):
            _given.add(p)
            return p


def free_block(size=40):
    while True:
        base = random.randrange(10000, 30000 - size, 50)
        if all(_bindable(p) for p in range(base, base + size)) and not _given & set(range(base, base + size)):
            _given.update(range(base, base + size))
            return base


def wait_until(pred, timeout, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Cluster:
    def __init__(self, workdir, nodes=3):
        self.dir = os.path.join(workdir, "tier")
        self.nodes = nodes
        self.base = free_block()

    def run(self, *args, timeout=180):
        r = subprocess.run([CLUSTER] + list(args), capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("cluster %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r.stdout

    def start(self):
        out = self.run("start", self.dir, "--nodes", str(self.nodes), "--base-port", str(self.base))
        self.state = json.load(open(os.path.join(self.dir, "cluster.json")))
        return out

    def stop(self):
        subprocess.run([CLUSTER, "stop", self.dir], capture_output=True, timeout=120)

    def kill(self, n):
        return self.run("kill", self.dir, str(n))

    def stop_node(self, n):
        return self.run("stop-node", self.dir, str(n))

    def restart(self, n):
        return self.run("restart", self.dir, str(n))

    def mqtt_port(self, n):
        return self.base + 10 * n + 1

    def amqp_port(self, n):
        return self.base + 10 * n

    def mqtt_urls(self):
        return ["mqtt://127.0.0.1:%d" % self.mqtt_port(n) for n in range(1, self.nodes + 1)]

    def amqp_urls(self, user="central", password="central-secret"):
        return ["amqp://%s:%s@127.0.0.1:%d/%%2F" % (user, password, self.amqp_port(n)) for n in range(1, self.nodes + 1)]

    def admin_url(self, n=1):
        return "amqp://%s:%s@127.0.0.1:%d/%%2F" % (self.state["admin_user"], self.state["admin_password"],
                                                  self.amqp_port(n))

    def queue_depth(self, queue="qvpark.plates"):
        """Ready + unacknowledged messages, from the first node that answers."""
        import pika
        for n in range(1, self.nodes + 1):
            try:
                c = pika.BlockingConnection(pika.URLParameters(self.admin_url(n)))
                try:
                    return c.channel().queue_declare(queue, passive=True).method.message_count
                finally:
                    c.close()
            except Exception:
                continue
        return None


class Gateway:
    def __init__(self, workdir, site, cluster, user=None, password=None, urls=None):
        self.site = site
        self.dir = os.path.join(workdir, "gw-" + site)
        os.makedirs(self.dir, exist_ok=True)
        self.camera_port = free_port()
        self.http_port = free_port()
        urls = urls or cluster.mqtt_urls()
        self.config = os.path.join(self.dir, "qvparkd.toml")
        with open(self.config, "w") as f:
            f.write('site = "%s"\n[cameras]\nport = %d\nnaming = "id"\n' % (site, self.camera_port))
            f.write('[mqtt]\nurls = [%s]\nprotocol = "3.1.1"\nreconnect_min_ms = 100\nreconnect_max_ms = 800\n'
                    % ", ".join('"%s"' % u for u in urls))
            f.write('username = "%s"\npassword = "%s"\n' % (user or site, password or site + "-secret"))
            f.write('[spool]\ndir = "%s/spool"\nsync = false\n' % self.dir)
            f.write('[http]\nlisten = "127.0.0.1:%d"\ntls = false\ntoken = "test-token-0123456789"\n' % self.http_port)
            f.write('[whitelist]\ndir = "%s/wl"\n[pictures]\npublish = "url"\n' % self.dir)
            f.write('[receipts]\nenabled = true\n')
        self.log = os.path.join(self.dir, "qvparkd.log")
        self.proc = None

    def start(self):
        out = open(self.log, "ab")
        self.proc = subprocess.Popen([bin_path("qvparkd"), "--config", self.config], stdout=out, stderr=out,
                                     stdin=subprocess.DEVNULL)
        return self

    def connections(self):
        return len(re.findall(r"mqtt: connected to", read(self.log)))

    def wait_connected(self, count=1, timeout=30):
        return wait_until(lambda: self.connections() >= count, timeout)

    def health(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % self.http_port, timeout=5) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())
        except (OSError, ValueError):
            return {}

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Cameras:
    """qvcamsim: N cameras from their own addresses, R plates/s each, P plates each."""

    def __init__(self, workdir, gw, first_ip, cameras, rate, plates, duration=None, id_prefix=None):
        self.log = os.path.join(workdir, "camsim-%s-%s.log" % (gw.site, first_ip))
        duration = duration or plates / rate + 3
        self.proc = subprocess.Popen(
            [bin_path("qvcamsim"), "--port", str(gw.camera_port), "--cameras", str(cameras), "--first-ip", first_ip,
             "--rate", str(rate), "--plates", str(plates), "--duration", str(duration), "--picture-size", "2000",
             "--state-every", "0", "--time-every", "0", "--progress-every", "0", "--gate-wait", "0", "--quiet"] +
            # Named by device ID: a '.' in a camera's name would be a word
            # separator on the tier (see docs/scaling.md, the central tier).
            ["--id-prefix", id_prefix or "C" + first_ip.split(".")[-2] + "X" + first_ip.split(".")[-1]],
            stdout=open(self.log, "ab"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def summary(self):
        text = read(self.log)
        block = text.split("[qvcamsim summary]", 1)[-1].split("[end]", 1)[0]
        out = {}
        for line in block.splitlines():
            if line.startswith("camera="):
                break                  # the per-camera lines follow the totals
            if "=" in line:
                k, v = line.split("=", 1)
                out[k] = v
        return out

    def wait(self, timeout=120):
        self.proc.wait(timeout)
        return self.summary()


class Consumer:
    def __init__(self, workdir, name, cluster, urls=None, timeout=8, extra=()):
        self.name = name
        self.journal = os.path.join(workdir, "journal-%s.jsonl" % name)
        self.log = os.path.join(workdir, "central-%s.log" % name)
        urls = urls or cluster.amqp_urls()
        args = ["/usr/bin/python3", CENTRAL, "--whitelist", WHITELIST, "--client-id", name, "--journal",
                self.journal, "--command-timeout", str(timeout), "--prefetch", "20"] + list(extra)
        for u in urls:
            args += ["--amqp", u]
        self.proc = subprocess.Popen(args, stdout=open(self.log, "ab"), stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def wait_connected(self, timeout=20):
        return wait_until(lambda: "central: connected" in read(self.log), timeout)

    def handled(self):
        ids = []
        for line in read(self.journal).splitlines():
            try:
                ids.append(json.loads(line)["event_id"])
            except (ValueError, KeyError):
                pass               # the last line of a killed consumer may be cut
        return ids

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self, timeout=40):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.summary()

    def summary(self):
        text = read(self.log)
        if "[central summary]" not in text:
            return {}
        block = text.split("[central summary]", 1)[1].split("[end]", 1)[0]
        return {k: int(v) for k, v in (l.split("=", 1) for l in block.split() if "=" in l)}


def workdir(name):
    base = os.environ.get("QV_FLEET_TMP", tempfile.gettempdir())
    d = tempfile.mkdtemp(prefix="fleet-%s-" % name, dir=base)
    return d


def cleanup(d):
    shutil.rmtree(d, ignore_errors=True)
