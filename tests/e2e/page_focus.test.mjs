// Keyboard focus: the page behind the sign-in panel and behind a dialog is inert, Tab stays
// inside the edit dialog and the message box, focus goes back where it was when they close,
// and redraws of the table keep focus on the control that caused them. Driven with the
// keyboard against the real commands and the fakes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openWithFake, account } from './page_auth_fake.mjs';
import { openGenerationPage, eventually, waitForBox } from './page_generation_fixtures.mjs';
import { stamp, marker } from './page_folder_fixtures.mjs';

// The focused element: its id, else its text; with the layer or region it lies in.
function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { name: null, inside: null };
    const region = e.closest('#login, #single_image_edit_panel, #custom-message-box-overlay, header, .panel, .container');
    return { name: e.id || e.textContent.trim(), inside: region ? (region.id || region.className || region.tagName) : null };
  });
}

// Presses `key` `count` times and lists where focus went each time.
async function walk(page, key, count) {
  const seen = [];
  for (let i = 0; i < count; i += 1) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

test('signed out: the sign-in panel holds the keyboard', async () => {
  const env = await openWithFake({ account: account('kim@example.com', 'kim-pw', {}, { balance: 5 }) });
  try {
    const { page } = env;
    await page.waitForFunction(() => getComputedStyle(document.getElementById('loading')).display === 'none' &&
      getComputedStyle(document.getElementById('login')).display !== 'none');
    // Focus starts in the panel, on Email.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'email');
    const order = ['password', 'Register', 'Forgot Password', 'loginButton', 'credit', 'email'];
    assert.deepEqual((await walk(page, 'Tab', 12)).map((f) => f.name), [...order, ...order]);
    assert.deepEqual((await walk(page, 'Shift+Tab', 2)).map((f) => f.name), ['credit', 'loginButton']);

    // The regions behind can be neither focused nor clicked.
    const behind = await page.evaluate(() => {
      const probe = {};
      for (const id of ['preinput', 'myDropdownBtn', 'unselectall', 'openFolder']) {
        const e = document.getElementById(id);
        e.focus();
        probe[id] = document.activeElement === e;
      }
      const button = document.getElementById('unselectall').getBoundingClientRect();
      const hit = document.elementFromPoint(button.left + 5, button.top + 5);
      return { probe, inert: ['header', '.panel', '.container'].map((s) => document.querySelector(s).inert),
        hitBehind: !!hit.closest('.panel') };
    });
    assert.deepEqual(behind, { probe: { preinput: false, myDropdownBtn: false, unselectall: false, openFolder: false },
      inert: [true, true, true], hitBehind: false });

    // A failed sign-in's message box takes the keyboard from the panel and gives it back.
    assert.equal((await focused(page)).name, 'loginButton');
    await page.keyboard.press('Enter');
    await waitForBox(page, 'Error');
    assert.deepEqual(await focused(page), { name: 'OK', inside: 'custom-message-box-overlay' });
    assert.equal(await page.evaluate(() => document.getElementById('login').inert), true);
    assert.deepEqual((await walk(page, 'Tab', 2)).map((f) => f.inside),
      ['custom-message-box-overlay', 'custom-message-box-overlay']);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('custom-message-box-overlay'));
    await page.waitForFunction(() => !document.getElementById('loginButton').disabled &&
      document.activeElement === document.getElementById('loginButton'));
    assert.equal(await page.evaluate(() => document.getElementById('login').inert), false);
  } finally {
    await env.close();
  }
});

