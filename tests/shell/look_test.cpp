// The page's look in the real window under Xvfb (WebKitGTK at 1650 x 1000),
// through the program's own start-up against the loopback fakes: the sign-in
// panel driven with the keyboard, then a signed-in account with a long e-mail
// address, a folder of 303 real images with long file names and done rows of
// every kind, every row selected. The checks read computed styles and element
// boxes; each state leaves a screenshot in build/look/scale<N>/.
// Run by run_shell_tests.sh inside xvfb-run and dbus-run-session, once at
// scale 1 and once with GDK_SCALE=2 (a device pixel ratio of 2).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_service.h"
#include "image_fixtures.h"
#include "keyword_fakes.h"
#include "page_script.h"
#include "shell/main_window.h"
#include "shell/shell_app.h"
#include "test_ca.h"
#include "utils/json.h"

// Last: Xlib's macros (None, Status, True) would clash with names above.
#include "x_pointer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 90000;

const char* const kEmail = "a.contributor.with.a.rather.long.address@photography-studio.example.com";
const char* const kPassword = "look pass";
constexpr int kImageCount = 303;

// A 151-character title: more than two lines of the edit dialog's title box.
const std::string kLongTitle =
    "A quiet harbour at sunrise with fishing boats resting on calm water, gulls circling above the old stone "
    "pier and the lighthouse glowing on the far hill";

// A description of five lines or so, and keywords beyond the text area's maximum height.
const std::string kLongDescription =
    "Fishing boats rest in a quiet harbour at sunrise while gulls circle above the old stone pier. The water "
    "is "
    "calm and reflects the warm orange sky, and the lighthouse on the hill still glows from the night. Nets "
    "and "
    "ropes lie ready on the decks, a few early workers walk along the quay, and the town behind the harbour "
    "is "
    "just waking up under a clear sky with a light haze over the hills.";

json long_keywords() {
  json keywords = json::array();
  for (int i = 1; i <= 60; ++i) keywords.push_back("harbour keyword " + std::to_string(i));
  return keywords;
}

// The first rows in file-name order: done rows of every kind and long names.
const std::string kLongName =
    "a harbour at sunrise with fishing boats, gulls over the water and the old lighthouse on the hill.jpg";
const std::string kUnbrokenName = "b_" + std::string(140, 'x') + ".jpg";
const std::string kGettyName = "c getty result.jpg";
const std::string kPromptName = "d prompt result.jpg";

WebKitWebView* page_view() { return shell_test::main_page_view(); }

json run_js(const std::string& body, const shell_test::ScriptArguments& arguments = {}) {
  return shell_test::run_js(page_view(), body, arguments, kWaitMs);
}

// Waits until the page expression is true; false on time-out. An expression
// that throws (the document is not there yet) counts as false.
bool wait_for_page(const std::string& expression, const shell_test::ScriptArguments& arguments = {},
                   int milliseconds = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (run_js("try { return !!(" + expression + "); } catch (e) { return false; }", arguments) != true) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    shell_test::spin_until([&] { return std::chrono::steady_clock::now() > next; }, 1000);
  }
  return true;
}

void click(const std::string& selector) {
  if (run_js("const e = document.querySelector(selector); if (!e) return false; e.click(); return true;",
             {{"selector", selector}}) != true)
    throw std::runtime_error("nothing to click at " + selector);
}

// The screen's scale, as GDK_SCALE sets it for the window: 1 or 2.
int scale() {
  const char* value = std::getenv("GDK_SCALE");
  return value && std::string(value) == "2" ? 2 : 1;
}

// Presses a key in the window as the keyboard does: a press and a release
// through GTK's event handling, into the web view, which has the focus.
void press_key(guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GtkWidget* view = GTK_WIDGET(page_view());
  GtkWidget* toplevel = gtk_widget_get_toplevel(view);
  gtk_window_present(GTK_WINDOW(toplevel));
  gtk_widget_grab_focus(view);
  shell_test::send_key_to(toplevel, keyval, state);
}

