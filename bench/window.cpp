// The folder view in the real window: the program's own start-up (WebKitGTK
// under the X server that bench/window.sh starts), signed in against the
// loopback fake service, then "Open Folder" clicked IMPORTS times with the
// folder dialog answering the given folder at once. For each import the page
// notes, from the click on:
//   - when it called `get_iptc` (the folder listed) and when the reply came;
//   - when "processing-complete" reached its listener;
//   - when the mask went, and the count it showed then;
//   - when the first rows were drawn: the frame after both the new table was
//     written and the mask went;
//   - how many "processing-progress" events arrived.
// The page is not polled during an import: one script call waits for its end.
// The CPU time of this process (the native side) and of WebKit's web process
// (the page and its painting) over the import come from /proc. One line per
// import:
//   window import <n>: called_ms <i> replied_ms <r> complete_ms <a> first_row_ms <b> mask_hidden_ms <c>
//                      cpu_ms <d> web_cpu_ms <w> events <e> total <t> shown <s>
// Usage: bench_window <folder> [imports]
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/platform.h"
#include "fake_service.h"
#include "page_script.h"
#include "shell/shell_app.h"
#include "utils/json.h"

namespace {

constexpr int kWaitMs = 180000;
const char* const kEmail = "bench@example.com";
const char* const kPassword = "bench pass";

std::string folder;
int imports = 4;
// Standard output as it was before the program's start-up released it.
int results_fd = -1;

// The folder dialog as a user who picks `folder` at once.
class ChosenFolder : public DialogService {
 public:
  std::optional<std::string> pick_folder(const std::string&) override { return folder; }
  std::optional<std::string> save_file(const SaveFileRequest&) override { return std::nullopt; }
};

// CPU time (user and system, ms) of the process `pid` from /proc; -1 when unreadable.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state, then fields 4 to 13, then utime and stime.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return 1000.0 * static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The web process that draws the page: WebKit's child of this process.
pid_t web_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

json run_js(const std::string& body, const shell_test::ScriptArguments& arguments = {}) {
  return shell_test::run_js(shell_test::main_page_view(), body, arguments, kWaitMs);
}

void wait_for_page(const std::string& expression, const shell_test::ScriptArguments& arguments = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (run_js("try { return !!(" + expression + "); } catch (e) { return false; }", arguments) != true) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("timed out waiting for " + expression);
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    shell_test::spin_until([&] { return std::chrono::steady_clock::now() > next; }, 1000);
  }
}

// The page's probes: listeners of both events and observers of the table and
// the mask, noting times relative to the click that starts an import.
const char* const kProbes = R"(
  const bench = { run: null };
  window.__windowBench = bench;
  window.__SHELL__.event.listen('processing-progress', () => { if (bench.run) bench.run.events += 1; });
  window.__SHELL__.event.listen('processing-complete', (e) => {
    const run = bench.run;
    if (run && run.complete === null) { run.complete = performance.now() - run.t0; run.total = e.payload.total; }
  });
  // The rows show in the first frame after both the new table was written and the mask went.
  const rowsShown = (run) => {
    if (!run.tableWritten || run.maskHidden === null || run.rowsAsked) return;
    run.rowsAsked = true;
    requestAnimationFrame(() => {
      run.firstRow = performance.now() - run.t0;
      run.finish();
    });
  };
  new MutationObserver(() => {
    const run = bench.run;
    if (!run || run.tableWritten || !document.querySelector('#iptcList tr.iptcitem')) return;
    run.tableWritten = true;
    rowsShown(run);
  }).observe(document.getElementById('iptcList'), { childList: true });
  // The import command as the page calls it: when the call went out and when its reply came.
  const api = window.electronAPI;
  const getIptc = api.getIptc;
  api.getIptc = async function (...args) {
    const run = bench.run;
    if (run) run.iptcCalled = performance.now() - run.t0;
    const reply = await getIptc.apply(this, args);
    if (run) run.iptcReplied = performance.now() - run.t0;
    return reply;
  };
  const mask = document.getElementById('fullscreen-gif');
  new MutationObserver(() => {
    const run = bench.run;
    if (!run || run.maskHidden !== null || getComputedStyle(mask).display !== 'none') return;
    run.maskHidden = performance.now() - run.t0;
    run.shown = document.getElementById('importedcount').textContent;
    rowsShown(run);
  }).observe(mask, { attributes: true });
  return null;)";

