import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  FakeNative,
  deferred,
  fail,
  frameReply,
  gone,
  makeJpeg,
  openPage,
  pageCalls,
  settle,
  sharedBrowser,
  until,
  untilCreated,
} from './harness.mjs';

let red;
let blue;
let blueHalf;
let green;
const shared = sharedBrowser(async (browser) => {
  red = await makeJpeg(browser, 160, 90, '#ff0000');
  blue = await makeJpeg(browser, 1600, 800, '#0000ff');
  blueHalf = await makeJpeg(browser, 800, 400, '#0000ff');
  green = await makeJpeg(browser, 800, 400, '#00ff00');
});

// next_frame answers the given replies in turn, then holds every further call
// until the test releases it with frames.release(reply).
function frameScript(replies) {
  const queue = [...replies];
  let pending = null;
  const script = () => {
    if (queue.length) return queue.shift();
    pending = deferred();
    return pending.promise;
  };
  script.release = (reply) => pending.resolve(reply);
  return script;
}

async function openRemote(frames, { clock = true, initScript = null } = {}) {
  const native = new FakeNative({ next_frame: frames });
  const opened = await openPage(shared.browser, shared.dist, native, { clock, initScript });
  const { page } = opened;
  if (clock) await untilCreated(page);
  await page.fill('#peer-id', '123-456-789');
  await page.fill('#peer-password', 'pw');
  await page.click('.connect-to .connect-btn'); // a click: no key event can reach the new view
  await page.locator('.remote-desktop canvas').waitFor();
  // The view's loop starts after its first drawing: under a paused clock, step it there.
  await until(async () => {
    if ((await frameCalls(page)).length) return true;
    if (clock) await page.clock.runFor(10);
    return false;
  }, 'the first next_frame');
  await until(() => native.of('next_frame').length >= 1, 'the first next_frame to arrive');
  return { native, ...opened };
}

const frameCalls = async (page) => (await pageCalls(page)).filter((call) => call.name === 'next_frame');
const canvasPixel = (page) =>
  page.evaluate(() => {
    const canvas = document.querySelector('canvas');
    const [r, g, b] = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
    return { width: canvas.width, height: canvas.height, rgb: [r, g, b] };
  });
// The picture area's size in device pixels: what next_frame is asked to fit.
const areaSize = (page) =>
  page.evaluate(() => {
    const area = document.querySelector('.video-container');
    return { width: Math.round(area.clientWidth * devicePixelRatio), height: Math.round(area.clientHeight * devicePixelRatio) };
  });
const close = (rgb, expected) => rgb.every((v, i) => Math.abs(v - expected[i]) <= 8);

test('frames are drawn at their size and the next call echoes their sequence number and the shown size', async () => {
  const frames = frameScript([frameReply(2 ** 32 + 7, 160, 90, red)]);
  const { native, page, context } = await openRemote(frames, { clock: false });
  try {
    await until(() => native.of('next_frame').length === 2, 'the second next_frame');
    const area = await areaSize(page);
    assert.ok(area.width > 0 && area.height > 0, JSON.stringify(area));
    assert.equal(native.of('next_frame')[0].body, JSON.stringify({ knownSeq: 0, ...area }));
    assert.equal(native.of('next_frame')[1].body, JSON.stringify({ knownSeq: 4294967303, ...area }));
    const first = await canvasPixel(page);
    assert.deepEqual([first.width, first.height], [160, 90]);
    assert.ok(close(first.rgb, [255, 0, 0]), `red pixel, got ${first.rgb}`);

    // The size follows the window.
    await page.setViewportSize({ width: 700, height: 500 });
    const smaller = await areaSize(page);
    assert.ok(smaller.width < area.width && smaller.height < area.height, JSON.stringify(smaller));
    frames.release(frameReply(2 ** 32 + 8, 1600, 800, blue));
    await until(() => native.of('next_frame').length === 3, 'the third next_frame');
    assert.equal(native.of('next_frame')[2].body, JSON.stringify({ knownSeq: 4294967304, ...smaller }));
    // The third call goes out while the second picture decodes.
    await until(async () => (await canvasPixel(page)).width !== 160, 'the second picture drawn');
    const second = await canvasPixel(page);
    assert.deepEqual([second.width, second.height], [1600, 800]);
    assert.ok(close(second.rgb, [0, 0, 255]), `blue pixel, got ${second.rgb}`);
    assert.equal(native.inFlight().length, 1);
  } finally {
    await context.close();
  }
});

