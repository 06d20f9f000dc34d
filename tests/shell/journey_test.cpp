// The user's whole journey in the real window under Xvfb: the program's own
// start-up (start_app, as main() runs it) with the service address and the
// extra CA pointed at the loopback fakes, then sign in, open a folder of real
// images through the GTK folder chooser, select, generate a batch against the
// fake keyword server, see the rows done, edit one, and export a CSV through
// the GTK save chooser. Each step leaves a screenshot in the build folder.
//
// The steps run in order as separate tests; a failed step skips the ones
// after it (the run has failed then).
// Run by run_shell_tests.sh inside xvfb-run and dbus-run-session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "fake_service.h"
#include "image_fixtures.h"
#include "keyword_fakes.h"
#include "page_script.h"
#include "shell/main_window.h"
#include "shell/shell_app.h"
#include "test_ca.h"
#include "utils/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: CI runs this beside many browsers on a loaded machine.
constexpr int kWaitMs = 90000;

const char* const kEmail = "journey@example.com";
const char* const kPassword = "journey pass";

// The images of the folder, in the catalogue's (file-name) order.
const std::vector<std::string> kImages = {"alpine lake.jpg", "harbour.jpg", "rose.png", "wizard.jpg"};

// Where the service is told of one written normal result.
const char* const kNormalDeduction = "/api/client_insertdeductions";

std::string title_for(const std::string& file) { return "Generated title for " + file; }

bool spin_until(const std::function<bool()>& done, int milliseconds = kWaitMs) {
  return shell_test::spin_until(done, milliseconds);
}

WebKitWebView* page_view() { return shell_test::main_page_view(); }

using Arguments = shell_test::ScriptArguments;

// Runs `body` as the body of an async function in the window's page and
// returns its JSON result; `arguments` become variables of the body (strings only).
json run_js(const std::string& body, const Arguments& arguments = {}) {
  WebKitWebView* view = page_view();
  if (!view) throw std::runtime_error("no main window");
  return shell_test::run_js(view, body, arguments, kWaitMs);
}

bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return true;
}

// Polls `expression` (a page expression) until it is truthy, like a browser
// test's waitForFunction; returns its last value (null on time-out).
json wait_for_page(const std::string& expression, const Arguments& arguments = {}, int milliseconds = kWaitMs) {
  json value;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    value = run_js("return (" + expression + ");", arguments);
    if (truthy(value)) return value;
    if (Clock::now() > deadline) return json();
    const auto next = Clock::now() + std::chrono::milliseconds(50);
    spin_until([&] { return Clock::now() > next; });
  }
}

void click(const std::string& selector) {
  json found = run_js(
      "const e = document.querySelector(selector); if (!e) return false; e.click(); return true;",
      {{"selector", selector}});
  if (found != true) throw std::runtime_error("nothing to click at " + selector);
}

// The in-page message box: {title, body} while one is shown, else null.
json message_box() {
  return run_js(R"(
    const box = document.getElementById('custom-message-box-overlay');
    if (!box) return null;
    const text = s => (box.querySelector(s) || {}).textContent || '';
    return {title: text('.cmb-title'), body: text('.cmb-body')};)");
}

void dismiss_message_box() {
  click("#custom-message-box-overlay .cmb-btn[data-idx=\"0\"]");
  if (!truthy(wait_for_page("!document.getElementById('custom-message-box-overlay')")))
    throw std::runtime_error("the message box did not close");
}

