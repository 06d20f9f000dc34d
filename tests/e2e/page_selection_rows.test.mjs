// Row selection, Select All and Unselect All, and the credit estimate.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openWithFake } from './page_auth_fake.mjs';

// 25 files; every third one done.
const FILES = Array.from({ length: 25 }, (_, i) => ({ filepath: `/photos/p${String(i).padStart(2, '0')}.png`, isdone: i % 3 === 0 ? 1 : 0, isselected: 0 }));

test('selection', async (t) => {
  const env = await openWithFake({ files: FILES.map((f) => ({ ...f })) }, { drawer: true });
  const { page } = env;
  t.after(() => env.close());
  await page.waitForFunction(() => getComputedStyle(document.getElementById('loading')).display === 'none');
  await page.evaluate(() => { document.getElementById('login').style.display = 'none'; });
  await page.evaluate(() => window.loadfromsqlite(1, 2, 10));

  const counters = () => page.evaluate(() => [document.getElementById('selectnumber').textContent, document.getElementById('totalfee').textContent]);
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#iptcList tr.iptcitem')].map((tr) => {
    const box = tr.querySelector('#tdcheckbox .tdcheckboxdiv');
    return [tr.getAttribute('data-filepath'), tr.getAttribute('data-selected'), box.style.backgroundColor, !!box.querySelector('img')];
  }));
  const selectedPaths = () => page.evaluate(async () => (await window.electronAPI.getselectedfilepaths()).slice().sort());
  const row = (n) => page.locator('#iptcList tr.iptcitem').nth(n);

  await t.test('clicks on cells toggle a row, clicks on its buttons do not', async () => {
    await row(0).locator('.tdname').click();
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '1');
    let r = (await rows())[0];
    assert.deepEqual(r, ['/photos/p00.png', 'true', 'rgb(2, 139, 191)', true]);
    await row(0).locator('.test-generate span').click();
    await row(0).locator('.test-edit').click();
    await page.waitForTimeout(150);
    assert.equal((await rows())[0][1], 'true');
    await row(0).locator('#tdcheckbox').click();
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    r = (await rows())[0];
    assert.deepEqual(r, ['/photos/p00.png', 'false', '', false]);
    assert.deepEqual(await selectedPaths(), []);
  });

  await t.test('a selection survives paging', async () => {
    for (const n of [1, 4, 7]) {
      await row(n).locator('.tdname').click();
      await page.waitForFunction((i) => document.querySelectorAll('#iptcList tr.iptcitem')[i].getAttribute('data-selected') === 'true', n);
    }
    await page.click('#nextPage');
    await page.waitForFunction(() => document.getElementById('navigator').getAttribute('data-page') === '2');
    assert.equal((await rows()).filter((x) => x[1] === 'true').length, 0);
    await page.click('#prevPage');
    await page.waitForFunction(() => document.getElementById('navigator').getAttribute('data-page') === '1');
    assert.deepEqual((await rows()).filter((x) => x[1] === 'true').map((x) => x[0]), ['/photos/p01.png', '/photos/p04.png', '/photos/p07.png']);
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
      assert.ok((await rows()).every((x) => x[1] === 'true'), 'the page shown is redrawn with the selection');
    }
    const calls = (await env.calls()).filter((c) => c[0] === 'select_all_update').slice(-2);
    assert.deepEqual(calls.map((c) => c[1]), [{ isselected: 0, isdone: 2 }, { isselected: 1, isdone: 2 }]);
  });

  await t.test('the credit estimate follows the method', async () => {
    await page.click('#unselectall');
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    await page.evaluate(async () => {
      for (let i = 0; i < 7; i++) await window.selectSingleUpdate(`/photos/p${String(i).padStart(2, '0')}.png`, 1);
    });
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
    await page.click('#unselectall');
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    assert.deepEqual(await counters(), ['0', '0']);
    assert.deepEqual(await page.evaluate(() => window.__draws[window.__draws.length - 1]), [2, 2, 10]);
    assert.ok((await rows()).every((x) => x[1] === 'false' && x[2] === ''));
    assert.deepEqual(await selectedPaths(), []);
  });

  await t.test('a count that cannot be read leaves the counters', async () => {
    await page.evaluate(() => { window.__fake.countFails = true; });
    const before = await counters();
    const answer = await page.evaluate(() => window.getSelectedFilesNumber());
    assert.notEqual(typeof answer, 'number');
    assert.deepEqual(await counters(), before);
  });
});
