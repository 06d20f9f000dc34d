// Clicks that come twice: every control that starts a command flow runs it once for a double
// click (both clicks reach the page before the first flow has ended), and a click on a busy
// row's Generate, which the disabled button lets through to its cell, selects nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openGenerationPage, eventually, waitForBox, dismissBox } from './page_generation_fixtures.mjs';
import { makeImage, path, fs } from './page_folder_fixtures.mjs';

// Both clicks are dispatched before the page turns to anything else, as a fast double click
// can arrive while the first click's command is still out.
const clickTwice = (page, selector) => page.evaluate((s) => {
  const element = document.querySelector(s);
  element.click();
  element.click();
}, selector);

test('a double click runs its command once', async (t) => {
  const ui = await openGenerationPage(t);
  const { page, host, fakes } = ui;
  const count = async (command) => (await ui.calls(command)).length;

  await t.test('Open Folder imports one folder', async () => {
    const { folder } = await ui.openImages('one', 3);
    const other = path.join(folder, 'other');
    fs.mkdirSync(other);
    ['x1.jpg', 'x2.jpg'].forEach((name) => makeImage(path.join(other, name)));
    const before = { open: await count('open_folder'), iptc: await count('get_iptc'),
      drawn: await count('get_selected_files_number') };
    // A second flow would take the second answer and import the other folder beside the first.
    await host.queueFolderAnswers([folder, other]);
    // The folder is open already: cleared, its name shows when this click's flow has drawn it.
    await page.evaluate(() => { document.getElementById('workingDirectory').textContent = ''; });
    await clickTwice(page, '#openFolder');
    await page.waitForFunction((f) => document.getElementById('workingDirectory').textContent === f &&
      document.getElementById('fullscreen-gif').style.display === 'none', folder);
    await eventually(async () => (await count('get_iptc')) > before.iptc &&
      (await count('get_selected_files_number')) > before.drawn, 'the import to end');
    assert.equal(await count('open_folder'), before.open + 1);
    assert.equal(await count('get_iptc'), before.iptc + 1);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('fileTotalNumber').textContent,
      document.getElementById('currentfilter').textContent]), ['3', '3']);
    await host.reset();
  });

  await t.test('Rename asks once and renames once', async () => {
    const before = await count('rename_sha');
    await clickTwice(page, '#renamesha');
    await waitForBox(page, 'Notice!');
    await dismissBox(page);
    await page.waitForFunction(() => document.getElementById('rename_back').style.display !== 'none' &&
      document.getElementById('rename').style.display !== 'none');
    assert.equal(await count('rename_sha'), before + 1);
    assert.equal(await page.evaluate(() => document.getElementById('custom-message-box-overlay')), null);
    await page.click('#rename_back');
    await page.waitForFunction(() => document.getElementById('rename').style.display === 'none' &&
      document.getElementById('fullscreen-gif').style.display === 'none' &&
      document.getElementById('workingDirectory').textContent !== '');
  });

  await t.test('an export button exports once', async () => {
    await page.click('#export2sheet');
    const before = { data: await count('get_filedata_to_export'), save: await count('save_csv') };
    await clickTwice(page, '#export2sheet_all');
    await eventually(async () => (await count('save_csv')) > before.save, 'the export');
    // The second export, had it started, asks for its rows before the first one's save ends.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await count('get_filedata_to_export'), before.data + 1);
    assert.equal(await count('save_csv'), before.save + 1);
    await page.click('#export2sheet_close');
    await page.waitForFunction(() => document.getElementById('export2sheet_panel').style.display === 'none');
  });

  await t.test('batch Start runs one batch', async () => {
    await ui.setBalance({ balance: 1000, getuncountedfee: 0 });
    await ui.selectAll(3);
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    const before = { paths: await count('get_selected_file_paths'), keywords: (await fakes.keywordRequests()).requests.length };
    await clickTwice(page, '#startbatch');
    await waitForBox(page, 'Processing Complete!', 60000);
    await dismissBox(page);
    assert.equal(await count('get_selected_file_paths'), before.paths + 1);
    assert.equal((await fakes.keywordRequests()).requests.length, before.keywords + 3);
    assert.equal(await page.textContent('#batch_current_index'), '3');
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);
    const counted = await count('get_selected_files_number');
    await page.click('#closebatchpanel');
    await page.waitForFunction(() => !(document.getElementById('batch_result_panel').style.display !== 'none'));
    // The filter change and Unselect All each end with a count refresh: the table is drawn for good.
    await eventually(async () => (await count('get_selected_files_number')) === counted + 2, 'both handlers of Close to finish', 30000);
  });

  await t.test('Save in the edit dialog saves once', async () => {
    await page.selectOption('#isdone', '2');
    await page.waitForFunction(() => document.querySelectorAll('#iptcList tr.iptcitem[data-isdone="true"]').length === 3);
    await page.evaluate(() => document.querySelector('#iptcList tr.iptcitem #detailmodify').click());
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display !== 'none' &&
      document.getElementById('single_filepath').value !== '');
    const before = await count('save_single_image');
    await clickTwice(page, '#single_image_edit_panel_save');
    await eventually(async () => (await count('save_single_image')) > before, 'the save');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await count('save_single_image'), before + 1);
    await page.click('#single_image_edit_panel_close_01');
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display === 'none');
  });

  await t.test('a row Generate, and the Generate of its row drawn again, generate the file once; another file\'s its own', async () => {
    await fakes.reset();
    await ui.setMethod(0);
    await ui.openImages('gen', 12);
    await fakes.hold(true);
    await page.evaluate(() => document.querySelector('#iptcList tr.iptcitem[data-index="2"] #get-keywords').click());
    await eventually(async () => (await fakes.keywordRequests()).held === 1, 'the held keyword request');
    // Next and Previous draw the row again, with a Generate that is not busy.
    await page.click('#nextPage');
    await page.waitForFunction(() => document.getElementById('navigator').dataset.page === '2');
    await page.click('#prevPage');
    await page.waitForFunction(() => document.getElementById('navigator').dataset.page === '1');
    await clickTwice(page, '#iptcList tr.iptcitem[data-index="2"] #get-keywords');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal((await fakes.keywordRequests()).requests.length, 1);
    // Another file's Generate runs its own generation meanwhile.
    await page.click('#iptcList tr.iptcitem[data-index="3"] #get-keywords');
    await eventually(async () => (await fakes.keywordRequests()).held === 2, 'the second file\'s keyword request');
    await fakes.release(2);
    await fakes.hold(false);
    await page.waitForFunction(() => ['2', '3'].every((i) =>
      document.querySelector(`#iptcList tr.iptcitem[data-index="${i}"]`).getAttribute('data-isdone') === 'true'));
    assert.deepEqual((await fakes.keywordRequests()).requests.map((r) => r.filename).sort(), ['gen02.jpg', 'gen03.jpg']);
  });

  await t.test('a click on a busy Generate leaves the selection', async () => {
    await fakes.hold(true);
    const generate = page.locator('#iptcList tr.iptcitem[data-index="5"] #get-keywords');
    await generate.click();
    await eventually(async () => (await fakes.keywordRequests()).held === 1, 'the held keyword request');
    assert.equal(await generate.isDisabled(), true);
    const selectsBefore = await count('select_single_update');
    // The pointer goes through the disabled button to its cell.
    const box = await generate.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.click(box.x - 4, box.y + box.height / 2);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await count('select_single_update'), selectsBefore);
    assert.deepEqual(await page.evaluate(() => [
      document.querySelector('#iptcList tr.iptcitem[data-index="5"]').getAttribute('data-selected'),
      document.getElementById('selectnumber').textContent, document.getElementById('totalfee').textContent]),
    ['false', '0', '0']);
    await fakes.release(1);
    await fakes.hold(false);
    await page.waitForFunction(() => !document.querySelector('#iptcList tr.iptcitem[data-index="5"] #get-keywords').disabled);
  });
});
