// The page's document: regions, ids and texts, the module loader and the version display.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage } from './page_env.mjs';

const MODULES = ['errorHandler', 'appUi', 'maketr', 'authUi', 'fileUi', 'selectionUi', 'editModalUi',
  'batchUi', 'renameUi', 'exportUi'].map((m) => `/js/${m}.js`).concat(['/index.js']);

// The category selects must offer exactly the lists the native normalisation forces results into.
const normalisation = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '../../src/services/keywords/result_normalization.cpp'), 'utf8');
function nativeList(name) {
  const body = normalisation.match(new RegExp(name + '\\s*=\\s*\\{([^}]*)\\}'))[1];
  return [...body.matchAll(/"([^"]*)"/g)].map((m) => m[1]);
}
const ADOBE = nativeList('ADOBE_CATEGORIES');
const SHUTTERSTOCK = nativeList('SHUTTERSTOCK_CATEGORIES');

// [selector, element tag, visible at load, text (whitespace collapsed) or null]
const REGIONS = [
  ['#fileTotalNumber', 'span', true, '0'],
  ['#currentfilter', 'span', true, '0'],
  ['#selectnumber', 'span', true, '0'],
  ['#totalfee', 'span', true, '0'],
  ['.header-left > .panel-number', 'p', true, 'Loaded:0 Filtered:0 Selected:0 Est. Credits:0'],
  ['#balance', 'span', true, ''],
  ['#getuncountedfee', 'span', true, ''],
  ['#isOverdue', 'div', true, 'Overdue'],
  ['.user-name > #myDropdownBtn.dropbtn', 'button', true, '▼'],
  ['#myDropdown.dropdown-content', 'div', false, null],
  ['#getbalance', 'a', false, 'Refresh Balance'],
  ['#visitWebsite', 'a', false, 'Visit Website'],
  ['#logoutButton', 'a', false, 'Logout'],
  ['#workingDirectory', 'div', false, ''],
  ['#selectall', 'button', true, 'Select All'],
  ['#unselectall', 'button', true, 'Unselect All'],
  ['#isdone.edit_select', 'select', true, null],
  ['#selectpagesize.edit_select', 'select', true, null],
  ['#getkeywords_batch', 'button', true, 'Write Keywords'],
  ['#renamesha', 'button', true, 'Rename'],
  ['#export2sheet', 'button', true, 'Export'],
  ['#openFolder', 'button', true, 'Open Folder'],
  ['.container > #iptcList', 'table', true, ''],
  ['#fullscreen-gif.panelmask', 'div', false, 'Loading, please wait... Total: 0 images, loaded: 0 images'],
  ['#progress-container', 'div', false, ''],
  ['#batch_result_panel.panelmask', 'div', false, 'Processing images 0/0 Success: 0 images. Start Stop Close'],
  ['#batch_result_panel_title', 'h1', false, ''],
  ['#stopbatch', 'button', false, 'Stop'],
  ['#rename.panelmask', 'div', false, 'Automatic file renaming Back (will reload files in current folder)'],
  ['#single_image_edit_panel.panelmask', 'div', false, null],
  ['#single_image_edit_panel_save.teal-button', 'button', false, 'Save'],
  ['#single_image_edit_panel_close_01.red-button', 'button', false, 'Cancel'],
  ['#single_image_edit_panel_close_2.red-button', 'button', false, 'Cancel'],
  ['#export2sheet_panel.panelmask', 'div', false, 'Export Image Data to Spreadsheet This function will automatically select all done images. Export All Data to CSV file Export Adobe Version CSV file Export Shutterstock Version CSV file Export Getty/istock Version CSV file Export All Prompts to CSV file Close'],
  ['#loading.panelmask', 'div', true, 'Vornak Termforgebox Loading...'],
  ['#login.panelmask', 'div', false, null],
  ['.login_container.login_background.login_panel', 'div', false, 'Termforgebox Please Login Register Forgot Password Login'],
  ['#email', 'input', false, ''],
  ['#password', 'input', false, ''],
  ['#loginButton', 'button', false, 'Login'],
  ['#credit_login_verson > #login_verson', 'span', false, null],
  ['#credit_login_verson > #credit', 'a', false, null],
];

