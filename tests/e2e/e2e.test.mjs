// End-to-end: the real server, fed by the instrument simulator, driven through the page in
// headless Chromium. The steps build on each other (live data, then stored data, then
// maintenance), so they run in order against one server.
//
//   VARNODEL_BIN=build/varnodel VARNODEL_SIM=build/varnodel-sim node --test tests/e2e/
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  BASE, OUTPUT, api, downloadCSV, launchBrowser, requireEnv, screenshot, seedSQL, startServer,
  startSimulator, stats,
} from './harness.mjs';

const SN_PREFIX = 'E2E-SN';
const PC_PREFIX = 'E2E-PC';
const WAIT = { timeout: 20000 };
const STEP = { timeout: 90000 };

let server;
let simulator;
let browser;
let page;
const pageErrors = [];
let simBin;

// Shared between steps: the device and batch that the stored-data steps work on.
let pc;
let device;
let batch;

before(async () => {
  const bin = requireEnv('VARNODEL_BIN');
  simBin = requireEnv('VARNODEL_SIM');
  server = await startServer(bin);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  await simulator?.stop();
  await browser?.close();
  await server?.stop();
});

const byName = (a, b) => a.localeCompare(b, undefined, { numeric: true });

// Pixels of the given colour on a plot's canvas: proof that a curve was drawn, not just data.
function inkOf(selector, rgb) {
  return page.evaluate(([sel, [r0, g0, b0]]) => {
    const canvas = document.querySelector(`${sel} canvas`);
    if (!canvas) return 0;
    const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 0 && Math.abs(px[i] - r0) < 40 && Math.abs(px[i + 1] - g0) < 40 && Math.abs(px[i + 2] - b0) < 40) n++;
    }
    return n;
  }, [selector, rgb]);
}
const FIRST_SERIES_RGB = [0x1f, 0x77, 0xb4];

const textOf = (selector) => page.locator(selector).textContent();

// Opens the stored-data view with a freshly fetched tree.
async function openStored() {
  await page.goto(`${BASE}/#stored`);
  await page.click('#stored-reload');
  await page.locator('#stored-tree .node-pcmac, #stored-tree .tree-empty').first().waitFor(WAIT);
}

async function expand(id) {
  const row = page.locator(`[data-id="${id}"] > .node-row`);
  if ((await row.locator('..').getAttribute('aria-expanded')) !== 'true') await row.locator('.twisty').click();
}

test('live view waits for an axis frame before one has arrived', STEP, async () => {
  await page.goto(`${BASE}/`);
  await page.locator('#live-state[data-state=waiting]').waitFor(WAIT);
  assert.equal(await textOf('#live-state'), 'waiting for an axis frame');
  assert.ok(await page.isVisible('#live-waiting'));
  assert.match(await textOf('#live-waiting-detail'), /WEBtime_x_BYPCdata\.Data is nil or too short/);
  // A normal state, not reported as a failure.
  assert.equal(await page.locator('#messages .message.error').count(), 0);
  await screenshot(page, 'live-waiting');
});

test('live view leaves out points without an X value and draws zero Y values as gaps', STEP, async () => {
  // An axis frame whose first 40 values are 0: the first 20 axis points have no X. The value at
  // the odd position 1001 is 0, so point 500 has no second Y value.
  const data = Array.from({ length: 4096 }, (_, p) => (p < 40 ? 0 : p === 1001 ? 0 : 300 + p / 8));
  const frame = {
    Unixtime1: '1700000000000', commands1: '1001', PcMAC: 'E2E-PC-AXIS', SN: 'E2E-AXIS', USBPortID: '9',
    commands2: 'A001', CHX: '1', NumChannels: '2', Packagesnum: '1', MType: '1', OV_Mode: '0', Data: data,
  };
  // Sent from the page: the browser's WebSocket is at hand and speaks the real protocol.
  const reply = await page.evaluate(async (message) => {
    const ws = new WebSocket(`ws://${location.host}/socket`);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const answered = new Promise((resolve) => { ws.onmessage = (e) => resolve(e.data); });
    ws.send(JSON.stringify(message));
    const first = await answered;
    ws.close();
    return first;
  }, frame);
  assert.match(reply, /^1001,\d+$/);

  await page.locator('#live-state[data-state=live]').waitFor(WAIT);
  await page.locator('#live-header dd[data-field=SN]', { hasText: 'E2E-AXIS' }).waitFor(WAIT);
  const rows = (await downloadCSV(page, '#live-csv')).slice(1);
  assert.equal(rows.length, 2016 - 20);
  assert.equal(Number(rows[0][0]), data[40]);
  assert.ok(rows.every((r) => Number(r[0]) > 0));
  const gap = rows.find((r) => Number(r[0]) === data[1000]);
  assert.deepEqual(gap, [String(data[1000]), String(data[1000]), '']);
});

