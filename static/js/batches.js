// Latest batches: the newest batches over every device (or one), counted as batches, read
// through the tree's levels, so that a limit of 100 reads 100 batch summaries and nothing
// else. A row's batch is drawn on click from a few of its frames.
import { api } from './api.js';
import { DEVICE, PC, aliasOf, displayName } from './aliases.js';
import { wireExports } from './export.js';
import { formatTime, matchAnswers, parseKey, unixtimeToMs } from './logic.js';
import { showError } from './notify.js';
import { Plot, cleanXY, colorAt, join } from './plot.js';
import { onTimeZoneChanged, timeOptions } from './timezone.js';
import { allDevices } from './trend.js';

// Frames drawn for a batch: spread evenly from its first to its last.
const DRAWN_FRAMES = 8;

function named(type, id) {
  const alias = aliasOf(type, id);
  return alias ? `${alias} (${id})` : id;
}

export class BatchesView {
  constructor({ onWaterfall, onExportBatch }) {
    this.onWaterfall = onWaterfall;
    this.onExportBatch = onExportBatch;
    this.form = document.getElementById('batches-form');
    this.limit = document.getElementById('batches-limit');
    this.device = document.getElementById('batches-device');
    this.body = document.querySelector('#batches-table tbody');
    this.info = document.getElementById('batches-info');
    this.loaded = false;
    this.rows = [];
    this.chosen = null;
    this.plot = new Plot(document.getElementById('batches-plot'), {
      xLabel: 'X', yLabel: 'Y', emptyText: 'Click a row to draw its batch',
    });
    this.plot.describe = () => this.describe();
    this.form.addEventListener('submit', (e) => { e.preventDefault(); this.load(); });
    onTimeZoneChanged(() => this.render());
    wireExports(this.plot, document.getElementById('batches-csv'), document.getElementById('batches-png'), 'batch',
      () => this.chosen ? `Batch ${this.chosen.batch_counter} · ${displayName(DEVICE, this.chosen.sn)}` : 'Batch');
  }

  setActive(on) {
    if (on && !this.loaded) this.load();
  }

  async load() {
    this.loaded = true;
    const limit = Math.max(1, Math.min(1000, Number(this.limit.value) || 20));
    const want = this.device.value.trim().toLowerCase();
    let rows;
    try {
      const devices = (await allDevices()).filter((d) => !want || d.sn.toLowerCase().includes(want) ||
        aliasOf(DEVICE, d.sn).toLowerCase().includes(want));
      const pages = await Promise.all(devices.map((d) => api.batches(d.sn, { limit })
        .then((a) => a.batches.map((b) => ({ ...b, sn: d.sn, pc: d.pc_mac })))));
      rows = pages.flat()
        .sort((a, b) => unixtimeToMs(b.last_unixtime1) - unixtimeToMs(a.last_unixtime1) || b.batch_counter - a.batch_counter)
        .slice(0, limit);
    } catch (e) {
      showError(e, 'Latest batches');
      return;
    }
    this.rows = rows;
    this.render();
    const again = this.chosen && rows.find((r) => r.batch_counter === this.chosen.batch_counter && r.sn === this.chosen.sn);
    if (!again && this.chosen) {
      this.chosen = null;
      this.plot.clear('Click a row to draw its batch');
      this.info.textContent = 'Click a row to draw that batch.';
    }
  }

