// The page on a large database: how long the views take, measured in the browser with the
// Performance API. Runs when VARNODEL_E2E_SCALE_DB names a SQLite database of the server's
// (served from a copy, so the file itself is never written), or when VARNODEL_SCALE_SEED
// names the scale_seed tool: it then grows VARNODEL_E2E_SCALE_CACHE (a file, kept between
// runs) to VARNODEL_E2E_SCALE_ROWS value rows (default 20M) first.
//
// Targets: stored-data view painted ≤ 1 s, a device opened ≤ 200 ms, 50 frames overlaid
// ≤ 500 ms, a day's trend ≤ 500 ms, the waterfall of a 600-frame batch ≤ 1 s. They are
// printed and written to tests/e2e/output/scale.txt, not asserted: the machines these run
// on are shared, and a slow run is a figure to look at, not a broken feature.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BASE, OUTPUT, api, launchBrowser, requireEnv, screenshot, startServer } from './harness.mjs';

const STEP = { timeout: 300000 };
const given = process.env.VARNODEL_E2E_SCALE_DB;
const seeder = process.env.VARNODEL_SCALE_SEED;
const enabled = !!(given || seeder);

let server;
let browser;
let page;
const figures = [];

function record(name, ms, target, extra = '') {
  const aim = target === null ? 'no target: a figure to watch' : `target ≤ ${target} ms`;
  const line = `${name}: ${ms.toFixed(0)} ms (${aim})${extra ? ', ' + extra : ''}`;
  figures.push(line);
  console.log(`scale: ${line}`);
}

function seededDatabase() {
  if (given) return given;
  const file = process.env.VARNODEL_E2E_SCALE_CACHE;
  assert.ok(file, 'VARNODEL_E2E_SCALE_CACHE must name the database file to grow');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const rows = process.env.VARNODEL_E2E_SCALE_ROWS ?? '20M';
  const started = Date.now();
  // Five devices: batches of hundreds of frames, as a long-running instrument stores them.
  const r = spawnSync(seeder, ['--sqlite', file, '--rows', rows, '--devices', '5', '--progress', '30'],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  assert.equal(r.status, 0, 'scale_seed failed');
  figures.push(`database: ${file}, ${rows} value rows (seeding or checking took ${((Date.now() - started) / 1000).toFixed(0)} s)`);
  return file;
}

before(async () => {
  if (!enabled) return;
  const bin = requireEnv('VARNODEL_BIN');
  const db = seededDatabase();
  server = await startServer(bin, { copyDatabase: db });
  browser = await launchBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  if (figures.length) fs.writeFileSync(path.join(OUTPUT, 'scale.txt'), figures.join('\n') + '\n');
  await browser?.close();
  await server?.stop();
});

const opts = { ...STEP, skip: enabled ? false : 'set VARNODEL_E2E_SCALE_DB or VARNODEL_SCALE_SEED' };

// The device with the most batches, its newest batch of at least 600 frames, and 50 frames.
let device;
let bigBatch;

test('scale: the stored-data view paints its tree', opts, async () => {
  await page.goto(`${BASE}/#stored`);
  await page.locator('#stored-tree .node-pcmac').first().waitFor({ timeout: 60000 });
  const painted = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
    const mark = performance.getEntriesByName('varnodel:stored-tree')[0];
    resolve(mark ? mark.startTime : performance.now());
  })));
  record('stored-data view painted, first load (from navigation start)', painted, 1000);
  await page.reload();
  await page.locator('#stored-tree .node-pcmac').first().waitFor({ timeout: 60000 });
  const again = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
    resolve(performance.getEntriesByName('varnodel:stored-tree')[0]?.startTime ?? performance.now());
  })));
  record('stored-data view painted, reload', again, 1000);
  await screenshot(page, 'scale-stored');
});

test('scale: opening a device lists its newest batches', opts, async () => {
  const pcs = await api('/api/tree/pcs');
  const all = [];
  for (const p of pcs) for (const d of await api(`/api/tree/devices?pc=${encodeURIComponent(p.pc_mac)}`)) all.push({ pc: p.pc_mac, ...d });
  device = all.reduce((a, b) => (b.batch_count > a.batch_count ? b : a));
  await page.evaluate((id) => window.varnodel.views.stored.tree.toggle(id, { open: true }), device.pc);
  await page.locator(`[data-id="${device.pc}"][aria-expanded=true]`).waitFor({ timeout: 30000 });
  const id = `${device.pc}_${device.sn}`;
  const ms = await page.evaluate(async (nodeId) => {
    const li = document.querySelector(`[data-id="${CSS.escape(nodeId)}"]`);
    const t0 = performance.now();
    li.querySelector(':scope > .node-row .twisty').click();
    await new Promise((resolve) => {
      const check = () => (document.querySelector(`[data-id="${CSS.escape(nodeId)}"][aria-expanded=true] .node-batch`)
        ? requestAnimationFrame(() => resolve()) : setTimeout(check, 2));
      check();
    });
    return performance.now() - t0;
  }, id);
  record('device opened', ms, 200, `${device.batch_count} batches, newest ${Math.min(50, device.batch_count)} shown`);
});

