// The four row builders, the choice rule and the drawing of a page of the table.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openFolderPage } from './page_folder_fixtures.mjs';

// Builds a row with the page's own choice rule and inserts it into a scratch table;
// answers what the row shows and what its attributes read back.
function drawRow(page, item, index = 1) {
  return page.evaluate(async ([row, i]) => {
    const build = window.chooseRowBuilder(row);
    const markup = await build(i, row);
    const table = document.createElement('table');
    table.id = 'scratch';
    document.getElementById('scratch')?.remove();
    table.innerHTML = markup;
    document.body.appendChild(table);
    const tr = table.querySelector('tr.iptcitem');
    const cell = (id) => tr.querySelector('#' + id);
    const shown = (el) => !!el && el.style.display !== 'none';
    const labels = (id) => [...tr.querySelectorAll(`#${id} p.noclick`)].map((p) => [p.textContent, p.title]);
    return {
      builder: Object.entries({ normal: window.makenormaltr, getty: window.makegettytr, prompt: window.makeprompttr, empty: window.makeemptytr })
        .find(([, f]) => f === build)[0],
      rows: table.querySelectorAll('tr').length,
      attrs: Object.fromEntries(['data-index', 'data-selected', 'data-isdone', 'filename', 'data-filename', 'data-filepath']
        .map((a) => [a, tr.getAttribute(a)])),
      cells: [...tr.children].map((td) => td.id),
      checkbox: [cell('tdcheckbox').querySelector('.tdcheckboxdiv').style.backgroundColor,
        cell('tdcheckbox').querySelectorAll('img').length],
      preview: [tr.querySelector('#preview img').getAttribute('src'), tr.querySelector('#preview img').alt],
      filename: [cell('tdfilename').textContent, cell('tdfilename').title],
      filetype: cell('tdfiletype').textContent,
      errorinfo: [shown(cell('errorinfo')), cell('errorinfo').colSpan, cell('errorinfo').textContent],
      title: cell('tdtitle') && [shown(cell('tdtitlediv')), labels('tdtitlediv'), cell('tdtitle').title],
      description: cell('tddescription') && [shown(cell('tddescriptiondiv')), labels('tddescriptiondiv')],
      keywords: cell('tdkeywords') && [shown(cell('tdkeywordsdiv')), labels('tdkeywordsdiv')],
      prompt: cell('prompt') && [cell('prompt').textContent, cell('prompt').colSpan],
      buttons: [...tr.querySelectorAll('#tdgetkeywords .button-grid > button.modifybutton')]
        .map((b) => [b.id, b.textContent, b.getAttribute('data-filepath'), b.title]),
      // Handlers find a row by comparing data-filepath values.
      found: [...document.querySelectorAll('#scratch tr.iptcitem')]
        .filter((r) => r.getAttribute('data-filepath') === row.filepath).length,
    };
  }, [item, index]);
}

const BASE = { id: 1, file: 'a.jpg', filepath: '/p/a.jpg', filetype: 'JPG', isselected: 0, enorcn: 0 };
const TEXT_CELLS = ['tdcheckbox', 'preview', 'tdfilename', 'tdfiletype', 'errorinfo', 'tdtitle', 'tddescription', 'tdkeywords', 'tdgetkeywords'];
const PROMPT_CELLS = ['tdcheckbox', 'preview', 'tdfilename', 'tdfiletype', 'errorinfo', 'prompt', 'tdgetkeywords'];

