// Waterfall: the frames of one batch over time as a heat map (X across, time downwards), with
// a colour scale, a cursor that reads X, time and value, and a click that opens that frame's
// curve. The server reduces the matrix to about the canvas's size, so a batch of any length
// costs one request of a few megabytes at most.
import { api } from './api.js';
import { DEVICE, displayName } from './aliases.js';
import { download, stamp } from './export.js';
import { colourAt, formatTime } from './logic.js';
import { showError, showInfo } from './notify.js';
import { onTimeZoneChanged, timeOptions } from './timezone.js';

const metrics = (window.varnodelMetrics ??= { firstLiveCurveMs: null, liveRedrawMs: [] });

const M = { left: 150, top: 26, right: 80, bottom: 8 };
const LUT = Array.from({ length: 256 }, (_, i) => colourAt(i / 255));

const num = (v) => (v === null || v === undefined ? '—' : Math.abs(v) >= 1e5 || (Math.abs(v) < 1e-3 && v !== 0) ? v.toExponential(3) : String(+v.toPrecision(6)));

export class WaterfallView {
  constructor({ onOpenFrame, onStateChanged }) {
    this.onOpenFrame = onOpenFrame;
    this.onStateChanged = onStateChanged;
    this.form = document.getElementById('wf-form');
    this.snInput = document.getElementById('wf-sn');
    this.batchInput = document.getElementById('wf-batch');
    this.series = document.getElementById('wf-series');
    this.canvas = document.getElementById('wf-canvas');
    this.readout = document.getElementById('wf-readout');
    this.info = document.getElementById('wf-info');
    this.data = null;
    this.controller = null;
    this.form.addEventListener('submit', (e) => { e.preventDefault(); this.load(); });
    this.series.addEventListener('change', () => { if (this.data) this.load(); });
    this.canvas.addEventListener('mousemove', (e) => this.hover(e));
    this.canvas.addEventListener('mouseleave', () => { this.readout.textContent = ''; });
    this.canvas.addEventListener('click', (e) => this.click(e));
    document.getElementById('wf-png').addEventListener('click', () => this.png());
    onTimeZoneChanged(() => this.draw());
    new ResizeObserver(() => this.draw()).observe(this.canvas.parentElement);
  }

  setActive() {}

  state() {
    return { sn: this.snInput.value || null, batch: this.batchInput.value || null, series: this.series.value === 'y1' ? null : this.series.value };
  }

  restore(state) {
    if (state.series) this.series.value = state.series;
    if (state.sn && state.batch) this.open(state.batch, state.sn);
  }

  open(counter, sn) {
    this.snInput.value = sn;
    this.batchInput.value = String(counter);
    this.load();
  }

  async load() {
    const sn = this.snInput.value.trim();
    const counter = this.batchInput.value.trim();
    if (!sn || !counter) return;
    this.onStateChanged();
    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    const started = performance.now();
    const box = this.canvas.parentElement;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.min(4096, Math.max(64, Math.round((box.clientWidth - M.left - M.right) * ratio)));
    const height = Math.min(4096, Math.max(64, Math.round(600 * ratio)));
    this.info.textContent = `Loading batch ${counter} of ${displayName(DEVICE, sn)}…`;
    try {
      this.data = await api.waterfall({ batch_counter: counter, sn, series: this.series.value, width, height },
        { signal: controller.signal });
    } catch (e) {
      if (e.name === 'AbortError') return;
      this.data = null;
      this.draw();
      this.info.textContent = e.body ? `${e.body}.` : e.message;
      showError(e, 'Waterfall');
      return;
    } finally {
      if (this.controller === controller) this.controller = null;
    }
    metrics.waterfallFetchMs = performance.now() - started;
    this.image = this.heatImage();
    this.draw();
    const h = this.data.header;
    this.info.textContent = `Batch ${h.batch_counter} of ${displayName(DEVICE, h.sn)}: ${h.frames} frames × ${h.positions} X positions` +
      `${h.reduced ? `, shown as ${h.rows} × ${h.cols} cells (each the highest of its values)` : ''}, ${h.series.toUpperCase()} from ${num(h.vmin)} to ${num(h.vmax)}. ` +
      'Point at a cell to read it; click to open that frame\'s curve.';
    metrics.waterfallMs = performance.now() - started;
    metrics.waterfallFrames = h.frames;
  }

  // The matrix as an image, one pixel per cell; with two planes the maxima are shown.
  heatImage() {
    const { header: h, cells } = this.data;
    const img = new ImageData(h.cols, h.rows);
    const plane = h.planes === 2 ? h.rows * h.cols : 0;
    const span = h.vmax - h.vmin || 1;
    const px = img.data;
    for (let i = 0, n = h.rows * h.cols; i < n; i++) {
      const v = cells[plane + i];
      const o = i * 4;
      if (Number.isNaN(v)) { px[o + 3] = 0; continue; }
      const c = LUT[Math.max(0, Math.min(255, Math.round(((v - h.vmin) / span) * 255)))];
      px[o] = c[0]; px[o + 1] = c[1]; px[o + 2] = c[2]; px[o + 3] = 255;
    }
    const off = document.createElement('canvas');
    off.width = h.cols;
    off.height = h.rows;
    off.getContext('2d').putImageData(img, 0, 0);
    return off;
  }

