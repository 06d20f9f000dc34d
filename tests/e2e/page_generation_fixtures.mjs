// Shared fixtures of the generation and edit suites: a page test host running the fake
// service and the fake keyword server (--fakes), a signed-in user, folders of real
// images, and the page's message box.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, launchBrowser, openPage, makeTempDir, waitForLine } from './test_host.mjs';
import { makeImage, openFolder } from './page_folder_fixtures.mjs';

// The fake back ends of a host started with --fakes.
export class Fakes {
  constructor(host) {
    this.host = host;
  }
  control(method, route, body) {
    return this.host.request(method, '/__host/control/fakes/' + route, body);
  }
  // The fake account's user signed in natively, with the fake keyword server.
  signIn({ overdue = false } = {}) {
    return this.control('POST', 'sign-in', { overdue });
  }
  signOut() {
    return this.control('POST', 'sign-out', {});
  }
  // Members of the service's balance reply: balance, getuncountedfee, isoverdue.
  setBalance(changes) {
    return this.control('POST', 'account', changes);
  }
  // While on, every keyword request waits until released, oldest first.
  hold(on) {
    return this.control('POST', 'keyword/hold', { hold: on });
  }
  release(count = 1) {
    return this.control('POST', 'keyword/release', { count });
  }
  scriptKeyword(pathName, status, body) {
    return this.control('POST', 'keyword/script', { path: pathName, status, body });
  }
  scriptService(pathName, status, body) {
    return this.control('POST', 'service/script', { path: pathName, status, body });
  }
  // {requests: [{path, filename}], held, released, maxInFlight}
  keywordRequests() {
    return this.control('GET', 'keyword/requests');
  }
  // [{path, body}]
  serviceRequests() {
    return this.control('GET', 'service/requests');
  }
  reset() {
    return this.control('POST', 'reset', {});
  }
}

// Polls `probe` (async) until it answers a truthy value, which is returned.
export async function eventually(probe, what, timeout = 20000) {
  const started = Date.now();
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() - started > timeout) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// A host with --fakes, the user signed in, and the page open in the main view.
export async function openGenerationPage(t) {
  const host = await startHost({ args: ['--fakes'] });
  const fakes = new Fakes(host);
  await fakes.signIn();
  const browser = await launchBrowser();
  const env = await openPage(host, { browser });
  const folders = [];
  t.after(async () => {
    await env.close();
    await browser.close();
    await host.stop();
    for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
  });
  await waitForLine(env.consoleLines, '[DEBUG] index: page ready', 20000);
  await env.page.waitForFunction(() => document.getElementById('loading').style.display === 'none' &&
    document.getElementById('login').style.display === 'none' && document.getElementById('balance').textContent !== '');
  const page = env.page;

  return {
    host,
    fakes,
    page,
    env,
    // Sets balance figures in the fake service.
    async setBalance(changes) {
      await fakes.setBalance(changes);
    },
    // Signs the user out natively or back in.
    async setSignedIn(signedIn) {
      if (signedIn) await fakes.signIn();
      else await fakes.signOut();
    },
    // A folder of real JPEG images, opened in the page: `names`, or `count` images named
    // <prefix>01.jpg...; prepare(files) runs before the folder is opened.
    async openImages(prefix, count, { names, size = [48, 32], prepare } = {}) {
      const folder = makeTempDir('tfb-e2e-gen-');
      folders.push(folder);
      const list = names || Array.from({ length: count }, (_, i) => `${prefix}${String(i + 1).padStart(2, '0')}.jpg`);
      const files = list.map((name) => makeImage(path.join(folder, name), size[0], size[1]));
      if (prepare) prepare(files);
      await openFolder(page, host, folder);
      return { folder, files };
    },
    async selectAll(expected) {
      await page.click('#selectall');
      await page.waitForFunction((n) => document.getElementById('selectnumber').textContent === String(n), expected);
    },
    // The page's method code, as the mode switches leave it, with the estimate brought up to date.
    async setMethod(code) {
      await page.evaluate(async (c) => {
        document.getElementById('method').value = String(c);
        await window.getSelectedFilesNumber();
      }, code);
    },
    // The selected paths as the catalogue lists them.
    async selectedPaths() {
      return (await host.invoke('get_selected_file_paths', {})).ok;
    },
    // Commands of this name called so far, in the order the host received them.
    async calls(command) {
      return (await host.invocations()).filter((entry) => entry.command === command);
    },
  };
}

// The message box shown: {title, body, link} or null.
export function shownBox(page) {
  return page.evaluate(() => {
    const box = document.getElementById('custom-message-box-overlay');
    if (!box) return null;
    const link = box.querySelector('#cmb-help-link');
    return {
      title: box.querySelector('.cmb-title').textContent,
      body: box.querySelector('.cmb-body').innerText,
      link: link ? { label: link.textContent, url: link.getAttribute('data-url') } : null,
    };
  });
}

// Waits for a message box titled `title` and answers it.
export async function waitForBox(page, title, timeout = 20000) {
  await page.waitForFunction((t) => {
    const box = document.getElementById('custom-message-box-overlay');
    return box && box.querySelector('.cmb-title').textContent === t;
  }, title, { timeout });
  return shownBox(page);
}

export async function dismissBox(page) {
  await page.click('#custom-message-box-overlay .cmb-btn');
  await page.waitForFunction(() => !document.getElementById('custom-message-box-overlay'));
}

// exiftool's reading of files: [{SourceFile, Title, Subject, UserComment, ...}].
export function exiftoolRead(files) {
  const out = execFileSync('exiftool', ['-j', '-charset', 'exif=UTF8', '-XMP-dc:Title', '-XMP-dc:Description',
    '-XMP-dc:Subject', '-EXIF:UserComment', ...files]);
  return JSON.parse(out.toString());
}

export { path, fs };
