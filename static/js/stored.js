// Stored data: the device tree, and the curves of the chosen frames overlaid in one chart.
// A choice is read in one request, with progress and a cancel button; a new choice ends the
// request in flight (the server then stops reading). Curves once read are kept, so ticking
// Y1 or Y2 redraws without asking again.
import { api } from './api.js';
import { DEVICE, PC, aliasOf, displayName, onAliasesChanged, saveAlias } from './aliases.js';
import { download, stamp, wireExports } from './export.js';
import { buildCSV, formatTime, matchAnswers, parseKey } from './logic.js';
import { showError, showInfo } from './notify.js';
import { Plot, cleanOrder, colorAt, join } from './plot.js';
import { onTimeZoneChanged, timeOptions } from './timezone.js';
import { Tree } from './tree.js';

const SELECT_DEBOUNCE_MS = 120;
const REFRESH_MS = 30000;
const CACHE_LIMIT = 2000;

const metrics = (window.varnodelMetrics ??= { firstLiveCurveMs: null, liveRedrawMs: [] });

// An X list cleaned once (see cleanXY), however many frames share it: the positions kept and
// the cleaned list, which is then the same array in each of their tables.
const cleanedAxes = new WeakMap();
function cleanedAxis(xs) {
  let c = cleanedAxes.get(xs);
  if (!c) {
    const keep = cleanOrder(xs);
    c = { keep, xs: keep.map((i) => xs[i]) };
    cleanedAxes.set(xs, c);
  }
  return c;
}

// One table [xs, ys...] per frame, Y lists cut or padded to the X list's length. The lists
// may be typed arrays, NaN (or an infinity) standing for a missing value.
function frameTable(data, wantY1, wantY2) {
  const { keep, xs } = cleanedAxis(data.datax1 ?? []);
  const fit = (ys) => {
    const out = new Array(keep.length);
    const m = ys?.length ?? 0;
    for (let j = 0; j < keep.length; j++) {
      const i = keep[j];
      const v = i < m ? ys[i] : null;
      out[j] = Number.isFinite(v) ? v : null;
    }
    return out;
  };
  const cols = [xs];
  if (wantY1) cols.push(fit(data.datay1));
  if (wantY2) cols.push(fit(data.datay2));
  return cols;
}

// The tables as one [xs, ys...]: frames of one batch share their X axis, and then their Y
// lists are simply put side by side; otherwise X values are merged (uPlot's join).
function joinTables(tables) {
  if (tables.length === 1) return tables[0];
  const xs = tables[0][0];
  const same = tables.every(([x]) => x === xs || (x.length === xs.length && x.every((v, i) => v === xs[i])));
  return same ? [xs, ...tables.flatMap((t) => t.slice(1))] : join(tables);
}

const named = (type, id) => { const a = aliasOf(type, id); return a ? `${a} (${id})` : id; };

export class StoredView {
  constructor({ onTrend, onWaterfall, onStateChanged }) {
    this.onTrend = onTrend;
    this.onWaterfall = onWaterfall;
    this.onStateChanged = onStateChanged;
    this.info = document.getElementById('stored-info');
    this.count = document.getElementById('stored-count');
    this.y1 = document.getElementById('stored-y1');
    this.y2 = document.getElementById('stored-y2');
    this.progress = document.getElementById('stored-progress');
    this.cancelButton = document.getElementById('stored-cancel');
    this.loaded = false;
    this.active = false;
    this.timer = null;
    this.refreshTimer = null;
    this.inflight = null; // AbortController of the request in flight
    this.cache = new Map(); // frame key -> /api/data answer
    this.drawn = []; // frame keys drawn, in series order (two series each when both Y shown)
    this.pending = null; // state from the address, applied once the tree is there
    this.plot = new Plot(document.getElementById('stored-plot'), {
      xLabel: 'X', yLabel: 'Y', height: 420, emptyText: 'No frame chosen',
      onPick: (pick) => this.pick(pick),
    });
    this.plot.onZoom = () => this.onStateChanged();
    this.plot.describe = () => this.describe();
    this.tree = new Tree(document.getElementById('stored-tree'), {
      onSelect: (ids) => this.selectionChanged(ids),
      onRename: (type, id, alias) => this.rename(type, id, alias),
      onExportBatch: (counter, sn, pc) => this.exportBatch(counter, sn, pc),
      onWaterfall: (counter, sn) => this.onWaterfall(counter, sn),
      onError: (e, what) => showError(e, what),
    });

    document.getElementById('stored-reload').addEventListener('click', () => this.reload());
    document.getElementById('stored-clear').addEventListener('click', () => this.tree.clearSelection());
    document.getElementById('stored-filter').addEventListener('input', (e) => this.tree.setFilter(e.target.value));
    document.getElementById('stored-date').addEventListener('change', (e) => this.tree.setDay(e.target.value));
    this.cancelButton.addEventListener('click', () => this.cancel());
    for (const box of [this.y1, this.y2]) box.addEventListener('change', () => this.draw());
    onAliasesChanged(() => { this.tree.render(); if (this.drawn.length) this.draw(); });
    onTimeZoneChanged(() => { this.tree.render(); if (this.drawn.length) this.draw(); });
    wireExports(this.plot, document.getElementById('stored-csv'), document.getElementById('stored-png'), 'stored',
      () => `Stored frames (${new Set(this.drawn).size})`);
  }

