import assert from 'node:assert/strict';
import { test } from 'node:test';
import { buttonName, failureText, modifiersOf, readFrameHeader, shownSize, toRemotePoint, wheelDelta } from '../src/helpers.js';

test('toRemotePoint maps the on-screen box onto the frame', () => {
  const box = { left: 10, top: 20, width: 200, height: 100 };
  const frame = { width: 1000, height: 500 };
  const cases = [
    // [clientX, clientY, box, frame, expected]
    [10, 20, box, frame, { x: 0, y: 0 }],
    [210, 120, box, frame, { x: 1000, y: 500 }], // far edge: the frame size, not clamped
    [110, 70, box, frame, { x: 500, y: 250 }],
    [11, 21, { left: 10, top: 20, width: 2, height: 2 }, { width: 3, height: 5 }, { x: 2, y: 3 }], // 1.5 and 2.5 round up
    [10.25, 20.75, { left: 10, top: 20, width: 1, height: 1 }, { width: 2, height: 2 }, { x: 1, y: 2 }], // .5 and 1.5
    [10.2, 20.2, { left: 10, top: 20, width: 1, height: 1 }, { width: 2, height: 2 }, { x: 0, y: 0 }],
    [5, 15, box, frame, { x: -25, y: -25 }], // outside the box: not clamped either
    [110, 70, box, { width: 0, height: 500 }, null],
    [110, 70, box, { width: 1000, height: 0 }, null],
    [110, 70, { left: 10, top: 20, width: 0, height: 100 }, frame, null],
    [110, 70, { left: 10, top: 20, width: 200, height: 0 }, frame, null],
    [110, 70, null, frame, null],
  ];
  for (const [x, y, b, f, expected] of cases) {
    assert.deepEqual(toRemotePoint(x, y, b, f), expected, `(${x}, ${y}) in ${JSON.stringify(b)} of ${JSON.stringify(f)}`);
  }
});

test('buttonName, wheelDelta and modifiersOf', () => {
  assert.deepEqual([0, 1, 2, 3, 4, -1].map(buttonName), ['Left', 'Middle', 'Right', null, null, null]);
  assert.deepEqual([120, 0.5, 0, -0, -3].map(wheelDelta), [-1, -1, 0, 0, 1]);
  assert.ok(Object.is(wheelDelta(-0), 0));
  assert.deepEqual(modifiersOf({ ctrlKey: true, altKey: false, shiftKey: true, metaKey: false, repeat: true }), {
    ctrl: true,
    alt: false,
    shift: true,
    meta: false,
  });
  assert.deepEqual(Object.keys(modifiersOf({})), ['ctrl', 'alt', 'shift', 'meta']);
});

test('readFrameHeader reads the little-endian header with a Number sequence', () => {
  const bytes = new Uint8Array(20);
  const view = new DataView(bytes.buffer);
  view.setBigUint64(0, 2n ** 32n + 7n, true);
  view.setUint32(8, 1920, true);
  view.setUint32(12, 1080, true);
  const header = readFrameHeader(bytes.buffer);
  assert.deepEqual(header, { seq: 4294967303, width: 1920, height: 1080 });
  assert.equal(typeof header.seq, 'number');
  assert.equal(JSON.stringify({ knownSeq: header.seq }), '{"knownSeq":4294967303}');

  view.setBigUint64(0, 2n ** 53n - 1n, true);
  assert.equal(readFrameHeader(bytes.buffer).seq, Number.MAX_SAFE_INTEGER);
  assert.deepEqual(readFrameHeader(bytes.buffer.slice(0, 16)).width, 1920); // header only

  for (const size of [0, 1, 15]) {
    assert.throws(() => readFrameHeader(new ArrayBuffer(size)), /shorter than its header/);
  }
});

test('shownSize is the area in device pixels, nothing while it has no size', () => {
  const cases = [
    // [css width, css height, device pixel ratio, expected]
    [900, 552, 1, { width: 900, height: 552 }],
    [900, 552, 2, { width: 1800, height: 1104 }],
    [100.4, 50.6, 1.5, { width: 151, height: 76 }],
    [900, 552, 0, { width: 900, height: 552 }], // no ratio known: CSS pixels
    [0, 552, 1, null],
    [900, 0, 2, null],
  ];
  for (const [w, h, ratio, expected] of cases) assert.deepEqual(shownSize(w, h, ratio), expected, `${w}x${h} at ${ratio}`);
});

test('failureText shows no control and no direction marks', () => {
  const cases = [
    // [failure, shown]
    ['Connection error: Партнёр отказал: \u202Egnp.exe', 'Connection error: Партнёр отказал: gnp.exe'],
    ['a\u2066b\u2067c\u2068d\u2069e\u202Af\u202Bg\u202Ch\u202Di', 'abcdefghi'],
    ['\u200Eleft\u200F \u061Cright', 'left right'],
    ['one\ntwo\r\nthree\tfour\u0000five\u0085six\u2028seven\u2029eight\u007F', 'one two  three four five six seven eight '],
    ['Ошибка авторизации: Неверный пароль', 'Ошибка авторизации: Неверный пароль'],
    ['emoji 👍🏽 and \u200D joiners stay', 'emoji 👍🏽 and \u200D joiners stay'],
    [new Error('\u202Eerror'), 'error'],
    [{ message: 'x\u0007y' }, 'x y'],
  ];
  for (const [failure, shown] of cases) assert.equal(failureText(failure), shown, JSON.stringify(failure));
});
