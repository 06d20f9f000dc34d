// Rename: confirmation, the overlay, the hash names and Back reloading the folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { openFolderPage, requireFolderCommands, openFolder, makeImage, tempFolder, rmrf, path, fs } from './page_folder_fixtures.mjs';

const sha1 = (text) => crypto.createHash('sha1').update(text, 'utf8').digest('hex');
const shownFiles = (page) => page.evaluate(() => [...document.querySelectorAll('#iptcList tr.iptcitem')].map((r) => r.getAttribute('data-filename')));
const visible = (page, id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);

test('rename', async (t) => {
  const { page, host } = await openFolderPage(t);

  await t.test('with no folder open the user is told and the overlay closes', async () => {
    await page.click('#renamesha');
    await page.click('.cmb-btn[data-idx="0"]');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('rename_back')).display !== 'none' &&
      getComputedStyle(document.getElementById('rename')).display !== 'none');
    await page.click('#rename_back');
    await page.waitForSelector('#custom-message-box-overlay .cmb-title');
    assert.equal(await page.textContent('#custom-message-box-overlay .cmb-title'), 'Error');
    assert.equal(await visible(page, 'rename'), false);
    await page.click('.cmb-btn[data-idx="0"]');
  });

  await requireFolderCommands(host);
  const folder = tempFolder('tfb-rename-');
  t.after(() => rmrf(folder));
  const originals = ['a.JPG', 'b é.jpeg', 'c.png'];
  for (const name of originals) makeImage(path.join(folder, name));
  await openFolder(page, host, folder);

  await t.test('Cancel and Escape rename nothing and show no overlay', async () => {
    const renames = async () => (await host.invocations()).filter((c) => c.command === 'rename_sha').length;
    const renamesBefore = await renames();
    await page.click('#renamesha');
    const box = await page.evaluate(() => ({
      title: document.querySelector('.cmb-title').textContent,
      body: document.querySelector('.cmb-body').textContent,
      buttons: [...document.querySelectorAll('.cmb-btn')].map((b) => b.textContent),
    }));
    assert.deepEqual(box, { title: 'Notice!', body: 'Batch renaming can only be applied to all images in the folder, and the folder will be reloaded. Are you sure?', buttons: ['OK', 'Cancel'] });
    await page.click('.cmb-btn[data-idx="1"]');
    await page.click('#renamesha');
    await page.keyboard.press('Escape');
    await page.click('#renamesha');
    await page.mouse.click(5, 5);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await visible(page, 'rename'), false);
    assert.deepEqual(fs.readdirSync(folder).sort(), originals.slice().sort());
    assert.equal(await renames(), renamesBefore);
  });

  await t.test('OK renames every file to the SHA-1 of its path; Back shows them', async () => {
    const expected = originals.map((n) => sha1(path.join(folder, n)) + path.extname(n)).sort();
    await page.click('#renamesha');
    await page.click('.cmb-btn[data-idx="0"]');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('rename_back')).display !== 'none');
    assert.deepEqual(fs.readdirSync(folder).sort(), expected);
    await page.click('#rename_back');
    await page.waitForFunction((f) => document.getElementById('workingDirectory').textContent === f &&
      getComputedStyle(document.getElementById('fullscreen-gif')).display === 'none' &&
      getComputedStyle(document.getElementById('rename')).display === 'none', folder);
    const files = await shownFiles(page);
    assert.deepEqual(files.slice().sort(), expected);
    for (const f of files) assert.match(f, /^[0-9a-f]{40}\.(JPG|jpeg|png)$/);
    assert.equal(await page.textContent('#fileTotalNumber'), '3');

    // A second rename derives new names from the new paths.
    const again = files.map((n) => sha1(path.join(folder, n)) + path.extname(n)).sort();
    await page.click('#renamesha');
    await page.click('.cmb-btn[data-idx="0"]');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('rename_back')).display !== 'none');
    await page.click('#rename_back');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('rename')).display === 'none' &&
      getComputedStyle(document.getElementById('fullscreen-gif')).display === 'none');
    await page.waitForFunction((n) => [...document.querySelectorAll('#iptcList tr.iptcitem')].map((r) => r.getAttribute('data-filename')).sort().join() === n, again.join());
    assert.deepEqual(fs.readdirSync(folder).sort(), again);
  });
});
