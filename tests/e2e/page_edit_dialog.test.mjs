// The edit dialog on real images whose markers were written beforehand: its three layouts,
// the counters, Save with the keyword cleaning (read back with exiftool and from the
// catalogue), enhanced rows, the two failure displays and Cancel.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openGenerationPage, eventually, waitForBox, dismissBox, shownBox, exiftoolRead } from './page_generation_fixtures.mjs';
import { stamp, marker } from './page_folder_fixtures.mjs';

const HELP = { label: 'View Solution', url: 'https://vornak.com/fix-write-permission.html' };
const P = '#single_image_edit_panel_';

const MARKERS = {
  'n1.jpg': marker(0, { title_en: 'Old title', description_en: 'Old «description»', keywords_en: 'a,b,,c', message: '' }),
  'n2.jpg': marker(0, {
    title_en: 'Chosen', description_en: 'D', keywords_en: ['sky', 'sea'], message: '',
    adobe_category: 'Food', shutterstock_category: 'Nature',
  }),
  'n3.jpg': marker(0, { title_en: 'Odd', description_en: 'D', keywords_en: ['x'], message: '', adobe_category: 'Not a category' }),
  'g1.jpg': marker(1, { title_en: 'Getty T', description_en: 'Getty D', keywords_en: ['g1', 'g2'] }),
  'p1.jpg': marker(2, { prompt1: 'first', prompt2: 'second', prompt3: 'third', prompt4: 'fourth', prompt5: 'fifth' }),
};

