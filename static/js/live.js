// Live view: polls /api/live for the latest frame of every device and draws one small chart
// per device (or per chosen device), each with the age of its frame, marked stale when no
// frame came for a while; one device at a time is shown large with its header fields. Charts
// are fed new data in place, so a zoom or a hidden series stays through updates.
import { api } from './api.js';
import { DEVICE, PC, aliasOf, displayName, onAliasesChanged } from './aliases.js';
import { wireExports } from './export.js';
import { NO_AXIS_TEXT } from './api.js';
import { explainServerText, formatAge, formatTime, reduceMinMax } from './logic.js';
import { showError } from './notify.js';
import { Plot, cleanXY, colorAt } from './plot.js';
import { timeOptions } from './timezone.js';

// Header fields in the order a reader scans them; keys as /api/live writes them.
const FIELDS = [
  ['SN', 'SN'], ['PcMAC', 'PC'], ['USBPortID', 'USB port'], ['CHX', 'CHX'],
  ['Batch_counter', 'Batch'], ['Unixtime1', 'Instrument time'], ['MType', 'MType'],
  ['NumChannels', 'Channels'], ['Packagesnum', 'Package'], ['OV_Mode', 'OV mode'],
  ['received', 'Received'],
];

// A device is marked stale when its newest frame is older than this.
export const STALE_MS = 5000;
const WAITING_POLL_MS = 1000;
// How often every device is read; in between only the device shown large.
const ALL_DEVICES_MS = 500;
// Points per series on a small chart: about two per pixel keeps every peak.
const CARD_POINTS = 400;

const SERIES = [
  { label: 'Y1', color: colorAt(0) },
  { label: 'Y2', color: colorAt(1) },
];

// Shared with the benchmark: when the first curve was drawn and what each redraw cost.
const metrics = (window.varnodelMetrics ??= { firstLiveCurveMs: null, liveRedrawMs: [] });

// [xs, y1, y2] of a live entry: points without an X left out, a Y of 0 (no value) as a gap.
// The curves may come as typed arrays, NaN standing for null.
function columnsOf(dev) {
  const x = dev.datax1 ?? [];
  const n = Math.min(x.length, dev.datay1?.length ?? 0, dev.datay2?.length ?? 0);
  const xs = new Array(n), y1 = new Array(n), y2 = new Array(n);
  for (let i = 0; i < n; i++) {
    xs[i] = x[i];
    const u = dev.datay1[i];
    const v = dev.datay2[i];
    y1[i] = u === 0 || Number.isNaN(u) ? null : u;
    y2[i] = v === 0 || Number.isNaN(v) ? null : v;
  }
  return cleanXY([xs, y1, y2]);
}

// At most about `points` points of [xs, y1, y2] (xs rising): the X range in equal spans, each
// keeping the points that hold its lowest and highest Y1 and Y2, in X order.
function reduced(cols, points) {
  const [xs, y1, y2] = cols;
  const n = xs.length;
  if (n <= points) return cols;
  const spans = Math.max(1, Math.floor(points / 4));
  const lo = xs[0];
  const width = (xs[n - 1] - lo) / spans || 1;
  const ox = [], o1 = [], o2 = [];
  const pick = new Set();
  let i = 0;
  for (let s = 0; s < spans && i < n; s++) {
    const end = s === spans - 1 ? Infinity : lo + (s + 1) * width;
    let a = -1, b = -1, c = -1, d = -1;
    for (; i < n && xs[i] < end; i++) {
      const u = y1[i], v = y2[i];
      if (u !== null) { if (a < 0 || u < y1[a]) a = i; if (b < 0 || u > y1[b]) b = i; }
      if (v !== null) { if (c < 0 || v < y2[c]) c = i; if (d < 0 || v > y2[d]) d = i; }
    }
    pick.clear();
    for (const k of [a, b, c, d]) if (k >= 0) pick.add(k);
    for (const k of [...pick].sort((p, q) => p - q)) { ox.push(xs[k]); o1.push(y1[k]); o2.push(y2[k]); }
  }
  return [ox, o1, o2];
}

