import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  fail,
  pageCalls,
  pageNow,
  settle,
  sharedBrowser,
  until,
  untilCreated,
} from './harness.mjs';

const CREATION = ['get_session_id', 'has_password', 'is_listening', 'go_online'];
// go_online answered: the switch asks for the signaling state at once.
const CREATED = [...CREATION, 'signaling_online'];
const shared = sharedBrowser();
const { withPage } = shared;

// is_sharing runs on a timer of its own; its test follows it apart.
const names = async (page, from = 0) =>
  (await pageCalls(page))
    .slice(from)
    .map((call) => call.name)
    .filter((name) => name !== 'is_sharing');
const text = (page, selector) => page.locator(selector).innerText();
const checked = (page) => page.locator('.listen-toggle input').isChecked();

test('creation calls in order, the signaling state once go_online answers, then both every 5,000 ms', () =>
  withPage(
    { is_listening: true },
    async ({ page, native }) => {
      const created = await untilCreated(page);
      await until(async () => (await names(page)).length === CREATED.length, 'signaling_online after go_online');
      assert.deepEqual(await names(page), CREATED);
      await until(async () => (await text(page, '.session-id')) === '004-512-078', 'the session id');
      assert.equal(await text(page, '.listen-toggle'), 'Доступен для подключений');

      native.answers.signaling_online = false;
      await page.clock.runFor(created + 4999 - (await pageNow(page)));
      assert.deepEqual(await names(page), CREATED);
      await page.clock.runFor(1);
      assert.deepEqual(await names(page), [...CREATED, 'signaling_online', 'is_listening']);
      await until(async () => (await text(page, '.listen-toggle')) === 'Нет связи с сервером, восстанавливаем…', 'offline text');

      // A listener that ended shows at the next poll.
      native.answers.is_listening = false;
      await page.clock.runFor(5000);
      assert.deepEqual(await names(page), [...CREATED, 'signaling_online', 'is_listening', 'signaling_online', 'is_listening']);
      await until(async () => !(await checked(page)), 'the ended listener');
      assert.equal(await text(page, '.listen-toggle'), 'Подключиться к этой машине нельзя');
    },
    { clock: true },
  ));

test('the switch reads the signaling state as soon as go_online answers', () =>
  withPage(
    { has_password: false },
    async ({ page, native }) => {
      // As the native side answers: no stand-by without a password, and no
      // signaling client before the first go_online that succeeds.
      let passwordSet = false;
      let online = false;
      native.answers.set_password = () => {
        passwordSet = true;
        return null;
      };
      native.answers.go_online = () => {
        if (!passwordSet) return fail('Сначала задайте пароль доступа');
        online = true;
        return 'Online';
      };
      native.answers.signaling_online = () => online;
      await untilCreated(page);
      await settle();
      assert.equal(native.of('go_online').length, 0, 'no stand-by tried without a password');
      // The first password saved puts the machine on stand-by by itself.
      const before = await pageNow(page);
      await page.fill('.set-password input', 'secret1');
      await page.press('.set-password input', 'Enter');
      await page.locator('.listen-toggle').waitFor();
      // A frame or two for the view to draw, well before the 5,000 ms poll.
      await until(async () => {
        if (await checked(page)) return true;
        await page.clock.runFor(10);
        return false;
      }, 'stand-by on');
      await until(async () => (await text(page, '.listen-toggle')) === 'Доступен для подключений', 'online at once');
      assert.ok((await pageNow(page)) - before < 200, 'no poll waited for');
      assert.deepEqual(native.names().slice(-3), ['set_password', 'go_online', 'signaling_online']);
    },
    { clock: true },
  ));

test('the fake clock stands still from the page\'s first script until a test moves it', () =>
  withPage(
    {},
    async ({ page, native }) => {
      await settle(1200); // real time that must not reach the page
      assert.deepEqual(await page.evaluate(() => [window.__startedAt, Date.now()]), [1000, 1000]);
      assert.deepEqual(native.names(), []);
      await untilCreated(page);
      // The page has made the calls; their requests reach the fake native
      // side a moment later.
      await until(() => native.names().length >= CREATED.length, 'the creation calls at the native side');
      assert.deepEqual(native.names(), CREATED);
    },
    { clock: true },
  ));

