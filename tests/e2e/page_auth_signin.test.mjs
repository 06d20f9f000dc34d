// Start-up check, sign-in with its failure displays, sign-out and the account header.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openWithFake, account } from './page_auth_fake.mjs';

const ALICE = account('alice@example.com', 'alice-secret-pw',
  { selectpagesize: 20, gettyornormal: 1, keywordsorprompt: 1 },
  { balance: 120, getuncountedfee: 7, isoverdue: false });
const BOB = account('bob@example.com', 'b0b "pass" <x>',
  { selectpagesize: 50, gettyornormal: 2, keywordsorprompt: 2 },
  { balance: 3, getuncountedfee: 0, isoverdue: '1' });

function header(page) {
  return page.evaluate(() => ({
    login: getComputedStyle(document.getElementById('login')).display !== 'none',
    loading: getComputedStyle(document.getElementById('loading')).display !== 'none',
    user: document.getElementById('user-name').textContent,
    balance: document.getElementById('balance').textContent,
    pending: document.getElementById('getuncountedfee').textContent,
    overdueShown: getComputedStyle(document.getElementById('isOverdue')).display !== 'none',
    overdueHidden: document.getElementById('isOverdueHidden').value,
    pageSize: document.getElementById('selectpagesize').value,
    pageSizeText: document.getElementById('selectpagesize').selectedOptions[0]?.textContent,
    modes: ['keywordsorprompt2', 'gettyornormal2', 'keywordsortingenhance2'].map((id) =>
      document.querySelector('#' + id + ' .switch-label.active').textContent),
    enhanceDisabled: document.getElementById('keywordsortingenhance2').classList.contains('disabled'),
    method: document.getElementById('method').value,
    box: document.getElementById('custom-message-box-overlay')?.innerText ?? null,
  }));
}

async function waitSettled(page, predicate, arg) {
  await page.waitForFunction(predicate, arg, { timeout: 30000 });
}

const mainViewShown = () => getComputedStyle(document.getElementById('loading')).display === 'none' &&
  getComputedStyle(document.getElementById('login')).display === 'none' &&
  document.getElementById('user-name').textContent !== '';
const loginShown = () => getComputedStyle(document.getElementById('loading')).display === 'none' &&
  getComputedStyle(document.getElementById('login')).display !== 'none';

test('start-up check', async (t) => {
  const cases = [
    ['no stored sign-in', { users: { a: ALICE } }, false],
    ['check answers false', { checkReply: false }, false],
    ['check answers an object without a signed-in form', { checkReply: { something: 1 } }, false],
    ['stored sign-in', { users: { 'alice@example.com': ALICE }, current: 'alice@example.com' }, true],
  ];
  for (const [name, config, signedIn] of cases) {
    await t.test(name, async () => {
      const env = await openWithFake(config);
      try {
        await waitSettled(env.page, signedIn ? mainViewShown : loginShown);
        const h = await header(env.page);
        assert.equal(h.box, null, 'no message box');
        if (signedIn) {
          await waitSettled(env.page, () => document.getElementById('user-name').textContent === 'alice@example.com');
          const shown = await header(env.page);
          assert.equal(shown.user, 'alice@example.com');
          assert.equal(shown.balance, '120');
          assert.equal(shown.pending, '7');
          assert.equal(shown.overdueShown, false);
          assert.equal(shown.overdueHidden, '0');
          assert.equal(shown.pageSizeText, '20 (4K Landscape)');
          assert.deepEqual(shown.modes, ['Keywords', 'Normal', 'DefaultSort']);
          assert.equal(shown.method, '0');
        }
      } finally {
        await env.close();
      }
    });
  }

  await t.test('stored sign-in whose balance request fails: main view with empty figures', async () => {
    const env = await openWithFake({ users: { 'alice@example.com': ALICE }, current: 'alice@example.com', balanceFails: true });
    try {
      await waitSettled(env.page, mainViewShown);
      const h = await header(env.page);
      assert.deepEqual([h.balance, h.pending, h.overdueShown, h.overdueHidden, h.box], ['', '', false, '0', null]);
    } finally {
      await env.close();
    }
  });
});

