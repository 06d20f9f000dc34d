// The user's whole journey in the real window under Xvfb, with the keyboard
// alone: the program's own start-up (start_app, as main() runs it) with the
// service address and the extra CA pointed at the loopback fakes, then sign
// in, open a folder of real images through the GTK folder chooser, move each
// mode switch, select rows, generate a batch against the fake keyword server,
// see the rows done, edit one, export a CSV through the GTK save chooser, open
// a folder of more than a page and Tab down it to the pager, rename its files
// and come Back, and sign out. Shift+Tab from the first control of the
// sign-in panel, the main view, the batch panel and a message box goes round.
// Keys reach the window as the keyboard's do: into the toplevel, which hands
// them to the widget holding GTK's focus, so a view that lost it stays deaf.
// Each step leaves a screenshot of the focused control's ring in
// build/journey/scale<N>/.
//
// The steps run in order as separate tests; a failed step skips the ones
// after it (the run has failed then).
// Run by run_shell_tests.sh inside xvfb-run and dbus-run-session, once at
// scale 1 and once with GDK_SCALE=2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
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

// Last: Xlib's macros (None, Status, True) would clash with names above.
#include "x_pointer.h"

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

// The screen's scale, as GDK_SCALE sets it for the window: 1 or 2.
int scale() {
  const char* value = std::getenv("GDK_SCALE");
  return value && std::string(value) == "2" ? 2 : 1;
}

GtkWidget* main_toplevel() { return GTK_WIDGET(find_window("main")); }

// Counts the key releases the page sees, so that a step knows when its key
// has been handled (WebKit hands keys to the page one at a time, behind
// scripts already sent).
void count_page_keys() {
  run_js("if (!window.__journeyKeys) { window.__journeyKeys = {seen: 0}; "
         "window.addEventListener('keyup', () => { window.__journeyKeys.seen += 1; }, true); } return null;");
}

int page_keys_seen() { return run_js("return window.__journeyKeys ? window.__journeyKeys.seen : -1;").get<int>(); }

// Where GTK's keyboard focus is: "view" when the web view holds it.
std::string gtk_focus() {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(main_toplevel()));
  if (!focus) return "nothing";
  if (focus == GTK_WIDGET(page_view())) return gtk_widget_has_focus(focus) ? "view" : "view (window inactive)";
  return G_OBJECT_TYPE_NAME(focus);
}

// Presses and releases a key as the keyboard does: the event goes to the
// toplevel's window, and GTK hands it to the widget holding the focus.
// press_key then waits until the page has seen the release, and throws when
// it never does (the view has lost GTK's focus).
void send_key(guint keyval, GdkModifierType state) {
  shell_test::send_key_to(main_toplevel(), keyval, state);
}

void wait_for_page_keys(int expected, const std::string& what) {
  if (!truthy(wait_for_page("window.__journeyKeys && window.__journeyKeys.seen >= Number(expected)",
                            {{"expected", std::to_string(expected)}}, 30000)))
    throw std::runtime_error("the page did not get " + what + "; GTK focus: " + gtk_focus());
}

void press_key(guint keyval, GdkModifierType state = GdkModifierType(0)) {
  const int before = page_keys_seen();
  send_key(keyval, state);
  wait_for_page_keys(before + 1, std::string("the key ") + gdk_keyval_name(keyval));
}

// Types ASCII text into the focused control, one key per character, each
// once the page has seen the one before (as a typist's keys come).
void type_text(const std::string& text) {
  int seen = page_keys_seen();
  for (char c : text) {
    const guint keyval = gdk_unicode_to_keyval(static_cast<unsigned char>(c));
    send_key(keyval, GdkModifierType(0));
    wait_for_page_keys(++seen, std::string("the key ") + gdk_keyval_name(keyval));
  }
}

void select_all_text() { press_key(GDK_KEY_a, GDK_CONTROL_MASK); }

bool focus_matches(const std::string& selector) {
  return run_js("return !!document.activeElement && document.activeElement.matches(selector);",
                {{"selector", selector}}) == true;
}

std::string focus_name() {
  return run_js("const e = document.activeElement; return !e ? 'none' : e === document.body ? 'body' : "
                "(e.id || e.textContent.trim());")
      .get<std::string>();
}

void press_shift_tab() { press_key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK); }

// Presses Tab (Shift+Tab when `backwards`) until the focused control matches
// `selector`; throws when `limit` presses do not reach it.
void tab_to(const std::string& selector, bool backwards = false, int limit = 60) {
  for (int i = 0; i < limit && !focus_matches(selector); ++i) {
    if (backwards) press_shift_tab();
    else press_key(GDK_KEY_Tab);
  }
  if (!focus_matches(selector))
    throw std::runtime_error("Tab did not reach " + selector + "; focus on " + focus_name());
}

