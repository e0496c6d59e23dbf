// Reads large answers (/api/live, /api/data) off the page's thread: megabytes whose parsing
// would otherwise hold up the page's frames. Curves (datax1, datay1, datay2) go back as typed
// arrays, handed over without a copy; progress is reported as it arrives. /api/data is read
// in its binary form, where frames of a batch share one X list (the same array here too).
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

// The whole body as one Uint8Array starting at offset 0 of its own buffer.
async function readBytes(resp, id, progress) {
  if (!progress || !resp.body) return new Uint8Array(await resp.arrayBuffer());
  const total = Number(resp.headers.get('Content-Length')) || 0;
  const reader = resp.body.getReader();
  const parts = [];
  let received = 0;
  let told = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    received += value.length;
    parts.push(value);
    const now = performance.now();
    if (now - told > 50) { told = now; self.postMessage({ id, progress: [received, total] }); }
  }
  const all = new Uint8Array(received);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return all;
}

// /api/data?format=binary: a JSON header line padded to a multiple of 8 bytes, then
// little-endian doubles: every axis, then each frame's Y1 and Y2. The answer has the shape
// of the JSON one (null when nothing was found), the curves as views of the one buffer.
function parseDataBinary(bytes) {
  const nl = bytes.indexOf(10);
  if (nl < 0 || (nl + 1) % 8) throw new Error('no header line');
  const header = JSON.parse(new TextDecoder().decode(bytes.subarray(0, nl)));
  let at = nl + 1;
  const take = (n) => {
    if (at + n * 8 > bytes.length) throw new Error('answer cut short');
    const a = new Float64Array(bytes.buffer, at, n);
    at += n * 8;
    return a;
  };
  const axes = header.axes.map(take);
  const frames = header.frames.map(({ x, y1, y2, ...rest }) => ({ ...rest, datax1: axes[x], datay1: take(y1), datay2: take(y2) }));
  return frames.length ? frames : null;
}

self.onmessage = async ({ data }) => {
  const { id, url, method = 'GET', body, abort, progress, binary } = data;
  if (abort) { controllers.get(id)?.abort(); return; }
  const controller = new AbortController();
  controllers.set(id, controller);
  try {
    const init = { method, cache: 'no-store', signal: controller.signal };
    if (body !== undefined) { init.headers = { 'Content-Type': 'application/json' }; init.body = body; }
    const resp = await fetch(url, init);
    const bytes = await readBytes(resp, id, progress);
    const text = () => new TextDecoder().decode(bytes);
    if (!resp.ok) {
      self.postMessage({ id, error: { status: resp.status, statusText: resp.statusText, body: text().trim() } });
      return;
    }
    let answer;
    const transfer = [];
    try {
      if (binary) {
        answer = parseDataBinary(bytes);
        transfer.push(bytes.buffer);
      } else {
        answer = JSON.parse(text());
      }
    } catch {
      self.postMessage({ id, error: { status: resp.status, statusText: 'unreadable answer', body: text().slice(0, 300).trim() } });
      return;
    }
    if (!binary) for (const item of Array.isArray(answer) ? answer : answer?.devices ?? []) typed(item, transfer);
    self.postMessage({ id, answer }, transfer);
  } catch (e) {
    if (e.name === 'AbortError') self.postMessage({ id, aborted: true });
    else self.postMessage({ id, error: { status: 0, statusText: 'network error', body: String(e.message ?? e) } });
  } finally {
    controllers.delete(id);
  }
};
