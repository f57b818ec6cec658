import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  frameReply,
  hex,
  makeJpeg,
  near,
  pngPixels,
  screenshotFolder,
  sharedBrowser,
  until,
} from './harness.mjs';

const shots = screenshotFolder();
const shared = sharedBrowser();
const { withPage } = shared;

const styleOf = (page, selector, properties) =>
  page.locator(selector).first().evaluate((node, properties) => {
    const style = getComputedStyle(node);
    return Object.fromEntries(properties.map((name) => [name, style.getPropertyValue(name)]));
  }, properties);

async function shoot(page, name) {
  const png = await page.screenshot();
  writeFileSync(path.join(shots, `${name}.png`), png);
  return png;
}

const centre = (box) => [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];

test('computed style of the connection view, and its screenshot', () =>
  withPage({ has_password: false }, async ({ page }) => {
    await page.locator('.set-password').waitFor();
    const bodyFont = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    const rules = [
      ['body', { 'background-color': 'rgb(26, 26, 46)', color: 'rgb(238, 238, 238)' }],
      [
        '.card',
        {
          'background-color': 'rgb(22, 33, 62)',
          'border-radius': '12px',
          padding: '40px',
          width: '420px',
          'box-shadow': 'rgba(0, 0, 0, 0.3) 0px 8px 32px 0px',
        },
      ],
      ['.card h1', { 'text-align': 'center', 'font-size': '24px', color: 'rgb(233, 69, 96)', 'margin-bottom': '30px' }],
      [
        '.session-id',
        {
          display: 'block',
          'font-size': '28px',
          'font-family': 'monospace',
          'letter-spacing': '4px',
          color: 'rgb(255, 255, 255)',
          'background-color': 'rgb(15, 52, 96)',
          padding: '12px 20px',
        },
      ],
      ['#peer-id', { 'font-size': '20px', 'font-family': 'monospace', 'letter-spacing': '3px', 'text-align': 'center' }],
      ['#peer-password', { 'font-size': '15px', 'font-family': bodyFont, 'letter-spacing': 'normal', 'text-align': 'left' }],
      ['.set-password', { 'border-bottom': '1px solid rgb(51, 51, 51)', 'padding-bottom': '24px', gap: '10px' }],
      ['.connect-btn:disabled', { opacity: '0.5', cursor: 'not-allowed', 'font-weight': '600' }],
      ['.share-btn:disabled', { opacity: '0.5', cursor: 'not-allowed', 'margin-top': '8px' }],
    ];
    for (const [selector, expected] of rules) {
      assert.deepEqual(await styleOf(page, selector, Object.keys(expected)), expected, selector);
    }
    await page.focus('#peer-password');
    assert.deepEqual(await styleOf(page, '#peer-password', ['border-color']), { 'border-color': 'rgb(233, 69, 96)' });
    await page.locator('#peer-id').blur();

    await page.fill('#peer-id', '123-456-789');
    await page.fill('#peer-password', 'pw');
    await page.locator('.connect-to .connect-btn').hover();
    assert.deepEqual(await styleOf(page, '.connect-to .connect-btn', ['background-color', 'opacity']), {
      'background-color': 'rgb(199, 58, 82)',
      opacity: '1',
    });
    await page.mouse.move(1, 1);
    await page.locator('#peer-password').blur();
    await until(async () => (await page.locator('.session-id').innerText()) === '004-512-078', 'the session id');
    await page.evaluate(() => window.scrollTo(0, 0));
    const png = await shoot(page, 'connection-setup');
    const card = await page.locator('.card').first().boundingBox();
    const pixels = await pngPixels(page, png, [[4, 4], [Math.round(card.x + 12), Math.round(card.y + 60)]]);
    const expected = ['#1a1a2e', '#16213e'].map(hex);
    pixels.forEach((pixel, i) => assert.ok(near(pixel, expected[i]), `pixel ${i}: ${pixel} vs ${expected[i]}`));
  }));