  render() {
    this.body.replaceChildren();
    if (!this.rows.length) {
      const td = this.body.insertRow().insertCell();
      td.colSpan = 7;
      td.className = 'muted';
      td.textContent = this.loaded ? 'No stored batch.' : '';
      return;
    }
    for (const b of this.rows) {
      const tr = this.body.insertRow();
      tr.tabIndex = 0;
      tr.dataset.batch = String(b.batch_counter);
      tr.dataset.sn = b.sn;
      tr.classList.toggle('chosen', this.chosen === b);
      const cell = (text, label, title) => {
        const td = tr.insertCell();
        td.textContent = text;
        td.dataset.label = label;
        if (title) td.title = title;
        return td;
      };
      cell(String(b.batch_counter), 'Batch');
      cell(named(DEVICE, b.sn), 'Device');
      cell(named(PC, b.pc), 'PC');
      cell(formatTime(b.first_unixtime1, timeOptions()), 'Start', `Unixtime1 ${b.first_unixtime1}`);
      cell(formatTime(b.last_unixtime1, timeOptions()), 'End', `Unixtime1 ${b.last_unixtime1}`);
      cell(String(b.frame_count), 'Frames');
      const actions = tr.insertCell();
      actions.dataset.label = '';
      const wf = document.createElement('button');
      wf.type = 'button';
      wf.textContent = 'Waterfall';
      wf.addEventListener('click', (e) => { e.stopPropagation(); this.onWaterfall(b.batch_counter, b.sn); });
      const ex = document.createElement('button');
      ex.type = 'button';
      ex.textContent = 'Export batch';
      ex.className = 'export-batch';
      ex.addEventListener('click', (e) => { e.stopPropagation(); this.onExportBatch(b.batch_counter, b.sn, b.pc); });
      actions.append(wf, ' ', ex);
      const choose = () => this.draw(b);
      tr.addEventListener('click', choose);
      tr.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target === tr) choose(); });
    }
  }

  async draw(b) {
    this.chosen = b;
    for (const row of this.body.rows) row.classList.toggle('chosen', row.dataset.batch === String(b.batch_counter) && row.dataset.sn === b.sn);
    let pairs;
    try {
      const { frames } = await api.frames(b.batch_counter, b.sn, { limit: 1000 });
      const data = frames.filter((f, i) => !(f.idx === 1 && frames[i + 1]?.idx === 1)); // not the axis frame
      const step = Math.max(1, (data.length - 1) / (DRAWN_FRAMES - 1));
      const picked = [...new Set(Array.from({ length: Math.min(DRAWN_FRAMES, data.length) }, (_, i) => data[Math.round(i * step)]))].filter(Boolean);
      const keys = picked.map((f) => parseKey(f.batch_id));
      pairs = keys.length ? matchAnswers(keys, await api.data(keys.map((k) => k.batchId))) : [];
    } catch (e) {
      showError(e, `Batch ${b.batch_counter}`);
      return;
    }
    if (this.chosen !== b) return;
    const tables = [];
    const series = [];
    this.drawnKeys = [];
    pairs.forEach(({ key, data }, i) => {
      const xs = data.datax1 ?? [];
      const fit = (ys) => xs.map((_, k) => (k < (ys?.length ?? 0) ? ys[k] : null));
      const table = cleanXY([xs, fit(data.datay1), fit(data.datay2)]);
      if (!table[0].length) return;
      tables.push(table);
      this.drawnKeys.push(key);
      const t = formatTime(key.unixtime, { ...timeOptions(), ms: true });
      series.push({ label: `${t} #${key.idx} · Y1`, color: colorAt(i) }, { label: `${t} #${key.idx} · Y2`, color: colorAt(i), dash: [6, 3] });
    });
    if (!tables.length) {
      this.plot.clear('This batch has no data frames to draw');
      this.info.textContent = `Batch ${b.batch_counter}: nothing to draw.`;
      return;
    }
    this.plot.show(series, tables.length === 1 ? tables[0] : join(tables));
    this.info.textContent = `Batch ${b.batch_counter} of ${displayName(DEVICE, b.sn)}: ${tables.length} of its ${b.frame_count} frames, spread from first to last.`;
  }

  describe() {
    const b = this.chosen;
    if (!b) return {};
    const columns = ['X'];
    (this.drawnKeys ?? []).forEach((_, i) => columns.push(`Frame ${i + 1} Y1`, `Frame ${i + 1} Y2`));
    return {
      meta: [['Device', named(DEVICE, b.sn)], ['PC', named(PC, b.pc)], ['Batch', b.batch_counter],
        ...(this.drawnKeys ?? []).map((k, i) => [`Frame ${i + 1}`, `idx ${k.idx}, ${formatTime(k.unixtime, { utc: true, ms: true })} (Unixtime1 ${k.unixtime})`])],
      columns,
    };
  }
}
