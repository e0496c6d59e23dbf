// The page's logic that needs no DOM: matching answers to requests, building CSV, reading and writing times, reducing series, the address's state. Kept
// apart so that it runs (and is tested) under Node as well as in the browser.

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

// A frame key "batch_counter|sn|idx|unixtime", split into its parts. The numbers stay text:
// they may exceed what a JavaScript number holds exactly.
export function parseKey(batchId) {
  const [batch, sn, idx, unixtime] = batchId.split('|');
  return { batchId, batch, sn, idx, unixtime };
}

// --- CSV ------------------------------------------------------------------------------

export function csvField(v) {
  const s = v === null || v === undefined ? '' : String(v);
  // A leading # is quoted too, so that no data line reads as a line of the header block.
  return /[",\n\r]/.test(s) || s.startsWith('#') ? `"${s.replaceAll('"', '""')}"` : s;
}

// A CSV file a report can take as it is: a block of "# name: value" lines saying what the
// numbers are (a spreadsheet shows them as text, a reader skips lines starting with #), one
// line of plain column names, then the rows. columns: [name...]; rows: [[value...]...].
export function buildCSV({ meta = [], columns, rows }) {
  const lines = [];
  for (const [name, value] of meta) {
    if (value === undefined || value === null || value === '') continue;
    lines.push(`# ${name}: ${String(value).replace(/[\r\n]+/g, ' ')}`);
  }
  lines.push(columns.map(csvField).join(','));
  for (const row of rows) lines.push(row.map(csvField).join(','));
  return lines.join('\r\n') + '\r\n';
}

// Reads back what buildCSV wrote: { meta: Map, columns, rows } (rows as text).
export function parseCSV(text) {
  const meta = new Map();
  const data = [];
  for (const line of text.split(/\r?\n/)) {
    if (!line) continue;
    const m = /^# ([^:]+): (.*)$/.exec(line);
    if (m && !data.length) meta.set(m[1], m[2]);
    else data.push(splitCSVLine(line));
  }
  return { meta, columns: data[0] ?? [], rows: data.slice(1) };
}

function splitCSVLine(line) {
  const out = [];
  let i = 0;
  for (;;) {
    if (line[i] === '"') {
      let s = '';
      i++;
      for (;;) {
        const q = line.indexOf('"', i);
        if (q < 0) { s += line.slice(i); i = line.length; break; }
        s += line.slice(i, q);
        if (line[q + 1] === '"') { s += '"'; i = q + 2; } else { i = q + 1; break; }
      }
      out.push(s);
    } else {
      const c = line.indexOf(',', i);
      out.push(line.slice(i, c < 0 ? line.length : c));
      i = c < 0 ? line.length : c;
    }
    if (i >= line.length) return out;
    i++; // the comma
  }
}

// --- time ----------------------------------------------------------------------------

// Instruments send Unixtime1 in milliseconds (13 digits) or seconds (10 digits); anything
// with 12 or more digits is read as milliseconds. Answers a millisecond count, or null.
export function unixtimeToMs(value) {
  if (value === null || value === undefined || value === '') return null;
  const n = Number(value);
  if (!Number.isFinite(n)) return null;
  return Math.abs(n) >= 1e11 ? n : n * 1000;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// "2026-12-15 16:07:18" in local time or UTC ("… UTC"); seconds kept, milliseconds only
// when asked for.
export function formatTime(value, { utc = false, ms = false } = {}) {
  const t = unixtimeToMs(value);
  if (t === null) return '—';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return String(value);
  const get = utc
    ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds(), d.getUTCMilliseconds()]
    : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds()];
  const [y, mo, da, h, mi, s, milli] = get;
  let text = `${y}-${pad(mo)}-${pad(da)} ${pad(h)}:${pad(mi)}:${pad(s)}`;
  if (ms) text += `.${pad(milli, 3)}`;
  return utc ? `${text} UTC` : text;
}

// A span of two time stamps, the second without its date when it falls on the same day.
export function formatSpan(a, b, opts = {}) {
  const first = formatTime(a, opts);
  const last = formatTime(b, opts);
  if (first === last) return first;
  const sameDay = first.slice(0, 10) === last.slice(0, 10);
  return `${first} – ${sameDay ? last.slice(11) : last}`;
}