test('scale: 50 frames overlaid', opts, async () => {
  // The device's largest batch among its newest few hundred.
  let before;
  for (let page1 = 0; page1 < 5; page1++) {
    const answer = await api(`/api/tree/batches?sn=${encodeURIComponent(device.sn)}&limit=100${before ? `&before=${before}` : ''}`);
    for (const b of answer.batches) if (!bigBatch || b.frame_count > bigBatch.frame_count) bigBatch = b;
    if (answer.next === null || bigBatch.frame_count >= 600) break;
    before = answer.next;
  }
  assert.ok(bigBatch.frame_count >= 52, `the largest batch has ${bigBatch.frame_count} frames`);
  const { frames } = await api(`/api/tree/frames?batch_counter=${bigBatch.batch_counter}&sn=${encodeURIComponent(device.sn)}&limit=60`);
  const keys = frames.slice(2, 52).map((f) => f.batch_id);
  const ms = await page.evaluate(async (chosen) => {
    const stored = window.varnodel.views.stored;
    const t0 = performance.now();
    stored.tree.setSelection(chosen);
    await new Promise((resolve) => {
      const check = () => (/^50 frames drawn/.test(document.getElementById('stored-info').textContent)
        ? requestAnimationFrame(() => resolve()) : setTimeout(check, 2));
      check();
    });
    return performance.now() - t0;
  }, keys);
  const m = await page.evaluate(() => window.varnodelMetrics);
  record('50 frames overlaid (choice to painted curves)', ms, 500,
    `of which request and decoding ${m.storedLoadMs?.toFixed(0)} ms, chart ${m.storedDrawMs?.toFixed(0)} ms`);
  await screenshot(page, 'scale-50-frames');
});

test("scale: a day's trend", opts, async () => {
  const end = Number(device.last_unixtime1);
  const ms = end >= 1e11 ? 1 : 1000;
  const to = end * (ms === 1 ? 1 : 1000);
  const iso = (t) => new Date(t).toISOString().slice(0, 19);
  await page.evaluate(() => { localStorage.setItem('varnodel.utc', '1'); });
  await page.goto(`${BASE}/#trend?sn=${encodeURIComponent(device.sn)}&x=600&window=custom&from=${iso(to - 86400e3)}&to=${iso(to)}`);
  await page.reload();
  await page.waitForFunction(() => /values at position/.test(document.getElementById('trend-info').textContent), null, { timeout: 60000 });
  // The first run includes the axis look-up; the figure is a second run of the same window.
  await page.evaluate(() => { window.varnodelMetrics.trendMs = undefined; });
  await page.click('#trend-form button[type=submit]');
  await page.waitForFunction(() => window.varnodelMetrics.trendMs !== undefined, null, { timeout: 60000 });
  const m = await page.evaluate(() => window.varnodelMetrics);
  record("a day's trend (request to painted chart)", m.trendMs, 500, `${m.trendPoints} points shown`);
  await screenshot(page, 'scale-trend');

  // The device's whole history, reduced to two points per pixel by the server.
  await page.evaluate(() => { window.varnodelMetrics.trendMs = undefined; });
  await page.selectOption('#trend-window', 'all');
  await page.waitForFunction(() => window.varnodelMetrics.trendMs !== undefined, null, { timeout: 120000 });
  const whole = await page.evaluate(() => window.varnodelMetrics);
  record('the whole history as a trend (request to painted chart)', whole.trendMs, null, `${whole.trendPoints} points shown`);
  await screenshot(page, 'scale-trend-all');
});

test('scale: the waterfall of a 600-frame batch', opts, async () => {
  // The first batch of 600 frames or more among every device's newest 100, else the largest.
  const pcs = await api('/api/tree/pcs');
  search: for (const p of pcs) {
    for (const d of await api(`/api/tree/devices?pc=${encodeURIComponent(p.pc_mac)}`)) {
      const { batches } = await api(`/api/tree/batches?sn=${encodeURIComponent(d.sn)}&limit=100`);
      for (const b of batches) {
        if (b.frame_count > bigBatch.frame_count) { bigBatch = b; device = { pc: p.pc_mac, ...d }; }
        if (bigBatch.frame_count >= 600) break search;
      }
    }
  }
  await page.goto(`${BASE}/#waterfall?sn=${encodeURIComponent(device.sn)}&batch=${bigBatch.batch_counter}`);
  await page.waitForFunction(() => window.varnodelMetrics.waterfallMs !== undefined, null, { timeout: 60000 });
  const m = await page.evaluate(() => window.varnodelMetrics);
  record(`waterfall of a ${m.waterfallFrames}-frame batch (request to painted heat map)`, m.waterfallMs, 1000,
    `of which the answer ${m.waterfallFetchMs.toFixed(0)} ms`);
  await screenshot(page, 'scale-waterfall');
});