test('table rows', async (t) => {
  const { page, host } = await openFolderPage(t);
  const title27 = 'A quiet harbour at sunrise.';
  assert.equal(title27.length, 27);

  await t.test('the choice rule and each builder\'s text cells', async () => {
    // [flags and texts, builder, title labels, description labels, keyword labels]
    const CASES = [
      [{ isdone: 1, iskeywords: 1, isgetty: 0, title: title27, description: 'Boats.', keywords: 'harbour,boat,dawn' }, 'normal',
        [['Title', title27], ['27 letters', '']], [['Description', 'Boats.'], ['6 letters', '']], [['Keywords', 'harbour,boat,dawn'], ['3 words', '']]],
      [{ isdone: '1', iskeywords: '1', isgetty: '1', title: title27, description: '', keywords: 'a,,b' }, 'getty',
        [['Getty Title', title27], ['27 letters', '']], [['Getty Description', ''], ['0 letters', '']], [['Getty Keywords', 'a,,b'], ['3 words', '']]],
      [{ isdone: 1, iskeywords: 1, isgetty: 0, title: null, keywords: '' }, 'normal',
        [['Title', ''], ['0 letters', '']], [['Description', ''], ['0 letters', '']], [['Keywords', ''], ['0 words', '']]],
      // UTF-16 code units: the emoji counts 2.
      [{ isdone: 1, iskeywords: 1, isgetty: 0, title: 'é😀', description: 'x', keywords: 'k' }, 'normal',
        [['Title', 'é😀'], ['3 letters', '']], [['Description', 'x'], ['1 letters', '']], [['Keywords', 'k'], ['1 words', '']]],
    ];
    for (const [flags, builder, title, description, keywords] of CASES) {
      const r = await drawRow(page, { ...BASE, ...flags });
      assert.equal(r.builder, builder, JSON.stringify(flags));
      assert.deepEqual(r.cells, TEXT_CELLS);
      assert.deepEqual(r.title, [true, title, 'Only displayed in image title']);
      assert.deepEqual(r.description, [true, description]);
      assert.deepEqual(r.keywords, [true, keywords]);
      assert.equal(r.attrs['data-isdone'], 'true');
    }
  });

  await t.test('prompt, undone and unfit rows', async () => {
    const prompt = await drawRow(page, { ...BASE, isdone: 1, iskeywords: 0, isgetty: 0, title: 'ignored' });
    assert.equal(prompt.builder, 'prompt');
    assert.deepEqual(prompt.cells, PROMPT_CELLS);
    assert.deepEqual(prompt.prompt, ['Prompt generated', 3]);

    // An undone file shows empty, hidden text boxes even when it carries texts from elsewhere;
    // flags that fit no builder (isgetty 2, iskeywords 5) draw the same empty row.
    for (const flags of [{ isdone: 0, iskeywords: 1, isgetty: 0, title: 'T', keywords: 'a,b' },
      { isdone: 1, iskeywords: 1, isgetty: 2, title: 'T' }, { isdone: 1, iskeywords: 5, isgetty: 0 }]) {
      const r = await drawRow(page, { ...BASE, ...flags });
      assert.equal(r.builder, 'empty', JSON.stringify(flags));
      assert.deepEqual(r.cells, TEXT_CELLS);
      assert.deepEqual(r.title, [false, [], 'Only displayed in image title']);
      assert.deepEqual(r.keywords, [false, []]);
      assert.equal(r.attrs['data-isdone'], flags.isdone === 0 ? 'false' : 'true');
    }
  });

  await t.test('row attributes, selection box, preview, buttons', async () => {
    const r = await drawRow(page, { ...BASE, isdone: 0, isselected: 1 }, 7);
    assert.deepEqual(r.attrs, { 'data-index': '7', 'data-selected': 'true', 'data-isdone': 'false', filename: 'a.jpg', 'data-filename': 'a.jpg', 'data-filepath': '/p/a.jpg' });
    assert.equal(r.checkbox[0], 'rgb(2, 139, 191)');
    assert.deepEqual(r.preview, [host.imageUrl('/p/a.jpg'), 'Preview of a.jpg']);
    assert.deepEqual(r.filename, ['a.jpg', 'a.jpg']);
    assert.equal(r.filetype, 'JPG');
    assert.deepEqual(r.errorinfo, [false, 3, '']);
    assert.deepEqual(r.buttons, [
      ['get-keywords', 'Generate', '/p/a.jpg', 'Get keywords for this file, note that it will deduct credits'],
      ['detailmodify', 'Edit', '/p/a.jpg', 'Edit file details']]);
    const unselected = await drawRow(page, { ...BASE, isdone: '0', isselected: '0' });
    assert.equal(unselected.attrs['data-selected'], 'false');
    assert.deepEqual(unselected.checkbox, ['', 0]);
  });

  await t.test('markup in names, paths and texts is shown literally and reads back exactly', async () => {
    const name = `<b>x&"'.jpg`;
    const filepath = `/p/<img src=x onerror="window.__xss=1">/${name}`;
    const title = `<i>T</i> & "q" 'a'`;
    const r = await drawRow(page, { ...BASE, file: name, filepath, filetype: '<JPG>', isdone: 1, iskeywords: 1, isgetty: 0, title, keywords: '<k>,&' });
    assert.deepEqual(r.filename, [name, name]);
    assert.equal(r.filetype, '<JPG>');
    assert.equal(r.attrs['data-filepath'], filepath);
    assert.equal(r.attrs.filename, name);
    assert.deepEqual(r.title[1], [['Title', title], [title.length + ' letters', '']]);
    assert.deepEqual(r.keywords[1], [['Keywords', '<k>,&'], ['2 words', '']]);
    assert.deepEqual(r.buttons.map((b) => b[2]), [filepath, filepath]);
    assert.equal(r.found, 1);
    assert.equal(r.rows, 1);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#scratch b, #scratch i').length), 0);
  });

  await t.test('an empty catalogue draws the header and a pager of page 1 of 0', async () => {
    assert.equal(await page.evaluate(() => window.loadfromsqlite('1', '2', '10')), true);
    const table = await page.evaluate(() => ({
      heads: [...document.querySelectorAll('#iptcList > thead')].map((h) => h.id),
      headers: [...document.querySelectorAll('#thead th')].map((th) => [th.textContent, th.style.width]),
      rows: document.querySelectorAll('#iptcList tr.iptcitem').length,
      nav: (() => {
        const n = document.getElementById('navigator');
        return [n.className, n.dataset.totalpage, n.dataset.page, n.closest('td').colSpan, n.textContent.replace(/\s+/g, ' ').trim(),
          document.getElementById('page').value, [...n.querySelectorAll('.navbtn')].map((b) => b.id)];
      })(),
      filtered: document.getElementById('currentfilter').textContent,
    }));
    assert.deepEqual(table.heads, ['thead', '']);
    assert.deepEqual(table.headers, [['Select', '80px'], ['Preview', ''], ['Filename', ''], ['Type', '80px'],
      ['Title', '100px'], ['Description', '100px'], ['Keywords', '100px'], ['Action', '']]);
    assert.equal(table.rows, 0);
    assert.deepEqual(table.nav, ['navigator', '0', '1', 8, 'Previous / 0 GO Next', '1', ['prevPage', 'goPage', 'nextPage']]);
    assert.equal(table.filtered, '0');
  });

  await t.test('a failed drawing leaves the table as it was and resolves false', async () => {
    const before = await page.evaluate(() => document.getElementById('iptcList').innerHTML);
    // A page size outside the 32-bit range is refused by the command channel.
    assert.equal(await page.evaluate(() => window.loadfromsqlite(1, 2, 2 ** 40)), false);
    assert.equal(await page.evaluate(() => document.getElementById('iptcList').innerHTML), before);
  });
});
