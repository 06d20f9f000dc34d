// Start-up check, sign-in with its failure displays, sign-out and the account header, through the
// real account commands against the fake service in the test host.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openWithFake, account, signInEarlierRun } from './page_auth_fake.mjs';
import { makeTempDir } from './test_host.mjs';

const ALICE = account('alice@example.com', 'alice-secret-pw',
  { selectpagesize: 20, gettyornormal: 1, keywordsorprompt: 1 },
  { balance: 120, getuncountedfee: 7, isoverdue: false });
const BOB = account('bob@example.com', 'b0b "pass" <x>',
  { selectpagesize: 50, gettyornormal: 2, keywordsorprompt: 2 },
  { balance: 3, getuncountedfee: 0, isoverdue: 1 });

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

// Polls an async condition of the host (its records) until it holds.
async function waitForHost(condition, what, timeout = 30000) {
  const started = Date.now();
  while (!(await condition())) {
    if (Date.now() - started > timeout) throw new Error('not seen: ' + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const mainViewShown = () => getComputedStyle(document.getElementById('loading')).display === 'none' &&
  getComputedStyle(document.getElementById('login')).display === 'none' &&
  document.getElementById('user-name').textContent !== '';
const loginShown = () => getComputedStyle(document.getElementById('loading')).display === 'none' &&
  getComputedStyle(document.getElementById('login')).display !== 'none';

test('start-up check', async (t) => {
  await t.test('no stored sign-in: the panel, and no service request', async () => {
    const env = await openWithFake({ account: ALICE });
    try {
      await waitSettled(env.page, loginShown);
      assert.equal((await header(env.page)).box, null, 'no message box');
      assert.deepEqual(await env.host.serviceRequests(), []);
    } finally {
      await env.close();
    }
  });

  await t.test('stored sign-in: the account with its figures', async () => {
    const env = await openWithFake({ account: ALICE, signedIn: true });
    try {
      await waitSettled(env.page, () => document.getElementById('user-name').textContent === 'alice@example.com' &&
        document.getElementById('balance').textContent === '120');
      const shown = await header(env.page);
      assert.deepEqual([shown.login, shown.user, shown.balance, shown.pending, shown.overdueShown, shown.overdueHidden],
        [false, 'alice@example.com', '120', '7', false, '0']);
      assert.equal(shown.pageSizeText, '20 (4K Landscape)');
      assert.deepEqual(shown.modes, ['Keywords', 'Normal', 'DefaultSort']);
      assert.equal(shown.method, '0');
      assert.equal(shown.box, null);
      const balance = (await env.host.serviceRequests()).filter((r) => r.path === '/api/client_getbalance');
      assert.ok(balance.length >= 1);
      assert.ok(balance.every((r) => r.authorization === 'Bearer ' + ALICE.token));
    } finally {
      await env.close();
    }
  });

  await t.test('stored sign-in whose balance request fails: main view with empty figures', async () => {
    const env = await openWithFake({ account: ALICE, signedIn: true },
      { beforePage: (host) => host.serviceAccount({ ...ALICE, balance: null }) });
    try {
      await waitSettled(env.page, mainViewShown);
      const h = await header(env.page);
      assert.deepEqual([h.user, h.balance, h.pending, h.overdueShown, h.overdueHidden, h.box],
        ['alice@example.com', '', '', false, '0', null]);
    } finally {
      await env.close();
    }
  });

  await t.test('a restart finds the sign-in in the token file', async () => {
    const appData = makeTempDir('tfb-e2e-appdata-');
    try {
      await signInEarlierRun(ALICE, appData, true);
      assert.ok(fs.existsSync(path.join(appData, 'token.enc')));
      const env = await openWithFake({ account: ALICE, keyringUnusable: true, appData });
      try {
        // The balance is written before the account's name, which comes from a later call.
        await waitSettled(env.page, () => document.getElementById('balance').textContent === '120' &&
          document.getElementById('user-name').textContent !== '');
        assert.equal((await header(env.page)).user, 'alice@example.com');
      } finally {
        await env.close();
      }
    } finally {
      fs.rmSync(appData, { recursive: true, force: true });
    }
  });

  await t.test('a restart whose token is gone: the panel, though the account was stored', async () => {
    const appData = makeTempDir('tfb-e2e-appdata-');
    try {
      // The earlier run kept its token in a credential store that this run does not have.
      await signInEarlierRun(ALICE, appData, false);
      const env = await openWithFake({ account: ALICE, appData });
      try {
        await waitSettled(env.page, loginShown);
        assert.equal((await header(env.page)).box, null);
        assert.deepEqual(await env.host.serviceRequests(), []);
      } finally {
        await env.close();
      }
    } finally {
      fs.rmSync(appData, { recursive: true, force: true });
    }
  });
});

test('sign-in, failures, sign-out and another user', async (t) => {
  // The keyring refuses writes, so the token goes to the host's token file: a folder in its
  // place makes the sign-in fail to store it.
  const env = await openWithFake({ account: ALICE, keyringUnusable: true });
  const { page, host } = env;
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
  const logins = async () => (await host.serviceRequests()).filter((r) => r.path === '/auth/login');

  await t.test('empty fields are sent as they are; the refusal shows the AUTH_FAILED box', async () => {
    await signIn('', '');
    await page.waitForSelector('#custom-message-box-overlay');
    const h = await header(page);
    assert.match(h.box, /Login failed\. Please check your email address/);
    assert.doesNotMatch(h.box, /missing field/, 'the service\'s own failure text stays out of the box');
    assert.deepEqual((await logins()).map((r) => [r.body, r.authorization]), [['{"email":"","password":""}', null]]);
    await closeBox();
    assert.deepEqual(await buttonLook(), [false, 'rgb(2, 139, 191)', 'white']);
    assert.equal((await header(page)).login, true);
  });

  await t.test('a sign-in whose token cannot be stored shows "Login failed!" with the failure text', async () => {
    const blocker = path.join(host.appData, 'token.enc');
    fs.mkdirSync(blocker);
    try {
      await signIn('alice@example.com', 'alice-secret-pw');
      await page.waitForSelector('#custom-message-box-overlay');
      const box = (await header(page)).box;
      assert.match(box, /Login failed!/);
      assert.match(box, /Failed to create file: /);
      await closeBox();
      assert.equal(await page.inputValue('#email'), 'alice@example.com', 'fields stay as typed');
      assert.equal((await host.invoke('check_login')).ok, false, 'nobody is signed in');
    } finally {
      fs.rmSync(blocker, { recursive: true, force: true });
    }
  });

  await t.test('Enter in a field does not sign in', async () => {
    await host.reset();
    await page.focus('#password');
    await page.keyboard.press('Enter');
    // A call made after the key press: once it is recorded, a sign-in the key started would be too.
    await page.evaluate(() => window.__SHELL__.core.invoke('get_app_version', {}));
    assert.deepEqual((await host.invocations()).map((c) => c.command), ['get_app_version']);
  });

  await t.test('the button is disabled and grey while the sign-in runs; the account appears', async () => {
    await host.reset();
    const before = (await logins()).length;
    await host.serviceScript({ path: '/auth/login', body: { token: ALICE.token, user: ALICE.user }, hold: true });
    await signIn('alice@example.com', 'alice-secret-pw');
    await waitForHost(async () => (await logins()).length === before + 1, 'the held sign-in request');
    assert.deepEqual(await buttonLook(), [true, 'rgb(241, 241, 241)', 'rgb(255, 255, 255)']);
    await host.serviceRelease();
    await waitSettled(page, mainViewShown);
    await page.waitForFunction(() => document.getElementById('balance').textContent === '120');
    const h = await header(page);
    assert.deepEqual([h.user, h.balance, h.pending, h.pageSize, h.modes, h.method],
      ['alice@example.com', '120', '7', '20', ['Keywords', 'Normal', 'DefaultSort'], '0']);
    assert.deepEqual(await buttonLook(), [false, 'rgb(2, 139, 191)', 'white']);
    await waitForHost(async () => (await env.commands()).includes('get_user'), 'get_user');
    const calls = await env.commands();
    assert.deepEqual(calls.slice(0, 3), ['login', 'check_login', 'get_balance']);
  });

  await t.test('sign-out shows the panel; another user replaces the header', async () => {
    await page.click('#myDropdownBtn');
    await page.click('#logoutButton');
    await waitSettled(page, loginShown);
    assert.equal((await header(page)).user, 'alice@example.com', 'the header stays beneath the panel');
    // The password typed for the last sign-in is gone; the address stays.
    assert.deepEqual([await page.inputValue('#email'), await page.inputValue('#password')], ['alice@example.com', '']);
    assert.equal((await host.invoke('get_balance')).err, 'No token found');
    assert.equal(fs.readFileSync(path.join(host.appData, 'user_state.json'), 'utf8'), '{}');
    await host.serviceAccount(BOB);
    await signIn('bob@example.com', 'b0b "pass" <x>');
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'bob@example.com' &&
      document.getElementById('method').value === '2');
    const h = await header(page);
    assert.deepEqual([h.login, h.balance, h.pending, h.pageSize, h.modes, h.enhanceDisabled, h.method],
      [false, '3', '0', '50', ['Prompt', 'Getty', 'DefaultSort'], true, '2']);
    assert.deepEqual([h.overdueShown, h.overdueHidden], [true, '1']);
  });

  await t.test('no console or host line carries a password or a token', () => {
    const hostLines = host.output().split('\n');
    for (const secret of ['alice-secret-pw', 'b0b "pass" <x>', 'b0b', ALICE.token, BOB.token]) {
      assert.equal(env.consoleLines.filter((l) => l.includes(secret)).length, 0, secret);
      assert.equal(hostLines.filter((l) => l.includes(secret)).length, 0, secret);
    }
  });
});

test('account record fallbacks', async (t) => {
  const cases = [
    ['no preferences', {}, ['x@y.z', '10', ['Keywords', 'Normal'], '0']],
    ['zeros and an empty address', { email: '', selectpagesize: 0, gettyornormal: 0, keywordsorprompt: 0 }, ['User', '10', ['Keywords', 'Normal'], '0']],
    ['a page size the select does not offer', { selectpagesize: 33, gettyornormal: 2, keywordsorprompt: 1 }, ['x@y.z', '10', ['Keywords', 'Getty'], '1']],
  ];
  for (const [name, user, expected] of cases) {
    await t.test(name, async () => {
      const env = await openWithFake({ account: account('x@y.z', 'p', user, { balance: 1, getuncountedfee: 0 }), signedIn: true });
      try {
        // The header is complete once the method code follows the switches.
        await env.page.waitForFunction((e) => document.getElementById('user-name').textContent === e[0] &&
          document.getElementById('method').value === e[3], expected, { timeout: 30000 });
        const h = await header(env.page);
        assert.deepEqual([h.user, h.pageSize, h.modes.slice(0, 2), h.method], expected);
      } finally {
        await env.close();
      }
    });
  }
});

test('overdue display and balance refresh', async (t) => {
  const A = (balance) => account('a@b.c', 'p', {}, balance);
  const env = await openWithFake({ account: A({ balance: 5, getuncountedfee: 2, isoverdue: true }), signedIn: true });
  const { page, host } = env;
  t.after(() => env.close());
  await waitSettled(page, () => document.getElementById('isOverdueHidden').value === '1' &&
    document.getElementById('balance').textContent === '5');
  const look = () => page.evaluate(() => {
    const bar = document.querySelector('.status-bar');
    return [bar.style.backgroundColor, bar.style.color, getComputedStyle(document.getElementById('isOverdue')).display !== 'none',
      document.getElementById('getuncountedfee').style.color, document.getElementById('isOverdueHidden').value];
  });
  assert.deepEqual(await look(), ['red', 'white', true, 'white', '1']);

  for (const [value, overdue] of [[false, false], [1, true], [0, false], [true, true]]) {
    await t.test(`isoverdue ${JSON.stringify(value)} from the service`, async () => {
      await host.serviceAccount(A({ balance: 9, getuncountedfee: 4, isoverdue: value }));
      await page.evaluate(() => window.getbalance());
      assert.deepEqual(await look(), overdue ? ['red', 'white', true, 'white', '1'] : ['', '', false, 'red', '0']);
    });
  }

  await t.test('a failed refresh keeps the figures and turns the display off', async () => {
    await host.serviceAccount(A({ balance: 11, getuncountedfee: 1, isoverdue: 1 }));
    await page.evaluate(() => window.getbalance());
    await host.serviceAccount(A(null));
    await page.evaluate(() => window.getbalance());
    const h = await header(page);
    assert.deepEqual([h.balance, h.pending, h.overdueHidden], ['11', '1', '0']);
  });

  await t.test('"Refresh Balance" keeps the menu open, a second click sends a second request; the tool panel closes it', async () => {
    await host.serviceAccount(A({ balance: 42, getuncountedfee: 0 }));
    await host.reset();
    const balanceRequests = async () => (await host.serviceRequests()).filter((r) => r.path === '/api/client_getbalance');
    const before = (await balanceRequests()).length;
    // The first reply is held: the second click comes while the first refresh still runs.
    await host.serviceScript({ path: '/api/client_getbalance', body: A({ balance: 41, getuncountedfee: 0 }).balance, hold: true });
    // Counts the replies written into the header.
    await page.evaluate(() => {
      window.__balanceWrites = 0;
      new MutationObserver(() => { window.__balanceWrites += 1; })
        .observe(document.getElementById('balance'), { childList: true });
    });
    await page.click('#myDropdownBtn');
    await page.click('#getbalance');
    await waitForHost(async () => (await balanceRequests()).length === before + 1, 'the held balance request');
    assert.deepEqual(await page.evaluate(() => document.getElementById('getbalance').style.backgroundColor), 'rgb(241, 241, 241)');
    await page.click('#getbalance');
    // The page calls the command again at once; the native side sends its request to the
    // service when the first one has been answered (the service client is one state object).
    await waitForHost(async () => (await env.commands()).length === 2, 'the second balance call');
    assert.equal((await balanceRequests()).length, before + 1);
    await host.serviceRelease();
    await page.waitForFunction(() => window.__balanceWrites >= 1 && document.getElementById('balance').textContent === '42');
    assert.equal((await balanceRequests()).length, before + 2);
    assert.deepEqual(await env.commands(), ['get_balance', 'get_balance']);
    assert.equal(await page.isVisible('#myDropdown'), true);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('getbalance').style.backgroundColor,
      document.getElementById('getbalance').style.color]), ['white', 'black']);
    // A point of the tool panel where no control sits.
    const neutral = await page.evaluate(() => {
      const panel = document.querySelector('.panel').getBoundingClientRect();
      const left = document.querySelector('.panel-left').getBoundingClientRect();
      const x = Math.round(left.right + 20);
      const y = Math.round(panel.top + panel.height / 2);
      return { x, y, target: document.elementFromPoint(x, y).className };
    });
    assert.equal(neutral.target, 'panel');
    await page.mouse.click(neutral.x, neutral.y);
    assert.equal(await page.isVisible('#myDropdown'), false);
  });
});