test('live view draws the streamed curves and header', STEP, async () => {
  simulator = startSimulator(simBin, ['-n', '2', '--rate', '10', '--duration', '0',
    '--sn-prefix', SN_PREFIX, '--pc-prefix', PC_PREFIX, '--quiet']);
  // Wait for a data frame: a device's first message is its axis frame, whose Y series are the axis itself.
  await page.waitForFunction(() => {
    const field = (k) => document.querySelector(`#live-header dd[data-field=${k}]`).textContent;
    return /^E2E-SN\d+$/.test(field('SN')) && field('commands2') !== 'A001';
  }, null, { timeout: 30000 });
  assert.equal(await page.getAttribute('#live-state', 'data-state'), 'live');
  assert.match(await textOf('#live-header dd[data-field=PcMAC]'), /^E2E-PC\d+$/);
  assert.match(await textOf('#live-header dd[data-field=Batch_counter]'), /^\d+$/);
  assert.ok(await page.isHidden('#live-waiting'));

  const snap = await api('/refresh');
  const rows = await downloadCSV(page, '#live-csv');
  assert.deepEqual(rows[0], ['X', 'Y1', 'Y2']);
  const xs = rows.slice(1).map((r) => Number(r[0]));
  // Points whose X is 0 are missing points and must not be plotted at x = 0.
  assert.equal(xs.length, snap.datax1.filter((x) => x > 0).length);
  assert.ok(xs.length > 1000, `only ${xs.length} points plotted`);
  assert.ok(xs.every((x, i) => x > 0 && (i === 0 || x >= xs[i - 1])), 'X must be positive and rising');
  assert.ok(rows.slice(1).filter((r) => r[1] !== '' && Number.isFinite(Number(r[1]))).length > 1000);
  const ink = await inkOf('#live-plot', FIRST_SERIES_RGB);
  await screenshot(page, 'live');
  assert.ok(ink > 300, `no Y1 curve on the canvas (${ink} pixels)`);
});

