// The stylesheet: density-dependent text, switch states, overlay stacking, and screenshots
// of the sign-in view saved in the build folder for a person to look at.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, buildDir } from './page_env.mjs';

const shotDir = path.join(buildDir, 'page_screenshots');

function sizes(page) {
  return page.evaluate(() => {
    const px = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
    return {
      root: px('html', 'fontSize'),
      counters: px('.panel-number', 'fontSize'),
      overlayHeading: px('#loading h1', 'fontSize'),
      switchWidth: px('.switch', 'width'),
      buttonFont: px('#openFolder', 'fontSize'),
      buttonHeight: px('#openFolder', 'height'),
      card: [px('.login_panel', 'width'), px('.login_panel', 'height')],
    };
  });
}

async function showSignIn(page) {
  await page.evaluate(() => {
    document.getElementById('loading').style.display = 'none';
    document.getElementById('login').style.display = 'flex';
  });
}

test('root text grows with the screen density while pixel sizes stay', async () => {
  const one = await openPage();
  const two = await openPage({ deviceScaleFactor: 2 });
  try {
    const [a, b] = [await sizes(one.page), await sizes(two.page)];
    assert.equal(a.root, '16px');
    assert.equal(b.root, '24px');
    assert.equal(a.counters, '16px');
    assert.equal(b.counters, '24px');
    assert.equal(a.overlayHeading, '48px');
    assert.equal(b.overlayHeading, '72px');
    for (const key of ['switchWidth', 'buttonFont', 'buttonHeight', 'card']) assert.deepEqual(a[key], b[key], key);
    assert.equal(a.switchWidth, '150px');
    assert.deepEqual(a.card, ['600px', '750px']);
  } finally {
    await one.close();
    await two.close();
  }
});

test('style states and screenshots', async (t) => {
  const env = await openPage();
  const { page } = env;
  t.after(() => env.close());
  fs.mkdirSync(shotDir, { recursive: true });

  await t.test('switch positions, labels and the inert state', async () => {
    const state = () => page.evaluate(() => [...document.querySelectorAll('.switch')].map((s) => {
      const cs = getComputedStyle(s);
      const handle = s.querySelector('.switch-handle');
      return {
        id: s.id, background: cs.backgroundColor, pointer: cs.pointerEvents, opacity: cs.opacity,
        handleLeft: handle.offsetLeft,
        shown: [...s.querySelectorAll('.switch-label')].filter((l) => getComputedStyle(l).opacity === '1').map((l) => l.textContent),
      };
    }));
    // The end states are checked, not the 0.3 s transitions towards them.
    await page.addStyleTag({ content: '.switch, .switch * { transition: none !important; }' });
    let s = await state();
    assert.deepEqual(s.map((x) => [x.background, x.handleLeft, x.shown]), [
      ['rgb(2, 139, 191)', 4, ['Keywords']], ['rgb(2, 139, 191)', 4, ['Normal']], ['rgb(2, 139, 191)', 4, ['DefaultSort']]]);

    await page.evaluate(() => {
      document.getElementById('keywordsorprompt2').classList.add('checked');
      // Labels' active classes do not decide for this switch: its own position does.
      document.querySelectorAll('#gettyornormal2 .switch-label').forEach((l) => l.classList.toggle('active'));
      document.querySelectorAll('#keywordsortingenhance2 .switch-label').forEach((l) => l.classList.toggle('active'));
      document.getElementById('keywordsortingenhance2').classList.add('checked', 'disabled');
    });
    s = await state();
    assert.deepEqual(s.map((x) => [x.background, x.handleLeft, x.shown]), [
      ['rgb(255, 82, 0)', 114, ['Prompt']], ['rgb(2, 139, 191)', 4, ['Normal']], ['rgb(144, 144, 144)', 114, ['Enhanced']]]);
    assert.equal(s[2].pointer, 'none');
    assert.equal(s[2].opacity, '0.6');
    await page.evaluate(() => {
      for (const s of document.querySelectorAll('.switch')) {
        s.classList.remove('checked', 'disabled');
        s.querySelectorAll('.switch-label').forEach((l, i) => l.classList.toggle('active', i === 0));
      }
    });
  });

  await t.test('a disabled button is grey and takes no pointer', async () => {
    const look = await page.evaluate(() => {
      const cs = getComputedStyle(document.getElementById('selectall'));
      return [cs.backgroundColor, cs.color, cs.cursor, cs.pointerEvents];
    });
    assert.deepEqual(look, ['rgb(213, 213, 213)', 'rgb(181, 181, 181)', 'not-allowed', 'none']);
  });

  await t.test('overlays stack by document order; the sign-in panel covers the others', async () => {
    const levels = await page.$$eval('.panelmask', (list) => list.map((e) => getComputedStyle(e).zIndex));
    assert.deepEqual(levels, Array(7).fill('9999'));
    const topmost = await page.evaluate(() => {
      document.getElementById('loading').style.display = 'none';
      for (const id of ['single_image_edit_panel', 'export2sheet_panel', 'login']) {
        document.getElementById(id).style.display = 'flex';
      }
      const id = document.elementFromPoint(100, 100).closest('.panelmask').id;
      for (const id2 of ['single_image_edit_panel', 'export2sheet_panel']) document.getElementById(id2).style.display = 'none';
      return id;
    });
    assert.equal(topmost, 'login');
  });

  await t.test('sign-in view screenshots', async () => {
    await showSignIn(page);
    await page.waitForFunction(() => document.getElementById('login_verson').textContent !== '');
    const card = await page.evaluate(() => {
      const r = document.querySelector('.login_panel').getBoundingClientRect();
      const v = document.getElementById('credit_login_verson').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height, versionTop: v.top };
    });
    assert.deepEqual([card.left, card.top, card.width, card.height], [525, 125, 600, 750]);
    assert.equal(card.versionTop, 500 + 374);
    await page.screenshot({ path: path.join(shotDir, 'sign-in-1650x1000.png') });
    await page.focus('#email');
    await page.keyboard.type('someone@example.com');
    const n = page.evaluate(() => window.electronAPI.dialogshowMessageBox('Login failed!', 'Login failed', 'error', ['OK']));
    await page.waitForSelector('#custom-message-box-overlay');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shotDir, 'sign-in-message-box-1650x1000.png') });
    await page.keyboard.press('Escape');
    assert.equal(await n, 0);
  });
});