const char* const kStartImport = R"(
  const run = { t0: performance.now(), complete: null, firstRow: null, maskHidden: null,
                tableWritten: false, rowsAsked: false, events: 0, total: null, shown: null };
  run.finished = new Promise((resolve) => { run.finish = resolve; });
  window.__windowBench.run = run;
  document.getElementById('openFolder').click();
  return null;)";

void run_benchmark() {
  if (!shell_test::spin_until([] { return shell_test::main_page_view() != nullptr; }, kWaitMs))
    throw std::runtime_error("no main window");
  wait_for_page(
      "getComputedStyle(document.getElementById('loading')).display === 'none' && "
      "getComputedStyle(document.getElementById('login')).display !== 'none'");
  run_js(
      "document.getElementById('email').value = email; document.getElementById('password').value = password; "
      "document.getElementById('loginButton').click(); return null;",
      {{"email", kEmail}, {"password", kPassword}});
  wait_for_page(
      "getComputedStyle(document.getElementById('login')).display === 'none' && "
      "document.getElementById('balance').textContent !== ''");

  static ChosenFolder dialogs;
  set_platform(Platform{&platform_events(), &dialogs, &platform_opener()});
  run_js(kProbes);
  const pid_t web = web_process();
  for (int n = 1; n <= imports; ++n) {
    const double own_before = process_cpu_ms(getpid()), web_before = process_cpu_ms(web);
    run_js(kStartImport);
    // One call that waits in the page: polling would add its own script calls to the figures.
    run_js("await window.__windowBench.run.finished; return null;");
    const double own = process_cpu_ms(getpid()) - own_before, page = process_cpu_ms(web) - web_before;
    const json run = run_js("return window.__windowBench.run;");
    dprintf(results_fd,
            "window import %d: called_ms %.1f replied_ms %.1f complete_ms %.1f first_row_ms %.1f "
            "mask_hidden_ms %.1f"
            " cpu_ms %.0f web_cpu_ms %.0f events %d total %d shown %s\n",
            n, run.value("iptcCalled", -1.0), run.value("iptcReplied", -1.0),
            run["complete"].is_number() ? run["complete"].get<double>() : -1.0, run["firstRow"].get<double>(),
            run["maskHidden"].get<double>(), own, page, run["events"].get<int>(),
            run["total"].is_number() ? run["total"].get<int>() : -1, run["shown"].dump().c_str());
    // Let the previews of the page load and the machine settle between imports.
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    shell_test::spin_until([&] { return std::chrono::steady_clock::now() > next; }, 5000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::filesystem::is_directory(argv[1])) {
    std::fprintf(stderr, "usage: bench_window <folder> [imports]\n");
    return 2;
  }
  folder = std::filesystem::absolute(argv[1]).string();
  if (argc > 2) imports = std::atoi(argv[2]);

  FakeService& service = shared_fake_service();
  FakeAccount account;
  account.email = kEmail;
  account.password = kPassword;
  account.user["email"] = kEmail;
  account.user["selectpagesize"] = 10;
  service.set_account(account);

  g_idle_add(
      +[](gpointer) -> gboolean {
        int status = 0;
        try {
          run_benchmark();
        } catch (const std::exception& e) {
          dprintf(results_fd, "bench_window: %s\n", e.what());
          status = 1;
        }
        std::fflush(nullptr);
        _exit(status);
      },
      nullptr);
  // Started as the user starts it, without --dev: the diagnostics and the
  // page's console lines go to /dev/null, the figures to the saved stream.
  results_fd = dup(STDOUT_FILENO);
  static char name[] = "termforgebox";
  static char* arguments[] = {name, nullptr};
  start_app(1, arguments);
}