  setActive(on) {
    this.active = on;
    clearInterval(this.refreshTimer);
    if (!on) return;
    if (!this.loaded) this.reload();
    // The tree follows what is being stored while the view is open.
    this.refreshTimer = setInterval(() => {
      if (!this.tree.editing) this.tree.refresh().catch((e) => showError(e, 'Device tree'));
    }, REFRESH_MS);
  }

  async reload() {
    this.loaded = true;
    const started = performance.now();
    try {
      if (this.tree.pcs) await this.tree.refresh();
      else await this.tree.loadPcs();
      if (metrics.storedTreeMs === undefined) {
        metrics.storedTreeMs = performance.now() - started;
        performance.mark('varnodel:stored-tree');
      }
      if (this.pending) { const s = this.pending; this.pending = null; this.restore(s); }
    } catch (e) {
      showError(e, 'Device tree');
    }
  }

  // --- the address -----------------------------------------------------------------

  state() {
    const zoom = this.plot.zoomRange;
    return {
      frames: this.tree.selection(),
      zoom: zoom ? zoom.map((v) => +v.toPrecision(8)) : null,
      y: this.y1.checked && this.y2.checked ? null : `${this.y1.checked ? 1 : 0}${this.y2.checked ? 1 : 0}`,
    };
  }

  restore(state) {
    if (!this.loaded || !this.tree.pcs) { this.pending = state; return; }
    if (state.y) { this.y1.checked = state.y[0] === '1'; this.y2.checked = state.y[1] === '1'; }
    const frames = state.frames ? state.frames.split(',').filter(Boolean) : [];
    if (state.zoom) this.plot.setZoom(state.zoom.split(',').map(Number));
    if (frames.length) this.tree.setSelection(frames);
  }

  async rename(type, id, alias) {
    try {
      await saveAlias(type, id, alias);
      return true;
    } catch (e) {
      showError(e, `Alias of ${id}`);
      return false;
    }
  }

  // --- loading -----------------------------------------------------------------------

  selectionChanged(ids) {
    this.count.textContent = ids.length ? `${ids.length} frame${ids.length === 1 ? '' : 's'} chosen` : '';
    this.onStateChanged();
    clearTimeout(this.timer);
    // A changed choice ends the request in flight at once. A single change is read at
    // once; changes in quick succession (ticking frame after frame) once they pause.
    this.inflight?.abort();
    const now = performance.now();
    const quick = now - (this.lastChange ?? -Infinity) < SELECT_DEBOUNCE_MS;
    this.lastChange = now;
    if (quick) this.timer = setTimeout(() => this.load(ids), SELECT_DEBOUNCE_MS);
    else this.load(ids);
  }

  cancel() {
    if (!this.inflight) return;
    this.inflight.abort();
    this.info.textContent = 'Loading cancelled.';
  }

  setProgress(on, received = 0, total = 0) {
    this.progress.hidden = !on;
    this.cancelButton.hidden = !on;
    if (!on) return;
    if (total) this.progress.value = received / total;
    else this.progress.removeAttribute('value');
    this.progress.title = `${(received / 1048576).toFixed(1)} MB received`;
  }

  async load(ids) {
    this.wanted = ids;
    const missing = ids.filter((k) => !this.cache.has(k));
    if (!missing.length) { this.draw(); return; }
    const controller = new AbortController();
    this.inflight = controller;
    const started = performance.now();
    this.setProgress(true);
    this.info.textContent = `Loading ${missing.length} frame${missing.length === 1 ? '' : 's'}…`;
    try {
      const answers = await api.dataCurves(missing, {
        signal: controller.signal,
        onProgress: (got, total) => { if (this.inflight === controller) this.setProgress(true, got, total); },
      });
      for (const { key, data } of matchAnswers(missing.map(parseKey), answers)) this.cache.set(key.batchId, data);
      for (const k of missing) if (!this.cache.has(k)) this.cache.set(k, null); // not stored (any more)
      this.trimCache(ids);
    } catch (e) {
      if (e.name === 'AbortError') return;
      showError(e, 'Stored curves');
      return;
    } finally {
      if (this.inflight === controller) { this.inflight = null; this.setProgress(false); }
    }
    if (this.wanted !== ids) return;
    metrics.storedLoadMs = performance.now() - started;
    this.draw();
    metrics.storedLoadFrames = missing.length;
  }

  trimCache(keep) {
    if (this.cache.size <= CACHE_LIMIT) return;
    const wanted = new Set(keep);
    for (const k of this.cache.keys()) {
      if (this.cache.size <= CACHE_LIMIT) break;
      if (!wanted.has(k)) this.cache.delete(k);
    }
  }

  // --- drawing -----------------------------------------------------------------------

