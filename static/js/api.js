// The server's JSON API. Every call resolves with the decoded answer or rejects with an
// ApiError carrying the status and the body text, so callers can show what the server said.

export class ApiError extends Error {
  constructor(method, path, status, statusText, body) {
    const head = status ? `${status}${statusText ? ' ' + statusText : ''}` : statusText;
    super(`${method} ${path} → ${head}${body ? ': ' + body : ''}`);
    this.name = 'ApiError';
    this.method = method;
    this.path = path;
    this.status = status;
    this.body = body;
  }
}

// signal: an AbortSignal that ends the request (the server then stops its database work);
// onProgress(received, total): called as the answer arrives (total 0 when unknown).
export async function request(path, { method = 'GET', body, signal, onProgress, raw = false } = {}) {
  const init = { method, cache: 'no-store', signal };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let resp, text;
  try {
    resp = await fetch(path, init);
    if (raw && resp.ok) return new Uint8Array(await readBody(resp, onProgress));
    text = onProgress ? new TextDecoder().decode(await readBody(resp, onProgress)) : await resp.text();
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(method, path, 0, 'network error', e.message);
  }
  if (!resp.ok) throw new ApiError(method, path, resp.status, resp.statusText, text.trim());
  // Some answers ({"status":"ok"}, {"status":"database cleared"}) come labelled text/plain,
  // so the body is read as JSON whatever its content type says.
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(method, path, resp.status, 'unreadable answer', text.slice(0, 300).trim());
  }
}

async function readBody(resp, onProgress) {
  if (!onProgress || !resp.body) return resp.arrayBuffer();
  const total = Number(resp.headers.get('Content-Length')) || 0;
  const reader = resp.body.getReader();
  const parts = [];
  let received = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    received += value.length;
    onProgress(received, total);
  }
  const out = new Uint8Array(received);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out.buffer;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    // Values go as given: the server compares sn byte for byte.
    if (v !== undefined && v !== null && String(v) !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? '?' + s : '';
}

// The answer /refresh gives while no axis frame is known: a normal state, not a failure.
export const NO_AXIS_TEXT = 'invalid data: WEBtime_x_BYPCdata.Data is nil or too short';

export function isNoAxis(err) {
  return err instanceof ApiError && err.status === 500 && err.body.startsWith(NO_AXIS_TEXT);
}

export const api = {
  refresh: () => request('/refresh'),
  sqlShow: ({ limit, batch_counter, idx } = {}) => request('/sql_show' + query({ limit, batch_counter, idx })),
  // Answers null when none of the keys names a stored frame.
  data: (batchIds, opts = {}) => request('/api/data', { method: 'POST', body: { batch_ids: batchIds }, ...opts }),
  // The same in the binary form: curves come as Float64Arrays (NaN for a missing value), frames
  // of one batch sharing one X array. Nothing to parse but a header line, so no worker.
  dataCurves: async (batchIds, opts = {}) => parseDataBinary(await request('/api/data?format=binary',
    { method: 'POST', body: { batch_ids: batchIds }, raw: true, ...opts })),
  curveByX: (sn, nm, { from, to, max_points } = {}, opts = {}) =>
    request('/api/curve_by_x' + query({ sn, nm, from, to, max_points }), opts),
  tree: () => request('/api/tree'),
  pcs: (opts) => request('/api/tree/pcs', opts),
  devices: (pc, opts) => request('/api/tree/devices' + query({ pc }), opts),
  batches: (sn, { before, limit } = {}, opts) => request('/api/tree/batches' + query({ sn, before, limit }), opts),
  frames: (batchCounter, sn, { after, limit } = {}, opts) =>
    request('/api/tree/frames' + query({ batch_counter: batchCounter, sn, after, limit }), opts),
  live: (sn) => request('/api/live' + query({ sn })),
  liveOffThread: (sn) => requestOffThread('/api/live' + query({ sn })),
  waterfall: async (params, opts = {}) => parseWaterfall(await request('/api/waterfall' + query(params), { ...opts, raw: true })),
  aliases: () => request('/api/aliases'),
  updateAlias: (deviceType, deviceId, alias) =>
    request('/api/aliases/update', { method: 'POST', body: { device_type: deviceType, device_id: deviceId, alias } }),
  clearDatabase: () => request('/api/clear_database', { method: 'POST' }),
  cleanupOrphans: () => request('/api/cleanup_orphan_batches', { method: 'POST' }),
  cleanupPreview: () => request('/api/cleanup_orphan_batches/preview'),
  storage: () => request('/api/storage'),
};

// A binary answer: a line of JSON padded to a multiple of 8 bytes, then numbers. The header,
// and the offset in `bytes.buffer` where the numbers start.
function headerLine(bytes) {
  const nl = bytes.indexOf(10);
  return { header: JSON.parse(new TextDecoder().decode(bytes.subarray(0, nl))), start: bytes.byteOffset + nl + 1 };
}

// /api/waterfall: the header, then little-endian floats.
export function parseWaterfall(bytes) {
  const { header, start } = headerLine(bytes);
  const body = bytes.buffer.slice(start, bytes.byteOffset + bytes.length);
  return { header, cells: new Float32Array(body) };
}

// /api/data?format=binary: the header, then little-endian doubles: every X list, then each
// frame's Y1 and Y2. The answer has the shape of the JSON one (null when nothing was found),
// the curves as views of the one buffer.
export function parseDataBinary(bytes) {
  const { header, start } = headerLine(bytes);
  let at = start;
  const end = bytes.byteOffset + bytes.length;
  const take = (n) => {
    if (at + n * 8 > end) throw new Error('/api/data: binary answer cut short');
    const a = new Float64Array(bytes.buffer, at, n);
    at += n * 8;
    return a;
  };
  const axes = header.axes.map(take);
  const frames = header.frames.map(({ x, y1, y2, ...rest }) => ({ ...rest, datax1: axes[x], datay1: take(y1), datay2: take(y2) }));
  return frames.length ? frames : null;
}

// Large JSON answers read and parsed by a worker (see fetch-worker.js), curves as typed
// arrays; the page's own fetch where workers are not to be had. Takes the options of request().
let worker = null;
let nextId = 0;
const waiting = new Map();
function startWorker() {
  if (worker === null) {
    try {
      worker = new Worker(new URL('./fetch-worker.js', import.meta.url));
      worker.onmessage = ({ data }) => {
        const w = waiting.get(data.id);
        if (!w) return;
        if (data.progress) { w.onProgress?.(...data.progress); return; }
        waiting.delete(data.id);
        if (data.aborted) w.reject(new DOMException('The request was cancelled', 'AbortError'));
        else if (data.error) w.reject(new ApiError(w.method, w.path, data.error.status, data.error.statusText, data.error.body));
        else w.resolve(data.answer);
      };
    } catch {
      worker = false;
    }
  }
  return worker;
}

export function requestOffThread(path, { method = 'GET', body, signal, onProgress } = {}) {
  if (startWorker() === false) return request(path, { method, body, signal, onProgress });
  if (signal?.aborted) return Promise.reject(new DOMException('The request was cancelled', 'AbortError'));
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject, path, method, onProgress });
    signal?.addEventListener('abort', () => worker.postMessage({ id, abort: true }), { once: true });
    worker.postMessage({ id, url: new URL(path, location.href).href, method,
      body: body === undefined ? undefined : JSON.stringify(body), progress: !!onProgress });
  });
}