GtkFileChooser* wait_for_file_chooser() {
  GtkWidget* found = nullptr;
  spin_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !found; item = item->next) {
      auto* widget = GTK_WIDGET(item->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found ? GTK_FILE_CHOOSER(found) : nullptr;
}

std::string chosen_filename(GtkFileChooser* chooser) {
  gchar* name = gtk_file_chooser_get_filename(chooser);
  std::string copy = name ? name : "";
  g_free(name);
  return copy;
}

// Accepts the chooser once it names `expected`: the chooser loads folders
// asynchronously, so the answer must have held steady for a moment first.
bool accept_when_chosen(GtkFileChooser* chooser, const std::string& expected) {
  auto steady_since = Clock::now();
  bool steady = spin_until([&] {
    if (chosen_filename(chooser) != expected) {
      steady_since = Clock::now();
      return false;
    }
    return Clock::now() - steady_since > std::chrono::milliseconds(300);
  });
  if (!steady) return false;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return true;
}

// The page as the window's view shows it now (WebKit renders the snapshot
// from the page's current state, so it never lags behind the last change).
cairo_surface_t* page_snapshot() {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } outcome;
  webkit_web_view_get_snapshot(
      page_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) out->error = error->message;
        g_clear_error(&error);
        out->done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  if (!outcome.surface) throw std::runtime_error("no snapshot of the page: " + outcome.error);
  return outcome.surface;
}

// Saves the page, and `dialog` (a GTK dialog over the window) drawn at its
// place on top of it.
void screenshot(const std::string& name, GtkWidget* dialog = nullptr) {
  cairo_surface_t* page = page_snapshot();
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(page_view()), &view);
  cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, view.width, view.height);
  cairo_t* cr = cairo_create(shot);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(page);
  if (dialog) {
    int window_x = 0, window_y = 0, dialog_x = 0, dialog_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(page_view())), &window_x, &window_y);
    gdk_window_get_origin(gtk_widget_get_window(dialog), &dialog_x, &dialog_y);
    cairo_translate(cr, dialog_x - window_x, dialog_y - window_y);
    gtk_widget_draw(dialog, cr);
  }
  cairo_destroy(cr);
  fs::create_directories(JOURNEY_SCREENSHOT_DIR);
  const fs::path file = fs::path(JOURNEY_SCREENSHOT_DIR) / (name + ".png");
  EXPECT_EQ(cairo_surface_write_to_png(shot, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
  cairo_surface_destroy(shot);
  std::printf("[ SCREENSHOT ] %s\n", file.c_str());
}

std::string run_output(const std::string& command) {
  auto outcome = fixtures::run_command(command);
  if (outcome.status != 0) throw std::runtime_error("command failed: " + command + "\n" + outcome.output);
  return outcome.output;
}

// The keyword server's answer for the image named in the request.
FakeReply keyword_answer(const RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  const std::string file = body.is_object() ? body.value("filename", std::string()) : std::string();
  return keyword_reply(json{{"title_en", title_for(file)},
                            {"description_en", "A generated description of " + file},
                            {"keywords_en", {"journey", "landscape", "colour"}},
                            {"keywords", {"journey", "landscape", "colour"}},
                            {"adobe_category", "Landscapes"}});
}

// Shared by the steps, in order.
struct Journey {
  fs::path root;
  fs::path folder;
  fs::path out;
  bool signed_in = false;
  bool generated = false;
  std::string edited_file;
  std::string edited_title;
  bool broken = false;  // a step failed: the later ones are skipped
};
Journey journey;

class JourneyStep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (journey.broken) GTEST_SKIP() << "an earlier step failed";
  }
  void TearDown() override {
    if (HasFailure()) journey.broken = true;
  }
};

TEST_F(JourneyStep, Start) {
  ASSERT_TRUE(spin_until([] { return page_view() != nullptr; })) << "no main window";
  // The first sign-in check has answered when the start-up cover goes; the
  // fake service holds no token for this fresh home, so the sign-in panel shows.
  ASSERT_TRUE(truthy(wait_for_page(
      "document.getElementById('loading') && getComputedStyle(document.getElementById('loading')).display === "
      "'none' && getComputedStyle(document.getElementById('login')).display !== 'none'")))
      << "the page did not reach the sign-in panel";
  EXPECT_EQ(run_js("return location.href;"), "app://localhost/index.html");
  EXPECT_STREQ(gtk_window_get_title(find_window("main")), "Vornak Termforgebox");
  screenshot("01-start");
}

