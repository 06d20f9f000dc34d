// The batch button's checks, failures inside a batch and their summaries, and the row
// "Generate" in every method, against the fake keyword server and the fake service.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  openGenerationPage, eventually, waitForBox, dismissBox, shownBox, path,
} from './page_generation_fixtures.mjs';

const HELP = { label: 'View Solution', url: 'https://vornak.com/fix-write-permission.html' };
const KEYWORD_COMMANDS = ['get_normal_keywords', 'get_getty_keywords', 'get_prompt_keywords',
  'get_normal_enhanced_keywords', 'get_getty_enhanced_keywords'];

test('batch checks and row Generate', async (t) => {
  const ui = await openGenerationPage(t);
  const { page, fakes, host } = ui;
  const panelShown = () => page.evaluate(() => document.getElementById('batch_result_panel').style.display !== 'none');
  const keywordCalls = async () => (await host.invocations()).filter((c) => KEYWORD_COMMANDS.includes(c.command));
  const rowOf = (name) => page.evaluate((n) => {
    const tr = Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).find((r) => r.getAttribute('data-filename') === n);
    if (!tr) return null;
    const cell = (id) => Array.from(tr.children).find((c) => c.id === id);
    const shown = (id) => (cell(id) ? getComputedStyle(cell(id)).display !== 'none' : null);
    return {
      done: tr.getAttribute('data-isdone'),
      // The label and the whole title (shown as the label's tooltip).
      title: cell('tdtitle') && cell('tdtitle').querySelector('p')
        ? cell('tdtitle').querySelector('p').textContent + ': ' + cell('tdtitle').querySelector('p').getAttribute('title') : null,
      prompt: cell('prompt') ? cell('prompt').textContent : null,
      error: cell('errorinfo').textContent,
      errorShown: shown('errorinfo'),
      errorColours: [cell('errorinfo').style.color, cell('errorinfo').style.backgroundColor],
      titleShown: shown('tdtitle'),
    };
  }, name);
  const clickGenerate = (name) => page.evaluate((n) => {
    const tr = Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).find((r) => r.getAttribute('data-filename') === n);
    tr.querySelector('#get-keywords').click();
  }, name);

  await t.test('credit gate: the estimate must stay below balance minus pending; a figure must be a number', async () => {
    await ui.openImages('gate', 10);
    await ui.selectAll(10);
    assert.equal(await page.evaluate(() => document.getElementById('totalfee').textContent), '10');

    await ui.setBalance({ balance: 10, getuncountedfee: 0 });
    await page.click('#getkeywords_batch');
    const refused = await waitForBox(page, 'Warning');
    assert.equal(refused.body, 'Your account balance is insufficient to complete batch generation. Please recharge');
    assert.equal(await panelShown(), false);
    await dismissBox(page);
    await page.waitForFunction(() => !document.getElementById('getkeywords_batch').disabled);

    await ui.setBalance({ balance: 11 });
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    assert.equal(await page.evaluate(() => document.getElementById('balance').textContent), '11');
    assert.equal(await page.evaluate(() => document.getElementById('batch_total_count').textContent), '10');
    await page.click('#closebatchpanel');
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0' &&
      document.getElementById('batch_result_panel').style.display === 'none');

    // Nothing selected, credits enough.
    await page.click('#getkeywords_batch');
    assert.equal((await waitForBox(page, 'Notice')).body,
      'No image files selected, or folder contains no supported image files');
    await dismissBox(page);

    // The balance cannot be read: its text stays empty and the batch is refused.
    await ui.selectAll(10);
    for (let i = 0; i < 4; i += 1) await fakes.scriptService('/api/client_getbalance', 500, '{"message":"down"}');
    await page.evaluate(() => { document.getElementById('balance').textContent = ''; });
    await page.click('#getkeywords_batch');
    assert.equal((await waitForBox(page, 'Warning')).body,
      'Your account balance is insufficient to complete batch generation. Please recharge');
    assert.equal(await page.evaluate(() => document.getElementById('balance').textContent), '');
    await dismissBox(page);
    await fakes.reset();
    await page.evaluate(() => window.getbalance());

    // Signed out: neither the batch nor a row's Generate goes further.
    await ui.setSignedIn(false);
    await page.click('#getkeywords_batch');
    assert.equal((await waitForBox(page, 'Notice')).body, 'Please login first');
    await dismissBox(page);
    await clickGenerate('gate01.jpg');
    assert.equal((await waitForBox(page, 'Notice')).body, 'Please login first');
    await dismissBox(page);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#get-keywords')).every((b) => !b.disabled));
    assert.equal(await panelShown(), false);
    assert.equal(await keywordCalls().then((c) => c.length), 0);
    await ui.setSignedIn(true);
  });

  await t.test('failures: write permission first, a reply that does not parse; the summary and its help link', async () => {
    const longName = 'readonly-' + 'x'.repeat(200) + '.jpg';
    const names = [longName, 'fail02.jpg', 'fail03.jpg', 'fail04.jpg'];
    const { files } = await ui.openImages(null, 0, { names, prepare: (list) => fs.chmodSync(list[0], 0o444) });
    await ui.selectAll(4);
    await fakes.scriptKeyword('/normal', 200, 'this is not JSON');
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    await page.click('#startbatch');

    const box = await waitForBox(page, 'Write Permission Error');
    const reason = Array.from('File is read-only and cannot be written: ' + files[0]).slice(0, 200).join('');
    assert.equal(box.body, 'Batch processing complete!\n2 succeeded, 2 failed.\n\nFailure reason: ' + reason +
      '\n\nClick the link below to view the solution.');
    assert.deepEqual(box.link, HELP);
    await page.click('#cmb-help-link');
    await eventually(async () => (await host.openedUrls()).includes(HELP.url), 'the help link to open');
    await dismissBox(page);
    assert.equal(await page.evaluate(() => document.getElementById('successcount').textContent), '2');
    // Only the two files that passed the probe reached the server, and only the good reply was charged.
    assert.equal((await fakes.keywordRequests()).requests.length, 3);
    await eventually(async () => (await fakes.serviceRequests()).filter((r) => r.path === '/api/client_insertdeductions').length === 2,
      'two deductions');
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);
    await page.click('#closebatchpanel');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display === 'none');
  });

  await t.test('an overdue account: every reply ACCOUNT_OVERDUE, no reason, the overdue display; row Generate refused', async () => {
    await fakes.reset();
    await fakes.signIn({ overdue: true });
    await ui.setBalance({ isoverdue: true });
    await ui.openImages('due', 3);
    // The page has not refreshed the balance since: a row's Generate learns it from the reply.
    assert.equal(await page.evaluate(() => document.getElementById('isOverdueHidden').value), '0');
    await clickGenerate('due01.jpg');
    await page.waitForFunction(() => document.getElementById('isOverdueHidden').value === '1');
    assert.equal(await shownBox(page), null);
    assert.equal((await rowOf('due01.jpg')).done, 'false');
    await ui.selectAll(3);
    await page.click('#getkeywords_batch');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display !== 'none');
    await page.click('#startbatch');
    assert.equal((await waitForBox(page, 'Processing Complete!')).body, 'Batch processing complete! 0 succeeded, 3 failed.');
    assert.equal(await page.evaluate(() => document.getElementById('isOverdueHidden').value), '1');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('isOverdue')).display !== 'none'), true);
    assert.equal((await fakes.keywordRequests()).requests.length, 0);
    await dismissBox(page);
    await page.waitForFunction(() => !document.getElementById('closebatchpanel').disabled);
    await page.click('#closebatchpanel');
    await page.waitForFunction(() => document.getElementById('batch_result_panel').style.display === 'none' &&
      document.querySelectorAll('#iptcList tr.iptcitem').length === 3);

    await host.reset();
    await clickGenerate('due01.jpg');
    assert.equal((await waitForBox(page, 'Warning')).body, 'Your account is overdue. Please recharge on the official website');
    await dismissBox(page);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#get-keywords')).every((b) => !b.disabled));
    assert.deepEqual(await keywordCalls(), []);

    await fakes.signIn();
    await ui.setBalance({ isoverdue: false });
    await page.evaluate(() => window.getbalance());
    assert.equal(await page.evaluate(() => document.getElementById('isOverdueHidden').value), '0');
  });

  await t.test('row Generate in each method redraws its row from the catalogue', async () => {
    await fakes.reset();
    await ui.openImages('row', 5);
    const expected = [
      ['/normal', (row) => row.title.includes('A quiet beach at sunset, row01.jpg')],
      ['/getty', (row) => row.title.includes('Getty Title') && row.title.includes('Getty title of row02.jpg')],
      ['/prompt', (row) => row.prompt === 'Prompt generated'],
      ['/normalEnhanced', (row) => row.title.includes('A quiet beach at sunset, row04.jpg')],
      ['/gettyEnhanced', (row) => row.title.includes('Getty title of row05.jpg')],
    ];
    for (let code = 0; code < 5; code += 1) {
      const name = `row0${code + 1}.jpg`;
      await ui.setMethod(code);
      await page.evaluate(() => { document.getElementById('preinput').value = '2023-10-01, Central Park'; });
      await clickGenerate(name);
      const row = await eventually(async () => {
        const r = await rowOf(name);
        return r && r.done === 'true' ? r : null;
      }, `row ${name} to be redrawn`);
      assert.ok(expected[code][1](row), JSON.stringify(row));
      const requests = (await fakes.keywordRequests()).requests;
      assert.deepEqual(requests[requests.length - 1], { path: expected[code][0], filename: name });
    }
    const calls = await keywordCalls();
    assert.deepEqual(calls.map((c) => c.command), KEYWORD_COMMANDS);
    assert.deepEqual(calls.map((c) => c.args.preinput), ['2023-10-01, Central Park', '2023-10-01, Central Park',
      undefined, '2023-10-01, Central Park', '2023-10-01, Central Park']);
    assert.equal(await shownBox(page), null);
    await page.evaluate(() => { document.getElementById('preinput').value = ''; });
  });

  await t.test('row Generate failures: the row shows the reason, a dialog explains it', async () => {
    await fakes.reset();
    await ui.setMethod(0);
    const { files } = await ui.openImages(null, 0, {
      names: ['locked.jpg', 'garbled.jpg'],
      prepare: (list) => fs.chmodSync(list[0], 0o444),
    });
    const probe = 'File is read-only and cannot be written: ' + files[0];
    await clickGenerate('locked.jpg');
    const box = await waitForBox(page, 'Write Permission Error');
    assert.equal(box.body, probe + '\n\nClick the link below to view the solution.');
    assert.deepEqual(box.link, HELP);
    const locked = await rowOf('locked.jpg');
    assert.equal(locked.error, 'Failed to write keywords to file: ' + probe + ' ' + probe);
    assert.equal(locked.errorShown, true);
    assert.equal(locked.titleShown, false);
    assert.deepEqual(locked.errorColours, ['white', 'red']);
    await dismissBox(page);

    await fakes.scriptKeyword('/normal', 200, 'this is not JSON');
    await clickGenerate('garbled.jpg');
    const notice = await waitForBox(page, 'Notice');
    assert.match(notice.body, /^Parse error: .+ Failed to write keywords, please check the file or contact support\.$/);
    const garbled = await rowOf('garbled.jpg');
    assert.match(garbled.error, /^Failed to write keywords to file: Parse error: /);
    assert.equal(garbled.done, 'false');
    await dismissBox(page);

    // A second Generate clears the failure before it asks again.
    await clickGenerate('garbled.jpg');
    const redrawn = await eventually(async () => {
      const r = await rowOf('garbled.jpg');
      return r && r.done === 'true' ? r : null;
    }, 'the row to be generated');
    assert.equal(redrawn.errorShown, false);
    assert.ok(redrawn.title.includes('A quiet beach at sunset, garbled.jpg'));
    assert.equal(path.basename(files[1]), 'garbled.jpg');
  });
});
