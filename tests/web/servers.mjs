// The real simulator and the real kalmod for the browser tests, on 127.0.0.1 and free ports, and
// the bounded waits those tests are built from.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';

export const kSerial = '4b54201905a73c';
export const kVersion = 'KalmoTesk 4.20';

export function need(name) {
  const v = process.env[name];
  if (!v || !existsSync(v)) {
    throw new Error(`${name} must name the program (it is ${v === undefined ? 'unset' : v})`);
  }
  return v;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every wait in these tests ends: a promise that has not settled by then fails the test.
export function within(ms, promise, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const children = new Set();

// A child whose output is kept, and which is killed if the test itself dies first.
export function start(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

export async function waitForOutput(child, pattern, ms, what) {
  const seen = () => child.output.match(pattern);
  await within(ms, new Promise((resolve, reject) => {
    const check = () => {
      if (seen()) {
        resolve();
      } else if (child.exitCode !== null) {
        reject(new Error(`${what} exited: ${child.output}`));
      } else {
        setTimeout(check, 50);
      }
    };
    check();
  }), what);
  return seen();
}

export async function stop(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) {
    return;
  }
  child.kill(signal);
  try {
    await within(5000, child.exited, 'exit after SIGTERM');
  } catch (e) {
    child.kill('SIGKILL');
    await within(5000, child.exited, 'exit after SIGKILL');
  }
}

export async function stopAll() {
  for (const child of [...children]) {
    await stop(child);
  }
}

process.on('exit', () => {
  for (const child of children) {
    child.kill('SIGKILL');
  }
});

// The simulator with `args`; resolves to it and the device it prints.
export async function startSimulator(simBin, args = []) {
  const sim = start(simBin, args);
  const device = (await waitForOutput(sim, /^(\/\S+)$/m, 5000, 'the simulator\'s device'))[1];
  return { sim, device };
}

// kalmod on `device` at 127.0.0.1:`listenPort` (0 for a free one); resolves once it serves.
export async function startKalmod(kalmodBin, device, dataDir, listenPort) {
  const kalmod = start(kalmodBin,
    ['-d', device, '--listen', `127.0.0.1:${listenPort}`, '--data', dataDir]);
  const m = await waitForOutput(kalmod, /serving \S+ at (http:\/\/127\.0\.0\.1:(\d+)\/)/, 10000,
    'kalmod serving');
  return { kalmod, base: m[1], port: Number(m[2]) };
}

// Debian's chromium (or CHROMIUM), headless, in a persistent profile of `profileDir`, through
// playwright-core; `options` go to the launch (a viewport, credentials...).
export async function launchChromium(chromium, profileDir, options = {}, extraArgs = []) {
  let executablePath = process.env.CHROMIUM;
  if (!executablePath) {
    const found = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' });
    executablePath = (found.status === 0 ? found.stdout.trim() : '') || '/usr/bin/chromium';
  }
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ...extraArgs];
  if (process.getuid?.() === 0) {
    args.push('--no-sandbox');
  }
  return within(30000, chromium.launchPersistentContext(profileDir, {
    executablePath, headless: true, args, timeout: 30000, ...options,
  }), 'Chromium starting');
}