TEST_F(JourneyStep, SignIn) {
  run_js("document.getElementById('email').value = email; document.getElementById('password').value = password; "
         "return null;",
         {{"email", kEmail}, {"password", kPassword}});
  screenshot("02-sign-in-form");
  click("#loginButton");
  const json outcome = wait_for_page(R"((() => {
    if (getComputedStyle(document.getElementById('login')).display === 'none' &&
        document.getElementById('balance').textContent !== '') return 'signed in';
    const box = document.getElementById('custom-message-box-overlay');
    return box ? 'box: ' + box.textContent : null;
  })())");
  ASSERT_TRUE(outcome.is_string()) << "the sign-in did not answer";
  ASSERT_EQ(outcome.get<std::string>(), "signed in");
  journey.signed_in = true;
  // The header shows the account: name, balance and pending credits from the fake.
  EXPECT_TRUE(truthy(wait_for_page("document.getElementById('user-name').textContent === email", {{"email", kEmail}})))
      << run_js("return document.getElementById('user-name').textContent;");
  EXPECT_EQ(run_js("return document.getElementById('balance').textContent;"), "1000");
  EXPECT_EQ(run_js("return document.getElementById('getuncountedfee').textContent;"), "12");
  EXPECT_EQ(run_js("return [getComputedStyle(document.getElementById('isOverdue')).display, "
                   "document.getElementById('isOverdueHidden').value];"),
            json({"none", "0"}));
  const auto logins = shared_fake_service().server().requests_to(FakeService::kLogin);
  ASSERT_EQ(logins.size(), 1u);
  const json sent = json::parse(logins[0].body, nullptr, false);
  EXPECT_EQ(sent.value("email", std::string()), kEmail);
  // The token went into the session's keyring (read back by secret-tool; a
  // mismatch is not printed, it is a token).
  auto stored =
      fixtures::run_command("secret-tool lookup service com.vornak.termforgebox username user_token 2>/dev/null");
  while (!stored.output.empty() && stored.output.back() == '\n') stored.output.pop_back();
  EXPECT_TRUE(stored.status == 0 && stored.output == shared_fake_service().account().token)
      << "the keyring does not hold the sign-in token";
  screenshot("03-signed-in");
}

TEST_F(JourneyStep, OpenFolder) {
  click("#openFolder");
  GtkFileChooser* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr) << "no folder chooser";
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_file_chooser_set_current_folder(chooser, journey.folder.c_str());
  ASSERT_TRUE(spin_until([&] { return chosen_filename(chooser) == journey.folder.string(); }))
      << chosen_filename(chooser);
  screenshot("04-folder-chooser", GTK_WIDGET(chooser));
  ASSERT_TRUE(accept_when_chosen(chooser, journey.folder.string()));

  ASSERT_TRUE(truthy(wait_for_page(
      "document.getElementById('workingDirectory').textContent === folder && "
      "document.getElementById('fullscreen-gif').style.display === 'none' && "
      "document.querySelectorAll('#iptcList tr.iptcitem').length === Number(count)",
      {{"folder", journey.folder.string()}, {"count", std::to_string(kImages.size())}})))
      << run_js("return document.getElementById('iptcList').textContent;");
  const json rows = run_js(
      "return [...document.querySelectorAll('#iptcList tr.iptcitem')].map(r => r.getAttribute('data-filename'));");
  EXPECT_EQ(rows, json(kImages));
  EXPECT_EQ(run_js("return document.getElementById('fileTotalNumber').textContent;"),
            std::to_string(kImages.size()));
  // Every preview decodes through the asset scheme.
  EXPECT_TRUE(truthy(wait_for_page(
      "[...document.querySelectorAll('#iptcList #preview img')].every(i => i.complete && i.naturalWidth > 0)")));
  screenshot("05-folder-open");
}