// Saves the visible page as build/look/scale<N>/<name>.png once the page has
// drawn its last change.
void screenshot(const std::string& name) {
  run_js(shell_test::kPageSettled);
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      page_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  ASSERT_NE(outcome.surface, nullptr) << "no snapshot of the page";
  const fs::path folder = fs::path(LOOK_SCREENSHOT_DIR) / ("scale" + std::to_string(scale()));
  fs::create_directories(folder);
  const fs::path file = folder / (name + ".png");
  EXPECT_EQ(cairo_surface_write_to_png(outcome.surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
  cairo_surface_destroy(outcome.surface);
  std::printf("[ SCREENSHOT ] %s\n", file.c_str());
}

// Page helpers the checks below share: element boxes and text line counts.
const char* const kMeasure = R"(
  const box = (e) => { const r = e.getBoundingClientRect();
    return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height}; };
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 &&
    b.top < a.bottom - 0.5;
  // Lines a text is laid out in: distinct tops of its rectangles.
  const lines = (e) => { const range = document.createRange(); range.selectNodeContents(e);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size; };
  const inside = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
  const within = (inner, outer) => inside(inner, outer) && inner.top >= outer.top - 0.5 &&
    inner.bottom <= outer.bottom + 0.5;
  // Every box on one line: each one's vertical extent meets every other's.
  const oneLine = (boxes) => Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
  const textBox = (e) => { const range = document.createRange(); range.selectNodeContents(e);
    return box(range); };
)";

json measure(const std::string& body) { return run_js(std::string(kMeasure) + body); }

// The header is one row: every part of it lies beside the others.
json header_rows() {
  return measure(R"(
    const parts = [...document.querySelectorAll(
      'header .panel-number, header .preinput, header .status-bar, header .user-name')].map(box);
    const tops = parts.map((p) => p.top), bottoms = parts.map((p) => p.bottom);
    return {oneRow: Math.max(...tops) < Math.min(...bottoms),
            height: box(document.querySelector('header')).height,
            right: Math.max(...parts.map((p) => p.right)), width: window.innerWidth,
            nameCut: (() => { const n = document.getElementById('user-name');
              return n.scrollWidth > n.clientWidth || textBox(n).width > box(n).width + 0.01; })()};)");
}

void expect_header_in_one_row(const std::string& state) {
  SCOPED_TRACE(state);
  const json header = header_rows();
  EXPECT_EQ(header["oneRow"], true) << header.dump();
  EXPECT_LE(header["right"].get<double>(), header["width"].get<double>()) << header.dump();
  EXPECT_LE(header["height"].get<double>(), 70.0) << header.dump();
}

struct Look {
  fs::path root;
  fs::path folder;
  bool broken = false;  // the set-up failed: the checks after it are skipped
};
Look look;

class LookCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (look.broken) GTEST_SKIP() << "the window did not reach its signed-in state";
  }
};

// The focused element's id, else its text; null for none.
const char* const kFocused =
    "(() => { const e = document.activeElement; return !e || e === document.body ? null : "
    "(e.id || e.textContent.trim()); })()";

// Presses the key and waits until focus is on `expected`; false when it does not get there.
bool key_moves_focus_to(guint keyval, GdkModifierType state, const std::string& expected) {
  press_key(keyval, state);
  return wait_for_page(std::string(kFocused) + " === expected", {{"expected", expected}}, 10000);
}

json focused_now() { return run_js(std::string("return ") + kFocused + ";"); }

TEST(Look, SignedOutTheSignInPanelHoldsTheKeyboard) {
  ASSERT_TRUE(shell_test::spin_until([] { return page_view() != nullptr; }, kWaitMs)) << "no main window";
  ASSERT_TRUE(
      wait_for_page("getComputedStyle(document.getElementById('loading')).display === 'none' && "
                    "getComputedStyle(document.getElementById('login')).display !== 'none'"));
  // Focus starts on Email; the page behind the panel is inert.
  ASSERT_TRUE(wait_for_page(std::string(kFocused) + " === 'email'"));
  EXPECT_EQ(run_js("return ['header', '.panel', '.container'].map((s) => document.querySelector(s).inert);"),
            json({true, true, true}));
  screenshot("00-sign-in");
  // Tab walks the panel and comes back to Email; Shift+Tab walks back.
  const GdkModifierType none = GdkModifierType(0);
  for (const char* next : {"password", "Register", "Forgot Password", "loginButton", "credit", "email"})
    ASSERT_TRUE(key_moves_focus_to(GDK_KEY_Tab, none, next)) << "Tab to " << next << ", at " << focused_now();
  ASSERT_TRUE(key_moves_focus_to(GDK_KEY_Tab, GDK_SHIFT_MASK, "credit")) << focused_now();
  ASSERT_TRUE(key_moves_focus_to(GDK_KEY_Tab, GDK_SHIFT_MASK, "loginButton")) << focused_now();
  screenshot("00-sign-in-keyboard-on-login");
  // Nothing behind takes focus, by script either.
  EXPECT_EQ(
      run_js("return ['preinput', 'myDropdownBtn', 'unselectall', 'openFolder'].filter((id) => { "
             "const e = document.getElementById(id); e.focus(); return document.activeElement === e; });"),
      json::array());
}

