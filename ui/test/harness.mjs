// Shared pieces of the page tests: the built page served as the shell serves
// it (header CSP with the script hash), Debian's chromium, and a fake native
// side that logs every call and can hold an answer until the test lets go.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const ORIGIN = 'http://localhost';
export const SCRIPT_PATH = '/assets/index-B4GCOx6f.js';
export const STYLE_PATH = '/assets/index-CeOrec96.css';
export const BASE_CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ws: wss: http: https:;";

// Each test process builds its own copy, so parallel runs never share one.
export function buildDist() {
  const dir = mkdtempSync(path.join(tmpdir(), 'page-dist-'));
  execFileSync(process.execPath, [path.join(uiDir, 'scripts/build.mjs'), dir], { stdio: 'inherit' });
  const read = (name) => readFileSync(path.join(dir, name));
  const files = {
    '/index.html': read('index.html'),
    [SCRIPT_PATH]: read(SCRIPT_PATH.slice(1)),
    [STYLE_PATH]: read(STYLE_PATH.slice(1)),
  };
  rmSync(dir, { recursive: true, force: true });
  const hash = createHash('sha256').update(files[SCRIPT_PATH]).digest('base64');
  const csp = BASE_CSP.replace("script-src 'self'", `script-src 'self' 'sha256-${hash}'`);
  return { files, csp };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// One browser and one build of the page for a whole test file: there before
// its first test, closed after its last. `prepare` runs with the browser
// before the first test.
export function sharedBrowser(prepare = async () => {}) {
  const shared = { browser: null, dist: null };
  // A page of its own, whose native side answers `answers`, closed after `body`.
  shared.withPage = async (answers, body, options) => {
    const native = new FakeNative(answers);
    const opened = await openPage(shared.browser, shared.dist, native, options);
    try {
      await body({ native, ...opened });
    } finally {
      await opened.context.close();
    }
  };
  before(async () => {
    shared.dist = buildDist();
    shared.browser = await launchBrowser();
    await prepare(shared.browser);
  });
  after(() => shared.browser?.close());
  return shared;
}

// Where screenshots are kept for a person to look at.
export function screenshotFolder() {
  const folder = process.env.PAGE_SCREENSHOTS ?? path.join(tmpdir(), 'page-screenshots');
  mkdirSync(folder, { recursive: true });
  return folder;
}

export class Failure {
  constructor(text, status = 400) {
    this.text = text;
    this.status = status;
  }
}
export const fail = (text) => new Failure(text);
// The native side's answer when the call's session is gone.
export const gone = (text) => new Failure(text, 410);

export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

const DEFAULT_ANSWERS = {
  get_session_id: '004-512-078',
  has_password: true,
  is_listening: false,
  go_online: 'Online',
  go_offline: null,
  signaling_online: true,
  is_sharing: false,
  set_password: null,
  start_viewing: 'Viewing',
  share_screen: 'Sharing',
  next_frame: Buffer.alloc(0),
  send_input: null,
  disconnect: null,
};

// answers: name -> a value, a Failure, a Buffer (raw bytes), or a function
// of the arguments giving one of these or a promise of one.
export class FakeNative {
  constructor(answers = {}) {
    this.answers = { ...DEFAULT_ANSWERS, ...answers };
    this.calls = [];
    this.held = new Map();
  }

  // The next call of `name` waits until the returned answer(value) is called.
  hold(name) {
    const gate = deferred();
    const queue = this.held.get(name) ?? [];
    queue.push(gate);
    this.held.set(name, queue);
    return gate.resolve;
  }

  names() {
    return this.calls.map((call) => call.name);
  }

  of(name) {
    return this.calls.filter((call) => call.name === name);
  }

  async answer(name, args) {
    const queue = this.held.get(name);
    if (queue?.length) return queue.shift().promise;
    const answer = this.answers[name];
    if (answer === undefined) return fail(`Command ${name} not found`);
    return typeof answer === 'function' ? answer(args) : answer;
  }

  async serve(route, name) {
    const body = route.request().postData() ?? '';
    const call = { name, body, args: JSON.parse(body), done: false };
    this.calls.push(call);
    const result = await this.answer(name, call.args);
    call.done = true;
    const headers = { 'Cache-Control': 'no-store' };
    try {
      if (result instanceof Failure) {
        await route.fulfill({ status: result.status, contentType: 'text/plain; charset=utf-8', headers, body: result.text });
      } else if (Buffer.isBuffer(result)) {
        await route.fulfill({ status: 200, contentType: 'application/octet-stream', headers, body: result });
      } else {
        await route.fulfill({ status: 200, contentType: 'application/json', headers, body: JSON.stringify(result) });
      }
    } catch {
      // The page went away while the answer was held.
    }
  }

  inFlight() {
    return this.calls.filter((call) => !call.done);
  }
}

export async function until(condition, what = 'condition', timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const settle = (ms = 80) => new Promise((r) => setTimeout(r, ms));

// A fresh context and page showing the built page. With `clock`, timers run
// only when the test advances them (page.clock), from the page's first script on.
// `initScript` runs in the page before its own scripts.
export async function openPage(browser, dist, native, { clock = false, initScript = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
  if (clock) {
    // Set on the context before it has a page, the clock is paused in every
    // document from its first script: no real time passes between the two.
    await context.clock.install({ time: 0 });
    await context.clock.pauseAt(1000);
  }
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  const page = await context.newPage();
  // The page's own record of each command call and the (fake) time it was
  // made: timer pauses are read from it exactly.
  await page.addInitScript(() => {
    const realFetch = window.fetch;
    window.__ipc = [];
    window.__startedAt = Date.now();
    window.fetch = function (input, init) {
      const url = String(input);
      if (url.includes('/__ipc/')) {
        window.__ipc.push({ name: decodeURIComponent(url.split('/__ipc/')[1]), at: Date.now() });
      }
      return realFetch.call(this, input, init);
    };
  });
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  await page.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith('/__ipc/') && route.request().method() === 'POST') {
      return native.serve(route, decodeURIComponent(url.pathname.slice('/__ipc/'.length)));
    }
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = dist.files[key];
    if (!file) return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    const types = { html: 'text/html', js: 'text/javascript', css: 'text/css' };
    const headers = { 'Cache-Control': 'no-store' };
    if (key === '/index.html') headers['Content-Security-Policy'] = dist.csp;
    return route.fulfill({ status: 200, contentType: types[key.split('.').pop()], headers, body: file });
  });
  if (initScript) await page.addInitScript(initScript);
  await page.goto(`${ORIGIN}/`);
  return { context, page, consoleLines };
}

