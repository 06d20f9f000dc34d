// Row selection, Select All and Unselect All, and the credit estimate, on the page's own table
// over the real catalogue of a folder of real images.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openFolderPage, requireFolderCommands, openFolder, makeImage, stamp, marker, tempFolder, rmrf, path, fs } from './page_folder_fixtures.mjs';
import { waitForBox, dismissBox } from './page_generation_fixtures.mjs';

test('selection', async (t) => {
  const { page, host } = await openFolderPage(t);
  await requireFolderCommands(host);
  const root = tempFolder('tfb-selection-');
  t.after(() => rmrf(root));
  const folder = path.join(root, 'images');
  fs.mkdirSync(folder);
  // 25 images; every third one done.
  const FILES = Array.from({ length: 25 }, (_, i) => {
    const filepath = makeImage(path.join(folder, `p${String(i).padStart(2, '0')}.png`), 48, 32);
    const isdone = i % 3 === 0 ? 1 : 0;
    if (isdone) stamp(filepath, { marker: marker(0, { title_en: 'T' + i, description_en: 'D' + i, keywords_en: ['k'] }) });
    return { filepath, isdone };
  });
  const at = (i) => FILES[i].filepath;
  await openFolder(page, host, folder);

  const counters = () => page.evaluate(() => [document.getElementById('selectnumber').textContent, document.getElementById('totalfee').textContent]);
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#iptcList tr.iptcitem')].map((tr) => {
    const box = tr.querySelector('#tdcheckbox .tdcheckboxdiv');
    return [tr.getAttribute('data-filepath'), tr.getAttribute('data-selected'), box.style.backgroundColor, !!box.querySelector('img')];
  }));
  const selectedPaths = async () => (await host.invoke('get_selected_file_paths', {})).ok.slice().sort();
  const row = (n) => page.locator('#iptcList tr.iptcitem').nth(n);
  const callsSince = async (start, name) => (await host.invocations()).slice(start).filter((c) => c.command === name);
  // Resolves once every command the page sent before it has reached the host (one socket,
  // logged on arrival).
  const commandsArrived = () => page.evaluate(() => window.electronAPI.getselectedfilepaths());

  await t.test('the imported folder: done and undone rows', async () => {
    const shown = await page.evaluate(() => [...document.querySelectorAll('#iptcList tr.iptcitem')].map((tr) => tr.getAttribute('data-isdone')));
    assert.deepEqual(shown, FILES.slice(0, 10).map((f) => String(f.isdone === 1)));
  });

  await t.test('clicks on cells toggle a row, clicks on its buttons do not', async () => {
    await row(0).locator('#tdfilename').click();
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '1');
    let r = (await rows())[0];
    assert.deepEqual(r, [at(0), 'true', 'rgb(2, 139, 191)', true]);

    const start = (await host.invocations()).length;
    // Generate without a sign-in answers with a notice; Edit opens the dialog of the done row.
    await row(0).locator('#get-keywords').click();
    await waitForBox(page, 'Notice');
    await dismissBox(page);
    await row(0).locator('#detailmodify').click();
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display !== 'none' &&
      document.getElementById('single_image_edit_panel_title_en').value === 'T0');
    await page.click('#single_image_edit_panel_close_01');
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display === 'none');
    await commandsArrived();
    assert.deepEqual(await callsSince(start, 'select_single_update'), []);
    assert.equal((await rows())[0][1], 'true');
    assert.deepEqual(await selectedPaths(), [at(0)]);

    await row(0).locator('#tdcheckbox').click();
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    r = (await rows())[0];
    assert.deepEqual(r, [at(0), 'false', '', false]);
    assert.deepEqual(await selectedPaths(), []);
  });

  await t.test('a selection survives paging', async () => {
    for (const n of [1, 4, 7]) {
      await row(n).locator('#tdfilename').click();
      await page.waitForFunction((i) => document.querySelectorAll('#iptcList tr.iptcitem')[i].getAttribute('data-selected') === 'true', n);
    }
    await page.click('#nextPage');
    await page.waitForFunction(() => document.getElementById('navigator').getAttribute('data-page') === '2');
    assert.equal((await rows()).filter((x) => x[1] === 'true').length, 0);
    await page.click('#prevPage');
    await page.waitForFunction(() => document.getElementById('navigator').getAttribute('data-page') === '1');
    assert.deepEqual((await rows()).filter((x) => x[1] === 'true').map((x) => x[0]), [at(1), at(4), at(7)]);
    assert.deepEqual(await counters(), ['3', '3']);
  });

  await t.test('Select All under a filter selects exactly that filter\'s rows on all pages', async () => {
    const undone = FILES.filter((f) => f.isdone === 0).map((f) => f.filepath).sort();
    const done = FILES.filter((f) => f.isdone === 1).map((f) => f.filepath).sort();
    for (const [filter, expected] of [['0', undone], ['1', done], ['2', FILES.map((f) => f.filepath)]]) {
      await page.selectOption('#isdone', filter);
      await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
      await page.click('#selectall');
      await page.waitForFunction((n) => document.getElementById('selectnumber').textContent === String(n), expected.length);
      assert.deepEqual(await selectedPaths(), expected, 'filter ' + filter);
      const shown = await rows();
      assert.equal(shown.length, Math.min(10, expected.length));
      assert.ok(shown.every((x) => x[1] === 'true' && x[2] === 'rgb(2, 139, 191)'), 'the page shown is redrawn with the selection');
    }
    const calls = (await host.invocations()).filter((c) => c.command === 'select_all_update').slice(-2);
    assert.deepEqual(calls.map((c) => c.args), [{ isselected: 0, isdone: 2 }, { isselected: 1, isdone: 2 }]);
  });

  await t.test('the credit estimate follows the method', async () => {
    await page.click('#unselectall');
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    await page.evaluate(async (paths) => {
      for (const p of paths) await window.selectSingleUpdate(p, 1);
    }, FILES.slice(0, 7).map((f) => f.filepath));
    for (const [method, fee] of [[0, '7'], [1, '14'], [2, '7'], [3, '14'], [4, '21'], [9, '7'], ['', '7']]) {
      const shown = await page.evaluate(async (m) => {
        document.getElementById('method').value = String(m);
        const count = await window.getSelectedFilesNumber();
        return [count, document.getElementById('selectnumber').textContent, document.getElementById('totalfee').textContent];
      }, method);
      assert.deepEqual(shown, [7, '7', fee], 'method ' + method);
    }
    await page.evaluate(() => { document.getElementById('method').value = '0'; });
    await page.click('#keywordsorprompt2');
    await page.waitForFunction(() => document.getElementById('method').value === '2');
    await page.click('#keywordsorprompt2');
    await page.click('#gettyornormal2');
    await page.waitForFunction(() => document.getElementById('method').value === '1');
    await page.waitForFunction(() => document.getElementById('totalfee').textContent === '14');
    await page.click('#keywordsortingenhance2');
    await page.waitForFunction(() => document.getElementById('totalfee').textContent === '21');
    await page.click('#keywordsorprompt2');
    await page.waitForFunction(() => document.getElementById('totalfee').textContent === '7');
  });

  await t.test('Unselect All clears the catalogue and redraws the page shown', async () => {
    await page.click('#nextPage');
    await page.waitForFunction(() => document.getElementById('navigator').getAttribute('data-page') === '2');
    await page.click('#selectall');
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '25');
    const start = (await host.invocations()).length;
    await page.click('#unselectall');
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    assert.deepEqual(await counters(), ['0', '0']);
    assert.deepEqual((await callsSince(start, 'load_from_sqlite')).map((c) => c.args), [{ page: 2, isdone: 2, pagesize: 10 }]);
    assert.equal(await page.evaluate(() => document.getElementById('navigator').getAttribute('data-page')), '2');
    const shown = await rows();
    assert.deepEqual(shown.map((x) => x[0]), FILES.slice(10, 20).map((f) => f.filepath));
    assert.ok(shown.every((x) => x[1] === 'false' && x[2] === ''));
    assert.deepEqual(await selectedPaths(), []);
  });

  await t.test('a count that cannot be read leaves the counters', async () => {
    await page.evaluate(async (p) => {
      await window.selectSingleUpdate(p, 1);
      await window.getSelectedFilesNumber();
    }, at(2));
    assert.deepEqual(await counters(), ['1', '1']);
    // The native side is gone: every command fails.
    await host.stop();
    const answer = await page.evaluate(() => window.getSelectedFilesNumber());
    assert.notEqual(typeof answer, 'number');
    assert.deepEqual(await counters(), ['1', '1']);
  });
});
