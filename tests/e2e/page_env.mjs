// Shared fixture of the page suites: opens the page in Chromium and records what it does.
// The page comes from the page test host (PAGE_TEST_HOST, else build/bin/page_test_host),
// whose window.__SHELL__ reaches the real native dispatcher. Without a built host the page's
// folder is served directly with a stand-in shell object.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import os from 'node:os';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const root = path.join(repo, 'src/renderer');
const jquery = path.join(repo, 'node_modules/jquery/dist/jquery.min.js');
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.json': 'application/json', '.gif': 'image/gif', '.svg': 'image/svg+xml' };
const hash = (t) => "'sha256-" + crypto.createHash('sha256').update(t.replace(/\r\n/g, '\n')).digest('base64') + "'";
function scripts(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) scripts(p, out); else if (p.endsWith('.js')) out.push(fs.readFileSync(p, 'utf8'));
  }
  return out;
}
function serve() {
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\//, '') || 'index.html';
    const file = p === 'assets/js/jquery.min.js' ? jquery : path.join(root, p);
    if (!fs.existsSync(file) || fs.statSync(file).isDirectory()) { res.writeHead(404); res.end('not found'); return; }
    const headers = { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' };
    if (file.endsWith('.html')) {
      const html = fs.readFileSync(file, 'utf8');
      const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => hash(m[1]));
      const global = [...scripts(root), fs.readFileSync(jquery, 'utf8')].map(hash);
      headers['content-security-policy'] = `default-src 'self' 'unsafe-inline' 'unsafe-eval'; script-src 'self' 'unsafe-inline' 'unsafe-eval' ${global.join(' ')} ${inline.join(' ')}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'`;
    }
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function fakeShell() {
  window.__openedUrls = [];
  const listeners = {};
  window.__emit = (name, payload) => (listeners[name] || []).forEach((h) => h({ event: name, payload }));
  window.__SHELL__ = {
    core: {
      invoke: async (cmd, args) => {
        args = JSON.parse(JSON.stringify(args === undefined ? {} : args));
        if (cmd === 'get_app_version') return '1.0.9';
        if (cmd === 'get_getty_keywords' && !('preinput' in (args || {}))) throw 'invalid args `preinput` for command `get_getty_keywords`';
        throw 'Command ' + cmd + ' not found';
      },
      convertFileSrc: (p) => 'http://asset.localhost/' + encodeURIComponent(p),
    },
    event: { listen: async (name, h) => { (listeners[name] ||= []).push(h); return () => { listeners[name] = listeners[name].filter((x) => x !== h); }; } },
    shell: { open: async (url) => { window.__openedUrls.push(url); } },
    dialog: {},
  };
}

const repoBuild = process.env.TFB_BINARY_DIR || path.join(repo, 'build');
const hostBinary = process.env.PAGE_TEST_HOST || path.join(repoBuild, 'bin/page_test_host');

// Starts one page test host on a free port with its own app-data folder.
async function startHost() {
  const appData = fs.mkdtempSync(path.join(os.tmpdir(), 'page-e2e-'));
  const child = spawn(hostBinary, ['--port', '0', '--app-data', appData], { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  const origin = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('page test host did not start: ' + text)), 20000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      output.push(String(chunk));
      const m = text.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.stderr.on('data', (chunk) => output.push(String(chunk)));
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('page test host exited ' + code + ': ' + text)); });
  });
  const control = async (name, body) => {
    const response = await fetch(`${origin}/__host/control/${name}`, body === undefined ? {} :
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return response.json();
  };
  return {
    origin, control, output,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      fs.rmSync(appData, { recursive: true, force: true });
    },
  };
}

async function startLocal() {
  const server = await serve();
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    local: true,
    async stop() { server.close(); },
  };
}

export const usingHost = fs.existsSync(hostBinary);

// Runs patch(shell) on the page's shell object as soon as it is installed, before any page script.
function patchShellOnInstall(patch) {
  let shell;
  const apply = new Function('shell', `(${patch})(shell)`);
  Object.defineProperty(window, '__SHELL__', {
    configurable: true,
    get: () => shell,
    set: (value) => { shell = value; apply(shell); },
  });
}

// options: viewport, deviceScaleFactor, prepare(page) before navigation, shellPatch (a function
// source run on the shell object once installed), waitForModules (default true).
export async function openPage(options = {}) {
  const target = usingHost ? await startHost() : await startLocal();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1650, height: 1000 },
    deviceScaleFactor: options.deviceScaleFactor || 1,
  });
  const page = await context.newPage();
  const consoleLines = [];
  const requests = [];
  const pageErrors = [];
  const violations = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (!p.startsWith('/__host/')) requests.push(p);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  if (options.shellPatch) await page.addInitScript(patchShellOnInstall, options.shellPatch.toString());
  if (target.local) await page.addInitScript(fakeShell);
  if (options.prepare) await options.prepare(page);
  await page.goto(`${target.origin}/index.html`);
  if (options.waitForModules !== false) await waitForLine(consoleLines, '[DEBUG] All scripts loaded!');
  return {
    page, consoleLines, requests, pageErrors,
    policyViolations: () => page.evaluate(() => window.__violations.slice()),
    openedUrls: () => (target.local ? page.evaluate(() => window.__openedUrls.slice()) : target.control('opened-urls')),
    emit: (name, payload) => (target.local
      ? page.evaluate(([n, p]) => window.__emit(n, p), [name, payload])
      : target.control('emit', { event: name, payload })),
    async close() { await browser.close(); await target.stop(); },
  };
}

export async function waitForLine(lines, text, timeout = 10000) {
  const started = Date.now();
  while (!lines.some((l) => l.includes(text))) {
    if (Date.now() - started > timeout) throw new Error('console line not seen: ' + text);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const buildDir = repoBuild;