// The focused control's ring as the window draws it: it matches
// :focus-visible, has an outline (a sign-in field its glow) and the view holds
// GTK's focus.
json focus_ring() {
  json ring = run_js(R"(
    const e = document.activeElement;
    if (!e || e === document.body) return {name: 'body'};
    const s = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    const glow = s.boxShadow !== 'none' && !s.boxShadow.includes('inset');
    const reach = s.outlineStyle !== 'none' ? Math.max(0, parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth))
                                            : (glow ? 10 : 0);
    return {name: e.id || e.textContent.trim(), visible: e.matches(':focus-visible'),
            drawn: (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2) || s.boxShadow !== 'none',
            inside: r.left - reach >= 0 && r.right + reach <= window.innerWidth && r.top - reach >= 0 &&
                    r.bottom + reach <= window.innerHeight};)");
  ring["gtk"] = gtk_focus();
  return ring;
}

// The ring of whatever holds focus: shown, drawn and inside the window.
void expect_focus_ring() {
  json ring = focus_ring();
  // A control redrawn or revealed a moment ago may still be laid out.
  spin_until([&] { return (ring = focus_ring()).value("drawn", false) == true; }, 3000);
  EXPECT_EQ(ring.value("visible", false), true) << ring.dump();
  EXPECT_EQ(ring.value("drawn", false), true) << ring.dump();
  EXPECT_EQ(ring.value("inside", false), true) << ring.dump();
  EXPECT_EQ(ring.value("gtk", std::string()), "view") << ring.dump();
}

void expect_ring_on(const std::string& selector) {
  EXPECT_TRUE(focus_matches(selector)) << "focus on " << focus_name() << ", not " << selector;
  expect_focus_ring();
}

// The text of the tooltip GTK shows, or "" while none is shown.
std::string shown_tooltip() { return shell_test::shown_tooltip().text; }

void rest_pointer_on(const std::string& selector) { shell_test::rest_pointer_on(page_view(), selector, kWaitMs); }

bool layer_shown(const std::string& id) {
  return run_js("return getComputedStyle(document.getElementById(id)).display !== 'none';", {{"id", id}}) == true;
}

// The in-page message box: {title, body} while one is shown, else null.
json message_box() {
  return run_js(R"(
    const box = document.getElementById('custom-message-box-overlay');
    if (!box) return null;
    const text = s => (box.querySelector(s) || {}).textContent || '';
    return {title: text('.cmb-title'), body: text('.cmb-body')};)");
}

// ---- What a screen reader hears ------------------------------------------
// atspi_listener.py listens on the session's accessibility bus and writes
// every focus, checked-state and children-added event as a JSON line; the
// steps read the lines as they come. The log is kept beside the screenshots.
class ScreenReader {
 public:
  ScreenReader() = default;
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // Starts the listener; true once it has registered its listeners.
  bool start(const fs::path& log) {
    log_ = log;
    fs::create_directories(log.parent_path());
    const std::string command = "/usr/bin/python3 " + fixtures::shell_quote(ATSPI_LISTENER) + " >" +
                                fixtures::shell_quote(log.string()) + " 2>" +
                                fixtures::shell_quote(log.string() + ".err") + " & echo $!";
    const auto started = fixtures::run_command(command);
    pid_ = started.status == 0 ? std::atoi(started.output.c_str()) : 0;
    return pid_ > 0 &&
           spin_until([&] { return !heard(0, [](const json& e) { return e["type"] == "ready"; }).is_null(); },
                      30000);
  }

  void stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    pid_ = 0;
  }

  // The events heard so far.
  std::vector<json> events() {
    std::vector<json> all;
    std::ifstream in(log_);
    std::string line;
    // A line still being written has no line feed yet: it parses as nothing.
    while (std::getline(in, line)) {
      json event = json::parse(line, nullptr, false);
      if (!event.is_discarded()) all.push_back(std::move(event));
    }
    return all;
  }

  size_t mark() { return events().size(); }

  // The first event at or after position `since` that `match` accepts; null while none.
  json heard(size_t since, const std::function<bool(const json&)>& match) {
    const std::vector<json> all = events();
    for (size_t i = since; i < all.size(); ++i)
      if (match(all[i])) return all[i];
    return json();
  }

  // Waits for such an event; null when none came in time.
  json wait_to_hear(size_t since, const std::function<bool(const json&)>& match, int milliseconds = 30000) {
    json found;
    spin_until([&] { return !(found = heard(since, match)).is_null(); }, milliseconds);
    return found;
  }

 private:
  fs::path log_;
  pid_t pid_ = 0;
};

ScreenReader screen_reader;

std::string text_at(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string()
             ? object[key].get<std::string>()
             : "";
}

// A text the page announced: an element added inside a polite live region
// whose text is that text, or holds it as one of its sentences (texts that
// come within one frame are spoken together, joined by ". ").
std::function<bool(const json&)> announcement(const std::string& pattern) {
  const std::regex wanted(pattern);
  return [wanted](const json& e) {
    if (e["type"] != "object:children-changed:add" || !e["child"].is_object()) return false;
    const json& child = e["child"];
    if (text_at(child, "live") != "polite" && text_at(e["source"], "live") != "polite") return false;
    const std::string text = text_at(child, "text");
    for (size_t start = 0; start <= text.size();) {
      const size_t end = std::min(text.find(". ", start), text.size());
      if (std::regex_match(text.substr(start, end - start), wanted)) return true;
      start = end + 2;
    }
    return false;
  };
}

