// Batch generation through the page's own pool against the fake keyword server and the
// fake service: at most 15 calls in flight in list order, the summary, the rows, what
// the files hold, the fee per success; Stop and Close.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  openGenerationPage, eventually, waitForBox, dismissBox, exiftoolRead, path,
} from './page_generation_fixtures.mjs';

const DEDUCT_NORMAL = '/api/client_insertdeductions';

test('batch pool', async (t) => {
  const ui = await openGenerationPage(t);
  const { page, fakes } = ui;
  const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);

  await t.test('20 selected: 15 in flight, one more per reply, in list order; all written and charged once', async () => {
    const { files } = await ui.openImages('pool', 20);
    await ui.selectAll(20);
    const selected = await ui.selectedPaths();
    assert.equal(selected.length, 20);
    await fakes.hold(true);

    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    assert.equal(await text('batch_result_panel_title'), 'Batch Processing Normal Keywords');
    assert.equal(await text('batch_total_count'), '20');
    await page.click('#startbatch');

    const arrived = (n) => eventually(async () => {
      const state = await fakes.keywordRequests();
      return state.requests.length >= n ? state : null;
    }, `${n} keyword requests`);
    let state = await arrived(15);
    // Nothing has answered yet, so the page cannot have started a 16th call.
    assert.equal((await ui.calls('get_normal_keywords')).length, 15);
    assert.deepEqual(new Set(state.requests.map((r) => r.filename)),
      new Set(selected.slice(0, 15).map((p) => path.basename(p))));

    for (let k = 0; k < 5; k += 1) {
      await fakes.release(1);
      state = await arrived(16 + k);
      assert.equal(state.requests.length, 16 + k);
      assert.equal(state.requests[15 + k].filename, path.basename(selected[15 + k]));
      assert.equal(state.held, 15);
    }
    await fakes.hold(false);

    const box = await waitForBox(page, 'Processing Complete!');
    assert.equal(box.body, 'Batch processing complete! 20 succeeded, 0 failed.');
    assert.equal(await text('successcount'), '20');
    assert.equal(await text('batch_current_index'), '20');
    // The page started the calls in the catalogue's order of the selection.
    assert.deepEqual((await ui.calls('get_normal_keywords')).map((c) => c.args.filePath), selected);
    assert.ok((await fakes.keywordRequests()).maxInFlight <= 15);

    // The table was reloaded: the rows of the page shown are done, with the generated title.
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).map((tr) => ({
      done: tr.getAttribute('data-isdone'),
      file: tr.getAttribute('data-filename'),
      title: tr.querySelector('#tdtitle p').getAttribute('title'),
    })));
    assert.ok(rows.length > 0);
    for (const row of rows) {
      assert.equal(row.done, 'true');
      assert.ok(row.title.includes('A quiet beach at sunset, ' + row.file), row.title);
    }

    const read = exiftoolRead(files);
    for (const entry of read) {
      const name = path.basename(entry.SourceFile);
      assert.equal(entry.Title, 'A quiet beach at sunset, ' + name);
      assert.deepEqual(new Set(entry.Subject), new Set(['sunset', 'beach', 'sea', name]));
      const marker = JSON.parse(entry.UserComment);
      assert.equal(marker.termforgebox, 'Vornak');
      assert.equal(marker.method, 0);
      assert.equal(marker.title_en, 'A quiet beach at sunset, ' + name);
    }

    const deductions = await eventually(async () => {
      const list = (await fakes.serviceRequests()).filter((r) => r.path === DEDUCT_NORMAL);
      return list.length >= 20 ? list : null;
    }, '20 deductions');
    assert.equal(deductions.length, 20);
    await dismissBox(page);
    await page.waitForFunction(() => !document.getElementById('startbatch').disabled &&
      !document.getElementById('closebatchpanel').disabled && document.getElementById('stopbatch').disabled);
    await page.click('#closebatchpanel');
  });

  await t.test('Stop with 30 selected: the next reply is counted, the rest change nothing; Close shows the undone', async () => {
    await fakes.reset();
    await ui.host.reset();
    await ui.openImages('stop', 30);
    await ui.selectAll(30);
    await fakes.hold(true);
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    assert.equal(await text('successcount'), '0');
    await page.click('#startbatch');
    await eventually(async () => (await fakes.keywordRequests()).requests.length >= 15, '15 requests');
    // A mark on the table shows whether it is drawn again.
    await page.evaluate(() => { document.querySelector('#iptcList tr.iptcitem').dataset.mark = 'before-stop'; });

    await page.click('#stopbatch');
    assert.equal((await waitForBox(page, 'Notice')).body, 'Stop flag set. Will stop after current concurrent tasks complete.');
    assert.equal(await page.evaluate(() => document.getElementById('stopbatch').disabled), true);

    await fakes.release(1);
    await page.waitForFunction(() => document.getElementById('batch_current_index').textContent === '1');
    await page.waitForFunction(() => {
      const box = document.getElementById('custom-message-box-overlay');
      return box && box.querySelector('.cmb-body').innerText === 'User stopped processing';
    });
    // The calls still in flight finish natively (each charged), but the page counts none.
    await fakes.hold(false);
    await eventually(async () => (await fakes.serviceRequests()).filter((r) => r.path === DEDUCT_NORMAL).length >= 15,
      'the 15 calls in flight to finish');
    // One more call from the page: its reply comes after those of the calls finished before it.
    await page.evaluate(() => window.electronAPI.getSelectedFilesNumber());
    assert.equal((await fakes.keywordRequests()).requests.length, 15);
    assert.equal((await ui.calls('get_normal_keywords')).length, 15);
    assert.equal(await text('batch_current_index'), '1');
    assert.equal(await text('successcount'), '1');
    assert.equal(await page.evaluate(() => document.querySelector('#iptcList tr.iptcitem').dataset.mark), 'before-stop');

    await dismissBox(page);
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);
    await page.click('#closebatchpanel');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display === 'none' &&
      document.getElementById('isdone').value === '0' && document.getElementById('selectnumber').textContent === '0');
    // The undone filter's count: 30 less the 15 that finished.
    await page.waitForFunction(() => document.getElementById('currentfilter').textContent === '15');
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#iptcList tr.iptcitem'))
      .map((tr) => [tr.getAttribute('data-isdone'), tr.getAttribute('data-selected')]));
    assert.ok(rows.length > 0);
    for (const [done, selectedFlag] of rows) {
      assert.equal(done, 'false');
      assert.equal(selectedFlag, 'false');
    }
  });
});
