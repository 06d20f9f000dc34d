// What a screen reader is told: the names and roles of the controls and layers, and the
// polite live region that speaks import progress, batch progress, a refreshed balance and the
// end of a rename, throttled.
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
  ['status', '', 'page-announcer'],
];

test('names, roles and spoken status', async (t) => {
  const ui = await openGenerationPage(t);
  const { page, host } = ui;
  await page.evaluate(() => {
    window.__spoken = [];
    const region = document.getElementById('page-announcer');
    new MutationObserver(() => window.__spoken.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
  });
  const spoken = () => page.evaluate(() => window.__spoken.slice());
  const heard = (match, what) => eventually(async () => (await spoken()).some((text) => match(text)), what, 30000);
  await ui.openImages('acc', 3);

  await t.test('controls and layers have their names and roles', async () => {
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
  });

  await t.test('each row\'s buttons are named after its file', async () => {
    for (const [label, id] of [['Generate', 'get-keywords'], ['Edit', 'detailmodify']]) {
      for (const file of ['acc01.jpg', 'acc02.jpg', 'acc03.jpg']) {
        const found = await page.getByRole('button', { name: `${label} ${file}`, exact: true })
          .evaluateAll((list) => list.map((e) => [e.id, e.closest('tr').getAttribute('data-filename')]));
        assert.deepEqual(found, [[id, file]], `${label} ${file}`);
      }
    }
  });

  await t.test('import progress is spoken, throttled to its latest text', async () => {
    await host.emit('processing-progress', { processed: 3, total: 12, progress: 25 });
    await heard((text) => text === 'Loaded 3 of 12 images', 'the progress');
    const before = (await spoken()).length;
    await page.evaluate(() => {
      for (let i = 1; i <= 100; i += 1) window.announce(`Loaded ${i} of 100 images`, { progress: true });
    });
    await heard((text) => text === 'Loaded 100 of 100 images', 'the latest progress');
    assert.deepEqual((await spoken()).slice(before), ['Loaded 100 of 100 images']);
    assert.ok((await spoken()).includes('Loaded 3 images'), 'the end of the import');
  });

  await t.test('a refreshed balance is spoken', async () => {
    await ui.setBalance({ balance: 1234, getuncountedfee: 5 });
    await page.click('#myDropdownBtn');
    await page.click('#getbalance');
    await heard((text) => text === 'Balance: 1234 Credits, Pending: 5 Credits', 'the balance');
  });

  await t.test('batch progress is spoken while the batch panel covers the page', async () => {
    await ui.selectAll(3);
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    assert.equal(await page.evaluate(() => document.getElementById('page-announcer').closest('[inert]')), null);
    // The first reply is counted while the others wait: its count is spoken before the end.
    await ui.fakes.hold(true);
    await page.click('#startbatch');
    await eventually(async () => (await ui.fakes.keywordRequests()).held === 3, 'the held keyword requests');
    await ui.fakes.release(1);
    await heard((text) => text === 'Processing images 1/3', 'the batch progress');
    await ui.fakes.release(2);
    await ui.fakes.hold(false);
    await waitForBox(page, 'Processing Complete!', 60000);
    await dismissBox(page);
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);
    await page.click('#closebatchpanel');
  });

  await t.test('the end of a rename is spoken, and its message box is named by its title', async () => {
    await page.click('#renamesha');
    await waitForBox(page, 'Notice!');
    const named = await page.getByRole('dialog', { name: 'Notice!', exact: true }).evaluateAll((list) => list.map((e) =>
      [e.className, document.getElementById(e.getAttribute('aria-describedby')).textContent]));
    assert.equal(named.length, 1);
    assert.equal(named[0][0], 'cmb-dialog');
    assert.match(named[0][1], /\S/);
    await dismissBox(page);
    await heard((text) => text === 'Automatic file renaming finished', 'the end of the rename');
    await page.click('#rename_back');
    await page.waitForFunction(() => document.getElementById('rename').style.display === 'none');
  });
});