test('which buttons are disabled', async () => {
  // [has password, own password, partner id, partner password, [save, view, share] disabled]
  const rows = [
    [false, '', '', '', [true, true, true]],
    [false, 'abcde', '', '', [true, true, true]],
    [false, '😀😀😀', '', '', [false, true, true]], // three emoji are six UTF-16 units
    [false, 'abcdef', '   ', 'pw', [false, true, true]],
    [false, '', ' 123 ', '', [true, true, true]],
    [false, '', '123', 'pw', [true, false, true]],
    [true, null, '123', '', [null, true, false]],
    [true, null, '123', 'pw', [null, false, false]],
    [true, null, ' \t ', 'pw', [null, true, true]],
  ];
  for (const hasPassword of [false, true]) {
    await withPage({ has_password: hasPassword }, async ({ page }) => {
      const save = page.locator('.set-password .connect-btn');
      const view = page.locator('.connect-to .connect-btn');
      const share = page.locator('.share-btn');
      if (!hasPassword) await save.waitFor();
      for (const [has, own, peerId, peerPassword, expected] of rows.filter((row) => row[0] === hasPassword)) {
        if (own !== null) await page.fill('.set-password input', own);
        await page.fill('#peer-id', peerId);
        await page.fill('#peer-password', peerPassword);
        const actual = [has ? null : await save.isDisabled(), await view.isDisabled(), await share.isDisabled()];
        assert.deepEqual(actual, expected, JSON.stringify({ own, peerId, peerPassword }));
        assert.equal(await share.getAttribute('title'), has ? null : 'Сначала задайте пароль доступа');
      }
    });
  }
});

test('a start under way disables both starts; a save under way disables saving', () =>
  withPage({ has_password: false, go_online: fail('Сигналинг не поднялся') }, async ({ page, native, consoleLines }) => {
    await page.fill('.set-password input', 'secret1');
    const saved = native.hold('set_password');
    await page.click('.set-password .connect-btn');
    await until(() => native.of('set_password').length === 1, 'set_password');
    assert.equal(await text(page, '.set-password .connect-btn'), 'Сохраняем…');
    assert.ok(await page.locator('.set-password .connect-btn').isDisabled());
    saved(null);
    // Saved: the switch replaces the setup and stand-by is tried once; it
    // stays unticked when that fails.
    await until(async () => (await text(page, '.listen-toggle')) === 'Подключиться к этой машине нельзя', 'the switch');
    await until(() => native.of('go_online').length === 1, 'stand-by tried once the password is saved');
    await settle();
    assert.equal(await checked(page), false);
    assert.equal(native.of('go_online').length, 1);
    assert.ok(consoleLines.includes('Режим ожидания не включился: Сигналинг не поднялся'), consoleLines.join('\n'));

    await page.fill('#peer-id', '123-456-789');
    await page.fill('#peer-password', 'pw');
    const started = native.hold('start_viewing');
    await page.click('.connect-to .connect-btn');
    await until(() => native.of('start_viewing').length === 1, 'start_viewing');
    assert.equal(await text(page, '.connect-to .connect-btn'), 'Подключение…');
    assert.ok(await page.locator('.connect-to .connect-btn').isDisabled());
    assert.ok(await page.locator('.share-btn').isDisabled());
    // Enter does nothing while a start is under way.
    await page.press('#peer-password', 'Enter');
    await settle();
    assert.equal(native.of('start_viewing').length, 1);
    started(fail('Connection error: нет ответа'));
    await until(async () => (await page.locator('.error').count()) === 1, 'the error line');
    // Once it has ended, Enter starts again, even with an empty password.
    await page.fill('#peer-password', '');
    await page.press('#peer-password', 'Enter');
    await until(() => native.of('start_viewing').length === 2, 'second start_viewing');
    assert.deepEqual(native.of('start_viewing')[1].args, { peerId: '123-456-789', password: '' });
  }));

