// One chart on the page: a uPlot instance that is built once per set of series and then only
// fed new data, so repeated updates redraw the same canvas instead of replacing it.
import uPlot from '/libs/uPlot.esm.js';
import { buildCSV } from './logic.js';

const PALETTE = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd',
  '#8c564b', '#e377c2', '#17becf', '#7f7f7f', '#bcbd22'];

export const colorAt = (i) => PALETTE[i % PALETTE.length];

const CLICK_SLOP_PX = 4;

// Wide enough for the longest tick label, so large numbers are not clipped.
function axisSize(u, values, axisIdx, cycleNum) {
  const axis = u.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  let longest = 0;
  for (const v of values ?? []) longest = Math.max(longest, String(v).length);
  return Math.max(40, Math.ceil(longest * 7 + 22));
}

// Room between X ticks for labels as long as the largest value (time stamps have 13 digits).
function tickSpace(u, axisIdx, min, max) {
  const digits = String(Math.round(Math.max(Math.abs(min), Math.abs(max)))).length;
  return Math.max(50, digits * 8 + 24);
}

// Large values (time stamps) without digit grouping, which would make them too wide.
function tickLabels(u, splits) {
  return splits.map((v) => (v === null ? '' : Math.abs(v) >= 1e6 ? String(v) : uPlot.fmtNum(v)));
}

export class Plot {
  // series: [{ label, color, dash }] for the Y series; data: [xs, ys1, ys2, ...].
  // time: X values are seconds since 1970, shown as dates and times; legend: false for small charts.
  constructor(el, { xLabel = 'X', yLabel = 'Y', height = 360, points = false, onPick = null, emptyText = 'No data',
    time = false, legend = true } = {}) {
    this.time = time;
    this.legend = legend;
    this.el = el;
    this.xLabel = xLabel;
    this.yLabel = yLabel;
    this.height = height;
    this.points = points;
    this.onPick = onPick;
    this.onDraw = null;
    // Called with [min, max] when the user zooms the X axis, null when zoomed out.
    this.onZoom = null;
    this.zoomRange = null;
    this.settingData = false;
    // () => ({ meta: [[name, value]...], columns: [...] }) for the CSV export.
    this.describe = null;
    this.series = [];
    this.u = null;
    this.focused = null;
    this.empty = document.createElement('div');
    this.empty.className = 'plot-empty';
    this.setEmptyText(emptyText);
    el.append(this.empty);
    new ResizeObserver(() => this.fit()).observe(el);
  }

  setEmptyText(text) {
    this.empty.textContent = text;
  }

  width() {
    return Math.max(this.el.clientWidth, 200);
  }

  fit() {
    if (this.u && this.el.clientWidth > 0 && this.u.width !== this.el.clientWidth) {
      this.quietly(() => this.u.setSize({ width: this.el.clientWidth, height: this.height }));
    }
  }

  sameSeries(series) {
    return series.length === this.series.length &&
      series.every((s, i) => s.label === this.series[i].label && s.color === this.series[i].color &&
        String(s.dash ?? '') === String(this.series[i].dash ?? ''));
  }

