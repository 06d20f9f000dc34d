// The real window under Xvfb: the page bridge between the page's script and
// the real dispatcher, the grants, events, native dialogs, links and the
// navigation policy. Run by run_shell_tests.sh inside xvfb-run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "config/app_config.h"
#include "core/platform.h"
#include "page_script.h"
#include "shell/bridge_protocol.h"
#include "shell/main_window.h"
#include "shell/native_dialogs.h"
#include "shell/page_bridge.h"
#include "shell/shell_app.h"
#include "shell/shell_operations.h"

namespace {

// The real operations, except that links are recorded instead of opening a
// browser.
class RecordingOperations : public GtkPluginOperations {
 public:
  using GtkPluginOperations::GtkPluginOperations;
  // Records the address and answers null at once, so the page's promise resolves without a
  // browser. An address the opener refuses must not get this far, which is why the tests compare
  // the list as well as the answers.
  void open_url(const std::string& url, OperationDone done) override {
    opened.push_back(url);
    done(json(nullptr));
  }
  // Shared by the whole suite through operations_ and not emptied between tests, so a test that
  // compares it has to clear it first.
  std::vector<std::string> opened;
};

// Nothing in this file runs gtk_main, so replies, dialogs and page loads move on only while a call
// like this turns the loop. A caller that ignores the result relies on a later check to fail after
// a time-out.
bool spin_until(const std::function<bool()>& done, int milliseconds = 30000) {
  return shell_test::spin_until(done, milliseconds);
}

// Keeps the main loop turning for a fixed time, for checks that something does not happen. The
// outer limit lies one second past the deadline, so the condition normally ends the wait and not
// the limit.
void spin_for(int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  spin_until([&] { return std::chrono::steady_clock::now() > deadline; }, milliseconds + 1000);
}

// Returns the first visible toplevel that matches, or null. The list belongs to the caller and is
// freed here; the widgets in it do not, so the result is a borrowed pointer that holds good only
// while GTK keeps the window.
GtkWidget* find_toplevel(const std::function<bool(GtkWidget*)>& match) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item && !found; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (gtk_widget_get_visible(widget) && match(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

// The condition stores what it finds, so the last look is also the result: the dialog, or null
// after 30 seconds. Callers assert on it before they use it.
GtkWidget* wait_for_message_dialog() {
  GtkWidget* dialog = nullptr;
  spin_until([&] { return (dialog = find_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); })); });
  return dialog;
}

// Works as the wait for a message box does, but for the choosers that both the program's commands
// and the page's dialog calls open.
GtkWidget* wait_for_file_chooser() {
  GtkWidget* dialog = nullptr;
  spin_until(
      [&] { return (dialog = find_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); })); });
  return dialog;
}

// The chooser changes folder asynchronously; accepting before it has would
// answer the folder it showed before.
bool wait_for_chooser_folder(GtkWidget* chooser, const std::filesystem::path& folder) {
  return spin_until([&] {
    // Each turn gets a newly allocated string, or null while the chooser has no local folder; null
    // counts as not there yet, and g_free accepts it.
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    bool there = current && folder == current;
    g_free(current);
    return there;
  });
}

// Reads the plain text property, so markup in a message comes back as it was typed. g_object_get
// hands out a copy that has to be freed.
std::string message_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

// One window, page and bridge serve every test of the suite. Listeners, counters, page globals and
// the window size therefore carry over: tests measure counters against a value taken first and put
// back what later tests depend on.
class ShellWindowTest : public ::testing::Test {
 protected:
  // The steps build on one another: the bridge needs the context, the run key and the operations,
  // and the window needs the bridge. The objects are not deleted here, as they serve until the
  // process ends. An exception makes the suite's setup fail instead of letting tests run without a
  // page.
  static void SetUpTestSuite() {
    context_ = new AppContext(build_app_context());
    run_key_ = make_run_key();
    // The window does not exist yet at this point, so the operations get a function that looks it
    // up when called instead of a pointer.
    operations_ = new RecordingOperations([] { return find_window("main"); });
    bridge_ = new PageBridge(*context_, run_key_, *operations_);
    dialogs_ = new GtkDialogService([] { return find_window("main"); });
    // Tests reach events and dialogs through platform_events() and platform_dialogs(), also from
    // worker threads, so both are in place before the window and its page exist.
    set_platform(Platform{bridge_, dialogs_, nullptr});
    auto created = create_main_window(*context_, *bridge_, *operations_);
    if (!created) throw std::runtime_error(created.error());
    window_ = created.value();
    // The signal handler gets the address of this local, so it has to be disconnected before the
    // function returns. Otherwise the reloads of a later test would write through a dead pointer.
    bool loaded = false;
    g_signal_connect(window_.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                     }),
                     &loaded);
    // WebKit reports the finished load through the main loop, so the wait must turn it. The limit
    // is generous because the first load also starts WebKit's own processes.
    if (!spin_until([&] { return loaded; }, 120000)) throw std::runtime_error("the page did not load");
    g_signal_handlers_disconnect_matched(window_.view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
  }

  // Runs `body` as the body of an async function in the page and returns its
  // JSON result; `arguments` become variables of the body (strings only).
  // The bound only catches a hang: building and sending a message near the
  // 64 MiB limit takes about 9 s on an idle machine and several times that
  // on a loaded one.
  static json run_js(const std::string& body, const shell_test::ScriptArguments& arguments = {}) {
    return shell_test::run_js(window_.view, body, arguments, 180000);
  }

  // Settles a promise-producing expression into {ok} or {err, type}.
  static json settle(const std::string& expression) {
    // The expression is pasted into the script as it stands, so it must be a single JavaScript
    // expression. The type is sent along because rejections are expected to be plain strings, not
    // Error objects. A promise that resolves with undefined gives an empty object, since
    // JSON.stringify leaves such a member out.
    return run_js("try { return { ok: await (" + expression +
                  ") }; } catch (e) { return { err: e, type: typeof e }; }");
  }

  static std::string view_uri() { return webkit_web_view_get_uri(window_.view); }

  static inline AppContext* context_ = nullptr;
  static inline std::string run_key_;
  static inline RecordingOperations* operations_ = nullptr;
  static inline PageBridge* bridge_ = nullptr;
  static inline GtkDialogService* dialogs_ = nullptr;
  static inline MainWindow window_;
};

