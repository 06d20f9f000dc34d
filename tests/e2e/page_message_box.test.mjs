// The in-page message box and the error handler that uses it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './page_env.mjs';

// Opens a box with the given arguments; its answer lands in window.__answers[n].
async function show(page, ...args) {
  return page.evaluate((a) => {
    window.__answers = window.__answers || [];
    const n = window.__answers.length;
    window.__answers.push('pending');
    window.electronAPI.dialogshowMessageBox(...a).then((v) => { window.__answers[n] = v; });
    return n;
  }, args);
}

const answer = (page, n) => page.evaluate((i) => window.__answers[i], n);

async function waitAnswer(page, n) {
  await page.waitForFunction((i) => window.__answers[i] !== 'pending', n);
  return answer(page, n);
}

function box(page) {
  return page.evaluate(() => {
    const overlay = document.getElementById('custom-message-box-overlay');
    if (!overlay) return null;
    const q = (s) => overlay.querySelector(s);
    return {
      count: document.querySelectorAll('#custom-message-box-overlay').length,
      last: document.body.lastElementChild === overlay,
      cls: overlay.className,
      style: overlay.querySelectorAll(':scope > style').length,
      dialog: [q('.cmb-dialog').getAttribute('role'), q('.cmb-dialog').getAttribute('aria-modal')],
      icon: [q('.cmb-icon').textContent, getComputedStyle(q('.cmb-icon')).backgroundColor],
      titleHtml: q('.cmb-title').innerHTML,
      title: q('.cmb-title').textContent,
      bodyHtml: q('.cmb-body').innerHTML,
      body: q('.cmb-body').innerText,
      help: q('.cmb-help') && [q('#cmb-help-link').textContent, q('#cmb-help-link').getAttribute('data-url'), q('#cmb-help-link').getAttribute('href')],
      buttons: [...overlay.querySelectorAll('.cmb-footer > button')].map((b) => [b.textContent, b.className, b.dataset.idx]),
      zIndex: getComputedStyle(overlay).zIndex,
    };
  });
}