// Each picture's decoding waits until the test releases it: window.__decodes[i].release().
function holdDecodes() {
  const real = window.createImageBitmap.bind(window);
  window.__decodes = [];
  window.createImageBitmap = (source) =>
    new Promise((resolve, reject) => {
      window.__decodes.push({ release: () => real(source).then(resolve, reject) });
    });
}

test('once a picture is drawn the next call overlaps the following decode; pictures are drawn in order', async () => {
  const frames = frameScript([frameReply(1, 160, 90, red)]);
  const { native, page, context } = await openRemote(frames, { clock: false, initScript: holdDecodes });
  const decodes = () => page.evaluate(() => window.__decodes.length);
  const release = (index) => page.evaluate((i) => window.__decodes[i].release(), index);
  const calls = () => native.of('next_frame').length;
  try {
    // The first picture decodes before the next call goes out.
    await until(async () => (await decodes()) === 1, 'the first decode');
    await settle();
    assert.equal(calls(), 1);
    await release(0);
    await until(() => calls() === 2, 'the second call once the first picture is drawn');
    assert.ok(close((await canvasPixel(page)).rgb, [255, 0, 0]));

    frames.release(frameReply(2, 1600, 800, blue));
    await until(() => calls() === 3, 'the third call while the second picture decodes');
    assert.equal(await decodes(), 2);
    assert.ok(close((await canvasPixel(page)).rgb, [255, 0, 0]), 'nothing drawn before its decode');

    // A reply that comes while the one before still decodes waits its turn.
    frames.release(frameReply(3, 800, 400, green));
    await settle();
    assert.equal(await decodes(), 2, 'the third picture waits for the second');
    assert.equal(calls(), 3);
    await release(1);
    await until(async () => (await decodes()) === 3, 'the third decode after the second');
    const second = await canvasPixel(page);
    assert.deepEqual([second.width, second.height], [1600, 800]);
    assert.ok(close(second.rgb, [0, 0, 255]), `blue pixel, got ${second.rgb}`);
    await until(() => calls() === 4, 'the fourth call');
    await release(2);
    await until(async () => close((await canvasPixel(page)).rgb, [0, 255, 0]), 'the third picture drawn');
    assert.deepEqual([(await canvasPixel(page)).width, (await canvasPixel(page)).height], [800, 400]);
    assert.deepEqual(native.of('next_frame').map((call) => call.args.knownSeq), [0, 1, 2, 3]);
    assert.equal(native.inFlight().length, 1);
  } finally {
    await context.close();
  }
});