// Real JPEG bytes of one colour, encoded by the browser itself.
export async function makeJpeg(browser, width, height, colour, quality = 0.9) {
  const page = await browser.newPage();
  try {
    const bytes = await page.evaluate(
      async ({ width, height, colour, quality }) => {
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext('2d');
        context.fillStyle = colour;
        context.fillRect(0, 0, width, height);
        const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality });
        return Array.from(new Uint8Array(await blob.arrayBuffer()));
      },
      { width, height, colour, quality },
    );
    return Buffer.from(bytes);
  } finally {
    await page.close();
  }
}

export function frameReply(seq, width, height, jpeg) {
  const header = Buffer.alloc(16);
  header.writeBigUInt64LE(BigInt(seq), 0);
  header.writeUInt32LE(width, 8);
  header.writeUInt32LE(height, 12);
  return Buffer.concat([header, jpeg]);
}

export const pageCalls = (page) => page.evaluate(() => window.__ipc);
export const pageNow = (page) => page.evaluate(() => Date.now());

// Runs the page's timers until the creation calls are made, stand-by's
// go_online too once has_password has answered true; gives their time.
export async function untilCreated(page, from = 0) {
  for (let i = 0; i < 100; i++) {
    const calls = (await pageCalls(page)).slice(from);
    const created = calls.find((call) => call.name === 'is_listening');
    const noPassword = (await page.locator('.set-password').count()) > 0;
    if (created && (noPassword || calls.some((call) => call.name === 'go_online'))) return created.at;
    await page.clock.runFor(10);
  }
  throw new Error('the connection view made no creation calls');
}

// Colour of one pixel of a PNG screenshot, decoded by the browser.
export async function pngPixels(page, png, points) {
  return page.evaluate(
    async ({ bytes, points }) => {
      const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      return points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
    },
    { bytes: Array.from(png), points },
  );
}

export function near(actual, expected, tolerance = 3) {
  return actual.length === expected.length && actual.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}

export const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));