test('page structure', async (t) => {
  // The sign-in check is held unanswered so the page stays in its load state.
  const holdSignInCheck = (shell) => {
    const invoke = shell.core.invoke;
    shell.core.invoke = (command, args) => (command === 'check_login' ? new Promise(() => {}) : invoke(command, args));
  };
  const env = await openPage({ shellPatch: holdSignInCheck });
  const { page } = env;
  t.after(() => env.close());

  await t.test('document title and language', async () => {
    assert.equal(await page.title(), 'Vornak Termforgebox');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
  });

  await t.test('regions, elements, visibility and texts at load', async () => {
    const found = await page.evaluate((regions) => regions.map(([selector]) => {
      const all = document.querySelectorAll(selector);
      const element = all[0];
      if (!element) return { selector, missing: true };
      return {
        selector, count: all.length, tag: element.tagName.toLowerCase(),
        visible: element.checkVisibility(),
        text: element.textContent.replace(/\s+/g, ' ').trim(),
      };
    }), REGIONS);
    for (const [i, [selector, tag, visible, text]] of REGIONS.entries()) {
      const f = found[i];
      assert.ok(!f.missing, `${selector} exists`);
      assert.equal(f.count, 1, `${selector} is unique`);
      assert.equal(f.tag, tag, `${selector} tag`);
      assert.equal(f.visible, visible, `${selector} visibility`);
      if (text !== null) assert.equal(f.text, text, `${selector} text`);
    }
  });

  await t.test('overlays in document order; only the start-up cover shown', async () => {
    const overlays = await page.$$eval('.panelmask', (list) =>
      list.map((e) => [e.id, getComputedStyle(e).display !== 'none']));
    assert.deepEqual(overlays, [
      ['fullscreen-gif', false], ['batch_result_panel', false], ['rename', false],
      ['single_image_edit_panel', false], ['export2sheet_panel', false], ['loading', true], ['login', false],
    ]);
  });

  await t.test('inputs, placeholders, hidden values and tooltips', async () => {
    const values = await page.evaluate(() => {
      const v = (id) => document.getElementById(id);
      return {
        preinput: [v('preinput').className, v('preinput').value, v('preinput').placeholder, v('preinput').title],
        hidden: ['isOverdueHidden', 'keywordsorprompt', 'gettyornormal', 'keywordsortingenhance', 'method',
          'single_image_edit_panel_method', 'single_image_edit_panel_index', 'single_filepath', 'single_filename']
          .map((id) => [id, v(id).type, v(id).value]),
        methodTitle: v('method').title,
        email: v('email').placeholder, password: [v('password').type, v('password').placeholder],
        selectallDisabled: v('selectall').disabled,
        stop: v('stopbatch').getAttribute('data-stop'),
        progress: v('progress-container').style.width,
        gif: [document.querySelector('#fullscreen-gif img').getAttribute('src'), document.querySelector('#fullscreen-gif img').alt],
        userName: v('user-name').tagName,
        links: [...document.querySelectorAll('#myDropdown a, #login a')].map((a) => [a.textContent.trim(), a.getAttribute('href'), a.target]),
        counts: ['single_image_edit_panel_title_en_length', 'single_image_edit_panel_description_en_length',
          'single_image_edit_panel_keywords_en_length'].map((id) => v(id).textContent),
        labels: [...document.querySelectorAll('#single_image_edit_panel label')].map((l) => l.textContent.trim()),
        textareas: [...document.querySelectorAll('#single_image_edit_panel textarea')].map((e) => e.id),
        layouts: [...document.querySelectorAll('#single_image_edit_panel .panel-content')].map((e) => [e.dataset.iskeywords, getComputedStyle(e).display === 'none']),
      };
    });
    assert.deepEqual(values.preinput, ['preinput', '',
      '(FOR EDITORIAL IMAGE ONLY) format:2023-10-01, Central Park, New York, USA.',
      'For editorial images only. Format:2023-10-01, New York, USA.']);
    assert.deepEqual(values.hidden, [
      ['isOverdueHidden', 'hidden', ''], ['keywordsorprompt', 'hidden', '1'], ['gettyornormal', 'hidden', '0'],
      ['keywordsortingenhance', 'hidden', '0'], ['method', 'hidden', '0'],
      ['single_image_edit_panel_method', 'hidden', ''], ['single_image_edit_panel_index', 'hidden', ''],
      ['single_filepath', 'hidden', ''], ['single_filename', 'hidden', '']]);
    assert.equal(values.methodTitle, '0-normal 1-getty 2-prompt 3-enhanced_normal 4-enhanced_getty');
    assert.equal(values.email, 'Email');
    assert.deepEqual(values.password, ['password', 'Password']);
    assert.equal(values.selectallDisabled, true);
    assert.equal(values.stop, 'false');
    assert.equal(values.progress, '0%');
    assert.deepEqual(values.gif, ['assets/img/loading.gif', 'GIF']);
    assert.equal(values.userName, 'SPAN');
    assert.deepEqual(values.links.map(([text, , target], i) => [i === 2 ? 'version' : text, target]), [
      ['Refresh Balance', ''], ['Visit Website', '_blank'], ['version', ''], ['Logout', ''],
      ['Register', '_blank'], ['Forgot Password', '_blank'], ['vornak.com', '_blank']]);
    const site = new URL(values.links[1][1]);
    assert.equal(site.protocol, 'https:');
    assert.equal(new URL(values.links[4][1]).pathname, '/register');
    assert.equal(new URL(values.links[5][1]).pathname, '/forgot-password');
    assert.deepEqual(values.counts, ['0', '0', '0']);
    assert.deepEqual(values.labels, ['Title (0 letters)', 'Description (0 letters)', 'Keywords (0 keywords)',
      'Adobe Category', 'Shutterstock Category', 'Prompt 1', 'Prompt 2', 'Prompt 3', 'Prompt 4', 'Prompt 5']);
    assert.deepEqual(values.textareas, ['single_image_edit_panel_title_en', 'single_image_edit_panel_description_en',
      'single_image_edit_panel_keywords_en', 'single_image_edit_panel_prompt1', 'single_image_edit_panel_prompt2',
      'single_image_edit_panel_prompt3', 'single_image_edit_panel_prompt4', 'single_image_edit_panel_prompt5']);
    assert.deepEqual(values.layouts, [['1', false], ['0', true]]);
  });

  await t.test('selects: filter, page size and the two category lists', async () => {
    const selects = await page.evaluate(() => Object.fromEntries(
      ['isdone', 'selectpagesize', 'single_image_edit_panel_Adobe_category', 'single_image_edit_panel_Shutterstock_category']
        .map((id) => {
          const s = document.getElementById(id);
          return [id, {
            shown: s.options[s.selectedIndex].textContent, cls: s.className,
            options: [...s.options].map((o) => [o.value, o.textContent, o.disabled]),
          }];
        })));
    assert.equal(selects.isdone.shown, 'All');
    assert.deepEqual(selects.isdone.options, [['2', 'All', false], ['1', 'Done', false], ['0', 'Undone', false]]);
    assert.equal(selects.selectpagesize.shown, '10 (FHD Landscape)');
    assert.deepEqual(selects.selectpagesize.options, [['', 'Display Quantity', true],
      ['10', '10 (FHD Landscape)', false], ['20', '20 (4K Landscape)', false], ['50', '50', false], ['100', '100', false]]);
    assert.equal(ADOBE.length, 21);
    assert.equal(SHUTTERSTOCK.length, 27);
    for (const [id, names] of [['single_image_edit_panel_Adobe_category', ADOBE],
      ['single_image_edit_panel_Shutterstock_category', SHUTTERSTOCK]]) {
      assert.equal(selects[id].cls, 'edit_select');
      assert.deepEqual(selects[id].options, [['', 'None', true], ...names.map((n) => [n, n, false])]);
    }
  });

  await t.test('switches: three, each with a handle and two labels, first label active', async () => {
    const switches = await page.$$eval('.switch-container > .switch', (list) => list.map((s) => ({
      id: s.id, cls: s.className, handle: s.querySelectorAll(':scope > .switch-handle').length,
      labels: [...s.querySelectorAll(':scope > .switch-label')].map((l) =>
        [l.textContent, l.dataset.lang, l.dataset.value, l.classList.contains('active')]),
    })));
    assert.deepEqual(switches, [
      { id: 'keywordsorprompt2', cls: 'switch', handle: 1, labels: [['Keywords', 'keywords', '1', true], ['Prompt', 'prompt', '0', false]] },
      { id: 'gettyornormal2', cls: 'switch', handle: 1, labels: [['Normal', 'normal', '0', true], ['Getty', 'getty', '1', false]] },
      { id: 'keywordsortingenhance2', cls: 'switch', handle: 1, labels: [['DefaultSort', 'enhance0', '0', true], ['Enhanced', 'enhance1', '1', false]] },
    ]);
  });

  await t.test('head scripts, then the modules one at a time in order', async () => {
    const scripts = env.requests.filter((p) => p.endsWith('.js'));
    assert.deepEqual(scripts, ['/assets/js/jquery.min.js', '/assets/js/runtime-shim.js', '/js/ipc-adapter.js', ...MODULES]);
    const lines = env.consoleLines;
    const domLoaded = lines.indexOf('[DEBUG] DOM loaded, starting script initialization');
    const allLoaded = lines.indexOf('[DEBUG] All scripts loaded!');
    assert.ok(domLoaded >= 0 && allLoaded > domLoaded);
    assert.equal(await page.evaluate(() => typeof window.errorHandler.handleApiError), 'function');
    assert.deepEqual(env.pageErrors, []);
    assert.deepEqual(await env.policyViolations(), []);
  });
});