  build(series) {
    this.destroy();
    this.series = series.map((s) => ({ ...s }));
    // Axis and grid colours from the page's theme (light or dark).
    const css = getComputedStyle(document.documentElement);
    const ink = css.getPropertyValue('--ink').trim() || '#1d2330';
    const grid = css.getPropertyValue('--grid').trim() || '#0000001a';
    const axis = { stroke: ink, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
    const opts = {
      width: this.width(),
      height: this.height,
      // Room on the right for the last X tick label, which uPlot centres on the edge.
      padding: [12, 44, 0, 0],
      scales: { x: { time: this.time } },
      axes: [
        this.time ? { ...axis, label: this.xLabel } : { ...axis, label: this.xLabel, space: tickSpace, values: tickLabels },
        { ...axis, label: this.yLabel, size: axisSize },
      ],
      series: [
        { label: this.xLabel },
        ...series.map((s) => ({
          label: s.label,
          stroke: s.color,
          width: 1,
          dash: s.dash,
          spanGaps: false,
          points: { show: this.points, size: 5 },
        })),
      ],
      cursor: { focus: { prox: 16 }, drag: { x: true, y: false } },
      focus: { alpha: 0.35 },
      legend: { show: this.legend, live: true },
      hooks: {
        draw: [(u) => this.onDraw?.(u)],
        setSeries: [(u, idx, opts) => {
          if (opts && 'focus' in opts) this.focused = opts.focus ? idx : null;
        }],
        // A zoom of the user's (drag, double-click) is remembered; data updates keep it.
        setScale: [(u, key) => {
          if (key !== 'x' || this.settingData) return;
          const xs = u.data[0];
          const { min, max } = u.scales.x;
          const full = !xs?.length || (min <= xs[0] && max >= xs[xs.length - 1]);
          this.zoomRange = full ? null : [min, max];
          this.onZoom?.(this.zoomRange);
        }],
      },
    };
    this.settingData = true;
    try {
      this.u = new uPlot(opts, null, this.el);
    } finally {
      this.settingData = false;
    }
    this.empty.hidden = true;
    if (this.onPick) this.listenForPicks(this.u);
  }

  listenForPicks(u) {
    let down = null;
    u.over.addEventListener('mousedown', (e) => { down = [e.clientX, e.clientY]; });
    u.over.addEventListener('click', (e) => {
      // A drag selects a zoom range; only a click without movement picks a point.
      if (down && Math.hypot(e.clientX - down[0], e.clientY - down[1]) > CLICK_SLOP_PX) return;
      const idx = u.cursor.idx;
      if (idx === null || idx === undefined) return;
      this.onPick({ x: u.data[0][idx], idx, seriesIdx: this.focused, data: u.data });
    });
  }

  // Replaces the data; the chart is rebuilt only when the series themselves change.
  // A zoom stays while the data change; hidden series stay hidden while the series do not.
  show(series, data) {
    // Scale changes while the chart is built and fed are not the user's zoom.
    if (!this.u || !this.sameSeries(series)) this.build(series);
    this.quietly(() => {
      this.u.setData(data);
      if (this.zoomRange) this.u.setScale('x', { min: this.zoomRange[0], max: this.zoomRange[1] });
    });
  }

  // Runs chart changes at once (uPlot otherwise applies them in a microtask, and its hooks
  // fire then), marked as the page's own, so that they are not taken for a zoom of the user's.
  quietly(fn) {
    this.settingData = true;
    try {
      this.u.batch(fn);
    } finally {
      this.settingData = false;
    }
  }

  // Sets (or, with null, drops) the X range shown, as a zoom of the user's would.
  setZoom(range) {
    this.zoomRange = range && range.length === 2 && range.every(Number.isFinite) ? [...range] : null;
    if (!this.u) return;
    this.quietly(() => {
      if (this.zoomRange) this.u.setScale('x', { min: this.zoomRange[0], max: this.zoomRange[1] });
      else this.u.setData(this.u.data);
    });
  }

  // Shows or hides the Y series whose label passes `test`, without new data.
  showSeries(test, on) {
    if (!this.u) return;
    this.series.forEach((s, i) => { if (test(s)) this.u.setSeries(i + 1, { show: on }); });
  }

  hasData() {
    return !!this.u && this.u.data.length > 0 && this.u.data[0].length > 0;
  }

  clear(text) {
    this.destroy();
    if (text !== undefined) this.setEmptyText(text);
    this.empty.hidden = false;
  }

  destroy() {
    if (this.u) this.u.destroy();
    this.u = null;
    this.series = [];
    this.focused = null;
  }

  // What is plotted (shown series only), with the view's header block and column names.
  toCSV() {
    if (!this.hasData()) return null;
    const data = this.u.data;
    const about = this.describe?.() ?? {};
    const names = about.columns ?? [this.xLabel, ...this.series.map((s) => s.label)];
    const shown = [0, ...this.series.map((_, i) => i + 1).filter((i) => this.u.series[i].show)];
    if (about.rows) return buildCSV({ meta: about.meta, columns: names, rows: about.rows });
    const rows = new Array(data[0].length);
    for (let i = 0; i < data[0].length; i++) rows[i] = shown.map((j) => data[j][i]);
    return buildCSV({ meta: about.meta, columns: shown.map((j) => names[j] ?? ''), rows });
  }

  // The chart canvas on white, with a title above and the series legend below.
  toPNG(title) {
    if (!this.u) return Promise.resolve(null);
    const src = this.u.ctx.canvas;
    const ratio = src.width / this.u.width;
    const pad = 10 * ratio;
    const line = 18 * ratio;
    const font = `${12 * ratio}px system-ui, sans-serif`;
    const measure = document.createElement('canvas').getContext('2d');
    measure.font = font;

    // Lay the legend entries out in rows as wide as the chart.
    const entries = this.series
      .map((s, i) => ({ ...s, shown: this.u.series[i + 1].show }))
      .filter((s) => s.shown);
    const rows = [[]];
    let x = pad;
    for (const s of entries) {
      const w = 22 * ratio + measure.measureText(s.label).width + 14 * ratio;
      if (x + w > src.width - pad && rows.at(-1).length) { rows.push([]); x = pad; }
      rows.at(-1).push({ ...s, x });
      x += w;
    }
    const top = title ? line + pad : pad;
    const out = document.createElement('canvas');
    out.width = src.width;
    out.height = top + src.height + rows.length * line + pad;
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, out.width, out.height);
    ctx.font = font;
    ctx.textBaseline = 'middle';
    ctx.fillStyle = '#222';
    if (title) ctx.fillText(title, pad, pad + line / 2);
    ctx.drawImage(src, 0, top);
    rows.forEach((row, r) => {
      const y = top + src.height + r * line + line / 2;
      for (const s of row) {
        ctx.strokeStyle = s.color;
        ctx.lineWidth = 2 * ratio;
        ctx.setLineDash((s.dash ?? []).map((d) => d * ratio));
        ctx.beginPath();
        ctx.moveTo(s.x, y);
        ctx.lineTo(s.x + 16 * ratio, y);
        ctx.stroke();
        ctx.setLineDash([]);
        ctx.fillText(s.label, s.x + 22 * ratio, y);
      }
    });
    return new Promise((resolve) => out.toBlob(resolve, 'image/png'));
  }
}

// Drops points whose X is missing (0 or below) and puts the rest in rising X order, which
// the chart needs. cols = [xs, ys...]; Y values of null stay gaps.
export function cleanXY(cols) {
  const keep = cleanOrder(cols[0]);
  return cols.map((col) => keep.map((i) => col[i] ?? null));
}

// The positions cleanXY keeps of an X list, in the order it puts them.
export function cleanOrder(xs) {
  const keep = [];
  let sorted = true;
  for (let i = 0; i < xs.length; i++) {
    const x = xs[i];
    if (!(x > 0)) continue;
    if (keep.length && x < xs[keep.at(-1)]) sorted = false;
    keep.push(i);
  }
  if (!sorted) keep.sort((a, b) => xs[a] - xs[b]);
  return keep;
}

export const join = uPlot.join;