// Focus arriving on an object of `role` (any role for "") named `name`.
std::function<bool(const json&)> focus_on(const std::string& role, const std::string& name) {
  return [role, name](const json& e) {
    return e["type"] == "object:state-changed:focused" &&
           (role.empty() || text_at(e["source"], "role") == role) && text_at(e["source"], "name") == name;
  };
}

// A check box named `name` turning checked (true) or unchecked.
std::function<bool(const json&)> check_box_turned(const std::string& name, bool checked) {
  return [name, checked](const json& e) {
    return e["type"] == "object:state-changed:checked" && text_at(e["source"], "role") == "check box" &&
           text_at(e["source"], "name") == name && e["detail1"] == (checked ? 1 : 0);
  };
}

// The events heard since `since` (children added without text left out), for a failure message.
std::string last_heard(size_t since) {
  const std::vector<json> all = screen_reader.events();
  std::string text;
  for (size_t i = since; i < all.size(); ++i)
    if (all[i]["type"] != "object:children-changed:add" || text_at(all[i]["child"], "text") != "")
      text += all[i].dump() + "\n";
  return text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text;
}

// Expects the page's announcement `pattern` to be heard after `since`, from
// inside a dialog whose name matches `dialog` ("" for the main view).
void expect_announcement(size_t since, const std::string& pattern, const std::string& dialog) {
  const json event = screen_reader.wait_to_hear(since, announcement(pattern));
  EXPECT_FALSE(event.is_null()) << "not heard: " << pattern << "\nheard:\n" << last_heard(since);
  if (!event.is_null()) {
    EXPECT_TRUE(std::regex_match(text_at(event, "dialog"), std::regex(dialog)))
        << dialog << ": " << event.dump();
  }
  std::printf("[ HEARD ] %s\n", event.dump().c_str());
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
  // The last change (a ring, a switch's slide) painted at its end.
  run_js(shell_test::kPageSettled);
  cairo_surface_t* page = page_snapshot();
  // The snapshot has the screen's pixels: at scale 2, twice the view's size.
  cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(page),
                                                     cairo_image_surface_get_height(page));
  cairo_t* cr = cairo_create(shot);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(page);
  if (dialog) {
    cairo_scale(cr, scale(), scale());
    int window_x = 0, window_y = 0, dialog_x = 0, dialog_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(page_view())), &window_x, &window_y);
    gdk_window_get_origin(gtk_widget_get_window(dialog), &dialog_x, &dialog_y);
    cairo_translate(cr, dialog_x - window_x, dialog_y - window_y);
    gtk_widget_draw(dialog, cr);
  }
  cairo_destroy(cr);
  const fs::path folder = fs::path(JOURNEY_SCREENSHOT_DIR) / ("scale" + std::to_string(scale()));
  fs::create_directories(folder);
  const fs::path file = folder / (name + ".png");
  EXPECT_EQ(cairo_surface_write_to_png(shot, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
  cairo_surface_destroy(shot);
  std::printf("[ SCREENSHOT ] %s\n", file.c_str());
}

// The share of the focused control's ring that the window's pixels show in
// the ring's dark colour: along the middle of the band where the ring is drawn
// (an outline from its offset outwards, a ring drawn inside the control over
// its outer three pixels), on all four sides, the rounded corners left out.
double ring_share_in_screenshot() {
  run_js(shell_test::kPageSettled);
  const json box = run_js(R"(
    const e = document.activeElement;
    const s = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    const middle = s.outlineStyle !== 'none' ? parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth) / 2 : -1.5;
    return [r.left - middle, r.top - middle, r.right + middle, r.bottom + middle];)");
  cairo_surface_t* page = page_snapshot();
  const int width = cairo_image_surface_get_width(page), height = cairo_image_surface_get_height(page);
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(pixels);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(page);
  cairo_surface_flush(pixels);
  const unsigned char* data = cairo_image_surface_get_data(pixels);
  const int stride = cairo_image_surface_get_stride(pixels);
  const auto dark = [&](double x, double y) {
    const int px = static_cast<int>(x * scale()), py = static_cast<int>(y * scale());
    if (px < 0 || py < 0 || px >= width || py >= height) return 0;
    const std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(data + py * stride + px * 4);
    return ((pixel >> 16) & 255) < 80 && ((pixel >> 8) & 255) < 80 && (pixel & 255) < 80 ? 1 : 0;
  };
  const double left = box[0].get<double>(), top = box[1].get<double>(), right = box[2].get<double>(),
               bottom = box[3].get<double>();
  constexpr double kCorner = 16;
  int samples = 0, hits = 0;
  for (double x = left + kCorner; x <= right - kCorner; x += 1, samples += 2)
    hits += dark(x, top) + dark(x, bottom);
  for (double y = top + kCorner; y <= bottom - kCorner; y += 1, samples += 2)
    hits += dark(left, y) + dark(right, y);
  cairo_surface_destroy(pixels);
  return samples > 0 ? static_cast<double>(hits) / samples : 0;
}