test('a module that fails to load is skipped and the rest still load in order', async () => {
  const env = await openPage({
    prepare: (page) => page.route('**/js/authUi.js', (route) => route.fulfill({ status: 404, body: 'missing' })),
  });
  try {
    const scripts = env.requests.filter((p) => p.startsWith('/js/') || p === '/index.js').slice(1);
    assert.deepEqual(scripts, MODULES);
    assert.ok(env.consoleLines.some((l) => l.startsWith('[DEBUG] Failed to load: js/authUi.js')));
    const failed = env.consoleLines.findIndex((l) => l.startsWith('[DEBUG] Failed to load:'));
    assert.ok(env.consoleLines.indexOf('[DEBUG] fileUi: ready') > failed);
    assert.ok(env.consoleLines.includes('[DEBUG] All scripts loaded!'));
  } finally {
    await env.close();
  }
});

// [case, shell patch, page preparation, expected text]
const VERSION_CASES = [
  ['version command answers', (shell) => {
    const invoke = shell.core.invoke;
    shell.core.invoke = (cmd, args) => (cmd === 'get_app_version' ? Promise.resolve('1.0.9') : invoke(cmd, args));
  }, null, 'v1.0.9'],
  ['version command fails: package file', (shell) => {
    const invoke = shell.core.invoke;
    shell.core.invoke = (cmd, args) => (cmd === 'get_app_version' ? Promise.reject('boom') : invoke(cmd, args));
  }, null, 'v1.0.8'],
  ['version command and package file fail', (shell) => { delete shell.core.invoke; },
    (page) => page.route('**/package.json', (route) => route.fulfill({ status: 200, body: '{ not json' })), 'v1.0.8'],
];

for (const [name, shellPatch, prepare, expected] of VERSION_CASES) {
  test(`version display: ${name}`, async () => {
    const env = await openPage({ shellPatch, prepare, waitForModules: false });
    try {
      await env.page.waitForFunction(() => document.getElementById('login_verson').textContent !== '');
      const texts = await env.page.evaluate(() =>
        ['login_verson', 'isNewVersion_latestclientversion'].map((id) => document.getElementById(id).textContent));
      assert.deepEqual(texts, [expected, expected]);
      if (name.includes('package file fail')) {
        assert.ok(env.consoleLines.some((l) => l.startsWith('Failed to load package.json:')));
      }
    } finally {
      await env.close();
    }
  });
}