TEST_F(JourneyStep, Select) {
  click("#selectall");
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('selectnumber').textContent === '" +
                                   std::to_string(kImages.size()) + "'")));
  // One row clicked off and on again: the row toggle reaches the catalogue too.
  click("#iptcList tr.iptcitem[data-index=\"2\"] #tdfilename");
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('selectnumber').textContent === '" +
                                   std::to_string(kImages.size() - 1) + "'")));
  click("#iptcList tr.iptcitem[data-index=\"2\"] #tdfilename");
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('selectnumber').textContent === '" +
                                   std::to_string(kImages.size()) + "'")));
  EXPECT_EQ(run_js("return [...document.querySelectorAll('#iptcList tr.iptcitem')].map(r => r.dataset.selected);"),
            json(std::vector<std::string>(kImages.size(), "true")));
  // Normal keywords cost one credit an image.
  EXPECT_EQ(run_js("return document.getElementById('totalfee').textContent;"), std::to_string(kImages.size()));
  screenshot("06-selected");
}

// True when the page has a click handler for `id`, bound on the element or
// delegated from an ancestor; a click without one would only time out.
bool click_handler_bound(const std::string& id) {
  return run_js(R"(
    const target = document.getElementById(id);
    const handlers = node => ((node && jQuery._data(node, 'events')) || {}).click || [];
    if (target && handlers(target).length > 0) return true;
    for (const node of [...document.querySelectorAll('.container'), document.body, document])
      if (handlers(node).some(h => (h.selector || '').includes('#' + id))) return true;
    return false;)",
                {{"id", id}}) == true;
}

json exif_of(const fs::path& file) {
  const json all = json::parse(run_output("exiftool -j -G1 " + fixtures::shell_quote(file.string())));
  return all.at(0);
}

// Python's csv module reads the exported file: [{column: value}, ...], or
// null while it cannot be read (not yet complete).
json read_csv(const fs::path& file) {
  auto read = fixtures::run_command(
      "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.DictReader(open(sys.argv[1], newline=\"\", "
      "encoding=\"utf-8\")))))' " +
      fixtures::shell_quote(file.string()) + " 2>/dev/null");
  return read.status == 0 ? json::parse(read.output, nullptr, false) : json();
}

std::string row_title_js() {
  return "[...document.querySelectorAll('#iptcList tr.iptcitem')].map(r => { "
         "const p = r.querySelector('#tdtitle p[title]'); return [r.dataset.filename, p ? p.title : null]; })";
}

TEST_F(JourneyStep, GenerateBatch) {
  ASSERT_TRUE(journey.signed_in) << "needs the sign-in step";
  ASSERT_TRUE(click_handler_bound("getkeywords_batch")) << "the batch button has no click handler";
  click("#getkeywords_batch");
  ASSERT_TRUE(truthy(wait_for_page("getComputedStyle(document.getElementById('batch_result_panel')).display !== 'none'")))
      << message_box();
  EXPECT_EQ(run_js("return document.getElementById('batch_result_panel_title').textContent;"),
            "Batch Processing Normal Keywords");
  EXPECT_EQ(run_js("return document.getElementById('batch_total_count').textContent;"),
            std::to_string(kImages.size()));
  screenshot("07-batch-panel");

  click("#startbatch");
  const json summary = wait_for_page(
      "(() => { const b = document.querySelector('#custom-message-box-overlay .cmb-title'); "
      "return b && b.textContent !== 'Notice' ? true : null; })()");
  ASSERT_TRUE(truthy(summary)) << "no summary; counters: "
                               << run_js("return document.getElementById('batch_current_index').textContent;");
  const json box = message_box();
  EXPECT_EQ(box["title"], "Processing Complete!");
  EXPECT_EQ(box["body"], "Batch processing complete! " + std::to_string(kImages.size()) + " succeeded, 0 failed.");
  EXPECT_EQ(run_js("return document.getElementById('successcount').textContent;"), std::to_string(kImages.size()));
  screenshot("08-batch-complete");
  dismiss_message_box();
  journey.generated = true;

  // One request per image reached the keyword server, and each file carries
  // its result (read by exiftool).
  EXPECT_EQ(shared_fake_keyword_server().requests_to("/normal").size(), kImages.size());
  // One charge per written result; the charges are sent in the background.
  auto& service = shared_fake_service().server();
  EXPECT_TRUE(spin_until([&] { return service.requests_to(kNormalDeduction).size() >= kImages.size(); }));
  EXPECT_EQ(service.requests_to(kNormalDeduction).size(), kImages.size());
  for (const auto& file : kImages) {
    SCOPED_TRACE(file);
    const json tags = exif_of(journey.folder / file);
    EXPECT_EQ(tags.value("XMP-dc:Title", std::string()), title_for(file));
  }

  // Close: back to the undone images, of which there are none now.
  ASSERT_TRUE(truthy(wait_for_page("!document.getElementById('closebatchpanel').disabled")));
  click("#closebatchpanel");
  ASSERT_TRUE(truthy(wait_for_page(
      "getComputedStyle(document.getElementById('batch_result_panel')).display === 'none' && "
      "document.getElementById('isdone').value === '0' && "
      "document.querySelectorAll('#iptcList tr.iptcitem').length === 0 && "
      "document.getElementById('selectnumber').textContent === '0'")));
}