test('signed in: redraws and dialogs keep focus', async (t) => {
  const ui = await openGenerationPage(t);
  const { page } = ui;
  const names = Array.from({ length: 25 }, (_, i) => `f${String(i + 1).padStart(2, '0')}.jpg`);
  await ui.openImages(null, 0, {
    names,
    prepare: (files) => stamp(files[1], { marker: marker(0, { title_en: 'T', description_en: 'D', keywords_en: ['k'] }) }),
  });
  await ui.setBalance({ balance: 1000, getuncountedfee: 0 });
  const pageShown = (n) => page.waitForFunction((p) => document.getElementById('navigator').dataset.page === p, String(n));
  const focusInRow = (id, file) => page.evaluate(([i, f]) => {
    const row = [...document.querySelectorAll('#iptcList tr.iptcitem')].find((r) => r.dataset.filename === f);
    row.querySelector('#' + i).focus();
    return document.activeElement.id;
  }, [id, file]);
  const focusedRow = () => page.evaluate(() => {
    const row = document.activeElement.closest('tr.iptcitem');
    return row ? row.dataset.filename : null;
  });

  await t.test('Next, Previous and GO keep focus in the redrawn pager', async () => {
    await page.focus('#nextPage');
    await page.keyboard.press('Enter');
    await pageShown(2);
    assert.deepEqual(await focused(page), { name: 'nextPage', inside: 'container' });
    await page.keyboard.press('Enter');
    await pageShown(3);
    assert.equal((await focused(page)).name, 'nextPage');
    // The redrawn pager is in the tab order as before.
    assert.deepEqual((await walk(page, 'Shift+Tab', 2)).map((f) => f.name), ['goPage', 'page']);
    await page.fill('#page', '1');
    await page.focus('#goPage');
    await page.keyboard.press('Enter');
    await pageShown(1);
    assert.equal((await focused(page)).name, 'goPage');
    await page.focus('#nextPage');
    await page.keyboard.press('Enter');
    await pageShown(2);
    await page.focus('#prevPage');
    await page.keyboard.press('Enter');
    await pageShown(1);
    assert.equal((await focused(page)).name, 'prevPage');
  });

  await t.test('a filter change keeps focus on the filter', async () => {
    await page.focus('#isdone');
    await page.selectOption('#isdone', '0');
    await page.waitForFunction(() => document.getElementById('currentfilter').textContent === '24');
    assert.equal((await focused(page)).name, 'isdone');
    assert.equal((await walk(page, 'Tab', 1))[0].name, 'selectpagesize');
    await page.selectOption('#isdone', '2');
    await page.waitForFunction(() => document.getElementById('currentfilter').textContent === '25');
  });

  await t.test('a row Generate keeps focus on the redrawn row\'s Generate', async () => {
    assert.equal(await focusInRow('get-keywords', 'f04.jpg'), 'get-keywords');
    const before = await page.evaluate(() => { window.__oldButton = document.activeElement; return true; });
    assert.ok(before);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => {
      const row = [...document.querySelectorAll('#iptcList tr.iptcitem')].find((r) => r.dataset.filename === 'f04.jpg');
      return row.dataset.isdone === 'true' && !row.querySelector('#get-keywords').disabled;
    });
    assert.deepEqual(await focused(page), { name: 'get-keywords', inside: 'container' });
    assert.equal(await focusedRow(), 'f04.jpg');
    assert.equal(await page.evaluate(() => document.activeElement !== window.__oldButton), true, 'the row was redrawn');
  });

  await t.test('the edit dialog keeps Tab inside and gives focus back to Edit', async () => {
    await focusInRow('detailmodify', 'f02.jpg');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display !== 'none');
    await page.waitForFunction(() => document.activeElement.id === 'single_image_edit_panel_title_en');
    const inert = await page.evaluate(() => ['header', '.panel', '.container'].map((s) => document.querySelector(s).inert));
    assert.deepEqual(inert, [true, true, true]);
    const forward = await walk(page, 'Tab', 14);
    assert.deepEqual([...new Set(forward.map((f) => f.inside))], ['single_image_edit_panel']);
    assert.ok(forward.some((f) => f.name === 'single_image_edit_panel_title_en'), 'Tab wraps to the first field');
    await page.focus('#single_image_edit_panel_title_en');
    assert.equal((await walk(page, 'Shift+Tab', 1))[0].name, 'single_image_edit_panel_close_01');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display === 'none');
    assert.deepEqual(await focused(page), { name: 'detailmodify', inside: 'container' });
    assert.equal(await focusedRow(), 'f02.jpg');
    assert.equal(await page.evaluate(() => document.querySelector('header').inert), false);
  });

  await t.test('the message box keeps Tab inside and gives focus back', async () => {
    // Edit on a row without a result answers with a notice.
    await focusInRow('detailmodify', 'f05.jpg');
    await page.keyboard.press('Enter');
    await waitForBox(page, 'Notice');
    assert.deepEqual(await focused(page), { name: 'OK', inside: 'custom-message-box-overlay' });
    assert.deepEqual((await walk(page, 'Tab', 3)).map((f) => f.name), ['OK', 'OK', 'OK']);
    assert.equal(await page.evaluate(() => document.querySelector('.container').inert), true);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('custom-message-box-overlay'));
    assert.deepEqual(await focused(page), { name: 'detailmodify', inside: 'container' });
    assert.equal(await focusedRow(), 'f05.jpg');
    await eventually(() => page.evaluate(() => !document.querySelector('.container').inert), 'the table back in use');
  });
});
