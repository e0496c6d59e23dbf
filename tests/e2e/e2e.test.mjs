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
  BASE, OUTPUT, api, downloadCSV, frameRhythm, launchBrowser, requireEnv, screenshot, seedSQL,
  startServer, startSimulator, stats,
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
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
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

// Opens a tree node and waits for its children to be read.
async function expand(id) {
  const li = page.locator(`[data-id="${id}"]`);
  if ((await li.getAttribute('aria-expanded')) !== 'true') await li.locator(':scope > .node-row .twisty').click();
  await page.locator(`[data-id="${id}"][aria-expanded=true]`).waitFor(WAIT);
}

const consoleErrors = [];

// The X range a view's chart shows.
const xScale = (view) => page.evaluate((v) => {
  const u = window.varnodel.views[v].plot.u;
  return u ? [u.scales.x.min, u.scales.x.max] : null;
}, view);

// Drags across the middle third of a chart: a zoom.
async function dragZoom(selector) {
  const over = await page.locator(`${selector} .u-over`).boundingBox();
  const y = over.y + over.height / 2;
  await page.mouse.move(over.x + over.width / 3, y);
  await page.mouse.down();
  await page.mouse.move(over.x + over.width / 2, y, { steps: 5 });
  await page.mouse.move(over.x + (2 * over.width) / 3, y, { steps: 5 });
  await page.mouse.up();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('live view waits for an axis frame before one has arrived', STEP, async () => {
  await page.goto(`${BASE}/`);
  await page.locator('#live-state[data-state=waiting]').waitFor(WAIT);
  assert.equal(await textOf('#live-state'), 'waiting for an axis frame');
  assert.ok(await page.isVisible('#live-waiting'));
  assert.match(await textOf('#live-waiting-detail'), /WEBtime_x_BYPCdata\.Data is nil or too short/);
  // A normal state, not reported as a failure: explained in plain words, the console quiet.
  assert.equal(await page.locator('#messages .message.error').count(), 0);
  assert.match(await textOf('#live-waiting-text'), /No instrument has sent its X axis/);
  await sleep(2500); // a few polls
  assert.deepEqual(consoleErrors, []);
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
  // Sent from the page: the browser's WebSocket is at hand and speaks the real protocol. The
  // first message is the device's axis frame ("A001"), the second a data frame with the same values.
  const replies = await page.evaluate(async (message) => {
    const ws = new WebSocket(`ws://${location.host}/socket`);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const got = [];
    for (let i = 0; i < 2; i++) {
      const answered = new Promise((resolve) => { ws.onmessage = (e) => resolve(e.data); });
      ws.send(JSON.stringify({ ...message, Unixtime1: String(Number(message.Unixtime1) + i), commands2: i ? 'B001' : 'A001' }));
      got.push(await answered);
    }
    ws.close();
    return got;
  }, frame);
  assert.match(replies[0], /^1001,\d+$/);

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
  // The device shown large follows the sending devices once the one above falls silent.
  await page.waitForFunction(() => /^E2E-SN\d+$/.test(document.querySelector('#live-header dd[data-field=SN]').textContent),
    null, { timeout: 30000 });
  assert.equal(await page.getAttribute('#live-state', 'data-state'), 'live');
  assert.match(await textOf('#live-header dd[data-field=PcMAC]'), /^E2E-PC\d+$/);
  assert.match(await textOf('#live-header dd[data-field=Batch_counter]'), /^\d+$/);
  assert.ok(await page.isHidden('#live-waiting'));

  const sn = await textOf('#live-header dd[data-field=SN]');
  const snap = (await api(`/api/live?sn=${encodeURIComponent(sn)}`)).devices[0];
  const rows = await downloadCSV(page, '#live-csv');
  assert.deepEqual(rows[0], ['X', 'Y1', 'Y2']);
  assert.equal(rows.meta.get('Device'), sn);
  assert.match(rows.meta.get('Instrument time (UTC)'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC/);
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
  const live = await frameRhythm(page, 6000);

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
  // Every one of the 300 frames drew (building the chart may add a draw of its own).
  assert.ok(stressCost.n >= 300 && stressCost.n <= 301, `${stressCost.n} draws`);
});

test('live: one small chart per device with the age of its frame, stale marked, a device picker, zoom kept', STEP, async () => {
  await page.goto(`${BASE}/#live`);
  const { devices } = await api('/api/live');
  await page.waitForFunction((n) => document.querySelectorAll('#live-grid .live-card').length === n, devices.length, WAIT);
  // The axis test's device sent two frames long ago: stale. The simulated ones are fresh.
  const axisCard = page.locator('#live-grid .live-card[data-sn=E2E-AXIS]');
  await page.waitForFunction(() => document.querySelector('#live-grid .live-card[data-sn=E2E-AXIS]')?.dataset.stale === 'true');
  assert.match(await axisCard.locator('.live-age').textContent(), /^stale · last frame \d+ (s|min) ago$/);
  const fresh = page.locator('#live-grid .live-card[data-stale=false]');
  assert.ok(await fresh.count() >= 2);
  assert.match(await fresh.first().locator('.live-age').textContent(), /^(now|\d s) ago$|^now ago$|ago$/);
  // Each card shows that device's own batch.
  for (const d of devices.filter((x) => x.Batch_counter !== null)) {
    const text = await page.locator(`#live-grid .live-card[data-sn="${d.SN}"] header .muted`).textContent();
    assert.match(text, /^batch \d+$/);
  }
  await screenshot(page, 'live-multiples');

  // The picker narrows the cards to the chosen devices.
  const sn = (await fresh.first().getAttribute('data-sn'));
  await page.click('#live-picker > summary');
  await page.check(`#live-picker-list input[value="${sn}"]`);
  await page.waitForFunction(() => document.querySelectorAll('#live-grid .live-card').length === 1);
  assert.match(await textOf('#live-picker-summary'), /^1 of \d+ devices$/);
  await page.click('#live-all');
  await page.click('#live-picker > summary');

  // A zoom on the large chart survives the next updates.
  await page.click(`#live-grid .live-card[data-sn="${sn}"]`);
  await page.locator('#live-header dd[data-field=SN]', { hasText: sn }).waitFor(WAIT);
  await dragZoom('#live-plot');
  const zoomed = await xScale('live');
  const redraws = await page.evaluate(() => window.varnodelMetrics.liveRedrawMs.length);
  await page.waitForFunction((n) => window.varnodelMetrics.liveRedrawMs.length >= n + 3, redraws, WAIT);
  assert.deepEqual(await xScale('live'), zoomed);
  assert.match(await page.evaluate(() => location.hash), /^#live\?sn=[^&]+.*zoom=/);
});

test('benchmark: live view of 20 devices', STEP, async () => {
  const twenty = startSimulator(simBin, ['-n', '20', '--rate', '10', '--duration', '0',
    '--sn-prefix', 'E2E-MANY', '--pc-prefix', 'E2E-MPC', '--quiet']);
  try {
    await page.goto(`${BASE}/#live`);
    await page.selectOption('#live-interval', '100');
    await page.waitForFunction(() => document.querySelectorAll('#live-grid .live-card[data-sn^=E2E-MANY]').length === 20, null, { timeout: 40000 });
    const live = await frameRhythm(page, 6000);
    const frames = stats(live.gaps);
    const line = `20 devices live, 100 ms polls, simulator and server on the same machine: frame interval mean ${frames.mean.toFixed(1)} ms ` +
      `(${(1000 / frames.mean).toFixed(0)} fps), p95 ${frames.p95.toFixed(1)} ms, ${live.redraws.length} large-chart redraws in 6 s`;
    console.log(`benchmark: ${line}`);
    fs.appendFileSync(path.join(OUTPUT, 'benchmark.txt'), line + '\n');
    await screenshot(page, 'live-20-devices');
    assert.ok(frames.n > 60);

    // The page's own share, the instruments stopped and polling paused: new frames come from
    // within the page (the last real ones, shifted) as the view reads them, every device
    // twice a second and the one shown large ten times a second.
    await twenty.stop();
    await page.click('#live-toggle');
    const page20 = await page.evaluate(async () => {
      const live = window.varnodel.views.live;
      const base = live.devices.filter((d) => d.SN.startsWith('E2E-MANY'));
      const gaps = [];
      let last = performance.now();
      let running = true;
      const tick = (t) => { gaps.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      let n = 0;
      const feed = setInterval(() => {
        n++;
        const now = Date.now() + live.clockSkew;
        const all = n % 5 === 0;
        live.render(live.devices.map((d) => (all || d.SN === live.focus
          ? { ...d, received_ms: now, datay1: Array.from(base.find((b) => b.SN === d.SN)?.datay1 ?? d.datay1, (v, i) => v * (1 + 0.05 * Math.sin(i / 40 + n))) }
          : d)));
      }, 100);
      await new Promise((r) => setTimeout(r, 6000));
      clearInterval(feed);
      running = false;
      return { gaps: gaps.slice(1), updates: n };
    });
    await page.click('#live-toggle');
    const own = stats(page20.gaps);
    const line2 = `20 devices live (all twice a second, the large one ten times), the page alone: frame interval mean ${own.mean.toFixed(1)} ms ` +
      `(${(1000 / own.mean).toFixed(0)} fps), p95 ${own.p95.toFixed(1)} ms, ${page20.updates} updates`;
    console.log(`benchmark: ${line2}`);
    fs.appendFileSync(path.join(OUTPUT, 'benchmark.txt'), line2 + '\n');
  } finally {
    await twenty.stop();
    await page.selectOption('#live-interval', '250');
  }
});

test('stored data: the tree lists the stored batches level by level, newest first, with readable times', STEP, async () => {
  await simulator.stop();
  const pcs = await api('/api/tree/pcs');
  assert.ok(pcs.length >= 1, 'nothing was stored');
  await page.goto(`${BASE}/static/#stored`); // the page works under /static/ as well
  await page.locator('#stored-tree .node-pcmac').first().waitFor(WAIT);
  const shown = await page.locator('#stored-tree .node-pcmac > .node-row .node-label').allTextContents();
  assert.deepEqual(shown, pcs.map((p) => p.pc_mac));

  // A PC whose device has a batch of data frames.
  for (const p of pcs) {
    for (const d of await api(`/api/tree/devices?pc=${encodeURIComponent(p.pc_mac)}`)) {
      const { batches } = await api(`/api/tree/batches?sn=${encodeURIComponent(d.sn)}`);
      const full = batches.find((b) => b.frame_count >= 3);
      if (full && !pc) { pc = { id: p.pc_mac, name: p.pc_mac }; device = { id: `${p.pc_mac}_${d.sn}`, name: d.sn, batches }; batch = { id: `${device.id}_${full.batch_counter}`, counter: full.batch_counter, ...full }; }
    }
  }
  assert.ok(batch, 'no batch with data frames');
  await expand(pc.id);
  await expand(device.id);
  const labels = await page.locator(`[data-id="${device.id}"] .node-batch > .node-row .node-label`).allTextContents();
  // Newest first, each labelled by its start and end, never by a raw 13-digit number.
  assert.equal(labels.length, device.batches.length);
  const ids = await page.locator(`[data-id="${device.id}"] .node-batch`).evaluateAll((lis) => lis.map((li) => li.dataset.id));
  assert.deepEqual(ids, device.batches.map((b) => `${device.id}_${b.batch_counter}`));
  for (const label of labels) assert.match(label.trim(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d( – [\d: -]+)?$/);
  assert.ok(!labels.some((l) => /\d{13}/.test(l) || /批次/.test(l)));
});

test('stored data: choosing frames draws their curves', STEP, async () => {
  const { frames } = await api(`/api/tree/frames?batch_counter=${batch.counter}&sn=${encodeURIComponent(device.name)}`);
  batch.children = frames.filter((f, i) => !(f.idx === 1 && frames[i + 1]?.idx === 1)); // without the axis frame
  const leaf = batch.children[0];
  await expand(batch.id);
  // The axis frame is named as such instead of a second #1.
  assert.equal(await page.locator(`[data-id="${batch.id}"] .node-time .muted`, { hasText: 'X axis' }).count(), 1);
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

test('loading: hiding Y2 asks nothing again; a slow load shows progress, and cancel ends it', STEP, async () => {
  const drawn = Number(/^(\d+)/.exec(await page.textContent('#stored-info'))[1]);
  const asked = [];
  const listen = (r) => { if (r.url().includes('/api/data')) asked.push(r.url()); };
  page.on('request', listen);
  await page.uncheck('#stored-y2');
  await page.waitForFunction((n) => document.querySelectorAll('#stored-plot .u-legend .u-series').length === 1 + n, drawn);
  await page.check('#stored-y2');
  await page.waitForFunction((n) => document.querySelectorAll('#stored-plot .u-legend .u-series').length === 1 + 2 * n, drawn);
  page.off('request', listen);
  assert.deepEqual(asked, []);

  // The same choice read afresh, held back on its way: progress and a cancel button show.
  const dataRoute = /\/api\/data(\?|$)/;
  await page.route(dataRoute, async (route) => { await sleep(4000); await route.continue().catch(() => {}); });
  try {
    await page.evaluate(() => window.varnodel.views.stored.cache.clear());
    await page.uncheck(`[data-id="${batch.id}"] > .node-row input[type=checkbox]`);
    await page.check(`[data-id="${batch.id}"] > .node-row input[type=checkbox]`);
    await page.locator('#stored-progress').waitFor({ state: 'visible', ...WAIT });
    assert.ok(await page.isVisible('#stored-cancel'));
    await page.click('#stored-cancel');
    await page.locator('#stored-info', { hasText: 'Loading cancelled.' }).waitFor(WAIT);
    assert.ok(await page.isHidden('#stored-progress'));
  } finally {
    await page.unroute(dataRoute);
  }
  // Chosen again, the frames come and are drawn.
  await page.uncheck(`[data-id="${batch.id}"] > .node-row input[type=checkbox]`);
  await page.check(`[data-id="${batch.id}"] > .node-row input[type=checkbox]`);
  await page.waitForFunction((n) => new RegExp(`^${n} frames drawn`).test(document.getElementById('stored-info').textContent), drawn);
});

test('stored data: search by SN or alias as you type, and a day picker', STEP, async () => {
  await page.fill('#stored-filter', device.name);
  await page.locator(`[data-id="${device.id}"]`).waitFor(WAIT);
  const pcsShown = await page.locator('#stored-tree .node-pcmac').count();
  assert.ok(pcsShown >= 1 && pcsShown < (await api('/api/tree/pcs')).length, `search left ${pcsShown} PCs`);
  await page.fill('#stored-filter', 'no-such-device-anywhere');
  await page.locator('#stored-tree .tree-empty', { hasText: 'Nothing matches the search.' }).waitFor(WAIT);
  await page.fill('#stored-filter', '');
  await page.locator(`[data-id="${device.id}"]`).waitFor(WAIT);

  const day = await page.evaluate((t) => {
    const d = new Date(Number(t));
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  }, String(batch.first_unixtime1));
  await page.fill('#stored-date', '2001-01-01');
  await page.waitForFunction((id) => !document.querySelector(`[data-id="${id}"]`), batch.id);
  await page.fill('#stored-date', day);
  await page.locator(`[data-id="${batch.id}"]`).waitFor(WAIT);
  await page.fill('#stored-date', '');
  await page.locator(`[data-id="${batch.id}"]`).waitFor(WAIT);
});

test('exports: a batch as one CSV with a header block and plain column names', STEP, async () => {
  const rows = await downloadCSV(page, `[data-id="${batch.id}"] > .node-row .export-batch`);
  assert.equal(rows.meta.get('Device'), device.name);
  assert.equal(rows.meta.get('Batch'), String(batch.counter));
  assert.equal(rows.meta.get('PC'), pc.name);
  assert.match(rows.meta.get('First frame'), /UTC$/);
  assert.deepEqual(rows[0], ['Time (UTC)', 'Unixtime1', 'idx', 'X', 'Y1', 'Y2']);
  const frames = new Set(rows.slice(1).map((r) => r[1]));
  assert.equal(frames.size, Number(rows.meta.get('Frames')));
  assert.ok(frames.size >= batch.children.length);
  // The chart's own export says which frame each column is.
  const chart = await downloadCSV(page, '#stored-csv');
  assert.match(chart.meta.get('Frame 1'), new RegExp(`device ${device.name}, batch ${batch.counter}, idx \\d+, .* UTC`));
  assert.deepEqual(chart[0].slice(0, 3), ['X', 'Frame 1 Y1', 'Frame 1 Y2']);
});

test('waterfall: a batch as a heat map with a colour scale, a cursor readout, and a click that opens the frame', STEP, async () => {
  await page.click(`[data-id="${batch.id}"] > .node-row .row-action:not(.export-batch)`);
  await page.waitForFunction(() => location.hash.startsWith('#waterfall?'));
  await page.waitForFunction(() => /^Batch \d+ of .*frames ×/.test(document.getElementById('wf-info').textContent), null, WAIT);
  const coloured = await page.evaluate(() => {
    const c = document.getElementById('wf-canvas');
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 0) n++;
    return n / (c.width * c.height);
  });
  assert.ok(coloured > 0.3, `only ${(coloured * 100).toFixed(0)} % of the canvas drawn`);
  const box = await page.locator('#wf-canvas').boundingBox();
  const at = [box.x + 150 + (box.width - 230) / 2, box.y + 26 + (box.height - 34) / 2];
  await page.mouse.move(...at);
  assert.match(await textOf('#wf-readout'), /^X [\d.]+( to [\d.]+)? · \d{4}-\d\d-\d\d .* · Y1 /);
  await screenshot(page, 'waterfall');
  await page.mouse.click(...at);
  await page.waitForFunction(() => location.hash.startsWith('#stored?frames='));
  await page.waitForFunction(() => /^1 frame drawn/.test(document.getElementById('stored-info').textContent), null, WAIT);
  const key = decodeURIComponent(/frames=([^&]+)/.exec(await page.evaluate(() => location.hash))[1].replaceAll('+', ' '));
  assert.ok(key.startsWith(`${batch.counter}|${device.name}|`), key);
});

test('stored data: clicking a curve opens the trend at that X', STEP, async () => {
  const over = await page.locator('#stored-plot .u-over').boundingBox();
  const at = [over.x + over.width / 2, over.y + over.height / 2];
  await page.mouse.move(...at);
  await page.mouse.click(...at);
  await page.waitForFunction(() => location.hash.startsWith('#trend?'));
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

test('trend: the X value is checked against the axis, a time window, drag to zoom reads finer data, the address keeps it', STEP, async () => {
  const sn = await page.inputValue('#trend-sn');
  const asked = [];
  const listen = (r) => { if (r.url().includes('/api/curve_by_x')) asked.push(new URL(r.url())); };
  page.on('request', listen);
  await page.fill('#trend-nm', '5000');
  await page.click('#trend-form button[type=submit]');
  await page.locator('#trend-info', { hasText: "outside this device's axis" }).waitFor(WAIT);
  assert.match(await textOf('#trend-info'), /^X = 5000 is outside this device's axis \([\d.]+ to [\d.]+\)/);
  assert.equal(asked.length, 0, 'a value off the axis must not be sent');

  const axis = (await api('/api/data', { method: 'POST', body: JSON.stringify({ batch_ids: [batch.children[0].batch_id] }) }))[0].datax1.filter((x) => x > 0);
  const x = axis[Math.floor(axis.length / 2)];
  await page.fill('#trend-nm', String(x));
  await page.selectOption('#trend-window', 'hour');
  await page.click('#trend-form button[type=submit]');
  await page.waitForFunction(() => /values at position/.test(document.getElementById('trend-info').textContent), null, WAIT);
  // Drawn, the chart asks nothing more by itself.
  const settled = asked.length;
  await sleep(1500);
  assert.equal(asked.length, settled, 'the trend keeps reading again while nobody zooms');
  const windowed = asked.at(-1);
  assert.ok(windowed.searchParams.get('from') && windowed.searchParams.get('to') && windowed.searchParams.get('max_points'));
  assert.ok(Number(windowed.searchParams.get('to')) - Number(windowed.searchParams.get('from')) === 3600000);
  const before = asked.length;
  await dragZoom('#trend-plot');
  await page.waitForFunction(() => /zoom=/.test(location.hash));
  for (let i = 0; i < 100 && asked.length === before; i++) await sleep(50); // the zoom's own request
  const zoomed = asked.at(-1);
  const span = Number(zoomed.searchParams.get('to')) - Number(zoomed.searchParams.get('from'));
  assert.ok(span < 3600000, `zoomed request spans ${span} ms`);
  page.off('request', listen);

  // Reloaded, the address brings back the device, the X value, the window and the zoom: the
  // same window is read again (the dragged span may hold no frame, so either answer counts).
  const hash = await page.evaluate(() => location.hash);
  assert.match(hash, /^#trend\?sn=[^&]+&x=[^&]+&window=hour&zoom=\d+%2C\d+$/);
  const again = [];
  const listenAgain = (r) => { if (r.url().includes('/api/curve_by_x')) again.push(new URL(r.url())); };
  page.on('request', listenAgain);
  await page.reload();
  await page.waitForFunction(() => /values at position|no stored frame in this window/.test(document.getElementById('trend-info').textContent), null, WAIT);
  page.off('request', listenAgain);
  assert.equal(again.at(-1)?.searchParams.get('from'), zoomed.searchParams.get('from'));
  assert.equal(again.at(-1)?.searchParams.get('to'), zoomed.searchParams.get('to'));
  assert.equal(await page.inputValue('#trend-sn'), sn);
  assert.equal(Number(await page.inputValue('#trend-nm')), x);
  assert.equal(await page.inputValue('#trend-window'), 'hour');
  await screenshot(page, 'trend-window');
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
  await page.locator(`[data-id="${device.id}"]`).waitFor(WAIT);
  for (const [id, alias] of renames) {
    assert.equal(await textOf(`[data-id="${id}"] > .node-row .node-label`), alias);
  }
  assert.equal(await textOf(`[data-id="${device.id}"] > .node-row .node-sub`), device.name);
  const stored = await api('/api/aliases');
  assert.ok(stored.some((a) => a.device_type === 'sn' && a.device_id === device.name && a.alias === 'Bench sensor A'));
  assert.ok(stored.some((a) => a.device_type === 'pcmac' && a.device_id === pc.name && a.alias === 'Lab PC 1'));
});

test('keyboard: the tree is one tab stop, arrow keys move through it, focus stays on the opened node', STEP, async () => {
  await page.goto(`${BASE}/#stored`);
  await page.locator('#stored-tree .node-pcmac').first().waitFor(WAIT);
  const stops = await page.evaluate(() => [...document.querySelectorAll('#stored-tree *')]
    .filter((e) => e.tabIndex >= 0 && !e.disabled).map((e) => e.dataset.id ?? e.tagName));
  assert.equal(stops.length, 1, `tab stops in the tree: ${stops}`);
  await page.focus('#stored-tree [role=treeitem][tabindex="0"]');
  await page.keyboard.press('Home');
  const first = await page.evaluate(() => document.activeElement.dataset.id);
  await page.keyboard.press('ArrowDown');
  const second = await page.evaluate(() => document.activeElement.dataset.id);
  assert.notEqual(second, first);
  await page.keyboard.press('ArrowUp');
  // Open the PC of the test device with the keyboard; focus stays on it.
  for (let i = 0; i < 100 && (await page.evaluate(() => document.activeElement.dataset.id)) !== pc.id; i++) {
    await page.keyboard.press('ArrowDown');
  }
  if ((await page.getAttribute(`[data-id="${pc.id}"]`, 'aria-expanded')) === 'true') await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowRight');
  await page.locator(`[data-id="${pc.id}"][aria-expanded=true]`).waitFor(WAIT);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), pc.id);
  await page.keyboard.press('ArrowRight'); // into its first device
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-level')), '2');
  await page.keyboard.press('ArrowLeft'); // back to the PC
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), pc.id);
  // Tab leaves the tree at once.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('#stored-tree')), false);
});

test('dark mode and the phone layout of Latest batches and Trend', STEP, async () => {
  await page.selectOption('#pref-theme', 'dark');
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const [r, g, b] = bg.match(/\d+/g).map(Number);
  assert.ok(r + g + b < 150, `background ${bg} is not dark`);
  await screenshot(page, 'stored-dark');
  await page.selectOption('#pref-theme', 'light');

  await page.setViewportSize({ width: 390, height: 844 });
  try {
    await page.goto(`${BASE}/#batches`);
    await page.click('#batches-form button[type=submit]');
    await page.locator('#batches-table tbody tr[data-batch]').first().waitFor(WAIT);
    const fit = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(fit <= 392, `the page is ${fit} px wide on a 390 px screen`);
    // Each row reads as a card of labelled lines.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#batches-table tbody tr')).display), 'block');
    await screenshot(page, 'phone-batches');
    await page.goto(`${BASE}/#trend`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 392);
    await screenshot(page, 'phone-trend');
  } finally {
    await page.setViewportSize({ width: 1280, height: 860 });
  }
});

test('latest batches: counts batches, newest first, and draws a row', STEP, async () => {
  const seen = [];
  const listen = (r) => seen.push(r.url());
  page.on('request', listen);
  await page.goto(`${BASE}/#batches`);
  await page.fill('#batches-limit', '3');
  await page.click('#batches-form button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#batches-table tbody tr[data-batch]').length === 3);
  page.off('request', listen);
  // Through the tree's levels only: never /sql_show, whose limit counts header rows.
  assert.ok(!seen.some((u) => u.includes('/sql_show')), seen.join('\n'));
  const ends = await page.locator('#batches-table tbody tr[data-batch] td[data-label=End]').evaluateAll((tds) => tds.map((td) => Number(td.title.split(' ')[1])));
  assert.ok(ends.every((t, i) => i === 0 || t <= ends[i - 1]), `not newest first: ${ends}`);

  // The device filter narrows the table; the test device's batch is drawn.
  await page.fill('#batches-device', device.name);
  await page.fill('#batches-limit', '20');
  await page.click('#batches-form button[type=submit]');
  await page.locator(`#batches-table tbody tr[data-batch="${batch.counter}"]`).waitFor(WAIT);
  const sns = await page.locator('#batches-table tbody tr[data-batch]').evaluateAll((trs) => trs.map((tr) => tr.dataset.sn));
  assert.ok(sns.every((sn) => sn.includes(device.name)), sns.join());
  await page.click(`#batches-table tbody tr[data-batch="${batch.counter}"]`);
  await page.waitForFunction(() => /^Batch \d+ of /.test(document.getElementById('batches-info').textContent));
  await screenshot(page, 'batches');
  // Frames of one batch lie close together: the last one drawn is the one on top.
  const top = await page.evaluate(() => window.varnodel.views.batches.plot.series.at(-2).color);
  const rgb = [1, 3, 5].map((i) => parseInt(top.slice(i, i + 2), 16));
  assert.ok(await inkOf('#batches-plot', rgb) > 300, 'no curve on the canvas');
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
  // The open tree reads its levels again by itself (every 30 s): the new PC appears unasked.
  await page.goto(`${BASE}/#stored`);
  await page.locator('#stored-tree .node-pcmac').first().waitFor(WAIT);
  seedSQL(server.db, statements);
  await page.locator(`[data-id="${orphan.pc}"]`).waitFor({ timeout: 45000 });
  // Batches shown in the tree have data frames, so all of them must survive.
  const batchIds = (tree) => tree.filter((p) => p.name !== orphan.pc)
    .flatMap((p) => (p.children ?? []).flatMap((d) => (d.children ?? []).map((b) => b.id))).sort();
  const before = batchIds(await api('/api/tree'));
  assert.ok(before.length > 0);

  await page.goto(`${BASE}/#maintenance`);
  // The card lists size, oldest and newest stored time and the retention setting.
  await page.waitForFunction(() => [...document.querySelectorAll('#maint-storage dd')].every((dd) => dd.textContent !== '…'));
  assert.match(await textOf('#maint-storage [data-field=size]'), /\d (bytes|KB|MB|GB)$/);
  assert.match(await textOf('#maint-storage [data-field=retention]'), /^off: everything is kept/);
  // A preview says what would go before anything does.
  await page.click('#maint-cleanup');
  await page.locator('#confirm-dialog[open]').waitFor(WAIT);
  assert.match(await textOf('#confirm-text'), /^\d+ batch(es)? without data frames.* would be removed \(batch [\d, ]*\b7\b/);
  await page.click('#confirm-ok');
  await page.locator('#maint-result', { hasText: /Clean-up finished: \d+ orphan batch(es)? removed\./ }).waitFor(WAIT);
  await page.locator('#maint-result', { hasText: '所有孤立批次清理完成' }).waitFor(WAIT);
  const after = await api('/api/tree');
  assert.deepEqual(batchIds(after), before);
  assert.ok(!after.some((p) => p.name === orphan.pc));

  await page.goto(`${BASE}/#stored`);
  await page.locator(`[data-id="${pc.id}"]`).waitFor(WAIT);
  await page.locator(`[data-id="${orphan.pc}"]`).waitFor({ state: 'detached', ...WAIT });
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