test('a double Enter in the password field gives one start', () =>
  withPage({}, async ({ page, native }) => {
    await page.fill('#peer-id', '123-456-789');
    await page.fill('#peer-password', 'pw');
    native.hold('start_viewing');
    // Both presses in one task: the page draws nothing in between.
    await page.locator('#peer-password').evaluate((field) => {
      for (let i = 0; i < 2; i++) field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await until(() => native.of('start_viewing').length === 1, 'start_viewing');
    await page.press('#peer-password', 'Enter');
    await settle();
    assert.equal(native.of('start_viewing').length, 1);
  }));

test('Enter saves a short password; the refusal is shown', () =>
  withPage({ has_password: false, set_password: fail('Пароль должен быть не короче 6 символов') }, async ({ page, native }) => {
    await page.fill('.set-password input', 'abc');
    await page.press('.set-password input', 'Enter');
    await until(() => native.of('set_password').length === 1, 'set_password');
    assert.equal(native.of('set_password')[0].body, '{"password":"abc"}');
    await until(async () => (await page.locator('.error').count()) === 1, 'the error line');
    assert.equal(await text(page, '.error'), 'Пароль должен быть не короче 6 символов');
    assert.equal(await page.locator('.set-password input').inputValue(), 'abc');
  }));

test('the switch follows only the answers of go_offline and go_online', () =>
  withPage({}, async ({ page, native }) => {
    await until(() => checked(page), 'stand-by on');
    const offline = native.hold('go_offline');
    await page.click('.listen-toggle input');
    await until(() => native.of('go_offline').length === 1, 'go_offline');
    await settle();
    assert.equal(await checked(page), true, 'unchanged while pending');
    offline(fail('Signaling error: занято'));
    await until(async () => (await page.locator('.error').count()) === 1, 'the error line');
    assert.equal(await checked(page), true, 'unchanged after a failure');
    assert.equal(await text(page, '.error'), 'Signaling error: занято');

    await page.click('.listen-toggle span'); // the label's text works the box too
    await until(async () => !(await checked(page)), 'stand-by off');
    assert.equal(await page.locator('.error').count(), 0, 'the next action clears the error');
    assert.equal(await text(page, '.listen-toggle'), 'Подключиться к этой машине нельзя');
    native.answers.go_online = fail('Сигналинг не поднялся');
    await page.click('.listen-toggle input');
    await until(async () => (await page.locator('.error').count()) === 1, 'the error line');
    assert.equal(await checked(page), false);
  }));

test('the later of go_online and is_listening wins', () =>
  withPage({}, async ({ page, native }) => {
    const listening = native.hold('is_listening');
    await until(() => checked(page), 'go_online answered');
    listening(false);
    await until(async () => !(await checked(page)), 'is_listening answered');
  }));

test('a failure text with markup is shown as text; a failed start keeps the fields', () =>
  withPage({}, async ({ page, native, consoleLines }) => {
    const markup = '<img src=x onerror="window.__hit=1"><b>Ошибка</b> & <i>x</i>';
    native.answers.start_viewing = fail(markup);
    await page.fill('#peer-id', '  12345678 ');
    await page.fill('#peer-password', 'пароль1');
    await page.click('.connect-to .connect-btn');
    await until(async () => (await page.locator('.error').count()) === 1, 'the error line');
    assert.deepEqual(native.of('start_viewing')[0].args, { peerId: '12345678', password: 'пароль1' });
    const shown = await page.locator('.error').evaluate((node) => ({
      text: node.textContent,
      children: node.childElementCount,
      images: document.querySelectorAll('img, b, i').length,
    }));
    assert.deepEqual(shown, { text: markup, children: 0, images: 0 });
    assert.equal(await page.locator('#peer-id').inputValue(), '  12345678 ');
    assert.equal(await page.locator('#peer-password').inputValue(), 'пароль1');
    assert.equal(await page.locator('.connect-to .connect-btn').isDisabled(), false);
    assert.ok(!consoleLines.some((line) => line.includes('пароль1')), 'no password in the console');
  }));

test('"Копировать" copies what is shown', () =>
  withPage({}, async ({ page, native }) => {
    const sessionId = native.hold('get_session_id');
    await until(() => native.of('get_session_id').length === 1, 'get_session_id');
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    await page.click('.copy-btn');
    await until(async () => (await clipboard()) === '...', 'the placeholder copied');
    sessionId('987-654-321');
    await until(async () => (await text(page, '.session-id')) === '987-654-321', 'the session id');
    await page.click('.copy-btn');
    await until(async () => (await clipboard()) === '987-654-321', 'the id copied');
  }));

test('sharing, then "Прекратить": a new connection view with empty fields', () =>
  withPage({}, async ({ page, native }) => {
    await untilCreated(page);
    await page.fill('#peer-id', '111-222-333');
    await page.fill('#peer-password', 'kept?');
    const shared = native.hold('share_screen');
    await page.click('.share-btn');
    await until(() => native.of('share_screen').length === 1, 'share_screen');
    assert.equal(await text(page, '.share-btn'), 'Ждём пароль…');
    assert.deepEqual(native.of('share_screen')[0].args, { peerId: '111-222-333' });
    // A partner is there from the answer until the disconnect.
    native.answers.is_sharing = () => native.of('disconnect').length === 0;
    shared('Sharing');
    await page.locator('.sharing-screen').waitFor();
    assert.equal(await text(page, '.sharing-screen h2'), 'Ваш экран доступен собеседнику');
    assert.equal(await text(page, '.sharing-screen p'), 'Окно можно свернуть — передача продолжится.');

    const before = (await pageCalls(page)).length;
    native.hold('disconnect'); // never answered: the page does not wait for it
    await page.click('.sharing-screen button');
    await page.locator('.connection-screen').waitFor();
    await untilCreated(page, before);
    await until(async () => (await names(page, before)).length === CREATED.length + 1, 'the signaling state asked');
    assert.deepEqual(await names(page, before), ['disconnect', ...CREATED]);
    assert.equal(await page.locator('#peer-id').inputValue(), '');
    assert.equal(await page.locator('#peer-password').inputValue(), '');
  }));

test('texts, placeholders and limits of the connection view', () =>
  withPage({ has_password: false }, async ({ page }) => {
    await page.locator('.set-password').waitFor();
    const form = await page.evaluate(() => ({
      title: document.title,
      heading: document.querySelector('.card h1').textContent,
      caption: document.querySelector('.your-id p').textContent,
      placeholders: [...document.querySelectorAll('input')].map((input) => input.placeholder),
      labels: [...document.querySelectorAll('label')].map((label) => label.textContent),
      maxLength: document.querySelector('#peer-id').maxLength,
    }));
    assert.deepEqual(form, {
      title: 'Remote Desktop',
      heading: 'Morvik',
      caption: 'Ваш ID:',
      placeholders: ['не короче 6 символов', 'XXX-XXX-XXX', 'пароль'],
      labels: ['Пароль доступа к вашему экрану:', 'ID собеседника:', 'Его пароль доступа:'],
      maxLength: 11,
    });
    await page.fill('#peer-id', '123-456-789-000');
    assert.equal(await page.locator('#peer-id').inputValue(), '123-456-789');
  }));

test('a partner who came through stand-by shows the sharing view; "Прекратить" ends it', () =>
  withPage(
    {},
    async ({ page, native }) => {
      const created = await untilCreated(page);
      const polls = async () => (await pageCalls(page)).filter((call) => call.name === 'is_sharing');
      await page.clock.runFor(created + 999 - (await pageNow(page)));
      assert.equal((await polls()).length, 0);
      await page.clock.runFor(1);
      await until(async () => (await polls()).length === 1, 'the first is_sharing');
      await settle();
      assert.equal(await page.locator('.connection-screen').count(), 1);

      native.answers.is_sharing = true;
      await page.clock.runFor(1000);
      await page.locator('.sharing-screen').waitFor();
      assert.equal(await text(page, '.sharing-screen h2'), 'Ваш экран доступен собеседнику');
      const before = (await pageCalls(page)).length;
      await page.click('.sharing-screen button');
      await page.locator('.connection-screen').waitFor();
      assert.equal((await pageCalls(page))[before].name, 'disconnect');
      // The disconnect has ended the session.
      native.answers.is_sharing = false;
      await page.clock.runFor(1000);
      await settle();
      assert.equal(await page.locator('.connection-screen').count(), 1);
    },
    { clock: true },
  ));

test('the sharing view goes once no partner is left', () =>
  withPage(
    { is_sharing: true },
    async ({ page, native }) => {
      await untilCreated(page);
      await page.clock.runFor(1000);
      await page.locator('.sharing-screen').waitFor();
      await page.clock.runFor(3000);
      await settle();
      assert.equal(await page.locator('.sharing-screen').count(), 1, 'stays while the partner is there');
      native.answers.is_sharing = false;
      await page.clock.runFor(1000);
      await page.locator('.connection-screen').waitFor();
      assert.equal(native.of('disconnect').length, 0);
    },
    { clock: true },
  ));

test('stand-by switched off stays off after a session', () =>
  withPage({}, async ({ page, native }) => {
    await until(() => checked(page), 'stand-by on');
    await page.click('.listen-toggle input');
    await until(async () => !(await checked(page)), 'stand-by off');
    await page.fill('#peer-id', '111-222-333');
    native.answers.is_sharing = () => native.of('share_screen').length > 0 && native.of('disconnect').length === 0;
    await page.click('.share-btn');
    await page.locator('.sharing-screen').waitFor();
    const before = (await pageCalls(page)).length;
    await page.click('.sharing-screen button');
    await until(() => native.of('is_listening').length === 2, 'the new view asked is_listening');
    await settle();
    assert.deepEqual(await names(page, before), ['disconnect', 'get_session_id', 'has_password', 'is_listening']);
    assert.equal(native.of('go_online').length, 1);
    assert.equal(await checked(page), false);
  }));
