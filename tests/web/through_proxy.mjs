// The dashboard in Debian's headless Chromium behind a TLS reverse proxy with basic
// authentication, as a phone on the LAN opens it: the page, the instrument and live records off
// the stream, all through the proxy. Run by the nginx end-to-end test, which sets the proxy up.
// Arguments: URL (https://NAME:PORT/), the proxy's certificate (only its key is trusted), USER,
// PASSWORD, the serial number the page must show. Exit status 0 when all is seen, 1 otherwise.
import { X509Certificate, createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, within } from './servers.mjs';

const [url, certificate, username, password, serial] = process.argv.slice(2);
const { chromium } = await import('playwright-core');

// The certificate's key, as Chromium's --ignore-certificate-errors-spki-list names one: a
// self-signed certificate is trusted for this key alone, not every certificate at once.
const spki = new X509Certificate(readFileSync(certificate)).publicKey
  .export({ type: 'spki', format: 'der' });
const pin = createHash('sha256').update(spki).digest('base64');
const host = new URL(url).hostname;

const profileDir = mkdtempSync(join(tmpdir(), 'kalmod-proxy-profile-'));
let context;
const problems = [];
try {
  context = await launchChromium(chromium, profileDir, { httpCredentials: { username, password } },
    [`--host-resolver-rules=MAP ${host} 127.0.0.1`, `--ignore-certificate-errors-spki-list=${pin}`]);
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') {
      problems.push(`console: ${m.text()}`);
    }
  });
  const res = await within(15000, page.goto(url, { waitUntil: 'load', timeout: 10000 }),
    'the page through the proxy');
  if (res.status() !== 200) {
    throw new Error(`the page answered ${res.status()}`);
  }
  await within(11000, page.waitForFunction(
    (s) => document.getElementById('serial').textContent === s, serial,
    { timeout: 10000, polling: 100 }), 'the serial shown');
  // Points off the stream carry their row id: three of them came through the proxy, unbuffered.
  await within(11000, page.waitForFunction(
    () => window.kalmodDashboard.liveData().filter((p) => p.id !== null).length >= 3, undefined,
    { timeout: 10000, polling: 100 }), 'three live records from the stream');
  if (problems.length > 0) {
    throw new Error(problems.join('\n'));
  }
  console.log('the dashboard works through the proxy');
} catch (e) {
  console.error(`${e.message}${problems.length ? `\n${problems.join('\n')}` : ''}`);
  process.exitCode = 1;
} finally {
  if (context) {
    await within(10000, context.close(), 'Chromium closing').catch(() => {});
  }
  rmSync(profileDir, { recursive: true, force: true });
}
