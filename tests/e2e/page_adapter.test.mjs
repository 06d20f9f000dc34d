// The command adapter window.electronAPI: arguments, replies, failure objects and events.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './page_env.mjs';
import { eventually } from './page_generation_fixtures.mjs';

// Replaces the shell's invoke with a recorder answering from a table of replies
// ({resolve: value} or {reject: value}) by command name; calls are kept in window.__calls.
async function stubInvoke(page, replies) {
  await page.evaluate((table) => {
    window.__calls = [];
    window.__realInvoke = window.__realInvoke || window.__SHELL__.core.invoke;
    window.__SHELL__.core.invoke = (cmd, args) => {
      window.__calls.push([cmd, JSON.parse(JSON.stringify(args === undefined ? null : args))]);
      const reply = table[cmd] || { resolve: null };
      return 'reject' in reply ? Promise.reject(reply.reject) : Promise.resolve(reply.resolve);
    };
  }, replies);
}

const calls = (page) => page.evaluate(() => window.__calls);

test('command adapter', async (t) => {
  const env = await openPage();
  const { page } = env;
  t.after(() => env.close());
  // Start-up calls (the version display) are over before the stubs go in.
  await page.waitForFunction(() => document.getElementById('login_verson').textContent !== '');

  await t.test('checkLogin reduces the reply to a boolean', async () => {
    // [reply, expected]
    const CASES = [
      [{ resolve: { logged_in: true, balance_error: 'request failed' } }, true],
      [{ resolve: { logged_in: true, balance: 5, getuncountedfee: 0, isoverdue: false } }, true],
      [{ resolve: { balance: 12 } }, true],
      [{ resolve: { balance: '12' } }, false],
      [{ resolve: { isoverdue: null } }, true],
      [{ resolve: { balance_error: '' } }, true],
      [{ resolve: { logged_in: false, balance: 3 } }, false],
      [{ resolve: { logged_in: 'true' } }, false],
      [{ resolve: true }, true],
      [{ resolve: false }, false],
      [{ resolve: {} }, false],
      [{ resolve: 'logged_in' }, false],
      [{ resolve: 1 }, false],
      [{ resolve: null }, false],
      [{ reject: 'No token found' }, false],
    ];
    for (const [reply, expected] of CASES) {
      await stubInvoke(page, { check_login: reply });
      assert.equal(await page.evaluate(() => window.electronAPI.checkLogin()), expected, JSON.stringify(reply));
      assert.deepEqual(await calls(page), [['check_login', {}]]);
    }
  });

  await t.test('argument objects sent for the methods that convert or add arguments', async () => {
    await stubInvoke(page, {});
    // [method, parameters, expected argument object]
    const CASES = [
      ['savesingleimage', ['3', '/p/a.jpg', { title: 't' }], ['save_single_image', { method: 3, filePath: '/p/a.jpg', jsonData: { title: 't' } }]],
      ['savesingleimage', ['12abc', '/p/a.jpg', {}], ['save_single_image', { method: 12, filePath: '/p/a.jpg', jsonData: {} }]],
      ['savesingleimage', ['abc', '/p/a.jpg', {}], ['save_single_image', { method: null, filePath: '/p/a.jpg', jsonData: {} }]],
      ['saveSingleImage', ['3', '/p/a.jpg', {}], ['save_single_image', { method: '3', filePath: '/p/a.jpg', jsonData: {} }]],
      ['getNormalKeywords', ['/p/a.jpg'], ['get_normal_keywords', { filePath: '/p/a.jpg', enorcn: 0, preinput: '' }]],
      ['getkeywords', ['/p/a.jpg', 'Paris'], ['get_normal_keywords', { filePath: '/p/a.jpg', enorcn: 0, preinput: 'Paris' }]],
      ['getgettykeywords', ['/p/a.jpg'], ['get_getty_keywords', { filePath: '/p/a.jpg' }]],
      ['getNormalEnhancedKeywords', ['/p/a.jpg', 'x'], ['get_normal_enhanced_keywords', { filePath: '/p/a.jpg', enorcn: 0, preinput: 'x' }]],
      ['getGettyEnhancedKeywords', ['/p/a.jpg', ''], ['get_getty_enhanced_keywords', { filePath: '/p/a.jpg', preinput: '' }]],
      ['getpromptkeywords', ['/p/a.jpg'], ['get_prompt_keywords', { filePath: '/p/a.jpg' }]],
      ['loadfromsqlitesingle', ['/p/a.jpg'], ['get_single_file_by_path', { filepath: '/p/a.jpg' }]],
      ['loadfromsqlite', [2, 1, 20], ['load_from_sqlite', { page: 2, isdone: 1, pagesize: 20 }]],
      ['getCountbypage', [2, 10], ['get_count_by_page', { isdone: 2, pagesize: 10 }]],
      ['selectSingleUpdate', ['/p/a.jpg', 1], ['select_single_update', { filepath: '/p/a.jpg', isselected: 1 }]],
      ['selectallupdate', [0, 2], ['select_all_update', { isselected: 0, isdone: 2 }]],
      ['deleteTempFile', [1, '/p'], ['delete_temp_file', { singleOrAll: 1, filePath: '/p' }]],
      ['getfiledatatoexport', [3], ['get_filedata_to_export', { method: 3 }]],
      ['reloadfolder', ['/p'], ['reload_folder', { folderPath: '/p' }]],
      ['getIptc', [['/p/a.jpg']], ['get_iptc', { filePaths: ['/p/a.jpg'] }]],
      ['authenticate', ['tkn'], ['authenticate', { credentials: { token: 'tkn' } }]],
      ['savecsv', [[{ a: 1 }], 'adobe'], ['save_csv', { dataToSave: [{ a: 1 }], stockname: 'adobe' }]],
      ['removemetadata', ['/p/a.jpg', '{}'], ['remove_metadata', { filePath: '/p/a.jpg', json: '{}' }]],
      ['renamesha', [], ['rename_sha', {}]],
      ['checkoverdue_from_main', [], ['check_overdue', {}]],
      ['getbalance', [], ['get_balance', {}]],
      ['getselectedfilepaths', [], ['get_selected_file_paths', {}]],
      ['login', [{ email: 'a@b.c', password: 'pw' }], ['login', { credentials: { email: 'a@b.c', password: 'pw' } }]],
    ];
    for (const [method, params, expected] of CASES) {
      await page.evaluate(([m, p]) => { window.__calls = []; return window.electronAPI[m](...p); }, [method, params]);
      assert.deepEqual(await calls(page), [expected], `${method}(${JSON.stringify(params)})`);
    }
  });

  await t.test('getNormalKeywords without a path calls nothing', async () => {
    await stubInvoke(page, {});
    for (const path of [undefined, '']) {
      const reply = await page.evaluate((p) => window.electronAPI.getNormalKeywords(p, 'x'), path);
      assert.deepEqual(reply, { error: true, message: 'filePath is required' });
    }
    assert.deepEqual(await calls(page), []);
  });

  await t.test('a rejected call gives the failure object; replies pass unchanged', async () => {
    await stubInvoke(page, {
      get_balance: { reject: 'No token found' },
      save_single_image: { resolve: { writefile: 'success' } },
      open_folder: { resolve: { error: 'USER_CANCELLED_FOLDER' } },
      get_prompt_keywords: { resolve: 'ACCOUNT_OVERDUE' },
      login: { reject: 'Keyring locked' },
      batch_process_keywords: { reject: 'No user ID found' },
    });
    const replies = await page.evaluate(async () => {
      const api = window.electronAPI;
      return {
        balance: await api.getBalance(),
        save: await api.savesingleimage(0, '/p/a.jpg', {}),
        folder: await api.openFolder(),
        prompt: await api.getPromptKeywords('/p/a.jpg'),
        login: await api.login({ email: 'x@y.z', password: 'secret-pw' }),
        batch: await api.batchProcessKeywords(['/p/a.jpg'], 0).then((v) => ['resolved', v], (e) => ['rejected', e]),
      };
    });
    assert.deepEqual(replies, {
      balance: { error: true, message: 'No token found' },
      save: { writefile: 'success' },
      folder: { error: 'USER_CANCELLED_FOLDER' },
      prompt: 'ACCOUNT_OVERDUE',
      login: { success: false, message: 'Keyring locked' },
      batch: ['rejected', 'No user ID found'],
    });
    assert.deepEqual((await calls(page)).at(-1),
      ['batch_process_keywords', { filePaths: ['/p/a.jpg'], method: 0, enorcn: 0, preinput: '' }]);
    assert.ok(env.consoleLines.some((l) => l.includes('x@y.z')));
    assert.ok(!env.consoleLines.some((l) => l.includes('secret-pw')), 'the password is never logged');
  });

  await t.test('without an invoke: failure object, checkLogin false', async () => {
    const replies = await page.evaluate(async () => {
      const core = window.__SHELL__.core;
      const saved = core.invoke;
      delete core.invoke;
      try {
        return [await window.electronAPI.getUser(), await window.electronAPI.getLanguage()];
      } finally {
        core.invoke = saved;
      }
    });
    assert.equal(replies[0].error, true);
    assert.match(replies[0].message, /invoke is not available/);
    assert.equal(replies[1], 'en');
  });

  await t.test('waitForShellAPI waits for a late invoke and gives up after its time-out', async () => {
    const outcome = await page.evaluate(async () => {
      const core = window.__SHELL__.core;
      const saved = core.invoke;
      delete core.invoke;
      try {
        const timedOut = await waitForShellAPI(150).then(() => 'resolved', (e) => e.message);
        setTimeout(() => { core.invoke = saved; }, 120);
        const late = await waitForShellAPI(5000);
        return [timedOut, typeof late];
      } finally {
        core.invoke = saved;
      }
    });
    assert.match(outcome[0], /timed out/i);
    assert.equal(outcome[1], 'function');
  });

  await t.test('methods without native commands answer their fixed values', async () => {
    await page.evaluate(() => { window.__SHELL__.core.invoke = window.__realInvoke; });
    const replies = await page.evaluate(async () => {
      const api = window.electronAPI;
      return [await api.getLanguage(), await api.setLanguage('fr'), await api.getSupportedLanguages(),
        await api.detectLanguage(), await api.readFile('/etc/passwd'), await api.readFileAsBase64('/x')];
    });
    assert.deepEqual(replies, ['en', false,
      ['en', 'zh-TW', 'fr', 'es', 'ru', 'de', 'ja', 'ko', 'pt', 'it', 'sv', 'pl', 'ro'], 'en',
      { error: true, message: 'Command read_file not found' },
      { error: true, message: 'Command read_file_as_base64 not found' }]);
  });

  await t.test('the native side refuses a getty call without preinput', async () => {
    const reply = await page.evaluate(() => window.electronAPI.getgettykeywords('/nowhere/a.jpg'));
    assert.equal(reply.error, true);
    assert.match(reply.message, /^invalid args /);
    assert.match(reply.message, /preinput/);
    assert.match(reply.message, /get_getty_keywords/);
  });

  await t.test('convertFilePath percent-encodes the whole path', async () => {
    const url = await page.evaluate(() => window.convertFilePath('/home/me/My Photos/a\\b #1.jpg'));
    assert.ok(url.endsWith('/' + encodeURIComponent('/home/me/My Photos/a\\b #1.jpg')), url);
    const fallback = await page.evaluate(() => {
      const core = window.__SHELL__.core;
      const saved = core.convertFileSrc;
      delete core.convertFileSrc;
      try { return window.convertFilePath('/a b.jpg'); } finally { core.convertFileSrc = saved; }
    });
    assert.equal(fallback, 'asset:///a b.jpg');
  });
});