TEST_F(JourneyStep, SeeTheRowsDone) {
  ASSERT_TRUE(journey.generated) << "needs the batch step";
  run_js("$('#isdone').val('1').trigger('change'); return null;");
  json expected = json::array();
  for (const auto& file : kImages) expected.push_back({file, title_for(file)});
  const json shown = wait_for_page("JSON.stringify(" + row_title_js() + ") === expected ? true : null",
                                   {{"expected", expected.dump()}});
  ASSERT_TRUE(truthy(shown)) << run_js("return " + row_title_js() + ";");
  EXPECT_EQ(run_js("return [...document.querySelectorAll('#iptcList tr.iptcitem')].map(r => r.dataset.isdone);"),
            json(std::vector<std::string>(kImages.size(), "true")));
  screenshot("09-rows-done");
}

TEST_F(JourneyStep, EditOne) {
  ASSERT_TRUE(journey.generated) << "needs the batch step";
  ASSERT_TRUE(click_handler_bound("detailmodify")) << "the edit button has no click handler";
  const std::string file = kImages[1];
  const std::string row = "#iptcList tr.iptcitem[data-filename=\"" + file + "\"]";
  click(row + " #detailmodify");
  ASSERT_TRUE(truthy(
      wait_for_page("getComputedStyle(document.getElementById('single_image_edit_panel')).display !== 'none'")))
      << message_box();
  EXPECT_EQ(run_js("return document.getElementById('single_image_edit_panel_title_en').value;"), title_for(file));
  EXPECT_EQ(run_js("return document.getElementById('single_image_edit_panel_Adobe_category').value;"),
            "Landscapes");
  screenshot("10-edit-dialog");

  // Typed as a user would: the text changes and an input event follows.
  const std::string title = "Harbour at dusk, edited";
  run_js(R"(
    for (const [id, text] of [['single_image_edit_panel_title_en', title],
                              ['single_image_edit_panel_keywords_en', 'harbour\uff0cdusk, boats ,, sea ']]) {
      const area = document.getElementById(id);
      area.value = text;
      area.dispatchEvent(new Event('input', {bubbles: true}));
    }
    return null;)",
         {{"title", title}});
  EXPECT_EQ(run_js("return document.getElementById('single_image_edit_panel_keywords_en_length').textContent;"),
            "3");  // "harbour，dusk" counts as one part while typing: only ASCII commas separate
  click("#single_image_edit_panel_save");
  ASSERT_TRUE(truthy(wait_for_page("(() => { const p = document.querySelector(row + ' #tdtitle p[title]'); "
                                   "return p && p.title === title; })()",
                                   {{"row", row}, {"title", title}})))
      << message_box();
  screenshot("11-edit-saved");
  const json tags = exif_of(journey.folder / file);
  EXPECT_EQ(tags.value("XMP-dc:Title", std::string()), title);
  EXPECT_EQ(tags["XMP-dc:Subject"], json({"harbour", "dusk", "boats", "sea"}));
  journey.edited_file = file;
  journey.edited_title = title;

  click("#single_image_edit_panel_close_01");
  ASSERT_TRUE(truthy(
      wait_for_page("getComputedStyle(document.getElementById('single_image_edit_panel')).display === 'none'")));
  screenshot("12-row-edited");
}

