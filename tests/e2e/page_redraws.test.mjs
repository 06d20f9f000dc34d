// Sequences in which one action redraws the table while another is still under way: batch
// Close from a later page, a folder opened while the filter reads Undone, a row Generate whose
// reply comes after the page changed, and a second click on rename's Back. The page works
// against the real commands and the fakes.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openGenerationPage, eventually, waitForBox, dismissBox } from './page_generation_fixtures.mjs';
import { openFolder } from './page_folder_fixtures.mjs';

test('redraws show the right rows', async (t) => {
  const ui = await openGenerationPage(t);
  const { page, fakes, host } = ui;
  const table = () => page.evaluate(() => ({
    rows: [...document.querySelectorAll('#iptcList tr.iptcitem')].map((r) =>
      [r.getAttribute('data-index'), r.getAttribute('data-filename'), r.getAttribute('data-isdone')]),
    pager: [document.getElementById('navigator').dataset.page, document.getElementById('navigator').dataset.totalpage],
    filtered: document.getElementById('currentfilter').textContent,
    selected: document.getElementById('selectnumber').textContent,
    filter: document.getElementById('isdone').value,
  }));
  const commandsAfter = async (start, name) => (await host.invocations()).slice(start).filter((c) => c.command === name);
  let doneFolder;  // 60 images, all but five done

  await t.test('batch Close on page 6 leaves page 1 of the undone images', async () => {
    const readOnly = [3, 17, 29, 44, 58];
    const { folder, files } = await ui.openImages('img', 60, {
      prepare: (list) => readOnly.forEach((n) => fs.chmodSync(list[n - 1], 0o444)),
    });
    await ui.setBalance({ balance: 1000, getuncountedfee: 0 });
    await page.fill('#page', '6');
    await page.click('#goPage');
    await page.waitForFunction(() => document.getElementById('navigator').dataset.page === '6');
    await ui.selectAll(60);
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    await page.click('#startbatch');
    await waitForBox(page, 'Write Permission Error', 60000);
    await dismissBox(page);
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);

    const start = (await host.invocations()).length;
    await page.click('#closebatchpanel');
    // The filter change and Unselect All each end with a count refresh.
    await eventually(async () => (await commandsAfter(start, 'get_selected_files_number')).length === 2,
      'both handlers of Close to finish', 30000);
    const undone = readOnly.map((n) => files[n - 1].split('/').pop());
    assert.deepEqual(await table(), {
      rows: undone.map((name, i) => [String(i + 1), name, 'false']),
      pager: ['1', '1'],
      filtered: '5',
      selected: '0',
      filter: '0',
    });
    assert.deepEqual((await commandsAfter(start, 'load_from_sqlite')).map((c) => c.args),
      [{ page: 1, isdone: 0, pagesize: 10 }, { page: 1, isdone: 0, pagesize: 10 }]);
    assert.equal(await page.evaluate(() => document.getElementById('batch_result_panel').style.display), 'none');
    doneFolder = folder;
  });

  await t.test('a folder opened, or reloaded by Back, under Undone shows All and pages on with it', async () => {
    // Page 1 under All: the first ten of the folder's 60 names in the catalogue's order,
    // done and undone alike (the rename gives every file a name of its own path's hash).
    const firstTenNames = () => fs.readdirSync(doneFolder).filter((n) => n.endsWith('.jpg'))
      .map((n) => [n.toLowerCase(), n]).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
      .slice(0, 10).map((p) => p[1]);
    const firstPage = async () => {
      const shown = await table();
      assert.deepEqual([shown.filter, shown.filtered, shown.pager], ['2', '60', ['1', '6']]);
      assert.deepEqual(shown.rows.map((r) => r[1]), firstTenNames());
      return shown;
    };
    const nextPage = async () => {
      const start = (await host.invocations()).length;
      await page.click('#nextPage');
      await page.waitForFunction(() => document.getElementById('navigator').dataset.page === '2');
      assert.deepEqual((await commandsAfter(start, 'load_from_sqlite')).map((c) => c.args), [{ page: 2, isdone: 2, pagesize: 10 }]);
      assert.equal((await table()).filtered, '60');
    };
    assert.equal((await table()).filter, '0');
    await openFolder(page, host, doneFolder);
    const opened = await firstPage();
    assert.deepEqual(opened.rows.filter((r) => r[2] === 'false').map((r) => r[1]), ['img03.jpg']);
    await nextPage();

    await page.selectOption('#isdone', '0');
    await page.waitForFunction(() => document.getElementById('currentfilter').textContent === '5');
    await page.click('#renamesha');
    await waitForBox(page, 'Notice!');
    await dismissBox(page);
    await page.waitForFunction(() => document.getElementById('rename_back').style.display !== 'none' &&
      document.getElementById('rename').style.display !== 'none');
    // The folder's name stands there before the reload as after it: the reload's last command tells its end.
    const beforeBack = (await host.invocations()).length;
    await page.click('#rename_back');
    await eventually(async () => (await commandsAfter(beforeBack, 'get_selected_files_number')).length === 1,
      'the reload to finish', 30000);
    await page.waitForFunction((f) => document.getElementById('workingDirectory').textContent === f &&
      document.getElementById('fullscreen-gif').style.display === 'none', doneFolder);
    await firstPage();
    await nextPage();
  });

  await t.test('a row Generate answered after Next leaves page 2 alone', async () => {
    await fakes.reset();
    await page.selectOption('#isdone', '2');
    await ui.setMethod(0);
    await ui.openImages('gen', 15);
    await fakes.hold(true);
    // The button is kept: its handler re-enables it when the whole Generate has finished.
    await page.evaluate(() => {
      const row = document.querySelector('#iptcList tr.iptcitem[data-index="4"]');
      window.__generateButton = row.querySelector('#get-keywords');
      window.__generateButton.click();
    });
    await eventually(async () => (await fakes.keywordRequests()).held === 1, 'the held keyword request');
    await page.click('#nextPage');
    await page.waitForFunction(() => document.getElementById('navigator').dataset.page === '2');
    const before = await table();
    assert.deepEqual(before.rows.map((r) => r[1]), ['gen11.jpg', 'gen12.jpg', 'gen13.jpg', 'gen14.jpg', 'gen15.jpg']);
    await fakes.release(1);
    await fakes.hold(false);
    await page.waitForFunction(() => !window.__generateButton.disabled);
    assert.deepEqual(await table(), before);

    // Page 1 shows the generated row once it is drawn again.
    await page.click('#prevPage');
    await page.waitForFunction(() => document.getElementById('navigator').dataset.page === '1');
    const rows = (await table()).rows;
    assert.deepEqual(rows[3], ['4', 'gen04.jpg', 'true']);
    assert.equal(rows.filter((r) => r[2] === 'true').length, 1);
  });

  await t.test('a row Generate answered after a redraw replaces the row of its own file', async () => {
    await fakes.hold(true);
    await page.evaluate(() => {
      const row = document.querySelector('#iptcList tr.iptcitem[data-filename="gen07.jpg"]');
      window.__generateButton = row.querySelector('#get-keywords');
      window.__generateButton.click();
    });
    await eventually(async () => (await fakes.keywordRequests()).held === 1, 'the held keyword request');
    // Undone only: gen04 drops out and gen07 moves up to position 6.
    await page.selectOption('#isdone', '0');
    await page.waitForFunction(() => document.getElementById('currentfilter').textContent === '14' &&
      document.querySelector('#iptcList tr.iptcitem[data-index="6"]').getAttribute('data-filename') === 'gen07.jpg');
    await fakes.release(1);
    await fakes.hold(false);
    await page.waitForFunction(() => !window.__generateButton.disabled);
    const rows = (await table()).rows;
    assert.deepEqual(rows.map((r) => r[1]), ['gen01.jpg', 'gen02.jpg', 'gen03.jpg', 'gen05.jpg', 'gen06.jpg',
      'gen07.jpg', 'gen08.jpg', 'gen09.jpg', 'gen10.jpg', 'gen11.jpg']);
    assert.deepEqual(rows[5], ['6', 'gen07.jpg', 'true']);
    assert.deepEqual(rows.map((r) => r[0]), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
  });

  await t.test('a second click on rename\'s Back while the reload runs is ignored', async () => {
    await page.selectOption('#isdone', '2');
    const { folder } = await ui.openImages('ren', 3);
    await page.click('#renamesha');
    await waitForBox(page, 'Notice!');
    await page.click('#custom-message-box-overlay .cmb-btn[data-idx="0"]');
    await page.waitForFunction(() => document.getElementById('rename_back').style.display !== 'none' &&
      document.getElementById('rename').style.display !== 'none');
    const start = (await host.invocations()).length;
    await page.evaluate(() => {
      const back = document.getElementById('rename_back');
      back.click();
      back.click();
    });
    await page.waitForFunction((f) => document.getElementById('workingDirectory').textContent === f &&
      document.getElementById('fullscreen-gif').style.display === 'none' &&
      document.querySelectorAll('#iptcList tr.iptcitem').length === 3, folder);
    // The count refresh is the last step of the reload.
    await eventually(async () => (await commandsAfter(start, 'get_selected_files_number')).length === 1, 'the reload');
    assert.equal((await commandsAfter(start, 'reload_folder')).length, 1);
    assert.equal((await commandsAfter(start, 'get_iptc')).length, 1);
    assert.equal(await page.evaluate(() => document.getElementById('rename').style.display), 'none');
  });
});
