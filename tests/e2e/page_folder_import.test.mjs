// Open Folder: import of a real folder, the counters, the rows in file-name order, the pager,
// previews that decode, progress, cancel, and overlapping drawings.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  openFolderPage, requireFolderCommands, openFolder, makeImage, stamp, marker, tempFolder, rmrf, path, fs,
} from './page_folder_fixtures.mjs';

function tableState(page) {
  return page.evaluate(() => ({
    loaded: document.getElementById('fileTotalNumber').textContent,
    filtered: document.getElementById('currentfilter').textContent,
    folder: document.getElementById('workingDirectory').textContent,
    files: [...document.querySelectorAll('#iptcList tr.iptcitem')].map((r) => r.getAttribute('data-filename')),
    heads: document.querySelectorAll('#iptcList thead#thead').length,
    pager: (() => {
      const n = document.getElementById('navigator');
      return n && [n.dataset.page, n.dataset.totalpage];
    })(),
    selectAllDisabled: document.getElementById('selectall').disabled,
    bar: document.getElementById('progress-container').style.width,
    imported: document.getElementById('importedcount').textContent,
    total: document.getElementById('fileTotalNumber_panelmask').textContent,
  }));
}

// Starts noting what each frame shows: the mask's count, whether the mask is up, and how
// often the count was written since the frame before. A fresh ResizeObserver observation
// is delivered after the frame's layout, after every animation-frame callback.
function recordMaskFrames(page) {
  return page.evaluate(() => {
    const count = document.getElementById('importedcount');
    const mask = document.getElementById('fullscreen-gif');
    const recording = window.__maskRecording = { frames: [], stopped: false };
    let writes = 0;
    new MutationObserver((records) => { writes += records.length; })
      .observe(count, { childList: true, characterData: true, subtree: true });
    const after = new ResizeObserver(() => {
      recording.frames.push({ count: count.textContent, mask: getComputedStyle(mask).display !== 'none', writes });
      writes = 0;
    });
    const tick = () => {
      if (recording.stopped) return;
      after.unobserve(count);
      after.observe(count);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// The frames noted since recordMaskFrames, two more frames included; stops the recording.
async function maskFrames(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate(() => {
    window.__maskRecording.stopped = true;
    return window.__maskRecording.frames;
  });
}

test('folder view and import', async (t) => {
  const { page, host, consoleLines } = await openFolderPage(t);
  await requireFolderCommands(host);
  // The flow's own console line once a dialog answer without images has been handled.
  const refusals = () => consoleLines.filter((line) => line.startsWith('Failed to open folder:')).length;
  const root = tempFolder('tfb-folder-');
  t.after(() => rmrf(root));
  const folder = path.join(root, 'Fotos mit Ümlaut é');
  fs.mkdirSync(folder);
  makeImage(path.join(folder, 'c photo.jpg'), 64, 48, 'red');
  makeImage(path.join(folder, 'A.JPEG'), 30, 20, 'green');
  makeImage(path.join(folder, 'b.png'), 20, 30, 'blue');
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not an image');
  fs.mkdirSync(path.join(folder, 'sub.jpg'));
  makeImage(path.join(folder, 'sub.jpg', 'inner.jpg'));

  await t.test('cancelling the dialog changes nothing', async () => {
    const before = await tableState(page);
    const seen = refusals();
    await host.queueFolderAnswers([null]);
    await page.click('#openFolder');
    for (const started = Date.now(); refusals() === seen && Date.now() - started < 30000;) {
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(refusals(), seen + 1, 'the cancelled dialog was handled');
    assert.deepEqual(await tableState(page), before);
    assert.equal(await page.locator('#custom-message-box-overlay').count(), 0);
  });

  await t.test('a folder without images changes nothing', async () => {
    const empty = path.join(root, 'empty');
    fs.mkdirSync(empty);
    fs.writeFileSync(path.join(empty, 'x.txt'), 'x');
    const before = await tableState(page);
    const seen = refusals();
    await host.queueFolderAnswers([empty]);
    await page.click('#openFolder');
    for (const started = Date.now(); refusals() === seen && Date.now() - started < 30000;) {
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(refusals(), seen + 1, 'the folder without images was handled');
    assert.deepEqual(await tableState(page), before);
  });

  await t.test('import: counts, file-name order, pager, progress, previews', async () => {
    assert.equal(await page.evaluate(() => document.getElementById('selectall').disabled), true);
    await openFolder(page, host, folder);
    const s = await tableState(page);
    assert.equal(s.loaded, '3');
    assert.equal(s.filtered, '3');
    assert.equal(s.folder, folder);
    assert.deepEqual(s.files, ['A.JPEG', 'b.png', 'c photo.jpg']);
    assert.equal(s.heads, 1);
    assert.deepEqual(s.pager, ['1', '1']);
    assert.equal(s.selectAllDisabled, false);
    assert.equal(s.bar, '100%');
    assert.deepEqual([s.imported, s.total], ['3', '3']);
    // The previews are the files themselves and decode at their real size.
    await page.waitForFunction(() => [...document.querySelectorAll('#iptcList #preview img')].every((i) => i.complete));
    const sizes = await page.evaluate(() => [...document.querySelectorAll('#iptcList #preview img')]
      .map((i) => [i.naturalWidth, i.naturalHeight, i.getBoundingClientRect().width <= 56, i.getBoundingClientRect().height <= 56]));
    assert.deepEqual(sizes, [[30, 20, true, true], [20, 30, true, true], [64, 48, true, true]]);
    const types = await page.evaluate(() => [...document.querySelectorAll('#iptcList #tdfiletype')].map((c) => c.textContent));
    assert.deepEqual(types, ['JPEG', 'PNG', 'JPG']);
  });

  await t.test('a progress payload of 3 of 12 sets 25%; one without total changes nothing', async () => {
    await host.emit('processing-progress', { processed: 3, total: 12, progress: 25 });
    await page.waitForFunction(() => document.getElementById('importedcount').textContent === '3' &&
      document.getElementById('fileTotalNumber_panelmask').textContent === '12');
    assert.equal(await page.evaluate(() => document.getElementById('progress-container').style.width), '25%');
    await host.emit('processing-progress', { processed: 5, progress: 50 });
    await host.emit('processing-progress', JSON.stringify({ processed: 6, total: 8 }));
    await page.waitForFunction(() => document.getElementById('importedcount').textContent === '6');
    assert.equal(await page.evaluate(() => document.getElementById('progress-container').style.width), '75%');
  });

  await t.test('the mask shows the latest count once a frame, and the final count before it goes', async () => {
    const many = path.join(root, 'many');
    fs.mkdirSync(many);
    const first = makeImage(path.join(many, 'img0000.jpg'), 8, 8);
    const count = 400;
    for (let i = 1; i < count; i += 1) fs.copyFileSync(first, path.join(many, `img${String(i).padStart(4, '0')}.jpg`));
    await recordMaskFrames(page);
    await openFolder(page, host, many);
    const frames = await maskFrames(page);
    const masked = frames.filter((f) => f.mask);
    assert.ok(masked.length > 0, 'no frame showed the mask');
    assert.equal(masked[masked.length - 1].count, String(count));
    const busiest = Math.max(...frames.map((f) => f.writes));
    assert.ok(busiest <= 1, `the count was written ${busiest} times in one frame`);
  });

  await t.test('a mask hidden right after the last event still shows the final count first', async () => {
    await page.evaluate(async () => {
      await window.showloding_panelmask();
      // Registered after the page's own listener: the mask goes in the task that
      // delivers the last event, before any frame could draw it.
      window.stopHiding = await window.__SHELL__.event.listen('processing-progress', (e) => {
        if (e.payload.processed === 30) window.maskGone = window.showloding_panelmask();
      });
    });
    await recordMaskFrames(page);
    await page.waitForFunction(() => window.__maskRecording.frames.some((f) => f.mask));
    for (let processed = 1; processed <= 30; processed += 1) {
      await host.emit('processing-progress', { processed, progress: 0, total: 30 });
    }
    await page.waitForFunction(() => window.maskGone &&
      getComputedStyle(document.getElementById('fullscreen-gif')).display === 'none');
    await page.evaluate(() => window.stopHiding());
    const masked = (await maskFrames(page)).filter((f) => f.mask);
    assert.equal(masked[masked.length - 1].count, '30');
  });

  await t.test('25 images with page size 10, then 50', async () => {
    const big = path.join(root, 'big');
    fs.mkdirSync(big);
    const names = [];
    for (let i = 25; i >= 1; i -= 1) names.push(makeImage(path.join(big, `img${String(i).padStart(2, '0')}.jpg`), 8, 8));
    await openFolder(page, host, big);
    let s = await tableState(page);
    assert.equal(s.loaded, '25');
    assert.equal(s.filtered, '25');
    assert.deepEqual(s.files, Array.from({ length: 10 }, (_, i) => `img${String(i + 1).padStart(2, '0')}.jpg`));
    assert.deepEqual(s.pager, ['1', '3']);

    await page.selectOption('#selectpagesize', '50');
    await openFolder(page, host, big);
    s = await tableState(page);
    assert.equal(s.files.length, 25);
    assert.deepEqual(s.pager, ['1', '1']);
    await page.selectOption('#selectpagesize', '10');
    // The page-size change draws page 1 after its own round trip; let it land
    // before starting the two drawings below, or it would be the latest.
    await page.waitForFunction(() => document.querySelectorAll('#iptcList tr.iptcitem').length === 10
      && document.getElementById('navigator').dataset.totalpage === '3');

    // Two drawings started back to back: one header, one set of rows.
    await page.evaluate(() => { window.loadfromsqlite(2, 2, 10); return window.loadfromsqlite(3, 2, 10); });
    await page.waitForFunction(() => document.getElementById('navigator').dataset.page === '3');
    await new Promise((r) => setTimeout(r, 300));
    s = await tableState(page);
    assert.equal(s.heads, 1);
    assert.deepEqual(s.files, ['img21.jpg', 'img22.jpg', 'img23.jpg', 'img24.jpg', 'img25.jpg']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#navigator').length), 1);
  });

  await t.test('rows of every builder from stamped files', async () => {
    const done = path.join(root, 'done');
    fs.mkdirSync(done);
    const title = 'A quiet harbour at sunrise.';
    stamp(makeImage(path.join(done, 'a_normal.jpg')), { title, description: 'Boats', keywords: ['harbour', 'boat', 'dawn'],
      marker: marker(0, { title_en: title, description_en: 'Boats', keywords_en: ['harbour', 'boat', 'dawn'] }) });
    stamp(makeImage(path.join(done, 'b_getty.jpg')), { title: 'G', keywords: ['x', 'y'], marker: marker(1, { title_en: 'G' }) });
    stamp(makeImage(path.join(done, 'c_prompt.jpg')), { marker: marker(2, { prompt1: 'p' }) });
    stamp(makeImage(path.join(done, 'd_plain.jpg')), { title: 'from elsewhere', keywords: ['k'] });
    const name = `<b>x&"'.jpg`;
    stamp(makeImage(path.join(done, name)), { title: '<i>markup</i> & "q"',
      marker: marker(0, { title_en: '<i>markup</i> & "q"' }) });
    await openFolder(page, host, done);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#iptcList tr.iptcitem')].map((r) => ({
      file: r.getAttribute('data-filename'),
      path: r.getAttribute('data-filepath'),
      done: r.dataset.isdone,
      labels: [...r.querySelectorAll('p.noclick')].map((p) => p.textContent),
      prompt: r.querySelector('#prompt')?.textContent,
    })));
    const byName = Object.fromEntries(rows.map((r) => [r.file, r]));
    assert.deepEqual(rows.map((r) => r.file), [name, 'a_normal.jpg', 'b_getty.jpg', 'c_prompt.jpg', 'd_plain.jpg']);
    assert.deepEqual(byName['a_normal.jpg'].labels, ['Title', '27 letters', 'Description', '5 letters', 'Keywords', '3 words']);
    assert.deepEqual(byName['b_getty.jpg'].labels, ['Getty Title', '1 letters', 'Getty Description', '0 letters', 'Getty Keywords', '2 words']);
    assert.equal(byName['c_prompt.jpg'].prompt, 'Prompt generated');
    assert.deepEqual(byName['d_plain.jpg'].labels, []);
    assert.equal(byName['d_plain.jpg'].done, 'false');
    assert.equal(byName[name].path, path.join(done, name));
    assert.deepEqual(byName[name].labels.slice(0, 2), ['Title', '<i>markup</i> & "q"'.length + ' letters']);
    // The row's buttons carry its exact path: the row is found by comparing values.
    const found = await page.evaluate((p) => [...document.querySelectorAll('#iptcList #get-keywords')]
      .filter((b) => b.getAttribute('data-filepath') === p).map((b) => b.closest('tr').getAttribute('filename')), path.join(done, name));
    assert.deepEqual(found, [name]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#iptcList b, #iptcList i').length), 0);
  });
});
