// Set-up for the browser tests: the real server in a scratch directory, the instrument
// simulator, headless Chromium, and small helpers to read what the page exports.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { parseCSV } from '../../static/js/logic.js';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const OUTPUT = path.join(REPO, 'tests/e2e/output');
export const BASE = 'http://127.0.0.1:8010';

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-quic', '--no-first-run', '--disable-component-update', '--disable-sync'];

export function requireEnv(name) {
  const value = process.env[name];
  if (!value || !fs.existsSync(value)) {
    throw new Error(`${name} must name an existing binary (got ${value ? `'${value}'` : 'nothing'})`);
  }
  return value;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stop(child, signal) {
  if (!child || exited(child)) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const late = setTimeout(() => child.kill('SIGKILL'), 10000);
  await done;
  clearTimeout(late);
}

// The server in a fresh directory holding config.json and a copy of static/ (libs included);
// copyDatabase: a SQLite database (and its -wal file) to serve a copy of.
export async function startServer(bin, { copyDatabase } = {}) {
  if (!fs.existsSync(path.join(REPO, 'static/libs/uPlot.esm.js'))) {
    throw new Error('static/libs is not installed: run `npm ci` in the repository first');
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnodel-e2e-'));
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ db_type: 'sqlite', sqlite: { dsn: 'test.db' } }));
  fs.cpSync(path.join(REPO, 'static'), path.join(dir, 'static'), { recursive: true, dereference: true });
  if (copyDatabase) {
    for (const suffix of ['', '-wal']) {
      if (fs.existsSync(copyDatabase + suffix)) {
        const copy = path.join(dir, 'test.db' + suffix);
        fs.copyFileSync(copyDatabase + suffix, copy, fs.constants.COPYFILE_FICLONE);
        // On disk before the server starts: gigabytes still being written back would compete
        // with what the test measures.
        const fd = fs.openSync(copy, 'r+');
        try { fs.fsyncSync(fd); } finally { fs.closeSync(fd); }
      }
    }
  }
  fs.mkdirSync(OUTPUT, { recursive: true });
  const log = fs.openSync(path.join(OUTPUT, 'server.log'), 'w');
  const child = spawn(bin, [], { cwd: dir, stdio: ['ignore', log, log] });
  const deadline = Date.now() + (copyDatabase ? 300000 : 20000);
  for (;;) {
    if (exited(child)) {
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`server exited early (${child.exitCode ?? child.signalCode}); see ${OUTPUT}/server.log`);
    }
    try {
      const r = await fetch(BASE + '/');
      if (r.ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      await stop(child, 'SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error('server did not answer on port 8010 in time');
    }
    await sleep(100);
  }
  return {
    dir,
    db: path.join(dir, 'test.db'),
    async stop() {
      await stop(child, 'SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
    alive: () => !exited(child),
  };
}

// Simulated instrument PCs streaming until stopped.
export function startSimulator(bin, args) {
  const log = fs.openSync(path.join(OUTPUT, 'simulator.log'), 'w');
  const child = spawn(bin, args, { stdio: ['ignore', log, log] });
  return { stop: () => stop(child, 'SIGINT'), alive: () => !exited(child) };
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'varnodel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 860 },
    acceptDownloads: true,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function api(pathAndQuery, init) {
  const r = await fetch(BASE + pathAndQuery, init);
  const text = await r.text();
  if (!r.ok) throw new Error(`${pathAndQuery}: ${r.status} ${text}`);
  return JSON.parse(text);
}

// Clicks an export button and returns the CSV it downloads as rows of fields, the column
// names first; the header block ("# name: value" lines) comes as rows.meta.
export async function downloadCSV(page, selector) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const { meta, columns, rows } = parseCSV(fs.readFileSync(await download.path(), 'utf8'));
  const all = [columns, ...rows];
  all.meta = meta;
  all.fileName = download.suggestedFilename();
  return all;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(OUTPUT, `${name}.png`), fullPage: true });
}

// Writes rows straight into the server's SQLite file, for states the simulator does not make.
// statements: [[sql, [args...]], ...], run in one transaction.
// Runs the statements in one transaction and, as the server's writer does,
// enters the new value rows in the range directory its reads go through.
export function seedSQL(db, statements) {
  const py = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
with db:
    for sql, args in json.loads(sys.argv[2]):
        db.execute(sql, args)
    for table, series in (("data_x1", 0), ("data_y1", 1), ("data_y2", 2)):
        idx = "NULL" if series == 0 else "idx"
        extremes = "MIN(data_value), MAX(data_value)" if series == 0 else "NULL, NULL"
        group = "batch_counter, sn" if series == 0 else "batch_counter, sn, idx"
        db.execute(
            "INSERT INTO capture_ranges (batch_counter, series, sn, idx, first_id, last_id, n, vmin, vmax) "
            f"SELECT batch_counter, {series}, sn, {idx}, MIN(id), MAX(id), COUNT(*), {extremes} FROM {table} "
            f"WHERE id > (SELECT COALESCE(MAX(last_id), 0) FROM capture_ranges WHERE series = {series}) "
            f"GROUP BY {group}")
`;
  const r = spawnSync('/usr/bin/python3', ['-c', py, db, JSON.stringify(statements)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`seeding failed: ${r.stderr}`);
}

// The page's rhythm while `ms` pass: the gaps between its animation frames, and what each
// redraw of the large live chart cost meanwhile.
export async function frameRhythm(page, ms) {
  return page.evaluate(async (span) => {
    const m = window.varnodelMetrics;
    m.liveRedrawMs.length = 0;
    const gaps = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => { gaps.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    await new Promise((r) => setTimeout(r, span));
    running = false;
    return { redraws: [...m.liveRedrawMs], gaps: gaps.slice(1) };
  }, ms);
}

export function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mean = sorted.reduce((s, v) => s + v, 0) / Math.max(sorted.length, 1);
  const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
  return { n: sorted.length, mean, p95, max: sorted.at(-1) };
}
