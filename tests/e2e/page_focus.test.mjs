// Keyboard focus: the page behind the sign-in panel and behind a dialog is inert, Tab stays
// inside the edit dialog and the message box, focus goes back where it was when they close,
// and redraws of the table keep focus on the control that caused them. Driven with the
// keyboard against the real commands and the fakes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openWithFake, account } from './page_auth_fake.mjs';
import { openGenerationPage, eventually, waitForBox } from './page_generation_fixtures.mjs';
import { stamp, marker } from './page_folder_fixtures.mjs';
import { focused, walk, ringOfFocused, ringsAlongTab, noRingProblems } from './page_focus_fixtures.mjs';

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

    // A keyboard sign-in on a fresh start: the panel goes and the keyboard starts at the main
    // view's first control, from where Tab goes on through the view.
    await page.focus('#email');
    await page.keyboard.type('kim@example.com');
    await page.keyboard.press('Tab');
    await page.keyboard.type('kim-pw');
    await walk(page, 'Tab', 3);
    assert.equal((await focused(page)).name, 'loginButton');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('login')).display === 'none' &&
      document.getElementById('user-name').textContent === 'kim@example.com');
    await page.waitForFunction(() => document.activeElement.id === 'preinput');
    assert.deepEqual((await walk(page, 'Tab', 1))[0], { name: 'myDropdownBtn', inside: 'HEADER' });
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

  await t.test('a row Generate keeps focus on the redrawn row\'s Generate, on its Edit while busy', async () => {
    assert.equal(await focusInRow('get-keywords', 'f04.jpg'), 'get-keywords');
    const before = await page.evaluate(() => { window.__oldButton = document.activeElement; return true; });
    assert.ok(before);
    await ui.fakes.hold(true);
    await page.keyboard.press('Enter');
    await eventually(async () => (await ui.fakes.keywordRequests()).held === 1, 'the held keyword request');
    assert.deepEqual(await focused(page), { name: 'detailmodify', inside: 'container' });
    assert.equal(await focusedRow(), 'f04.jpg');
    await ui.fakes.release(1);
    await ui.fakes.hold(false);
    await page.waitForFunction(() => {
      const row = [...document.querySelectorAll('#iptcList tr.iptcitem')].find((r) => r.dataset.filename === 'f04.jpg');
      return row.dataset.isdone === 'true' && !row.querySelector('#get-keywords').disabled;
    });
    assert.deepEqual(await focused(page), { name: 'get-keywords', inside: 'container' });
    assert.equal(await focusedRow(), 'f04.jpg');
    assert.equal(await page.evaluate(() => document.activeElement !== window.__oldButton), true, 'the row was redrawn');

    // A notice shown during the call gives focus back to Generate, not to the Edit that held it.
    await ui.fakes.scriptKeyword('/normal', 200, 'this is not JSON');
    assert.equal(await focusInRow('get-keywords', 'f05.jpg'), 'get-keywords');
    await page.keyboard.press('Enter');
    await waitForBox(page, 'Notice');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('custom-message-box-overlay') &&
      document.activeElement.id === 'get-keywords');
    assert.equal(await focusedRow(), 'f05.jpg');

    // A generation that ends without a redraw and without a notice (the native side finds the
    // account overdue, which the page did not know yet) gives focus back from the Edit too.
    await ui.setBalance({ isoverdue: true });
    await ui.host.invoke('get_balance', {});
    assert.equal(await focusInRow('get-keywords', 'f06.jpg'), 'get-keywords');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('isOverdueHidden').value === '1');
    await page.waitForFunction(() => !document.activeElement.disabled && document.activeElement.id === 'get-keywords',
      null, { timeout: 10000 });
    assert.equal(await focusedRow(), 'f06.jpg');
    await ui.setBalance({ isoverdue: false });
    await page.evaluate(() => window.getbalance());
    await page.waitForFunction(() => document.getElementById('isOverdueHidden').value === '0');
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

