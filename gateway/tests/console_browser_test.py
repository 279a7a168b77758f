#!/usr/bin/python3
"""The lane console in a real headless Chromium over HTTPS (a certificate from
the test's own CA), against a real qvparkd with a
real mosquitto broker and four simulated cameras (qvcamsim), all started here.

usage: console_browser_test.py BIN_DIR ARTEFACT_DIR [SOURCE_DIR]

BIN_DIR holds qvparkd, qvcamsim and qvparkd-passwd; the screenshots of the
lanes view go to ARTEFACT_DIR.  The steps run in order, each on what the
previous one left: log in, four lanes online, plates on their tiles, open,
white list to every camera, LED text, events, a lane going grey, screenshots,
then the refusals of the API and a search for the password in every log and
reply.
"""
import base64
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

BIN = ARTEFACTS = SOURCE = None
LANES = 4


def free_port(host=''):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Output:
    """Lines of a child's output with the time each arrived."""

    def __init__(self, proc, path):
        self.lines = []
        self.lock = threading.Lock()
        self.file = open(path, 'w', encoding='utf-8')
        self.thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            now = time.time()
            with self.lock:
                self.lines.append((now, line))
            self.file.write(line + '\n')
            self.file.flush()

    def find(self, pattern, since=0.0):
        rx = re.compile(pattern)
        with self.lock:
            return [(t, l, m) for t, l in self.lines if t >= since for m in [rx.search(l)] if m]

    def wait(self, pattern, since=0.0, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            hits = self.find(pattern, since)
            if hits:
                return hits[0]
            time.sleep(0.02)
        raise AssertionError('no line matching %r within %.0f s' % (pattern, timeout))

    def close(self):
        self.thread.join(5)
        self.file.close()

    def text(self):
        with self.lock:
            return '\n'.join(l for _, l in self.lines)


def start(cmd, log, **kw):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, **kw)
    return proc, Output(proc, log)


def stop(proc, sig=signal.SIGTERM):
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# Records, in the page, when a tile's plate text or online state changed
# (browser clock, ms since the epoch), so that delays are measured where they
# happen rather than by polling.
OBSERVER = """
window.__seen = [];
new MutationObserver((records) => {
  const now = Date.now();
  for (const r of records) {
    const tile = (r.target.nodeType === 1 ? r.target : r.target.parentElement).closest('.tile');
    if (!tile) continue;
    window.__seen.push({t: now, camera: tile.dataset.camera,
                        plate: tile.querySelector('.plate .text').textContent,
                        offline: tile.classList.contains('offline')});
  }
}).observe(document.getElementById('lanes'),
           {subtree: true, childList: true, characterData: true, attributes: true,
            attributeFilter: ['class']});
"""


# A lane picture as a camera would take it, with the plate where the
# simulator's plate box says it is, drawn by the browser itself.
SCENE = """
const [lane, w, h, box] = arguments;
const c = document.createElement('canvas');
c.width = w; c.height = h;
const g = c.getContext('2d');
const sky = g.createLinearGradient(0, 0, 0, h);
sky.addColorStop(0, '#7d8995'); sky.addColorStop(1, '#3a4047');
g.fillStyle = sky; g.fillRect(0, 0, w, h);
g.fillStyle = '#d9d9d9';
for (let y = 30; y < h; y += 120) g.fillRect(w - 80, y, 14, 60);
const bw = box[2] - box[0], bh = box[3] - box[1];
g.fillStyle = '#6e1a1a'; g.fillRect(box[0] - 110, box[1] - 250, bw + 220, 340);
g.fillStyle = '#1d232b'; g.fillRect(box[0] - 70, box[1] - 225, bw + 140, 110);
g.fillStyle = '#1947b5'; g.fillRect(box[0], box[1], bw, bh);
g.strokeStyle = '#fff'; g.lineWidth = 3; g.strokeRect(box[0] + 5, box[1] + 5, bw - 10, bh - 10);
g.fillStyle = '#fff'; g.font = 'bold 40px sans-serif'; g.textBaseline = 'middle';
g.fillText('A' + lane + '0000', box[0] + 24, (box[1] + box[3]) / 2);
g.font = '26px sans-serif'; g.textBaseline = 'top';
g.fillText('lane ' + lane + ' - simulated camera', 24, 24);
return c.toDataURL('image/jpeg', 0.8);
"""
PICTURE = (1280, 720)
# qvcamsim's plate box for the first camera of a run: 100 + 10 * 1, ...
BOX = (110, 400, 330, 470)


def chromium(work, spki):
    """Headless Chromium that trusts the certificates whose chain holds the
    public key of this base64 SHA-256 hash, and no others."""
    opts = webdriver.ChromeOptions()
    opts.binary_location = '/usr/bin/chromium'
    for a in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync',
              '--window-size=1366,768', '--user-data-dir=' + os.path.join(work, 'chromium'),
              '--ignore-certificate-errors-spki-list=' + spki):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument('--no-sandbox')
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=opts)
    driver.set_page_load_timeout(20)
    return driver


class LaneConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='console-browser-')
        cls.password = 'booth-' + secrets.token_hex(8)
        cls.procs = []
        cls.sims = {}
        cls.responses = []     # every reply the API tests saw, for the password search
        cls.driver = None
        try:
            cls._start_services()
            cls._start_browser()
            cls.jpegs = {}
            for lane in range(1, LANES + 1):
                url = cls.driver.execute_script(SCENE, lane, PICTURE[0], PICTURE[1], list(BOX))
                cls.jpegs[lane] = os.path.join(cls.work, 'lane%d.jpg' % lane)
                with open(cls.jpegs[lane], 'wb') as f:
                    f.write(base64.b64decode(url.split(',', 1)[1]))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start_services(cls):
        w = cls.work
        hashed = subprocess.run([os.path.join(BIN, 'qvparkd-passwd'), '--iterations', '20000'],
                                input=cls.password + '\n', capture_output=True, text=True,
                                check=True).stdout.strip()
        assert hashed.startswith('pbkdf2-sha256$') and cls.password not in hashed

        mport = free_port('127.0.0.1')
        with open(os.path.join(w, 'mosquitto.conf'), 'w') as f:
            f.write('listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n' % mport)
        cls.broker, cls.broker_out = start(['/usr/sbin/mosquitto', '-c', os.path.join(w, 'mosquitto.conf')],
                                           os.path.join(w, 'mosquitto.log'))
        cls.procs.append((cls.broker, cls.broker_out))
        for _ in range(100):
            try:
                socket.create_connection(('127.0.0.1', mport), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)

        for d in ('spool', 'whitelists', 'liblog'):
            os.makedirs(os.path.join(w, d))
        cls._make_certificates()
        # The camera port is taken on every address; the page's on loopback only.
        cls.cam_port = free_port()
        with open(os.path.join(w, 'qvparkd.toml'), 'w') as f:
            f.write('site = "north-gate"\n'
                    '[cameras]\nport = %d\nlog_dir = "%s/liblog"\n'
                    '[mqtt]\nurl = "mqtt://127.0.0.1:%d"\n'
                    '[spool]\ndir = "%s/spool"\nsync = false\n'
                    '[http]\nlisten = "127.0.0.1:0"\n'
                    '[http.tls]\ncert_file = "%s/gate-chain.crt"\nkey_file = "%s/gate.key"\n'
                    '[whitelist]\ndir = "%s/whitelists"\n'
                    '[console]\nenabled = true\nuser = "alice"\npassword_hash = "%s"\n'
                    # Lane 1 counts cars into P1, lane 2 out of it.
                    '[[lanes]]\ncamera = "127.0.0.2"\ndirection = "entry"\narea = "P1"\n'
                    '[[lanes]]\ncamera = "127.0.0.3"\ndirection = "exit"\narea = "P1"\n'
                    '[areas.P1]\ncapacity = 50\n'
                    % (cls.cam_port, w, mport, w, w, w, w, hashed))
        cls.gw, cls.gw_out = start([os.path.join(BIN, 'qvparkd'), '--config', os.path.join(w, 'qvparkd.toml')],
                                   os.path.join(w, 'qvparkd.log'))
        cls.procs.append((cls.gw, cls.gw_out))
        _, line, m = cls.gw_out.wait(r'HTTP 127\.0\.0\.1:(\d+)', timeout=15)
        cls.base = 'https://127.0.0.1:%s' % m.group(1)
        # The page and the API over TLS, trusting this test's CA only.
        cls.tls = ssl.create_default_context(cafile=os.path.join(w, 'ca.crt'))

    @classmethod
    def _make_certificates(cls):
        """A CA of the test's own and the gateway's certificate signed by it,
        served with the CA behind it as sites serve their chain."""
        w = cls.work

        def openssl(*args, **kw):
            return subprocess.run(['openssl'] + list(args), check=True, capture_output=True, **kw).stdout
        ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
        openssl('req', '-x509', *ec, '-days', '2', '-subj', '/CN=console test CA',
                '-keyout', os.path.join(w, 'ca.key'), '-out', os.path.join(w, 'ca.crt'))
        openssl('req', *ec, '-subj', '/CN=north-gate', '-keyout', os.path.join(w, 'gate.key'),
                '-out', os.path.join(w, 'gate.csr'))
        with open(os.path.join(w, 'san.ext'), 'w') as f:
            f.write('subjectAltName=IP:127.0.0.1\n')
        openssl('x509', '-req', '-in', os.path.join(w, 'gate.csr'), '-CA', os.path.join(w, 'ca.crt'),
                '-CAkey', os.path.join(w, 'ca.key'), '-CAcreateserial', '-days', '2',
                '-extfile', os.path.join(w, 'san.ext'), '-out', os.path.join(w, 'gate.crt'))
        with open(os.path.join(w, 'gate-chain.crt'), 'w') as out:
            for name in ('gate.crt', 'ca.crt'):
                with open(os.path.join(w, name)) as f:
                    out.write(f.read())
        # Chromium trusts a certificate whose chain holds this key's hash.
        pub = openssl('x509', '-in', os.path.join(w, 'ca.crt'), '-noout', '-pubkey')
        der = openssl('pkey', '-pubin', '-outform', 'der', input=pub)
        digest = openssl('dgst', '-sha256', '-binary', input=der)
        cls.ca_spki = base64.b64encode(digest).decode()

    @classmethod
    def _start_browser(cls):
        cls.driver = chromium(cls.work, cls.ca_spki)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        for proc, out in list(cls.sims.values()) + cls.procs:
            stop(proc)
            out.close()
            proc.stdout.close()
        if os.environ.get('QV_KEEP_WORK'):
            print('work directory kept:', cls.work)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    # ---- helpers ---------------------------------------------------------------

    def start_sim(self, lane):
        plates = ['京A%d%04d' % (lane, i) for i in range(1, 9)]
        if lane == 2:
            # Lane 2 counts cars out of P1: lane 1's first car leaves by it
            # three plates after it came in, every round.
            plates[3] = '京A10001'
        cmd = [os.path.join(BIN, 'qvcamsim'), '--port', str(self.cam_port), '--cameras', '1',
               '--first-ip', '127.0.0.%d' % (lane + 1), '--duration', '120', '--rate', '1',
               '--state-every', '0', '--time-every', '0', '--progress-every', '0',
               '--jpeg', self.jpegs[lane]]
        for p in plates:
            cmd += ['--plate', p]
        self.sims[lane] = start(cmd, os.path.join(self.work, 'qvcamsim-%d.log' % lane))

    def sim_out(self, lane):
        return self.sims[lane][1]

    def camera(self, lane):
        return '127.0.0.%d' % (lane + 1)

    def tile(self, lane):
        return self.driver.find_element(By.CSS_SELECTOR, '.tile[data-camera="%s"]' % self.camera(lane))

    def wait_for(self, what, timeout=10, message=''):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(lambda d: what(), message)

    def seen(self):
        self.__class__.seen_log = getattr(self.__class__, 'seen_log', []) + \
            self.driver.execute_script('return window.__seen.splice(0)')
        return self.seen_log

    def view(self, name):
        self.driver.find_element(By.CSS_SELECTOR, 'nav a[data-view="%s"]' % name).click()
        self.wait_for(lambda: self.driver.find_element(By.ID, 'view-' + name).is_displayed())

    def shot(self, name):
        os.makedirs(ARTEFACTS, exist_ok=True)
        self.assertTrue(self.driver.save_screenshot(os.path.join(ARTEFACTS, name)))

    def api(self, method, path, body=None, headers=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers or {})
        if data is not None and 'Content-Type' not in req.headers:
            req.add_header('Content-Type', 'application/json')
        try:
            with urllib.request.urlopen(req, timeout=10, context=self.tls) as r:
                status, hdrs, text = r.status, dict(r.headers), r.read().decode('utf-8', 'replace')
        except urllib.error.HTTPError as e:
            status, hdrs, text = e.code, dict(e.headers), e.read().decode('utf-8', 'replace')
        self.responses.append(json.dumps(hdrs) + '\n' + text)
        return status, hdrs, text

    def api_login(self, name='alice'):
        status, hdrs, text = self.api('POST', '/api/console/login', {'name': name, 'password': self.password})
        self.assertEqual(status, 200, text)
        self.assertIn('; Secure', hdrs['Set-Cookie'])
        cookie = hdrs['Set-Cookie'].split(';')[0]
        return cookie, json.loads(text)['csrf']

    # ---- the configuration ---------------------------------------------------------

    def test_00_a_password_instead_of_a_hash_is_a_config_error(self):
        with open(os.path.join(self.work, 'qvparkd.toml')) as f:
            base = f.read().split('[console]')[0]
        with open(os.path.join(self.work, 'plain.txt'), 'w') as f:
            f.write(self.password + '\n')
        for key, section in (('console.password_hash', 'password_hash = "%s"' % self.password),
                             ('console.password_file', 'password_file = "%s/plain.txt"' % self.work)):
            path = os.path.join(self.work, 'bad.toml')
            with open(path, 'w') as f:
                f.write(base + '[console]\nenabled = true\n' + section + '\n')
            r = subprocess.run([os.path.join(BIN, 'qvparkd'), '--check', '--config', path],
                               capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            lines = r.stderr.strip().splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertIn(key + ': not a pbkdf2-sha256$', lines[0])
            self.assertIn('qvparkd-passwd', lines[0])
            self.assertNotIn(self.password, r.stdout + r.stderr)

    # ---- the operator's steps ------------------------------------------------------

    def test_01_login(self):
        d = self.driver
        d.get(self.base + '/')            # the root leads to the console
        self.wait_for(lambda: d.find_element(By.ID, 'login-password').is_displayed())
        self.assertTrue(d.current_url.endswith('/console/'))
        d.find_element(By.ID, 'login-name').send_keys('alice')
        d.find_element(By.ID, 'login-password').send_keys(self.password + 'x\n')
        t0 = time.time()
        msg = d.find_element(By.ID, 'login-message')
        self.wait_for(lambda: 'Wrong password' in msg.text, 10)
        self.assertGreaterEqual(time.time() - t0, 0.9, 'a wrong password is answered after a delay')
        self.assertIn('error', msg.get_attribute('class'))
        self.assertFalse(d.find_element(By.ID, 'app').is_displayed())

        d.find_element(By.ID, 'login-password').send_keys(self.password + '\n')
        self.wait_for(lambda: d.find_element(By.ID, 'app').is_displayed(), 10)
        self.assertEqual(d.find_element(By.ID, 'who-name').text, 'alice')
        self.assertEqual(d.find_element(By.ID, 'site-name').text, 'north-gate')
        self.wait_for(lambda: 'on' in d.find_element(By.ID, 'live').get_attribute('class'), 5,
                      'the live stream did not open')
        # The session cookie is out of the page's reach.
        self.assertNotIn('qvconsole', d.execute_script('return document.cookie'))
        cookie = d.get_cookie('qvconsole')
        self.assertTrue(cookie['httpOnly'])
        # Over HTTPS, and the cookie never goes out over plain HTTP.
        self.assertTrue(d.current_url.startswith('https://127.0.0.1:'), d.current_url)
        self.assertTrue(cookie['secure'])
        self.assertEqual(cookie['sameSite'], 'Strict')
        d.execute_script(OBSERVER)

    def test_02_four_lanes_go_online(self):
        for lane in range(1, LANES + 1):
            self.start_sim(lane)
        d = self.driver
        self.wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, '.tile.online')) == LANES, 15,
                      'four lanes online')
        self.assertEqual(d.find_element(By.ID, 'lane-count').text, '4 of 4 lanes online')
        for lane in range(1, LANES + 1):
            self.assertIn('online since', self.tile(lane).find_element(By.CLASS_NAME, 'state').text)

    def test_02b_occupancy_shown_and_updated_live(self):
        # The page was loaded before any lane (P1 at 0): a count above 0
        # came with the live updates.  Lane 1's plates enter; of lane 2's
        # exits only 京A10001's ever entered.
        d = self.driver
        box = d.find_element(By.ID, 'occupancy')
        shown = lambda: box.text.split() if box.is_displayed() else []
        self.wait_for(lambda: len(shown()) == 4 and shown()[0] == 'P1' and shown()[2:] == ['/', '50']
                      and int(shown()[1]) >= 1, 15, 'occupancy of P1 shown live, got %r' % box.text)
        api = lambda: d.execute_async_script(
            "const done = arguments[0];"
            "fetch('/api/occupancy', {credentials: 'same-origin'}).then(r => r.json()).then(done);")
        self.wait_for(lambda: int(shown()[1]) == api()['areas']['P1']['count'], 10,
                      'the page and /api/occupancy agree')
        self.assertEqual(api()['areas']['P1']['capacity'], 50)

    def test_02c_an_operator_corrects_the_count_in_the_page(self):
        d = self.driver
        form = d.find_element(By.ID, 'occ-form')
        self.wait_for(lambda: form.is_displayed(), 5, 'no correction for the admin')
        self.assertEqual([o.get_attribute('value') for o in
                          Select(d.find_element(By.ID, 'occ-area')).options], ['P1'])
        box = d.find_element(By.ID, 'occupancy')
        shown = lambda: int(box.text.split()[1])
        t0 = time.time()
        d.find_element(By.ID, 'occ-count').send_keys('30')
        form.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
        result = d.find_element(By.ID, 'occ-result')
        self.wait_for(lambda: result.text.startswith('P1: 30 inside'), 5, 'no reply shown: %r' % result.text)
        self.assertIn('ok', result.get_attribute('class'))
        # Lane 1's eight cars may still come in, one goes out and back.
        self.wait_for(lambda: 29 <= shown() <= 38, 5, 'the count in the page: %r' % box.text)
        self.gw_out.wait(r'occupancy of area P1 set by alice@127\.0\.0\.1: count 30', since=t0, timeout=5)
        # Refused by the gateway: said so, and the count stays.
        d.execute_script("document.getElementById('occ-count').value = '2000000';"
                         "document.getElementById('occ-count').removeAttribute('max');")
        form.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
        self.wait_for(lambda: 'count must be an integer' in result.text, 5, 'no refusal shown: %r' % result.text)
        self.assertIn('error', result.get_attribute('class'))
        self.assertGreaterEqual(shown(), 29)

    def test_03_plates_reach_their_tiles_within_a_second(self):
        # Every lane sends a plate a second; measure the first three of each.
        worst = 0.0
        for lane in range(1, LANES + 1):
            sent = []
            end = time.time() + 15
            while len(sent) < 3 and time.time() < end:
                sent = self.sim_out(lane).find(r'plate (\S+) sent: \d+ bytes in \d+ pieces$')
                time.sleep(0.05)
            self.assertGreaterEqual(len(sent), 3, 'lane %d sent too few plates' % lane)
            for t_sent, _, m in sent[:3]:
                plate = m.group(1)
                shown = None
                end = time.time() + 5
                while shown is None and time.time() < end:
                    shown = next((s['t'] / 1000.0 for s in self.seen()
                                  if s['camera'] == self.camera(lane) and s['plate'] == plate), None)
                    time.sleep(0.02)
                self.assertIsNotNone(shown, 'plate %s of lane %d never shown' % (plate, lane))
                # The line is printed after the last piece went out: the
                # gateway may already be done with it.
                delay = max(0.0, shown - t_sent)
                worst = max(worst, delay)
                self.assertLess(delay, 1.0, 'plate %s of lane %d took %.3f s' % (plate, lane, delay))
        print('\nplate to tile: worst %.0f ms over %d plates' % (worst * 1000, 3 * LANES))
        tile = self.tile(1)
        self.assertRegex(tile.find_element(By.CSS_SELECTOR, '.plate .text').text, r'^京A1\d{4}$')
        img = tile.find_element(By.CSS_SELECTOR, '.shot img')
        self.wait_for(lambda: self.driver.execute_script(
            'return arguments[0].complete && arguments[0].naturalWidth > 0', img), 5,
            'the picture of the tile did not load')
        self.assertRegex(tile.find_element(By.CLASS_NAME, 'conf').text, r'\d+%')
        # The plate box sits where the camera said, scaled with the picture.
        box = tile.find_element(By.CSS_SELECTOR, '.shot .box')
        self.wait_for(lambda: box.is_displayed(), 5, 'no plate box drawn')
        r = self.driver.execute_script(
            'const a = arguments[0].getBoundingClientRect(), b = arguments[1].getBoundingClientRect();'
            'return [(b.left - a.left) / a.width, (b.top - a.top) / a.height,'
            '        (b.right - a.left) / a.width, (b.bottom - a.top) / a.height];', img, box)
        want = [BOX[0] / PICTURE[0], BOX[1] / PICTURE[1], BOX[2] / PICTURE[0], BOX[3] / PICTURE[1]]
        for got, w in zip(r, want):
            self.assertAlmostEqual(got, w, delta=0.01)

    def test_04_open_reaches_the_camera(self):
        before = len(self.sim_out(2).find(r': gate open$'))
        others = [len(self.sim_out(l).find(r': gate open$')) for l in (1, 3, 4)]
        t0 = time.time()
        self.tile(2).find_element(By.CSS_SELECTOR, 'button[data-action="open"]').click()
        self.sim_out(2).wait(r'\(127\.0\.0\.3\): gate open$', since=t0, timeout=5)
        result = self.tile(2).find_element(By.CLASS_NAME, 'result')
        self.wait_for(lambda: result.text.startswith('open: done'), 5)
        self.assertEqual(len(self.sim_out(2).find(r': gate open$')), before + 1)
        self.assertEqual([len(self.sim_out(l).find(r': gate open$')) for l in (1, 3, 4)], others,
                         'only the lane clicked opened')
        self.gw_out.wait(r'open on 127\.0\.0\.3 by alice@127\.0\.0\.1', since=t0, timeout=5)

    def test_05_white_list_to_every_camera(self):
        d = self.driver
        csv = os.path.join(SOURCE, 'examples', 'whitelist.csv')      # GB2312
        with open(csv, 'rb') as f:
            rows = sum(1 for line in f.read().splitlines()[1:] if line.strip())
        self.view('whitelist')
        result = d.find_element(By.ID, 'wl-result')
        send = d.find_element(By.ID, 'wl-send')

        def check(path, name):
            with open(os.path.join(self.work, name), 'wb') as f:
                f.write(path)
            d.find_element(By.ID, 'wl-file').clear()
            d.find_element(By.ID, 'wl-file').send_keys(os.path.join(self.work, name))
            d.find_element(By.ID, 'wl-check').click()
            self.wait_for(lambda: 'row' in result.text and name not in result.text, 10, 'no check result')
            return result.text

        with open(csv, 'rb') as f:
            gb = f.read()
        utf8 = gb.decode('gb2312').encode('utf-8')
        # The same list in UTF-8, then one whose second plate ends before it
        # starts: the count, and the first conversion error with no way to send.
        self.assertTrue(check(utf8, 'list-utf8.csv').startswith('%d rows (utf-8)' % rows))
        self.assertTrue(send.is_displayed())
        lines = utf8.split(b'\r\n')
        bad = lines[2].replace(b'2030-12-31 23:59:59', b'2020-12-31 23:59:59')
        text = check(b'\r\n'.join([lines[0], lines[1], bad, lines[3]]) + b'\r\n', 'list-bad.csv')
        self.assertIn('first conversion error: ', text)
        self.assertIn('error', result.get_attribute('class'))
        self.assertFalse(send.is_displayed())
        check(gb, 'list-gb2312.csv')
        self.assertTrue(result.text.startswith('%d rows' % rows), result.text)
        self.assertIn('no conversion error', result.text)
        t0 = time.time()
        # Every text the summary shows, with the number of cameras done at
        # that moment: "done" must not show while one is still receiving.
        d.execute_script("""
            window.wlTexts = [];
            const out = document.getElementById('wl-sent');
            new MutationObserver(() => window.wlTexts.push([out.textContent,
                document.querySelectorAll('#wl-rows tr[data-state="done"]').length]))
              .observe(out, { childList: true, characterData: true, subtree: true });""")
        Select(d.find_element(By.ID, 'wl-target')).select_by_value('ALL')
        d.find_element(By.ID, 'wl-send-button').click()
        self.wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, '#wl-rows tr[data-state="done"]')) == LANES,
                      30, 'every camera done')
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, '#wl-rows tr[data-state="failed"]'), [])
        # The command's own reply may come after the live progress events.
        self.wait_for(lambda: d.find_element(By.ID, 'wl-sent').text.startswith('white list: done'),
                      10, 'the send reply shown')
        self.assertEqual(d.find_element(By.ID, 'wl-sent').text, 'white list: done (taken by all %d cameras)' % LANES)
        texts = d.execute_script('return window.wlTexts')
        early = [t for t, done in texts if t.startswith('white list: done') and done < LANES]
        self.assertEqual(early, [], 'said done while cameras were still receiving: %r' % texts)
        self.assertTrue(result.text.startswith('%d rows' % rows), 'the count stays in view')
        for lane in range(1, LANES + 1):
            self.sim_out(lane).wait(r'white list received: .* size ok, MD5 ok$', since=t0, timeout=5)
        for row in d.find_elements(By.CSS_SELECTOR, '#wl-rows tr'):
            self.assertEqual(row.find_element(By.TAG_NAME, 'progress').get_attribute('value'), '100')
        self.shot('console_whitelist.png')

    def test_06_led_and_voice_texts_in_utf8(self):
        d = self.driver
        self.view('message')
        Select(d.find_element(By.ID, 'msg-camera')).select_by_value(self.camera(3))
        Select(d.find_element(By.ID, 'msg-kind')).select_by_value('led')
        d.find_element(By.ID, 'msg-text').send_keys('欢迎光临')
        t0 = time.time()
        d.find_element(By.CSS_SELECTOR, '#msg-form button[type="submit"]').click()
        self.sim_out(3).wait(r'LED text: 欢迎光临', since=t0, timeout=5)
        self.wait_for(lambda: d.find_element(By.ID, 'msg-result').text.startswith('LED: done'), 5)
        Select(d.find_element(By.ID, 'msg-kind')).select_by_value('voice')
        d.find_element(By.ID, 'msg-text').clear()
        d.find_element(By.ID, 'msg-text').send_keys('请通行')
        t0 = time.time()
        d.find_element(By.CSS_SELECTOR, '#msg-form button[type="submit"]').click()
        self.sim_out(3).wait(r'voice \(interrupt 0\): 请通行', since=t0, timeout=5)
        self.wait_for(lambda: d.find_element(By.ID, 'msg-result').text.startswith('voice: done'), 5)

    def test_07_events_filter_and_picture(self):
        d = self.driver
        self.view('events')
        self.wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, '#event-rows tr')) >= 8, 5)
        Select(d.find_element(By.ID, 'filter-camera')).select_by_value(self.camera(1))
        d.find_element(By.ID, 'filter-plate').send_keys('a10001')
        d.find_element(By.CSS_SELECTOR, '#event-filter button').click()
        # Read in one go: live events may replace rows under a slower look.
        rows = lambda: d.execute_script(
            "return [...document.querySelectorAll('#event-rows tr')]"
            ".map((r) => [...r.children].map((c) => c.textContent));")
        self.wait_for(lambda: rows() and all(r[2] == '京A10001' for r in rows()), 5, 'filtered events')
        for r in rows():
            self.assertEqual(r[1], self.camera(1))
            self.assertEqual(r[5], 'entry P1')
            self.assertEqual(r[7], 'picture')
        d.find_element(By.CSS_SELECTOR, '#event-rows tr a').click()
        img = d.find_element(By.CSS_SELECTOR, '#event-picture img')
        self.wait_for(lambda: d.execute_script('return arguments[0].complete && arguments[0].naturalWidth > 0',
                                               img), 5, 'the event picture did not load')
        self.assertIn('京A10001', d.find_element(By.CSS_SELECTOR, '#event-picture figcaption').text)
        self.shot('console_events.png')

    def test_07b_events_csv_and_time_window(self):
        d = self.driver
        self.view('events')
        # The CSV link carries the filters of test 07; fetched as the
        # browser would download it (the session cookie, same origin).
        href = d.find_element(By.ID, 'events-csv').get_attribute('href')
        self.assertIn('/api/events.csv?', href)
        self.assertIn('plate=a10001', href)
        csv = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {credentials: 'same-origin'}).then((r) => r.text()).then(done, (e) => done('ERR ' + e));",
            href)
        lines = csv.lstrip('\ufeff').split('\r\n')
        self.assertEqual(lines[0], 'event_id,time,camera,lane,plate,color,confidence,box,picture_sha256,delivered,'
                                   'direction,area,stay,entry_event_id')
        body = [l.split(',') for l in lines[1:] if l]
        self.assertTrue(body, csv)
        for cells in body:
            self.assertEqual(cells[4], '京A10001')
            self.assertEqual(cells[2], self.camera(1))
            self.assertEqual(cells[10:], ['entry', 'P1', '', ''])
        # A window in the past: nothing, and no live row sneaks in.
        d.execute_script("document.getElementById('filter-to').value = '2020-01-01T00:00';")
        d.find_element(By.CSS_SELECTOR, '#event-filter button').click()
        self.wait_for(lambda: d.find_element(By.ID, 'no-events').is_displayed(), 5, 'past window not empty')
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, '#event-rows tr')), 0)
        d.execute_script("document.getElementById('filter-to').value = '';"
                         "document.getElementById('filter-plate').value = '';")
        Select(d.find_element(By.ID, 'filter-camera')).select_by_value('')
        d.find_element(By.CSS_SELECTOR, '#event-filter button').click()
        self.wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, '#event-rows tr')) >= 8, 5)

    def test_07c_stays_of_exits_in_the_events_view_and_csv(self):
        d = self.driver
        self.view('events')
        Select(d.find_element(By.ID, 'filter-camera')).select_by_value(self.camera(2))
        plate = d.find_element(By.ID, 'filter-plate')
        plate.clear()
        plate.send_keys('a10001')
        d.find_element(By.CSS_SELECTOR, '#event-filter button').click()
        rows = lambda: d.execute_script(
            "return [...document.querySelectorAll('#event-rows tr')]"
            ".map((r) => [...r.children].map((c) => c.textContent));")
        # Each exit three plates after its entry: a stay of a few seconds.
        self.wait_for(lambda: rows() and all(r[1] == self.camera(2) for r in rows()), 5, 'filtered exits')
        self.assertTrue(all(r[5] == 'exit P1' for r in rows()), rows())
        stays = [int(r[6].split()[0]) for r in rows() if re.fullmatch(r'\d+ s', r[6])]
        self.assertTrue(stays, rows())
        self.assertTrue(all(1 <= s <= 10 for s in stays), stays)
        href = d.find_element(By.ID, 'events-csv').get_attribute('href')
        csv = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {credentials: 'same-origin'}).then((r) => r.text()).then(done, (e) => done('ERR ' + e));",
            href)
        body = [l.split(',') for l in csv.lstrip('\ufeff').split('\r\n')[1:] if l]
        paired = [c for c in body if c[12]]
        self.assertTrue(paired, csv)
        for c in paired:
            self.assertEqual(c[10:12], ['exit', 'P1'])
            self.assertTrue(1 <= int(c[12]) <= 10, c)
            self.assertTrue(c[13], 'the entry it was paired with: %r' % c)
        Select(d.find_element(By.ID, 'filter-camera')).select_by_value('')
        plate.clear()
        d.find_element(By.CSS_SELECTOR, '#event-filter button').click()

    def test_08_lane_goes_grey_when_its_camera_disconnects(self):
        self.view('lanes')
        self.seen()
        proc = self.sims[4][0]
        t_kill = time.time()
        proc.send_signal(signal.SIGTERM)
        t_link, _, _ = self.gw_out.wait(r'camera 127\.0\.0\.5 offline', since=t_kill, timeout=10)
        tile = self.tile(4)
        self.wait_for(lambda: 'offline' in tile.get_attribute('class'), 5, 'the lane did not grey out')
        grey = next(s['t'] / 1000.0 for s in self.seen() if s['camera'] == self.camera(4) and s['offline'])
        delay = grey - t_link
        print('\nlink event to grey tile: %.0f ms (signal to grey: %.0f ms)' %
              (delay * 1000, (grey - t_kill) * 1000))
        self.assertLess(delay, 1.0)
        self.assertIn('offline', tile.find_element(By.CLASS_NAME, 'state').text)
        self.assertIn('(closed)', tile.find_element(By.CLASS_NAME, 'state').text)
        self.assertFalse(tile.find_element(By.CSS_SELECTOR, 'button[data-action="open"]').is_enabled())
        self.wait_for(lambda: self.driver.execute_script('return getComputedStyle(arguments[0]).filter',
                                                         tile) == 'grayscale(1)', 2, 'not grey')
        self.assertEqual(self.driver.find_element(By.ID, 'lane-count').text, '3 of 4 lanes online')
        # The others stay as they were.
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, '.tile.online')), LANES - 1)

    def test_09_screenshots(self):
        d = self.driver
        # Fresh plates on the three online lanes before the picture is taken.
        t0 = time.time()
        for lane in (1, 2, 3):
            self.sim_out(lane).wait(r'plate \S+ sent', since=t0, timeout=5)
        time.sleep(0.3)
        self.shot('console_lanes.png')
        # Everything of the lanes view fits a 1366x768 screen.
        bottom = d.execute_script("return document.getElementById('lanes').getBoundingClientRect().bottom")
        self.assertLessEqual(bottom, 768)
        d.set_window_size(390, 844)
        time.sleep(0.3)
        self.assertLessEqual(d.execute_script('return document.documentElement.scrollWidth'),
                             d.execute_script('return window.innerWidth'), 'no sideways scrolling on a phone')
        self.shot('console_lanes_phone.png')
        d.set_window_size(1366, 768)
        print('\nscreenshots in %s' % ARTEFACTS)
        fonts = subprocess.run(['fc-list', ':lang=zh'], capture_output=True, text=True).stdout
        if not fonts.strip():
            print('no Chinese font installed: plate texts show as boxes in the screenshots '
                  '(fonts-wqy-microhei or fonts-noto-cjk would draw them)')

    def test_09b_the_admin_adds_an_account_in_the_page(self):
        d = self.driver
        self.assertEqual(d.find_element(By.ID, 'who-role').text, '(admin)')
        self.view('accounts')
        # Read in one go: the list is redrawn after every change.
        rows = lambda: d.execute_script(
            "return [...document.querySelectorAll('#acc-rows tr')].map((r) => r.innerText.replace(/\\s+/g, ' '))")
        self.wait_for(lambda: any(r.startswith('alice admin') for r in rows()), 5, 'no account list')
        d.find_element(By.ID, 'acc-name').send_keys('carol <b>')
        Select(d.find_element(By.ID, 'acc-role')).select_by_value('viewer')
        d.find_element(By.ID, 'acc-password').send_keys('carol-pw-1\n')
        self.wait_for(lambda: any(r.startswith('carol <b> viewer') for r in rows()), 10, 'carol not listed')
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, '#acc-rows b'), [], 'a name is text, not markup')
        self.assertNotIn('carol-pw-1', self.gw_out.text())
        status, _, text = self.api('POST', '/api/console/login', {'name': 'carol <b>', 'password': 'carol-pw-1'})
        self.assertEqual((status, json.loads(text)['role']), (200, 'viewer'))
        self.view('lanes')

    def test_10_logout_in_the_page(self):
        d = self.driver
        d.find_element(By.ID, 'logout').click()
        self.wait_for(lambda: d.find_element(By.ID, 'login-password').is_displayed(), 5)
        self.assertIn('logged out', d.find_element(By.ID, 'login-message').text)
        d.refresh()
        self.wait_for(lambda: d.find_element(By.ID, 'login-password').is_displayed(), 5)
        self.assertFalse(d.find_element(By.ID, 'app').is_displayed())

    def test_10b_a_viewer_sees_the_count_but_cannot_correct_it(self):
        d = self.driver
        d.find_element(By.ID, 'login-name').clear()
        d.find_element(By.ID, 'login-name').send_keys('carol <b>')
        d.find_element(By.ID, 'login-password').send_keys('carol-pw-1\n')
        self.wait_for(lambda: d.find_element(By.ID, 'app').is_displayed(), 10)
        self.assertEqual(d.find_element(By.ID, 'who-role').text, '(viewer)')
        self.view('lanes')
        self.wait_for(lambda: d.find_element(By.ID, 'occupancy').is_displayed(), 5, 'no counts for the viewer')
        self.assertFalse(d.find_element(By.ID, 'occ-form').is_displayed())
        d.find_element(By.ID, 'logout').click()
        self.wait_for(lambda: d.find_element(By.ID, 'login-password').is_displayed(), 5)

    # ---- refusals, against the same gateway ------------------------------------

    def test_11_every_action_is_refused_without_session_csrf_or_after_logout(self):
        cookie, csrf = self.api_login()
        _, _, other = self.api('POST', '/api/console/login', {'name': 'alice', 'password': self.password})
        other_csrf = json.loads(other)['csrf']
        actions = [
            ('/api/console/cameras/127.0.0.2/command', {'action': 'open'}),
            ('/api/console/cameras/127.0.0.2/command', {'action': 'close'}),
            ('/api/console/cameras/127.0.0.2/command', {'action': 'led', 'text': 'x'}),
            ('/api/console/cameras/ALL/command', {'action': 'capture'}),
            ('/api/console/whitelist?name=x.csv', None),
            ('/api/console/occupancy/P1', {'count': 3}),
            ('/api/console/logout', {}),
        ]
        csv = '车牌号码\n京A00001\n'.encode('utf-8')
        gates = len(self.sim_out(1).find(r': gate open$'))
        uploads = len(self.gw_out.find(r'white list .* uploaded by'))
        t0 = time.time()
        origin = {'Origin': 'http://attacker.example'}
        cases = [
            ('no session', {}, 401),
            ('no session, a real token', {'X-CSRF-Token': csrf}, 401),
            ('no CSRF token', {'Cookie': cookie}, 403),
            ('wrong CSRF token', {'Cookie': cookie, 'X-CSRF-Token': '0' * 64}, 403),
            ("another session's token", {'Cookie': cookie, 'X-CSRF-Token': other_csrf}, 403),
            ('foreign origin', dict(origin, Cookie=cookie, **{'X-CSRF-Token': csrf}), 403),
        ]
        for path, body in actions:
            for name, headers, want in cases:
                raw = csv if body is None else None
                status, hdrs, text = self.api('POST', path, body, headers=dict(headers), raw=raw)
                self.assertEqual(status, want, '%s %s: %s' % (name, path, text))
                self.assertNotIn('Set-Cookie', hdrs)
        for path in ('/api/console/cameras', '/api/console/events', '/api/console/session',
                     '/api/console/stream'):
            status, _, text = self.api('GET', path)
            self.assertEqual(status, 401, path)
            self.assertNotIn('127.0.0.2', text)

        # The same requests with the right token work...
        status, _, text = self.api('POST', actions[0][0], actions[0][1],
                                   headers={'Cookie': cookie, 'X-CSRF-Token': csrf})
        self.assertEqual(status, 200, text)
        self.assertTrue(json.loads(text)['ok'], text)
        self.sim_out(1).wait(r': gate open$', since=t0, timeout=5)
        # ...and after logout nothing does, the old token included.
        status, _, _ = self.api('POST', '/api/console/logout', {}, headers={'Cookie': cookie, 'X-CSRF-Token': csrf})
        self.assertEqual(status, 200)
        for path, body in actions:
            raw = csv if body is None else None
            status, _, text = self.api('POST', path, body, headers={'Cookie': cookie, 'X-CSRF-Token': csrf}, raw=raw)
            self.assertEqual(status, 401, path + ': ' + text)
        status, _, _ = self.api('GET', '/api/console/cameras', headers={'Cookie': cookie})
        self.assertEqual(status, 401)
        time.sleep(1.5)    # a gate frame let through would have arrived by now
        self.assertEqual(len(self.sim_out(1).find(r': gate open$')), gates + 1, 'only the allowed open')
        self.assertEqual(len(self.gw_out.find(r'white list .* uploaded by')), uploads)
        wl = os.path.join(self.work, 'whitelists')
        stored = []
        for f in os.listdir(wl):
            with open(os.path.join(wl, f), 'rb') as fh:
                if b'A00001' in fh.read():
                    stored.append(f)
        self.assertEqual(stored, [], 'a refused upload was stored')
        self.gw_out.wait(r'refused POST /api/console/cameras/127\.0\.0\.2/command from alice@127\.0\.0\.1',
                         since=t0, timeout=2)

    def test_12_the_password_is_in_no_log_and_no_reply(self):
        d = self.driver
        self.responses.append(d.page_source)
        # A wrong password close to the right one must not be echoed either.
        self.api('POST', '/api/console/login', {'name': 'eve', 'password': self.password + '1'})
        time.sleep(0.3)
        logs = {'qvparkd': self.gw_out.text(), 'mosquitto': self.broker_out.text()}
        for lane, (_, out) in self.sims.items():
            logs['qvcamsim %d' % lane] = out.text()
        for root, _, files in os.walk(os.path.join(self.work, 'liblog')):
            for f in files:
                with open(os.path.join(root, f), 'rb') as fh:
                    logs[f] = fh.read().decode('gb2312', 'replace')
        self.assertIn('wrong password for eve@127.0.0.1', logs['qvparkd'])
        self.assertIn('alice@127.0.0.1 logged in', logs['qvparkd'])
        for name, text in logs.items():
            self.assertNotIn(self.password, text, name)
        self.assertGreater(len(self.responses), 40)
        for r in self.responses:
            self.assertNotIn(self.password, r)