// "3 s", "4 min", "2 h", "5 d": how long ago something happened.
export function formatAge(ms) {
  if (!(ms >= 0)) return '—';
  const s = ms / 1000;
  if (s < 1) return 'now';
  if (s < 60) return `${Math.floor(s)} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return `${Math.floor(s / 86400)} d`;
}

export const WINDOWS = { hour: 3600e3, day: 86400e3, week: 7 * 86400e3 };

// The time window [from, to] in milliseconds ending at `now` (or a custom one), or null for
// the whole history.
export function windowBounds(name, now, custom = {}) {
  if (name in WINDOWS) return { from: now - WINDOWS[name], to: now };
  if (name === 'custom' && (custom.from !== undefined || custom.to !== undefined)) {
    return { from: custom.from ?? null, to: custom.to ?? null };
  }
  return null;
}

// Bounds in the unit a device uses for Unixtime1 (seconds when its stamps have 10 digits).
export function boundsInDeviceUnit(bounds, sampleUnixtime) {
  if (!bounds) return null;
  const seconds = sampleUnixtime !== undefined && sampleUnixtime !== null && Math.abs(Number(sampleUnixtime)) < 1e11;
  const conv = (v) => (v === null || v === undefined ? null : seconds ? Math.floor(v / 1000) : Math.round(v));
  return { from: conv(bounds.from), to: conv(bounds.to) };
}

// --- series --------------------------------------------------------------------------

// At most maxPoints points of (xs, ys), xs rising: the X range is cut into maxPoints / 2
// equal spans and each keeps its lowest and its highest point (in X order), so that peaks
// stay visible. Points whose Y is null are skipped. Answers { xs, ys, reduced }.
export function reduceMinMax(xs, ys, maxPoints) {
  const n = xs.length;
  if (n <= maxPoints || maxPoints < 2) return { xs: [...xs], ys: [...ys], reduced: false };
  const spans = Math.floor(maxPoints / 2);
  const lo = xs[0];
  const width = (xs[n - 1] - lo) / spans || 1;
  const ox = [];
  const oy = [];
  let i = 0;
  for (let s = 0; s < spans && i < n; s++) {
    const end = s === spans - 1 ? Infinity : lo + (s + 1) * width;
    let min = -1;
    let max = -1;
    for (; i < n && xs[i] < end; i++) {
      const y = ys[i];
      if (y === null || y === undefined || Number.isNaN(y)) continue;
      if (min < 0 || y < ys[min]) min = i;
      if (max < 0 || y > ys[max]) max = i;
    }
    if (min < 0) continue;
    for (const k of min === max ? [min] : min < max ? [min, max] : [max, min]) {
      ox.push(xs[k]);
      oy.push(ys[k]);
    }
  }
  return { xs: ox, ys: oy, reduced: true };
}

// Where X value `x` falls on an axis: the nearest position, or a reason it does not fit.
// The server takes the nearest position whatever the value; a value outside the axis would
// silently become its first or last position, so it is refused here with the axis range.
export function checkX(axis, x) {
  const valid = (axis ?? []).filter((v) => v > 0);
  if (!valid.length) return { ok: false, message: 'This device has no stored X axis yet.' };
  const value = Number(x);
  if (String(x).trim() === '' || !Number.isFinite(value)) return { ok: false, message: `“${x}” is not a number.` };
  const lo = Math.min(...valid);
  const hi = Math.max(...valid);
  const fmt = (v) => String(Math.round(v * 1000) / 1000);
  if (value < lo || value > hi) {
    return { ok: false, message: `X = ${fmt(value)} is outside this device's axis (${fmt(lo)} to ${fmt(hi)}). Choose a value in that range.`, lo, hi };
  }
  let best = 0;
  for (let i = 1; i < axis.length; i++) if (Math.abs(axis[i] - value) < Math.abs(axis[best] - value)) best = i;
  return { ok: true, position: best, used: axis[best], lo, hi };
}

// --- the address ---------------------------------------------------------------------

// "#view?key=value&…": the view and its state, so that a reload or a link sent to a
// colleague opens the same thing. Lists are joined with "," (frame keys hold "|", never ",").
export function encodeState(view, state = {}) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(state)) {
    if (v === undefined || v === null || v === '' || (Array.isArray(v) && !v.length)) continue;
    q.set(k, Array.isArray(v) ? v.join(',') : String(v));
  }
  const s = q.toString();
  return `#${view}${s ? '?' + s : ''}`;
}

export function decodeState(hash) {
  const text = (hash ?? '').replace(/^#/, '');
  const at = text.indexOf('?');
  const view = at < 0 ? text : text.slice(0, at);
  const state = {};
  if (at >= 0) for (const [k, v] of new URLSearchParams(text.slice(at + 1))) state[k] = v;
  return { view, state };
}

export const listOf = (text) => (text ? String(text).split(',').filter(Boolean) : []);

// --- texts of the server -------------------------------------------------------------

const EXPLANATIONS = [
  [/^invalid data: WEBtime_x_BYPCdata\.Data is nil or too short/,
    'No instrument has sent its X axis (axis frame) yet, so there is no curve to show. Curves appear as soon as one does.'],
  [/^数据库未初始化/, 'The server has no database open. Check db_type and the connection settings in config.json and the server log.'],
  [/^no data for this SN/, 'Nothing is stored for this device.'],
  [/^no frames of this batch and SN/, 'This batch of this device is not stored (any more).'],
  [/^所有孤立批次清理完成/, 'Orphan batches removed.'],
  [/^database cleared/, 'The database is empty now.'],
  [/^network error/, 'The server did not answer. Is it running, and is this the right address?'],
];

// A plain sentence for a text of the server's own, or null when there is none.
export function explainServerText(text) {
  for (const [re, plain] of EXPLANATIONS) if (re.test(String(text ?? ''))) return plain;
  return null;
}

// --- colour ----------------------------------------------------------------------------

// A perceptually even scale from dark blue through green to yellow, t in [0, 1]; [r, g, b].
const STOPS = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];
export function colourAt(t) {
  const x = Math.min(1, Math.max(0, Number.isFinite(t) ? t : 0)) * (STOPS.length - 1);
  const i = Math.min(STOPS.length - 2, Math.floor(x));
  const f = x - i;
  return STOPS[i].map((c, k) => Math.round(c + (STOPS[i + 1][k] - c) * f));
}
