// Shared by the keyboard suites: where focus is, walks along Tab, and the ring of the focused
// control with whatever clips it.

// The focused element: its id, else its text; with the layer or region it lies in.
export function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { name: null, inside: null };
    const region = e.closest('#login, #single_image_edit_panel, #custom-message-box-overlay, header, .panel, .container');
    return { name: e.id || e.textContent.trim(), inside: region ? (region.id || region.className || region.tagName) : null };
  });
}

// Presses `key` `count` times and lists where focus went each time.
export async function walk(page, key, count) {
  const seen = [];
  for (let i = 0; i < count; i += 1) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

// The ring of the focused control: whether it shows, and whether all of it lies inside the window
// and inside every box that clips it.
export function ringOfFocused(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    const target = active;
    const style = getComputedStyle(target);
    const width = style.outlineStyle === 'none' ? 0 : parseFloat(style.outlineWidth);
    // A ring drawn as a shadow: a glow around the control, or a band inside it.
    const glow = style.boxShadow !== 'none';
    const inset = glow && style.boxShadow.includes('inset');
    const reach = width > 0 ? Math.max(0, parseFloat(style.outlineOffset) + width) : (glow && !inset ? 10 : 0);
    const r = target.getBoundingClientRect();
    const ring = { left: r.left - reach, right: r.right + reach, top: r.top - reach, bottom: r.bottom + reach };
    const clippedBy = [];
    if (ring.left < 0 || ring.right > window.innerWidth || ring.top < 0 || ring.bottom > window.innerHeight) {
      clippedBy.push('window');
    }
    // Boxes above a fixed layer do not clip it.
    const layer = target.closest('.panelmask, #custom-message-box-overlay');
    for (let e = target.parentElement; e && e !== document.documentElement; e = e.parentElement) {
      if (layer && !layer.contains(e)) break;
      const s = getComputedStyle(e);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const b = e.getBoundingClientRect();
      if (ring.left < b.left - 0.5 || ring.right > b.right + 0.5 || ring.top < b.top - 0.5 || ring.bottom > b.bottom + 0.5) {
        clippedBy.push(e.id || e.className);
      }
    }
    return { name: active.id || active.textContent.trim(), shows: width >= 2 || glow, clippedBy };
  });
}

// Tabs through the page `count` times from where focus is, collecting each control's ring.
export async function ringsAlongTab(page, count) {
  const rings = [];
  for (let i = 0; i < count; i += 1) {
    await page.keyboard.press('Tab');
    rings.push(await ringOfFocused(page));
  }
  return rings;
}

export const noRingProblems = (rings) => rings.filter((r) => !r.shows || r.clippedBy.length > 0);

// Shift+Tab as WebKitGTK hands it to the page: key "Unidentified", code "Tab". Chromium reports
// the key as "Tab", so the event is dispatched where focus is; what moves focus is the page's own.
export async function webkitShiftTab(page) {
  await page.evaluate(() => {
    const target = document.activeElement || document.body;
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true,
      bubbles: true, cancelable: true }));
  });
  return focused(page);
}