test('sign-in view at device scale 2', async () => {
  const env = await openPage({ deviceScaleFactor: 2 });
  try {
    fs.mkdirSync(shotDir, { recursive: true });
    await showSignIn(env.page);
    await env.page.waitForTimeout(300);
    await env.page.screenshot({ path: path.join(shotDir, 'sign-in-1650x1000-scale2.png') });
  } finally {
    await env.close();
  }
});

// Done rows drawn by the real row builders: every summary label in one line inside its own box,
// no two boxes overlapping, at both densities.
test('row summary labels at device scale 1 and 2', async () => {
  for (const scale of [1, 2]) {
    const env = await openPage({ deviceScaleFactor: scale });
    try {
      const problems = await env.page.evaluate(async () => {
        document.getElementById('loading').style.display = 'none';
        const item = (file, isgetty) => ({ file, filepath: '/p/' + file, filetype: 'JPG', isdone: 1, iskeywords: 1,
          isgetty, isselected: 0, title: 'A harbour at sunrise', description: 'Boats', keywords: 'a,b,c' });
        const rows = [await window.makegettytr(1, item('g.jpg', 1)), await window.makenormaltr(2, item('n.jpg', 0))];
        document.getElementById('iptcList').innerHTML = '<thead id="thead"><tr><th style="width: 80px;">Select</th>' +
          '<th>Preview</th><th>Filename</th><th style="width: 80px;">Type</th><th style="width: 100px;">Title</th>' +
          '<th style="width: 100px;">Description</th><th style="width: 100px;">Keywords</th><th>Action</th></tr></thead>' +
          rows.join('');
        const textBox = (e) => { const r = document.createRange(); r.selectNodeContents(e); return r.getBoundingClientRect(); };
        const lines = (e) => { const r = document.createRange(); r.selectNodeContents(e);
          return new Set([...r.getClientRects()].map((q) => Math.round(q.top))).size; };
        const found = [];
        for (const tr of document.querySelectorAll('#iptcList tr.iptcitem')) {
          const boxes = ['tdtitlediv', 'tddescriptiondiv', 'tdkeywordsdiv'].map((id) => tr.querySelector('#' + id));
          boxes.forEach((b, i) => {
            const outer = b.getBoundingClientRect();
            if (i > 0 && boxes[i - 1].getBoundingClientRect().right > outer.left + 0.5) found.push(b.id + ' overlaps');
            for (const p of b.querySelectorAll('p.noclick')) {
              const inner = textBox(p);
              if (lines(p) !== 1) found.push(p.textContent + ' wraps');
              if (inner.left < outer.left - 0.5 || inner.right > outer.right + 0.5) found.push(p.textContent + ' leaves its box');
            }
          });
        }
        return found;
      });
      assert.deepEqual(problems, [], 'scale ' + scale);
    } finally {
      await env.close();
    }
  }
});
