// Text that fits its box: the edit dialog's text areas grow with their text up to their
// maximum and scroll beyond it, and a file name of spaces only keeps its spaces in the row.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openGenerationPage } from './page_generation_fixtures.mjs';
import { stamp, marker } from './page_folder_fixtures.mjs';

const TITLE_151 = 'A quiet harbour at sunrise with fishing boats resting on calm water, gulls circling above ' +
  'the old stone pier and the lighthouse glowing on the far hill';
const KEYWORDS_80 = Array.from({ length: 80 }, (_, i) => 'keyword number ' + (i + 1));

test('text fits its boxes', async (t) => {
  const ui = await openGenerationPage(t);
  const { page } = ui;
  assert.equal(TITLE_151.length, 151);
  const names = ['     .jpg', 'long.jpg', 'short.jpg'];
  await ui.openImages(null, 0, {
    names,
    prepare: (files) => {
      stamp(files[1], { marker: marker(0, { title_en: TITLE_151, description_en: 'A short description.', keywords_en: KEYWORDS_80 }) });
      stamp(files[2], { marker: marker(0, { title_en: 'Short', description_en: 'D', keywords_en: ['k'] }) });
    },
  });

  await t.test('a file name of spaces only keeps its spaces', async () => {
    const cell = await page.evaluate(() => {
      const row = [...document.querySelectorAll('#iptcList tr.iptcitem')].find((r) => r.dataset.filename === '     .jpg');
      const text = row.querySelector('#tdfilename .filename-text');
      const plain = document.createElement('span');
      plain.textContent = '.jpg';
      text.parentElement.appendChild(plain);
      const widths = [text.getBoundingClientRect().width, plain.getBoundingClientRect().width];
      plain.remove();
      const range = document.createRange();
      range.selectNodeContents(text);
      return { shown: text.innerText, title: row.querySelector('#tdfilename').title, textWidth: range.getBoundingClientRect().width, plain: widths[1] };
    });
    assert.equal(cell.shown, '     .jpg');
    assert.equal(cell.title, '     .jpg');
    assert.ok(cell.textWidth > cell.plain + 8, JSON.stringify(cell));
  });

  const openEdit = async (name) => {
    await page.evaluate((n) => {
      const row = [...document.querySelectorAll('#iptcList tr.iptcitem')].find((r) => r.dataset.filename === n);
      row.querySelector('#detailmodify').click();
    }, name);
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display !== 'none' &&
      document.getElementById('single_image_edit_panel_title_en').value !== '');
  };
  const areas = () => page.evaluate(() => Object.fromEntries(['title_en', 'description_en', 'keywords_en'].map((id) => {
    const area = document.getElementById('single_image_edit_panel_' + id);
    const style = getComputedStyle(area);
    return [id, { height: area.getBoundingClientRect().height, client: area.clientHeight, scroll: area.scrollHeight,
      max: parseFloat(style.maxHeight), overflowY: style.overflowY, lineHeight: parseFloat(style.lineHeight) }];
  })));
  const close = async () => {
    await page.click('#single_image_edit_panel_close_01');
    await page.waitForFunction(() => document.getElementById('single_image_edit_panel').style.display === 'none');
  };

  await t.test('text areas grow with their text up to a maximum, then scroll', async () => {
    await openEdit('short.jpg');
    const short = await areas();
    await close();

    await openEdit('long.jpg');
    const long = await areas();
    // The whole title shows; a box never gets smaller than the short one's.
    assert.ok(long.title_en.scroll <= long.title_en.client + 1, JSON.stringify(long.title_en));
    assert.ok(long.title_en.height >= short.title_en.height, JSON.stringify([long.title_en, short.title_en]));
    // 80 keywords are more than the maximum: the box stops there and scrolls.
    assert.ok(Math.abs(long.keywords_en.height - long.keywords_en.max) < 1, JSON.stringify(long.keywords_en));
    assert.ok(long.keywords_en.scroll > long.keywords_en.client, JSON.stringify(long.keywords_en));
    assert.equal(long.keywords_en.overflowY, 'auto');

    // Typing grows and shrinks the box.
    await page.fill('#single_image_edit_panel_title_en', TITLE_151 + ' ' + TITLE_151);
    const grown = (await areas()).title_en;
    assert.ok(grown.height > long.title_en.height + grown.lineHeight - 1, JSON.stringify([grown, long.title_en]));
    assert.ok(grown.scroll <= grown.client + 1, JSON.stringify(grown));
    await page.fill('#single_image_edit_panel_title_en', 'Short');
    assert.equal((await areas()).title_en.height, short.title_en.height);
    await close();
  });
});
