// kalmod's dashboard in Debian's headless Chromium, on the real simulator and the real kalmod.
// Environment: KALMOD_BIN, KALMOTESK_SIM_BIN (the programs), KALMOD_WEB_ARTIFACTS (a folder for
// the screenshots), CHROMIUM (optional: the browser; else chromium on PATH or /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import {
  kSerial, kVersion, need, sleep, within, stop, stopAll, startSimulator, startKalmod as serve,
  launchChromium,
} from './servers.mjs';

const { chromium } = await import('playwright-core').catch((e) => {
  throw new Error(`playwright-core is not installed: run npm ci --prefix tests/web (${e.message})`);
});

const kalmodBin = need('KALMOD_BIN');
const simBin = need('KALMOTESK_SIM_BIN');
const artifacts = process.env.KALMOD_WEB_ARTIFACTS || join(process.cwd(), 'web-artifacts');

function getWithHost(url, host) {
  return within(5000, new Promise((resolve, reject) => {
    const req = http.get(url, { headers: { Host: host } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
  }), `GET ${url} with Host ${host}`);
}

async function getJson(url) {
  const res = await within(5000, fetch(url), `GET ${url}`);
  assert.equal(res.status, 200, `GET ${url}`);
  return res.json();
}

let sim;
let kalmod;
let base;
let port;
let device;
let dataDir;
let linkDir;
let profileDir;
let context;
let page;
const pageErrors = [];
const streamRequests = [];

async function startKalmod(listenPort) {
  ({ kalmod, base, port } = await serve(kalmodBin, device, dataDir, listenPort));
}

const dashboard = (name, ...args) =>
  page.evaluate(([n, a]) => window.kalmodDashboard[n](...a), [name, args]);

async function waitInPage(fn, arg, ms, what) {
  await within(ms + 1000, page.waitForFunction(fn, arg, { timeout: ms, polling: 100 }), what);
}

// Whether the big figures are drawn in the page's muted grey (that of their units), as a page that
// knows them to be old shows them.
function figuresGrey() {
  const color = (e) => getComputedStyle(e).color;
  const muted = color(document.querySelector('.unit'));
  return ['cps', 'cpm'].map((id) => color(document.getElementById(id)) === muted);
}

async function waitForFigures(grey, what) {
  await waitInPage(`(${figuresGrey})().every((g) => g === ${grey})`, undefined, 4000,
    what);
}

// The runs of points `inside` as [from, to] in ISO time, each point `length` ms long: what a
// chart's shading is to cover.
function runsOf(points, inside, length) {
  const runs = [];
  for (const p of points.filter(inside)) {
    const at = Date.parse(p.time);
    const last = runs[runs.length - 1];
    if (last && Date.parse(last[1]) === at) {
      last[1] = new Date(at + length).toISOString();
    } else {
      runs.push([p.time, new Date(at + length).toISOString()]);
    }
  }
  return runs;
}

// Every record the store holds over the chart's span, and the chart's points, in one order.
async function assertLiveMatchesStore() {
  const points = await dashboard('liveData');
  assert.ok(points.length > 0, 'the live chart has points');
  const first = points[0].time;
  const last = points[points.length - 1].time;
  const to = new Date(Date.parse(last) + 1).toISOString();
  const stored = (await getJson(`${base}api/v1/records?from=${first}&to=${to}`)).records;
  const row = (p) => `${p.time} cps=${p.cps} cpm=${p.cpm} gap=${p.gap || null}`;
  assert.deepEqual(points.map(row), stored.map(row));
  return points;
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'kalmod-web-data-'));
  profileDir = mkdtempSync(join(tmpdir(), 'kalmod-web-profile-'));
  linkDir = mkdtempSync(join(tmpdir(), 'kalmod-web-link-'));
  // Through a stable link, as /dev/serial/by-id gives one, so that a replug is found again.
  const link = join(linkDir, 'kalmotesk');
  ({ sim, device } = await startSimulator(simBin, ['--drop-heartbeat', '2', '--link', link]));
  assert.equal(device, link);
  await startKalmod(0);

  context = await launchChromium(chromium, profileDir,
    { viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(10000);
  page.on('console', (m) => {
    if (m.type() === 'error') {
      pageErrors.push(`console: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => pageErrors.push(`page: ${e.stack}`));
  page.on('request', async (r) => {
    if (r.url().includes('/api/v1/stream')) {
      // allHeaders, not headers: the latter leaves out what the browser adds on a reconnect.
      streamRequests.push(await r.allHeaders());
    }
  });
});

after(async () => {
  if (context) {
    await within(10000, context.close(), 'Chromium closing').catch(() => {});
  }
  await stopAll();
  for (const dir of [dataDir, linkDir, profileDir]) {
    if (dir) {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('the page loads with its own files only and shows the instrument', async () => {
  const res = await page.goto(base, { waitUntil: 'load', timeout: 10000 });
  assert.equal(res.status(), 200);
  const headers = res.headers();
  assert.match(headers['content-security-policy'], /^default-src 'self';/);
  assert.doesNotMatch(headers['content-security-policy'], /unsafe-inline|unsafe-eval|\*/);
  assert.equal(headers['x-content-type-options'], 'nosniff');
  await waitInPage((serial) => document.getElementById('serial').textContent === serial, kSerial,
    5000, 'the serial shown');
  assert.equal(await page.textContent('#version'), kVersion);
  assert.match(await page.textContent('#connection'), /^connected since /);
  assert.match(await page.textContent('#battery'), /V$/);
  // The simulator's save type is 1, which kalmod names.
  assert.equal(await page.textContent('#save-type'), 'cps');
  assert.equal(await page.isHidden('#banner-disconnected'), true);
  assert.equal(await page.isHidden('#banner-kalmod'), true);
  assert.equal(await getWithHost(`${base}api/v1/status`, 'kalmod.example'), 403);
  assert.equal(await getWithHost(base, 'kalmod.example'), 403);
  assert.equal(await getWithHost(`${base}static/dashboard.js`, `127.0.0.1:${port}`), 200);
  assert.deepEqual(pageErrors, []);
});

test('live records arrive on the chart from the stream', async () => {
  // Points read from the stream carry its row id; those from /records do not.
  await waitInPage(() => window.kalmodDashboard.liveData().filter((p) => p.id !== null).length >= 3,
    undefined, 5000, 'three live records on the chart');
  const points = await dashboard('liveData');
  const ids = points.filter((p) => p.id !== null).map((p) => p.id);
  assert.deepEqual(ids, [...ids].sort((a, b) => a - b), 'ids in order');
  assert.ok(points.some((p) => p.cps !== null), 'counted records');
  await waitInPage(() => /Last record .* s ago/.test(document.getElementById('age').textContent),
    undefined, 3000, 'the last record\'s age');
  assert.notEqual(await page.textContent('#cps'), '–');
  await waitForFigures(false, 'the figures in ink while records come');
});

test('a dropped heartbeat record is a break in the line, not a zero', async () => {
  await waitInPage(() => window.kalmodDashboard.liveData().some((p) => p.gap === 'missed'),
    undefined, 5000, 'the missed record on the chart');
  const points = await dashboard('liveData');
  // The dropped record, and on a starved host perhaps a late one more: each a null, never a 0.
  const missed = points.filter((p) => p.gap === 'missed');
  assert.ok(missed.length >= 1);
  for (const p of missed) {
    assert.equal(p.cps, null);
    assert.equal(p.cpm, null);
  }
  const stored = (await getJson(`${base}api/v1/records?from=${points[0].time}`)).records;
  assert.equal(stored.filter((r) => r.gap === 'missed')[0].time, missed[0].time);
});

test('a dropped and reopened stream loses no record', async () => {
  const before = (await dashboard('liveData')).length;
  await dashboard('dropStream', 3000);
  await sleep(1000);
  assert.equal(await dashboard('streamState'), 2, 'the stream is closed');
  await waitInPage(() => window.kalmodDashboard.streamState() === 1, undefined, 6000,
    'the stream open again');
  // What came while it was closed arrives through /records, the rest through the stream.
  await waitInPage((n) => window.kalmodDashboard.liveData().filter((p) => p.id !== null).length > n,
    (await dashboard('liveData')).filter((p) => p.id !== null).length, 5000, 'live again');
  const points = await assertLiveMatchesStore();
  assert.ok(points.length >= before + 4, `${points.length} points after ${before}`);
  assert.equal(await page.isHidden('#banner-kalmod'), true);
});

test('the CSV download holds the rows the history shows', async () => {
  const from = new Date(Date.now() - 120000).toISOString();
  const to = new Date().toISOString();
  await dashboard('showRange', from, to);
  const shown = await dashboard('historyData');
  assert.equal(shown.from, from);
  assert.ok(shown.points.length > 0 && shown.points.length <= 1000, `${shown.points.length}`);
  assert.ok(shown.points.some((p) => p.records > 0 && p.cpm !== null), 'buckets with records');
  assert.ok(shown.points.some((p) => p.records === 0 && p.cpm === null), 'empty buckets as breaks');
  const [download] = await within(10000, Promise.all([
    page.waitForEvent('download', { timeout: 8000 }),
    page.click('#csv'),
  ]), 'the CSV download');
  const lines = readFileSync(await download.path(), 'utf8').trim().split('\n');
  assert.equal(lines[0], 'time,records,counts,cpm,disconnected');
  const rows = lines.slice(1).map((l) => l.split(','));
  assert.deepEqual(rows.map((r) => [r[0], Number(r[1]), Number(r[2]), Number(r[4])]),
    shown.points.map((p) => [p.time, p.records, p.counts, p.disconnected]));
  assert.deepEqual(rows.map((r) => (r[3] === '' ? null : Number(r[3]))),
    shown.points.map((p) => (p.records > 0 ? p.cpm : null)));
  // Back to the hour, as a visitor would see it.
  await page.click('.presets button[data-span="3600"]');
});

test('screenshots at desktop and phone width', async () => {
  await sleep(500);
  await page.screenshot({ path: join(artifacts, 'dashboard-desktop.png') });
  await page.screenshot({ path: join(artifacts, 'dashboard-desktop-full.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await sleep(500);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone`);
  await page.screenshot({ path: join(artifacts, 'dashboard-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(pageErrors, []);
});

test('a lost kalmod shows a banner; back again, the stream resumes from its last id', async () => {
  await stop(kalmod);
  await waitInPage(() => !document.getElementById('banner-kalmod').hidden, undefined, 3000,
    'the lost-kalmod banner');
  await waitForFigures(true, 'the figures grey without kalmod');
  assert.match(await page.textContent('#connection'),
    /^lost: kalmod does not answer \(it said connected since .+\)$/);
  assert.match(await page.textContent('#age'), /\(stale: lost kalmod\)/);
  const asked = streamRequests.length;
  await startKalmod(port);
  await waitInPage(() => document.getElementById('banner-kalmod').hidden, undefined, 15000,
    'the lost-kalmod banner gone');
  await waitForFigures(false, 'the figures in ink again');
  assert.match(await page.textContent('#connection'), /^connected since /);
  const resumed = streamRequests.slice(asked).filter((h) => h['last-event-id'] !== undefined);
  assert.ok(resumed.length > 0, 'the browser asked with Last-Event-ID');
  await waitInPage(() => {
    const p = window.kalmodDashboard.liveData();
    return p.length > 0 && p[p.length - 1].cps !== null &&
      Date.now() - Date.parse(p[p.length - 1].time) < 2000;
  }, undefined, 10000, 'records again');
  await assertLiveMatchesStore();
  // The console's connection errors while kalmod was away are the browser's, not the page's.
  pageErrors.length = 0;
});

test('a kalmod with a new store resets the stream, and the live chart starts over', async () => {
  const ids = (await dashboard('liveData')).filter((p) => p.id !== null).map((p) => p.id);
  await stop(kalmod);
  // A wiped data directory: the browser's Last-Event-ID is ahead of everything the store has.
  const wiped = dataDir;
  dataDir = mkdtempSync(join(tmpdir(), 'kalmod-web-data-'));
  rmSync(wiped, { recursive: true, force: true });
  const asked = streamRequests.length;
  await startKalmod(port);
  await waitInPage(() => document.getElementById('banner-kalmod').hidden, undefined, 15000,
    'the lost-kalmod banner gone');
  const resumed = streamRequests.slice(asked).map((h) => Number(h['last-event-id']));
  assert.ok(resumed.some((id) => id >= Math.max(...ids)), `resumed with ${resumed}`);
  await waitInPage(() => {
    const p = window.kalmodDashboard.liveData();
    return p.length > 1 && p[p.length - 1].id !== null && p[p.length - 1].cps !== null;
  }, undefined, 10000, 'records from the new store');
  // Only what the new store holds: the old points are gone from the chart.
  await assertLiveMatchesStore();
  pageErrors.length = 0;
});

test('an unplugged instrument shows the disconnected banner', async () => {
  sim.kill('SIGUSR1');
  await waitInPage(() => !document.getElementById('banner-disconnected').hidden, undefined, 3000,
    'the disconnected banner');
  assert.match(await page.textContent('#banner-disconnected'), /disconnected since .*: .+/);
  assert.match(await page.textContent('#connection'), /^disconnected/);
  await waitForFigures(true, 'the figures grey while the instrument is away');
  assert.match(await page.textContent('#age'), /\(stale: disconnected\)/);
  assert.equal(await page.getAttribute('#battery', 'class'), 'stale');
  await page.screenshot({ path: join(artifacts, 'dashboard-disconnected.png') });
  assert.deepEqual(pageErrors, []);
});

test('a replugged instrument clears the banner and the live chart goes on', async () => {
  // A stretch long enough for disconnected gaps on the chart, as a person replugging leaves one.
  await sleep(1500);
  const replugged = Date.now();
  sim.kill('SIGUSR2');
  // kalmod looks again every second and is back within 2 s; the page follows its status event.
  await waitInPage(() => document.getElementById('banner-disconnected').hidden, undefined, 4000,
    'the disconnected banner gone');
  assert.match(await page.textContent('#connection'), /^connected since /);
  const status = await dashboard('status');
  assert.equal(status.connected, true);
  assert.ok(Date.parse(status.since) >= replugged, `connected since ${status.since}`);
  assert.equal(await page.textContent('#serial'), kSerial);
  await waitForFigures(false, 'the figures in ink after the replug');
  // Points read from the stream carry its row id: a counted one from after the replug.
  await waitInPage((t) => window.kalmodDashboard.liveData().some(
    (p) => p.id !== null && p.cps !== null && Date.parse(p.time) > t), replugged, 3000,
  'a live record after the replug');
  const points = await assertLiveMatchesStore();
  assert.ok(points.some((p) => p.gap === 'disconnected' && p.cps === null && p.cpm === null),
    'the unplugged stretch a break in the line');
  // Shaded too, a period each of its points, and nothing else (the missed record is not).
  const live = await page.evaluate(() => ({
    points: window.kalmodDashboard.liveData(),
    shaded: Chart.getChart('live-chart').options.plugins.kalmodShading.stretches
      .map(([f, t]) => [new Date(f).toISOString(), new Date(t).toISOString()]),
  }));
  assert.ok(live.points.some((p) => p.gap === 'missed'), 'no missed record on the live chart');
  assert.deepEqual(live.shaded, runsOf(live.points, (p) => p.gap === 'disconnected', 1000));
  assert.equal(await page.isHidden('#banner-kalmod'), true);
  assert.deepEqual(pageErrors, []);
});

test('the history shades the unplugged stretch, bucket by bucket, and nothing else', async () => {
  await dashboard('showRange', new Date(Date.now() - 120000).toISOString(), new Date().toISOString());
  const shown = await dashboard('historyData');
  assert.ok(shown.points.some((p) => p.disconnected > 0), 'no disconnected bucket in the range');
  const step = shown.step * 1000;
  assert.deepEqual(shown.shaded, runsOf(shown.points, (p) => p.disconnected > 0, step));
  await page.click('.presets button[data-span="3600"]');
});