TEST_F(ShellWindowTest, TheWindowHasItsTitleSizeAndMinimum) {
  EXPECT_STREQ(gtk_window_get_title(window_.window), "Vornak Termforgebox");
  GdkPixbuf* icon = gtk_window_get_icon(window_.window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  int width = 0, height = 0;
  gtk_window_get_size(window_.window, &width, &height);
  EXPECT_EQ(width, 1650);
  EXPECT_EQ(height, 1000);
  // Asks for less than the minimum. The resize takes effect only after an exchange with the X
  // server, so the loop turns for a while before the size is read again.
  gtk_window_resize(window_.window, 800, 600);
  spin_for(300);
  gtk_window_get_size(window_.window, &width, &height);
  EXPECT_GE(width, 1650);
  EXPECT_GE(height, 1000);
  // Growing has a result to wait for, so this polls for the new width up to three seconds instead
  // of sleeping for a fixed time.
  gtk_window_resize(window_.window, 1800, 1100);
  spin_until(
      [&] {
        gtk_window_get_size(window_.window, &width, &height);
        return width == 1800;
      },
      3000);
  EXPECT_EQ(width, 1800);  // it can grow
  // Puts back the starting size, because the window is shared with the tests that follow.
  gtk_window_resize(window_.window, 1650, 1000);
  spin_for(200);
}

// The frame comes from the app origin itself, so the page may look into its window. That the
// object is undefined there is then a matter of the frame, not of a different origin.
TEST_F(ShellWindowTest, ThePageGetsTheShellObjectInTheTopFrameOnly) {
  json page = run_js(R"(
    const frame = document.createElement('iframe');
    frame.src = 'app://localhost/frame.html';
    const loaded = new Promise(r => frame.onload = r);
    document.body.appendChild(frame);
    await loaded;
    const result = {
      href: location.href,
      origin: location.origin,
      members: Object.keys(window.__SHELL__).sort(),
      frozen: Object.isFrozen(window.__SHELL__),
      frameHasShell: typeof frame.contentWindow.__SHELL__,
      file: __SHELL__.core.convertFileSrc('/tmp/a b/caf\u00e9 #1?.jpg'),
    };
    frame.remove();
    return result;)");
  EXPECT_EQ(page["href"], "app://localhost/index.html");
  EXPECT_EQ(page["origin"], "app://localhost");
  EXPECT_EQ(page["members"], json({"core", "dialog", "event", "shell"}));
  EXPECT_EQ(page["frozen"], true);
  EXPECT_EQ(page["frameHasShell"], "undefined");
  // The whole path is encoded as one component: each slash becomes %2F, the space %20, the é its
  // two UTF-8 bytes %C3%A9, the hash %23 and the question mark %3F. Left as they are, the last two
  // would end the path and start a fragment or a query.
  EXPECT_EQ(page["file"], "asset://localhost/%2Ftmp%2Fa%20b%2Fcaf%C3%A9%20%231%3F.jpg");
}

// An inline script that is allowed to run does so while it is being appended, so the mark it would
// leave can be read in the same script, without waiting.
TEST_F(ShellWindowTest, TheEmbeddedPageRunsUnderItsPolicy) {
  json page = run_js(R"(
    const injected = document.createElement('script');
    injected.textContent = 'document.documentElement.dataset.injectedRan = "yes";';
    document.head.appendChild(injected);
    return {
      jquery: typeof window.jQuery,
      adapter: typeof window.electronAPI,
      injected: document.documentElement.dataset.injectedRan || null,
    };)");
  EXPECT_EQ(page["jquery"], "function");  // the page's own files load from the app origin
  EXPECT_EQ(page["adapter"], "object");
  EXPECT_EQ(page["injected"], nullptr);  // an inline script without a hash is refused
}

TEST_F(ShellWindowTest, LocalImagesLoadThroughTheAssetScheme) {
  // The process id keeps runs at the same time apart. The inner folder name has a space, a hash
  // and a non-ASCII letter, so a path must survive both the encoding in the page and the decoding
  // in the scheme handler.
  auto folder =
      std::filesystem::temp_directory_path() / ("shell-images-" + std::to_string(getpid())) / "a b #é";
  std::filesystem::create_directories(folder);
  const auto small = folder / "small photo.png";
  const auto large = folder / "large.PNG";
  const auto text = folder / "notes.txt";
  ASSERT_EQ(std::system(("convert -size 64x48 xc:red '" + small.string() + "'").c_str()), 0);
  // Random noise hardly compresses, which makes the file large, and the upper-case extension
  // checks that case does not matter.
  ASSERT_EQ(std::system(("convert -size 1000x800 xc: +noise Random '" + large.string() + "'").c_str()), 0);
  // The same PNG bytes under a text name: as the small photo loads and this copy must not, the
  // refusal comes from the name and not from the content.
  ASSERT_EQ(std::system(("cp '" + small.string() + "' '" + text.string() + "'").c_str()), 0);
  // Makes sure the picture really is over a million bytes, so the test does cover the delivery of
  // a large file.
  ASSERT_GT(std::filesystem::file_size(large), 1000000u);

  // A failed image resolves to null instead of rejecting, so Promise.all waits for all four and
  // the sizes come back in the order of the paths.
  json sizes = run_js(R"(
    const load = path => new Promise(resolve => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve(null);
      img.src = __SHELL__.core.convertFileSrc(path);
      document.body.appendChild(img);
    });
    return await Promise.all([load(small), load(large), load(text), load(missing)]);)",
                      {{"small", small.string()},
                       {"large", large.string()},
                       {"text", text.string()},
                       {"missing", (folder / "gone.png").string()}});
  EXPECT_EQ(sizes, json::parse("[[64,48],[1000,800],null,null]"));
  // The images were added to the shared page, so they are taken out again before the next test.
  run_js("document.querySelectorAll('img').forEach(i => i.remove()); return null;");
  std::filesystem::remove_all(folder.parent_path());
}

