// Mode switches and the method code, filter and page-size changes, the pager and the user menu.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openWithFake } from './page_auth_fake.mjs';

// 23 files; every third one done.
const FILES = Array.from({ length: 23 }, (_, i) => ({ filepath: `/photos/img${String(i).padStart(2, '0')}.jpg`, isdone: i % 3 === 0 ? 1 : 0, isselected: 0 }));

function state(page) {
  return page.evaluate(() => ({
    modes: ['keywordsorprompt2', 'gettyornormal2', 'keywordsortingenhance2'].map((id) => {
      const s = document.getElementById(id);
      const labels = [...s.querySelectorAll('.switch-label')];
      return [labels.findIndex((l) => l.classList.contains('active')), s.classList.contains('checked') ? 1 : 0,
        document.getElementById(id.replace(/2$/, '')).value];
    }),
    enhanceDisabled: document.getElementById('keywordsortingenhance2').classList.contains('disabled'),
    method: document.getElementById('method').value,
    batch: document.getElementById('getkeywords_batch').textContent,
  }));
}

test('mode switches and the method code', async (t) => {
  const env = await openWithFake({ files: FILES.map((f) => ({ ...f })) });
  const { page } = env;
  t.after(() => env.close());
  await page.waitForFunction(() => getComputedStyle(document.getElementById('loading')).display === 'none');
  await page.evaluate(() => { document.getElementById('login').style.display = 'none'; });

  const s0 = await state(page);
  assert.deepEqual(s0.modes, [[0, 0, '1'], [0, 0, '0'], [0, 0, '0']]);
  assert.deepEqual([s0.method, s0.batch, s0.enhanceDisabled], ['0', 'Write Keywords', false]);

  const click = async (id) => {
    const before = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === 'get_selected_files_number').length);
    await page.click('#' + id);
    return before;
  };
  const methodAfter = async (id, expected) => {
    await click(id);
    await page.waitForFunction((m) => document.getElementById('method').value === m, expected, { timeout: 30000 });
    return state(page);
  };

  await t.test('Getty, Enhanced and back give 1, 4, 3, 0', async () => {
    assert.equal((await methodAfter('gettyornormal2', '1')).modes[1][2], '1');
    assert.equal((await methodAfter('keywordsortingenhance2', '4')).modes[2][2], '1');
    await methodAfter('gettyornormal2', '3');
    const s = await methodAfter('keywordsortingenhance2', '0');
    assert.equal(s.batch, 'Write Keywords', 'only the Keywords/Prompt switch renames the batch button');
  });

  await t.test('Prompt gives 2, makes Enhanced inert and renames the batch button', async () => {
    await methodAfter('keywordsortingenhance2', '3');
    const s = await methodAfter('keywordsorprompt2', '2');
    assert.deepEqual([s.modes[0], s.enhanceDisabled, s.batch], [[1, 1, '0'], true, 'Generate']);
    await page.dispatchEvent('#keywordsortingenhance2', 'click');
    await page.waitForTimeout(100);
    assert.deepEqual((await state(page)).modes[2], [1, 1, '1'], 'Enhanced ignores clicks while Prompt is chosen');
    const moved = await methodAfter('gettyornormal2', '2');
    assert.deepEqual(moved.modes[1], [1, 1, '1'], 'Normal/Getty still moves; the code stays 2');
    const left = await methodAfter('keywordsorprompt2', '4');
    assert.deepEqual([left.enhanceDisabled, left.batch], [false, 'Generate']);
  });

  await t.test('the Normal/Getty switch refreshes the count twice', async () => {
    const count = () => page.evaluate(() => window.__fake.calls.filter((c) => c[0] === 'get_selected_files_number').length);
    const before = await count();
    await methodAfter('gettyornormal2', '3');
    await page.waitForFunction((b) => window.__fake.calls.filter((c) => c[0] === 'get_selected_files_number').length === b + 2, before);
    const mid = await count();
    await methodAfter('keywordsortingenhance2', '0');
    await page.waitForFunction((b) => window.__fake.calls.filter((c) => c[0] === 'get_selected_files_number').length === b + 1, mid);
  });
});

