// The page's DOM-free logic under Node: node --test tests/frontend/
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  boundsInDeviceUnit, buildCSV, checkX, colourAt, decodeState, encodeState,
  explainServerText, formatAge, formatSpan, formatTime, listOf, matchAnswers, parseCSV, parseKey,
  reduceMinMax, unixtimeToMs, windowBounds,
} from '../../static/js/logic.js';

test('answers of /api/data pair with the keys they belong to, missing frames skipped', () => {
  const keys = ['5|A|1|100', '5|A|2|200', '6|A|1|300', '6|A|2|300'].map(parseKey);
  const ans = (batch, t) => ({ batch_counter: batch, unixtime1: t });
  const cases = [
    [[ans(5, 100), ans(5, 200), ans(6, 300), ans(6, 300)], ['5|A|1|100', '5|A|2|200', '6|A|1|300', '6|A|2|300']],
    [[ans(5, 200), ans(6, 300)], ['5|A|2|200', '6|A|1|300']],
    // Two frames of one batch with one time stamp: the second answer goes to the second key.
    [[ans(6, 300), ans(6, 300)], ['6|A|1|300', '6|A|2|300']],
    [[ans(9, 1)], []],
    [null, []],
  ];
  for (const [answers, want] of cases) {
    assert.deepEqual(matchAnswers(keys, answers).map((p) => p.key.batchId), want);
  }
  // Keys keep their digits as text, beyond what a double holds exactly.
  assert.equal(parseKey('9007199254740993|SN|1|1700000000000').batch, '9007199254740993');
});

test('CSV: a header block, plain column names, quoting where needed, read back as written', () => {
  const csv = buildCSV({
    meta: [['Device', 'Bench A (SN-1)'], ['Batch', 7], ['Note', ''], ['Comment', 'two\nlines']],
    columns: ['X', 'Y1, raw', 'Y2'],
    rows: [[1.5, -2, null], ['#3', 'say "hi"', 4e-7]],
  });
  assert.equal(csv, '# Device: Bench A (SN-1)\r\n# Batch: 7\r\n# Comment: two lines\r\n' +
    'X,"Y1, raw",Y2\r\n1.5,-2,\r\n"#3","say ""hi""",4e-7\r\n');
  const back = parseCSV(csv);
  assert.deepEqual([...back.meta], [['Device', 'Bench A (SN-1)'], ['Batch', '7'], ['Comment', 'two lines']]);
  assert.deepEqual(back.columns, ['X', 'Y1, raw', 'Y2']);
  assert.deepEqual(back.rows, [['1.5', '-2', ''], ['#3', 'say "hi"', '4e-7']]);
});

test('time stamps: 13 digits are milliseconds, 10 digits seconds; readable in UTC and as spans', () => {
  assert.equal(unixtimeToMs('1700000000000'), 1700000000000);
  assert.equal(unixtimeToMs(1700000000), 1700000000000);
  for (const bad of [null, '', 'abc', undefined]) assert.equal(unixtimeToMs(bad), null);
  assert.equal(formatTime('1700000000123', { utc: true }), '2023-11-14 22:13:20 UTC');
  assert.equal(formatTime(1700000000, { utc: true, ms: true }), '2023-11-14 22:13:20.000 UTC');
  assert.equal(formatTime(null), '—');
  assert.equal(formatSpan(1700000000000, 1700000600000, { utc: true }), '2023-11-14 22:13:20 UTC – 22:23:20 UTC');
  assert.equal(formatSpan(1700000000000, 1700100000000, { utc: true }),
    '2023-11-14 22:13:20 UTC – 2023-11-16 02:00:00 UTC');
  assert.equal(formatSpan(1700000000000, 1700000000000, { utc: true }), '2023-11-14 22:13:20 UTC');
  const ages = [[-1, '—'], [500, 'now'], [59_999, '59 s'], [60_000, '1 min'], [7_200_000, '2 h'], [3 * 86400e3, '3 d']];
  for (const [ms, text] of ages) assert.equal(formatAge(ms), text);
});