test('pauses after an empty, a short and a corrupt reply; one call in flight', async () => {
  const corrupt = frameReply(1, 64, 32, Buffer.from('not a jpeg at all'));
  const cases = [
    // [reply, pause before the next call, console line]
    [Buffer.alloc(0), 8, false],
    [Buffer.alloc(15), 200, true],
    [corrupt, 200, true],
    [fail('Decoding error: JPEG: boom'), 200, true],
  ];
  const frames = frameScript(cases.map(([reply]) => reply));
  const { native, page, context, consoleLines } = await openRemote(frames);
  try {
    for (const [index, [, pause, logged]] of cases.entries()) {
      const label = `reply ${index}`;
      await until(() => native.of('next_frame')[index]?.done, `${label} answered`);
      if (logged) await until(() => consoleLines.filter((l) => l.startsWith('next_frame:')).length === index, label);
      await settle();
      await page.clock.runFor(pause - 1);
      await settle();
      assert.equal((await frameCalls(page)).length, index + 1, `${label}: no call before ${pause} ms`);
      await page.clock.runFor(1);
      await until(async () => (await frameCalls(page)).length === index + 2, `${label}: a call after ${pause} ms`);
    }
    assert.match(consoleLines.find((l) => l.startsWith('next_frame:')), /shorter than its header/);
    assert.ok(consoleLines.includes('next_frame: Decoding error: JPEG: boom'));
    // The corrupt frame's header still counts.
    assert.equal(native.of('next_frame').at(-1).args.knownSeq, 1);

    // The last call is held: however long we wait, no second one goes out.
    await page.clock.runFor(5000);
    await settle();
    assert.equal(native.of('next_frame').length, cases.length + 1);
    assert.equal(native.inFlight().length, 1);
  } finally {
    await context.close();
  }
});

test('pointer input is sent in frame pixels; wheel and keys always', async () => {
  const frames = frameScript([]);
  const { native, page, context } = await openRemote(frames);
  try {
    const canvas = page.locator('canvas');
    const inputs = () => native.of('send_input').map((call) => call.body);
    // Gives whether the event went through and the position it carried.
    const dispatch = (type, init) =>
      canvas.evaluate(
        (node, [type, init]) => {
          const event = new MouseEvent(type, { bubbles: true, cancelable: true, ...init });
          return { passed: node.dispatchEvent(event), clientX: event.clientX, clientY: event.clientY };
        },
        [type, init],
      );

    // Before the first frame the user is told why nothing shows.
    const waiting = page.locator('.toolbar .waiting');
    assert.equal(await waiting.innerText(), 'Ждём изображение: оно появится, когда экран собеседника изменится');
    // Before the first frame: pointer moves and presses send nothing.
    await dispatch('mousemove', { clientX: 100, clientY: 100 });
    await dispatch('mousedown', { clientX: 100, clientY: 100, button: 0 });
    await dispatch('mouseup', { clientX: 100, clientY: 100, button: 0 });
    assert.equal((await dispatch('contextmenu', { clientX: 100, clientY: 100, button: 2 })).passed, false, 'no context menu');
    const box0 = await canvas.boundingBox();
    await page.mouse.move(box0.x + 10, box0.y + 10);
    for (const [dx, dy] of [[0, 100], [0, -100], [100, 0]]) await page.mouse.wheel(dx, dy);
    await page.evaluate(() => {
      window.__prevented = [];
      window.addEventListener('keydown', (event) => window.__prevented.push(event.defaultPrevented));
      window.addEventListener('keyup', (event) => window.__prevented.push(event.defaultPrevented));
    });
    await page.keyboard.down('Shift');
    await page.keyboard.press('A');
    await page.keyboard.up('Shift');
    const mods = (shift) => `{"ctrl":false,"alt":false,"shift":${shift},"meta":false}`;
    await until(() => inputs().length === 7, 'wheel and key events');
    assert.deepEqual(inputs(), [
      '{"event":{"MouseWheel":{"delta":-1}}}',
      '{"event":{"MouseWheel":{"delta":1}}}',
      '{"event":{"MouseWheel":{"delta":0}}}',
      `{"event":{"KeyDown":{"key":"Shift","modifiers":${mods(true)}}}}`,
      `{"event":{"KeyDown":{"key":"A","modifiers":${mods(true)}}}}`,
      `{"event":{"KeyUp":{"key":"A","modifiers":${mods(true)}}}}`,
      `{"event":{"KeyUp":{"key":"Shift","modifiers":${mods(false)}}}}`,
    ]);
    assert.deepEqual(await page.evaluate(() => window.__prevented), [true, true, true, true]);

    // A 1600x800 screen whose picture comes at half its size: the canvas
    // takes the picture's size, pointer positions map onto the screen's pixels.
    frames.release(frameReply(1, 1600, 800, blueHalf));
    await until(async () => (await canvasPixel(page)).width === 800, 'the frame drawn');
    const drawn = await canvasPixel(page);
    assert.deepEqual([drawn.width, drawn.height], [800, 400]);
    await until(async () => (await waiting.count()) === 0, 'the waiting text gone with the first picture');
    assert.ok(close(drawn.rgb, [0, 0, 255]), `blue pixel, got ${drawn.rgb}`);
    const box = await canvas.evaluate((node) => node.getBoundingClientRect().toJSON());
    assert.ok(box.width <= 800 && box.width > 0, `scaled box ${JSON.stringify(box)}`);
    const at = (fx, fy) => ({ clientX: box.left + fx * box.width, clientY: box.top + fy * box.height });
    const cases = [
      // [event, init, position (share of the box), sent or null]
      ['mousedown', { button: 0 }, [0.25, 0.5], 'MouseDown:Left'],
      ['mousedown', { button: 1 }, [0.1, 0.9], 'MouseDown:Middle'],
      ['mousedown', { button: 2 }, [1, 1], 'MouseDown:Right'],
      ['mousedown', { button: 3 }, [0.5, 0.5], null],
      ['mouseup', { button: 0 }, [0, 0], 'MouseUp:Left'],
      ['mouseup', { button: 4 }, [0.5, 0.5], null],
      ['mousemove', {}, [0.3333, 0.6667], 'MouseMove'],
    ];
    for (const [type, init, [fx, fy], sent] of cases) {
      const before = inputs().length;
      const { clientX, clientY } = await dispatch(type, { ...init, ...at(fx, fy) });
      await settle(sent ? 0 : 50);
      if (!sent) {
        assert.equal(inputs().length, before, `${type} button ${init.button} sends nothing`);
        continue;
      }
      await until(() => inputs().length === before + 1, `${type} sent`);
      const [kind, button] = sent.split(':');
      const x = Math.round(((clientX - box.left) / box.width) * 1600);
      const y = Math.round(((clientY - box.top) / box.height) * 800);
      const fields = button ? { button, x, y } : { x, y };
      assert.equal(inputs()[before], JSON.stringify({ event: { [kind]: fields } }));
    }
  } finally {
    await context.close();
  }
});