test('sign-in, failures, sign-out and another user', async (t) => {
  const env = await openWithFake({ users: { 'alice@example.com': ALICE, 'bob@example.com': BOB } });
  const { page } = env;
  t.after(() => env.close());
  await waitSettled(page, loginShown);

  async function signIn(email, password) {
    await page.fill('#email', email);
    await page.fill('#password', password);
    await page.click('#loginButton');
  }
  const buttonLook = () => page.evaluate(() => {
    const b = document.getElementById('loginButton');
    return [b.disabled, b.style.backgroundColor, b.style.color];
  });
  async function closeBox() {
    await page.click('#custom-message-box-overlay .cmb-btn');
    await page.waitForFunction(() => !document.getElementById('custom-message-box-overlay'));
  }

  await t.test('empty fields are sent as they are; the refusal shows the AUTH_FAILED box', async () => {
    await page.evaluate(() => { window.__fake.calls.length = 0; });
    await signIn('', '');
    await page.waitForSelector('#custom-message-box-overlay');
    const h = await header(page);
    assert.match(h.box, /Login failed\. Please check your email address/);
    assert.doesNotMatch(h.box, /Wrong e-mail/);
    assert.deepEqual((await env.calls()).filter((c) => c[0] === 'login'), [['login', { credentials: { email: '', password: '' } }]]);
    await closeBox();
    assert.deepEqual(await buttonLook(), [false, 'rgb(2, 139, 191)', 'white']);
    assert.equal((await header(page)).login, true);
  });

  await t.test('malformed credentials show the AUTH_INVALID_PARAMS box', async () => {
    await page.evaluate(() => { window.__fake.loginFailure = 'invalid'; });
    await signIn('not an address', 'x');
    await page.waitForSelector('#custom-message-box-overlay');
    assert.match((await header(page)).box, /Please enter a valid email address and password\./);
    await closeBox();
  });

  await t.test('a rejected sign-in shows "Login failed!" with the failure text', async () => {
    await page.evaluate(() => { window.__fake.loginFailure = 'storage'; });
    await signIn('alice@example.com', 'alice-secret-pw');
    await page.waitForSelector('#custom-message-box-overlay');
    const box = (await header(page)).box;
    assert.match(box, /Login failed!/);
    assert.match(box, /Could not store the sign-in token: disk full/);
    await closeBox();
    assert.equal(await page.inputValue('#email'), 'alice@example.com', 'fields stay as typed');
    await page.evaluate(() => { window.__fake.loginFailure = undefined; });
  });

  await t.test('Enter in a field does not sign in', async () => {
    await page.evaluate(() => { window.__fake.calls.length = 0; });
    await page.focus('#password');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(200);
    assert.deepEqual(await env.calls(), []);
  });

  await t.test('the button is disabled and grey while the sign-in runs; the account appears', async () => {
    await page.evaluate(() => { window.__fake.holdLogin = true; window.__fake.calls.length = 0; });
    await signIn('alice@example.com', 'alice-secret-pw');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'login'));
    assert.deepEqual(await buttonLook(), [true, 'rgb(241, 241, 241)', 'rgb(255, 255, 255)']);
    await page.evaluate(() => { window.__fake.holdLogin = false; window.__releaseLogin(); });
    await waitSettled(page, mainViewShown);
    await page.waitForFunction(() => document.getElementById('balance').textContent === '120');
    const h = await header(page);
    assert.deepEqual([h.user, h.balance, h.pending, h.pageSize, h.modes, h.method],
      ['alice@example.com', '120', '7', '20', ['Keywords', 'Normal', 'DefaultSort'], '0']);
    assert.deepEqual(await buttonLook(), [false, 'rgb(2, 139, 191)', 'white']);
    const calls = (await env.calls()).map((c) => c[0]);
    assert.deepEqual(calls.slice(0, 3), ['login', 'check_login', 'get_balance']);
    assert.ok(calls.includes('get_user'));
  });

  await t.test('sign-out shows the panel; another user replaces the header', async () => {
    await page.click('#myDropdownBtn');
    await page.click('#logoutButton');
    await waitSettled(page, loginShown);
    assert.equal((await header(page)).user, 'alice@example.com', 'the header stays beneath the panel');
    await signIn('bob@example.com', 'b0b "pass" <x>');
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'bob@example.com' &&
      document.getElementById('method').value === '2');
    const h = await header(page);
    assert.deepEqual([h.login, h.balance, h.pending, h.pageSize, h.modes, h.enhanceDisabled, h.method],
      [false, '3', '0', '50', ['Prompt', 'Getty', 'DefaultSort'], true, '2']);
    assert.deepEqual([h.overdueShown, h.overdueHidden], [true, '1']);
  });

  await t.test('no console line carries a password', () => {
    for (const secret of ['alice-secret-pw', 'b0b "pass" <x>', 'b0b']) {
      assert.equal(env.consoleLines.filter((l) => l.includes(secret)).length, 0, secret);
    }
  });
});