// Each event's diagnostic lines, with the page's own subscriptions only (one listener an event,
// as in the window).
test('event diagnostics', async (t) => {
  const env = await openPage();
  t.after(() => env.close());
  await t.test('an event alone writes its diagnostic lines; an event without data writes them before its error', async () => {
    const eventLines = (from, name) => env.consoleLines.slice(from).filter((l) => l.startsWith('[DEBUG] Event received: ' + name));
    // The shell's listen resolves once its event stream is open, behind the page's subscriptions.
    await env.page.evaluate(() => window.__SHELL__.event.listen('page-test-ready', () => {}));
    let from = env.consoleLines.length;
    await env.emit('processing-progress', { processed: 1, total: 2, progress: 50 });
    await eventually(() => eventLines(from, 'processing-progress').length >= 1, 'the lines of a lone event', 10000);
    const message = eventLines(from, 'processing-progress')[0];
    const at = ['[DEBUG] Event received: ', '[DEBUG] Event: ', '[DEBUG] Event type: ', '[DEBUG] Event data taken from: ',
      '[DEBUG] Event data: '].map((prefix) => message.indexOf(prefix));
    assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), message);
    from = env.consoleLines.length;
    await env.emit('processing-complete', {});
    await eventually(() => env.consoleLines.slice(from).some((l) => l.includes('processing-complete event without data')),
      'the error of an event without data', 10000);
    const later = env.consoleLines.slice(from);
    const lines = later.findIndex((l) => l.startsWith('[DEBUG] Event received: processing-complete'));
    const error = later.findIndex((l) => l.includes('processing-complete event without data'));
    assert.ok(lines !== -1 && lines < error, JSON.stringify(later));
  });
});