test('message box', async (t) => {
  const env = await openPage();
  const { page } = env;
  t.after(() => env.close());
  await page.evaluate(() => { document.getElementById('loading').style.display = 'none'; document.getElementById('login').style.display = 'flex'; });

  await t.test('markup in title, message and labels is shown as text; line feeds break lines', async () => {
    const n = await show(page, '<b>Title</b> & "q"', "a<b>bold</b>\n\nc\r\nd 'x'", 'info', ['<i>OK</i>']);
    const b = await box(page);
    assert.equal(b.count, 1);
    assert.ok(b.last);
    assert.equal(b.cls, 'cmb-overlay');
    assert.equal(b.style, 1);
    assert.deepEqual(b.dialog, ['dialog', 'true']);
    assert.equal(b.title, '<b>Title</b> & "q"');
    assert.equal(b.titleHtml, '&lt;b&gt;Title&lt;/b&gt; &amp; "q"');
    // Only line feeds become breaks: the carriage return before one adds none.
    assert.deepEqual(b.bodyHtml.split('<br>').map((s) => s.trim()), ['a&lt;b&gt;bold&lt;/b&gt;', '', 'c', "d 'x'"]);
    assert.deepEqual(b.buttons, [['<i>OK</i>', 'cmb-btn cmb-btn-primary', '0']]);
    assert.equal(b.zIndex, '999999');
    await page.click('.cmb-btn[data-idx="0"]');
    assert.equal(await waitAnswer(page, n), 0);
    assert.equal(await box(page), null);
  });

  await t.test('button forms', async () => {
    // [buttons argument, labels]
    const CASES = [
      [[], ['OK']],
      [undefined, ['OK']],
      ['Yes', ['OK']],
      [['OK', 'Cancel'], ['OK', 'Cancel']],
      [[{ label: 'Retry' }, {}, 7, null], ['Retry', 'OK', 'OK', 'OK']],
    ];
    for (const [buttons, labels] of CASES) {
      const n = await show(page, 'T', 'M', 'info', buttons);
      const b = await box(page);
      assert.deepEqual(b.buttons, labels.map((l, i) => [l, i === 0 ? 'cmb-btn cmb-btn-primary' : 'cmb-btn cmb-btn-secondary', String(i)]));
      await page.click(`.cmb-btn[data-idx="${labels.length - 1}"]`);
      assert.equal(await waitAnswer(page, n), labels.length - 1);
    }
  });

  await t.test('kinds: error and warning show the red cross, others the blue information sign', async () => {
    for (const [kind, icon, colour] of [['error', '\u2715', 'rgb(231, 76, 60)'], ['warning', '\u2715', 'rgb(231, 76, 60)'],
      ['question', '\u2139', 'rgb(2, 139, 191)'], ['info', '\u2139', 'rgb(2, 139, 191)'], [undefined, '\u2139', 'rgb(2, 139, 191)'],
      // Names of built-in object members are kinds like any other.
      ['toString', '\u2139', 'rgb(2, 139, 191)'], ['constructor', '\u2139', 'rgb(2, 139, 191)'],
      ['__proto__', '\u2139', 'rgb(2, 139, 191)']]) {
      const n = await show(page, 'T', 'M', kind, ['OK']);
      assert.deepEqual((await box(page)).icon, [icon, colour], String(kind));
      await page.keyboard.press('Escape');
      assert.equal(await waitAnswer(page, n), 0);
    }
  });

  await t.test('a pressed button keeps its label readable', async () => {
    // [button index, text and background colours while pressed]
    for (const [idx, colours] of [[1, ['rgb(85, 85, 85)', 'rgb(245, 245, 245)']], [0, ['rgb(255, 255, 255)', 'rgb(2, 115, 163)']]]) {
      const n = await show(page, 'T', 'M', 'question', ['OK', 'Cancel']);
      const target = page.locator(`.cmb-btn[data-idx="${idx}"]`);
      await target.hover();
      await page.mouse.down();
      // The colour change is eased over 0.15 s: read the end state.
      await page.waitForFunction(([i, c]) => {
        const s = getComputedStyle(document.querySelector(`.cmb-btn[data-idx="${i}"]`));
        return s.color === c[0] && s.backgroundColor === c[1];
      }, [idx, colours], { timeout: 5000 }).catch(() => {});
      assert.deepEqual(await target.evaluate((b) => [getComputedStyle(b).color, getComputedStyle(b).backgroundColor]), colours);
      await page.mouse.up();
      assert.equal(await waitAnswer(page, n), idx);
    }
  });

  await t.test('options object form and empty values', async () => {
    let n = await show(page, { content: 'from content', type: 'warning', buttons: ['A', 'B'], help_link: { url: 'https://vornak.com/x' } });
    let b = await box(page);
    assert.equal(b.title, 'Notice');
    assert.equal(b.body, 'from content');
    assert.equal(b.icon[0], '\u2715');
    assert.deepEqual(b.help, ['View Solution', 'https://vornak.com/x', '#']);
    await page.click('.cmb-btn[data-idx="1"]');
    assert.equal(await waitAnswer(page, n), 1);

    n = await show(page, null, 0, 'info');
    b = await box(page);
    assert.equal(b.title, '');
    assert.equal(b.bodyHtml, '');
    assert.equal(b.help, null);
    await page.keyboard.press('Escape');
    await waitAnswer(page, n);
  });

  await t.test('help link: shown only with a url; opens through the shell and leaves the box open', async () => {
    let n = await show(page, 'T', 'M', 'error', ['OK'], { label: 'no url' });
    assert.equal((await box(page)).help, null);
    await page.keyboard.press('Escape');
    await waitAnswer(page, n);

    const url = 'https://vornak.com/help?a=1&b="2"';
    n = await show(page, 'Write Permission Error', 'M', 'error', ['OK'], { url, label: 'How to fix <this>' });
    assert.deepEqual((await box(page)).help, ['How to fix <this>', url, '#']);
    const before = page.url();
    await page.click('#cmb-help-link');
    // The opener call reaches the host over the bridge: wait until the host has it.
    for (const started = Date.now(); (await env.openedUrls()).length === 0 && Date.now() - started < 20000;) {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.deepEqual(await env.openedUrls(), [url]);
    assert.equal(page.url(), before);
    assert.notEqual(await box(page), null);
    assert.equal(await answer(page, n), 'pending');
    await page.click('.cmb-btn[data-idx="0"]');
    assert.equal(await waitAnswer(page, n), 0);

    // A help link given as the second entry of the button list.
    n = await show(page, 'T', 'M', 'error', ['OK', { url: 'https://vornak.com/y', label: 'Guide' }]);
    const b = await box(page);
    assert.deepEqual(b.help, ['Guide', 'https://vornak.com/y', '#']);
    assert.deepEqual(b.buttons.map((x) => x[0]), ['OK', 'Guide']);
    await page.keyboard.press('Escape');
    await waitAnswer(page, n);
  });

  await t.test('Escape and the backdrop answer the cancel choice; clicks inside the box do nothing', async () => {
    // [buttons, cancelId (options form), how to dismiss, answer]
    const CASES = [
      [['OK', 'Cancel'], undefined, 'escape', 0],
      [['OK', 'Cancel'], undefined, 'backdrop', 0],
      [['Rename', 'Cancel'], 1, 'escape', 1],
      [['Rename', 'Cancel'], 1, 'backdrop', 1],
      [['Rename', 'Cancel'], 5, 'escape', 0],
    ];
    for (const [buttons, cancelId, how, expected] of CASES) {
      const n = await show(page, { title: 'T', message: 'M', buttons, cancelId });
      await page.click('.cmb-body');
      await page.click('.cmb-title');
      assert.equal(await answer(page, n), 'pending');
      if (how === 'escape') await page.keyboard.press('Escape');
      else await page.mouse.click(5, 5);
      assert.equal(await waitAnswer(page, n), expected, `${how} ${cancelId}`);
      assert.equal(await box(page), null);
    }
    // Positional form: the sixth argument names the cancel choice.
    const n = await show(page, 'T', 'M', 'question', ['OK', 'Cancel'], null, 1);
    await page.keyboard.press('Escape');
    assert.equal(await waitAnswer(page, n), 1);
  });

  await t.test('a newer box replaces the shown one, which answers its cancel choice', async () => {
    const first = await show(page, { title: 'first', buttons: ['Rename', 'Cancel'], cancelId: 1 });
    const second = await show(page, 'second', 'M', 'info', ['OK', 'Cancel']);
    assert.equal(await waitAnswer(page, first), 1);
    const b = await box(page);
    assert.equal(b.count, 1);
    assert.equal(b.title, 'second');
    await page.keyboard.press('Escape');
    assert.equal(await waitAnswer(page, second), 0);
    // A closed box answers once; later keys do nothing.
    await page.keyboard.press('Escape');
    assert.equal(await answer(page, second), 0);
  });

  await t.test('the box covers the sign-in panel, takes focus and gives it back', async () => {
    await page.focus('#email');
    const n = await show(page, 'T', 'M');
    const top = await page.evaluate(() => document.elementFromPoint(825, 500).closest('#custom-message-box-overlay') !== null);
    assert.equal(top, true);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('cmb-btn-primary')), true);
    await page.keyboard.press('Escape');
    await waitAnswer(page, n);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
  });
});

