// Another instance holding an image's write lock (stopped mid-write, or on a
// dead share) and then killed: the waits of this instance stay bounded, each
// from its own call, and end as a busy image; neither they nor its hash
// rename stall its other file work; the writers waiting get the image in the
// order they came, from one instance or two; and the next import removes
// what the killed write left even after the image was renamed. Each case runs
// real test hosts: the holder takes the lock through the host's control, as
// its own write would.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { startHost } from './test_host.mjs';
import { Fakes } from './page_generation_fixtures.mjs';
import { makeImage, tempFolder, rmrf, path, fs } from './page_folder_fixtures.mjs';

const holdLock = (host, file, hold = true) => host.request('POST', '/__host/control/write-lock', { path: file, hold });
const save = (host, filePath, jsonData) => host.invoke('save_single_image', { method: 0, filePath, jsonData });
const succeeded = (reply) => reply.ok !== undefined && reply.ok.writefile === 'success';
const busyImage = 'Failed to write metadata: the image is being written by another program or window';
const waitingIn = async (host, file) => (await host.request('POST', '/__host/control/write-lock-line', { path: file })).waiting;
const shaPath = (file) => path.join(path.dirname(file), createHash('sha1').update(file).digest('hex') + path.extname(file));
const titleOf = (file) => JSON.parse(execFileSync('exiftool', ['-j', '-XMP-dc:Title', file]).toString())[0].Title;

async function importFolder(host, folder) {
  const listed = await host.invoke('reload_folder', { folderPath: folder });
  assert.ok(listed.ok && listed.ok.imageFiles, JSON.stringify(listed));
  const imported = await host.invoke('get_iptc', { filePaths: listed.ok.imageFiles });
  assert.equal(imported.ok?.success, true, JSON.stringify(imported));
  return listed.ok.imageFiles;
}

async function twoHosts(t, writerOptions) {
  const folder = tempFolder('tfb-e2e-lock-');
  const holder = await startHost();
  const writer = await startHost(writerOptions);
  t.after(async () => {
    await holder.stop();
    await writer.stop();
    rmrf(folder);
  });
  return { folder, holder, writer };
}

test('waits for a stuck holder do not add up inside one instance', async (t) => {
  const limit = 1500;
  const { folder, holder, writer } = await twoHosts(t, { args: ['--write-lock-wait-ms', String(limit)] });
  const image = makeImage(path.join(folder, 'held.jpg'));
  await importFolder(writer, folder);
  assert.deepEqual(await holdLock(holder, image), { held: true });
  const before = fs.readFileSync(image);

  // Eight writes and a hash rename queue for the one image at once. Waits
  // that added up would end the last of them near nine limits after the
  // start; each ends within about one.
  const started = Date.now();
  const timed = (pending) => pending.then((reply) => ({ reply, ms: Date.now() - started }));
  const writes = Array.from({ length: 8 }, (_, i) => timed(save(writer, image, { title: `Late ${i}` })));
  const rename = timed(writer.invoke('rename_sha', {}));
  const reset = timed(writer.invoke('remove_metadata', { filePath: image, json: '' }));
  const results = await Promise.all([...writes, rename, reset]);
  for (const { reply, ms } of results.slice(0, -2)) {
    assert.deepEqual(reply.ok, { error: busyImage, message: 'Write failed', writefile: 'error' });
    assert.ok(ms < 4 * limit, `a write failed after ${ms} ms`);
  }
  assert.deepEqual(results.at(-1).reply.ok, `error: ${busyImage}`);
  const renamed = results.at(-2);
  assert.deepEqual(renamed.reply.ok, [{ filePath: image, message: 'Device or resource busy (os error 16)', status: 'error' }]);
  assert.ok(renamed.ms < 4 * limit, `the rename failed after ${renamed.ms} ms`);
  assert.ok(fs.readFileSync(image).equals(before));

  assert.deepEqual(await holdLock(holder, image, false), { held: true });
  assert.ok(succeeded(await save(writer, image, { title: 'Now' })));
  assert.equal(titleOf(image), 'Now');
});