// Shift+Tab from the first control of a layer or of the main view goes round to its last one
// (WebKit hands it to the page as key "Unidentified"), and Tab comes back.
void shift_tab_round(const std::string& first, const std::string& last, const std::string& shot) {
  ASSERT_TRUE(focus_matches(first)) << "focus on " << focus_name() << ", not " << first;
  press_shift_tab();
  expect_ring_on(last);
  screenshot(shot);
  press_key(GDK_KEY_Tab);
  expect_ring_on(first);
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
  fs::path many;  // 25 images: more than a page of 20 rows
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
  const fs::path shots = fs::path(JOURNEY_SCREENSHOT_DIR) / ("scale" + std::to_string(scale()));
  ASSERT_TRUE(screen_reader.start(shots / "atspi.log")) << "no listener on the accessibility bus";
  ASSERT_TRUE(spin_until([] { return page_view() != nullptr; })) << "no main window";
  // A step that fails because the page's process ended says so.
  g_signal_connect(page_view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     std::fprintf(stderr, "the web process ended (reason %d)\n", static_cast<int>(reason));
                   }),
                   nullptr);
  // No window manager runs under Xvfb: the test activates the new window as
  // one would when it maps.
  gtk_window_present(GTK_WINDOW(main_toplevel()));
  // The first sign-in check has answered when the start-up cover goes; the
  // fake service holds no token for this fresh home, so the sign-in panel shows.
  ASSERT_TRUE(truthy(wait_for_page(
      "document.getElementById('loading') && getComputedStyle(document.getElementById('loading')).display === "
      "'none' && getComputedStyle(document.getElementById('login')).display !== 'none'")))
      << "the page did not reach the sign-in panel";
  EXPECT_EQ(run_js("return location.href;"), "app://localhost/index.html");
  EXPECT_STREQ(gtk_window_get_title(find_window("main")), "Vornak Termforgebox");
  count_page_keys();
  // The panel takes the keyboard: focus starts on the e-mail field.
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement && document.activeElement.id === 'email'")))
      << focus_name();
  expect_ring_on("#email");
  screenshot("01-start");
  shift_tab_round("#email", "#credit", "01a-sign-in-shift-tab");
}

TEST_F(JourneyStep, SignIn) {
  type_text(kEmail);
  size_t heard = screen_reader.mark();
  press_key(GDK_KEY_Tab);
  EXPECT_FALSE(screen_reader.wait_to_hear(heard, focus_on("password text", "Password")).is_null())
      << last_heard(heard);
  type_text(kPassword);
  EXPECT_EQ(run_js("return [document.getElementById('email').value, document.getElementById('password').value];"),
            json({kEmail, kPassword}));
  tab_to("#loginButton");
  expect_ring_on("#loginButton");
  screenshot("02-sign-in-form");
  heard = screen_reader.mark();
  press_key(GDK_KEY_Return);
  const json outcome = wait_for_page(R"((() => {
    if (getComputedStyle(document.getElementById('login')).display === 'none' &&
        document.getElementById('balance').textContent !== '') return 'signed in';
    const box = document.getElementById('custom-message-box-overlay');
    return box ? 'box: ' + box.textContent : null;
  })())");
  ASSERT_TRUE(outcome.is_string()) << "the sign-in did not answer";
  ASSERT_EQ(outcome.get<std::string>(), "signed in");
  journey.signed_in = true;
  expect_announcement(heard, "Balance: 1000 Credits, Pending: 12 Credits", "");
  // The panel went: the keyboard starts at the main view's first control and
  // goes on from there.
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement && document.activeElement.id === 'preinput'")))
      << "focus on " << focus_name() << "; GTK focus: " << gtk_focus();
  expect_ring_on("#preinput");
  screenshot("03-signed-in");
  // No folder is open yet: the view ends with "Open Folder".
  shift_tab_round("#preinput", "#openFolder", "03a-main-shift-tab");
  heard = screen_reader.mark();
  press_key(GDK_KEY_Tab);
  expect_ring_on("#myDropdownBtn");
  // The user button is read as the address alone: its triangle is drawn, not read.
  EXPECT_FALSE(screen_reader.wait_to_hear(heard, focus_on("", kEmail)).is_null()) << last_heard(heard);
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
  screenshot("04-keys-work");
}

// One click with the mouse, then the keyboard again: every stop Tab reaches
// shows its ring, in the window's pixels and by :focus-visible alike.
TEST_F(JourneyStep, RingsAfterAMouseClick) {
  ASSERT_TRUE(journey.signed_in) << "needs the sign-in step";
  rest_pointer_on("#unselectall");
  ASSERT_TRUE(shell_test::click_pointer()) << "the click did not pass through a pointer grab";
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'unselectall'"))) << focus_name();
  EXPECT_EQ(focus_ring().value("visible", true), false) << "a click draws a ring";
  for (const char* id :
       {"isdone", "selectpagesize", "keywordsorprompt2", "gettyornormal2", "keywordsortingenhance2"}) {
    SCOPED_TRACE(id);
    press_key(GDK_KEY_Tab);
    expect_ring_on(std::string("#") + id);
    EXPECT_GE(ring_share_in_screenshot(), 0.8);
    screenshot(std::string("04a-after-click-") + id);
  }
}