class MadeCertificate(unittest.TestCase):
    """The operator's way with the certificate qvparkd makes at its first
    start: the fingerprint and public key its log gives are the served
    certificate's, and a browser that trusts that key alone logs in."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='console-made-cert-')
        self.gw = self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        if self.gw:
            stop(self.gw)
            self.gw_out.close()
            self.gw.stdout.close()
        if not os.environ.get('QV_KEEP_WORK'):
            shutil.rmtree(self.work, ignore_errors=True)

    def test_login_with_the_logged_public_key(self):
        w = self.work
        password = 'booth-' + secrets.token_hex(8)
        hashed = subprocess.run([os.path.join(BIN, 'qvparkd-passwd'), '--iterations', '1000'],
                                input=password + '\n', capture_output=True, text=True, check=True).stdout.strip()
        with open(os.path.join(w, 'qvparkd.toml'), 'w') as f:
            # No broker: the console's login does not need one.
            f.write('site = "made-cert"\n[cameras]\nport = %d\n[mqtt]\nurl = "mqtt://127.0.0.1:%d"\n'
                    '[spool]\ndir = "%s/spool"\nsync = false\n[http]\nlisten = "127.0.0.1:0"\n'
                    '[http.tls]\ndir = "%s/tls"\n[whitelist]\ndir = "%s/whitelists"\n'
                    '[console]\nenabled = true\nuser = "bob"\npassword_hash = "%s"\n'
                    % (free_port(), free_port('127.0.0.1'), w, w, w, hashed))
        self.gw, self.gw_out = start([os.path.join(BIN, 'qvparkd'), '--config', os.path.join(w, 'qvparkd.toml')],
                                     os.path.join(w, 'qvparkd.log'))
        _, _, cert = self.gw_out.wait(r'certificate SHA-256 fingerprint ([0-9A-F:]{95}), '
                                      r'public key sha256//([A-Za-z0-9+/=]{44}),', timeout=15)
        _, _, m = self.gw_out.wait(r'HTTP 127\.0\.0\.1:(\d+) with TLS', timeout=15)
        port = int(m.group(1))
        served = ssl.get_server_certificate(('127.0.0.1', port))
        digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(served)).hexdigest().upper()
        self.assertEqual(':'.join(digest[i:i + 2] for i in range(0, 64, 2)), cert.group(1))

        self.driver = d = chromium(w, cert.group(2))
        d.get('https://127.0.0.1:%d/' % port)
        WebDriverWait(d, 10).until(lambda _: d.find_element(By.ID, 'login-password').is_displayed())
        d.find_element(By.ID, 'login-name').send_keys('bob')
        d.find_element(By.ID, 'login-password').send_keys(password + '\n')
        WebDriverWait(d, 10).until(lambda _: d.find_element(By.ID, 'app').is_displayed())
        self.assertEqual(d.find_element(By.ID, 'site-name').text, 'made-cert')
        self.assertTrue(d.get_cookie('qvconsole')['secure'])


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BIN, ARTEFACTS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    SOURCE = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else
                             os.path.join(os.path.dirname(__file__), '..', '..'))
    unittest.main(argv=sys.argv[:1], verbosity=2, failfast=False)
