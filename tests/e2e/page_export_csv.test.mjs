// CSV export panel: the five layouts written through the save dialog, compared byte for byte
// with the expected files; cancel, write failure, and closing the panel.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openFolderPage, requireFolderCommands, openFolder, makeImage, stamp, marker, tempFolder, rmrf, path, fs } from './page_folder_fixtures.mjs';

const d150 = 'd'.repeat(150);
const e200 = 'e'.repeat(200);
const f201 = 'f'.repeat(201);

// [file, marker]; images are 60 x 40.
const FILES = [
  ['n1.jpg', marker(0, { title_en: 'Title one', description_en: d150, keywords_en: ['sky', 'sea'], message: '', adobe_category: 'Food', shutterstock_category: 'Nature' })],
  ['N2.jpg', marker(3, { title_en: 'Title, two', description_en: e200, keywords_en: ['a'], message: '' })],
  ['n3.jpg', marker(0, { title_en: 'Title "three"', description_en: f201, keywords_en: [], message: '', adobe_category: 'Unknown' })],
  ['g1.jpg', marker(1, { title_en: 'Getty T', description_en: 'Getty D', keywords_en: ['g1', 'g2'] })],
  // A marker written elsewhere, without the _en keys.
  ['g2.jpg', marker(4, { title: 'Old', description: 'OldD', keywords: ['o1', 'o2'] })],
  ['p1.jpg', marker(2, { prompt1: 'A cat, sleeping', prompt2: 'two', prompt3: 'three', prompt4: 'four', prompt5: 'five' })],
];

const GOLDEN = {
  Vornak_all: 'adobe_category,description,filename,keywords,shutterstock_category,title\n' +
    `Food,${d150},n1.jpg,"sky,sea",Nature,Title one\n` +
    `,${e200},N2.jpg,a,,"Title, two"\n` +
    `Unknown,${f201},n3.jpg,,,"Title ""three"""\n`,
  AdobeStock: 'Category,Filename,Keywords,Releases,Title\n' +
    `7,n1.jpg,"sky,sea",,${d150}\n` +
    `8,N2.jpg,a,,${e200}\n` +
    '8,n3.jpg,,,"Title ""three"""\n',
  ShutterStock: 'Categories,Description,Editorial,Filename,Keywords,Mature content,illustration\n' +
    `Nature,${d150},no,n1.jpg,"""sky,sea""",no,no\n` +
    `,${e200},no,N2.jpg,"""a""",no,no\n` +
    ',"Title ""three""",no,n3.jpg,"""""",no,no\n',
  Getty: 'brief code,country,created date,description,file name,keywords,title\n' +
    ',,,Getty D,g1.jpg,"g1,g2",Getty T\n' +
    ',,,OldD,g2.jpg,"o1,o2",Old\n',
  Prompt: 'MJ_prompt,file name,prompt\n' +
    '"A cat, sleeping --ar 60:40",p1.jpg,"A cat, sleeping"\n' +
    'two --ar 60:40,p1.jpg,two\nthree --ar 60:40,p1.jpg,three\nfour --ar 60:40,p1.jpg,four\nfive --ar 60:40,p1.jpg,five\n',
};

// [button, stock name]
const BUTTONS = [
  ['export2sheet_all', 'Vornak_all'], ['export2adobe_csv', 'AdobeStock'], ['export2shutterstock_csv', 'ShutterStock'],
  ['export2getty', 'Getty'], ['export2prompt', 'Prompt'],
];

async function waitFor(test, timeout = 30000) {
  const started = Date.now();
  while (!test()) {
    if (Date.now() - started > timeout) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 25));
  }
}

test('CSV export panel', async (t) => {
  const { page, host } = await openFolderPage(t);
  await requireFolderCommands(host);
  const root = tempFolder('tfb-export-');
  t.after(() => rmrf(root));
  const folder = path.join(root, 'images');
  const out = path.join(root, 'out');
  fs.mkdirSync(folder);
  fs.mkdirSync(out);
  for (const [name, m] of FILES) stamp(makeImage(path.join(folder, name), 60, 40), { marker: m });
  makeImage(path.join(folder, 'undone.jpg'));
  await openFolder(page, host, folder);

  await page.click('#export2sheet');
  assert.equal(await page.isVisible('#export2sheet_panel'), true);

  await t.test('the five layouts', async () => {
    for (const [button, stock] of BUTTONS) {
      const target = path.join(out, stock + '.csv');
      await host.queueSaveAnswers([target]);
      await page.click('#' + button);
      // The file is created, then written: wait for all of it.
      await waitFor(() => fs.existsSync(target) && fs.statSync(target).size >= Buffer.byteLength(GOLDEN[stock]));
      assert.equal(fs.readFileSync(target, 'utf8'), GOLDEN[stock], stock);
    }
    const saves = (await host.dialogs()).filter((d) => d.kind === 'save');
    assert.deepEqual(saves.map((d) => [d.title, d.default_name, d.filter_name, d.filter_extensions]),
      BUTTONS.map(([, stock]) => ['Save CSV File', stock + 'my_data.csv', 'CSV File', ['csv']]));
    assert.equal(await page.locator('#custom-message-box-overlay').count(), 0);
  });

  await t.test('a cancelled save writes nothing and shows nothing', async () => {
    await host.queueSaveAnswers([null]);
    const before = fs.readdirSync(out).length;
    await page.click('#export2adobe_csv');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(fs.readdirSync(out).length, before);
    assert.equal(await page.locator('#custom-message-box-overlay').count(), 0);
  });

  await t.test('a save that cannot be written shows the error', async () => {
    await host.queueSaveAnswers([path.join(root, 'missing-folder', 'x.csv')]);
    await page.click('#export2getty');
    await page.waitForSelector('#custom-message-box-overlay');
    assert.equal(await page.textContent('.cmb-title'), 'Error');
    assert.match(await page.textContent('.cmb-body'), /^Error exporting CSV: .*\(os error \d+\)$/);
    await page.click('.cmb-btn[data-idx="0"]');
  });

  await t.test('Close runs Unselect All and hides the panel', async () => {
    await page.evaluate(() => {
      window.__unselectClicks = 0;
      document.getElementById('unselectall').addEventListener('click', () => { window.__unselectClicks += 1; });
    });
    await page.click('#export2sheet_close');
    assert.equal(await page.isVisible('#export2sheet_panel'), false);
    assert.equal(await page.evaluate(() => window.__unselectClicks), 1);
  });
});