TEST_F(JourneyStep, OpenFolder) {
  tab_to("#openFolder");
  expect_ring_on("#openFolder");
  screenshot("05-open-folder");
  press_key(GDK_KEY_Return);
  GtkFileChooser* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr) << "no folder chooser";
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_file_chooser_set_current_folder(chooser, journey.folder.c_str());
  ASSERT_TRUE(spin_until([&] { return chosen_filename(chooser) == journey.folder.string(); }))
      << chosen_filename(chooser);
  screenshot("06-folder-chooser", GTK_WIDGET(chooser));
  const size_t heard = screen_reader.mark();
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
  // The chooser gave the keyboard back: focus is where the import started.
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement && document.activeElement.id === 'openFolder'")))
      << focus_name();
  expect_ring_on("#openFolder");
  screenshot("07-folder-open");
  // The import's end is heard from the main view (four images import faster
  // than progress is spoken: the end takes its place).
  expect_announcement(heard, "Loaded 4 images", "");
}

TEST_F(JourneyStep, ModeSwitches) {
  // [switch, screenshot, method code in its second position]; each goes back
  // with Enter, so the batch below runs in the normal mode.
  const struct {
    const char* id;
    const char* shot;
    const char* method;
  } switches[] = {{"keywordsorprompt2", "08-mode-prompt", "2"},
                  {"gettyornormal2", "09-mode-getty", "1"},
                  {"keywordsortingenhance2", "10-mode-enhanced", "3"}};
  tab_to("#keywordsorprompt2", true);
  for (const auto& sw : switches) {
    SCOPED_TRACE(sw.id);
    tab_to(std::string("#") + sw.id);
    press_key(GDK_KEY_space);
    EXPECT_TRUE(truthy(wait_for_page("document.getElementById('method').value === code && "
                                     "document.getElementById(id).getAttribute('aria-checked') === 'true'",
                                     {{"code", sw.method}, {"id", sw.id}})))
        << run_js("return document.getElementById('method').value;");
    expect_ring_on(std::string("#") + sw.id);
    screenshot(sw.shot);
    press_key(GDK_KEY_Return);
    EXPECT_TRUE(truthy(wait_for_page("document.getElementById('method').value === '0' && "
                                     "document.getElementById(id).getAttribute('aria-checked') === 'false'",
                                     {{"id", sw.id}})));
  }
}