TEST_F(ShellWindowTest, InvokeRoundTripsThroughTheRealDispatcher) {
  // The unknown command x serves as a probe throughout these tests: its fixed refusal needs no
  // data and shows that a call went to the dispatcher and its answer came back to the right
  // promise.
  json unknown = settle("__SHELL__.core.invoke('x', {})");
  EXPECT_EQ(unknown, json({{"err", "Command x not found"}, {"type", "string"}}));

  json missing = settle("__SHELL__.core.invoke('get_single_file_by_path', {})");
  ASSERT_TRUE(missing.contains("err")) << missing;
  EXPECT_EQ(missing["type"], "string");
  EXPECT_EQ(missing["err"],
            "invalid args `filepath` for command `get_single_file_by_path`: command get_single_file_by_path "
            "missing "
            "required key filepath");

  // Resolves with the version once the command is built; a rejection is a
  // plain text either way.
  json version = settle("__SHELL__.core.invoke('get_app_version')");
  if (version.contains("ok")) {
    EXPECT_EQ(version["ok"], "1.0.9");
  } else {
    EXPECT_EQ(version["type"], "string");
  }

  // Many calls at once each get their own answer.
  json many = run_js(R"(
    const names = Array.from({length: 40}, (_, i) => 'missing_' + i);
    const answers = await Promise.all(names.map(n => __SHELL__.core.invoke(n).catch(e => e)));
    return answers;)");
  // Promise.all keeps the order of the calls whatever the order of the replies, so answer i must
  // name command i. A reply matched to the wrong call id would show up here.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(many[i], "Command missing_" + std::to_string(i) + " not found");
}

// Five messages that must each count as refused: a key of the right length but wrong, no key, a
// key one character short, an object instead of a JSON text, and a text that is not JSON.
TEST_F(ShellWindowTest, ACallWithAWrongOrMissingKeyIsRefused) {
  // The counter runs on through the whole suite, so only the difference from this value says
  // anything.
  const int64_t before = bridge_->refused_calls();
  run_js(R"(
    // The page's road to the handler: the call event that the relay takes.
    const channel = {postMessage: m => window.dispatchEvent(new CustomEvent('termforgebox-call', {detail: m}))};
    channel.postMessage(JSON.stringify({key: '0'.repeat(64), id: 900001, kind: 'invoke', name: 'x', args: {}}));
    channel.postMessage(JSON.stringify({id: 900002, kind: 'invoke', name: 'x', args: {}}));
    channel.postMessage(JSON.stringify({key: key.slice(0, 63), id: 900003, kind: 'invoke', name: 'x', args: {}}));
    channel.postMessage({key: key, id: 900004, kind: 'invoke', name: 'x', args: {}});  // not a JSON text
    channel.postMessage('not json');
    return null;)",
         {{"key", run_key_}});
  // These messages bypass the page's own invoke, so no promise tells their fate. The counter is
  // the evidence, and it rises only as the main loop delivers the messages.
  EXPECT_TRUE(spin_until([&] { return bridge_->refused_calls() == before + 5; }, 5000))
      << bridge_->refused_calls() - before;
  // The right key still works.
  EXPECT_EQ(settle("__SHELL__.core.invoke('x')")["err"], "Command x not found");
}

// Arguments that the reader refuses reject that call with the invalid-args
// text instead of leaving it pending; a raw message with a number out of
// range neither aborts the process nor stops later calls.
TEST_F(ShellWindowTest, UnreadableArgumentsRejectTheCallAndTheBridgeGoesOn) {
  // A lone surrogate is legal in a JavaScript string, and JSON.stringify writes it as an escape.
  // It stands for no character, so the reader on the other side refuses it.
  json surrogate = settle("__SHELL__.core.invoke('get_iptc', {filePaths: ['a\\ud800b']})");
  // rfind with position 0 looks for a match at the very start only. The text after the prefix
  // holds the parser's own details and is left unchecked.
  EXPECT_EQ(surrogate["err"].get<std::string>().rfind(
                "invalid args `filePaths` for command `get_iptc`: invalid JSON", 0),
            0u)
      << surrogate;
  // Wraps the number in 1000 arrays, far past the 128 levels the reader takes, while the page can
  // still turn it into text.
  json deep = settle(
      "(() => { let v = 1; for (let i = 0; i < 1000; ++i) v = [v];"
      " return __SHELL__.core.invoke('save_single_image', {method: 0, filePath: '/x.jpg', jsonData: v}); "
      "})()");
  EXPECT_EQ(deep["err"],
            "invalid args `jsonData` for command `save_single_image`: nesting deeper than 128 levels")
      << deep;
  // 1e400 is too large for a double. The page's stringify could not produce it, as it writes
  // Infinity as null, so the text is put together by hand with the real run key.
  run_js(R"(
    // Straight onto the relay's call event, past the page's own stringify;
    // with no page load of its own, so that the page's load stays current.
    window.dispatchEvent(new CustomEvent('termforgebox-call', {detail:
        '{"key":"' + key + '","id":900101,"kind":"invoke",' +
        '"name":"save_single_image","args":{"jsonData":1e400}}'}));
    return null;)",
         {{"key", run_key_}});
  // The raw call has no promise to look at. That this ordinary call still gets its answer shows
  // that the process and the bridge outlived it.
  EXPECT_EQ(settle("__SHELL__.core.invoke('x')")["err"], "Command x not found");
}