test('forty writes waiting on held images hold up nothing else, and each ends about 30 s after its own call', async (t) => {
  // The program's own wait: the writer is given none.
  const waitMs = 30000;
  const { folder, holder, writer } = await twoHosts(t);
  const elsewhere = tempFolder('tfb-e2e-lock-free-');
  t.after(() => rmrf(elsewhere));
  const held = Array.from({ length: 40 }, (_, i) => makeImage(path.join(folder, `held-${i}.jpg`)));
  const free = Array.from({ length: 6 }, (_, i) => makeImage(path.join(elsewhere, `free-${i}.jpg`)));
  for (const image of held) assert.deepEqual(await holdLock(holder, image), { held: true });
  const before = held.map((image) => fs.readFileSync(image));

  let pending = 0;
  const wait = (image, i) => {
    const called = Date.now();
    pending++;
    return save(writer, image, { title: `Late ${i}` }).then((reply) => {
      pending--;
      return { reply, ms: Date.now() - called };
    });
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Two waves a few seconds apart: each wait counts from its own call.
  const waits = held.slice(0, 20).map((image, i) => wait(image, i));
  await sleep(3000);
  waits.push(...held.slice(20).map((image, i) => wait(image, 20 + i)));
  // Time for the second wave to reach the held locks.
  await sleep(500);

  // Imports and saves of other images answer while every wait goes on.
  for (let round = 0; round < 3; round++) {
    await importFolder(writer, elsewhere);
    const saved = await Promise.all(free.map((image, i) => save(writer, image, { title: `Free ${round} ${i}` })));
    assert.ok(saved.every(succeeded), JSON.stringify(saved));
    assert.equal(pending, 40, `round ${round} answered only after ${40 - pending} waits had ended`);
  }
  free.forEach((image, i) => assert.equal(titleOf(image), `Free 2 ${i}`));

  // A loaded machine may answer late, but never near a second wait's length.
  const margin = 12000;
  for (const { reply, ms } of await Promise.all(waits)) {
    assert.equal(reply.ok?.writefile, 'error', JSON.stringify(reply));
    assert.ok(ms >= waitMs - 1000, `a write failed ${ms} ms after its call, before the wait was over`);
    assert.ok(ms < waitMs + margin, `a write failed ${ms} ms after its call`);
  }
  held.forEach((image, i) => assert.ok(fs.readFileSync(image).equals(before[i]), image));
});

test('a hash rename waiting for a stuck holder leaves the instance\'s other file work running', async (t) => {
  // A wait far longer than the test: the rename waits until the holder lets go.
  const { folder, holder, writer } = await twoHosts(t, { args: ['--fakes', '--write-lock-wait-ms', '600000'] });
  const elsewhere = tempFolder('tfb-e2e-lock-other-');
  t.after(() => rmrf(elsewhere));
  await new Fakes(writer).signIn();
  const image = makeImage(path.join(folder, 'held.jpg'));
  const unrelated = makeImage(path.join(elsewhere, 'unrelated.jpg'));
  await importFolder(writer, folder);
  assert.deepEqual(await holdLock(holder, image), { held: true });

  let renameDone = false;
  const rename = writer.invoke('rename_sha', {}).then((reply) => {
    renameDone = true;
    return reply;
  });
  // Time for the rename to reach the held image and start waiting.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  // A generation probes and prepares its image under the lock that each
  // rename step takes: it answers while the rename still waits.
  for (let i = 0; i < 2; i++) {
    // Bounded only against a hang: the generation would otherwise wait as
    // long as the rename does.
    const generated = await Promise.race([
      writer.invoke('get_normal_keywords', { filePath: unrelated, enorcn: 0, preinput: '' }),
      new Promise((_, reject) => setTimeout(() => reject(new Error('the generation waited for the rename')), 60000).unref()),
    ]);
    assert.ok(generated.ok !== undefined, JSON.stringify(generated));
    assert.equal(generated.ok.writefile, 'success', JSON.stringify(generated));
    assert.equal(renameDone, false, 'the rename ended before the holder let go');
  }

  assert.deepEqual(await holdLock(holder, image, false), { held: true });
  const renamed = await rename;
  assert.deepEqual(renamed.ok, [{ filePath: shaPath(image), status: 'success' }]);
  assert.deepEqual(fs.readdirSync(folder), [path.basename(shaPath(image))]);
});

test('writers waiting for an image get it in the order they came, in one instance and across two', async (t) => {
  // Long enough for every waiter once the holder lets go.
  const args = ['--write-lock-wait-ms', '25000', '--log-writes'];
  const folder = tempFolder('tfb-e2e-turns-');
  const holder = await startHost();
  const writers = [await startHost({ args }), await startHost({ args })];
  t.after(async () => {
    for (const host of [holder, ...writers]) await host.stop();
    rmrf(folder);
  });
  const image = makeImage(path.join(folder, 'shared.jpg'), 600, 400);
  assert.deepEqual(await holdLock(holder, image), { held: true });

  // Each writer calls once the one before it waits: the first comers of
  // both instances, then the later ones of both.
  const replies = [];
  const pending = [];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const untilWaiting = async (host, count) => {
    while ((await waitingIn(host, image)) < count) await sleep(10);
  };
  for (const wave of ['first', 'late']) {
    for (const [w, host] of writers.entries()) {
      for (let i = 0; i < 5; i++) {
        const label = `${wave} ${w} ${i}`;
        pending.push(save(host, image, { title: label }).then((reply) => replies.push({ label, wave, w, reply })));
        await untilWaiting(host, (wave === 'first' ? 1 : 6) + i);
      }
    }
  }
  assert.deepEqual(await holdLock(holder, image, false), { held: true });
  await Promise.all(pending);

  for (const { label, reply } of replies) assert.ok(succeeded(reply), `${label}: ${JSON.stringify(reply)}`);
  // The order the writes landed in, as each host saw its own writes under
  // the lock: replies may pass each other on their way back, the writes may
  // not. Both logs merge by the machine's clock into one order of turns.
  const logs = await Promise.all(writers.map(async (host, w) =>
    (await host.request('POST', '/__host/control/write-log', { path: image })).writes.map((entry) => ({ ...entry, w }))));
  const turns = ['first', 'late'].flatMap((wave) => [0, 1].flatMap((w) => [0, 1, 2, 3, 4].map((i) => `${wave} ${w} ${i}`)));
  for (const w of [0, 1]) {
    assert.deepEqual(logs[w].map((entry) => entry.title), turns.filter((label) => label.split(' ')[1] === String(w)),
      `host ${w} wrote out of the order of its calls`);
  }
  assert.deepEqual(logs.flat().sort((x, y) => x.at - y.at).map((entry) => entry.title), turns);
  assert.equal(titleOf(image), turns.at(-1));
});

test('the next import removes a killed write\'s leftovers after its image was renamed', async (t) => {
  const { folder, holder, writer } = await twoHosts(t);
  const image = makeImage(path.join(folder, 'photo.jpg'));
  const kept = makeImage(path.join(folder, 'kept.jpg'));
  await importFolder(writer, folder);
  // The holder is killed in the middle of a write: its temporary file holds
  // the start of the new version, and its lock file stays.
  assert.deepEqual(await holdLock(holder, image), { held: true });
  const jpeg = fs.readFileSync(image);
  fs.writeFileSync(path.join(folder, 'photo.tmp_b'), jpeg.subarray(0, jpeg.length >> 1));
  holder.child.kill('SIGKILL');
  await new Promise((resolve) => holder.child.once('exit', resolve));
  assert.ok(fs.existsSync(path.join(folder, '.photo.tmp_b.lock')));
  // The user's own files of that suffix, one starting almost like a JPEG.
  fs.writeFileSync(path.join(folder, 'notes.tmp_b'), 'my notes\n');
  fs.writeFileSync(path.join(folder, 'almost.tmp_b'), Buffer.from([0xff, 0x00, 0xd8, 0xff]));

  const renamed = await writer.invoke('rename_sha', {});
  assert.deepEqual(renamed.ok.map((result) => result.status), ['success', 'success'], JSON.stringify(renamed));
  const files = await importFolder(writer, folder);
  assert.deepEqual(files.sort(), [shaPath(image), shaPath(kept)].sort());
  assert.deepEqual(fs.readdirSync(folder).sort(),
    ['almost.tmp_b', 'notes.tmp_b', path.basename(shaPath(image)), path.basename(shaPath(kept))].sort());
  assert.ok(fs.readFileSync(shaPath(image)).equals(jpeg));
});
