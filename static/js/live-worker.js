// Reads /api/live off the page's thread: the answer for twenty devices is megabytes of JSON,
// whose parsing would otherwise hold up the page's frames. The curves go back as typed
// arrays, handed over without a copy.
const SERIES = ['datax1', 'datay1', 'datay2'];

self.onmessage = async ({ data: { id, url } }) => {
  try {
    const resp = await fetch(url, { cache: 'no-store' });
    const text = await resp.text();
    if (!resp.ok) {
      self.postMessage({ id, error: { status: resp.status, statusText: resp.statusText, body: text.trim() } });
      return;
    }
    const answer = JSON.parse(text);
    const transfer = [];
    for (const d of answer.devices ?? []) {
      for (const key of SERIES) {
        if (!Array.isArray(d[key])) continue;
        const a = Float64Array.from(d[key], (v) => (v === null ? NaN : v));
        d[key] = a;
        transfer.push(a.buffer);
      }
    }
    self.postMessage({ id, answer }, transfer);
  } catch (e) {
    self.postMessage({ id, error: { status: 0, statusText: 'network error', body: String(e.message ?? e) } });
  }
};