TEST(Look, SignedInWithAFolderOf303Images) {
  look.broken = true;
  ASSERT_TRUE(shell_test::spin_until([] { return page_view() != nullptr; }, kWaitMs)) << "no main window";
  ASSERT_TRUE(
      wait_for_page("getComputedStyle(document.getElementById('loading')).display === 'none' && "
                    "getComputedStyle(document.getElementById('login')).display !== 'none'"));
  run_js(
      "document.getElementById('email').value = email; document.getElementById('password').value = password; "
      "return null;",
      {{"email", kEmail}, {"password", kPassword}});
  click("#loginButton");
  ASSERT_TRUE(
      wait_for_page("getComputedStyle(document.getElementById('login')).display === 'none' && "
                    "document.getElementById('user-name').textContent === email && "
                    "document.getElementById('balance').textContent !== ''",
                    {{"email", kEmail}}));

  // The folder goes in as Back after a rename loads it: the real reload and import.
  run_js(
      "const reply = await window.electronAPI.reloadfolder(folder); await window.importFolderReply(reply); "
      "return null;",
      {{"folder", look.folder.string()}});
  ASSERT_TRUE(
      wait_for_page("document.querySelectorAll('#iptcList tr.iptcitem').length === 10 && "
                    "document.getElementById('currentfilter').textContent === '303'"));
  click("#selectall");
  ASSERT_TRUE(wait_for_page("document.getElementById('selectnumber').textContent === '303'"));
  // Getty and Enhanced: three credits an image.
  click("#gettyornormal2");
  ASSERT_TRUE(wait_for_page("document.getElementById('method').value === '1'"));
  click("#keywordsortingenhance2");
  ASSERT_TRUE(wait_for_page("document.getElementById('totalfee').textContent === '909'"));
  EXPECT_EQ(run_js("return [...document.querySelectorAll('#iptcList tr.iptcitem')].slice(0, 4)"
                   ".map(r => r.dataset.filename);"),
            json({kLongName, kUnbrokenName, kGettyName, kPromptName}));
  look.broken = false;
  screenshot("01-main-view");
  expect_header_in_one_row("three-digit counters, long e-mail address");
  // The whole address is the user button's tooltip.
  EXPECT_EQ(run_js("return document.getElementById('myDropdownBtn').title;"), kEmail);
}

TEST_F(LookCheck, TheToolPanelHoldsOneLine) {
  const json panel = measure(R"(
    const parts = [...document.querySelectorAll('.panel button, .panel select, .panel .switch')];
    return {oneLine: oneLine(parts.map(box)), right: Math.max(...parts.map((p) => box(p).right)),
            width: window.innerWidth, count: parts.length,
            labels: [...document.querySelectorAll('.panel button')].map((b) => [b.textContent, lines(b)])};)");
  EXPECT_EQ(panel["oneLine"], true) << panel.dump();
  EXPECT_EQ(panel["count"], 11) << panel.dump();
  EXPECT_LE(panel["right"].get<double>(), panel["width"].get<double>()) << panel.dump();
  for (const auto& label : panel["labels"]) EXPECT_EQ(label[1], 1) << label[0];
}

