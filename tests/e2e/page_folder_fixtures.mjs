// Shared fixtures of the folder, rows, rename and export suites: real image files made
// with ImageMagick, stamped with metadata by exiftool, and a page opened against the
// test host with the start-up masks out of the way.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, launchBrowser, openPage, makeTempDir, waitForLine } from './test_host.mjs';

// A width x height image; the format follows the extension (a .jpeg/.JPG name is JPEG).
export function makeImage(file, width = 60, height = 40, colour = 'steelblue') {
  const lower = file.toLowerCase();
  const format = lower.endsWith('.png') ? 'png' : 'jpg';
  execFileSync('convert', ['-size', `${width}x${height}`, `xc:${colour}`, `${format}:${file}`]);
  return file;
}

// Writes title, description, keywords and the UserComment marker as the product does.
export function stamp(file, { title, description, keywords, marker } = {}) {
  const args = ['-q', '-overwrite_original', '-charset', 'exif=UTF8'];
  if (title !== undefined) args.push(`-XMP-dc:Title=${title}`);
  if (description !== undefined) args.push(`-XMP-dc:Description=${description}`);
  for (const keyword of keywords || []) args.push(`-XMP-dc:Subject=${keyword}`);
  if (marker !== undefined) args.push(`-UserComment=${typeof marker === 'string' ? marker : JSON.stringify(marker)}`);
  args.push(file);
  execFileSync('exiftool', args);
  return file;
}

// The marker that generation writes for a method (keys sorted as the product writes them).
export function marker(method, values = {}) {
  const base = { termforgebox: 'Vornak', method, isdone: 1 };
  if (method === 2) Object.assign(base, { iskeywords: 0, isgetty: 0 });
  else Object.assign(base, { iskeywords: 1, isgetty: method === 1 || method === 4 ? 1 : 0 });
  return { ...base, ...values };
}

// Opens the page with the loading and sign-in masks hidden, on its own host.
export async function openFolderPage(t, hostOptions = {}) {
  const host = await startHost(hostOptions);
  const browser = await launchBrowser();
  const env = await openPage(host, { browser });
  t.after(async () => {
    await env.close();
    await browser.close();
    await host.stop();
  });
  await waitForLine(env.consoleLines, '[DEBUG] index: page ready', 20000);
  await env.page.evaluate(() => {
    for (const id of ['loading', 'login']) document.getElementById(id).style.display = 'none';
  });
  return { host, ...env };
}

// Fails the suite when the host answers that the folder commands are not
// available: every build carries them, so that answer is a fault.
export async function requireFolderCommands(host) {
  const reply = await host.invoke('reload_folder', { folderPath: '/nonexistent-tfb-probe' });
  const missing = reply.err && (reply.err.includes('not available') || reply.err.includes('Command reload_folder not found'));
  assert.ok(!missing, 'the folder commands are not available: ' + reply.err);
}

// Chooses `folder` in the folder dialog and waits until the import has been drawn.
export async function openFolder(page, host, folder) {
  await host.queueFolderAnswers([folder]);
  // The flow empties it first anyway; clearing it here makes a reopened folder detectable.
  await page.evaluate(() => { document.getElementById('workingDirectory').textContent = ''; });
  await page.click('#openFolder');
  await page.waitForFunction((f) => document.getElementById('workingDirectory').textContent === f &&
    document.getElementById('fullscreen-gif').style.display === 'none', folder);
}

export function tempFolder(prefix) {
  return makeTempDir(prefix);
}

export function rmrf(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

export { path, fs };
