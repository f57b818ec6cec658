// Measures the remote view's frame loop in chromium: a fake native side on a
// loopback HTTP server answers every next_frame at once with a new 1920x1080
// JPEG. Prints frames drawn per second and the time per frame, from the
// next_frame fetch to the picture drawn. Run: node test/measure-frames.mjs [seconds]
import { createServer } from 'node:http';
import { brotliCompressSync, constants } from 'node:zlib';
import { SCRIPT_PATH, STYLE_PATH, buildDist, frameReply, launchBrowser } from './harness.mjs';

const seconds = Number(process.argv[2] ?? 10);
const dist = buildDist();

for (const [name, bytes] of Object.entries(dist.files)) {
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${name}: ${bytes.length} bytes, Brotli ${br.length} bytes`);
}

const browser = await launchBrowser();

// A desktop-like picture: gradient, windows, text and a band of noise, ~300 KB as JPEG.
const maker = await browser.newPage();
const jpeg = Buffer.from(
  await maker.evaluate(async () => {
    const canvas = new OffscreenCanvas(1920, 1080);
    const c = canvas.getContext('2d');
    const sky = c.createLinearGradient(0, 0, 1920, 1080);
    sky.addColorStop(0, '#204060');
    sky.addColorStop(1, '#a06040');
    c.fillStyle = sky;
    c.fillRect(0, 0, 1920, 1080);
    let seed = 7;
    const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
    for (let w = 0; w < 6; w++) {
      const x = 60 + w * 290;
      const y = 80 + (w % 3) * 260;
      c.fillStyle = '#f4f4f4';
      c.fillRect(x, y, 560, 400);
      c.fillStyle = '#3060c0';
      c.fillRect(x, y, 560, 28);
      c.fillStyle = '#202020';
      c.font = '14px sans-serif';
      for (let line = 0; line < 22; line++) {
        const text = Array.from({ length: 9 }, () => Math.floor(random() * 1e6).toString(36)).join(' ');
        c.fillText(text, x + 10, y + 50 + line * 16);
      }
    }
    const noise = c.getImageData(0, 1040, 1920, 24);
    for (let i = 0; i < noise.data.length; i += 4) noise.data[i] = noise.data[i + 1] = noise.data[i + 2] = random() * 255;
    c.putImageData(noise, 0, 1040);
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.6 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }),
);
await maker.close();

let seq = 0;
const server = createServer((request, response) => {
  const url = new URL(request.url, 'http://localhost');
  if (url.pathname.startsWith('/__ipc/')) {
    const name = decodeURIComponent(url.pathname.slice(7));
    request.resume();
    request.on('end', () => {
      if (name === 'next_frame') {
        response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store' });
        response.end(frameReply(++seq, 1920, 1080, jpeg));
        return;
      }
      const answers = { get_session_id: '004-512-078', has_password: true, is_listening: false, go_online: 'Online' };
      response.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      response.end(JSON.stringify(answers[name] ?? null));
    });
    return;
  }
  const key = url.pathname === '/' ? '/index.html' : url.pathname;
  const file = dist.files[key];
  const type = { '/index.html': 'text/html', [SCRIPT_PATH]: 'text/javascript', [STYLE_PATH]: 'text/css' }[key];
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
  if (key === '/index.html') headers['Content-Security-Policy'] = dist.csp;
  response.writeHead(200, headers).end(file);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
await page.addInitScript(() => {
  // Each frame: when its next_frame fetch started, when its bytes were in,
  // and when its picture was drawn.
  window.__frames = [];
  let current = null;
  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    if (String(input).endsWith('/__ipc/next_frame')) current = { start: performance.now() };
    return realFetch.call(this, input, init);
  };
  const realArrayBuffer = Response.prototype.arrayBuffer;
  Response.prototype.arrayBuffer = async function () {
    const bytes = await realArrayBuffer.call(this);
    if (current) current.fetched = performance.now();
    return bytes;
  };
  const realDraw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const result = realDraw.apply(this, args);
    if (current) {
      current.drawn = performance.now();
      window.__frames.push(current);
      current = null;
    }
    return result;
  };
});
await page.goto(`${origin}/`);
await page.fill('#peer-id', '123-456-789');
await page.fill('#peer-password', 'pw');
await page.press('#peer-password', 'Enter');
await page.locator('canvas').waitFor();
await page.waitForTimeout(1000); // warm up
const skip = await page.evaluate(() => window.__frames.length);
await page.waitForTimeout(seconds * 1000);
const frames = (await page.evaluate(() => window.__frames)).slice(skip);
await browser.close();
server.close();

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms`;
};
const span = (frames.at(-1).drawn - frames[0].drawn) / 1000;
console.log(`JPEG ${jpeg.length} bytes, 1920x1080; ${frames.length} frames drawn in ${span.toFixed(1)} s`);
console.log(`frames drawn per second: ${((frames.length - 1) / span).toFixed(1)}`);
console.log(`fetch to drawn: ${stats(frames.map((f) => f.drawn - f.start))}`);
console.log(`  fetch (bytes in): ${stats(frames.map((f) => f.fetched - f.start))}`);
console.log(`  decode and draw: ${stats(frames.map((f) => f.drawn - f.fetched))}`);