test('error handler', async (t) => {
  const env = await openPage();
  const { page } = env;
  t.after(() => env.close());

  // Runs fn's call and answers the box, returning [title, body, labels, kind icon] and the result.
  async function judge(expression) {
    await page.evaluate((e) => {
      window.__result = 'pending';
      window.errorHandler[e[0]](...e[1]).then((r) => { window.__result = r; });
    }, expression);
    await page.waitForFunction(() => window.__result !== 'pending' ||
      document.getElementById('custom-message-box-overlay') !== null);
    const shown = await page.evaluate(() => document.getElementById('custom-message-box-overlay') !== null);
    let seen = null;
    if (shown) {
      seen = await page.evaluate(() => [document.querySelector('.cmb-title').textContent,
        document.querySelector('.cmb-body').textContent,
        [...document.querySelectorAll('.cmb-btn')].map((b) => b.textContent),
        document.querySelector('.cmb-icon').textContent]);
      assert.equal(await page.evaluate(() => window.__result), 'pending', 'waits for the box to close');
      await page.click('.cmb-btn');
    }
    await page.waitForFunction(() => window.__result !== 'pending');
    return [seen, await page.evaluate(() => window.__result)];
  }

  await t.test('results that are not failures show nothing and give false', async () => {
    for (const result of [undefined, null, {}, { error: false, message: 'x' }, { error: 0 }, { success: false }]) {
      const [seen, value] = await judge(['handleApiError', [result]]);
      assert.equal(seen, null, JSON.stringify(result));
      assert.equal(value, false);
    }
  });

  await t.test('failures show one error box with the text for the code, else the message', async () => {
    // [result, expected body]
    const CASES = [
      [{ error: true, errorCode: 'AUTH_FAILED', message: '登录失败：refused', success: false }, /^Login failed\./],
      [{ error: true, errorCode: 'AUTH_INVALID_PARAMS', message: 'Invalid email', success: false }, /valid email address and password/],
      [{ error: true, errorCode: 'NO_SUCH_CODE' }, /^errors\.NO_SUCH_CODE$/],
      [{ error: true, message: 'Disk full' }, /^Disk full$/],
      [{ error: true, message: '' }, /unknown error/],
      [{ error: 'yes' }, /unknown error/],
    ];
    for (const [result, body] of CASES) {
      const [seen, value] = await judge(['handleApiError', [result]]);
      assert.equal(value, true);
      assert.equal(seen[0], 'Error');
      assert.match(seen[1], body, JSON.stringify(result));
      assert.deepEqual(seen[2], ['OK']);
      assert.equal(seen[3], '\u2715');
    }
  });

  await t.test('showNotification shows an informational box by keys', async () => {
    const [seen, value] = await judge(['showNotification', ['common.ok', 'errors.UNKNOWN_ERROR']]);
    assert.equal(value, undefined);
    assert.equal(seen[0], 'OK');
    assert.match(seen[1], /unknown error/);
    assert.equal(seen[3], '\u2139');
  });

  await t.test('a translation object defined later is used on the next call', async () => {
    await page.evaluate(() => {
      window.__savedI18n = window.i18n;
      window.i18n = { t: (key, params) => `[${key}|${params && params.n}]` };
    });
    const [seen] = await judge(['handleApiError', [{ error: true, errorCode: 'AUTH_FAILED', params: { n: 3 } }]]);
    assert.deepEqual(seen.slice(0, 3), ['[common.error|undefined]', '[errors.AUTH_FAILED|3]', ['[common.ok|undefined]']]);
    await page.evaluate(() => { window.i18n = window.__savedI18n; });
  });
});