// Small charts are drawn a few per animation frame, within this many milliseconds, so that
// twenty devices updating at once do not hold up the page's frames.
const FRAME_BUDGET_MS = 6;

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setClass(el, name, on) {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

export class LiveView {
  constructor({ onStateChanged } = {}) {
    this.onStateChanged = onStateChanged ?? (() => {});
    this.badge = document.getElementById('live-state');
    this.toggle = document.getElementById('live-toggle');
    this.interval = document.getElementById('live-interval');
    this.waiting = document.getElementById('live-waiting');
    this.waitingText = document.getElementById('live-waiting-text');
    this.waitingDetail = document.getElementById('live-waiting-detail');
    this.grid = document.getElementById('live-grid');
    this.picker = document.getElementById('live-picker-list');
    this.pickerSummary = document.getElementById('live-picker-summary');
    this.focusName = document.getElementById('live-focus-name');
    this.plot = new Plot(document.getElementById('live-plot'), {
      xLabel: 'X', yLabel: 'Y', emptyText: 'No live data yet',
    });
    this.plot.onDraw = () => this.drawn();
    this.plot.onZoom = () => this.onStateChanged();
    this.plot.describe = () => this.describe();
    this.fields = this.buildHeader(document.getElementById('live-header'));
    this.devices = []; // the last answer's devices
    this.clockSkew = 0; // server clock minus page clock, in ms
    this.cards = new Map(); // sn -> { el, plot, age, received, pending }
    this.dirty = new Set(); // cards with a frame still to draw
    this.cardFrame = null;
    this.chosen = new Set(); // empty: every device
    this.focus = null; // SN shown large
    this.paused = false;
    this.active = false;
    this.inflight = false;
    this.timer = null;
    this.drawStart = null;
    this.waitingNow = false;
    this.lastFull = -Infinity;

    this.toggle.addEventListener('click', () => this.setPaused(!this.paused));
    this.interval.addEventListener('change', () => this.schedule(0));
    document.getElementById('live-all').addEventListener('click', () => {
      this.chosen.clear();
      this.fillPicker();
      this.update();
      this.onStateChanged();
    });
    onAliasesChanged(() => this.update());
    setInterval(() => this.showAges(), 1000);
    wireExports(this.plot, document.getElementById('live-csv'), document.getElementById('live-png'), 'live',
      () => { const d = this.focused(); return d ? `Live · ${displayName(DEVICE, d.SN)} · batch ${d.Batch_counter} · ${formatTime(d.Unixtime1, { utc: true })}` : 'Live'; });
  }

  buildHeader(dl) {
    const cells = new Map();
    for (const [key, label] of FIELDS) {
      const box = document.createElement('div');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = label;
      dd.textContent = '—';
      dd.dataset.field = key;
      box.append(dt, dd);
      dl.append(box);
      cells.set(key, dd);
    }
    return cells;
  }

  // --- the address -------------------------------------------------------------------

  state() {
    const z = this.plot.zoomRange;
    return { sn: this.focus, devices: [...this.chosen], zoom: z ? z.map((v) => +v.toPrecision(8)) : null };
  }

  restore(state) {
    if (state.sn) { this.focus = state.sn; this.focusPinned = true; }
    this.chosen = new Set((state.devices ?? '').split(',').filter(Boolean));
    if (state.zoom) this.plot.setZoom(state.zoom.split(',').map(Number));
  }

  // --- polling -----------------------------------------------------------------------

  // Polls only while the view is on screen and not paused.
  setActive(on) {
    this.active = on;
    if (on) this.schedule(0);
    else clearTimeout(this.timer);
  }

  setPaused(paused) {
    this.paused = paused;
    this.toggle.textContent = paused ? 'Resume' : 'Pause';
    if (paused) this.setState('paused', 'paused');
    this.schedule(0);
  }

  schedule(delay) {
    clearTimeout(this.timer);
    // A request in flight schedules the next one itself when it ends.
    if (this.active && !this.paused && !this.inflight) this.timer = setTimeout(() => this.tick(), delay);
  }

  async tick() {
    const started = performance.now();
    this.inflight = true;
    try {
      // Every device twice a second at most; the one shown large as often as chosen.
      const all = !this.focus || this.waitingNow || started - this.lastFull >= ALL_DEVICES_MS;
      const answer = await api.liveOffThread(all ? undefined : this.focus);
      this.clockSkew = answer.now_ms - Date.now();
      let devices = answer.devices ?? [];
      if (all) this.lastFull = started;
      else {
        const one = devices[0];
        devices = one ? this.devices.map((d) => (d.SN === one.SN ? one : d)) : this.devices;
      }
      if (!this.paused) this.render(devices);
    } catch (e) {
      if (!this.paused) this.fail(e);
    } finally {
      this.inflight = false;
    }
    const every = this.waitingNow ? Math.max(WAITING_POLL_MS, Number(this.interval.value)) : Number(this.interval.value);
    this.schedule(Math.max(0, every - (performance.now() - started)));
  }

  setState(state, text, title = '') {
    if (this.badge.dataset.state !== state) this.badge.dataset.state = state;
    setText(this.badge, text);
    if (this.badge.title !== title) this.badge.title = title;
  }

  fail(err) {
    this.setState('error', `error ${err.status || ''}`.trim(), err.message);
    showError(err, 'Live view');
  }

  // --- drawing -----------------------------------------------------------------------

  shown() {
    return this.devices.filter((d) => !this.chosen.size || this.chosen.has(d.SN));
  }

  focused() {
    return this.devices.find((d) => d.SN === this.focus) ?? null;
  }

  render(devices) {
    this.drawStart = performance.now();
    this.devices = devices;
    this.fillPicker();
    const drawable = devices.filter((d) => d.datax1);
    if (!drawable.length) {
      // A normal state while instruments start: no axis frame has come yet.
      this.waitingNow = true;
      this.setState('waiting', 'waiting for an axis frame');
      this.waitingText.textContent = devices.length
        ? `${devices.length} device${devices.length === 1 ? ' is' : 's are'} sending, but no X axis (axis frame) has come yet. Curves appear as soon as one does.`
        : explainServerText(NO_AXIS_TEXT);
      this.waitingDetail.textContent = NO_AXIS_TEXT;
      this.waiting.hidden = false;
      this.plot.clear('Waiting for an axis frame');
      this.drawStart = null;
      this.update();
      return;
    }
    this.waitingNow = false;
    if (!this.waiting.hidden) this.waiting.hidden = true;
    // The device shown large stays until the user picks another; one not picked follows the
    // devices that are sending once it falls silent.
    const f = this.focused();
    const now = Date.now() + this.clockSkew;
    const silent = f && !this.focusPinned && now - f.received_ms > STALE_MS;
    if (!f || !f.datax1 || silent) {
      const fresh = this.shown().filter((d) => d.datax1 && now - d.received_ms <= STALE_MS);
      this.focus = (fresh[0] ?? this.shown().find((d) => d.datax1) ?? drawable[0]).SN;
    }
    this.update();
  }

  // Draws the cards and the large chart from the last answer.
  update() {
    const shown = this.shown();
    const keep = new Set(shown.map((d) => d.SN));
    for (const [sn, card] of this.cards) {
      if (!keep.has(sn)) { card.plot.destroy(); card.el.remove(); this.cards.delete(sn); }
    }
    shown.forEach((d, i) => {
      const card = this.cards.get(d.SN) ?? this.makeCard(d.SN);
      if (this.grid.children[i] !== card.el) this.grid.insertBefore(card.el, this.grid.children[i] ?? null);
      // Written only when changed: each write makes the browser lay the page out again.
      setClass(card.el, 'focused', d.SN === this.focus);
      setText(card.name, displayName(DEVICE, d.SN));
      setText(card.batch, d.Batch_counter === null ? 'not stored yet' : `batch ${d.Batch_counter}`);
      if (card.received !== d.received_ms) {
        card.received = d.received_ms;
        card.pending = d;
        this.dirty.add(card);
      }
    });
    this.drawCards();
    if (this.grid.hidden !== !shown.length) this.grid.hidden = !shown.length;
    this.showAges();
    this.drawFocus();
  }

  drawCards() {
    if (this.cardFrame || !this.dirty.size) return;
    this.cardFrame = requestAnimationFrame(() => {
      this.cardFrame = null;
      const until = performance.now() + FRAME_BUDGET_MS;
      for (const card of this.dirty) {
        this.dirty.delete(card);
        const d = card.pending;
        if (!d || !card.el.isConnected) continue;
        const cols = d.datax1 ? columnsOf(d) : null;
        if (cols && cols[0].length) card.plot.show(SERIES, reduced(cols, CARD_POINTS));
        else card.plot.clear(d.datax1 ? 'No valid X values' : 'Waiting for an axis frame');
        if (performance.now() > until) break;
      }
      this.drawCards();
    });
  }

  makeCard(sn) {
    const el = document.createElement('article');
    el.className = 'live-card';
    el.dataset.sn = sn;
    el.tabIndex = 0;
    const head = document.createElement('header');
    const name = document.createElement('strong');
    const batch = document.createElement('span');
    batch.className = 'muted';
    const age = document.createElement('span');
    age.className = 'live-age';
    head.append(name, batch, age);
    const host = document.createElement('div');
    host.className = 'plot plot-small';
    el.append(head, host);
    const plot = new Plot(host, { xLabel: '', yLabel: '', height: 160, emptyText: '…', legend: false });
    const card = { el, plot, name, batch, age, received: null };
    const choose = () => { this.focus = sn; this.focusPinned = true; this.update(); this.onStateChanged(); };
    el.addEventListener('click', choose);
    el.addEventListener('keydown', (e) => { if (e.key === 'Enter') choose(); });
    this.cards.set(sn, card);
    return card;
  }

  showAges() {
    const now = Date.now() + this.clockSkew;
    let stale = 0;
    for (const d of this.shown()) {
      const card = this.cards.get(d.SN);
      if (!card) continue;
      const age = now - d.received_ms;
      const isStale = age > STALE_MS;
      if (isStale) stale++;
      setClass(card.el, 'stale', isStale);
      if (card.el.dataset.stale !== String(isStale)) card.el.dataset.stale = String(isStale);
      setText(card.age, isStale ? `stale · last frame ${formatAge(age)} ago` : `${formatAge(age)} ago`);
      if (card.age.title !== '' && card.shownReceived === d.received_ms) continue;
      card.shownReceived = d.received_ms;
      card.age.title = `received ${formatTime(d.received_ms, timeOptions())}`;
    }
    const f = this.focused();
    if (f && !this.waitingNow && !this.paused) {
      const age = now - f.received_ms;
      const received = `${formatTime(f.received_ms, timeOptions())} (${formatAge(age)} ago)`;
      setText(this.fields.get('received'), received);
      if (age > STALE_MS) this.setState('stale', `stale · ${formatAge(age)} without a frame`, received);
      else this.setState('live', `live · ${formatAge(age) === 'now' ? 'now' : formatAge(age) + ' ago'}`, received);
    }
    if (this.devices.length && this.badge.dataset.staleDevices !== String(stale)) this.badge.dataset.staleDevices = String(stale);
  }

  drawFocus() {
    const d = this.focused();
    setText(this.focusName, d ? displayName(DEVICE, d.SN) : '');
    if (!d) { this.drawStart = null; return; }
    this.showHeader(d);
    if (this.focusReceived === d.received_ms && this.plot.hasData()) { this.drawStart = null; return; }
    this.focusReceived = d.received_ms;
    const cols = d.datax1 ? columnsOf(d) : null;
    if (!cols || !cols[0].length) {
      this.drawStart = null;
      this.plot.clear(d.datax1 ? 'The axis has no valid X values yet' : 'Waiting for an axis frame');
      return;
    }
    this.plot.show(SERIES, cols);
  }

  drawn() {
    if (this.drawStart === null) return;
    const now = performance.now();
    metrics.liveRedrawMs.push(now - this.drawStart);
    if (metrics.liveRedrawMs.length > 10000) metrics.liveRedrawMs.splice(0, 5000);
    this.drawStart = null;
    if (metrics.firstLiveCurveMs === null) {
      metrics.firstLiveCurveMs = now;
      performance.mark('varnodel:first-live-curve');
    }
  }

  showHeader(d) {
    for (const [key, dd] of this.fields) {
      if (key === 'received') continue;
      let text = d[key] === undefined || d[key] === null || d[key] === '' ? '—' : String(d[key]);
      const alias = key === 'SN' ? aliasOf(DEVICE, d.SN) : key === 'PcMAC' ? aliasOf(PC, d.PcMAC) : '';
      if (alias) text = `${alias} (${d[key]})`;
      if (key === 'Unixtime1' && text !== '—') {
        text = formatTime(d.Unixtime1, { ...timeOptions(), ms: true });
        if (dd.title !== `Unixtime1 ${d.Unixtime1}`) dd.title = `Unixtime1 ${d.Unixtime1}`;
      }
      if (dd.textContent !== text) dd.textContent = text;
    }
  }

  fillPicker() {
    const sns = this.devices.map((d) => d.SN);
    const have = [...this.picker.querySelectorAll('input')].map((i) => i.value);
    if (have.join('\n') !== sns.join('\n')) {
      this.picker.replaceChildren(...sns.map((sn) => {
        const label = document.createElement('label');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.value = sn;
        box.addEventListener('change', () => {
          if (box.checked) this.chosen.add(sn); else this.chosen.delete(sn);
          this.fillPicker();
          this.update();
          this.onStateChanged();
        });
        label.append(box, ` ${displayName(DEVICE, sn)}`);
        return label;
      }));
    }
    for (const box of this.picker.querySelectorAll('input')) if (box.checked !== this.chosen.has(box.value)) box.checked = this.chosen.has(box.value);
    setText(this.pickerSummary, this.chosen.size ? `${this.chosen.size} of ${sns.length} devices` : `All ${sns.length} devices`);
  }

  describe() {
    const d = this.focused();
    if (!d) return {};
    return {
      meta: [
        ['Device', aliasOf(DEVICE, d.SN) ? `${aliasOf(DEVICE, d.SN)} (${d.SN})` : d.SN],
        ['PC', aliasOf(PC, d.PcMAC) ? `${aliasOf(PC, d.PcMAC)} (${d.PcMAC})` : d.PcMAC],
        ['Batch', d.Batch_counter], ['Channel', d.CHX],
        ['Instrument time (UTC)', `${formatTime(d.Unixtime1, { utc: true, ms: true })} (Unixtime1 ${d.Unixtime1})`],
        ['Received (UTC)', formatTime(d.received_ms, { utc: true, ms: true })],
      ],
      columns: ['X', 'Y1', 'Y2'],
    };
  }
}