// A message over 64 MiB is answered from its envelope without its
// arguments being read; one below the limit is read, and the bridge goes on.
TEST_F(ShellWindowTest, AMessageOverTheSizeLimitIsRefusedWithItsReason) {
  // The expression is run in the page through settle, and answer is the whole object that settle
  // must return, so the error text and its type are compared together.
  struct Case {
    const char* what;
    std::string expression;
    json answer;
  };
  // The first case reaches 67,108,864 bytes with the path alone, so its envelope takes it over the
  // limit. The second gets there with many short strings: about 47 bytes a path with quotes and
  // comma, some 71 million for 1.5 million paths. The third stays below at 10 million, so its
  // arguments are read and the command answers an empty object.
  const Case cases[] = {
      {"a 64 MiB path",
       "__SHELL__.core.invoke('get_iptc', {filePaths: ['a'.repeat(64 * 1024 * 1024)]})",
       {{"err", "invalid args for command `get_iptc`: the message is larger than the limit of 64 MiB"},
        {"type", "string"}}},
      {"a million and a half paths",
       "__SHELL__.core.invoke('get_iptc', {filePaths: Array.from({length: 1500000}, (_, i) => "
       "'/home/someone/Pictures/stock/2026/' + i + '.jpg')})",
       {{"err", "invalid args for command `get_iptc`: the message is larger than the limit of 64 MiB"},
        {"type", "string"}}},
      {"a 10 MB path within the limit",
       "__SHELL__.core.invoke('get_single_file_by_path', {filepath: 'a'.repeat(10000000)})",
       {{"ok", json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(settle(c.expression), c.answer);
    // Probes after every case, so that a bridge stuck on one message is reported under that case
    // and not under the next.
    EXPECT_EQ(settle("__SHELL__.core.invoke('x')")["err"], "Command x not found");
  }
}

// Names that begin with plugin: are shell operations, checked against the window's grants. The
// refusal names the operation and the window, here main.
TEST_F(ShellWindowTest, ShellOperationsAreCheckedAgainstTheGrants) {
  json refused = settle("__SHELL__.core.invoke('plugin:window|set_title', {title: 'changed'})");
  EXPECT_EQ(refused["err"], "window:set_title not allowed on window main");
  // The refusal has to come before any effect, so the real title is checked as well as the answer.
  EXPECT_STREQ(gtk_window_get_title(window_.window), "Vornak Termforgebox");
  EXPECT_EQ(settle("__SHELL__.core.invoke('plugin:shell|execute', {program: 'sh'})")["err"],
            "shell:execute not allowed on window main");
  EXPECT_EQ(settle("__SHELL__.core.invoke('plugin:fs|read_file', {path: '/etc/passwd'})")["err"],
            "fs:read_file not allowed on window main");

  // Drops what earlier tests recorded, so the final comparison covers only the three addresses
  // below.
  operations_->opened.clear();
  EXPECT_EQ(settle("__SHELL__.shell.open('https://vornak.com/help')"), json({{"ok", nullptr}}));
  EXPECT_EQ(settle("__SHELL__.shell.open('file:///etc/passwd')")["err"],
            "the opener does not accept this address");
  EXPECT_EQ(settle("__SHELL__.shell.open('javascript:alert(1)')")["err"],
            "the opener does not accept this address");
  // Only the https address came through: the file and javascript addresses were turned down before
  // open_url was called.
  EXPECT_EQ(operations_->opened, std::vector<std::string>{"https://vornak.com/help"});
}

TEST_F(ShellWindowTest, EventsReachListenersInOrderUntilUnlistened) {
  run_js(R"(
    window.progress = [];
    window.complete = [];
    window.unlistenProgress = await __SHELL__.event.listen('processing-progress', e => progress.push(e));
    await __SHELL__.event.listen('processing-complete', e => complete.push(e));
    return null;)");
  // Emits from another thread, as a command does while it works in the background.
  std::thread worker([] {
    for (int i = 1; i <= 200; ++i) {
      platform_events().emit("processing-progress",
                             json{{"processed", i}, {"progress", i / 2}, {"total", 200}});
    }
    platform_events().emit("processing-complete", json{{"processed", 200}, {"total", 200}});
  });
  // Joins without turning the main loop. This works only because emit returns without waiting for
  // the main thread; if it waited, this line would hang.
  worker.join();
  json seen;
  // The completion event was emitted last, so once the page has it, all the progress events must
  // be there too. A lost one then shows in the count instead of being taken for one still on its
  // way.
  ASSERT_TRUE(spin_until([&] {
    seen = run_js("return {progress: progress, complete: complete};");
    return seen["complete"].size() == 1;
  }));
  ASSERT_EQ(seen["progress"].size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(seen["progress"][i]["event"], "processing-progress");
    // The worker counts from 1 and the array from 0, and progress is a whole-number division:
    // entry 0 holds processed 1 and progress 0, entry 199 holds 200 and 100.
    EXPECT_EQ(seen["progress"][i]["payload"],
              (json{{"processed", i + 1}, {"progress", (i + 1) / 2}, {"total", 200}}));
  }
  EXPECT_EQ(seen["complete"][0]["payload"], (json{{"processed", 200}, {"total", 200}}));

  // The listener looks up the global progress at each event, so a listener that was still active
  // would push into this new array and be noticed.
  run_js("unlistenProgress(); progress = []; return null;");
  platform_events().emit("processing-progress", json{{"processed", 1}, {"progress", 0}, {"total", 1}});
  platform_events().emit("processing-complete", json{{"processed", 1}, {"total", 1}});
  // The completion is emitted after the progress event and its listener is still active. Its
  // second arrival shows that the earlier event has had its chance, so a count of zero below means
  // it was not heard.
  ASSERT_TRUE(spin_until([&] { return run_js("return complete.length;") == 2; }));
  EXPECT_EQ(run_js("return progress.length;"), 0);
}

TEST_F(ShellWindowTest, AlertDoesNotWaitAndConfirmAnswersAPromise) {
  // The script returns while the box is still open, which is what shows that alert does not block.
  // The comparison is made in the page because undefined itself would not survive the trip through
  // JSON.
  json alerted = run_js("const r = alert('Saved <b>3</b> files'); return {result: r === undefined};");
  EXPECT_EQ(alerted["result"], true);
  GtkWidget* box = wait_for_message_dialog();
  ASSERT_NE(box, nullptr);
  // The tags must appear as typed: the message is shown as text, not read as markup.
  EXPECT_EQ(message_text(box), "Saved <b>3</b> files");
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Waits until the first box is gone; otherwise the next search could find it again instead of
  // the question.
  spin_until([] { return !find_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }); });

  // The promise is kept in a page global so that this script can end. Awaiting it here would block
  // the test before it could press the button that settles it.
  run_js(
      "window.answer = confirm('Rename all files?'); window.isPromise = answer instanceof Promise; return "
      "null;");
  GtkWidget* question = wait_for_message_dialog();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(message_text(question), "Rename all files?");
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_OK);
  // The answer is already given, so awaiting the stored promise now finishes as soon as the reply
  // reaches the page.
  EXPECT_EQ(run_js("return {isPromise, answer: await answer};"),
            (json{{"answer", true}, {"isPromise", true}}));

  run_js("window.answer = confirm('Again?'); return null;");
  question = wait_for_message_dialog();
  ASSERT_NE(question, nullptr);
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_DELETE_EVENT);  // Escape or the close button
  EXPECT_EQ(run_js("return await answer;"), false);
}