TEST_F(LookCheck, TheTableHeaderCellsStandApart) {
  const json cells = measure(R"(
    const heads = [...document.querySelectorAll('#thead th')];
    return heads.map((th, i) => ({name: th.textContent, lines: lines(th),
      gap: i + 1 < heads.length ? textBox(heads[i + 1]).left - textBox(th).right : null}));)");
  ASSERT_EQ(cells.size(), 8u);
  for (const auto& cell : cells) {
    SCOPED_TRACE(cell.dump());
    EXPECT_EQ(cell["lines"], 1);
    if (!cell["gap"].is_null()) {
      EXPECT_GE(cell["gap"].get<double>(), 16.0);
    }
  }
}

TEST_F(LookCheck, TheAddressShowsWholeBesideFiveDigitCounters) {
  run_js(R"(
    for (const id of ['fileTotalNumber', 'currentfilter', 'selectnumber', 'totalfee']) {
      document.getElementById(id).textContent = '99999';
    }
    document.getElementById('balance').textContent = '12345';
    document.getElementById('getuncountedfee').textContent = '1234';
    document.getElementById('user-name').textContent = 'maria.fernandez@studio.com';
    return null;)");
  screenshot("07-header-five-digit-counters");
  expect_header_in_one_row("five-digit counters, an address of 26 characters");
  EXPECT_EQ(header_rows()["nameCut"], false) << "an address of 26 characters is shown whole";
  run_js("document.getElementById('user-name').textContent = email; return null;", {{"email", kEmail}});
  screenshot("07-header-five-digit-counters-long-address");
  expect_header_in_one_row("five-digit counters, long e-mail address");
  EXPECT_EQ(header_rows()["nameCut"], true) << "the long e-mail address is cut";
}

TEST_F(LookCheck, TheHeaderStaysOneRowWithFourDigitCountersAndOverdue) {
  run_js(R"(
    for (const id of ['fileTotalNumber', 'currentfilter', 'selectnumber', 'totalfee']) {
      document.getElementById(id).textContent = '9999';
    }
    document.getElementById('balance').textContent = '12345';
    document.getElementById('getuncountedfee').textContent = '1234';
    window.turnoverdue(1);
    return null;)");
  screenshot("02-header-four-digit-counters");
  expect_header_in_one_row("four-digit counters, overdue");
  EXPECT_EQ(header_rows()["nameCut"], true) << "the long e-mail address is cut";
  run_js("window.turnoverdue(0); return null;");
}

TEST_F(LookCheck, FileNameCellsAreAtMost300PxInOneLine) {
  const json cells = measure(R"(
    return [...document.querySelectorAll('#iptcList tr.iptcitem #tdfilename')].map((cell) => {
      const text = cell.querySelector('.filename-text') || cell;
      return {name: cell.title, width: box(text).width, lines: lines(text),
              cut: text.scrollWidth > text.clientWidth, ellipsis: getComputedStyle(text).textOverflow};
    });)");
  ASSERT_EQ(cells.size(), 10u);
  for (const auto& cell : cells) {
    SCOPED_TRACE(cell["name"].get<std::string>());
    EXPECT_LE(cell["width"].get<double>(), 300.0);
    EXPECT_EQ(cell["lines"], 1);
    EXPECT_EQ(cell["ellipsis"], "ellipsis");
  }
  EXPECT_EQ(cells[0]["cut"], true);
  EXPECT_EQ(cells[1]["cut"], true);
  const json table = measure(
      "return {table: box(document.getElementById('iptcList')).width, "
      "card: box(document.querySelector('.container')).width};");
  EXPECT_LE(table["table"].get<double>(), table["card"].get<double>());
}

