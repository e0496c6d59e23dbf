// Stored data: the device tree, and the curves of the chosen frames overlaid in one chart.
import { api } from './api.js';
import { DEVICE, displayName, onAliasesChanged, saveAlias } from './aliases.js';
import { wireExports } from './export.js';
import { showError } from './notify.js';
import { Plot, cleanXY, colorAt, join } from './plot.js';
import { Tree } from './tree.js';
import { loadTree, onTreeChanged, parseKey } from './treestore.js';

const SELECT_DEBOUNCE_MS = 120;

// /api/data leaves out keys whose frame is not found and keeps the order of the rest, so each
// answer belongs to the next requested key with the same batch and time stamp.
export function matchAnswers(keys, answers) {
  const pairs = [];
  let k = 0;
  for (const a of answers ?? []) {
    while (k < keys.length &&
      !(Number(keys[k].batch) === a.batch_counter && Number(keys[k].unixtime) === a.unixtime1)) k++;
    if (k === keys.length) break;
    pairs.push({ key: keys[k], data: a });
    k++;
  }
  return pairs;
}

// One table [xs, ys...] per frame, Y lists cut or padded to the X list's length.
function frameTable(data, wantY1, wantY2) {
  const xs = data.datax1;
  const cols = [xs];
  const fit = (ys) => xs.map((_, i) => (i < ys.length ? ys[i] : null));
  if (wantY1) cols.push(fit(data.datay1));
  if (wantY2) cols.push(fit(data.datay2));
  return cleanXY(cols);
}

export class StoredView {
  constructor({ onTrend }) {
    this.onTrend = onTrend;
    this.info = document.getElementById('stored-info');
    this.count = document.getElementById('stored-count');
    this.y1 = document.getElementById('stored-y1');
    this.y2 = document.getElementById('stored-y2');
    this.loaded = false;
    this.seq = 0;
    this.timer = null;
    this.frames = []; // the frame behind each plotted series, in series order
    this.plot = new Plot(document.getElementById('stored-plot'), {
      xLabel: 'X', yLabel: 'Y', height: 420, emptyText: 'No frame chosen',
      onPick: (pick) => this.pick(pick),
    });
    this.tree = new Tree(document.getElementById('stored-tree'), {
      onSelect: (ids) => this.selectionChanged(ids),
      onRename: (type, id, alias) => this.rename(type, id, alias),
    });

    document.getElementById('stored-reload').addEventListener('click', () => this.reload());
    document.getElementById('stored-clear').addEventListener('click', () => this.tree.clearSelection());
    document.getElementById('stored-filter').addEventListener('input', (e) => this.tree.setFilter(e.target.value));
    for (const box of [this.y1, this.y2]) box.addEventListener('change', () => this.selectionChanged(this.tree.selection()));
    onTreeChanged((roots) => this.tree.setData(roots));
    onAliasesChanged(() => {
      this.tree.setData(this.tree.roots);
      if (this.frames.length) this.selectionChanged(this.tree.selection());
    });
    wireExports(this.plot, document.getElementById('stored-csv'), document.getElementById('stored-png'), 'stored',
      () => `Stored frames (${this.frames.length})`);
  }

  setActive(on) {
    if (on && !this.loaded) this.reload();
  }

  async reload() {
    this.loaded = true;
    try {
      await loadTree();
    } catch (e) {
      showError(e, 'Device tree');
    }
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

  selectionChanged(ids) {
    this.count.textContent = ids.length ? `${ids.length} frame${ids.length === 1 ? '' : 's'} chosen` : '';
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.load(ids), SELECT_DEBOUNCE_MS);
  }

  async load(ids) {
    const seq = ++this.seq;
    if (!ids.length) {
      this.frames = [];
      this.plot.clear('No frame chosen');
      this.info.textContent = 'Choose frames in the tree to draw their stored curves.';
      return;
    }
    let answers;
    try {
      answers = await api.data(ids);
    } catch (e) {
      showError(e, 'Stored curves');
      return;
    }
    if (seq !== this.seq) return; // a newer choice is already on its way
    const keys = ids.map(parseKey);
    const pairs = matchAnswers(keys, answers);
    this.draw(pairs, keys.length);
  }

  draw(pairs, asked) {
    const tables = [];
    const series = [];
    this.frames = [];
    const wanted = [[this.y1.checked, 'Y1', undefined], [this.y2.checked, 'Y2', [6, 3]]].filter((w) => w[0]);
    pairs.forEach(({ key, data }, i) => {
      const table = frameTable(data, this.y1.checked, this.y2.checked);
      if (table[0].length === 0 || table.length < 2) return;
      tables.push(table);
      const base = `${displayName(DEVICE, key.sn)} · batch ${key.batch} · t ${key.unixtime} #${key.idx}`;
      for (const [, name, dash] of wanted) {
        series.push({ label: `${base} · ${name}`, color: colorAt(i), dash });
        this.frames.push(key);
      }
    });
    const missing = asked - pairs.length;
    const notes = [];
    if (missing) notes.push(`${missing} of ${asked} chosen frames are not stored (any more).`);
    if (!tables.length) {
      this.frames = [];
      this.plot.clear(pairs.length ? 'The chosen frames hold no values to draw' : 'None of the chosen frames was found');
      this.info.textContent = notes.join(' ') || (wanted.length ? 'Nothing to draw.' : 'Tick Y1 or Y2 to draw.');
      return;
    }
    this.plot.show(series, join(tables));
    notes.unshift(`${tables.length} frame${tables.length === 1 ? '' : 's'} drawn. Click a point to follow its X value over time; drag to zoom, double-click to reset.`);
    this.info.textContent = notes.join(' ');
  }

  // The device whose curve was clicked (the highlighted one, else the first with a value there).
  pick({ x, idx, seriesIdx, data }) {
    let s = seriesIdx;
    if (!s) {
      s = 1;
      while (s < data.length && (data[s][idx] === null || data[s][idx] === undefined)) s++;
      if (s === data.length) s = 1;
    }
    const frame = this.frames[s - 1];
    if (frame && x !== null && x !== undefined) this.onTrend(frame.sn, x);
  }
}
