// What a screen reader is told: the names and roles of the controls and layers, and the polite
// live regions that speak import progress, batch progress, a refreshed balance and the end of a
// rename, throttled, from the topmost layer or the main view. Each spoken text is looked up in
// the browser's own accessibility tree.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openGenerationPage, eventually, waitForBox, dismissBox } from './page_generation_fixtures.mjs';

// [role, accessible name, id of the one element that has them]
const NAMED = [
  ['combobox', 'Filter', 'isdone'],
  ['combobox', 'Display Quantity', 'selectpagesize'],
  ['spinbutton', 'Page number', 'page'],
  ['dialog', 'Please Login', 'login'],
  ['dialog', 'Loading, please wait...', 'fullscreen-gif'],
  ['dialog', 'Automatic file renaming', 'rename'],
  ['dialog', 'Edit file details', 'single_image_edit_panel'],
  ['dialog', 'Export Image Data to Spreadsheet', 'export2sheet_panel'],
];

const PROGRESS_INTERVAL_MS = 2000;

test('names, roles and spoken status', async (t) => {
  const ui = await openGenerationPage(t);
  const { page, host } = ui;
  // Every spoken text as it was added: where (the dialog's name, or "page"), its region's role
  // and politeness, whether it lay in inert content, and when (page clock).
  await page.evaluate(() => {
    window.__spoken = [];
    const nameOf = (dialog) => dialog.getAttribute('aria-label') ||
      (document.getElementById(dialog.getAttribute('aria-labelledby')) || {}).textContent || '';
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType !== 1 || !node.matches('[aria-live]')) continue;
          const dialog = node.closest('[role="dialog"]');
          window.__spoken.push({ text: node.textContent, where: dialog ? nameOf(dialog) : 'page',
            role: node.getAttribute('role'), live: node.getAttribute('aria-live'), inert: !!node.closest('[inert]'),
            at: performance.now() });
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  const spoken = () => page.evaluate(() => window.__spoken.slice());
  const texts = async () => (await spoken()).map((s) => s.text);
  const heard = (text, what) => eventually(async () => (await spoken()).find((s) => s.text === text), what, 10000);
  // The browser's accessibility tree: whether a polite live region it exposes reads `text`.
  const cdp = await page.context().newCDPSession(page);
  const exposed = async (text) => {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const textOf = (n) => (n.role && n.role.value === 'StaticText' ? (n.name && n.name.value) || ''
      : (n.childIds || []).map((id) => byId.get(id)).filter(Boolean).map(textOf).join(''));
    return nodes.some((n) => !n.ignored && n.role && n.role.value === 'status' &&
      (n.properties || []).some((p) => p.name === 'live' && p.value.value === 'polite') && textOf(n) === text);
  };
  // Heard from `where`, polite, in content a screen reader reaches.
  const expectSpoken = async (text, where) => {
    const entry = await heard(text, text);
    assert.deepEqual([entry.where, entry.role, entry.live, entry.inert], [where, 'status', 'polite', false], text);
    assert.equal(await exposed(text), true, `"${text}" in the accessibility tree`);
    return entry;
  };
  const quiet = () => page.waitForTimeout(PROGRESS_INTERVAL_MS + 200);
  await ui.openImages('acc', 3);

  await t.test('controls, images and layers have their names and roles', async () => {
    for (const [role, name, id] of NAMED) {
      const found = await page.getByRole(role, { name, exact: true, includeHidden: true })
        .evaluateAll((list) => list.map((e) => e.id));
      assert.deepEqual(found, [id], `${role} "${name}"`);
    }
    const layers = await page.$$eval('.panelmask:not(#loading)', (list) => list.map((e) =>
      [e.id, e.getAttribute('role'), e.getAttribute('aria-modal')]));
    assert.deepEqual(layers.filter(([, role, modal]) => role !== 'dialog' || modal !== 'true'), []);
    assert.equal(layers.length, 6);
    // The batch panel is named by its heading, which the method sets when it opens.
    assert.equal(await page.getAttribute('#batch_result_panel', 'aria-labelledby'), 'batch_result_panel_title');
    // The user button is read as the address alone: the triangle is drawn, not read.
    const email = await page.textContent('#user-name');
    assert.match(email, /@/);
    assert.deepEqual(await page.getByRole('button', { name: email, exact: true }).evaluateAll((l) => l.map((e) => e.id)),
      ['myDropdownBtn']);
  });

  await t.test('each row\'s check box, preview and buttons are named after its file', async () => {
    for (const file of ['acc01.jpg', 'acc02.jpg', 'acc03.jpg']) {
      const rowOf = (list) => list.map((e) => [e.id || e.className, e.closest('tr').getAttribute('data-filename')]);
      for (const [label, id] of [['Generate', 'get-keywords'], ['Edit', 'detailmodify']]) {
        const found = await page.getByRole('button', { name: `${label} ${file}`, exact: true }).evaluateAll(rowOf);
        assert.deepEqual(found, [[id, file]], `${label} ${file}`);
      }
      assert.deepEqual(await page.getByRole('img', { name: `Preview of ${file}`, exact: true }).evaluateAll(rowOf),
        [['', file]]);
      // The check box lies inside the select cell, which stays a cell.
      const box = page.getByRole('checkbox', { name: `Select ${file}`, exact: true, checked: false });
      assert.deepEqual(await box.evaluateAll((list) => list.map((e) => [e.className, e.parentElement.id,
        e.parentElement.getAttribute('role'), e.tabIndex])), [['tdcheckboxdiv', 'tdcheckbox', null, 0]]);
    }
    // Space on the focused check box checks it.
    await page.focus('#iptcList tr.iptcitem[data-filename="acc02.jpg"] .tdcheckboxdiv');
    await page.keyboard.press('Space');
    await page.getByRole('checkbox', { name: 'Select acc02.jpg', exact: true, checked: true }).waitFor();
    await page.keyboard.press('Space');
    await page.getByRole('checkbox', { name: 'Select acc02.jpg', exact: true, checked: false }).waitFor();
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
  });

  await t.test('import progress is spoken from the import mask at once, then at most every 2 s, its latest text', async () => {
    assert.ok((await texts()).includes('Loaded 3 images'), 'the end of the import');
    await page.evaluate(() => window.showloding_panelmask());
    try {
      await quiet();
      const sent = await page.evaluate(() => performance.now());
      await host.emit('processing-progress', { processed: 3, total: 12, progress: 25 });
      const first = await expectSpoken('Loaded 3 of 12 images', 'Loading, please wait...');
      assert.ok(first.at - sent < 1500, `the first progress waited ${first.at - sent} ms`);
      // Six more, 300 ms apart: within the interval they wait, and only the latest is spoken.
      const before = (await spoken()).length;
      for (let processed = 4; processed <= 9; processed += 1) {
        await host.emit('processing-progress', { processed, total: 12, progress: 0 });
        await page.waitForTimeout(300);
      }
      await heard('Loaded 9 of 12 images', 'the latest progress');
      const later = (await spoken()).slice(before);
      assert.ok(later.length <= 2, JSON.stringify(later.map((s) => s.text)));
      for (const [previous, next] of [[first, later[0]], ...later.slice(1).map((s, i) => [later[i], s])]) {
        assert.ok(next.at - previous.at >= PROGRESS_INTERVAL_MS - 50, `${previous.text} then ${next.text} after ${next.at - previous.at} ms`);
      }
    } finally {
      await page.evaluate(() => window.showloding_panelmask());
    }
  });

  await t.test('a refreshed balance is spoken, an overdue one as overdue', async () => {
    await ui.setBalance({ balance: 1234, getuncountedfee: 5, isoverdue: false });
    await page.click('#myDropdownBtn');
    await page.click('#getbalance');
    await expectSpoken('Balance: 1234 Credits, Pending: 5 Credits', 'page');
    await ui.setBalance({ isoverdue: true });
    try {
      await page.click('#getbalance');
      await expectSpoken('Balance: 1234 Credits, Pending: 5 Credits, Overdue', 'page');
    } finally {
      await ui.setBalance({ isoverdue: false });
      await page.evaluate(() => window.getbalance());
      await page.keyboard.press('Escape');
    }
  });

  await t.test('batch progress is spoken from the batch panel', async () => {
    await ui.selectAll(3);
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    // The first reply is counted while the others wait: its count is spoken before the end.
    await ui.fakes.hold(true);
    try {
      await quiet();
      await page.click('#startbatch');
      await eventually(async () => (await ui.fakes.keywordRequests()).held === 3, 'the held keyword requests');
      await ui.fakes.release(1);
      await expectSpoken('Processing images 1/3', 'Batch Processing Normal Keywords');
    } finally {
      await ui.fakes.release(2);
      await ui.fakes.hold(false);
    }
    await waitForBox(page, 'Processing Complete!', 60000);
    await dismissBox(page);
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);
    await page.click('#closebatchpanel');
    // The latest count, held back at most 2 s, goes out even after the end. Heard here and
    // left to grow old, it neither replaces what the next test says nor is carried into its box.
    await heard('Processing images 3/3', 'the latest count');
    await quiet();
  });

  await t.test('over a message box the box speaks; its icon is not read; the end of a rename is spoken', async () => {
    await page.click('#renamesha');
    await waitForBox(page, 'Notice!');
    const named = await page.getByRole('dialog', { name: 'Notice!', exact: true }).evaluateAll((list) => list.map((e) =>
      [e.className, document.getElementById(e.getAttribute('aria-describedby')).textContent]));
    assert.equal(named.length, 1);
    assert.equal(named[0][0], 'cmb-dialog');
    assert.match(named[0][1], /\S/);
    const icon = await page.textContent('.cmb-icon');
    assert.doesNotMatch(await page.locator('.cmb-dialog').ariaSnapshot(), new RegExp(icon));
    // The box, appended after every layer, holds the region that speaks while it is shown.
    try {
      await page.evaluate(() => window.announce('Said over the box'));
      await expectSpoken('Said over the box', 'Notice!');
    } finally {
      await dismissBox(page);
    }
    await expectSpoken('Automatic file renaming finished', 'Automatic file renaming');
    await page.click('#rename_back');
    await page.waitForFunction(() => document.getElementById('rename').style.display === 'none');
  });

  await t.test('a text said just before a box covers it is said again from the box', async () => {
    await quiet();
    // The box opens as soon as the text's region is in the page, before anything could have read it.
    await page.evaluate(() => new Promise((resolve) => {
      const said = () => Array.from(document.querySelectorAll('[aria-live]'))
        .some((e) => e.textContent === 'Said as a box opened');
      const observer = new MutationObserver(() => {
        if (!said()) return;
        observer.disconnect();
        window.electronAPI.dialogshowMessageBox('Covering box', 'Over the text', 'info', ['OK']);
        resolve();
      });
      observer.observe(document.body, { childList: true, subtree: true });
      window.announce('Said as a box opened');
    }));
    try {
      await waitForBox(page, 'Covering box');
      await eventually(async () => (await spoken()).find((s) => s.text === 'Said as a box opened' &&
        s.where === 'Covering box'), 'the text again from the box', 10000);
      const entries = (await spoken()).filter((s) => s.text === 'Said as a box opened');
      assert.deepEqual(entries.map((s) => s.where), ['page', 'Covering box']);
      assert.equal(await exposed('Said as a box opened'), true);
    } finally {
      await dismissBox(page);
    }
  });
});