TEST_F(LookCheck, SummaryLabelsDoNotOverlap) {
  const json rows = measure(R"(
    return [...document.querySelectorAll('#iptcList tr.iptcitem')].filter((r) => r.dataset.isdone === 'true' &&
        r.querySelector('#tdtitlediv p')).map((row) => {
      const boxes = ['tdtitlediv', 'tddescriptiondiv', 'tdkeywordsdiv'].map((id) => row.querySelector('#' + id));
      const labels = boxes.flatMap((b) => [...b.querySelectorAll('p.noclick')]);
      const problems = [];
      for (const p of labels) {
        if (lines(p) !== 1) problems.push(p.textContent + ' takes ' + lines(p) + ' lines');
        if (!within(textBox(p), box(p.parentElement))) problems.push(p.textContent + ' leaves its box');
      }
      for (let i = 0; i < labels.length; i += 1)
        for (let j = i + 1; j < labels.length; j += 1)
          if (overlap(textBox(labels[i]), textBox(labels[j])))
            problems.push(labels[i].textContent + ' overlaps ' + labels[j].textContent);
      for (let i = 0; i < boxes.length; i += 1)
        for (let j = i + 1; j < boxes.length; j += 1)
          if (overlap(box(boxes[i]), box(boxes[j]))) problems.push(boxes[i].id + ' overlaps ' + boxes[j].id);
      return {file: row.dataset.filename, labels: labels.map((p) => p.textContent), problems};
    });)");
  ASSERT_EQ(rows.size(), 3u) << rows.dump(1);
  EXPECT_EQ(rows[2]["labels"][2], "Getty Description") << rows.dump(1);
  for (const auto& row : rows) EXPECT_EQ(row["problems"], json::array()) << row.dump(1);
}

TEST_F(LookCheck, SelectsHaveThePageLookInWebKit) {
  const json selects = run_js(R"(
    return ['isdone', 'selectpagesize', 'single_image_edit_panel_Adobe_category'].map((id) => {
      const s = getComputedStyle(document.getElementById(id));
      return [id, s.webkitAppearance || s.appearance, s.borderTopStyle, s.borderTopLeftRadius, s.backgroundColor];
    });)");
  EXPECT_EQ(selects,
            json({{"isdone", "none", "none", "10px", "rgb(255, 255, 255)"},
                  {"selectpagesize", "none", "none", "10px", "rgb(255, 255, 255)"},
                  {"single_image_edit_panel_Adobe_category", "none", "none", "10px", "rgb(238, 238, 238)"}}));
}

TEST_F(LookCheck, AnErrorTextWithoutBreakPointsKeepsTheTableInTheWindow) {
  // A failed Generate shows its text in the row's error cell in place of the
  // three summary cells.
  run_js(R"(
    const row = document.querySelector('#iptcList tr.iptcitem[data-index="4"]');
    for (const id of ['tdtitle', 'tddescription', 'tdkeywords', 'prompt'])
      for (const cell of row.querySelectorAll('#' + id)) cell.style.display = 'none';
    const cell = row.querySelector('#errorinfo');
    cell.textContent = 'Failed to write keywords to file: Directory is not writable: ' + folder + '/' +
      'x'.repeat(300) + ' (os error 13)';
    cell.style.color = 'white'; cell.style.backgroundColor = 'red'; cell.style.display = '';
    return null;)",
         {{"folder", look.folder.string()}});
  screenshot("03-row-error");
  const json widths = measure(
      "return {table: box(document.getElementById('iptcList')).width, card: "
      "box(document.querySelector('.container')).width, "
      "action: box(document.querySelector('#iptcList tr.iptcitem[data-index=\"4\"] #tdgetkeywords')).right, "
      "window: window.innerWidth};");
  EXPECT_LE(widths["table"].get<double>(), widths["card"].get<double>()) << widths.dump();
  EXPECT_LE(widths["action"].get<double>(), widths["window"].get<double>()) << widths.dump();
}

TEST_F(LookCheck, AFileNameOfSpacesKeepsThem) {
  const json name = run_js(R"(
    const template = document.createElement('template');
    template.innerHTML = await window.makeemptytr(11, {file: '     .jpg', filepath: '/x/     .jpg', filetype: 'JPG'});
    const row = template.content.querySelector('tr');
    document.querySelector('#iptcList tr.iptcitem:last-of-type').after(row);
    const shown = row.querySelector('.filename-text').innerText;
    row.remove();
    return shown;)");
  EXPECT_EQ(name, "     .jpg");
}

