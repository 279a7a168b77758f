// Lane console.  Plain script, no framework: the page talks to /api/console/
// with the session cookie, sends the CSRF token on every action and follows
// the gateway's live events over one EventSource.
'use strict';

const api = '/api/console/';
const colours = {1: 'white', 2: 'black', 3: 'blue', 4: 'yellow', 5: 'green'};
const state = { csrf: '', name: '', cameras: new Map(), source: null, upload: null, wl: new Map(), wlSend: null,
                eventPage: 0, eventCursor: '' };
const $ = (id) => document.getElementById(id);

// ---- HTTP ------------------------------------------------------------------

class SessionGone extends Error {}

async function call(method, path, body, type) {
  const opts = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') opts.headers['X-CSRF-Token'] = state.csrf;
  if (body !== undefined) {
    opts.body = type ? body : JSON.stringify(body);
    opts.headers['Content-Type'] = type || 'application/json';
  }
  const res = await fetch(api + path, opts);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (res.status === 401 && path !== 'login' && path !== 'session') {
    showLogin('Your session has ended; please log in again.');
    throw new SessionGone();
  }
  return { status: res.status, data: data || {} };
}

// ---- login -----------------------------------------------------------------

function showLogin(message) {
  stopLive();
  $('app').hidden = true;
  $('login').hidden = false;
  const m = $('login-message');
  m.textContent = message || '';
  m.className = 'message' + (message ? ' error' : '');
  $('login-password').value = '';
  $('login-password').focus();
}

async function login(ev) {
  ev.preventDefault();
  const button = $('login-button');
  const m = $('login-message');
  button.disabled = true;
  m.className = 'message';
  m.textContent = 'Checking…';
  try {
    const r = await call('POST', 'login', { name: $('login-name').value.trim(),
                                            password: $('login-password').value });
    $('login-password').value = '';
    if (r.status === 200) {
      m.textContent = '';
      enter(r.data);
      return;
    }
    m.className = 'message error';
    if (r.status === 401) m.textContent = 'Wrong password. Please try again.';
    else if (r.status === 429) m.textContent = 'Too many wrong passwords. Wait ' +
        (r.data.retry ? r.data.retry + ' s' : 'a minute') + ' and try again.';
    else m.textContent = (r.data && r.data.error) || ('Login failed (' + r.status + ').');
  } catch (e) {
    m.className = 'message error';
    m.textContent = 'The gateway does not answer.';
  } finally {
    button.disabled = false;
  }
}

async function logout() {
  try { await call('POST', 'logout', {}); } catch (e) { /* shown by call */ }
  state.csrf = '';
  showLogin('You are logged out.');
  $('login-message').className = 'message ok';
}

function enter(session) {
  state.csrf = session.csrf;
  state.name = session.name;
  $('who-name').textContent = session.name;
  state.role = session.role || '';
  $('who-role').textContent = state.role ? '(' + state.role + ')' : '';
  $('tab-accounts').hidden = !(state.role === 'admin' && session.accounts);
  $('site-name').textContent = session.site || '';
  if (session.site) document.title = 'Lane console – ' + session.site;
  $('login').hidden = true;
  $('app').hidden = false;
  showView(location.hash.slice(1) || 'lanes');
  startLive();
}

// ---- views -----------------------------------------------------------------

function showView(name) {
  if (!$('view-' + name)) name = 'lanes';
  for (const v of document.querySelectorAll('.view')) v.hidden = v.id !== 'view-' + name;
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('active', a.dataset.view === name);
  if (name === 'events') loadEvents().catch(() => {});
  if (name === 'accounts') loadAccounts().catch(() => {});
}

// ---- accounts (admin) --------------------------------------------------------

function accountResult(text, ok) {
  const m = $('acc-result');
  m.textContent = text;
  m.className = 'message' + (ok ? ' ok' : '');
}