test('the keyboard operates every control, with a ring and Escape on each layer', async (t) => {
  const ui = await openGenerationPage(t);
  const { page } = ui;
  const names = ['a.jpg', 'b.jpg', 'c.jpg'];
  await ui.openImages(null, 0, {
    names,
    prepare: (files) => stamp(files[0], { marker: marker(0, { title_en: 'T', description_en: 'D', keywords_en: ['k'] }) }),
  });
  await ui.setBalance({ balance: 1000, getuncountedfee: 0 });
  const switches = () => page.evaluate(() => ({
    method: document.getElementById('method').value,
    aria: ['keywordsorprompt2', 'gettyornormal2', 'keywordsortingenhance2'].map((id) => {
      const s = document.getElementById(id);
      return [s.getAttribute('aria-checked'), s.getAttribute('aria-disabled')];
    }),
  }));
  const menuOpen = () => page.evaluate(() => getComputedStyle(document.getElementById('myDropdown')).display !== 'none');
  const layerShown = (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);
  const focusInRow = (id, file) => page.evaluate(([i, f]) => {
    const row = [...document.querySelectorAll('#iptcList tr.iptcitem')].find((r) => r.dataset.filename === f);
    row.querySelector('#' + i).focus();
  }, [id, file]);

  await t.test('Tab reaches every control of the main view in order, each with its ring inside the window', async () => {
    await page.focus('#preinput');
    const rings = [await ringOfFocused(page), ...await ringsAlongTab(page, 25)];
    const row = ['tdcheckboxdiv', 'get-keywords', 'detailmodify'];
    assert.deepEqual(rings.map((r) => r.name), ['preinput', 'myDropdownBtn', 'selectall', 'unselectall', 'isdone',
      'selectpagesize', 'keywordsorprompt2', 'gettyornormal2', 'keywordsortingenhance2', 'getkeywords_batch',
      'renamesha', 'export2sheet', 'openFolder', ...row, ...row, ...row, 'prevPage', 'page', 'goPage', 'nextPage']);
    assert.deepEqual(noRingProblems(rings), []);
    // Past the last control Tab comes round to the first, and back.
    assert.equal((await walk(page, 'Tab', 1))[0].name, 'preinput');
    assert.equal((await walk(page, 'Shift+Tab', 1))[0].name, 'nextPage');
  });

  await t.test('the switches toggle with Space and Enter, refuse while inert, and tell their state', async () => {
    const roles = await page.evaluate(() => ['keywordsorprompt2', 'gettyornormal2', 'keywordsortingenhance2'].map((id) => {
      const s = document.getElementById(id);
      return [s.getAttribute('role'), s.getAttribute('aria-label'), s.tabIndex];
    }));
    assert.deepEqual(roles, [['switch', 'Prompt', 0], ['switch', 'Getty', 0], ['switch', 'Enhanced', 0]]);
    const off = ['false', 'false'];
    // [switch, key, method code after, [aria-checked, aria-disabled] of the three switches]
    const steps = [
      ['keywordsorprompt2', ' ', '2', [['true', 'false'], off, ['false', 'true']]],
      ['gettyornormal2', 'Enter', '2', [['true', 'false'], ['true', 'false'], ['false', 'true']]],
      // Inert while Prompt is chosen: the key is refused as a click is.
      ['keywordsortingenhance2', ' ', '2', [['true', 'false'], ['true', 'false'], ['false', 'true']]],
      ['keywordsorprompt2', 'Enter', '1', [off, ['true', 'false'], off]],
      ['keywordsortingenhance2', ' ', '4', [off, ['true', 'false'], ['true', 'false']]],
      ['gettyornormal2', ' ', '3', [off, off, ['true', 'false']]],
      ['keywordsortingenhance2', 'Enter', '0', [off, off, off]],
    ];
    for (const [id, key, method, aria] of steps) {
      await page.focus('#' + id);
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      await eventually(async () => (await switches()).method === method, `method ${method} after ${key} on ${id}`);
      assert.deepEqual(await switches(), { method, aria }, `${key} on ${id}`);
    }
    // Space on a switch does not scroll the page.
    assert.equal(await page.evaluate(() => window.scrollY), 0);
  });

  await t.test('the user menu opens, acts and closes by keyboard', async () => {
    await page.focus('#myDropdownBtn');
    await page.keyboard.press('Enter');
    assert.equal(await menuOpen(), true);
    assert.deepEqual((await walk(page, 'Tab', 3)).map((f) => f.name), ['getbalance', 'visitWebsite', 'logoutButton']);
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    const before = (await ui.calls('get_balance')).length;
    await page.keyboard.press('Enter');
    await eventually(async () => (await ui.calls('get_balance')).length === before + 1, 'a balance refresh');
    assert.equal(await menuOpen(), true, 'Refresh Balance leaves the menu open');
    await page.keyboard.press('Escape');
    assert.equal(await menuOpen(), false);
    assert.equal((await focused(page)).name, 'myDropdownBtn');

    // Focus leaving the menu closes it: it would hang over the tool panel's control that gets focus.
    await page.keyboard.press('Enter');
    await walk(page, 'Tab', 4);
    assert.equal((await focused(page)).name, 'selectall');
    assert.equal(await menuOpen(), false);
  });

  await t.test('a row\'s check box toggles with Space', async () => {
    await page.keyboard.press('Escape');
    await focusInRow('tdcheckboxdiv', 'b.jpg');
    const rowState = () => page.evaluate(() => {
      const cell = document.activeElement;
      const row = cell.closest('tr.iptcitem');
      return [row.dataset.filename, row.dataset.selected, cell.getAttribute('aria-checked'),
        !!cell.querySelector('img'), document.getElementById('selectnumber').textContent];
    });
    assert.deepEqual(await rowState(), ['b.jpg', 'false', 'false', false, '0']);
    await page.keyboard.press('Space');
    await eventually(async () => (await rowState())[4] === '1', 'the row selected');
    assert.deepEqual(await rowState(), ['b.jpg', 'true', 'true', true, '1']);
    await page.keyboard.press('Space');
    await eventually(async () => (await rowState())[4] === '0', 'the row unselected');
    assert.deepEqual(await rowState(), ['b.jpg', 'false', 'false', false, '0']);
    assert.deepEqual((await ui.selectedPaths()), []);
  });

  await t.test('Escape closes the edit dialog and the export panel as their buttons do', async () => {
    await focusInRow('detailmodify', 'a.jpg');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.id === 'single_image_edit_panel_title_en');
    const rings = await ringsAlongTab(page, 5);
    assert.deepEqual(rings.map((r) => r.name), ['single_image_edit_panel_description_en',
      'single_image_edit_panel_keywords_en', 'single_image_edit_panel_Adobe_category',
      'single_image_edit_panel_Shutterstock_category', 'single_image_edit_panel_save']);
    assert.deepEqual(noRingProblems(rings), []);
    await page.keyboard.press('Escape');
    assert.equal(await layerShown('single_image_edit_panel'), false);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('single_filepath').value, document.body.style.overflow]),
      ['', '']);
    assert.equal((await focused(page)).name, 'detailmodify');

    await ui.selectAll(3);
    await page.focus('#export2sheet');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('export2sheet_panel')).display !== 'none');
    const exportRings = [await ringOfFocused(page), ...await ringsAlongTab(page, 5)];
    assert.deepEqual(exportRings.map((r) => r.name), ['export2sheet_all', 'export2adobe_csv', 'export2shutterstock_csv',
      'export2getty', 'export2prompt', 'export2sheet_close']);
    assert.deepEqual(noRingProblems(exportRings), []);
    await page.keyboard.press('Escape');
    assert.equal(await layerShown('export2sheet_panel'), false);
    // As Close does: every selection cleared.
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    assert.equal((await focused(page)).name, 'export2sheet');
  });

  await t.test('Escape leaves a running batch alone and closes the finished batch panel', async () => {
    await ui.selectAll(3);
    await ui.fakes.hold(true);
    await page.focus('#getkeywords_batch');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.id === 'startbatch');
    assert.deepEqual(noRingProblems([await ringOfFocused(page)]), []);
    await page.keyboard.press('Enter');
    await eventually(async () => (await ui.fakes.keywordRequests()).held === 3, 'three held requests');
    await page.keyboard.press('Escape');
    assert.equal(await layerShown('batch_result_panel'), true, 'a running batch is not closed');
    await ui.fakes.release(3);
    await waitForBox(page, 'Processing Complete!');
    // The summary box over the panel takes Escape for itself.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('custom-message-box-overlay'));
    assert.equal(await layerShown('batch_result_panel'), true);
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);
    await page.keyboard.press('Escape');
    assert.equal(await layerShown('batch_result_panel'), false);
    // As Close does: back to the undone images.
    await page.waitForFunction(() => document.getElementById('isdone').value === '0');
    await ui.fakes.hold(false);
  });
});