test('edit dialog', async (t) => {
  const ui = await openGenerationPage(t);
  const { page, host } = ui;
  // e3 and e4 get their results from the enhanced methods below (an import files every
  // done row under the plain method its flags give).
  const names = [...Object.keys(MARKERS), 'e3.jpg', 'e4.jpg', 'u1.jpg'];
  const { files } = await ui.openImages(null, 0, {
    names,
    size: [600, 400],
    prepare: (list) => list.forEach((file, i) => {
      if (MARKERS[names[i]]) stamp(file, { marker: MARKERS[names[i]] });
    }),
  });
  const fileOf = (name) => files[names.indexOf(name)];
  await page.waitForFunction((n) => document.querySelectorAll('#iptcList tr.iptcitem').length === n, names.length);

  const clickEdit = (name) => page.evaluate((n) => {
    const tr = Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).find((r) => r.getAttribute('data-filename') === n);
    tr.querySelector('#detailmodify').click();
  }, name);
  const openEdit = async (name) => {
    await clickEdit(name);
    await page.waitForFunction((f) => document.getElementById('single_image_edit_panel').style.display !== 'none' &&
      document.getElementById('single_filepath').value === f, fileOf(name));
  };
  const dialog = () => page.evaluate((prefix) => {
    const value = (id) => document.querySelector(prefix + id).value;
    const text = (id) => document.querySelector(prefix + id).textContent;
    const shown = (selector) => getComputedStyle(document.querySelector(selector)).display !== 'none';
    const select = (id) => {
      const s = document.querySelector(prefix + id);
      return s.selectedIndex < 0 ? null : s.options[s.selectedIndex].textContent;
    };
    return {
      method: value('method'),
      title: value('title_en'),
      description: value('description_en'),
      keywords: value('keywords_en'),
      counts: [text('title_en_length'), text('description_en_length'), text('keywords_en_length')],
      categories: [select('Adobe_category'), select('Shutterstock_category')],
      keywordPanel: shown('#single_image_edit_panel .panel-content[data-iskeywords="1"]'),
      promptPanel: shown('#single_image_edit_panel .panel-content[data-iskeywords="0"]'),
      categoryPair: shown('#single_image_edit_panel .input-group-two-columns[data-isgetty="0"]'),
      heights: [document.querySelector(prefix + 'description_en').style.height,
        document.querySelector(prefix + 'keywords_en').style.height],
      prompts: [1, 2, 3, 4, 5].map((i) => value('prompt' + i)),
      preview: (document.querySelector(prefix + 'preview img') || {}).src || null,
      preview2: (document.querySelector(prefix + 'preview_2 img') || {}).src || null,
      bodyOverflow: document.body.style.overflow,
    };
  }, P);
  const cancel = async (button = 'close_01') => {
    await page.click(P + button);
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display === 'none');
  };
  const lastSave = async () => (await host.invocations()).filter((c) => c.command === 'save_single_image').pop();
  const readBack = (name) => {
    const [entry] = exiftoolRead([fileOf(name)]);
    return { ...entry, marker: JSON.parse(entry.UserComment) };
  };
  const rowTitle = (name) => page.evaluate((n) => {
    const tr = Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).find((r) => r.getAttribute('data-filename') === n);
    const p = tr && tr.querySelector('#tdtitle p');
    return p ? p.getAttribute('title') : null;
  }, name);

  await t.test('the three layouts, the counters and Cancel', async () => {
    await openEdit('n1.jpg');
    let shown = await dialog();
    assert.equal(shown.method, '0');
    assert.deepEqual([shown.title, shown.description, shown.keywords], ['Old title', 'Old «description»', 'a,b,,c']);
    assert.deepEqual(shown.counts, ['9', '17', '4']);
    assert.deepEqual(shown.categories, ['None', 'None']);
    assert.deepEqual([shown.keywordPanel, shown.categoryPair, shown.promptPanel], [true, true, false]);
    assert.equal(shown.preview, host.imageUrl(fileOf('n1.jpg')));
    assert.equal(shown.bodyOverflow, 'hidden');
    assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#iptcList tr.iptcitem'))
      .filter((tr) => tr.style.color === 'red').map((tr) => tr.getAttribute('data-filename')).join()), 'n1.jpg');
    await page.fill(P + 'keywords_en', 'a,b,,c');
    await page.fill(P + 'title_en', 'Four');
    assert.deepEqual((await dialog()).counts, ['4', '17', '3']);
    // UTF-16 code units, as the row and the CSV panel count: an emoji counts 2.
    await page.fill(P + 'title_en', '\u{1F305} Sunset');
    assert.equal((await dialog()).counts[0], '9');
    await cancel();
    shown = await dialog();
    assert.equal(shown.bodyOverflow, '');
    assert.deepEqual(await page.evaluate(() => ['single_image_edit_panel_method', 'single_filepath', 'single_filename',
      'single_image_edit_panel_index'].map((id) => document.getElementById(id).value)), ['', '', '', '']);

    await openEdit('n2.jpg');
    assert.deepEqual((await dialog()).categories, ['Food', 'Nature']);
    await cancel();
    await openEdit('n3.jpg');
    assert.deepEqual((await dialog()).categories, [null, 'None']);
    await cancel();

    await openEdit('g1.jpg');
    shown = await dialog();
    assert.deepEqual([shown.keywordPanel, shown.categoryPair, shown.promptPanel], [true, false, false]);
    assert.deepEqual(shown.heights, ['20vh', '45vh']);
    assert.deepEqual(shown.counts, ['7', '7', '2']);
    await cancel();
    // Back to a normal layout: heights follow the text again.
    await openEdit('n2.jpg');
    assert.ok((await dialog()).heights.every((h) => /^[\d.]+px$/.test(h)), (await dialog()).heights.join());
    await cancel();

    await openEdit('p1.jpg');
    shown = await dialog();
    assert.deepEqual([shown.keywordPanel, shown.promptPanel], [false, true]);
    assert.deepEqual(shown.prompts, ['first', 'second', 'third', 'fourth', 'fifth'].map((p) => p + ' --ar 600:400'));
    assert.equal(shown.preview2, host.imageUrl(fileOf('p1.jpg')));
    assert.equal(await page.isVisible(P + 'save'), false);
    await cancel('close_2');

    await host.reset();
    await clickEdit('u1.jpg');
    assert.equal((await waitForBox(page, 'Notice')).body, 'No keywords yet, please get keywords first');
    await dismissBox(page);
    assert.equal((await host.invocations()).some((c) => c.command === 'get_data_to_edit'), false);
    assert.equal(await page.evaluate(() => document.getElementById('single_image_edit_panel').style.display), 'none');
  });

  await t.test('Save in the normal layout: cleaned keywords, both categories, the row redrawn, no message', async () => {
    await openEdit('n1.jpg');
    await page.fill(P + 'title_en', 'New title');
    await page.fill(P + 'description_en', 'New description');
    await page.fill(P + 'keywords_en', 'sunset\uFF0Cbeach, , sea,,sky ');
    await page.selectOption(P + 'Adobe_category', 'Travel');
    await page.selectOption(P + 'Shutterstock_category', 'Parks/Outdoor');
    await page.click(P + 'save');
    await page.waitForFunction((n) => {
      const tr = Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).find((r) => r.getAttribute('data-filename') === n);
      const p = tr && tr.querySelector('#tdtitle p');
      return p && p.getAttribute('title') === 'New title';
    }, 'n1.jpg');
    assert.equal(await shownBox(page), null);
    assert.notEqual(await page.evaluate(() => document.getElementById('single_image_edit_panel').style.display), 'none');

    const call = await lastSave();
    assert.equal(call.args.method, 0);
    assert.equal(call.args.filePath, fileOf('n1.jpg'));
    const data = call.args.jsonData;
    assert.deepEqual(data.keywords, ['sunset', 'beach', 'sea', 'sky']);
    assert.deepEqual([data.title, data.description, data.adobe_category, data.shutterstock_category],
      ['New title', 'New description', 'Travel', 'Parks/Outdoor']);
    assert.deepEqual([data.isdone, data.iskeywords, data.isgetty, data.method, data.termforgebox], [1, 1, 0, 0, 'Vornak']);
    assert.deepEqual(Object.keys(JSON.parse(data.usercomment)), ['termforgebox', 'title', 'description', 'keywords',
      'shutterstock_category', 'adobe_category', 'isdone', 'iskeywords', 'isgetty', 'method']);

    const read = readBack('n1.jpg');
    assert.equal(read.Title, 'New title');
    assert.deepEqual(read.Subject, ['sunset', 'beach', 'sea', 'sky']);
    assert.equal(read.marker.adobe_category, 'Travel');
    assert.equal(read.marker.shutterstock_category, 'Parks/Outdoor');
    assert.equal(read.marker.method, 0);
    const row = (await host.invoke('get_data_to_edit', { filepath: fileOf('n1.jpg') })).ok;
    assert.equal(row.keywords, 'sunset,beach,sea,sky');
    assert.equal(JSON.parse(row.usercomment).adobe_category, 'Travel');

    await cancel();
    await openEdit('n1.jpg');
    const shown = await dialog();
    assert.deepEqual(shown.categories, ['Travel', 'Parks/Outdoor']);
    assert.deepEqual([shown.keywords, shown.counts[2]], ['sunset,beach,sea,sky', '4']);
    await cancel();

    // No category chosen: null in the payload, no category key in the stored marker.
    await openEdit('n3.jpg');
    await page.click(P + 'save');
    const saved = await eventually(async () => {
      const c = await lastSave();
      return c && c.args.filePath === fileOf('n3.jpg') ? c : null;
    }, 'the save of n3.jpg');
    assert.equal(saved.args.jsonData.adobe_category, null);
    assert.equal(saved.args.jsonData.shutterstock_category, null);
    await page.waitForFunction(() => {
      const tr = Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).find((r) => r.getAttribute('data-filename') === 'n3.jpg');
      return tr && tr.style.color === '';
    });
    const stored = readBack('n3.jpg').marker;
    assert.equal('adobe_category' in stored || 'shutterstock_category' in stored, false);
    await cancel();
  });

  await t.test('Save in the getty layout and for enhanced rows, each with its own method code', async () => {
    for (const [name, code] of [['e3.jpg', 3], ['e4.jpg', 4]]) {
      assert.equal(await page.evaluate(([f, c]) => window.getimagemetadata(f, c), [fileOf(name), code]), true);
    }
    for (const [name, code, getty] of [['g1.jpg', 1, 1], ['e3.jpg', 3, 0], ['e4.jpg', 4, 1]]) {
      await openEdit(name);
      await page.fill(P + 'title_en', 'Edited ' + name);
      await page.click(P + 'save');
      await page.waitForFunction((n) => {
        const tr = Array.from(document.querySelectorAll('#iptcList tr.iptcitem')).find((r) => r.getAttribute('data-filename') === n);
        const p = tr && tr.querySelector('#tdtitle p');
        return p && p.getAttribute('title') === 'Edited ' + n;
      }, name);
      const call = await lastSave();
      assert.equal(call.args.method, code);
      assert.equal(call.args.jsonData.isgetty, getty);
      assert.equal(call.args.jsonData.method, code);
      assert.equal('adobe_category' in call.args.jsonData, !getty);
      const read = readBack(name);
      assert.equal(read.Title, 'Edited ' + name);
      assert.equal(read.marker.method, code);
      assert.equal(read.marker.isgetty, getty);
      // The generated categories were shown and are saved again; getty has none.
      assert.equal(read.marker.adobe_category, getty ? undefined : 'Landscapes');
      assert.equal(read.marker.shutterstock_category, getty ? undefined : 'Nature');
      await cancel();
    }
    assert.equal(await shownBox(page), null);
  });

  await t.test('failed saves: the write-permission help, or Save Failed; the dialog stays open', async () => {
    await openEdit('n2.jpg');
    fs.chmodSync(fileOf('n2.jpg'), 0o444);
    await page.click(P + 'save');
    const box = await waitForBox(page, 'Write Permission Error');
    assert.match(box.body, /^Failed to save file\.\nerror\n.*Failed to write metadata.*\n\nClick the link below to view the solution\.$/s);
    assert.deepEqual(box.link, HELP);
    await dismissBox(page);
    assert.notEqual(await page.evaluate(() => document.getElementById('single_image_edit_panel').style.display), 'none');
    assert.equal(readBack('n2.jpg').marker.title_en, 'Chosen');
    await cancel();

    await openEdit('g1.jpg');
    fs.rmSync(fileOf('g1.jpg'));
    await page.click(P + 'save');
    assert.equal((await waitForBox(page, 'Save Failed')).body, 'Save failed, please retry.\nerror');
    await dismissBox(page);
    assert.notEqual(await page.evaluate(() => document.getElementById('single_image_edit_panel').style.display), 'none');
    await cancel();

    // The catalogue no longer knows the row: nothing opens.
    await host.invoke('drop_table', {});
    await clickEdit('n1.jpg');
    assert.equal((await waitForBox(page, 'Notice')).body, 'Cannot get file data, please retry');
    await dismissBox(page);
    assert.equal(await page.evaluate(() => document.getElementById('single_image_edit_panel').style.display), 'none');
  });
});
