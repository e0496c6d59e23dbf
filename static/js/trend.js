// Trend: the first Y series at one X position of a device over a time window. The X value is
// checked against the device's axis first; dragging over the chart zooms in and reads that
// span again in finer detail.
import { api } from './api.js';
import { DEVICE, aliasOf, displayName, onAliasesChanged } from './aliases.js';
import { wireExports } from './export.js';
import { boundsInDeviceUnit, checkX, formatTime, unixtimeToMs, windowBounds } from './logic.js';
import { showError } from './notify.js';
import { Plot, colorAt } from './plot.js';
import { timeOptions } from './timezone.js';

const metrics = (window.varnodelMetrics ??= { firstLiveCurveMs: null, liveRedrawMs: [] });

// Reads the devices of every PC once (the tree's levels), for the device list.
let deviceList = null;
export async function allDevices() {
  deviceList ??= api.pcs()
    .then((pcs) => Promise.all(pcs.map((p) => api.devices(p.pc_mac))))
    .then((lists) => {
      const seen = new Map();
      for (const d of lists.flat()) if (!seen.has(d.sn)) seen.set(d.sn, d);
      return [...seen.values()];
    })
    .catch((e) => { deviceList = null; throw e; });
  return deviceList;
}
export function forgetDevices() { deviceList = null; }

// The X axis of a device's newest batch (the axis the server takes the position from) and
// a time stamp of that batch, which tells the device's time unit; null when none is stored.
const axes = new Map();
async function axisOf(sn) {
  if (axes.has(sn)) return axes.get(sn);
  const { batches } = await api.batches(sn, { limit: 1 });
  if (!batches.length) return null;
  const { frames } = await api.frames(batches[0].batch_counter, sn, { limit: 1 });
  if (!frames.length) return null;
  const [answer] = (await api.data([frames[0].batch_id])) ?? [];
  const found = { axis: answer?.datax1 ?? null, time: batches[0].last_unixtime1 };
  axes.set(sn, found);
  setTimeout(() => axes.delete(sn), 60000); // a new batch may bring a new axis
  return found;
}