test('account record fallbacks', async (t) => {
  const cases = [
    ['missing members', {}, ['User', '10', ['Keywords', 'Normal'], '0']],
    ['zeros and an empty address', { email: '', selectpagesize: 0, gettyornormal: 0, keywordsorprompt: 0 }, ['User', '10', ['Keywords', 'Normal'], '0']],
    ['a page size the select does not offer', { email: 'x@y.z', selectpagesize: 33, gettyornormal: 2, keywordsorprompt: 1 }, ['x@y.z', '10', ['Keywords', 'Getty'], '1']],
    ['get_user failing', null, ['User', '10', ['Keywords', 'Normal'], '0']],
  ];
  for (const [name, user, expected] of cases) {
    await t.test(name, async () => {
      const config = { users: { 'x@y.z': { balance: { balance: 1, getuncountedfee: 0, isoverdue: 0 }, user: user || {} } },
        current: 'x@y.z', userFails: user === null };
      const env = await openWithFake(config);
      try {
        await env.page.waitForFunction(() => document.getElementById('user-name').textContent !== '', null, { timeout: 30000 });
        await env.page.waitForTimeout(100);
        const h = await header(env.page);
        assert.deepEqual([h.user, h.pageSize, h.modes.slice(0, 2), h.method], expected);
      } finally {
        await env.close();
      }
    });
  }
});

test('overdue display and balance refresh', async (t) => {
  const env = await openWithFake({ users: { 'a@b.c': account('a@b.c', 'p', {}, { balance: 5, getuncountedfee: 2, isoverdue: true }) }, current: 'a@b.c' });
  const { page } = env;
  t.after(() => env.close());
  await waitSettled(page, mainViewShown);
  const look = () => page.evaluate(() => {
    const bar = document.querySelector('.status-bar');
    return [bar.style.backgroundColor, bar.style.color, getComputedStyle(document.getElementById('isOverdue')).display !== 'none',
      document.getElementById('getuncountedfee').style.color, document.getElementById('isOverdueHidden').value];
  });
  assert.deepEqual(await look(), ['red', 'white', true, 'white', '1']);

  for (const [value, overdue] of [[false, false], [1, true], [0, false], ['1', true], ['0', false], [true, true], [undefined, false]]) {
    await t.test(`isoverdue ${JSON.stringify(value)} from the balance reply`, async () => {
      await page.evaluate((v) => {
        const balance = { balance: 9, getuncountedfee: 4 };
        if (v !== undefined) balance.isoverdue = v;
        window.__fake.users['a@b.c'].balance = balance;
      }, value);
      await page.evaluate(() => window.getbalance());
      assert.deepEqual(await look(), overdue ? ['red', 'white', true, 'white', '1'] : ['', '', false, 'red', '0']);
    });
  }

  await t.test('a failed refresh keeps the figures and turns the display off', async () => {
    await page.evaluate(() => { window.__fake.users['a@b.c'].balance = { balance: 11, getuncountedfee: 1, isoverdue: 1 }; });
    await page.evaluate(() => window.getbalance());
    await page.evaluate(() => { window.__fake.balanceFails = true; });
    await page.evaluate(() => window.getbalance());
    const h = await header(page);
    assert.deepEqual([h.balance, h.pending, h.overdueHidden], ['11', '1', '0']);
    await page.evaluate(() => { window.__fake.balanceFails = false; });
  });

  await t.test('"Refresh Balance" keeps the menu open, sends one request per click; the tool panel closes it', async () => {
    await page.evaluate(() => { window.__fake.calls.length = 0; window.__fake.users['a@b.c'].balance = { balance: 42, getuncountedfee: 0 }; });
    await page.click('#myDropdownBtn');
    await page.click('#getbalance');
    await page.click('#getbalance');
    await page.waitForFunction(() => document.getElementById('balance').textContent === '42');
    assert.equal((await env.calls()).filter((c) => c[0] === 'get_balance').length, 2);
    assert.equal(await page.isVisible('#myDropdown'), true);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('getbalance').style.backgroundColor,
      document.getElementById('getbalance').style.color]), ['white', 'black']);
    await page.click('.panel', { position: { x: 700, y: 10 } });
    assert.equal(await page.isVisible('#myDropdown'), false);
  });
});
