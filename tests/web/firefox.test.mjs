// kalmod's dashboard in Debian's headless Firefox ESR over WebDriver BiDi, on the real simulator
// and the real kalmod. Environment: KALMOD_BIN, KALMOTESK_SIM_BIN (the programs),
// KALMOD_WEB_ARTIFACTS (a folder for the screenshot), FIREFOX (optional: the browser; else
// /usr/bin/firefox-esr).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  kSerial, kVersion, need, within, stop, stopAll, startSimulator, startKalmod,
} from './servers.mjs';

const { default: puppeteer } = await import('puppeteer-core').catch((e) => {
  throw new Error(`puppeteer-core is not installed: run npm ci --prefix tests/web (${e.message})`);
});

const firefox = process.env.FIREFOX || '/usr/bin/firefox-esr';
const kalmodBin = need('KALMOD_BIN');
const simBin = need('KALMOTESK_SIM_BIN');
const artifacts = process.env.KALMOD_WEB_ARTIFACTS || join(process.cwd(), 'web-artifacts');
const kDesktop = { width: 1280, height: 800 };

let base;
let kalmod;
let dataDir;
let homeDir;
let browser;
let page;
const pageErrors = [];

async function waitInPage(fn, arg, ms, what) {
  await within(ms + 1000, page.waitForFunction(fn, { timeout: ms, polling: 100 }, arg), what);
}

const text = (selector) => page.$eval(selector, (e) => e.textContent);

// Whether the big figures are drawn in the muted grey of their units.
const figuresGrey = () => {
  const color = (e) => getComputedStyle(e).color;
  const muted = color(document.querySelector('.unit'));
  return ['cps', 'cpm'].every((id) => color(document.getElementById(id)) === muted);
};

// Two frames: the layout and the charts' resize after a viewport change are done by then.
const settled = () => within(5000, page.evaluate(() => new Promise(
  (resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))), 'two frames');

before(async () => {
  if (!existsSync(firefox)) {
    throw new Error(`${firefox} is not there: apt-get install firefox-esr, or set FIREFOX`);
  }
  mkdirSync(artifacts, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'kalmod-firefox-data-'));
  // Firefox writes to its profile and to $HOME; both go in here, and with it when the test ends.
  homeDir = mkdtempSync(join(tmpdir(), 'kalmod-firefox-home-'));
  const { device } = await startSimulator(simBin);
  ({ base, kalmod } = await startKalmod(kalmodBin, device, dataDir, 0));

  // puppeteer's own timeout comes first and ends the browser it started; this one is the backstop.
  browser = await within(40000, puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: firefox,
    headless: true,
    userDataDir: join(homeDir, 'profile'),
    env: { ...process.env, HOME: homeDir, MOZ_CRASHREPORTER_DISABLE: '1' },
    timeout: 30000,
  }), 'Firefox starting');
  page = (await browser.pages())[0] || await browser.newPage();
  page.setDefaultTimeout(10000);
  // Set on the page itself: the launch's defaultViewport leaves Firefox's first tab as it was.
  await within(5000, page.setViewport(kDesktop), 'the desktop viewport');
  page.on('console', (m) => {
    if (m.type() === 'error') {
      pageErrors.push(`console: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => pageErrors.push(`page: ${e.stack || e}`));
});

after(async () => {
  if (browser) {
    await within(10000, browser.close(), 'Firefox closing').catch(() => {
      browser.process()?.kill('SIGKILL');
    });
  }
  await stopAll();
  for (const dir of [dataDir, homeDir]) {
    if (dir) {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('the page loads without an error and shows the instrument', async () => {
  const res = await page.goto(base, { waitUntil: 'load', timeout: 10000 });
  assert.equal(res.status(), 200);
  await waitInPage((serial) => document.getElementById('serial').textContent === serial, kSerial,
    5000, 'the serial shown');
  assert.equal(await text('#version'), kVersion);
  assert.match(await text('#connection'), /^connected since /);
  assert.equal(await text('#save-type'), 'cps');
  assert.deepEqual(pageErrors, []);
});

test('live records arrive on the chart from the stream', async () => {
  // Points read from the stream carry its row id; those from /records do not.
  await waitInPage(() => window.kalmodDashboard.liveData().filter((p) => p.id !== null).length >= 3,
    undefined, 5000, 'three live records on the chart');
  const points = await page.evaluate(() => window.kalmodDashboard.liveData());
  const ids = points.filter((p) => p.id !== null).map((p) => p.id);
  assert.deepEqual(ids, [...ids].sort((a, b) => a - b), 'ids in order');
  assert.ok(points.some((p) => p.cps !== null), 'counted records');
  assert.notEqual(await text('#cps'), '–');
  await waitInPage(`!(${figuresGrey})()`, undefined, 4000, 'the figures in ink');
});

test('a screenshot at desktop width', async () => {
  const path = join(artifacts, 'firefox-desktop.png');
  rmSync(path, { force: true });
  await settled();
  await within(10000, page.screenshot({ path }), 'the screenshot');
  const png = readFileSync(path);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  // The image header's width and height, as large as the window.
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [kDesktop.width, kDesktop.height]);
});

test('no horizontal overflow at phone width', async () => {
  await within(5000, page.setViewport({ width: 390, height: 844 }), 'the phone viewport');
  await settled();
  // Against clientWidth, not innerWidth: Firefox's scrollbar takes its width out of the page's.
  const [inner, overflow] = await page.evaluate(() => [innerWidth,
    document.documentElement.scrollWidth - document.documentElement.clientWidth]);
  assert.equal(inner, 390);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone`);
  assert.deepEqual(pageErrors, []);
});

test('a lost kalmod greys the figures and says so', async () => {
  await stop(kalmod);
  await waitInPage(() => !document.getElementById('banner-kalmod').hidden, undefined, 5000,
    'the lost-kalmod banner');
  await waitInPage(`(${figuresGrey})()`, undefined, 4000, 'the figures grey');
  assert.match(await text('#connection'), /^lost: kalmod does not answer/);
  assert.match(await text('#age'), /\(stale: lost kalmod\)/);
});