  draw() {
    const box = this.canvas.parentElement;
    const ratio = window.devicePixelRatio || 1;
    const cssW = Math.max(300, box.clientWidth);
    const cssH = 640;
    this.canvas.style.width = `${cssW}px`;
    this.canvas.style.height = `${cssH}px`;
    this.canvas.width = Math.round(cssW * ratio);
    this.canvas.height = Math.round(cssH * ratio);
    const ctx = this.canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const style = getComputedStyle(document.body);
    ctx.clearRect(0, 0, cssW, cssH);
    this.plotArea = { x: M.left, y: M.top, w: cssW - M.left - M.right, h: cssH - M.top - M.bottom };
    if (!this.data) return;
    const { header: h } = this.data;
    const a = this.plotArea;
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(this.image, a.x, a.y, a.w, a.h);
    ctx.fillStyle = style.color;
    ctx.font = '12px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    // X along the top.
    ctx.textAlign = 'center';
    for (let k = 0; k <= 5; k++) {
      const c = Math.min(h.cols - 1, Math.round((k / 5) * (h.cols - 1)));
      const x = h.x_lo[c];
      if (x !== null) ctx.fillText(num(x), a.x + ((c + 0.5) / h.cols) * a.w, a.y - 12);
    }
    // Time down the left.
    ctx.textAlign = 'right';
    const labels = Math.min(h.rows, Math.floor(a.h / 40));
    for (let k = 0; k <= labels; k++) {
      const r = Math.min(h.rows - 1, Math.round((k / Math.max(labels, 1)) * (h.rows - 1)));
      ctx.fillText(formatTime(h.t_lo[r], timeOptions()).replace(' UTC', ''), a.x - 6, a.y + ((r + 0.5) / h.rows) * a.h);
    }
    // The colour scale on the right.
    const sx = a.x + a.w + 14;
    for (let y = 0; y < a.h; y++) {
      const c = colourAt(1 - y / a.h);
      ctx.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
      ctx.fillRect(sx, a.y + y, 14, 1);
    }
    ctx.fillStyle = style.color;
    ctx.textAlign = 'left';
    ctx.fillText(num(h.vmax), sx + 18, a.y + 6);
    ctx.fillText(num((h.vmax + h.vmin) / 2), sx + 18, a.y + a.h / 2);
    ctx.fillText(num(h.vmin), sx + 18, a.y + a.h - 6);
  }

  cellAt(e) {
    if (!this.data || !this.plotArea) return null;
    const rect = this.canvas.getBoundingClientRect();
    const x = e.clientX - rect.left - this.plotArea.x;
    const y = e.clientY - rect.top - this.plotArea.y;
    if (x < 0 || y < 0 || x >= this.plotArea.w || y >= this.plotArea.h) return null;
    const h = this.data.header;
    const col = Math.floor((x / this.plotArea.w) * h.cols);
    const row = Math.floor((y / this.plotArea.h) * h.rows);
    return { row, col };
  }

  hover(e) {
    const cell = this.cellAt(e);
    if (!cell) { this.readout.textContent = ''; return; }
    const { header: h, cells } = this.data;
    const i = cell.row * h.cols + cell.col;
    const lo = cells[i];
    const hi = h.planes === 2 ? cells[h.rows * h.cols + i] : lo;
    const x = h.x_lo[cell.col] === h.x_hi[cell.col] ? num(h.x_lo[cell.col]) : `${num(h.x_lo[cell.col])} to ${num(h.x_hi[cell.col])}`;
    const t = formatTime(h.t_lo[cell.row], { ...timeOptions(), ms: true });
    const v = Number.isNaN(lo) ? 'no value' : lo === hi ? num(lo) : `${num(lo)} to ${num(hi)}`;
    this.readout.textContent = `X ${x} · ${t} · ${h.series.toUpperCase()} ${v}`;
    this.canvas.style.cursor = 'pointer';
  }

  click(e) {
    const cell = this.cellAt(e);
    if (!cell) return;
    const h = this.data.header;
    this.onOpenFrame(`${h.batch_counter}|${h.sn}|${h.idx[cell.row]}|${h.t_lo[cell.row]}`);
  }

  png() {
    if (!this.data) { showInfo('Nothing is drawn yet.'); return; }
    this.canvas.toBlob((blob) => {
      if (blob) download(blob, `varnodel-waterfall-${this.data.header.batch_counter}-${stamp()}.png`);
      else showError('The picture could not be made', 'PNG export');
    }, 'image/png');
  }
}