test('every press sent is released on the partner: on a release anywhere, the pointer leaving the picture, a lost focus', async () => {
  const frames = frameScript([frameReply(1, 1600, 800, blueHalf)]);
  const { native, page, context } = await openRemote(frames);
  try {
    const canvas = page.locator('canvas');
    await until(async () => (await canvasPixel(page)).width === 800, 'the frame drawn');
    const box = await canvas.evaluate((node) => node.getBoundingClientRect().toJSON());
    const middle = { clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
    const centre = { x: 800, y: 400 };
    const toolbar = await page.locator('.toolbar .status').boundingBox();
    const dispatch = (selector, type, init) =>
      page.evaluate(
        ([selector, type, init]) => {
          const event = new MouseEvent(type, { bubbles: true, cancelable: true, ...init });
          document.querySelector(selector).dispatchEvent(event);
        },
        [selector, type, init],
      );
    const mouse = (kind, button) => ({ [kind]: { button, ...centre } });
    const cases = [
      // [what, actions, events sent]
      [
        'a press on the picture released on the page around it',
        async () => {
          await dispatch('canvas', 'mousedown', { ...middle, button: 0 });
          await dispatch('.toolbar', 'mouseup', { clientX: toolbar.x, clientY: toolbar.y, button: 0 });
        },
        [mouse('MouseDown', 'Left'), mouse('MouseUp', 'Left')],
      ],
      [
        'a release away from the picture with nothing held',
        () => dispatch('.toolbar', 'mouseup', { clientX: toolbar.x, clientY: toolbar.y, button: 0 }),
        [],
      ],
      [
        'a press dragged off the picture, released there',
        async () => {
          await page.mouse.move(middle.clientX, middle.clientY);
          await page.mouse.down();
          await page.mouse.move(toolbar.x + 2, toolbar.y + 2);
          await page.mouse.up();
        },
        [{ MouseMove: centre }, mouse('MouseDown', 'Left'), mouse('MouseUp', 'Left')],
      ],
      [
        'the window losing the focus with a button and a key held',
        async () => {
          await dispatch('canvas', 'mousedown', { ...middle, button: 2 });
          await page.keyboard.down('q');
          await page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
        },
        [
          mouse('MouseDown', 'Right'),
          { KeyDown: { key: 'q', modifiers: { ctrl: false, alt: false, shift: false, meta: false } } },
          mouse('MouseUp', 'Right'),
          { KeyUp: { key: 'q', modifiers: { ctrl: false, alt: false, shift: false, meta: false } } },
        ],
      ],
    ];
    for (const [what, actions, sent] of cases) {
      const before = native.of('send_input').length;
      await actions();
      await settle(100);
      const events = native.of('send_input').slice(before).map((call) => JSON.parse(call.body).event);
      assert.deepEqual(events, sent, what);
    }
  } finally {
    await context.close();
  }
});

test('"Отключиться" leaves at once and nothing more reaches the partner', async () => {
  const frames = frameScript([]);
  const { native, page, context } = await openRemote(frames);
  try {
    native.hold('disconnect'); // never answered
    native.answers.send_input = () => new Promise(() => {}); // inputs stay in flight
    await page.keyboard.press('x');
    await until(() => native.of('send_input').length === 2, 'a key while viewing');
    const before = (await pageCalls(page)).length;
    await page.click('.toolbar button');
    assert.equal(await page.locator('.remote-desktop').count(), 0);
    await page.locator('.connection-screen').waitFor({ timeout: 1000 });
    await page.keyboard.press('y');
    await page.mouse.wheel(0, 100);
    await untilCreated(page, before);
    frames.release(frameReply(5, 160, 90, red)); // the call in flight ends; its frame is dropped
    await page.clock.runFor(1000);
    await settle(200);
    const after = (await pageCalls(page))
      .slice(before)
      .map((call) => call.name)
      .filter((name) => name !== 'is_sharing');
    assert.deepEqual(after, ['disconnect', 'get_session_id', 'has_password', 'is_listening', 'go_online', 'signaling_online']);
    assert.equal(native.of('next_frame').length, 1);
    assert.equal(await page.locator('#peer-id').inputValue(), '');
  } finally {
    await context.close();
  }
});

test('a session ended on the other side leaves the view; other failures do not', async () => {
  const frames = frameScript([
    frameReply(1, 160, 90, red),
    fail('Decoding error: JPEG: boom'),
    // The same text as the end, but a plain failure: the kind decides, not the text.
    fail('Connection error: Нет активной сессии'),
    gone('Connection error: Нет активной сессии'),
  ]);
  const { native, page, context } = await openRemote(frames);
  try {
    await until(() => native.of('next_frame')[1]?.done, 'the decoding failure answered');
    await settle();
    assert.equal(await page.locator('.remote-desktop').count(), 1, 'a passing failure keeps the view');
    await page.clock.runFor(200);
    await until(() => native.of('next_frame')[2]?.done, 'the plain failure answered');
    await settle();
    assert.equal(await page.locator('.remote-desktop').count(), 1, 'a plain failure keeps the view, whatever its text');
    await page.clock.runFor(200);
    await page.locator('.connection-screen').waitFor({ timeout: 5000 });
    assert.equal(await page.locator('.remote-desktop').count(), 0);
    await page.clock.runFor(1000);
    await settle(200);
    assert.equal(native.of('next_frame').length, 4, 'no call after the session ended');
    assert.equal(native.of('disconnect').length, 1);
  } finally {
    await context.close();
  }
});