export class TrendView {
  constructor({ onStateChanged } = {}) {
    this.onStateChanged = onStateChanged ?? (() => {});
    this.form = document.getElementById('trend-form');
    this.sn = document.getElementById('trend-sn');
    this.nm = document.getElementById('trend-nm');
    this.window = document.getElementById('trend-window');
    this.from = document.getElementById('trend-from');
    this.to = document.getElementById('trend-to');
    this.list = document.getElementById('trend-sn-list');
    this.info = document.getElementById('trend-info');
    this.last = null;
    this.seq = 0;
    this.controller = null;
    this.plot = new Plot(document.getElementById('trend-plot'), {
      xLabel: 'Time', yLabel: 'Y1', points: true, time: true, emptyText: 'Choose a device and an X value',
    });
    // A narrower window is read again with finer detail; a double-click goes back.
    this.plot.onZoom = (range) => this.zoomed(range);
    this.plot.describe = () => this.describe();
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.run(this.resolveDevice(this.sn.value), this.nm.value.trim());
    });
    this.window.addEventListener('change', () => {
      this.from.parentElement.hidden = this.to.parentElement.hidden = this.window.value !== 'custom';
      if (this.last) this.run(this.last.asked, this.nm.value.trim());
    });
    onAliasesChanged(() => { if (this.active) this.fillDevices(); });
    wireExports(this.plot, document.getElementById('trend-csv'), document.getElementById('trend-png'), 'trend',
      () => this.last ? `Trend · ${displayName(DEVICE, this.last.sn)} · X ${this.last.used}` : 'Trend');
  }

  setActive(on) {
    this.active = on;
    if (on) this.fillDevices();
  }

  async fillDevices() {
    let devices;
    try {
      devices = await allDevices();
    } catch (e) {
      showError(e, 'Device list');
      return;
    }
    this.list.replaceChildren(...devices.map((d) => {
      const o = document.createElement('option');
      o.value = d.sn;
      const alias = aliasOf(DEVICE, d.sn);
      if (alias) o.label = `${alias} (${d.sn})`;
      return o;
    }));
  }

  // A device typed by its alias is looked up; anything else is taken as an SN.
  resolveDevice(text) {
    const t = text.trim();
    for (const o of this.list.options) {
      if (o.value === t) return t;
      if (aliasOf(DEVICE, o.value).toLowerCase() === t.toLowerCase() && t) return o.value;
    }
    return t;
  }

  // --- the address -------------------------------------------------------------------

  state() {
    return {
      sn: this.last?.asked ?? (this.sn.value || null),
      x: this.nm.value || null,
      window: this.window.value === 'all' ? null : this.window.value,
      from: this.window.value === 'custom' ? this.from.value : null,
      to: this.window.value === 'custom' ? this.to.value : null,
      zoom: this.zoom ? this.zoom.map((v) => Math.round(v)).join(',') : null,
    };
  }

  restore(state) {
    if (state.window) this.window.value = state.window;
    if (state.from) this.from.value = state.from;
    if (state.to) this.to.value = state.to;
    this.from.parentElement.hidden = this.to.parentElement.hidden = this.window.value !== 'custom';
    this.zoom = state.zoom ? state.zoom.split(',').map(Number) : null;
    if (state.sn && state.x) this.run(state.sn, state.x, { keepZoom: true });
  }

  // The chosen window in milliseconds, or null for the whole history.
  bounds() {
    const custom = {};
    if (this.from.value) custom.from = new Date(this.from.value + (timeOptions().utc ? 'Z' : '')).getTime();
    if (this.to.value) custom.to = new Date(this.to.value + (timeOptions().utc ? 'Z' : '')).getTime();
    return windowBounds(this.window.value, Date.now(), custom);
  }

  zoomed(range) {
    if (!this.last) return;
    this.zoom = range ? range.map((s) => s * 1000) : null; // the chart's X is in seconds
    this.onStateChanged();
    this.fetch({ keepZoom: true });
  }

  // Called from a click on a stored curve as well as from the form.
  async run(sn, nm, { keepZoom = false } = {}) {
    this.sn.value = sn;
    this.nm.value = String(nm);
    if (!keepZoom) this.zoom = null;
    if (!sn || String(nm) === '') return;
    const seq = ++this.seq;
    this.info.textContent = 'Loading…';
    let axis;
    let time;
    try {
      const found = await axisOf(sn);
      axis = found ? found.axis : null;
      time = found?.time;
    } catch (e) {
      axis = undefined; // unknown: the server decides
    }
    if (seq !== this.seq) return;
    // This device's time unit for the window's bounds, known before its first answer (after
    // a reload, or coming from a device that counts in the other unit).
    if (time !== undefined && time !== null) this.sampleTime = time;
    let used = nm;
    if (axis !== undefined) {
      const check = checkX(axis, nm);
      if (!check.ok) {
        if (!axis) return this.fetchAndShow(seq, sn, nm, nm, keepZoom); // the server says what is missing
        this.last = null;
        this.plot.clear('The X value is not on this device\'s axis');
        this.info.textContent = check.message;
        this.info.dataset.kind = 'refused';
        this.onStateChanged();
        return;
      }
      used = check.used;
    }
    return this.fetchAndShow(seq, sn, nm, used, keepZoom);
  }

  async fetchAndShow(seq, sn, nm, used, keepZoom) {
    this.last = { asked: sn, sn, nm, used };
    this.onStateChanged();
    await this.fetch({ keepZoom, seq });
  }

  // Reads the curve for the window (or the zoom within it), at most two points per pixel.
  async fetch({ keepZoom = false, seq = ++this.seq } = {}) {
    const { asked, nm, used } = this.last;
    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    const started = performance.now();
    let range = this.zoom ? { from: this.zoom[0], to: this.zoom[1] } : this.bounds();
    range = boundsInDeviceUnit(range, this.sampleTime);
    const maxPoints = Math.max(200, Math.round(this.plot.width() * 2));
    let answer;
    try {
      answer = await api.curveByX(asked, String(nm), { ...(range ?? {}), max_points: maxPoints }, { signal: controller.signal });
    } catch (e) {
      if (e.name === 'AbortError' || seq !== this.seq) return;
      showError(e, 'Trend');
      this.last = null;
      this.plot.clear('No trend');
      this.info.textContent = e.message;
      return;
    }
    if (seq !== this.seq) return;
    this.answer = answer;
    this.last = { ...this.last, sn: answer.sn, fix_id: answer.fix_id };
    const name = displayName(DEVICE, answer.sn);
    if (!answer.x_values || !answer.y_values || !answer.x_values.length) {
      this.plot.clear('No frame has a value in this window');
      this.info.textContent = `${name}: no stored frame in this window has a Y1 value at X = ${used}.`;
      return;
    }
    this.sampleTime = answer.x_values[0];
    const xs = answer.x_values.map((t) => unixtimeToMs(t) / 1000);
    if (!keepZoom) this.plot.zoomRange = null;
    else if (this.zoom) this.plot.zoomRange = this.zoom.map((v) => v / 1000);
    this.plot.show([{ label: `${name} · Y1 at X = ${used}`, color: colorAt(0) }], [xs, answer.y_values]);
    const span = `${formatTime(answer.x_values[0], timeOptions())} to ${formatTime(answer.x_values.at(-1), timeOptions())}`;
    this.info.dataset.kind = 'ok';
    this.info.textContent = `${name}: ${answer.y_values.length} values at position ${answer.fix_id} ` +
      `(X = ${used} on the newest batch's axis), ${span}${answer.reduced ? ', reduced to each span\'s lowest and highest value; drag to zoom in for every point' : ''}.`;
    metrics.trendMs = performance.now() - started;
    metrics.trendPoints = answer.y_values.length;
  }

  describe() {
    const a = this.answer;
    if (!a || !this.last) return {};
    return {
      meta: [
        ['Device', aliasOf(DEVICE, a.sn) ? `${aliasOf(DEVICE, a.sn)} (${a.sn})` : a.sn],
        ['X value asked', this.last.nm], ['X value used', this.last.used], ['Axis position', a.fix_id],
        ['Series', 'Y1'],
        ['From (UTC)', formatTime(a.x_values?.[0], { utc: true, ms: true })],
        ['To (UTC)', formatTime(a.x_values?.at(-1), { utc: true, ms: true })],
        ['Reduced', a.reduced ? 'yes: lowest and highest value of each time span' : ''],
      ],
      columns: ['Unixtime1', 'Y1'],
      rows: a.x_values.map((x, i) => [x, a.y_values[i]]),
    };
  }
}
