// Turns at one image's write lock among writers of several instances (real
// test hosts with the program's own 30 s wait). Prints, per run:
//   waves:    instance A holds the image's lock; B sends 20 writes at 0 s and
//             20 more at 20 s (or, with --late third, a third instance sends
//             those); A lets go at 24 s. How many of each wave failed.
//   inflight: B keeps 8 writes of the image in flight; A sends one write.
//             How long A's write waited, how many of B's writes landed
//             meanwhile (turns A lost in a row), and how many of those B
//             had sent after A's call (overtaken).
// Every image write's fsync takes --fsync-ms more (bench/slow_fsync.c: a
// slow disk or share, so that a writer holds the lock about that long; 0
// leaves the disk as it is).
// usage: node bench/lock_turns.mjs [--mode waves|inflight] [--late same|third]
//        [--runs N] [--fsync-ms 250]
//        (PAGE_TEST_HOST picks the host binary, as in the suites)
import { execFileSync } from 'node:child_process';
import { binaryDir, startHost } from '../tests/e2e/test_host.mjs';
import { tempFolder, rmrf, path, fs } from '../tests/e2e/page_folder_fixtures.mjs';

const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const mode = option('mode', 'waves');
const late = option('late', 'same');
const runs = Number(option('runs', '3'));
const fsyncMs = Number(option('fsync-ms', '250'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const save = (host, filePath, title) => host.invoke('save_single_image', { method: 0, filePath, jsonData: { title } });
const succeeded = (reply) => reply.ok !== undefined && reply.ok.writefile === 'success';

// A photo of about 24 MP, as an agency takes them.
function photo(file) {
  execFileSync('convert', ['-size', '6000x4000', 'plasma:', '-quality', '90', file]);
}

async function waves(folder, original) {
  const image = path.join(folder, 'photo.jpg');
  fs.copyFileSync(original, image);
  const holder = await startHost();
  const writer = await startHost();
  const third = late === 'third' ? await startHost() : writer;
  try {
    await holder.request('POST', '/__host/control/write-lock', { path: image, hold: true });
    const started = Date.now();
    const wave = (host, label) => Array.from({ length: 20 }, (_, i) =>
      save(host, image, `${label} ${i}`).then((reply) => ({ ok: succeeded(reply), ms: Date.now() - started })));
    const first = wave(writer, 'first');
    await sleep(20000);
    const second = wave(third, 'late');
    await sleep(4000);
    await holder.request('POST', '/__host/control/write-lock', { path: image, hold: false });
    const [a, b] = [await Promise.all(first), await Promise.all(second)];
    const failed = (list) => list.filter((result) => !result.ok);
    const lastFirst = Math.max(0, ...a.filter((result) => result.ok).map((result) => result.ms));
    return {
      firstFailed: failed(a).length,
      lateFailed: failed(b).length,
      firstFailedAt: failed(a).map((result) => (result.ms / 1000).toFixed(1)),
      lateBeforeLastFirst: b.filter((result) => result.ok && result.ms < lastFirst).length,
      landedBy30s: [...a, ...b].filter((result) => result.ok && result.ms < 30000).length,
    };
  } finally {
    for (const host of new Set([holder, writer, third])) await host.stop();
  }
}

async function inflight(folder, original) {
  const image = path.join(folder, 'photo.jpg');
  fs.copyFileSync(original, image);
  const single = await startHost();
  const busy = await startHost();
  try {
    let going = true;
    const landed = [];
    const loop = async (i) => {
      for (let round = 0; going; round++) {
        const sent = Date.now();
        if (succeeded(await save(busy, image, `busy ${i} ${round}`))) landed.push({ sent, at: Date.now() });
      }
    };
    const loops = Array.from({ length: 8 }, (_, i) => loop(i));
    await sleep(2000);
    const called = Date.now();
    const reply = await save(single, image, 'single');
    const done = Date.now();
    going = false;
    await Promise.all(loops);
    return {
      singleOk: succeeded(reply),
      waitedMs: done - called,
      turnsLost: landed.filter(({ at }) => at > called && at < done).length,
      overtaken: landed.filter(({ sent, at }) => sent > called && at < done).length,
    };
  } finally {
    await single.stop();
    await busy.stop();
  }
}

const folder = tempFolder('tfb-bench-turns-');
if (fsyncMs > 0) {
  // The hosts started from here inherit it.
  process.env.LD_PRELOAD = path.join(binaryDir, 'bin/bench_slow_fsync.so');
  process.env.SLOW_FSYNC_MS = String(fsyncMs);
}
try {
  const original = path.join(folder, 'original.jpg');
  photo(original);
  const work = path.join(folder, 'work');
  for (let run = 0; run < runs; run++) {
    rmrf(work);
    fs.mkdirSync(work);
    const result = mode === 'waves' ? await waves(work, original) : await inflight(work, original);
    console.log(JSON.stringify({ mode, late: mode === 'waves' ? late : undefined, run, ...result }));
  }
} finally {
  rmrf(folder);
}
