// Keyboard focus that reaches every control and never drops: Shift+Tab as WebKitGTK reports it
// from each layer's first control, a focused control brought into view (rows below the fold, the
// pager after a redraw), focus handed to the control that acts next when the focused one is
// disabled or hidden, and a switch held down that toggles once.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openWithFake, account } from './page_auth_fake.mjs';
import { openGenerationPage, eventually, waitForBox } from './page_generation_fixtures.mjs';
import { focused, walk, ringOfFocused, ringsAlongTab, noRingProblems, webkitShiftTab } from './page_focus_fixtures.mjs';

const shown = (page, id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);

test('signed out: Shift+Tab from the e-mail field stays in the panel; a hidden Login hands focus on', async () => {
  const env = await openWithFake({ account: account('ada@example.com', 'ada-pw', {}, { balance: 5 }) });
  try {
    const { page } = env;
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'email');
    assert.deepEqual(await webkitShiftTab(page), { name: 'credit', inside: 'login' });
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
    assert.equal((await walk(page, 'Tab', 1))[0].name, 'email');

    // The panel goes while Login holds focus: focus must not stay on a control that keys no longer
    // reach, but start at the main view's first control, from where Shift+Tab goes round to its last.
    await page.evaluate(() => {
      document.getElementById('loginButton').focus();
      $('#login').hide();
    });
    await page.waitForFunction(() => document.activeElement.id === 'preinput');
    assert.deepEqual(await webkitShiftTab(page), { name: 'openFolder', inside: 'panel' });
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
  } finally {
    await env.close();
  }
});

test('signed in: focus reaches every control in view and moves on when its control goes', async (t) => {
  const ui = await openGenerationPage(t);
  const { page } = ui;
  await page.selectOption('#selectpagesize', '20');
  await ui.openImages('p', 25);
  await ui.setBalance({ balance: 1000, getuncountedfee: 0 });
  const pageShown = (n) => page.waitForFunction((p) => document.getElementById('navigator').dataset.page === p, String(n));

  await t.test('holding Space on a switch toggles it once', async () => {
    await page.focus('#keywordsorprompt2');
    for (let i = 0; i < 4; i += 1) await page.keyboard.down('Space');
    await page.keyboard.up('Space');
    await eventually(() => page.evaluate(() => document.getElementById('method').value === '2'), 'Prompt chosen');
    assert.equal(await page.evaluate(() => document.getElementById('keywordsorprompt2').getAttribute('aria-checked')),
      'true');
    await page.keyboard.press('Space');
    await eventually(() => page.evaluate(() => document.getElementById('method').value === '0'), 'Keywords again');
  });

  await t.test('Tab runs down a 20-row page to the pager with every ring in the window', async () => {
    assert.equal(await page.evaluate(() => document.querySelectorAll('#iptcList tr.iptcitem').length), 20);
    await page.focus('#openFolder');
    const rings = await ringsAlongTab(page, 64);
    assert.deepEqual(rings.slice(-4).map((r) => r.name), ['prevPage', 'page', 'goPage', 'nextPage']);
    assert.deepEqual(noRingProblems(rings), []);
    // Shift+Tab from the main view's first control, as WebKit reports it, goes round to the pager.
    await page.focus('#preinput');
    assert.deepEqual(await webkitShiftTab(page), { name: 'nextPage', inside: 'container' });
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
  });

  await t.test('Next and Previous leave the focused button in view', async () => {
    await page.focus('#nextPage');
    await page.keyboard.press('Enter');
    await pageShown(2);
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
    assert.equal((await focused(page)).name, 'nextPage');
    // From the short page back to the long one: the pager moves below the fold.
    await walk(page, 'Shift+Tab', 3);
    await page.keyboard.press('Enter');
    await pageShown(1);
    assert.equal((await focused(page)).name, 'prevPage');
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
  });

  await t.test('a batch by keys: Start hands focus to Stop, the summary\'s OK to Close', async () => {
    await ui.selectAll(25);
    await ui.fakes.hold(true);
    await page.focus('#getkeywords_batch');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.id === 'startbatch');
    assert.equal((await webkitShiftTab(page)).name, 'closebatchpanel');
    assert.equal((await walk(page, 'Tab', 1))[0].name, 'startbatch');
    await page.keyboard.press('Enter');
    await eventually(async () => (await ui.fakes.keywordRequests()).held === 15, 'fifteen held requests');
    assert.equal((await focused(page)).name, 'stopbatch');
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
    await ui.fakes.hold(false);
    await ui.fakes.release(15);
    await waitForBox(page, 'Processing Complete!', 60000);
    assert.deepEqual(await focused(page), { name: 'OK', inside: 'custom-message-box-overlay' });
    assert.deepEqual(await webkitShiftTab(page), { name: 'OK', inside: 'custom-message-box-overlay' });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('custom-message-box-overlay') &&
      !document.getElementById('closebatchpanel').disabled);
    await page.waitForFunction(() => document.activeElement.id === 'closebatchpanel');
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('isdone').value === '0');
    assert.equal(await shown(page, 'batch_result_panel'), false);
    assert.equal((await focused(page)).name, 'getkeywords_batch');
    await page.selectOption('#isdone', '2');
  });

  await t.test('a rename by keys: Back takes focus when it shows and answers Escape', async () => {
    await page.focus('#renamesha');
    await page.keyboard.press('Enter');
    await waitForBox(page, 'Notice!');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.id === 'rename_back');
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('rename')).display === 'none' &&
      getComputedStyle(document.getElementById('fullscreen-gif')).display === 'none' &&
      /^[0-9a-f]{40}\.jpg$/.test(document.querySelector('#iptcList tr.iptcitem').dataset.filename));
    await page.waitForFunction(() => document.activeElement.id === 'renamesha');
  });
});
