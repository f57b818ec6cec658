// The built program's window under Xvfb: waits for "kelvane-desktop" to show
// the connection view, takes a screenshot of the window and checks a few key
// pixels. Run: node test/window-shot.mjs <program> [screenshot.png]
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { hex, launchBrowser, near } from './harness.mjs';

const [program, shotPath = path.join(tmpdir(), 'page-screenshots', 'window.png')] = process.argv.slice(2);
if (!program) throw new Error('usage: window-shot.mjs <program> [screenshot.png]');
execFileSync('mkdir', ['-p', path.dirname(shotPath)]);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, timeoutMs, probe) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

const home = mkdtempSync(path.join(tmpdir(), 'page-window-'));
let display = 0;
for (let n = 90 + (process.pid % 60); ; n++) {
  if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) {
    display = n;
    break;
  }
}
const env = {
  PATH: process.env.PATH,
  DISPLAY: `:${display}`,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, 'config'),
  XDG_RUNTIME_DIR: home,
  NO_COLOR: '1',
  // Nothing listens there: stand-by fails quietly, as on a machine offline.
  SIGNALING_URL: 'ws://127.0.0.1:9/morvik/ws',
};
const children = [];
const start = (command, args, options = {}) => {
  const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'inherit'], ...options });
  children.push(child);
  return child;
};
let browser;
try {
  start('Xvfb', [`:${display}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp']);
  await until('Xvfb', 10000, () => existsSync(`/tmp/.X11-unix/X${display}`));
  start(program, []);
  const window = await until('the window', 30000, () => {
    try {
      return execFileSync('xdotool', ['search', '--name', '^kelvane-desktop$'], { env }).toString().trim().split('\n')[0];
    } catch {
      return null;
    }
  });
  const geometry = execFileSync('xdotool', ['getwindowgeometry', window], { env }).toString();
  assert.match(geometry, /Geometry: 900x600/);

  browser = await launchBrowser();
  const page = await browser.newPage();
  const grab = async () => {
    execFileSync('import', ['-window', window, shotPath], { env });
    return page.evaluate(async (bytes) => {
      const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      const { data } = context.getImageData(0, 0, bitmap.width, bitmap.height);
      const at = (x, y) => Array.from(data.slice((y * bitmap.width + x) * 4, (y * bitmap.width + x) * 4 + 3));
      let accent = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - 0xe9) < 8 && Math.abs(data[i + 1] - 0x45) < 8 && Math.abs(data[i + 2] - 0x60) < 8) accent++;
      }
      return { width: bitmap.width, height: bitmap.height, corner: at(4, 4), card: at(450, 20), accent };
    }, Array.from(readFileSync(shotPath)));
  };
  // The page draws a moment after the window maps.
  const shot = await until('the connection view', 30000, async () => {
    const s = await grab();
    return near(s.corner, hex('#1a1a2e')) && near(s.card, hex('#16213e')) ? s : null;
  });
  assert.deepEqual([shot.width, shot.height], [900, 600]);
  assert.ok(shot.accent > 200, `accent pixels: ${shot.accent}`);
  console.log(`window screenshot: ${shotPath} (${shot.accent} accent pixels)`);
} finally {
  await browser?.close();
  for (const child of children.reverse()) child.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