test('benchmark: live view load and redraw', STEP, async () => {
  await page.reload();
  await page.locator('#live-state[data-state=live]').waitFor({ timeout: 30000 });
  const firstCurveMs = await page.evaluate(() => window.varnodelMetrics.firstLiveCurveMs);
  await page.selectOption('#live-interval', '100');

  // Redraw cost of real /refresh updates, and the frame rhythm of the page meanwhile.
  const live = await page.evaluate(async () => {
    const m = window.varnodelMetrics;
    m.liveRedrawMs.length = 0;
    const gaps = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => { gaps.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    await new Promise((r) => setTimeout(r, 6000));
    running = false;
    return { redraws: [...m.liveRedrawMs], gaps: gaps.slice(1) };
  });

  // Worst case for the chart itself: 3 x 2016 new points on every animation frame.
  const stress = await page.evaluate(async () => {
    const { Plot } = await import('/static/js/plot.js');
    const host = document.createElement('div');
    host.style.width = '1200px';
    document.body.append(host);
    const plot = new Plot(host, {});
    const n = 2016;
    const xs = Array.from({ length: n }, (_, i) => 400 + i * 0.25);
    const series = [{ label: 'Y1', color: '#1f77b4' }, { label: 'Y2', color: '#d62728' }];
    const costs = [];
    const gaps = [];
    let started = 0;
    plot.onDraw = () => costs.push(performance.now() - started);
    await new Promise((resolve) => {
      let frame = 0;
      let last = performance.now();
      const step = (t) => {
        gaps.push(t - last);
        last = t;
        started = performance.now();
        const ph = frame / 10;
        plot.show(series, [xs, xs.map((_, i) => 1000 + 500 * Math.sin(i / 100 + ph)),
          xs.map((_, i) => 800 + 300 * Math.cos(i / 80 + ph))]);
        if (++frame < 300) requestAnimationFrame(step);
        else resolve();
      };
      requestAnimationFrame(step);
    });
    plot.destroy();
    host.remove();
    return { costs, gaps: gaps.slice(1) };
  });

  const redraw = stats(live.redraws);
  const frames = stats(live.gaps);
  const stressCost = stats(stress.costs);
  const stressFrames = stats(stress.gaps);
  const f = (v) => v.toFixed(1);
  const report = [
    `first live curve: ${f(firstCurveMs)} ms after navigation start`,
    `live redraw per /refresh update (n=${redraw.n}): mean ${f(redraw.mean)} ms, p95 ${f(redraw.p95)} ms, max ${f(redraw.max)} ms`,
    `frame interval during live updates (n=${frames.n}): mean ${f(frames.mean)} ms, p95 ${f(frames.p95)} ms`,
    `3 x 2016 points redrawn every frame (n=${stressCost.n}): draw mean ${f(stressCost.mean)} ms, p95 ${f(stressCost.p95)} ms; ` +
      `frame interval mean ${f(stressFrames.mean)} ms, p95 ${f(stressFrames.p95)} ms`,
  ];
  for (const line of report) console.log(`benchmark: ${line}`);
  fs.writeFileSync(path.join(OUTPUT, 'benchmark.txt'), report.join('\n') + '\n');
  assert.ok(firstCurveMs > 0, 'first curve not recorded');
  assert.ok(redraw.n >= 10, `only ${redraw.n} live updates in 6 s`);
  assert.equal(stressCost.n, 300);
});

test('stored data: the tree lists the stored batches', STEP, async () => {
  await simulator.stop();
  const tree = await api('/api/tree');
  assert.ok(tree.length >= 1, 'nothing was stored');
  await page.goto(`${BASE}/static/#stored`); // the page works under /static/ as well
  await page.locator('#stored-tree .node-pcmac').first().waitFor(WAIT);
  const shown = await page.locator('#stored-tree .node-pcmac > .node-row .node-label').allTextContents();
  assert.deepEqual(shown, tree.map((n) => n.name).sort(byName));

  pc = tree.find((p) => p.children?.some((d) => d.children?.length));
  device = pc.children.find((d) => d.children?.length);
  batch = device.children[0];
  await expand(pc.id);
  await expand(device.id);
  const batches = await page.locator(`[data-id="${device.id}"] .node-batch > .node-row .node-label`).allTextContents();
  assert.deepEqual(batches.map((s) => s.trim()), device.children.map((b) => b.name));
});

test('stored data: choosing frames draws their curves', STEP, async () => {
  const leaf = batch.children[0];
  await expand(batch.id);
  await page.check(`input[data-batch-id="${leaf.batch_id}"]`);
  await page.waitForFunction(() => /^1 frame drawn/.test(document.getElementById('stored-info').textContent));

  const [answer] = await api('/api/data', { method: 'POST', body: JSON.stringify({ batch_ids: [leaf.batch_id] }) });
  // What the chart should hold: points with a positive X, one per X value.
  const expected = new Map();
  answer.datax1.forEach((x, i) => { if (x > 0) expected.set(x, [x, answer.datay1[i], answer.datay2[i]]); });
  const rows = (await downloadCSV(page, '#stored-csv')).slice(1).map((r) => r.map(Number));
  assert.equal(rows.length, expected.size);
  assert.deepEqual(rows, [...expected.values()].sort((a, b) => a[0] - b[0]));
  assert.ok(await inkOf('#stored-plot', FIRST_SERIES_RGB) > 300, 'no curve on the canvas');

  // The batch's own box chooses all its frames; each frame brings a Y1 and a Y2 series.
  await page.check(`[data-id="${batch.id}"] > .node-row input[type=checkbox]`);
  // The simulator keeps streaming, so the batch may have grown since the tree
  // was read: at least its frames then, and a Y1 and a Y2 series for each.
  const n = batch.children.length;
  await page.waitForFunction((k) => {
    const m = /^(\d+) frames drawn/.exec(document.getElementById('stored-info').textContent);
    return m && Number(m[1]) >= k;
  }, n);
  const drawn = Number(/^(\d+)/.exec(await page.textContent('#stored-info'))[1]);
  assert.equal(await page.locator('#stored-plot .u-legend .u-series').count(), 1 + 2 * drawn);
  await screenshot(page, 'stored');
});

test('stored data: clicking a curve opens the trend at that X', STEP, async () => {
  const over = await page.locator('#stored-plot .u-over').boundingBox();
  const at = [over.x + over.width / 2, over.y + over.height / 2];
  await page.mouse.move(...at);
  await page.mouse.click(...at);
  await page.waitForFunction(() => location.hash === '#trend');
  await page.waitForFunction(() => /values at position/.test(document.getElementById('trend-info').textContent));
  const sn = await page.inputValue('#trend-sn');
  const nm = await page.inputValue('#trend-nm');
  assert.equal(sn, device.name);

  const curve = await api(`/api/curve_by_x?sn=${encodeURIComponent(sn)}&nm=${encodeURIComponent(nm)}`);
  assert.ok(curve.y_values.length > 0);
  const rows = (await downloadCSV(page, '#trend-csv')).slice(1).map((r) => r.map(Number));
  assert.deepEqual(rows, curve.x_values.map((x, i) => [x, curve.y_values[i]]));
  assert.ok(await inkOf('#trend-plot', FIRST_SERIES_RGB) > 20, 'no trend on the canvas');
  await screenshot(page, 'trend');
});

test('trend: a failing request is shown with its status and text', STEP, async () => {
  await page.fill('#trend-sn', 'NO-SUCH-SN');
  await page.fill('#trend-nm', '500');
  await page.click('#trend-form button[type=submit]');
  const error = page.locator('#messages .message.error', { hasText: 'no data for this SN' });
  await error.waitFor(WAIT);
  assert.match(await error.textContent(), /404/);
});

test('aliases: a rename in the tree persists across a reload', STEP, async () => {
  const renames = [[device.id, 'Bench sensor A'], [pc.id, 'Lab PC 1']];
  await openStored();
  await expand(pc.id);
  for (const [id, alias] of renames) {
    await page.click(`[data-id="${id}"] > .node-row .edit`);
    await page.fill('input.rename', alias);
    await page.press('input.rename', 'Enter');
    await page.locator(`[data-id="${id}"] > .node-row .node-label`, { hasText: alias }).waitFor(WAIT);
  }

  await page.reload();
  await page.locator('#stored-tree .node-pcmac').first().waitFor(WAIT);
  await expand(pc.id);
  for (const [id, alias] of renames) {
    assert.equal(await textOf(`[data-id="${id}"] > .node-row .node-label`), alias);
  }
  assert.equal(await textOf(`[data-id="${device.id}"] > .node-row .node-sub`), device.name);
  const stored = await api('/api/aliases');
  assert.ok(stored.some((a) => a.device_type === 'sn' && a.device_id === device.name && a.alias === 'Bench sensor A'));
  assert.ok(stored.some((a) => a.device_type === 'pcmac' && a.device_id === pc.name && a.alias === 'Lab PC 1'));
});

test('latest batches: the table shows /sql_show and draws a row', STEP, async () => {
  await page.goto(`${BASE}/#batches`);
  await page.locator('#batches-table tbody tr[data-batch]').first().waitFor(WAIT);
  const answer = await api('/sql_show?limit=20');
  const distinct = answer.filter((b, i) => i === 0 || answer[i - 1].batch_counter !== b.batch_counter);
  const shown = await page.locator('#batches-table tbody tr[data-batch]').evaluateAll((trs) => trs.map((tr) => tr.dataset.batch));
  assert.deepEqual(shown, distinct.map((b) => String(b.batch_counter)));

  const drawable = distinct.find((b) => b.datax1 && b.datay_groups);
  await page.click(`#batches-table tbody tr[data-batch="${drawable.batch_counter}"]`);
  await page.waitForFunction((c) => document.getElementById('batches-info').textContent.startsWith(`Batch ${c} of`),
    drawable.batch_counter);
  assert.ok(await inkOf('#batches-plot', FIRST_SERIES_RGB) > 300, 'no curve on the canvas');

  // Narrowed to one frame index, every row lists only that index.
  await page.fill('#batches-idx', '1');
  await page.click('#batches-form button[type=submit]');
  await page.waitForFunction(() => [...document.querySelectorAll('#batches-table td.groups')]
    .every((td) => td.textContent === 'none' || /^1: \d+\/\d+$/.test(td.textContent)));
  await screenshot(page, 'batches');
});

test('maintenance: orphan clean-up removes incomplete batches only', STEP, async () => {
  // A batch of two frames with an X axis and no data: complete enough for the tree, orphan for the clean-up.
  const orphan = { pc: 'E2E-ORPHAN-PC', sn: 'E2E-ORPHAN', batch: 7 };
  const statements = [1, 2].map((idx) => [
    'INSERT INTO capture_points (unixtime1, pc_mac, sn, usb_port_id, idx, chx, num_channels, packagesnum, mtype, ov_mode, batch_counter) VALUES (?,?,?,?,?,?,?,?,?,?,?)',
    [1000 + idx, orphan.pc, orphan.sn, '1', idx, '1', '2', '1', '1', '0', orphan.batch]]);
  for (let i = 0; i < 64; i++) {
    statements.push(['INSERT INTO data_x1 (batch_counter, sn, data_value) VALUES (?,?,?)', [orphan.batch, orphan.sn, 400 + i]]);
  }
  seedSQL(server.db, statements);
  await openStored();
  await page.locator(`[data-id="${orphan.pc}"]`).waitFor(WAIT);
  // Batches shown in the tree have data frames, so all of them must survive.
  const batchIds = (tree) => tree.filter((p) => p.name !== orphan.pc)
    .flatMap((p) => (p.children ?? []).flatMap((d) => (d.children ?? []).map((b) => b.id))).sort();
  const before = batchIds(await api('/api/tree'));
  assert.ok(before.length > 0);

  await page.goto(`${BASE}/#maintenance`);
  await page.click('#maint-cleanup');
  await page.click('#confirm-ok');
  await page.locator('#maint-result', { hasText: '所有孤立批次清理完成' }).waitFor(WAIT);
  const after = await api('/api/tree');
  assert.deepEqual(batchIds(after), before);
  assert.ok(!after.some((p) => p.name === orphan.pc));

  await page.goto(`${BASE}/#stored`);
  await page.locator(`[data-id="${pc.id}"]`).waitFor(WAIT);
  assert.equal(await page.locator(`[data-id="${orphan.pc}"]`).count(), 0);
});

test('maintenance: clearing asks first, then empties the tree', STEP, async () => {
  await page.goto(`${BASE}/#maintenance`);
  await page.click('#maint-clear');
  assert.ok(await page.isVisible('#confirm-dialog'));
  await page.click('#confirm-dialog button[value=cancel]');
  assert.ok((await api('/api/tree')).length > 0, 'cancel must not clear');

  await page.click('#maint-clear');
  await page.click('#confirm-ok');
  await page.locator('#maint-result', { hasText: 'database cleared' }).waitFor(WAIT);
  await screenshot(page, 'maintenance');
  assert.deepEqual(await api('/api/tree'), []);

  await page.goto(`${BASE}/#stored`);
  await page.locator('#stored-tree .tree-empty', { hasText: 'No stored batches.' }).waitFor(WAIT);
  // Aliases are not capture data and survive the clearing.
  assert.ok((await api('/api/aliases')).some((a) => a.alias === 'Bench sensor A'));
});

test('the page raised no script errors', () => {
  assert.deepEqual(pageErrors, []);
});