  draw() {
    const ids = this.wanted ?? [];
    const started = performance.now();
    const tables = [];
    const series = [];
    this.drawn = [];
    this.columns = ['X'];
    if (!ids.length) {
      this.plot.clear('No frame chosen');
      this.info.textContent = 'Choose frames in the tree to draw their stored curves.';
      return;
    }
    const wanted = [[this.y1.checked, 'Y1', undefined], [this.y2.checked, 'Y2', [6, 3]]].filter((w) => w[0]);
    let found = 0;
    ids.forEach((id) => {
      const data = this.cache.get(id);
      if (!data) return;
      found++;
      const key = parseKey(id);
      const table = frameTable(data, this.y1.checked, this.y2.checked);
      if (table[0].length === 0 || table.length < 2) return;
      tables.push(table);
      const i = tables.length - 1;
      const base = `${displayName(DEVICE, key.sn)} · ${formatTime(key.unixtime, { ...timeOptions(), ms: true })} #${key.idx}`;
      for (const [, name, dash] of wanted) {
        series.push({ label: `${base} · ${name}`, color: colorAt(i), dash });
        this.columns.push(`Frame ${i + 1} ${name}`);
        this.drawn.push(id);
      }
    });
    const missing = ids.length - found;
    const notes = [];
    if (missing) notes.push(`${missing} of ${ids.length} chosen frames are not stored (any more).`);
    if (!tables.length) {
      this.drawn = [];
      this.plot.clear(found ? (wanted.length ? 'The chosen frames hold no values to draw' : 'Tick Y1 or Y2 to draw')
        : 'None of the chosen frames was found');
      this.info.textContent = notes.join(' ') || (wanted.length ? 'Nothing to draw.' : 'Tick Y1 or Y2 to draw.');
      return;
    }
    this.plot.show(series, joinTables(tables));
    notes.unshift(`${tables.length} frame${tables.length === 1 ? '' : 's'} drawn. Click a point to follow its X value over time; drag to zoom, double-click to reset.`);
    this.info.textContent = notes.join(' ');
    metrics.storedDrawMs = performance.now() - started;
    this.onStateChanged();
  }

  describe() {
    const keys = [...new Set(this.drawn)].map(parseKey);
    const meta = [['Exported', `${formatTime(Date.now(), { utc: true })}`]];
    keys.forEach((k, i) => {
      meta.push([`Frame ${i + 1}`, `device ${named(DEVICE, k.sn)}, batch ${k.batch}, idx ${k.idx}, ` +
        `${formatTime(k.unixtime, { utc: true, ms: true })} (Unixtime1 ${k.unixtime})`]);
    });
    const columns = this.columns;
    return { meta, columns };
  }

  // Every frame of a batch in one CSV: one line per point, the frame's time and idx beside it.
  async exportBatch(counter, sn, pc) {
    try {
      showInfo(`Reading batch ${counter} of ${sn}…`);
      const frames = (await this.tree.loadFrames(counter, sn, { all: true })).filter((f) => !f.axis);
      const answers = frames.length ? await api.data(frames.map((f) => f.batch_id)) : [];
      const pairs = matchAnswers(frames.map((f) => parseKey(f.batch_id)), answers);
      const rows = [];
      for (const { key, data } of pairs) {
        const xs = data.datax1 ?? [];
        const t = formatTime(key.unixtime, { utc: true, ms: true });
        for (let i = 0; i < xs.length; i++) {
          if (!(xs[i] > 0)) continue;
          rows.push([t, key.unixtime, key.idx, xs[i], data.datay1?.[i] ?? '', data.datay2?.[i] ?? '']);
        }
      }
      const first = pairs[0]?.key.unixtime;
      const last = pairs.at(-1)?.key.unixtime;
      const csv = buildCSV({
        meta: [
          ['Device', named(DEVICE, sn)], ['PC', named(PC, pc)], ['Batch', counter],
          ['Frames', pairs.length],
          ['First frame', first ? formatTime(first, { utc: true, ms: true }) : ''],
          ['Last frame', last ? formatTime(last, { utc: true, ms: true }) : ''],
          ['Channel', pairs[0]?.data.CHX ?? ''],
        ],
        columns: ['Time (UTC)', 'Unixtime1', 'idx', 'X', 'Y1', 'Y2'],
        rows,
      });
      download(new Blob([csv], { type: 'text/csv' }), `varnodel-batch-${counter}-${sn}-${stamp()}.csv`);
    } catch (e) {
      showError(e, `Export of batch ${counter}`);
    }
  }

  // The device whose curve was clicked (the highlighted one, else the first with a value there).
  pick({ x, idx, seriesIdx, data }) {
    let s = seriesIdx;
    if (!s) {
      s = 1;
      while (s < data.length && (data[s][idx] === null || data[s][idx] === undefined)) s++;
      if (s === data.length) s = 1;
    }
    const id = this.drawn[s - 1];
    if (id && x !== null && x !== undefined) this.onTrend(parseKey(id).sn, x);
  }
}