async function loadAccounts() {
  const r = await call('GET', 'accounts');
  const rows = $('acc-rows');
  rows.replaceChildren();
  if (r.status !== 200) { accountResult(r.data.error || 'The accounts could not be read.'); return; }
  for (const a of r.data) {
    const tr = document.createElement('tr');
    for (const text of [a.name, a.role, String(a.iterations)]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    const td = document.createElement('td');
    const pw = document.createElement('button');
    pw.type = 'button';
    pw.className = 'small';
    pw.textContent = 'New password';
    pw.addEventListener('click', async () => {
      const password = window.prompt('New password for ' + a.name);
      if (!password) return;
      const x = await call('POST', 'accounts/' + encodeURIComponent(a.name) + '/password', { password });
      accountResult(x.status === 200 ? 'New password set for ' + a.name + '.' : x.data.error || 'Refused.',
                    x.status === 200);
    });
    const rm = document.createElement('button');
    rm.type = 'button';
    rm.className = 'small';
    rm.textContent = 'Remove';
    rm.addEventListener('click', async () => {
      if (!window.confirm('Remove the account ' + a.name + '?')) return;
      const x = await call('POST', 'accounts/' + encodeURIComponent(a.name) + '/remove', {});
      accountResult(x.status === 200 ? 'Removed ' + a.name + '.' : x.data.error || 'Refused.', x.status === 200);
      loadAccounts().catch(() => {});
    });
    td.append(pw, ' ', rm);
    tr.append(td);
    rows.append(tr);
  }
}

async function addAccount(ev) {
  ev.preventDefault();
  const body = { name: $('acc-name').value, role: $('acc-role').value, password: $('acc-password').value };
  const r = await call('POST', 'accounts', body);
  $('acc-password').value = '';
  accountResult(r.status === 200 ? 'Added ' + body.name + ' (' + body.role + ').' : r.data.error || 'Refused.',
                r.status === 200);
  if (r.status === 200) $('acc-name').value = '';
  loadAccounts().catch(() => {});
}

// ---- formatting ------------------------------------------------------------

function when(t) {
  if (t === undefined || t === null || t === '') return '';
  let d;
  if (typeof t === 'number') d = new Date(t > 1e12 ? t : t * 1000);
  else d = new Date(t);
  if (isNaN(d.getTime())) return String(t);
  const today = new Date();
  const time = d.toLocaleTimeString([], { hour12: false });
  return d.toDateString() === today.toDateString() ? time : d.toLocaleDateString() + ' ' + time;
}

// A stay in seconds as "45 s", "12 min", "3 h 05 min", "2 d 4 h".
function stayText(s) {
  if (s < 60) return s + ' s';
  const m = Math.floor(s / 60);
  if (m < 60) return m + ' min';
  const h = Math.floor(m / 60);
  if (h < 24) return h + ' h ' + String(m % 60).padStart(2, '0') + ' min';
  return Math.floor(h / 24) + ' d ' + (h % 24) + ' h';
}

function pictureUrl(ev) {
  return api + 'events/' + encodeURIComponent(ev.event_id) + '/picture.jpg';
}

// Draws the plate box over a picture scaled to its frame.
function placeBox(img, box, rect) {
  const show = () => {
    const w = img.naturalWidth, h = img.naturalHeight;
    // A box that does not fit the picture is not drawn rather than drawn
    // somewhere wrong.
    if (!Array.isArray(rect) || rect.length !== 4 || !w || !h || rect[2] <= rect[0] ||
        rect[3] <= rect[1] || rect[2] > w || rect[3] > h) {
      box.hidden = true;
      return;
    }
    box.style.left = (100 * rect[0] / w) + '%';
    box.style.top = (100 * rect[1] / h) + '%';
    box.style.width = (100 * (rect[2] - rect[0]) / w) + '%';
    box.style.height = (100 * (rect[3] - rect[1]) / h) + '%';
    box.hidden = false;
  };
  if (img.complete && img.naturalWidth) show(); else img.onload = show;
}

function natural(a, b) {
  return a.localeCompare(b, undefined, { numeric: true });
}

// ---- lanes -----------------------------------------------------------------

function tileOf(name) {
  let tile = document.querySelector('.tile[data-camera="' + CSS.escape(name) + '"]');
  if (tile) return tile;
  tile = $('lane-tile').content.firstElementChild.cloneNode(true);
  tile.dataset.camera = name;
  tile.querySelector('.name').textContent = name;
  for (const b of tile.querySelectorAll('[data-action]'))
    b.addEventListener('click', () => laneCommand(name, b.dataset.action, tile));
  const lanes = $('lanes');
  const after = [...lanes.children].find((t) => natural(t.dataset.camera, name) > 0);
  lanes.insertBefore(tile, after || null);
  return tile;
}

function renderCamera(cam) {
  state.cameras.set(cam.camera, cam);
  const tile = tileOf(cam.camera);
  tile.classList.toggle('offline', !cam.online);
  tile.classList.toggle('online', !!cam.online);
  const s = tile.querySelector('.state');
  if (cam.online) s.textContent = 'online since ' + when(cam.since);
  else s.textContent = 'offline' + (cam.since ? ' since ' + when(cam.since) : '') +
                       (cam.reason ? ' (' + cam.reason + ')' : '');
  s.title = [cam.address, cam.version].filter(Boolean).join(' · ');
  for (const b of tile.querySelectorAll('[data-action]')) b.disabled = !cam.online;
  if (cam.last_plate) renderPlate(cam.last_plate, false);
  updateCounts();
  refreshCameraLists();
}

function renderPlate(ev, fresh) {
  const tile = tileOf(ev.camera);
  const chip = tile.querySelector('.chip');
  const colour = colours[ev.color_code];
  chip.className = 'chip ' + (colour || 'none');
  chip.title = ev.color || '';
  tile.querySelector('.plate .text').textContent = ev.plate || '—';
  tile.querySelector('.conf').textContent =
      (ev.color ? ev.color + ' · ' : '') + (ev.confidence !== undefined ? ev.confidence + '%' : '');
  tile.querySelector('.when').textContent = when(ev.time);
  const img = tile.querySelector('.shot img');
  const box = tile.querySelector('.shot .box');
  if (ev.picture) {
    box.hidden = true;
    img.onload = null;
    img.src = pictureUrl(ev);
    img.hidden = false;
    tile.querySelector('.nopic').hidden = true;
    placeBox(img, box, ev.box);
  }
  tile.dataset.event = ev.event_id || '';
  if (fresh) {
    tile.classList.add('fresh');
    clearTimeout(tile.freshTimer);
    tile.freshTimer = setTimeout(() => tile.classList.remove('fresh'), 3000);
  }
}

function updateCounts() {
  const all = [...state.cameras.values()];
  const on = all.filter((c) => c.online).length;
  $('lane-count').textContent = on + ' of ' + all.length + ' lanes online';
  $('no-lanes').hidden = all.length > 0;
}

function replyText(action, r) {
  const d = r.data || {};
  if (r.status !== 200) return { ok: false, text: action + ': ' + (d.error || 'refused (' + r.status + ')') };
  if (d.ok) return { ok: true, text: action + ': done' + (d.meaning ? ' (' + d.meaning + ')' : '') };
  return { ok: false, text: action + ': ' + (d.meaning || d.error || 'failed') +
                          (d.code !== undefined && d.code !== null ? ' [' + d.code + ']' : '') };
}

async function laneCommand(name, action, tile) {
  const out = tile.querySelector('.result');
  out.className = 'result';
  out.textContent = action + '…';
  try {
    const r = await call('POST', 'cameras/' + encodeURIComponent(name) + '/command', { action });
    const t = replyText(action, r);
    out.className = 'result ' + (t.ok ? 'ok' : 'error');
    out.textContent = t.text + ' · ' + new Date().toLocaleTimeString([], { hour12: false });
  } catch (e) {
    if (!(e instanceof SessionGone)) { out.className = 'result error'; out.textContent = action + ': no answer'; }
  }
}

async function allCommand(action) {
  for (const [name, cam] of state.cameras) if (cam.online) laneCommand(name, action, tileOf(name));
}

async function loadCameras() {
  const r = await call('GET', 'cameras');
  if (r.status !== 200 || !Array.isArray(r.data)) return;
  for (const cam of r.data) renderCamera(cam);
}

function refreshCameraLists() {
  const names = [...state.cameras.keys()].sort(natural);
  for (const [id, first] of [['filter-camera', 'all'], ['wl-target', 'all cameras'], ['msg-camera', null]]) {
    const sel = $(id);
    const keep = sel.value;
    const want = (first ? [''] : []).concat(names);
    const have = [...sel.options].map((o) => o.value);
    if (want.join('\n') === have.map((v) => (v === 'ALL' ? '' : v)).join('\n')) continue;
    sel.textContent = '';
    if (first) sel.append(new Option(first, id === 'wl-target' ? 'ALL' : ''));
    for (const n of names) sel.append(new Option(n, n));
    sel.value = keep;
    if (sel.selectedIndex < 0) sel.selectedIndex = 0;
  }
}

// ---- occupancy -------------------------------------------------------------

// Cars inside each area, from the entry and exit lanes; hidden without lanes.
function renderOccupancy(occ) {
  const box = $('occupancy');
  box.textContent = '';
  const areas = occ && occ.areas ? Object.keys(occ.areas).sort(natural) : [];
  box.hidden = areas.length === 0;
  for (const name of areas) {
    const a = occ.areas[name];
    const item = document.createElement('span');
    item.className = 'area';
    item.dataset.area = name;
    if (a.capacity !== null && a.capacity !== undefined && a.count >= a.capacity) item.classList.add('full');
    const label = document.createElement('b');
    label.textContent = name;
    const count = document.createElement('span');
    count.className = 'count';
    count.textContent = a.capacity !== null && a.capacity !== undefined ? a.count + ' / ' + a.capacity : String(a.count);
    item.append(label, ' ', count);
    if (a.updated) item.title = 'updated ' + when(a.updated);
    box.append(item);
  }
  // The correction: operators and admins (the gateway checks it again).
  const form = $('occ-form');
  form.hidden = areas.length === 0 || !(state.role === 'operator' || state.role === 'admin');
  const sel = $('occ-area');
  const keep = sel.value;
  if ([...sel.options].map((o) => o.value).join('\n') !== areas.join('\n')) {
    sel.textContent = '';
    for (const name of areas) sel.append(new Option(name, name));
    if (areas.includes(keep)) sel.value = keep;
  }
}

async function setOccupancy(ev) {
  ev.preventDefault();
  const area = $('occ-area').value;
  const out = $('occ-result');
  out.className = 'message';
  out.textContent = '';
  if (!area) return;
  try {
    const r = await call('POST', 'occupancy/' + encodeURIComponent(area), { count: Number($('occ-count').value) });
    const d = r.data || {};
    if (r.status === 200 && d.ok) {
      out.className = 'message ok';
      out.textContent = area + ': ' + d.count + ' inside' + (d.added ? ', ' + d.added + ' added' : '') +
          (d.closed ? ', ' + d.closed + ' closed' : '');
      $('occ-count').value = '';
    } else {
      out.className = 'message error';
      out.textContent = area + ': ' + (d.error || 'refused (' + r.status + ')');
    }
  } catch (e) {
    if (!(e instanceof SessionGone)) { out.className = 'message error'; out.textContent = area + ': no answer'; }
  }
}

async function loadOccupancy() {
  const res = await fetch('/api/occupancy', { credentials: 'same-origin' });
  if (res.status === 200) renderOccupancy(await res.json());
}

// ---- live updates ----------------------------------------------------------

function stopLive() {
  if (state.source) state.source.close();
  state.source = null;
  $('live').classList.remove('on');
}

function startLive() {
  stopLive();
  const src = new EventSource(api + 'stream');
  state.source = src;
  // Loaded after the stream is open, so that no change falls in between.
  src.addEventListener('hello', () => {
    $('live').classList.add('on');
    loadCameras().catch(() => {});
    loadOccupancy().catch(() => {});
  });
  src.addEventListener('occupancy', (e) => renderOccupancy(JSON.parse(e.data)));
  src.addEventListener('camera', (e) => renderCamera(JSON.parse(e.data)));
  src.addEventListener('plate', (e) => {
    const ev = JSON.parse(e.data);
    renderPlate(ev, true);
    prependEvent(ev);
  });
  src.addEventListener('whitelist', (e) => renderProgress(JSON.parse(e.data)));
  src.onerror = () => {
    $('live').classList.remove('on');
    if (src.readyState === EventSource.CLOSED) {
      // Refused (session gone) or ended by the gateway: find out which.
      call('GET', 'session').then((r) => {
        if (r.status === 200 && state.source === src) setTimeout(startLive, 2000);
        else if (r.status === 401) showLogin('Your session has ended; please log in again.');
      }).catch(() => {});
    }
  };
}

// ---- events ----------------------------------------------------------------

function eventRow(ev) {
  const tr = document.createElement('tr');
  tr.dataset.event = ev.event_id;
  const lane = ev.direction ? ev.direction + (ev.area ? ' ' + ev.area : '') : '';
  const cells = [when(ev.time), ev.camera, ev.plate, ev.color || '', ev.confidence !== undefined ? ev.confidence + '%' : '',
                 lane, typeof ev.stay === 'number' ? stayText(ev.stay) : ''];
  for (const c of cells) {
    const td = document.createElement('td');
    td.textContent = c;
    tr.append(td);
  }
  const td = document.createElement('td');
  if (ev.picture) {
    const a = document.createElement('a');
    a.href = pictureUrl(ev);
    a.textContent = 'picture';
    a.addEventListener('click', (e) => { e.preventDefault(); showPicture(ev); });
    td.append(a);
  }
  tr.append(td);
  return tr;
}

// The search as the history takes it (plate substring, camera, time window).
function eventQuery() {
  const q = new URLSearchParams();
  if ($('filter-camera').value) q.set('camera', $('filter-camera').value);
  if ($('filter-plate').value.trim()) q.set('plate', $('filter-plate').value.trim());
  for (const key of ['from', 'to']) {
    const v = $('filter-' + key).value;
    if (v) q.set(key, new Date(v).toISOString());   // the browser's local time
  }
  return q;
}

// Plates compared as the history compares them: case, spaces and the
// separator dot do not count.
function normPlate(p) {
  return (p || '').replace(/[\s.\u00b7\u2022\u30fb\uff0e\u3000]/g, '').toUpperCase();
}

function matchesFilter(ev) {
  const cam = $('filter-camera').value;
  const plate = normPlate($('filter-plate').value);
  if ($('filter-to').value || state.eventPage > 0) return false;   // a past window or page: no live rows
  if ($('filter-from').value && new Date(ev.time) < new Date($('filter-from').value)) return false;
  return (!cam || ev.camera === cam) && (!plate || normPlate(ev.plate).includes(plate));
}

function prependEvent(ev) {
  if ($('view-events').hidden || !matchesFilter(ev)) return;
  const rows = $('event-rows');
  rows.prepend(eventRow(ev));
  while (rows.children.length > 100) rows.lastChild.remove();
  $('no-events').hidden = true;
}

// One page of the history, newest first; cursor: where the last page ended.
async function loadEvents(cursor) {
  const q = eventQuery();
  $('events-csv').href = '/api/events.csv?' + q;
  q.set('n', '100');
  if (cursor) q.set('cursor', cursor);
  const res = await fetch('/api/events?' + q, { credentials: 'same-origin' });
  if (res.status === 401) { showLogin('Your session has ended; please log in again.'); return; }
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  const rows = $('event-rows');
  rows.textContent = '';
  const page = $('events-page');
  page.className = 'message';
  if (res.status === 503) return loadRecentEvents();   // no history on this gateway
  if (res.status !== 200 || !Array.isArray(data)) {
    page.className = 'message error';
    page.textContent = (data && data.error) || 'search failed';
    return;
  }
  state.eventPage = cursor ? state.eventPage + 1 : 0;
  state.eventCursor = res.headers.get('X-Next-Cursor') || '';
  for (const ev of data) rows.append(eventRow(ev));
  $('no-events').hidden = data.length > 0;
  $('events-older').hidden = !state.eventCursor;
  $('events-first').hidden = state.eventPage === 0;
  page.textContent = data.length ? 'page ' + (state.eventPage + 1) : '';
}

// The gateway's recent events only (a gateway without history).
async function loadRecentEvents() {
  const q = new URLSearchParams({ limit: '100' });
  if ($('filter-camera').value) q.set('camera', $('filter-camera').value);
  if ($('filter-plate').value.trim()) q.set('plate', $('filter-plate').value.trim());
  const r = await call('GET', 'events?' + q);
  const rows = $('event-rows');
  rows.textContent = '';
  $('events-csv').hidden = true;
  if (r.status !== 200 || !Array.isArray(r.data)) return;
  for (const ev of r.data) rows.append(eventRow(ev));
  $('no-events').hidden = r.data.length > 0;
}

function showPicture(ev) {
  const fig = $('event-picture');
  const img = fig.querySelector('img');
  const box = fig.querySelector('.box');
  box.hidden = true;
  img.onload = null;
  img.src = pictureUrl(ev);
  placeBox(img, box, ev.box);
  fig.querySelector('figcaption').textContent = ev.plate + ' · ' + ev.camera + ' · ' + when(ev.time);
  fig.hidden = false;
  fig.scrollIntoView({ block: 'nearest' });
}

// ---- white list ------------------------------------------------------------

async function checkWhiteList(ev) {
  ev.preventDefault();
  const file = $('wl-file').files[0];
  const out = $('wl-result');
  $('wl-send').hidden = true;
  $('wl-sent').textContent = '';
  state.upload = null;
  if (!file) return;
  out.className = 'message';
  out.textContent = 'Checking ' + file.name + '…';
  try {
    const r = await call('POST', 'whitelist?name=' + encodeURIComponent(file.name), file, 'text/csv');
    const d = r.data;
    if (r.status !== 200) {
      out.className = 'message error';
      out.textContent = d.error || ('Refused (' + r.status + ').');
      return;
    }
    const rows = d.rows + ' row' + (d.rows === 1 ? '' : 's') + (d.encoding ? ' (' + d.encoding + ')' : '');
    if (d.error) {
      out.className = 'message error';
      out.textContent = rows + '; first conversion error: ' + d.error;
    } else {
      out.className = 'message ok';
      out.textContent = rows + ', no conversion error.';
    }
    if (d.upload && !d.error) {
      state.upload = d.upload;
      $('wl-send').hidden = false;
    }
  } catch (e) {
    if (!(e instanceof SessionGone)) { out.className = 'message error'; out.textContent = 'The gateway does not answer.'; }
  }
}

async function sendWhiteList() {
  if (!state.upload) return;
  const target = $('wl-target').value || 'ALL';
  const out = $('wl-sent');
  const targets = target === 'ALL' ? [...state.cameras.values()].filter((c) => c.online).map((c) => c.camera) : [target];
  state.wl = new Map();
  state.wlSend = { all: target === 'ALL', targets: new Set(targets), replied: false, error: null };
  for (const t of targets) renderProgress({ camera: t, progress: 0, state_text: 'sending', done: false });
  try {
    const r = await call('POST', 'cameras/' + encodeURIComponent(target) + '/command',
                         { action: 'whitelist', upload: state.upload });
    const t = replyText('white list', r);
    if (t.ok) state.wlSend.replied = true;
    else state.wlSend.error = t.text;
  } catch (e) {
    state.wlSend.error = 'white list: no answer';
  }
  wlSummary();
}

// The gateway's reply only says that the sending began: the list is "done"
// once every camera it went to has finished, and then with each one's outcome.
function wlSummary() {
  const s = state.wlSend;
  if (!s) return;
  const out = $('wl-sent');
  if (s.error) {
    out.className = 'message error';
    out.textContent = s.error;
    return;
  }
  const rows = [...s.targets].map((c) => [c, state.wl.get(c)]);
  const finished = rows.filter(([, p]) => p && p.done);
  if (!s.replied || !rows.length || finished.length < rows.length) {
    out.className = 'message';
    out.textContent = 'white list: sending (' + finished.length + ' of ' + rows.length + ' cameras finished)';
    return;
  }
  const bad = rows.filter(([, p]) => p.state !== 4);
  if (!bad.length) {
    out.className = 'message ok';
    out.textContent = 'white list: done (' + (rows.length === 1 ? 'taken by ' + rows[0][0]
                                                                : 'taken by all ' + rows.length + ' cameras') + ')';
  } else {
    out.className = 'message error';
    out.textContent = 'white list: ' + (rows.length - bad.length) + ' of ' + rows.length + ' cameras took it; ' +
                      bad.map(([c, p]) => c + ': ' + (p.state_text || 'failed')).join(', ');
  }
}

function renderProgress(p) {
  let tr = $('wl-rows').querySelector('tr[data-camera="' + CSS.escape(p.camera) + '"]');
  if (!tr) {
    tr = document.createElement('tr');
    tr.dataset.camera = p.camera;
    for (let i = 0; i < 3; i++) tr.append(document.createElement('td'));
    tr.children[1].append(document.createElement('progress'));
    tr.children[1].firstChild.max = 100;
    const rows = $('wl-rows');
    const after = [...rows.children].find((r) => natural(r.dataset.camera, p.camera) > 0);
    rows.insertBefore(tr, after || null);
  }
  tr.children[0].textContent = p.camera;
  const pct = Math.max(0, Math.min(100, Number(p.progress) || 0));
  tr.children[1].firstChild.value = pct;
  tr.children[1].title = pct + '%';
  const st = tr.children[2];
  st.textContent = p.state_text || '';
  const done = p.done && p.state === 4;
  const failed = p.done && p.state !== 4;
  st.className = done ? 'done' : failed ? 'failed' : '';
  tr.dataset.state = done ? 'done' : failed ? 'failed' : 'busy';
  const s = state.wlSend;
  // A camera that came online after the list went to ALL still receives it.
  if (s && s.all && !p.done) s.targets.add(p.camera);
  if (s && s.targets.has(p.camera)) {
    state.wl.set(p.camera, p);
    wlSummary();
  }
}

// ---- LED and voice ---------------------------------------------------------

async function sendMessage(ev) {
  ev.preventDefault();
  const out = $('msg-result');
  const kind = $('msg-kind').value;
  const camera = $('msg-camera').value;
  if (!camera) return;
  try {
    const r = await call('POST', 'cameras/' + encodeURIComponent(camera) + '/command',
                         { action: kind, text: $('msg-text').value });
    const t = replyText(kind === 'led' ? 'LED' : 'voice', r);
    out.className = 'message ' + (t.ok ? 'ok' : 'error');
    out.textContent = t.text;
  } catch (e) { /* shown by call */ }
}

// ---- start -----------------------------------------------------------------

window.addEventListener('DOMContentLoaded', async () => {
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', logout);
  $('event-filter').addEventListener('submit', (e) => { e.preventDefault(); loadEvents().catch(() => {}); });
  $('events-older').addEventListener('click', () => { loadEvents(state.eventCursor).catch(() => {}); });
  $('events-first').addEventListener('click', () => { loadEvents().catch(() => {}); });
  $('wl-form').addEventListener('submit', checkWhiteList);
  $('wl-send-button').addEventListener('click', sendWhiteList);
  $('msg-form').addEventListener('submit', sendMessage);
  $('acc-form').addEventListener('submit', (e) => { addAccount(e).catch(() => {}); });
  $('occ-form').addEventListener('submit', setOccupancy);
  for (const b of document.querySelectorAll('[data-all]')) b.addEventListener('click', () => allCommand(b.dataset.all));
  window.addEventListener('hashchange', () => { if (state.csrf) showView(location.hash.slice(1)); });
  try {
    const r = await call('GET', 'session');
    if (r.status === 200) enter(r.data); else showLogin('');
  } catch (e) {
    if (!(e instanceof SessionGone)) showLogin('The gateway does not answer.');
  }
});
