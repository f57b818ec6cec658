// The built program's window under Xvfb: waits for "kelvane-desktop" to show
// the connection view, takes a screenshot of the window and checks a few key
// pixels. Run: node test/window-shot.mjs <program> [screenshot.png]
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { hex, near } from './harness.mjs';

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
try {
  start('Xvfb', [`:${display}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp']);
  await until('Xvfb', 10000, () => existsSync(`/tmp/.X11-unix/X${display}`));
  start(program, []);
  // The shown window, once it has its size (GTK also names a hidden leader window).
  const window = await until('the window at 900x600', 30000, () => {
    try {
      const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^kelvane-desktop$'], { env });
      return ids
        .toString()
        .trim()
        .split('\n')
        .find((id) => /Geometry: 900x600/.test(execFileSync('xdotool', ['getwindowgeometry', id], { env }).toString()));
    } catch {
      return null;
    }
  });

  // Raw RGB straight from the X server: a PNG's gamma chunk would shift colours.
  const grab = () => {
    const data = execFileSync('import', ['-window', window, '-depth', '8', 'rgb:-'], { env, maxBuffer: 1 << 24 });
    const at = (x, y) => Array.from(data.subarray((y * 900 + x) * 3, (y * 900 + x) * 3 + 3));
    let accent = 0;
    for (let i = 0; i + 2 < data.length; i += 3) {
      if (near([data[i], data[i + 1], data[i + 2]], hex('#e94560'), 6)) accent++;
    }
    // The left card's padding, whatever its contents.
    return { size: data.length, corner: at(4, 4), card: at(30, 300), accent };
  };
  // The page draws a moment after the window maps.
  const shot = await until('the connection view', 30000, () => {
    const s = grab();
    return near(s.corner, hex('#1a1a2e')) && near(s.card, hex('#16213e')) && s.accent > 200 ? s : null;
  });
  assert.equal(shot.size, 900 * 600 * 3);
  execFileSync('import', ['-window', window, shotPath], { env });
  console.log(`window screenshot: ${shotPath} (${shot.accent} accent pixels)`);
} finally {
  for (const child of children.reverse()) child.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
