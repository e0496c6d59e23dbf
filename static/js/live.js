// Live view: polls /refresh and redraws the latest X axis against both Y series in place.
import { api, isNoAxis } from './api.js';
import { DEVICE, PC, aliasOf, onAliasesChanged } from './aliases.js';
import { wireExports } from './export.js';
import { showError } from './notify.js';
import { Plot, cleanXY, colorAt } from './plot.js';

// Header fields in the order a reader scans them; keys as /refresh writes them.
const FIELDS = [
  ['SN', 'SN'], ['PcMAC', 'PC'], ['USBPortID', 'USB port'], ['CHX', 'CHX'],
  ['Batch_counter', 'Batch'], ['Unixtime1', 'Unixtime1'], ['MType', 'MType'],
  ['NumChannels', 'Channels'], ['Packagesnum', 'Package'], ['OV_Mode', 'OV mode'],
  ['commands1', 'commands1'], ['commands2', 'commands2'],
];

const WAITING_POLL_MS = 1000;

const SERIES = [
  { label: 'Y1', color: colorAt(0) },
  { label: 'Y2', color: colorAt(1) },
];

// Shared with the benchmark: when the first curve was drawn and what each redraw cost.
const metrics = (window.varnodelMetrics ??= { firstLiveCurveMs: null, liveRedrawMs: [] });

export class LiveView {
  constructor() {
    this.badge = document.getElementById('live-state');
    this.toggle = document.getElementById('live-toggle');
    this.interval = document.getElementById('live-interval');
    this.waiting = document.getElementById('live-waiting');
    this.waitingDetail = document.getElementById('live-waiting-detail');
    this.plot = new Plot(document.getElementById('live-plot'), {
      xLabel: 'X', yLabel: 'Y', emptyText: 'No live data yet',
    });
    this.plot.onDraw = () => this.drawn();
    this.fields = this.buildHeader(document.getElementById('live-header'));
    this.last = null;
    this.paused = false;
    this.active = false;
    this.inflight = false;
    this.timer = null;
    this.drawStart = null;

    this.toggle.addEventListener('click', () => this.setPaused(!this.paused));
    this.interval.addEventListener('change', () => this.schedule(0));
    onAliasesChanged(() => this.last && this.showHeader(this.last));
    wireExports(this.plot, document.getElementById('live-csv'), document.getElementById('live-png'), 'live',
      () => this.last ? `Live · SN ${this.last.SN} · batch ${this.last.Batch_counter} · Unixtime1 ${this.last.Unixtime1}` : 'Live');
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
      const snap = await api.refresh();
      if (!this.paused) this.render(snap);
    } catch (e) {
      if (!this.paused) this.fail(e);
    } finally {
      this.inflight = false;
    }
    // Each unanswered poll makes the server ask every instrument for an axis frame; while
    // waiting for one, asking once a second is plenty.
    const every = this.badge.dataset.state === 'waiting' ? Math.max(WAITING_POLL_MS, Number(this.interval.value))
      : Number(this.interval.value);
    this.schedule(Math.max(0, every - (performance.now() - started)));
  }

  setState(state, text, title = '') {
    this.badge.dataset.state = state;
    this.badge.textContent = text;
    this.badge.title = title;
  }

  fail(err) {
    if (isNoAxis(err)) {
      this.setState('waiting', 'waiting for an axis frame');
      this.waitingDetail.textContent = `(server: ${err.body})`;
      this.waiting.hidden = false;
      this.plot.clear('Waiting for an axis frame');
      return;
    }
    this.setState('error', `error ${err.status || ''}`.trim(), err.message);
    showError(err, 'Live view');
  }

  render(snap) {
    this.drawStart = performance.now();
    this.waiting.hidden = true;
    this.last = snap;
    this.showHeader(snap);
    const n = Math.min(snap.datax1.length, snap.datay1.length, snap.datay2.length);
    const xs = new Array(n), y1 = new Array(n), y2 = new Array(n);
    for (let i = 0; i < n; i++) {
      xs[i] = snap.datax1[i];
      // The server writes 0 for a point without a value; draw it as a gap, not a dip to 0.
      y1[i] = snap.datay1[i] === 0 ? null : snap.datay1[i];
      y2[i] = snap.datay2[i] === 0 ? null : snap.datay2[i];
    }
    const cols = cleanXY([xs, y1, y2]);
    this.setState('live', `live · ${new Date().toLocaleTimeString()}`, `${cols[0].length} points`);
    if (cols[0].length === 0) {
      this.drawStart = null;
      this.plot.clear('The axis has no valid X values yet');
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

  showHeader(snap) {
    for (const [key, dd] of this.fields) {
      let text = snap[key] === undefined || snap[key] === '' ? '—' : String(snap[key]);
      const alias = key === 'SN' ? aliasOf(DEVICE, snap.SN) : key === 'PcMAC' ? aliasOf(PC, snap.PcMAC) : '';
      if (alias) text = `${alias} (${snap[key]})`;
      if (dd.textContent !== text) dd.textContent = text;
    }
  }
}