TEST_F(LookCheck, TheEditDialog) {
  // Opened from the keyboard: Enter on the first row's Edit.
  const std::string edit = "document.querySelector('#iptcList tr.iptcitem[data-index=\"1\"] #detailmodify')";
  run_js(edit + ".focus(); return null;");
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(wait_for_page(
      "getComputedStyle(document.getElementById('single_image_edit_panel')).display !== 'none' && "
      "document.getElementById('single_image_edit_panel_title_en').value !== ''"));
  EXPECT_TRUE(wait_for_page(std::string(kFocused) + " === 'single_image_edit_panel_title_en'"))
      << focused_now();
  screenshot("04-edit-dialog");
  // The 151-character title shows whole; every box lies inside the window.
  const json areas = measure(R"(
    return [...document.querySelectorAll('#single_image_edit_panel .panel-content[data-iskeywords="1"] textarea')]
      .map((a) => ({id: a.id, cut: a.scrollHeight > a.clientHeight + 1, bottom: box(a).bottom,
                    overflowY: getComputedStyle(a).overflowY,
                    window: window.innerHeight, chars: a.value.length}));)");
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_EQ(areas[0]["chars"], 151);
  EXPECT_EQ(areas[0]["cut"], false) << areas[0].dump();
  EXPECT_EQ(areas[1]["cut"], false) << areas[1].dump();
  // 60 keywords are more than the box's maximum: it stops there and scrolls.
  EXPECT_EQ(areas[2]["cut"], true) << areas[2].dump();
  EXPECT_EQ(areas[2]["overflowY"], "auto") << areas[2].dump();
  for (const auto& area : areas)
    EXPECT_LE(area["bottom"].get<double>(), area["window"].get<double>()) << area.dump();
  // Tab stays in the dialog: from Cancel, the last control, it comes back to the title.
  run_js("document.getElementById('single_image_edit_panel_close_01').focus(); return null;");
  EXPECT_TRUE(key_moves_focus_to(GDK_KEY_Tab, GdkModifierType(0), "single_image_edit_panel_title_en"))
      << focused_now();
  EXPECT_TRUE(key_moves_focus_to(GDK_KEY_Tab, GDK_SHIFT_MASK, "single_image_edit_panel_close_01"))
      << focused_now();
  // Cancel from the keyboard gives focus back to the row's Edit.
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(wait_for_page(
      "getComputedStyle(document.getElementById('single_image_edit_panel')).display === 'none'"));
  EXPECT_TRUE(wait_for_page("document.activeElement === " + edit)) << focused_now();
}

TEST_F(LookCheck, NextFromTheKeyboardKeepsFocusOnNext) {
  run_js("document.getElementById('nextPage').focus(); return null;");
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(wait_for_page("document.getElementById('navigator').dataset.page === '2'"));
  EXPECT_TRUE(wait_for_page(std::string(kFocused) + " === 'nextPage'")) << focused_now();
  screenshot("08-page-2-focus-on-next");
  EXPECT_TRUE(key_moves_focus_to(GDK_KEY_Tab, GDK_SHIFT_MASK, "goPage")) << focused_now();
  run_js("document.getElementById('prevPage').focus(); return null;");
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(wait_for_page("document.getElementById('navigator').dataset.page === '1'"));
  EXPECT_TRUE(wait_for_page(std::string(kFocused) + " === 'prevPage'")) << focused_now();
}

TEST_F(LookCheck, EmojiDrawInColour) {
  // A glyph of the colour emoji face has coloured pixels; a missing one is a box in the text colour.
  const json coloured = run_js(R"(
    const canvas = document.createElement('canvas');
    canvas.width = 64; canvas.height = 64;
    const context = canvas.getContext('2d');
    context.font = '48px sans-serif';
    context.fillStyle = '#000';
    context.fillText('\u{1F4F7}', 4, 52);
    const pixels = context.getImageData(0, 0, 64, 64).data;
    let count = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, g, b, a] = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]];
      if (a > 0 && Math.max(r, g, b) - Math.min(r, g, b) > 40) count += 1;
    }
    return count;)");
  EXPECT_GT(coloured.get<int>(), 200);
  // The message box's link symbol and emoji in a message, in the window; the box has the keyboard.
  run_js(R"(
    window.electronAPI.dialogshowMessageBox('Write Permission Error', 'Photo \u{1F4F7} of the harbour \u{1F305}',
      'warning', ['OK'], {url: 'https://vornak.com/fix-write-permission.html', label: 'View Solution'});
    return null;)");
  ASSERT_TRUE(wait_for_page("document.getElementById('custom-message-box-overlay') !== null"));
  EXPECT_TRUE(wait_for_page("document.activeElement.classList.contains('cmb-btn-primary')"));
  screenshot("09-message-box-emoji");
  press_key(GDK_KEY_Escape);
  ASSERT_TRUE(wait_for_page("document.getElementById('custom-message-box-overlay') === null"));
}