// Of the five links, the https, mailto and tel ones with a blank target go to the opener. The ftp
// link is not accepted by it, and the https link without a target is an ordinary navigation, which
// the policy stops. Each click lands on a span inside the link, so the link has to be found from
// the clicked element upwards.
TEST_F(ShellWindowTest, BlankTargetLinksGoToTheOpenerAndTheViewNeverLeavesTheAppOrigin) {
  operations_->opened.clear();
  run_js(R"(
    for (const [href, target] of [['https://vornak.com/help', '_blank'], ['mailto:help@vornak.com', '_blank'],
                                  ['tel:0123456', '_blank'], ['https://example.org/', ''],
                                  ['ftp://example.org/', '_blank']]) {
      const a = document.createElement('a');
      a.href = href;
      a.target = target;
      const inner = document.createElement('span');
      inner.textContent = href;
      a.appendChild(inner);
      document.body.appendChild(a);
      inner.click();
      a.remove();
    }
    return null;)");
  // The three links the opener takes, then a moment for any that must not come.
  spin_until([] { return operations_->opened.size() >= 3; });
  // The refused links give no signal to wait for, so half a second passes before the list is
  // compared.
  spin_for(500);
  EXPECT_EQ(operations_->opened,
            (std::vector<std::string>{"https://vornak.com/help", "mailto:help@vornak.com", "tel:0123456"}));
  EXPECT_EQ(view_uri(), "app://localhost/index.html");

  // Navigation started by a script has to be stopped like a clicked link, for a local file as well
  // as for a web address.
  run_js("location.href = 'file:///etc/hostname'; return null;");
  spin_for(500);
  EXPECT_EQ(view_uri(), "app://localhost/index.html");
  run_js("location.href = 'https://example.org/'; return null;");
  spin_for(500);
  EXPECT_EQ(view_uri(), "app://localhost/index.html");
  // The address alone could stay the same while the page is broken; a script that still finds its
  // object shows that the document is alive.
  EXPECT_EQ(run_js("return typeof window.__SHELL__;"), "object");
}

// pick_folder and save_file block their caller until the dialog is answered. They therefore run on
// a worker while this thread turns the loop that shows the dialog; called from this thread, they
// would leave nobody to answer it.
TEST_F(ShellWindowTest, TheCommandsFolderDialogWaitsOnAWorkerAndGivesValidUtf8) {
  auto folder = std::filesystem::temp_directory_path() / ("shell-test-" + std::to_string(getpid()));
  const std::string odd_name = std::string("caf") + '\xe9' + " folder";  // Latin-1 byte: not UTF-8
  std::filesystem::create_directories(folder / odd_name);

  std::optional<std::string> picked;
  bool finished = false;
  std::thread worker([&] {
    picked = platform_dialogs().pick_folder("选择文件夹");
    finished = true;
  });
  GtkWidget* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "选择文件夹");
  // The chooser takes the folder as raw file-name bytes, so a name that is not UTF-8 can be set
  // and read back.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), (folder / odd_name).c_str());
  ASSERT_TRUE(wait_for_chooser_folder(chooser, folder / odd_name));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return finished; }));
  worker.join();
  ASSERT_TRUE(picked.has_value());
  // The single byte E9 is not valid UTF-8 here and comes back as U+FFFD, the three bytes EF BF BD.
  // The result can go into JSON but no longer names the folder on disk.
  EXPECT_EQ(*picked, folder.string() + "/caf\xef\xbf\xbd folder");

  // Cancelling answers nothing.
  finished = false;
  // picked still holds the folder from the first dialog, so finding it empty at the end proves
  // that the cancelled dialog itself answered nothing.
  std::thread cancelled([&] {
    SaveFileRequest request{"Save CSV", "export.csv", "CSV", {"csv"}};
    picked = platform_dialogs().save_file(request);
    finished = true;
  });
  chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)), "export.csv");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return finished; }));
  cancelled.join();
  EXPECT_FALSE(picked.has_value());
  std::filesystem::remove_all(folder);
}

