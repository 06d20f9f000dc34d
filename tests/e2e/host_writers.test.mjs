// Writers of one image in separate program instances (two test hosts, each
// with its own app-data) and the hash rename running between writes: every
// reported success is in the file, every reported failure is not, and no
// image is doubled or lost. A write under a file-size limit fails as a disk
// error and the instance lives on.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { startHost } from './test_host.mjs';
import { makeImage, tempFolder, rmrf, path, fs } from './page_folder_fixtures.mjs';

function readBack(file) {
  const [tags] = JSON.parse(execFileSync('exiftool', ['-j', '-XMP-dc:Title', '-XMP-dc:Subject', file]).toString());
  return { title: tags.Title, keywords: tags.Subject === undefined ? [] : [].concat(tags.Subject).map(String) };
}

function save(host, filePath, jsonData) {
  return host.invoke('save_single_image', { method: 0, filePath, jsonData });
}

const succeeded = (reply) => reply.ok !== undefined && reply.ok.writefile === 'success';

// Nothing of a write is left beside the images.
function leftovers(folder) {
  return fs.readdirSync(folder).filter((name) => name.endsWith('.tmp_b') || name.endsWith('.lock'));
}

async function importFolder(host, folder) {
  const listed = await host.invoke('reload_folder', { folderPath: folder });
  assert.ok(listed.ok && listed.ok.imageFiles, JSON.stringify(listed));
  const imported = await host.invoke('get_iptc', { filePaths: listed.ok.imageFiles });
  assert.equal(imported.ok?.success, true, JSON.stringify(imported));
  return { files: listed.ok.imageFiles, processed: imported.ok.processed };
}

test('writers in separate instances', async (t) => {
  const folder = tempFolder('tfb-e2e-writers-');
  const first = await startHost();
  const second = await startHost();
  t.after(async () => {
    await first.stop();
    await second.stop();
    rmrf(folder);
  });
  assert.notEqual(first.appData, second.appData);

  await t.test('two instances writing one file at once both land', async () => {
    const image = makeImage(path.join(folder, 'shared.jpg'));
    await importFolder(first, folder);
    await importFolder(second, folder);
    for (let round = 0; round < 40; round++) {
      const [titled, tagged] = await Promise.all([
        save(first, image, { title: `Title ${round}` }),
        save(second, image, { keywords: [`kw${round}`] }),
      ]);
      const file = readBack(image);
      assert.equal(file.title === `Title ${round}`, succeeded(titled), `round ${round}: ${JSON.stringify({ titled, file })}`);
      assert.equal(file.keywords.join() === `kw${round}`, succeeded(tagged), `round ${round}: ${JSON.stringify({ tagged, file })}`);
      assert.ok(succeeded(titled) && succeeded(tagged), `round ${round}: ${JSON.stringify({ titled, tagged })}`);
    }
    assert.deepEqual(leftovers(folder), []);
    fs.rmSync(image);
  });

  await t.test('the hash rename between writes of both instances doubles no image', async () => {
    const names = ['a.jpg', 'b.png', 'c.jpg', 'c.png', 'd.jpeg', 'e.jpg'];
    const images = names.map((name) => makeImage(path.join(folder, name)));
    await importFolder(first, folder);
    await importFolder(second, folder);

    const writes = [];
    let renaming = true;
    const writeLoop = async (host, label) => {
      for (let round = 0; renaming || round < 2; round++) {
        for (const image of images) {
          const title = `${label} ${round} ${path.basename(image)}`;
          writes.push({ image, title, reply: await save(host, image, { title }) });
        }
      }
    };
    const loops = [writeLoop(first, 'first'), writeLoop(second, 'second')];
    const renamed = await first.invoke('rename_sha', {});
    renaming = false;
    await Promise.all(loops);

    assert.ok(Array.isArray(renamed.ok), JSON.stringify(renamed));
    assert.deepEqual(renamed.ok.map((result) => result.status), names.map(() => 'success'), JSON.stringify(renamed.ok));
    const onDisk = fs.readdirSync(folder).sort();
    assert.deepEqual(onDisk, renamed.ok.map((result) => path.basename(result.filePath)).sort());
    assert.deepEqual(leftovers(folder), []);
    // A write after (or waiting through) the rename names the missing file.
    for (const write of writes) {
      if (!succeeded(write.reply)) assert.equal(write.reply.ok?.error, `File not found: ${write.image}`, JSON.stringify(write));
    }
    // Each image, under its new name, holds a title that a write reported.
    for (const image of images) {
      const now = path.join(folder, createHash('sha1').update(image).digest('hex') + path.extname(image));
      const landed = writes.filter((write) => write.image === image && succeeded(write.reply)).map((write) => write.title);
      if (landed.length > 0) assert.ok(landed.includes(readBack(now).title), `${image}: ${readBack(now).title}`);
    }

    // The next import finds as many images and makes as many rows.
    const listed = await importFolder(first, folder);
    assert.equal(listed.files.length, names.length);
    assert.equal(listed.processed, names.length);
    for (const name of fs.readdirSync(folder)) fs.rmSync(path.join(folder, name));
  });
});

test('a write under a file-size limit fails and the instance goes on', async (t) => {
  const folder = tempFolder('tfb-e2e-fsize-');
  const limit = 256 * 1024;
  const host = await startHost({ fileSizeLimit: limit });
  t.after(async () => {
    await host.stop();
    rmrf(folder);
  });
  const big = path.join(folder, 'big.jpg');
  execFileSync('convert', ['-size', '600x600', 'xc:gray', '+noise', 'Random', '-quality', '95', big]);
  assert.ok(fs.statSync(big).size > limit);
  const small = makeImage(path.join(folder, `${'x'.repeat(250)}.jpg`));
  await importFolder(host, folder);
  const before = fs.readFileSync(big);

  const failed = await save(host, big, { title: 'Too big' });
  assert.deepEqual(failed.ok, {
    error: 'Failed to write metadata: IO error (check file/folder permissions or disk space)',
    message: 'Write failed',
    writefile: 'error',
  });
  assert.ok(fs.readFileSync(big).equals(before));
  assert.deepEqual(leftovers(folder), []);

  // Still running, and a small file with a stem as long as names go is written.
  const written = await save(host, small, { title: 'Small' });
  assert.ok(succeeded(written), JSON.stringify(written));
  assert.equal(readBack(small).title, 'Small');
  assert.deepEqual(leftovers(folder), []);
  assert.equal(host.child.exitCode, null);
});
