// The page test host itself: the embedded page under its policy, the shell
// bridge (commands, events, dialogs, opener) and the local-image protocol.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, launchBrowser, openPage, policyViolations, makeTempDir, sourceDir } from './test_host.mjs';

// A 2 x 3 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEklEQVR4nGP4z8DAwMDAwMAAAA0AAXmMkPcAAAAASUVORK5CYII=',
  'base64',
);

function countScriptFiles(dir) {
  let count = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) count += countScriptFiles(full);
    else if (entry.name.endsWith('.js')) count += 1;
  }
  return count;
}

test('page test host', async (t) => {
  const images = makeTempDir('tfb-e2e-images-');
  const host = await startHost({ folderAnswer: images });
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await host.stop();
    fs.rmSync(images, { recursive: true, force: true });
  });

  await t.test('serves the embedded page with its policy and the shell object first', async () => {
    const response = await fetch(host.url + '/');
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^text\/html/);
    const scriptSrc = response.headers.get('content-security-policy').split('; ').find((d) => d.startsWith('script-src'));
    const html = fs.readFileSync(path.join(sourceDir, 'src/renderer/index.html'), 'utf8');
    const inline = [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi)].filter(
      (m) => !/\ssrc\s*=/.test(m[1] || '') && m[2] !== '',
    ).length;
    const globals = countScriptFiles(path.join(sourceDir, 'src/renderer')) + 1; // + jQuery
    assert.equal((scriptSrc.match(/'sha256-/g) || []).length, globals + inline);
    assert.equal((await fetch(host.url + '/no/such/page')).headers.get('content-security-policy') !== null, true);

    const env = await openPage(host, { browser });
    try {
      assert.equal(await env.page.evaluate(() => typeof window.__SHELL__.core.invoke), 'function');
      assert.deepEqual(policyViolations(env.consoleLines), []);
    } finally {
      await env.close();
    }
  });

  await t.test('carries invoke to the dispatcher and logs calls without passwords', async () => {
    await host.reset();
    const env = await openPage(host, { browser });
    try {
      const outcome = (command, args) =>
        env.page.evaluate(
          ([c, a]) => window.__SHELL__.core.invoke(c, a).then((ok) => ({ ok }), (err) => ({ err })),
          [command, args],
        );
      assert.deepEqual(await outcome('no_such_command', {}), { err: 'Command no_such_command not found' });
      const wrongType = await outcome('load_from_sqlite', { page: '1', isdone: 0, pagesize: 10 });
      assert.equal(typeof wrongType.err, 'string');
      assert.match(wrongType.err, /^invalid args /);
      // The page and a direct POST (curl) get the same envelope.
      const args = { singleOrAll: 0, filePath: path.join(images, 'none.jpg') };
      assert.deepEqual(await outcome('delete_temp_file', args), await host.invoke('delete_temp_file', args));

      await outcome('login', { credentials: { email: 'ann@example.com', password: 'hunter2-secret' } });
      const log = await host.invocations();
      const login = log.find((entry) => entry.command === 'login');
      assert.deepEqual(login.args, { credentials: { email: 'ann@example.com', password: '<removed>' } });
      assert.equal(JSON.stringify(log).includes('hunter2'), false);
      assert.equal(host.output().includes('hunter2'), false);
      assert.ok(log.some((entry) => entry.command === 'no_such_command' && JSON.stringify(entry.args) === '{}'));
    } finally {
      await env.close();
    }
  });

  await t.test('refuses a repeated argument key and a message over 64 MiB as the window does', async () => {
    await host.reset();
    const raw = async (command, text) =>
      (await fetch(host.url + '/__host/invoke/' + command, { method: 'POST', body: text })).json();
    assert.deepEqual(await raw('remove_metadata', '{"filePath":"a","json":"","filePath":"b"}'), {
      err: 'invalid args `filePath` for command `remove_metadata`: duplicate field `filePath`',
    });
    // A repeat outside the argument keys keeps its last value.
    const none = path.join(images, 'none.jpg');
    assert.deepEqual(
      await raw('delete_temp_file', JSON.stringify({ singleOrAll: 0, filePath: none }).replace('{', '{"x":1,"x":2,')),
      await host.invoke('delete_temp_file', { singleOrAll: 0, filePath: none }),
    );
    const tooLarge = { err: 'invalid args for command `get_iptc`: the message is larger than the limit of 64 MiB' };
    const huge = 'a'.repeat(64 * 1024 * 1024);
    assert.deepEqual(await host.invoke('get_iptc', { filePaths: [huge] }), tooLarge);
    const env = await openPage(host, { browser });
    try {
      const outcome = await env.page.evaluate(
        (length) =>
          window.__SHELL__.core.invoke('get_iptc', { filePaths: ['a'.repeat(length)] }).then((ok) => ({ ok }), (err) => ({ err })),
        64 * 1024 * 1024,
      );
      assert.deepEqual(outcome, tooLarge);
      assert.equal((await host.invocations()).some((entry) => entry.command === 'get_iptc'), false);
    } finally {
      await env.close();
    }
  });

  await t.test('delivers forced events in order to listeners until they unlisten', async () => {
    const env = await openPage(host, { browser });
    try {
      await env.page.evaluate(async () => {
        window.__events = [];
        window.__unlisten = await window.__SHELL__.event.listen('processing-progress', (e) => window.__events.push(e));
      });
      for (const processed of [1, 2, 3]) await host.emit('processing-progress', { processed, total: 3 });
      await env.page.waitForFunction(() => window.__events.length === 3);
      assert.deepEqual(await env.page.evaluate(() => window.__events), [1, 2, 3].map((processed) => ({
        event: 'processing-progress',
        payload: { processed, total: 3 },
      })));
      await env.page.evaluate(() => window.__unlisten());
      await host.emit('processing-progress', { processed: 4, total: 3 });
      await host.emit('other-event', {});
      await env.page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal(await env.page.evaluate(() => window.__events.length), 3);
    } finally {
      await env.close();
    }
  });

  await t.test("a command's events reach the page before its reply, as in the window", async () => {
    const folder = path.join(images, 'ordered');
    fs.mkdirSync(folder);
    const files = [];
    for (let i = 0; i < 300; i += 1) {
      files.push(path.join(folder, `img${i}.png`));
      fs.writeFileSync(files[i], PNG);
    }
    const env = await openPage(host, { browser });
    try {
      // Imports back to back: a reply that overtakes its last events shows as a short list
      // (and the next one as a long list). Over a second channel, most runs of 20 show one.
      const seen = await env.page.evaluate(async (filePaths) => {
        const events = [];
        const stops = [
          await window.__SHELL__.event.listen('processing-progress', (e) => events.push(e.payload.processed)),
          await window.__SHELL__.event.listen('processing-complete', () => events.push('complete')),
        ];
        const atReply = [];
        for (let round = 0; round < 20; round += 1) {
          events.length = 0;
          await window.__SHELL__.core.invoke('get_iptc', { filePaths });
          atReply.push(events.slice());
        }
        for (const stop of stops) stop();
        return atReply;
      }, files);
      const expected = [...Array.from({ length: files.length }, (_, i) => i + 1), 'complete'];
      for (const events of seen) assert.deepEqual(events, expected);
    } finally {
      await env.close();
    }
  });

  await t.test('an unhashed inline script does not run; the hashed ones do', async () => {
    await host.injectInlineScript('window.__injectedRan = true;');
    const env = await openPage(host, { browser });
    try {
      assert.equal(await env.page.evaluate(() => window.__injectedRan), undefined);
      // Exactly one refusal: the injected script, none of the page's own.
      await env.page.waitForTimeout(200);
      assert.equal(policyViolations(env.consoleLines).length, 1, env.consoleLines.join('\n'));
    } finally {
      await host.injectInlineScript('');
      await env.close();
    }
  });

  await t.test('page saved with CRLF line ends: its inline scripts still run', async () => {
    const fixtureHost = await startHost({ fixturePage: true });
    try {
      await fixtureHost.injectInlineScript('window.__injectedRan = true;');
      const env = await openPage(fixtureHost, { browser });
      try {
        assert.deepEqual(
          await env.page.evaluate(() => [window.firstInline, window.secondInline, window.a, window.__injectedRan]),
          ['ran', 'ran', 1, undefined],
        );
        await env.page.waitForTimeout(200);
        assert.equal(policyViolations(env.consoleLines).length, 1, env.consoleLines.join('\n'));
      } finally {
        await env.close();
      }
    } finally {
      await fixtureHost.stop();
    }
  });

  await t.test('loads local images through the image protocol', async () => {
    const folder = path.join(images, 'Bilder mit Leerzeichen');
    fs.mkdirSync(folder, { recursive: true });
    const image = path.join(folder, 'ünïcødé 写真 #1.png');
    fs.writeFileSync(image, PNG);
    fs.writeFileSync(path.join(folder, 'notes.txt'), 'not an image');
    const env = await openPage(host, { browser });
    try {
      const load = (file) =>
        env.page.evaluate(
          (p) =>
            new Promise((resolve) => {
              const img = document.createElement('img');
              img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
              img.onerror = () => resolve('error');
              img.src = window.__SHELL__.core.convertFileSrc(p);
              document.body.appendChild(img);
            }),
          file,
        );
      assert.deepEqual(await load(image), [2, 3]);
      assert.equal(await load(path.join(folder, 'notes.txt')), 'error');
      assert.equal(await load(path.join(folder, 'missing.png')), 'error');
      assert.equal(
        await env.page.evaluate((p) => window.__SHELL__.core.convertFileSrc(p), image),
        host.imageUrl(image),
      );
      const ranged = await env.page.evaluate(async (url) => {
        const response = await fetch(url, { headers: { Range: 'bytes=1-3' } });
        return [response.status, response.headers.get('content-range'), await response.text()];
      }, host.imageUrl(image));
      assert.deepEqual(ranged, [206, `bytes 1-3/${PNG.length}`, 'PNG']);
      assert.deepEqual(policyViolations(env.consoleLines), []);
    } finally {
      await env.close();
    }
  });

  await t.test('dialogs, alert, confirm and the opener are the host fakes', async () => {
    await host.reset();
    const env = await openPage(host, { browser });
    const { page } = env;
    try {
      await host.queueFolderAnswers(['/picked/folder', null]);
      await host.queueConfirmAnswers([false]);
      assert.deepEqual(
        await page.evaluate(async () => [
          await window.__SHELL__.dialog.open({ directory: true }),
          await window.__SHELL__.dialog.open({ directory: true }),
          await window.__SHELL__.dialog.open({ directory: true }),
          await window.__SHELL__.dialog.save({}),
        ]),
        ['/picked/folder', null, images, null],
      );
      // alert returns at once; confirm gives a promise of the queued answer.
      assert.deepEqual(
        await page.evaluate(async () => {
          const returned = window.alert('Saved');
          const pending = window.confirm('Rename?');
          return [returned === undefined, pending instanceof Promise, await pending, await window.confirm('Again?')];
        }),
        [true, true, false, true],
      );
      await page.waitForFunction(async () => true);
      const kinds = (await host.dialogs()).map((d) => d.kind);
      assert.deepEqual(kinds.filter((k) => k === 'message' || k === 'confirm'), ['message', 'confirm', 'confirm']);

      assert.equal(await page.evaluate(() => window.__SHELL__.shell.open('https://example.com/help').then(() => 'ok')), 'ok');
      assert.match(await page.evaluate(() => window.__SHELL__.shell.open('file:///etc/passwd').catch((e) => e)), /Not allowed/);
      // A link with target _blank opens in the default browser; the page stays.
      await page.evaluate(() => {
        const link = document.createElement('a');
        link.href = 'https://example.com/blank';
        link.target = '_blank';
        link.id = 'external-link';
        link.innerHTML = '<span id="inside">open</span>';
        document.body.appendChild(link);
      });
      const before = page.url();
      await page.evaluate(() => document.getElementById('inside').click());
      await page.waitForTimeout(300);
      assert.equal(page.url(), before);
      assert.deepEqual(await host.openedUrls(), ['https://example.com/help', 'https://example.com/blank']);
    } finally {
      await env.close();
    }
  });
});

// The fakes' controls answer a body of the wrong shape with an error and the
// host goes on serving.
test('page test host controls with bodies of the wrong type', async () => {
  const host = await startHost({ args: ['--fakes'] });
  try {
    const post = async (control, body) => {
      const response = await fetch(host.url + '/__host/control/' + control, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: await response.json() };
    };
    const cases = [
      ['fakes/keyword/script', { path: '/normal', body: { result: 1 } }, 'body must be a string'],
      ['fakes/keyword/script', { path: '/normal', status: '200' }, 'status must be an integer'],
      ['fakes/keyword/script', { body: '{}' }, 'path needed'],
      ['fakes/service/script', { path: '/x', body: [] }, 'body must be a string'],
    ];
    for (const [control, body, error] of cases) {
      assert.deepEqual((await post(control, body)).body, { error }, control + ' ' + JSON.stringify(body));
    }
    assert.deepEqual(await post('inline-script', { script: 5 }), {
      status: 400,
      body: { error: 'a member of the body has the wrong type' },
    });
    assert.deepEqual((await post('fakes/keyword/script', { path: '/normal', body: '{"message":"","result":1}' })).body, {});
    assert.ok(Array.isArray(await host.invocations()));
  } finally {
    await host.stop();
  }
});