TEST_F(ShellWindowTest, ThePagesSaveDialogAnswersAPathOrNull) {
  auto folder = std::filesystem::temp_directory_path() / ("shell-save-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // Only starts the dialog and leaves its promise in a global, since the script must return before
  // the test can operate the chooser.
  run_js(
      "window.saved = __SHELL__.dialog.save({title: 'Export', defaultPath: 'rows.csv', "
      "filters: [{name: 'CSV', extensions: ['csv']}]}); return null;");
  GtkWidget* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  ASSERT_TRUE(wait_for_chooser_folder(chooser, folder));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // The path joins the folder chosen above with the name offered through defaultPath. Accepting
  // only answers a path; the test does not expect a file to be there.
  EXPECT_EQ(run_js("return await saved;"), (folder / "rows.csv").string());

  run_js("window.opened = __SHELL__.dialog.open({directory: true}); return null;");
  chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // Cancelling resolves the promise with null instead of rejecting it, so the page can tell it
  // from a failure.
  EXPECT_EQ(run_js("return await opened;"), nullptr);
  std::filesystem::remove_all(folder);
}

// The handler exists only in the relay's isolated world, which WebKit puts
// into the top frame of app-origin documents alone: neither the page nor a
// frame can post to it directly, and a frame's call event reaches nothing.
TEST_F(ShellWindowTest, OnlyTheMainFrameOfTheAppOriginReachesTheHandler) {
  const int64_t before = bridge_->refused_calls();
  // The frame's call carries the real run key, so a wrong key cannot be the reason that it comes
  // to nothing. If it were carried out, a message box would open.
  json seen = run_js(R"(
    const frame = document.createElement('iframe');
    frame.src = 'app://localhost/frame.html';
    const loaded = new Promise(r => frame.onload = r);
    document.body.appendChild(frame);
    await loaded;
    const handlerIn = w => typeof (w.webkit && w.webkit.messageHandlers &&
                                   w.webkit.messageHandlers.termforgebox);
    const call = {key, load: 'a'.repeat(32), id: 1, kind: 'plugin', name: 'dialog:message',
                  args: {message: 'from a frame'}};
    frame.contentWindow.dispatchEvent(
        new frame.contentWindow.CustomEvent('termforgebox-call', {detail: JSON.stringify(call)}));
    const result = {top: handlerIn(window), frame: handlerIn(frame.contentWindow)};
    // A round trip after it: had the frame's call gone anywhere, it would
    // have been handled first.
    result.after = await __SHELL__.core.invoke('x').catch(e => e);
    frame.remove();
    return result;)",
                     {{"key", run_key_}});
  // The handler is undefined in both windows, even in the top one, where calls do work: the page
  // reaches it only through the relay's event.
  EXPECT_EQ(seen, (json{{"after", "Command x not found"}, {"frame", "undefined"}, {"top", "undefined"}}));
  EXPECT_EQ(find_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }), nullptr);
  // An unchanged count means that the frame's call did not arrive at all, which is more than being
  // refused on arrival.
  EXPECT_EQ(bridge_->refused_calls(), before);
}

