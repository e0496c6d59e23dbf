// Downloads of what a view has plotted: the data as CSV, the chart as PNG.
import { showError, showInfo } from './notify.js';

export function stamp() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

export function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Wires a view's CSV and PNG buttons to its plot.
export function wireExports(plot, csvButton, pngButton, name, title) {
  csvButton.addEventListener('click', () => {
    const csv = plot.toCSV();
    if (!csv) { showInfo('Nothing is plotted yet.'); return; }
    download(new Blob([csv], { type: 'text/csv' }), `varnodel-${name}-${stamp()}.csv`);
  });
  pngButton.addEventListener('click', async () => {
    try {
      const blob = await plot.toPNG(typeof title === 'function' ? title() : title);
      if (!blob) { showInfo('Nothing is plotted yet.'); return; }
      download(blob, `varnodel-${name}-${stamp()}.png`);
    } catch (e) {
      showError(e, 'PNG export');
    }
  });
}