TEST_F(JourneyStep, ExportCsv) {
  ASSERT_TRUE(journey.generated && !journey.edited_file.empty()) << "needs the batch and edit steps";
  click("#export2sheet");
  ASSERT_TRUE(truthy(wait_for_page("getComputedStyle(document.getElementById('export2sheet_panel')).display !== 'none'")));
  screenshot("13-export-panel");
  click("#export2sheet_all");
  GtkFileChooser* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr) << "no save chooser";
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* suggested = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(suggested, "Vornak_allmy_data.csv");
  g_free(suggested);
  gtk_file_chooser_set_current_folder(chooser, journey.out.c_str());
  const fs::path target = journey.out / "Vornak_allmy_data.csv";
  ASSERT_TRUE(spin_until([&] { return chosen_filename(chooser) == target.string(); })) << chosen_filename(chooser);
  screenshot("14-save-chooser", GTK_WIDGET(chooser));
  ASSERT_TRUE(accept_when_chosen(chooser, target.string()));

  // The rows expected in the file: every generated image, the edited one as edited.
  json expected = json::array();
  for (const auto& file : kImages) {
    const bool edited = file == journey.edited_file;
    expected.push_back({{"adobe_category", "Landscapes"},
                        {"description", "A generated description of " + file},
                        {"filename", file},
                        {"keywords", edited ? "harbour,dusk,boats,sea" : "journey,landscape,colour"},
                        {"shutterstock_category", "Backgrounds/Textures"},
                        {"title", edited ? journey.edited_title : title_for(file)}});
  }
  // The writer's reply is not visible on the page: wait until the file holds
  // what it should.
  json rows;
  const bool written = spin_until([&] {
    if (!fs::exists(target)) return false;
    rows = read_csv(target);
    return rows == expected;
  });
  ASSERT_TRUE(written) << (fs::exists(target) ? rows.dump(1) : "no file " + target.string());
  EXPECT_FALSE(truthy(message_box())) << message_box();
  screenshot("15-exported");
}

}  // namespace

// The program's start-up as main() does it, with the loopback fakes in place
// of the built-in service; the steps run from the main loop once it turns.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  journey.root = make_unique_temp_folder("journey");
  journey.folder = journey.root / "Holiday photos";
  journey.out = journey.root / "exports";
  fs::create_directories(journey.folder);
  fs::create_directories(journey.out);
  // Real images of several kinds and sizes, made by ImageMagick.
  const auto in = [](const std::string& name) { return fixtures::shell_quote((journey.folder / name).string()); };
  try {
    run_output("convert -size 1200x800 -seed 7 plasma:steelblue-white " + in("alpine lake.jpg"));
    run_output("convert -size 900x600 gradient:navy-orange -swirl 90 " + in("harbour.jpg"));
    run_output("convert rose: -resize 640x420 " + in("rose.png"));
    run_output("convert wizard: -resize 50% " + in("wizard.jpg"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // The service and the keyword server on loopback, trusted through the test
  // CA: shared_fake_service() points app_settings() at them, where main()
  // puts the built-in service address.
  FakeService& service = shared_fake_service();
  FakeHttpsServer& keywords = shared_fake_keyword_server();
  keywords.route("/normal", keyword_answer);
  FakeAccount account;
  account.email = kEmail;
  account.password = kPassword;
  account.user["email"] = kEmail;
  account.user["selectpagesize"] = 10;
  account.user["gettyornormal"] = 1;
  account.user["keywordsorprompt"] = 1;
  account.balance["serverlessurl"] = keywords.base_url();
  service.set_account(account);

  shell_test::run_tests_in_program(journey.root);
}