// A reload begins a new page load. A call of the old page still finishes,
// but its reply reaches nobody: call ids start again at 1, and without the
// load key the folder command's reply would settle a message box of the new
// page. Replies and events addressed to another load settle nothing either.
// Runs last of the fixture: the page it leaves is the reloaded one.
// An import sends an event per file; they reach the page in batches, at
// most one a frame, yet every listener sees every event, one by one and in
// order, and the command's reply, sent after its events, settles after all
// of them have been heard. The page's adapter hears them too, and writes
// every event's diagnostic lines, in order, in one console message a batch.
TEST_F(ShellWindowTest, AnImportsEventsArriveInFrameBatchesAllOfThemInOrder) {
  // Enough files that one script call per event would stand out clearly against one batch per
  // frame.
  constexpr int kFiles = 3000;
  json paths = json::array();
  // None of these files exists, so hardly any time goes into reading pictures and the events come
  // in quick succession. Each file is still counted as processed.
  for (int i = 0; i < kFiles; ++i) paths.push_back("/nonexistent-tfb-batch/" + std::to_string(i) + ".jpg");
  // Sets up three records of the same events: plain listeners, the page's adapter, and a wrapper
  // around console.log that keeps each message and passes it on. The wrapper is taken off again in
  // the next script.
  run_js(R"(
    window.heard = [];
    window.completions = [];
    window.unlistenHeard = await __SHELL__.event.listen('processing-progress', e => heard.push(e.payload));
    window.unlistenCompletions = await __SHELL__.event.listen('processing-complete', e => completions.push(e.payload));
    window.adapterHeard = [];
    window.adapterHandle = window.electronAPI.onProcessingProgress(p => adapterHeard.push(p.processed));
    window.consoleMessages = [];
    window.pageLog = console.log;
    console.log = (...parts) => { consoleMessages.push(parts.join(' ')); pageLog(...parts); };
    // The adapter's subscription is in place once a later listen has been answered.
    await __SHELL__.event.listen('page-test-ready', () => {});
    return null;)");
  // Taken after the setup, so that the replies to the listen calls above are not counted against
  // the import.
  const int64_t batches_before = bridge_->delivered_batches();
  const auto started = std::chrono::steady_clock::now();
  // Script arguments are strings only, so the paths travel as JSON text and are parsed in the
  // page. atReply records the counts at the moment the reply settles, before anything later can
  // arrive. The completion event has no progress member and is filtered out, so the described list
  // holds only the per-file events.
  const json seen = run_js(R"(
    const reply = await __SHELL__.core.invoke('get_iptc', { filePaths: JSON.parse(paths) });
    const atReply = { heard: heard.length, completions: completions.length, adapter: adapterHeard.length };
    unlistenHeard();
    unlistenCompletions();
    adapterHandle.unlisten();
    // The diagnostic lines of the last batch are written when its task ends.
    await new Promise((resolve) => setTimeout(resolve, 0));
    console.log = pageLog;
    const eventMessages = consoleMessages.filter((m) => m.startsWith('[DEBUG] Event received: '));
    const described = eventMessages.join('\n').split('\n')
        .filter((line) => line.startsWith('[DEBUG] Event data: '))
        .map((line) => JSON.parse(line.slice('[DEBUG] Event data: '.length)))
        .filter((data) => 'progress' in data)
        .map((data) => data.processed);
    return { reply, atReply, heard, completions, adapterHeard, described, eventMessages: eventMessages.length };)",
                           {{"paths", paths.dump()}});
  // Measures the whole script, including its way to the page and back. The extra time can only
  // make the limit on batches looser, not fail it wrongly.
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const int64_t batches = bridge_->delivered_batches() - batches_before;

  EXPECT_EQ(seen["reply"], (json{{"processed", kFiles}, {"success", true}, {"total", kFiles}}));
  // Everything had been heard when the command's promise settled: an import's page code may rely
  // on having seen all events once it has the reply.
  EXPECT_EQ(seen["atReply"], (json{{"adapter", kFiles}, {"heard", kFiles}, {"completions", 1}}));
  ASSERT_EQ(seen["heard"].size(), static_cast<size_t>(kFiles));
  // Stops at the first wrong entry; thousands of follow-up failures would hide where the order
  // broke.
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(seen["heard"][i]["processed"], i + 1) << "event " << i;
    ASSERT_EQ(seen["heard"][i]["total"], kFiles);
  }
  EXPECT_EQ(seen["completions"], json::array({json{{"processed", kFiles}, {"total", kFiles}}}));
  // Two subscriptions write a line for each progress event, so the expected list goes 1, 1, 2, 2,
  // 3, 3 and so on, while the adapter's listener hears each number once.
  json counts = json::array(), twice = json::array();
  for (int i = 1; i <= kFiles; ++i) {
    counts.push_back(i);
    twice.push_back(i);
    twice.push_back(i);
  }
  EXPECT_EQ(seen["adapterHeard"], counts);
  // Described by the page's own subscription and by the one above, event by event.
  EXPECT_TRUE(seen["described"] == twice) << "the event lines do not name each event in order";
  // One batch a frame at most, and one for the reply: a page flooded with a
  // script call per event would go far past this.
  EXPECT_LE(batches, elapsed_ms / PageBridge::kEventBatchIntervalMs + 2)
      << batches << " batches in " << elapsed_ms << " ms";
  // The lines of a batch are joined into one console message, so there can be fewer messages than
  // batches but not more.
  EXPECT_LE(seen["eventMessages"].get<int64_t>(), batches);
}

TEST_F(ShellWindowTest, RepliesAndEventsBelongToThePageLoadThatMadeTheCall) {
  // Reloads and waits for the finished load; false after two minutes. The handler holds the
  // address of the local flag, so it is disconnected on both outcomes before the function returns.
  const auto reload = [] {
    bool reloaded = false;
    const gulong watch = g_signal_connect(
        window_.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
          if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
        }),
        &reloaded);
    webkit_web_view_reload(window_.view);
    const bool done = spin_until([&] { return reloaded; }, 120000);
    g_signal_handler_disconnect(window_.view, watch);
    return done;
  };
  // A fresh load first, so that the folder call's id is one of the first few
  // ids, which the message boxes of the next load take again.
  ASSERT_TRUE(reload());
  // Leaves a call pending with its folder dialog open. The reload that follows replaces the page,
  // while the dialog and the command behind it carry on.
  run_js("window.folder = __SHELL__.core.invoke('open_folder'); return null;");
  GtkWidget* chooser = wait_for_file_chooser();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(reload());

  // Forty calls from the new page take the ids from the start again, so one of them has the id of
  // the old folder call. Each box stays open and keeps its call unsettled, so an entry in
  // boxesSettled at this stage would come from a foreign reply.
  run_js(R"(
    window.boxesSettled = [];
    for (let i = 0; i < 40; ++i) {
      __SHELL__.dialog.message('box ' + i).then(v => boxesSettled.push({i, v}), e => boxesSettled.push({i, e}));
    }
    return null;)");
  const auto open_boxes = [] {
    GList* windows = gtk_window_list_toplevels();
    int count = 0;
    for (GList* item = windows; item; item = item->next) {
      if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
    }
    g_list_free(windows);
    return count;
  };
  ASSERT_TRUE(spin_until([&] { return open_boxes() == 40; }));

  // Cancelling lets the old command finish. Waiting for the dropped count to rise makes sure its
  // reply was really sent and discarded before the list is checked; an empty list alone could mean
  // that it had not come yet.
  const int64_t dropped = bridge_->dropped_messages();
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return bridge_->dropped_messages() > dropped; }));
  EXPECT_EQ(run_js("return boxesSettled;"), json::array());

  // Replies of every id, for another load or for none, and such events.
  run_js(R"(
    window.heard = [];
    await __SHELL__.event.listen('processing-complete', e => heard.push(e.payload));
    const other = 'f'.repeat(32);
    for (let id = 1; id <= 2000; ++id) {
      __SHELL_RECEIVE__(JSON.stringify([{kind: 'reply', load: other, id, ok: 'forged'},
                                        {kind: 'reply', id, ok: 'forged'}]));
    }
    __SHELL_RECEIVE__(JSON.stringify([{kind: 'event', load: other, event: 'processing-complete', payload: 1},
                                      {kind: 'event', event: 'processing-complete', payload: 2}]));
    return null;)");
  EXPECT_EQ(run_js("return {boxesSettled, heard};"),
            (json{{"boxesSettled", json::array()}, {"heard", json::array()}}));
  // The counterpart to the forged events: the same listener does hear a real event, so the silence
  // before was due to the load key and not to a dead listener.
  platform_events().emit("processing-complete", json{{"processed", 1}, {"total", 1}});
  ASSERT_TRUE(spin_until([] { return run_js("return heard.length;") == 1; }));
  EXPECT_EQ(run_js("return heard[0];"), (json{{"processed", 1}, {"total", 1}}));

  // Each box's call settles with its own reply once the box is closed.
  while (open_boxes() > 0) {
    GtkWidget* box = wait_for_message_dialog();
    ASSERT_NE(box, nullptr);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    spin_until([&] { return !gtk_widget_get_visible(box); }, 5000);
  }
  ASSERT_TRUE(spin_until([] { return run_js("return boxesSettled.length;") == 40; }));
  // The boxes may have been closed in another order than they were opened, so the entries are
  // sorted by box number before they are compared.
  json settled = run_js("return boxesSettled.sort((a, b) => a.i - b.i);");
  // A null value under v is the message box's own answer. A forged reply would have left its text
  // there, and a rejection would have left an e instead.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(settled[i], (json{{"i", i}, {"v", nullptr}}));
}