test('filter, page size and pager', async (t) => {
  const env = await openWithFake({ files: FILES.map((f) => ({ ...f })) }, { drawer: true });
  const { page } = env;
  t.after(() => env.close());
  await page.waitForFunction(() => getComputedStyle(document.getElementById('loading')).display === 'none');
  await page.evaluate(() => { document.getElementById('login').style.display = 'none'; });
  await page.evaluate(() => window.loadfromsqlite(1, 2, 10));

  const lastDraw = () => page.evaluate(() => window.__draws[window.__draws.length - 1]);
  const draws = () => page.evaluate(() => window.__draws.length);
  async function show(target) {
    await page.evaluate((p) => window.loadfromsqlite(p, parseInt(document.getElementById('isdone').value, 10),
      parseInt(document.getElementById('selectpagesize').value, 10)), target);
  }
  async function expectDraw(action, expected) {
    const before = await draws();
    await action();
    if (expected === null) {
      await page.waitForTimeout(150);
      assert.equal(await draws(), before, 'nothing drawn');
    } else {
      await page.waitForFunction((b) => window.__draws.length === b + 1, before, { timeout: 30000 });
      assert.deepEqual(await lastDraw(), expected);
    }
  }

  await t.test('filter Done clears selections on every page and draws page 1', async () => {
    await page.evaluate(() => { for (const i of [1, 12, 22]) window.__fake.files[i].isselected = 1; });
    await show(3);
    await expectDraw(() => page.selectOption('#isdone', '1'), [1, 1, 10]);
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    assert.equal(await page.evaluate(() => window.__fake.files.filter((f) => f.isselected).length), 0);
    const calls = (await env.calls()).map((c) => c[0]);
    const at = calls.lastIndexOf('select_all_update');
    assert.deepEqual((await env.calls())[at], ['select_all_update', { isselected: 0, isdone: 2 }]);
    assert.equal(await page.locator('#iptcList tr.iptcitem').count(), 8);
  });

  await t.test('page size 20 with filter All draws page 1 of 20 rows', async () => {
    await page.selectOption('#isdone', '2');
    await expectDraw(() => page.selectOption('#selectpagesize', '20'), [1, 2, 20]);
    await expectDraw(() => page.selectOption('#selectpagesize', '10'), [1, 2, 10]);
  });

  await t.test('Previous and Next stop at the edges', async () => {
    await show(3);
    await expectDraw(() => page.click('#nextPage'), null);
    await expectDraw(() => page.click('#prevPage'), [2, 2, 10]);
    await show(1);
    await expectDraw(() => page.click('#prevPage'), null);
    await expectDraw(() => page.click('#nextPage'), [2, 2, 10]);
  });

  await t.test('GO: beyond the count draws the last page; empty, 0, -2 and the page shown do nothing', async () => {
    await show(1);
    for (const typed of ['', '0', '-2', '1']) {
      await page.fill('#page', typed);
      await expectDraw(() => page.click('#goPage'), null);
    }
    await page.fill('#page', '7');
    await expectDraw(() => page.click('#goPage'), [3, 2, 10]);
    await page.fill('#page', '2');
    await expectDraw(() => page.click('#goPage'), [2, 2, 10]);
  });

  await t.test('Enter redraws the page shown, clamps to the count and works on every drawing', async () => {
    await show(2);
    await page.fill('#page', '2');
    await expectDraw(() => page.press('#page', 'Enter'), [2, 2, 10]);
    await page.fill('#page', '9');
    await expectDraw(() => page.press('#page', 'Enter'), [3, 2, 10]);
    await page.fill('#page', '');
    await expectDraw(() => page.press('#page', 'Enter'), null);
    await page.fill('#page', '1');
    await expectDraw(() => page.press('#page', 'Tab'), null);
  });

  await t.test('a filter without rows: the pager stays on page 1', async () => {
    await page.evaluate(() => { for (const f of window.__fake.files) f.isdone = 0; });
    await expectDraw(() => page.selectOption('#isdone', '1'), [1, 1, 10]);
    await expectDraw(() => page.click('#nextPage'), null);
    await page.fill('#page', '4');
    await expectDraw(() => page.click('#goPage'), [1, 1, 10]);
  });

  await t.test('user menu: the button toggles it, a click elsewhere closes it', async () => {
    assert.equal(await page.isVisible('#myDropdown'), false);
    await page.click('#myDropdownBtn');
    assert.equal(await page.isVisible('#myDropdown'), true);
    await page.click('#myDropdownBtn');
    assert.equal(await page.isVisible('#myDropdown'), false);
    await page.click('#myDropdownBtn');
    await page.click('#iptcList');
    assert.equal(await page.isVisible('#myDropdown'), false);
  });
});
