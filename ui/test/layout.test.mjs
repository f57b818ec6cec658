import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { FakeNative, fail, openPage, screenshotFolder, sharedBrowser, until } from './harness.mjs';

// At the window's own 900x600, whatever the page shows: the button that
// Enter presses and every message are in sight without scrolling.
const shots = screenshotFolder();
const shared = sharedBrowser();

const VIEW = '.connect-to .connect-btn';
const SAVE = '.set-password .connect-btn';
// A partner's refusal as long as the native side lets it be, with words too
// long for a line and a direction override.
const REFUSAL =
  'Connection error: Партнёр отказал: \u202E' +
  `${'ж'.repeat(60)} ${'очень длинное объяснение '.repeat(5)}`.slice(0, 199) +
  '…';
const LONG_TEXT = REFUSAL.replace('\u202E', '');

// Where the page is, its scroll and size, and whether each element is wholly
// inside the window and the topmost thing at its centre.
async function sight(page, selectors) {
  return page.evaluate((selectors) => {
    const root = document.scrollingElement;
    const seen = selectors.map((selector) => {
      const node = document.querySelector(selector);
      if (!node) return { selector, missing: true };
      const box = node.getBoundingClientRect();
      const inside = box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return { selector, inside, uncovered: node === top || node.contains(top) };
    });
    return { scroll: [root.scrollTop, root.scrollLeft], fits: root.scrollHeight <= innerHeight, seen };
  }, selectors);
}

async function fillPartner(page) {
  await page.fill('#peer-id', '123-456-789');
  await page.fill('#peer-password', 'pw');
}

// Enter in the partner's password field, answered with `answer`.
const enterViewing = (answer) => async ({ page, native }) => {
  const release = native.hold('start_viewing');
  await fillPartner(page);
  await page.press('#peer-password', 'Enter');
  await until(async () => (await page.locator(VIEW).innerText()) === 'Подключение…', 'the busy button');
  return { release: () => release(answer) };
};

const FAILURES = [
  ['wrong password', 'Ошибка авторизации: Неверный пароль'],
  ['server refusal', 'Network error: Сигналинг отказал: peer offline'],
  ['long partner refusal', REFUSAL, LONG_TEXT],
];

// Each state in turn on one page: [name, step, what must be in sight, the message shown]
const failedStarts = FAILURES.flatMap(([name, text, shown = text]) => [
  [`connecting before: ${name}`, enterViewing(fail(text)), [VIEW], null],
  [name, null, [VIEW, '.error'], shown],
]);
const states = {
  'no password': [
    ['idle', async ({ page }) => {
      await fillPartner(page);
      await page.focus('#peer-password');
    }, [VIEW, SAVE], null],
    ...failedStarts,
    ['saving', async ({ page, native }) => {
      const release = native.hold('set_password');
      await page.fill('#new-password', 'abc');
      await page.press('#new-password', 'Enter');
      await until(async () => (await page.locator(SAVE).innerText()) === 'Сохраняем…', 'the busy button');
      return { release: () => release(fail('Пароль должен быть не короче 6 символов')) };
    }, [SAVE], null],
    ['password refused', null, [SAVE, '.error'], 'Пароль должен быть не короче 6 символов'],
  ],
  'with password': [
    ['idle', async ({ page }) => {
      await until(() => page.locator('.listen-toggle input').isChecked(), 'stand-by on');
      await fillPartner(page);
      await page.focus('#peer-password');
    }, [VIEW, '.listen-toggle'], null],
    ...failedStarts,
    ['waiting for the partner', async ({ page, native }) => {
      const release = native.hold('share_screen');
      await page.click('.share-btn');
      await until(async () => (await page.locator('.share-btn').innerText()) === 'Ждём пароль…', 'the busy button');
      return { release: () => release(fail(REFUSAL)) };
    }, ['.share-btn'], null],
    ['sharing refused', null, ['.share-btn', '.error'], LONG_TEXT],
    ['stand-by refused', async ({ page, native }) => {
      native.answers.go_offline = fail('Signaling error: занято');
      // Stand-by is on by itself with a password; the click must untick it,
      // not land while it is still being switched on.
      await page.locator('.listen-toggle input:checked:enabled').waitFor({ timeout: 10000 });
      await page.click('.listen-toggle input');
    }, ['.listen-toggle', '.error'], 'Signaling error: занято'],
  ],
};

for (const [state, steps] of Object.entries(states)) {
  test(`${state}: at 900x600 each state shows its button and its message without scrolling`, async () => {
    const native = new FakeNative({ has_password: state !== 'no password' });
    const { context, page } = await openPage(shared.browser, shared.dist, native);
    try {
      await page.locator('#peer-id').waitFor();
      let pending = null;
      for (const [name, step, selectors, message] of steps) {
        if (pending) {
          pending.release();
          pending = null;
        }
        if (step) pending = (await step({ page, native })) ?? null;
        if (message !== null) {
          await until(async () => (await page.locator('.error').count()) === 1, `${name}: the message`);
          assert.equal(await page.locator('.error').textContent(), message, name);
        } else {
          assert.equal(await page.locator('.error').count(), 0, `${name}: no message`);
        }
        const seen = await sight(page, selectors);
        writeFileSync(path.join(shots, `layout-${state}-${name}.png`.replace(/[^a-z.]+/g, '-')), await page.screenshot());
        assert.deepEqual(seen, {
          scroll: [0, 0],
          fits: true,
          seen: selectors.map((selector) => ({ selector, inside: true, uncovered: true })),
        }, `${state}, ${name}`);
      }
    } finally {
      await context.close();
    }
  });
}
