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

export async function request(path, { method = 'GET', body } = {}) {
  const init = { method, cache: 'no-store' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let resp, text;
  try {
    resp = await fetch(path, init);
    text = await resp.text();
  } catch (e) {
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
  data: (batchIds) => request('/api/data', { method: 'POST', body: { batch_ids: batchIds } }),
  curveByX: (sn, nm) => request('/api/curve_by_x' + query({ sn, nm })),
  tree: () => request('/api/tree'),
  aliases: () => request('/api/aliases'),
  updateAlias: (deviceType, deviceId, alias) =>
    request('/api/aliases/update', { method: 'POST', body: { device_type: deviceType, device_id: deviceId, alias } }),
  clearDatabase: () => request('/api/clear_database', { method: 'POST' }),
  cleanupOrphans: () => request('/api/cleanup_orphan_batches', { method: 'POST' }),
  storage: () => request('/api/storage'),
};