// Away to another page of the app origin and back through the history: the
// page shown again (from the back-forward cache or loaded afresh) still gets
// answers to its calls.
TEST_F(ShellWindowTest, APageShownAgainFromTheHistoryStillGetsItsReplies) {
  // Gives the path of the document shown now, or null while the shell object is not there or the
  // script fails. Null equals neither path, so the waits below simply ask again.
  const auto page_path = [] {
    try {
      // A script sent while one document gives way to the next may never
      // answer: ask again soon rather than wait for it.
      return shell_test::run_js(
          window_.view, "return typeof window.__SHELL__ === 'object' ? location.pathname : null;", {}, 1000);
    } catch (const std::exception&) {
      return json();  // between two documents
    }
  };
  run_js("window.shownBefore = true; location.href = 'app://localhost/other.html'; return null;");
  ASSERT_TRUE(spin_until([&] { return page_path() == "/other.html"; }));
  EXPECT_EQ(settle("__SHELL__.core.invoke('x')")["err"], "Command x not found");
  // Only starts the step back; the new document is recognised by its path in the next line.
  run_js("history.back(); return null;");
  ASSERT_TRUE(spin_until([&] { return page_path() == "/index.html"; }));
  EXPECT_EQ(settle("__SHELL__.core.invoke('x')")["err"], "Command x not found");
}

}  // namespace

// A context that cannot be built ends the process with exit code 101 and
// its line on standard error.
TEST(ContextThread, APanicEndsTheProcessWithExitCode101) {
  // Carries the child's standard error to this process, so that its exact text can be compared.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reaches _exit(0) only if the builder's exception did not end the process, so a
  // status of 101 cannot come from this branch. _exit also keeps the child from running the test
  // program's exit handlers.
  if (child == 0) {
    dup2(pipe_ends[1], STDERR_FILENO);
    build_context_on_thread([]() -> AppContext { throw std::runtime_error("bad version"); });
    _exit(0);
  }
  // Without this the parent itself would hold a write end open, and the read loop below would wait
  // for an end of file that never comes.
  close(pipe_ends[1]);
  std::string text;
  char buffer[256];
  // Reads until the child's end closes, and does so before waitpid, so a child with a long message
  // cannot block on a full pipe while the parent waits for it.
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Tells an ordinary exit from death by a signal, for which the exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(text, "the generated application context panicked during creation: bad version\n");
}

TEST(ContextThread, TheBuilderRunsWithAnEightMebibyteStack) {
  size_t stack = 0;
  // The queries run inside the builder because pthread_self names the calling thread: asked from
  // the test itself, they would describe the main thread. The size is kept in a local that
  // outlives the call.
  build_context_on_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    // Linux limits a thread name to 15 characters and a terminating zero, so the buffer has room
    // to spare.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "app-context");
    return build_app_context();
  });
  // A lower bound only, as the system may give a thread somewhat more than was asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

// Every call names its page load by a key of 32 lower-case hex digits.
TEST(PageCallParse, ACallNamesItsPageLoad) {
  const std::string key = make_run_key();
  // Builds a call that is valid in everything but the load, so a refusal can only be due to that.
  // A null load leaves the member out altogether.
  const auto message = [&](const json& load) {
    json m{{"args", json::object()}, {"id", 7}, {"key", key}, {"kind", "invoke"}, {"name", "x"}};
    if (!load.is_null()) m["load"] = load;
    return m.dump();
  };
  const std::string load(32, 'c');
  auto call = parse_page_call(message(load), key);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->load, load);
  EXPECT_EQ(call->id, 7);
  // In turn: no load, one digit too few, one too many, upper-case digits, a letter past f in the
  // last place, a number, and the right key wrapped in an array.
  for (const json& bad :
       {json(), json(std::string(31, 'c')), json(std::string(33, 'c')), json(std::string(32, 'C')),
        json(std::string(31, 'c') + "g"), json(12345), json::array({load})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(parse_page_call(message(bad), key).ok());
  }
}

// gtest takes its own options out of the arguments before GTK sees them. gtk_init_check reports a
// display that cannot be opened instead of ending the process, so the hint can be printed, and
// exit code 2 differs from the 1 of failed tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 2;
  }
  // The tests run on the thread that initialised GTK, where the waits above turn the main loop
  // themselves.
  return RUN_ALL_TESTS();
}