test('remote view: the picture is scaled down to fit, never up; no pointer over it', async () => {
  const small = await makeJpeg(shared.browser, 200, 100, '#00ff00');
  const large = await makeJpeg(shared.browser, 4000, 2000, '#2060a0', 0.5);
  const replies = [frameReply(1, 200, 100, small)];
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await withPage({ next_frame: () => replies.shift() ?? held }, async ({ page }) => {
    await page.fill('#peer-id', '123-456-789');
    await page.fill('#peer-password', 'pw');
    await page.click('.connect-to .connect-btn');
    const canvas = page.locator('.video-container canvas');
    await until(async () => (await canvas.evaluate((node) => node.width)) === 200, 'the small frame');
    assert.deepEqual(await styleOf(page, '.video-container canvas', ['cursor', 'object-fit']), { cursor: 'none', 'object-fit': 'contain' });
    const area = await page.locator('.video-container').boundingBox();
    const smallBox = await canvas.boundingBox();
    assert.deepEqual([smallBox.width, smallBox.height], [200, 100], 'not scaled up');
    const png = await shoot(page, 'remote');
    const status = await page.locator('.toolbar .status').boundingBox();
    const button = await page.locator('.toolbar button').boundingBox();
    const pixels = await pngPixels(page, png, [
      [Math.round(status.x + status.width + 20), Math.round(status.y + status.height / 2)],
      [Math.round(button.x + 4), centre(button)[1]],
      [Math.round(area.x + 4), Math.round(area.y + 4)],
      centre(smallBox),
    ]);
    const expected = ['#16213e', '#e94560', '#000000', '#00ff00'].map(hex);
    pixels.forEach((pixel, i) => assert.ok(near(pixel, expected[i], 6), `pixel ${i}: ${pixel} vs ${expected[i]}`));

    release(frameReply(2, 4000, 2000, large));
    await until(async () => (await canvas.evaluate((node) => node.width)) === 4000, 'the large frame');
    const largeBox = await canvas.boundingBox();
    assert.ok(largeBox.width <= area.width + 0.5 && largeBox.height <= area.height + 0.5, `fits: ${JSON.stringify(largeBox)}`);
    assert.ok(Math.abs(largeBox.width - area.width) < 1, 'fills the width');
    assert.ok(Math.abs(largeBox.width / largeBox.height - 2) < 0.01, 'keeps its aspect ratio');
  });
});

test('connection view with a password, then the sharing view: screenshots', () =>
  withPage({}, async ({ native, page }) => {
    await page.fill('#peer-id', '123-456-789');
    await page.fill('#peer-password', 'pw');
    await page.locator('#peer-password').blur();
    await until(async () => (await page.locator('.listen-toggle').innerText()) === 'Доступен для подключений', 'stand-by on');
    await page.evaluate(() => window.scrollTo(0, 0));
    const connection = await shoot(page, 'connection');
    const cards = await Promise.all((await page.locator('.card').all()).map((node) => node.boundingBox()));
    const card = cards[0];
    const view = await page.locator('.connect-to .connect-btn').boundingBox();
    for (const box of cards) {
      assert.ok(box.y >= 0 && box.y + box.height <= 600 && box.x >= 0 && box.x + box.width <= 900, `the card fits the window: ${JSON.stringify(box)}`);
    }
    const cardPixels = await pngPixels(page, connection, [
      [4, 4],
      [Math.round(card.x + 12), Math.round(card.y + 60)],
      [Math.round(view.x + 8), centre(view)[1]],
    ]);
    const cardExpected = ['#1a1a2e', '#16213e', '#e94560'].map(hex);
    cardPixels.forEach((pixel, i) => assert.ok(near(pixel, cardExpected[i]), `pixel ${i}: ${pixel} vs ${cardExpected[i]}`));

    // As the native side answers once the screen went to a partner; the page
    // polls it and would leave the sharing view on a false.
    native.answers.is_sharing = () => native.of('share_screen').length > 0;
    await page.click('.share-btn');
    await page.locator('.sharing-screen').waitFor();
    assert.deepEqual(await styleOf(page, '.sharing-screen', ['width', 'height', 'text-align', 'gap']), {
      width: '900px',
      height: '600px',
      'text-align': 'center',
      gap: '12px',
    });
    const png = await shoot(page, 'sharing');
    const button = await page.locator('.sharing-screen button').boundingBox();
    const pixels = await pngPixels(page, png, [[4, 4], [Math.round(button.x + 5), centre(button)[1]]]);
    const expected = ['#1a1a2e', '#e94560'].map(hex);
    pixels.forEach((pixel, i) => assert.ok(near(pixel, expected[i]), `pixel ${i}: ${pixel} vs ${expected[i]}`));
  }));