test('time windows end now, and follow the device unit of its stamps', () => {
  const now = 1_700_000_000_000;
  assert.deepEqual(windowBounds('day', now), { from: now - 86400e3, to: now });
  assert.equal(windowBounds('all', now), null);
  assert.deepEqual(windowBounds('custom', now, { from: 5 }), { from: 5, to: null });
  const b = windowBounds('hour', now);
  assert.deepEqual(boundsInDeviceUnit(b, '1700000000000'), b);
  assert.deepEqual(boundsInDeviceUnit(b, 1700000000), { from: 1_699_996_400, to: 1_700_000_000 });
  assert.equal(boundsInDeviceUnit(null, 1), null);
});

test('min/max reduction keeps every peak, in X order, within the bound', () => {
  const n = 10000;
  const xs = Array.from({ length: n }, (_, i) => i);
  const ys = xs.map((i) => Math.sin(i / 50));
  ys[4321] = 99;
  ys[777] = -99;
  ys[10] = null;
  const r = reduceMinMax(xs, ys, 200);
  assert.ok(r.reduced && r.xs.length <= 200 && r.xs.length >= 150);
  assert.ok(r.ys.includes(99) && r.ys.includes(-99));
  assert.ok(r.xs.every((x, i) => i === 0 || x > r.xs[i - 1]));
  assert.ok(!r.ys.includes(null));
  const small = reduceMinMax([1, 2, 3], [4, 5, 6], 10);
  assert.deepEqual(small, { xs: [1, 2, 3], ys: [4, 5, 6], reduced: false });
  // All of a span equal: one point kept, not two copies.
  const flat = reduceMinMax([0, 1, 2, 3], [7, 7, 7, 7], 2);
  assert.deepEqual(flat.ys, [7]);
});

test('an X value is checked against the axis before it is sent', () => {
  const axis = [0, 200, 200.5, 201, 1019, 0];
  const cases = [
    [5000, false, /outside this device's axis \(200 to 1019\)/],
    [100, false, /outside/],
    ['abc', false, /not a number/],
    ['', false, /not a number/],
    [200.6, true, null, 2],
    [1019, true, null, 4],
  ];
  for (const [x, ok, message, position] of cases) {
    const r = checkX(axis, x);
    assert.equal(r.ok, ok, String(x));
    if (message) assert.match(r.message, message);
    if (position !== undefined) assert.equal(r.position, position);
  }
  assert.match(checkX(null, 5).message, /no stored X axis/);
});

test('the address keeps a view and its state through a round trip', () => {
  const keys = ['5|SN 1|1|1700000000000', '5|SN 1|2|1700000000500'];
  const hash = encodeState('stored', { frames: keys, zoom: '200,300', empty: '', none: null, list: [] });
  assert.equal(hash, '#stored?frames=5%7CSN+1%7C1%7C1700000000000%2C5%7CSN+1%7C2%7C1700000000500&zoom=200%2C300');
  const { view, state } = decodeState(hash);
  assert.equal(view, 'stored');
  assert.deepEqual(listOf(state.frames), keys);
  assert.deepEqual(decodeState('#trend'), { view: 'trend', state: {} });
  assert.deepEqual(decodeState(''), { view: '', state: {} });
  assert.deepEqual(listOf(undefined), []);
});

test('texts of the server have plain explanations; unknown texts have none', () => {
  assert.match(explainServerText('invalid data: WEBtime_x_BYPCdata.Data is nil or too short'), /X axis/);
  assert.match(explainServerText('数据库未初始化'), /no database/);
  assert.equal(explainServerText('something else'), null);
});

test('the colour scale runs from dark to bright and clamps', () => {
  assert.deepEqual(colourAt(0), [68, 1, 84]);
  assert.deepEqual(colourAt(1), [253, 231, 37]);
  assert.deepEqual(colourAt(-3), colourAt(0));
  assert.deepEqual(colourAt(NaN), colourAt(0));
  const lum = (t) => colourAt(t).reduce((s, c) => s + c, 0);
  assert.ok(lum(0) < lum(0.5) && lum(0.5) < lum(1));
});