test('event subscriptions', async (t) => {
  const env = await openPage();
  const { page } = env;
  t.after(() => env.close());

  await t.test('payloads without data never reach the callback; others arrive unchanged', async () => {
    await page.evaluate(async () => {
      window.__progress = [];
      window.__complete = [];
      window.__handle = window.electronAPI.onProcessingProgress((d) => window.__progress.push(d));
      window.electronAPI.onProcessingComplete((d) => window.__complete.push(d));
      // The shell's listen resolves once its event stream is open; by then both
      // subscriptions above are registered.
      await window.__SHELL__.event.listen('page-test-ready', () => {});
    });
    for (const payload of [{}, [], null, 0, '']) await env.emit('processing-complete', payload);
    await env.emit('processing-complete', { total: 4, success: 4 });
    await env.emit('processing-progress', { processed: 3, total: 10, progress: 30 });
    await env.emit('something-else', { processed: 1 });
    await page.waitForFunction(() => window.__progress.length === 1 && window.__complete.length === 1);
    assert.deepEqual(await page.evaluate(() => [window.__progress, window.__complete]),
      [[{ processed: 3, total: 10, progress: 30 }], [{ total: 4, success: 4 }]]);
    assert.ok(env.consoleLines.some((l) => l.includes('processing-complete event without data')));
  });

  await t.test('unlisten stops progress events', async () => {
    await page.evaluate(() => window.__handle.unlisten());
    await env.emit('processing-progress', { processed: 4, total: 10, progress: 40 });
    await env.emit('processing-complete', { total: 1 });
    await page.waitForFunction(() => window.__complete.length === 2);
    assert.equal(await page.evaluate(() => window.__progress.length), 1);
  });

  await t.test('unlisten before the subscription is in place does nothing and the subscription stays', async () => {
    const received = await page.evaluate(async () => {
      const listen = window.__SHELL__.event.listen;
      let release;
      const gate = new Promise((r) => { release = r; });
      window.__SHELL__.event.listen = (name, handler) => gate.then(() => listen(name, handler));
      const got = [];
      const handle = window.electronAPI.onProcessingProgress((d) => got.push(d));
      handle.unlisten();
      release();
      await listen('page-test-ready', () => {});
      await new Promise((r) => setTimeout(r, 0));
      window.__SHELL__.event.listen = listen;
      window.__early = got;
      return got.length;
    });
    assert.equal(received, 0);
    await env.emit('processing-progress', { processed: 5, total: 10, progress: 50 });
    await page.waitForFunction(() => window.__early.length === 1);
  });

  await t.test('without an event part: a handle that does nothing', async () => {
    const ok = await page.evaluate(() => {
      const saved = window.__SHELL__.event;
      delete window.__SHELL__.event;
      try {
        const handle = window.electronAPI.onProcessingProgress(() => {});
        handle.unlisten();
        return window.electronAPI.onProcessingComplete(() => {}) === undefined;
      } finally {
        window.__SHELL__.event = saved;
      }
    });
    assert.equal(ok, true);
  });
});