TEST_F(JourneyStep, Select) {
  tab_to("#selectall", true);
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('selectnumber').textContent === '" +
                                   std::to_string(kImages.size()) + "'")));
  // One row's check box off and on again with Space: the row toggle reaches the catalogue too.
  // A screen reader hears a check box named after the file, checked, then unchecked and checked.
  const std::string cell = "#iptcList tr.iptcitem[data-index=\"2\"] #tdcheckbox .tdcheckboxdiv";
  const std::string name = "Select " + kImages[1];
  size_t heard = screen_reader.mark();
  tab_to(cell);
  const json focused = screen_reader.wait_to_hear(heard, focus_on("check box", name));
  ASSERT_FALSE(focused.is_null()) << last_heard(heard);
  EXPECT_EQ(focused["source"].value("checked", false), true) << focused.dump();
  heard = screen_reader.mark();
  press_key(GDK_KEY_space);
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('selectnumber').textContent === '" +
                                   std::to_string(kImages.size() - 1) + "'")));
  EXPECT_FALSE(screen_reader.wait_to_hear(heard, check_box_turned(name, false)).is_null())
      << last_heard(heard);
  expect_ring_on(cell);
  screenshot("11-row-unselected");
  heard = screen_reader.mark();
  press_key(GDK_KEY_space);
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('selectnumber').textContent === '" +
                                   std::to_string(kImages.size()) + "'")));
  EXPECT_EQ(run_js("return [...document.querySelectorAll('#iptcList tr.iptcitem')].map(r => r.dataset.selected);"),
            json(std::vector<std::string>(kImages.size(), "true")));
  EXPECT_FALSE(screen_reader.wait_to_hear(heard, check_box_turned(name, true)).is_null())
      << last_heard(heard);
  // Normal keywords cost one credit an image.
  EXPECT_EQ(run_js("return document.getElementById('totalfee').textContent;"), std::to_string(kImages.size()));
  expect_ring_on(cell);
  screenshot("12-selected");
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
  tab_to("#getkeywords_batch", true);
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("getComputedStyle(document.getElementById('batch_result_panel')).display !== 'none'")))
      << message_box();
  EXPECT_EQ(run_js("return document.getElementById('batch_result_panel_title').textContent;"),
            "Batch Processing Normal Keywords");
  EXPECT_EQ(run_js("return document.getElementById('batch_total_count').textContent;"),
            std::to_string(kImages.size()));
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'startbatch'"))) << focus_name();
  expect_ring_on("#startbatch");
  screenshot("13-batch-panel");
  shift_tab_round("#startbatch", "#closebatchpanel", "13a-batch-shift-tab");

  const size_t heard = screen_reader.mark();
  press_key(GDK_KEY_Return);
  const json summary = wait_for_page(
      "(() => { const b = document.querySelector('#custom-message-box-overlay .cmb-title'); "
      "return b && b.textContent !== 'Notice' ? true : null; })()");
  ASSERT_TRUE(truthy(summary)) << "no summary; counters: "
                               << run_js("return document.getElementById('batch_current_index').textContent;");
  const json box = message_box();
  EXPECT_EQ(box["title"], "Processing Complete!");
  EXPECT_EQ(box["body"], "Batch processing complete! " + std::to_string(kImages.size()) + " succeeded, 0 failed.");
  EXPECT_EQ(run_js("return document.getElementById('successcount').textContent;"), std::to_string(kImages.size()));
  expect_ring_on("#custom-message-box-overlay .cmb-btn-primary");
  screenshot("14-batch-complete");
  const std::string box_ok = "#custom-message-box-overlay .cmb-btn-primary";
  shift_tab_round(box_ok, box_ok, "14a-message-box-shift-tab");
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("!document.getElementById('custom-message-box-overlay')")));
  journey.generated = true;
  // The count is heard from the batch panel (or from the summary over it, its
  // latest text held back at most 2 s), and the refreshed balance after the
  // batch: from the panel, or again from the summary where the summary covered
  // the panel as soon as the balance was said.
  expect_announcement(heard, "Processing images [1-4]/4",
                      "Batch Processing Normal Keywords|Processing Complete!");
  expect_announcement(heard, "Balance: [0-9]+ Credits, Pending: [0-9]+ Credits",
                      "Batch Processing Normal Keywords|Processing Complete!");
  // Stop went when the batch ended: focus is on Close, not on nothing.
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'closebatchpanel'"))) << focus_name();
  expect_ring_on("#closebatchpanel");
  screenshot("14b-batch-ended");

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

  // Escape closes the finished panel as Close does: back to the undone
  // images, of which there are none now.
  ASSERT_TRUE(truthy(wait_for_page("!document.getElementById('closebatchpanel').disabled")));
  press_key(GDK_KEY_Escape);
  ASSERT_TRUE(truthy(wait_for_page(
      "getComputedStyle(document.getElementById('batch_result_panel')).display === 'none' && "
      "document.getElementById('isdone').value === '0' && "
      "document.querySelectorAll('#iptcList tr.iptcitem').length === 0 && "
      "document.getElementById('selectnumber').textContent === '0'")));
  EXPECT_TRUE(truthy(wait_for_page("document.activeElement.id === 'getkeywords_batch'"))) << focus_name();
}

TEST_F(JourneyStep, SeeTheRowsDone) {
  ASSERT_TRUE(journey.generated) << "needs the batch step";
  // The filter by keyboard: Undone is its last option, Done the one above.
  tab_to("#isdone", true);
  press_key(GDK_KEY_Up);
  json expected = json::array();
  for (const auto& file : kImages) expected.push_back({file, title_for(file)});
  const json shown = wait_for_page("JSON.stringify(" + row_title_js() + ") === expected ? true : null",
                                   {{"expected", expected.dump()}});
  ASSERT_TRUE(truthy(shown)) << run_js("return [document.getElementById('isdone').value, " + row_title_js() + "];");
  EXPECT_EQ(run_js("return [...document.querySelectorAll('#iptcList tr.iptcitem')].map(r => r.dataset.isdone);"),
            json(std::vector<std::string>(kImages.size(), "true")));
  expect_ring_on("#isdone");
  screenshot("15-rows-done");
}

