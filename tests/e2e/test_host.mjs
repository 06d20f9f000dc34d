// Shared helpers of the browser suites: start the page test host, open the
// page in Chromium, and drive the host's fakes (dialogs, opener, events,
// command log). Suites are tests/e2e/*.test.mjs, run by node's test runner.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TFB_SOURCE_DIR || path.resolve(here, '../..');
export const binaryDir = process.env.TFB_BINARY_DIR || path.join(sourceDir, 'build');
export const hostBinary = process.env.PAGE_TEST_HOST || path.join(binaryDir, 'bin/page_test_host');

export function makeTempDir(prefix = 'tfb-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A running page_test_host. Options: appData (default: a fresh folder, removed
// at stop), serviceUrl, caFile, folderAnswer, fixturePage (the unit tests'
// CRLF fixture page instead of the real one), fakeService (the service API
// answered by the fake service inside the host), keyringUnusable (the token
// goes to the token file), args (more command-line words), fileSizeLimit
// (bytes: the host runs under that limit on the files it writes, as under
// `ulimit -f`).
export async function startHost(options = {}) {
  const ownAppData = !options.appData;
  const appData = options.appData || makeTempDir('tfb-e2e-appdata-');
  const args = ['--port', String(options.port ?? 0), '--app-data', appData];
  if (options.serviceUrl) args.push('--service-url', options.serviceUrl);
  if (options.caFile) args.push('--ca-file', options.caFile);
  if (options.folderAnswer) args.push('--folder-answer', options.folderAnswer);
  if (options.fixturePage) args.push('--fixture-page');
  if (options.fakeService) args.push('--fake-service');
  if (options.keyringUnusable) args.push('--keyring-unusable');
  args.push(...(options.args || []));

  const command = options.fileSizeLimit ? ['prlimit', [`--fsize=${options.fileSizeLimit}`, hostBinary, ...args]] : [hostBinary, args];
  const child = spawn(...command, { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('page_test_host did not start:\n' + output.join(''))), 15000);
    child.stdout.on('data', (chunk) => {
      output.push(chunk.toString());
      const match = output.join('').match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.stderr.on('data', (chunk) => output.push(chunk.toString()));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`page_test_host exited with ${code}:\n` + output.join('')));
    });
  });
  return new TestHost(child, url, appData, ownAppData, output);
}

export class TestHost {
  constructor(child, url, appData, ownAppData, output) {
    this.child = child;
    this.url = url; // the page's origin, "http://127.0.0.1:PORT"
    this.appData = appData;
    this.ownAppData = ownAppData;
    this.outputChunks = output;
  }

  // Everything the host (and the commands) printed so far.
  output() {
    return this.outputChunks.join('');
  }

  async request(method, route, body) {
    const response = await fetch(this.url + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  }

  // Calls a command as the page would: {ok: reply} or {err: text}.
  invoke(command, args = {}) {
    return this.request('POST', '/__host/invoke/' + encodeURIComponent(command), args);
  }

  // Answers for the next folder / save dialogs (a path, or null for cancel)
  // and confirm() calls (true or false), in order.
  queueFolderAnswers(answers) {
    return this.request('POST', '/__host/control/folder-answers', answers);
  }
  queueSaveAnswers(answers) {
    return this.request('POST', '/__host/control/save-answers', answers);
  }
  queueConfirmAnswers(answers) {
    return this.request('POST', '/__host/control/confirm-answers', answers);
  }
  // Sends an event to every open page, as a command would.
  emit(event, payload) {
    return this.request('POST', '/__host/control/emit', { event, payload });
  }
  // From now on index.html carries this unhashed inline script ('' removes it).
  injectInlineScript(script) {
    return this.request('POST', '/__host/control/inline-script', { script });
  }
  // [{command, args}] of every command called, passwords and tokens removed.
  invocations() {
    return this.request('GET', '/__host/control/invocations');
  }
  // URLs handed to the system opener (shell.open and commands).
  openedUrls() {
    return this.request('GET', '/__host/control/opened-urls');
  }
  // Dialogs shown: [{kind: "folder"|"save"|"message"|"confirm"|"ask", ...}].
  dialogs() {
    return this.request('GET', '/__host/control/dialogs');
  }
  reset() {
    return this.request('POST', '/__host/control/reset', {});
  }
  // With fakeService: the service's one account ({email, password, token,
  // user, balance, refreshed_token}; left out: the defaults), a scripted
  // reply for the next request to a path ({path, status, body, hold, close}),
  // sending the held replies, and the requests received
  // ([{method, path, authorization, body}]).
  serviceAccount(account) {
    return this.request('POST', '/__host/control/service-account', account);
  }
  serviceScript(reply) {
    return this.request('POST', '/__host/control/service-script', reply);
  }
  serviceRelease() {
    return this.request('POST', '/__host/control/service-release', {});
  }
  serviceRequests() {
    return this.request('GET', '/__host/control/service-requests');
  }
  // The URL under which the page loads a local file (window.__SHELL__'s
  // convertFileSrc).
  imageUrl(filePath) {
    return this.url + '/__host/image/' + encodeURIComponent(filePath);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    if (this.ownAppData) fs.rmSync(this.appData, { recursive: true, force: true });
  }
}

// Chromium from Debian, headless, with a fresh profile and nothing talking to
// the network on its own. Options: viewport, deviceScaleFactor.
export async function launchBrowser(options = {}) {
  const userDataDir = makeTempDir('tfb-e2e-chromium-');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: options.viewport || { width: 1650, height: 1000 },
    deviceScaleFactor: options.deviceScaleFactor || 1,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--no-default-browser-check',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens `path` of the host's page in a new tab and records what it does.
// Options: browser (from launchBrowser; else one is launched and closed with
// the page), prepare(page) before navigation, waitUntil.
export async function openPage(host, options = {}) {
  const ownBrowser = options.browser ? null : await launchBrowser(options);
  const browser = options.browser || ownBrowser;
  const page = await browser.context.newPage();
  // CI runs every suite at once; waits get room beyond Playwright's 30 s.
  page.setDefaultTimeout(90000);
  const consoleLines = [];
  const consoleMessages = [];
  const pageErrors = [];
  const requests = [];
  page.on('console', (message) => {
    consoleLines.push(message.text());
    consoleMessages.push({ type: message.type(), text: message.text() });
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('request', (request) => requests.push(new URL(request.url()).pathname));
  if (options.prepare) await options.prepare(page);
  await page.goto(host.url + (options.path || '/'), { waitUntil: options.waitUntil || 'load' });
  return {
    page,
    consoleLines,
    consoleMessages,
    pageErrors,
    requests,
    async close() {
      await page.close();
      if (ownBrowser) await ownBrowser.close();
    },
  };
}

// Console lines in which the browser reports a script it refused.
export function policyViolations(consoleLines) {
  return consoleLines.filter((line) => line.includes('Content Security Policy'));
}

export async function waitForLine(lines, text, timeout = 30000) {
  const started = Date.now();
  while (!lines.some((line) => line.includes(text))) {
    if (Date.now() - started > timeout) throw new Error('console line not seen: ' + text);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
