// Latest batches of /sql_show in a compact table; a row's curves are drawn on click.
import { api } from './api.js';
import { DEVICE, PC, aliasOf } from './aliases.js';
import { wireExports } from './export.js';
import { showError } from './notify.js';
import { Plot, cleanXY, colorAt, join } from './plot.js';

const HEADER_KEYS = ['batch_counter', 'Unixtime1', 'PcMAC', 'SN', 'USBPortID', 'CHX',
  'NumChannels', 'Packagesnum', 'MType', 'OV_Mode'];

// The answer repeats a batch once per header row within the limit; those repeats stand
// next to each other and are shown as one row.
export function collapseRepeats(batches) {
  const rows = [];
  for (const b of batches) {
    const prev = rows.at(-1);
    if (prev && prev.batch.batch_counter === b.batch_counter) prev.repeats++;
    else rows.push({ batch: b, repeats: 1 });
  }
  return rows;
}

const groupsOf = (b) => [...(b.datay_groups ?? [])].sort((g, h) => g.idx - h.idx);

function named(type, id) {
  const alias = aliasOf(type, id);
  return alias ? `${alias} (${id})` : id;
}

export class BatchesView {
  constructor() {
    this.form = document.getElementById('batches-form');
    this.limit = document.getElementById('batches-limit');
    this.counter = document.getElementById('batches-counter');
    this.idx = document.getElementById('batches-idx');
    this.body = document.querySelector('#batches-table tbody');
    this.info = document.getElementById('batches-info');
    this.loaded = false;
    this.chosen = null;
    this.plot = new Plot(document.getElementById('batches-plot'), {
      xLabel: 'X', yLabel: 'Y', emptyText: 'Click a row to draw its batch',
    });
    this.form.addEventListener('submit', (e) => { e.preventDefault(); this.load(); });
    wireExports(this.plot, document.getElementById('batches-csv'), document.getElementById('batches-png'), 'batch',
      () => this.chosen ? `Batch ${this.chosen.batch_counter} · SN ${this.chosen.SN}` : 'Batch');
  }

  setActive(on) {
    if (on && !this.loaded) this.load();
  }

  async load() {
    this.loaded = true;
    let batches;
    try {
      batches = await api.sqlShow({
        limit: this.limit.value.trim(),
        batch_counter: this.counter.value.trim(),
        idx: this.idx.value.trim(),
      });
    } catch (e) {
      showError(e, 'Latest batches');
      return;
    }
    const rows = collapseRepeats(batches ?? []);
    this.render(rows);
    // Keep the drawn batch in step with the table: redraw it from the new answer, or drop it.
    const again = this.chosen && rows.find((r) => r.batch.batch_counter === this.chosen.batch_counter);
    if (again) this.draw(again.batch, this.body.querySelector(`tr[data-batch="${again.batch.batch_counter}"]`));
    else if (this.chosen) {
      this.chosen = null;
      this.plot.clear('Click a row to draw its batch');
      this.info.textContent = 'Click a row to draw that batch.';
    }
  }

  render(rows) {
    this.body.replaceChildren();
    if (!rows.length) {
      const tr = this.body.insertRow();
      const td = tr.insertCell();
      td.colSpan = 12;
      td.className = 'muted';
      td.textContent = 'No stored batch.';
      return;
    }
    for (const { batch, repeats } of rows) {
      const tr = this.body.insertRow();
      tr.tabIndex = 0;
      tr.dataset.batch = String(batch.batch_counter);
      for (const key of HEADER_KEYS) {
        const td = tr.insertCell();
        let text = String(batch[key]);
        if (key === 'SN') text = named(DEVICE, batch.SN);
        if (key === 'PcMAC') text = named(PC, batch.PcMAC);
        if (key === 'batch_counter' && repeats > 1) text += ` (${repeats} rows)`;
        td.textContent = text;
      }
      tr.insertCell().textContent = batch.datax1 ? String(batch.datax1.length) : 'none';
      const groups = tr.insertCell();
      groups.className = 'groups';
      const list = groupsOf(batch);
      groups.textContent = list.length
        ? list.map((g) => `${g.idx}: ${g.datay1.length}/${g.datay2.length}`).join('  ')
        : 'none';
      const choose = () => this.draw(batch, tr);
      tr.addEventListener('click', choose);
      tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') choose(); });
    }
  }

  // Y values stand position for position against the batch's X values.
  draw(batch, tr) {
    for (const row of this.body.rows) row.classList.toggle('chosen', row === tr);
    this.chosen = batch;
    const xs = batch.datax1 ?? [];
    const tables = [];
    const series = [];
    groupsOf(batch).forEach((g, i) => {
      const fit = (ys) => xs.map((_, k) => (k < ys.length ? ys[k] : null));
      const table = cleanXY([xs, fit(g.datay1), fit(g.datay2)]);
      if (!table[0].length) return;
      tables.push(table);
      series.push({ label: `idx ${g.idx} · Y1`, color: colorAt(i) },
        { label: `idx ${g.idx} · Y2`, color: colorAt(i), dash: [6, 3] });
    });
    if (!tables.length) {
      this.plot.clear(xs.length ? 'This batch has no data frames' : 'This batch has no X axis');
      this.info.textContent = `Batch ${batch.batch_counter}: nothing to draw.`;
      return;
    }
    this.plot.show(series, join(tables));
    this.info.textContent = `Batch ${batch.batch_counter} of ${batch.SN}: ${tables.length} frame${tables.length === 1 ? '' : 's'}.`;
  }
}