TEST_F(JourneyStep, EditOne) {
  ASSERT_TRUE(journey.generated) << "needs the batch step";
  const std::string file = kImages[1];
  const std::string row = "#iptcList tr.iptcitem[data-filename=\"" + file + "\"]";
  tab_to(row + " #detailmodify");
  // The pointer rests on the row's Edit until its tooltip shows; the dialog
  // that opens over it takes the tooltip away.
  rest_pointer_on(row + " #detailmodify");
  ASSERT_TRUE(spin_until([] { return shown_tooltip() == "Edit file details"; }, 20000))
      << "no tooltip on Edit: '" << shown_tooltip() << "'";
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(
      wait_for_page("getComputedStyle(document.getElementById('single_image_edit_panel')).display !== 'none'")))
      << message_box();
  EXPECT_EQ(run_js("return document.getElementById('single_image_edit_panel_title_en').value;"), title_for(file));
  EXPECT_EQ(run_js("return document.getElementById('single_image_edit_panel_Adobe_category').value;"),
            "Landscapes");
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'single_image_edit_panel_title_en'")))
      << focus_name();
  expect_ring_on("#single_image_edit_panel_title_en");
  const auto settled = Clock::now() + std::chrono::milliseconds(1500);
  spin_until([&] { return !shown_tooltip().empty() || Clock::now() > settled; });
  EXPECT_EQ(shown_tooltip(), "") << "a tooltip of the page beneath lies over the dialog";
  screenshot("16-edit-dialog");

  const std::string title = "Harbour, edited";
  select_all_text();
  type_text(title);
  tab_to("#single_image_edit_panel_keywords_en");
  select_all_text();
  type_text("dusk,, sea ");
  EXPECT_EQ(run_js("return document.getElementById('single_image_edit_panel_keywords_en_length').textContent;"),
            "2");
  tab_to("#single_image_edit_panel_save");
  expect_ring_on("#single_image_edit_panel_save");
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("(() => { const p = document.querySelector(row + ' #tdtitle p[title]'); "
                                   "return p && p.title === title; })()",
                                   {{"row", row}, {"title", title}})))
      << message_box();
  screenshot("17-edit-saved");
  const json tags = exif_of(journey.folder / file);
  EXPECT_EQ(tags.value("XMP-dc:Title", std::string()), title);
  EXPECT_EQ(tags["XMP-dc:Subject"], json({"dusk", "sea"}));
  journey.edited_file = file;
  journey.edited_title = title;

  // Escape closes the dialog as Cancel does; focus goes back to the row's Edit.
  press_key(GDK_KEY_Escape);
  ASSERT_TRUE(truthy(
      wait_for_page("getComputedStyle(document.getElementById('single_image_edit_panel')).display === 'none'")));
  expect_ring_on(row + " #detailmodify");
  screenshot("18-row-edited");
}

TEST_F(JourneyStep, ExportCsv) {
  ASSERT_TRUE(journey.generated && !journey.edited_file.empty()) << "needs the batch and edit steps";
  tab_to("#export2sheet", true);
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("getComputedStyle(document.getElementById('export2sheet_panel')).display !== 'none'")));
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'export2sheet_all'"))) << focus_name();
  expect_ring_on("#export2sheet_all");
  screenshot("19-export-panel");
  press_key(GDK_KEY_Return);
  GtkFileChooser* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr) << "no save chooser";
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* suggested = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(suggested, "Vornak_allmy_data.csv");
  g_free(suggested);
  gtk_file_chooser_set_current_folder(chooser, journey.out.c_str());
  const fs::path target = journey.out / "Vornak_allmy_data.csv";
  ASSERT_TRUE(spin_until([&] { return chosen_filename(chooser) == target.string(); })) << chosen_filename(chooser);
  screenshot("20-save-chooser", GTK_WIDGET(chooser));
  ASSERT_TRUE(accept_when_chosen(chooser, target.string()));

  // The rows expected in the file: every generated image, the edited one as edited.
  json expected = json::array();
  for (const auto& file : kImages) {
    const bool edited = file == journey.edited_file;
    expected.push_back({{"adobe_category", "Landscapes"},
                        {"description", "A generated description of " + file},
                        {"filename", file},
                        {"keywords", edited ? "dusk,sea" : "journey,landscape,colour"},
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
  expect_ring_on("#export2sheet_all");
  screenshot("21-exported");
  press_key(GDK_KEY_Escape);
  ASSERT_TRUE(truthy(wait_for_page("getComputedStyle(document.getElementById('export2sheet_panel')).display === 'none'")));
}

json page_value(const std::string& id) {
  return run_js("return document.getElementById(id).value;", {{"id", id}});
}

TEST_F(JourneyStep, LongPage) {
  ASSERT_TRUE(journey.signed_in) << "needs the sign-in step";
  // All rows, 20 to a page: "All" is the filter's first option, 20 the page size after 10.
  tab_to("#isdone", true);
  for (int i = 0; i < 3 && page_value("isdone") != "2"; ++i) press_key(GDK_KEY_Up);
  ASSERT_EQ(page_value("isdone"), "2");
  press_key(GDK_KEY_Tab);
  press_key(GDK_KEY_Down);
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('selectpagesize').value === '20'")))
      << page_value("selectpagesize");
  tab_to("#openFolder");
  press_key(GDK_KEY_Return);
  GtkFileChooser* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr) << "no folder chooser";
  gtk_file_chooser_set_current_folder(chooser, journey.many.c_str());
  ASSERT_TRUE(accept_when_chosen(chooser, journey.many.string()));
  ASSERT_TRUE(
      truthy(wait_for_page("document.getElementById('workingDirectory').textContent === folder && "
                           "document.getElementById('fullscreen-gif').style.display === 'none' && "
                           "document.querySelectorAll('#iptcList tr.iptcitem').length === 20",
                           {{"folder", journey.many.string()}})))
      << run_js("return document.querySelectorAll('#iptcList tr.iptcitem').length;");
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'openFolder'"))) << focus_name();

  // Down the page: three controls a row, then the pager, each scrolled into view with its ring.
  const int row_controls = 3 * 20;
  for (int i = 0; i < row_controls + 4; ++i) {
    SCOPED_TRACE("Tab " + std::to_string(i + 1) + " from Open Folder");
    press_key(GDK_KEY_Tab);
    expect_focus_ring();
    if (i == 3 * 14) screenshot("24-row-15");
  }
  expect_ring_on("#nextPage");
  screenshot("25-pager");

  // Next to the short last page, then Previous back to the long one: the pager moves each time.
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('navigator').dataset.page === '2'")));
  expect_ring_on("#nextPage");
  screenshot("26-short-page");
  tab_to("#prevPage", true);
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('navigator').dataset.page === '1'")));
  expect_ring_on("#prevPage");
  screenshot("27-long-page-again");
}

TEST_F(JourneyStep, RenameToBack) {
  ASSERT_TRUE(truthy(wait_for_page("document.getElementById('workingDirectory').textContent === folder",
                                   {{"folder", journey.many.string()}})))
      << "needs the long page step";
  tab_to("#renamesha");
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("document.querySelector('#custom-message-box-overlay .cmb-title')")));
  EXPECT_EQ(message_box()["title"], "Notice!");
  expect_ring_on("#custom-message-box-overlay .cmb-btn-primary");
  // What the page says while a message box is up is heard from the box.
  size_t heard = screen_reader.mark();
  run_js("window.announce('Said over a message box'); return null;");
  expect_announcement(heard, "Said over a message box", "Notice!");
  heard = screen_reader.mark();
  press_key(GDK_KEY_Return);
  // When the files are renamed, Back shows and takes focus.
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'rename_back'"))) << focus_name();
  expect_ring_on("#rename_back");
  screenshot("28-rename-back");
  expect_announcement(heard, "Automatic file renaming finished", "Automatic file renaming");
  // Escape does what Back does: the folder is read again under the new names.
  press_key(GDK_KEY_Escape);
  ASSERT_TRUE(
      truthy(wait_for_page("getComputedStyle(document.getElementById('rename')).display === 'none' && "
                           "document.getElementById('fullscreen-gif').style.display === 'none' && "
                           "document.querySelectorAll('#iptcList tr.iptcitem').length === 20 && "
                           "[...document.querySelectorAll('#iptcList tr.iptcitem')].every(r => "
                           "/^[0-9a-f]{40}[.]jpg$/.test(r.dataset.filename))")))
      << run_js(
             "return [...document.querySelectorAll('#iptcList tr.iptcitem')].map(r => r.dataset.filename);");
  ASSERT_TRUE(truthy(wait_for_page("document.activeElement.id === 'renamesha'"))) << focus_name();
  expect_ring_on("#renamesha");
  screenshot("29-renamed");
}