TEST_F(LookCheck, ExportButtonsStayOnOneLine) {
  click("#export2sheet");
  ASSERT_TRUE(
      wait_for_page("getComputedStyle(document.getElementById('export2sheet_panel')).display !== 'none'"));
  screenshot("05-export-panel");
  const json buttons = measure(
      "return [...document.querySelectorAll('#export2sheet_panel button')].map((b) => [b.textContent, "
      "lines(b)]);");
  ASSERT_FALSE(buttons.empty());
  for (const auto& button : buttons) EXPECT_EQ(button[1], 1) << button[0];
  click("#export2sheet_close");
}

// The user menu's entries stay on one line in their box at every scale: at
// GDK_SCALE=2 their em-sized text grows and the menu widens with it.
TEST_F(LookCheck, UserMenuEntriesStayOnOneLine) {
  click("#myDropdownBtn");
  ASSERT_TRUE(wait_for_page("getComputedStyle(document.getElementById('myDropdown')).display !== 'none'"));
  screenshot("10-user-menu");
  const json entries = measure(
      "return [...document.querySelectorAll('#myDropdown a')].filter((a) => a.textContent.trim() !== '')"
      ".map((a) => [a.textContent.trim(), lines(a), inside(textBox(a), "
      "box(document.getElementById('myDropdown')))]);");
  ASSERT_FALSE(entries.empty());
  for (const auto& entry : entries) {
    EXPECT_EQ(entry[1], 1) << entry[0];
    EXPECT_EQ(entry[2], true) << entry[0];
  }
  click("#myDropdownBtn");
  ASSERT_TRUE(wait_for_page("getComputedStyle(document.getElementById('myDropdown')).display === 'none'"));
}

// Saves the whole X screen as build/look/scale<N>/<name>.png: unlike the
// page's snapshot, it shows GTK's own windows (tooltips) over the page.
void screen_shot(const std::string& name) {
  // The page's last change and GTK's windows are drawn: the page settled,
  // then a moment for the X server to take the pixels.
  run_js(shell_test::kPageSettled);
  const auto drawn = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  shell_test::spin_until([&] { return std::chrono::steady_clock::now() > drawn; }, 1000);
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(pixels, nullptr) << "no pixels of the screen";
  const fs::path folder = fs::path(LOOK_SCREENSHOT_DIR) / ("scale" + std::to_string(scale()));
  fs::create_directories(folder);
  const fs::path file = folder / (name + ".png");
  EXPECT_TRUE(gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr)) << file;
  g_object_unref(pixels);
  std::printf("[ SCREENSHOT ] %s\n", file.c_str());
}

bool meet(const GdkRectangle& a, const GdkRectangle& b) { return gdk_rectangle_intersect(&a, &b, nullptr); }

