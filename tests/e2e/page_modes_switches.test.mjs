// Mode switches and the method code, filter and page-size changes, the pager and the user menu.
// The page draws its own table from the real catalogue of a folder of real images.
import test from 'node:test';
import assert from 'node:assert/strict';
import { eventually } from './page_generation_fixtures.mjs';
import { openFolderPage, requireFolderCommands, openFolder, makeImage, stamp, marker, tempFolder, rmrf, path, fs } from './page_folder_fixtures.mjs';

// Makes `folder` with `count` images img00.jpg...; those whose index passes `done` carry the
// marker of a finished image. Returns the names in the catalogue's order and the done flags.
function makeFolder(folder, count, done) {
  fs.mkdirSync(folder);
  const files = [];
  for (let i = 0; i < count; i++) {
    const name = `img${String(i).padStart(2, '0')}.jpg`;
    const file = makeImage(path.join(folder, name), 48, 32);
    if (done(i)) stamp(file, { marker: marker(0, { title_en: 'T' + i, description_en: 'D' + i, keywords_en: ['k'] }) });
    files.push({ name, path: file, done: done(i) });
  }
  return files;
}

// Commands named `name` that reached the host after the first `start` ones.
async function callsSince(host, start, name) {
  return (await host.invocations()).slice(start).filter((c) => c.command === name);
}

// Resolves once every command the page sent before it has reached the host: the bridge sends
// commands over one socket, and the host logs each as it arrives.
function commandsArrived(page) {
  return page.evaluate(() => window.electronAPI.getselectedfilepaths());
}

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
  const { page, host } = await openFolderPage(t);
  await requireFolderCommands(host);
  const root = tempFolder('tfb-modes-');
  t.after(() => rmrf(root));
  const files = makeFolder(path.join(root, 'images'), 3, (i) => i === 0);
  await openFolder(page, host, path.join(root, 'images'));

  const s0 = await state(page);
  assert.deepEqual(s0.modes, [[0, 0, '1'], [0, 0, '0'], [0, 0, '0']]);
  assert.deepEqual([s0.method, s0.batch, s0.enhanceDisabled], ['0', 'Write Keywords', false]);

  const methodAfter = async (id, expected) => {
    await page.click('#' + id);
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
    // A handler that acts moves the switch before its first await, so the state right after
    // the dispatch shows whether it acted; nor does it ask for a count.
    const start = (await host.invocations()).length;
    await page.dispatchEvent('#keywordsortingenhance2', 'click');
    assert.deepEqual((await state(page)).modes[2], [1, 1, '1'], 'Enhanced ignores clicks while Prompt is chosen');
    await commandsArrived(page);
    assert.deepEqual(await callsSince(host, start, 'get_selected_files_number'), []);
    const moved = await methodAfter('gettyornormal2', '2');
    assert.deepEqual(moved.modes[1], [1, 1, '1'], 'Normal/Getty still moves; the code stays 2');
    const left = await methodAfter('keywordsorprompt2', '4');
    assert.deepEqual([left.enhanceDisabled, left.batch], [false, 'Generate']);
  });

  await t.test('the Normal/Getty switch refreshes the count twice', async () => {
    // Each refresh reads the real count: one of the three images is selected.
    await host.invoke('select_single_update', { filepath: files[1].path, isselected: 1 });
    // The refreshes since `start`, once `expected` of them have come and the page has sent
    // everything else it was going to.
    const counted = async (start, expected) => {
      await eventually(async () => (await callsSince(host, start, 'get_selected_files_number')).length >= expected,
        'the count refreshes');
      await commandsArrived(page);
      return (await callsSince(host, start, 'get_selected_files_number')).length;
    };
    let start = (await host.invocations()).length;
    await methodAfter('gettyornormal2', '3');
    assert.equal(await counted(start, 2), 2);
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '1' &&
      document.getElementById('totalfee').textContent === '2');
    start = (await host.invocations()).length;
    await methodAfter('keywordsortingenhance2', '0');
    assert.equal(await counted(start, 1), 1);
    await page.waitForFunction(() => document.getElementById('totalfee').textContent === '1');
  });
});