TEST_F(JourneyStep, Logout) {
  ASSERT_TRUE(journey.signed_in) << "needs the sign-in step";
  tab_to("#myDropdownBtn", true);
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(layer_shown("myDropdown")) << "the user menu did not open";
  tab_to("#logoutButton");
  expect_ring_on("#logoutButton");
  screenshot("30-user-menu");
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(truthy(wait_for_page("getComputedStyle(document.getElementById('login')).display !== 'none' && "
                                   "document.activeElement.id === 'email'")))
      << focus_name();
  EXPECT_FALSE(layer_shown("myDropdown")) << "the user menu stayed open under the sign-in panel";
  EXPECT_EQ(run_js("return document.getElementById('password').value;"), "");
  expect_ring_on("#email");
  screenshot("31-signed-out");
}

}  // namespace

// Ends the screen reader's listener after the last step.
class ListenerStop : public ::testing::Environment {
 public:
  void TearDown() override { screen_reader.stop(); }
};

// The program's start-up as main() does it, with the loopback fakes in place
// of the built-in service; the steps run from the main loop once it turns.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ListenerStop);
  journey.root = make_unique_temp_folder("journey");
  journey.folder = journey.root / "Holiday photos";
  journey.out = journey.root / "exports";
  journey.many = journey.root / "Many photos";
  fs::create_directories(journey.folder);
  fs::create_directories(journey.out);
  fs::create_directories(journey.many);
  // Real images of several kinds and sizes, made by ImageMagick.
  const auto in = [](const std::string& name) { return fixtures::shell_quote((journey.folder / name).string()); };
  try {
    run_output("convert -size 1200x800 -seed 7 plasma:steelblue-white " + in("alpine lake.jpg"));
    run_output("convert -size 900x600 gradient:navy-orange -swirl 90 " + in("harbour.jpg"));
    run_output("convert rose: -resize 640x420 " + in("rose.png"));
    run_output("convert wizard: -resize 50% " + in("wizard.jpg"));
    for (int i = 1; i <= 25; ++i) {
      const std::string name = std::string("shot ") + (i < 10 ? "0" : "") + std::to_string(i) + ".jpg";
      run_output("convert -size 96x64 gradient:teal-khaki " +
                 fixtures::shell_quote((journey.many / name).string()));
    }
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