// The mouse rests on a control until its tooltip shows, then clicks it; the
// layer that opens has no tooltip over it. After the grab GTK asks for a
// tooltip again where the pointer stands, and WebKit would answer with the
// clicked control's text, though a layer now lies there or below it.
TEST_F(LookCheck, AClickedControlsTooltipStaysOffTheLayerItOpens) {
  struct Case {
    const char* control;
    const char* tooltip;
    const char* layer;  // the element that opens
    const char* close;  // what closes it again
    const char* shot;
  };
  const Case cases[] = {
      {"#myDropdownBtn", kEmail, "#myDropdown", "#myDropdownBtn", "06-user-menu-opened-by-mouse"},
      {"#iptcList tr.iptcitem[data-index=\"1\"] #detailmodify", "Edit file details",
       "#single_image_edit_panel", "#single_image_edit_panel_close_01", "06-edit-dialog-opened-by-mouse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // From elsewhere first, so the pointer enters the control afresh.
    shell_test::rest_pointer_on(page_view(), "#thead", kWaitMs);
    shell_test::rest_pointer_on(page_view(), c.control, kWaitMs);
    ASSERT_TRUE(shell_test::spin_until([&] { return shell_test::shown_tooltip().text == c.tooltip; }, 20000))
        << "no tooltip on the control: '" << shell_test::shown_tooltip().text << "'";
    ASSERT_TRUE(shell_test::click_pointer()) << "the click did not pass through a pointer grab";
    ASSERT_TRUE(
        wait_for_page("getComputedStyle(document.querySelector(layer)).display !== 'none' && "
                      "document.querySelector(layer).getBoundingClientRect().height > 0",
                      {{"layer", c.layer}}));
    const GdkRectangle layer = shell_test::element_on_screen(page_view(), c.layer, kWaitMs);
    // The stale tooltip would come back within GTK's hover delay (half a
    // second); a while longer shows that it stays away.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    shell_test::spin_until(
        [&] {
          const shell_test::ShownTooltip shown = shell_test::shown_tooltip();
          return (!shown.text.empty() && meet(shown.area, layer)) ||
                 std::chrono::steady_clock::now() > settled;
        },
        10000);
    const shell_test::ShownTooltip shown = shell_test::shown_tooltip();
    screen_shot(c.shot);
    EXPECT_FALSE(!shown.text.empty() && meet(shown.area, layer))
        << "the tooltip '" << shown.text << "' lies over the layer at " << shown.area.x << ","
        << shown.area.y;
    click(c.close);
    ASSERT_TRUE(wait_for_page("getComputedStyle(document.querySelector(layer)).display === 'none'",
                              {{"layer", c.layer}}));
  }
}

}  // namespace

// The program's start-up as main() does it, with the loopback fakes in place
// of the built-in service; the checks run from the main loop once it turns.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  look.root = make_unique_temp_folder("look");
  look.folder = look.root / "Photos";
  fs::create_directories(look.folder);
  const auto quoted = [](const fs::path& file) { return fixtures::shell_quote(file.string()); };
  try {
    const fs::path base = look.root / "base.jpg";
    fixtures::run_command("convert -size 120x80 gradient:steelblue-orange " + quoted(base));
    auto marked = [&](const std::string& name, const json& marker, const std::string& title) {
      const fs::path file = look.folder / name;
      fs::copy_file(base, file);
      const auto outcome = fixtures::run_command(
          "exiftool -q -overwrite_original -charset exif=UTF8 " +
          fixtures::shell_quote("-XMP-dc:Title=" + title) + " " +
          fixtures::shell_quote("-XMP-dc:Description=A description long enough to count in three digits.") +
          " -XMP-dc:Subject=harbour -XMP-dc:Subject=boats -XMP-dc:Subject=sunrise " +
          fixtures::shell_quote("-UserComment=" + marker.dump()) + " " + quoted(file));
      if (outcome.status != 0) throw std::runtime_error("exiftool failed: " + outcome.output);
    };
    const json normal = {{"termforgebox", "Vornak"},
                         {"method", 0},
                         {"isdone", 1},
                         {"iskeywords", 1},
                         {"isgetty", 0},
                         {"title_en", kLongTitle},
                         {"description_en", kLongDescription},
                         {"keywords_en", long_keywords()},
                         {"adobe_category", "Landscapes"}};
    json getty = normal;
    getty["method"] = 1;
    getty["isgetty"] = 1;
    json prompt = {{"termforgebox", "Vornak"}, {"method", 2},  {"isdone", 1},
                   {"iskeywords", 0},          {"isgetty", 0}, {"prompt1", "a harbour"}};
    marked(kLongName, normal, kLongTitle);
    marked(kUnbrokenName, getty, "A harbour at sunrise");
    marked(kGettyName, getty, "A harbour at sunrise with fishing boats");
    marked(kPromptName, prompt, "");
    for (int i = 1; i <= kImageCount - 4; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "photo %03d.jpg", i);
      fs::copy_file(base, look.folder / name);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  FakeService& service = shared_fake_service();
  FakeHttpsServer& keywords = shared_fake_keyword_server();
  FakeAccount account;
  account.email = kEmail;
  account.password = kPassword;
  account.user["email"] = kEmail;
  account.user["selectpagesize"] = 10;
  account.user["gettyornormal"] = 1;
  account.user["keywordsorprompt"] = 1;
  account.balance["balance"] = 1000;
  account.balance["serverlessurl"] = keywords.base_url();
  service.set_account(account);

  shell_test::run_tests_in_program(look.root);
}
