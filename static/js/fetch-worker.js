// Reads large JSON answers (/api/live) off the page's thread: megabytes of JSON
// whose parsing would otherwise hold up the page's frames. Curves (datax1, datay1, datay2)
// go back as typed arrays, handed over without a copy; progress is reported as it arrives.
const SERIES = ['datax1', 'datay1', 'datay2'];
const controllers = new Map();

function typed(item, transfer) {
  for (const key of SERIES) {
    const list = item[key];
    if (!Array.isArray(list)) continue;
    const a = new Float64Array(list.length);
    for (let i = 0; i < list.length; i++) {
      const v = list[i];
      a[i] = v === null ? NaN : v;
    }
    item[key] = a;
    transfer.push(a.buffer);
  }
}

async function readText(resp, id, progress) {
  if (!progress || !resp.body) return resp.text();
  const total = Number(resp.headers.get('Content-Length')) || 0;
  const reader = resp.body.getReader();
  const decoder = new TextDecoder();
  const parts = [];
  let received = 0;
  let told = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    received += value.length;
    parts.push(decoder.decode(value, { stream: true }));
    const now = performance.now();
    if (now - told > 50) { told = now; self.postMessage({ id, progress: [received, total] }); }
  }
  parts.push(decoder.decode());
  return parts.join('');
}

self.onmessage = async ({ data }) => {
  const { id, url, method = 'GET', body, abort, progress } = data;
  if (abort) { controllers.get(id)?.abort(); return; }
  const controller = new AbortController();
  controllers.set(id, controller);
  try {
    const init = { method, cache: 'no-store', signal: controller.signal };
    if (body !== undefined) { init.headers = { 'Content-Type': 'application/json' }; init.body = body; }
    const resp = await fetch(url, init);
    const text = await readText(resp, id, progress);
    if (!resp.ok) {
      self.postMessage({ id, error: { status: resp.status, statusText: resp.statusText, body: text.trim() } });
      return;
    }
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      self.postMessage({ id, error: { status: resp.status, statusText: 'unreadable answer', body: text.slice(0, 300).trim() } });
      return;
    }
    const transfer = [];
    for (const item of Array.isArray(answer) ? answer : answer?.devices ?? []) typed(item, transfer);
    self.postMessage({ id, answer }, transfer);
  } catch (e) {
    if (e.name === 'AbortError') self.postMessage({ id, aborted: true });
    else self.postMessage({ id, error: { status: 0, statusText: 'network error', body: String(e.message ?? e) } });
  } finally {
    controllers.delete(id);
  }
};