test('filter, page size and pager', async (t) => {
  const { page, host } = await openFolderPage(t);
  await requireFolderCommands(host);
  const root = tempFolder('tfb-pager-');
  t.after(() => rmrf(root));
  // 23 images; every third one done: 8 done, 15 undone, three pages of 10.
  let files = makeFolder(path.join(root, 'images'), 23, (i) => i % 3 === 0);
  await openFolder(page, host, path.join(root, 'images'));

  // The names a drawing of page `p` with this filter and page size shows.
  const expectedNames = (p, isdone, pagesize) => files
    .filter((f) => isdone === 2 || f.done === (isdone === 1))
    .slice((p - 1) * pagesize, p * pagesize)
    .map((f) => f.name);
  const drawn = () => page.evaluate(() => {
    const navigator = document.getElementById('navigator');
    return {
      page: navigator.getAttribute('data-page'),
      names: [...document.querySelectorAll('#iptcList tr.iptcitem')].map((r) => r.getAttribute('data-filename')),
    };
  });
  async function show(target) {
    await page.evaluate((p) => window.loadfromsqlite(p, parseInt(document.getElementById('isdone').value, 10),
      parseInt(document.getElementById('selectpagesize').value, 10)), target);
  }
  // Runs `action`, then checks that it drew the table once with [page, isdone, pagesize], or not
  // at all (null). The pager shown before is tagged: a drawing replaces it.
  async function expectDraw(action, expected) {
    const start = (await host.invocations()).length;
    await page.evaluate(() => document.getElementById('navigator').setAttribute('data-stale', ''));
    await action();
    if (expected === null) {
      await commandsArrived(page);
      assert.deepEqual(await callsSince(host, start, 'load_from_sqlite'), [], 'nothing drawn');
      assert.equal(await page.evaluate(() => document.getElementById('navigator').hasAttribute('data-stale')), true);
      return;
    }
    const [p, isdone, pagesize] = expected;
    await page.waitForFunction(() => !document.getElementById('navigator').hasAttribute('data-stale'), null, { timeout: 30000 });
    await commandsArrived(page);
    assert.deepEqual((await callsSince(host, start, 'load_from_sqlite')).map((c) => c.args), [{ page: p, isdone, pagesize }]);
    assert.deepEqual(await drawn(), { page: String(p), names: expectedNames(p, isdone, pagesize) });
  }
  const selectedPaths = async () => (await host.invoke('get_selected_file_paths', {})).ok;

  await t.test('filter Done clears selections on every page and draws page 1', async () => {
    for (const i of [1, 12, 22]) await host.invoke('select_single_update', { filepath: files[i].path, isselected: 1 });
    assert.equal((await selectedPaths()).length, 3);
    await show(3);
    const start = (await host.invocations()).length;
    await expectDraw(() => page.selectOption('#isdone', '1'), [1, 1, 10]);
    await page.waitForFunction(() => document.getElementById('selectnumber').textContent === '0');
    assert.deepEqual(await selectedPaths(), []);
    assert.deepEqual((await callsSince(host, start, 'select_all_update')).map((c) => c.args), [{ isselected: 0, isdone: 2 }]);
    assert.equal(await page.locator('#iptcList tr.iptcitem').count(), 8);
    assert.equal(await page.evaluate(() => document.getElementById('currentfilter').textContent), '8');
  });

  await t.test('page size 20 with filter All draws page 1 of 20 rows', async () => {
    await expectDraw(() => page.selectOption('#isdone', '2'), [1, 2, 10]);
    await expectDraw(() => page.selectOption('#selectpagesize', '20'), [1, 2, 20]);
    assert.equal(await page.locator('#iptcList tr.iptcitem').count(), 20);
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
    // A folder in which no image is done.
    files = makeFolder(path.join(root, 'undone'), 4, () => false);
    await openFolder(page, host, path.join(root, 'undone'));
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
    // The table's Filename heading: a point that does nothing else.
    await page.click('#thead th:nth-child(3)');
    assert.equal(await page.isVisible('#myDropdown'), false);
  });
});
