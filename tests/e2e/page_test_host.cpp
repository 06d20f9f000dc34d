// page_test_host: the embedded page in any browser, wired to the real
// commands. See --help.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "app/user_state.h"
#include "config/app_config.h"
#include "config/build_settings.h"
#include "core/app_settings.h"
#include "core/platform.h"
#include "fake_backends.h"
#include "fake_credential_store.h"
#include "host_fake_service.h"
#include "host_server.h"
#include "runtime/log.h"
#include "runtime/process_signals.h"
#include "services/velunari_bridge.h"
#include "velunari/write_lock.h"

// Main stores the address of the returned table in HostOptions::table, so the reference must stay
// valid for as long as the server runs.
const EmbeddedAssetTable& fixture_page_assets();

namespace {

// What each write left in its image, by path, recorded while the write
// still holds the image's lock: the order of the entries is the order the
// writes landed in, whatever order their replies take. The clock is shared
// by the processes of the machine, so the logs of two hosts merge by time.
std::mutex write_log_mutex;
// Guarded by write_log_mutex, since writes record from their own threads while the io thread reads
// the log. The key is the path exactly as the write passed it, so a query must spell it the same
// way. Nothing here removes entries: a log covers the whole life of the process.
std::map<std::string, json> write_log;

// Installed as the after-write hook by --log-writes. It reads the title back from the file, so the
// log shows what landed there and not what the writer meant to store.
void record_write(const std::string& path) {
  // The time is taken before the read below, so the cost of reading the image does not shift the
  // entry.
  const auto at = std::chrono::steady_clock::now().time_since_epoch();
  auto fields = read_image_fields(path);
  // A failed read and an image without a title both give an empty title. The entry is still added,
  // so the number of entries matches the number of writes.
  const std::string title = fields.ok() ? fields.value().value("Title", "") : "";
  // Taken only after the image has been read, so a slow read never makes the io thread wait for
  // the log.
  std::lock_guard hold(write_log_mutex);
  // try_emplace creates an empty array for the first write of a path and leaves an existing one
  // alone. Two writes titled "a" and then "b" give [{"at": ..., "title": "a"}, {"at": ...,
  // "title": "b"}].
  write_log.try_emplace(path, json::array()).first->second.push_back(
      {{"at", std::chrono::duration_cast<std::chrono::microseconds>(at).count()}, {"title", title}});
}

// Printed on stdout for --help and on stderr after a usage error. The text is plain and not built
// from the parser, so a new option in main or a new control route needs its entry here by hand.
constexpr const char* kHelp = R"(usage: page_test_host [options]

Serves the embedded page on http://127.0.0.1:PORT/ for a browser, with the
page's security policy, and carries window.__SHELL__ to the real commands.
Prints "page_test_host listening on http://127.0.0.1:PORT/" once it listens.

options:
  --port N             port on 127.0.0.1; 0 (the default) takes any free port
  --service-url URL    base URL of the service API (default: the built-in one)
  --ca-file FILE       PEM file of a CA to trust for HTTPS besides the built-in
                       roots (the tests' fake servers)
  --app-data DIR       application-data folder: store file, token file,
                       catalogue (default: the per-user folder)
  --folder-answer DIR  what the folder dialog answers when no answer is queued
                       (default: the dialog is cancelled)
  --fixture-page       serve the unit tests' fixture page instead of the page
  --fakes              run the fake service API and the fake keyword server in
                       this process and use them (replaces --service-url and
                       --ca-file); driven by the /__host/control/fakes/ routes
  --fake-service       answer the service API from the tests' fake service in
                       this process (overrides --service-url and --ca-file);
                       adds the service-* controls
  --log-writes         keep the log of writes that the write-log control
                       answers (each write then reads its image once more)
  --keyring-unusable   the (in-memory) credential store refuses writes, so
                       the sign-in token goes to the token file
  --write-lock-wait-ms N
                       how long a write or a hash rename waits for an image's
                       write lock (default: the program's 30 s)
  --help               this text

routes:
  GET  /...                          the page (index.html gets the bridge script)
  POST /__host/invoke/<command>      body: the JSON arguments (default {});
                                     answers {"ok": reply} or {"err": "text"}
  GET  /__host/ws                    WebSocket: {"id", "command", "args"} in;
                                     {"id", "reply"} and the events
                                     {"event", "payload"} out, in order
  GET  /__host/events                server-sent events {"event", "payload"},
                                     for a page without the WebSocket
  GET  /__host/image/<encoded path>  the local-image protocol (Range honoured)
  POST /__host/control/folder-answers   body: [path or null, ...] for the folder dialog
  POST /__host/control/save-answers     body: [path or null, ...] for the save dialog
  POST /__host/control/confirm-answers  body: [true or false, ...] for confirm()
  POST /__host/control/emit             body: {"event", "payload"}: a forced event
  POST /__host/control/inline-script    body: {"script"}: an unhashed inline script
                                        put into index.html from now on
  POST /__host/control/reset            clears queues, records and the script
  GET  /__host/control/invocations      commands called, passwords and tokens removed
  GET  /__host/control/opened-urls      URLs given to the system opener
  GET  /__host/control/dialogs          dialogs shown, with their answers
  POST /__host/control/write-lock       body {"path", "hold": bool}: this process
                                        takes (waiting as a write does) or lets go
                                        the write lock of the image at path, as a
                                        writer stuck in its write would hold it;
                                        answers {"held": bool} or {"error": text}
  POST /__host/control/write-lock-line  body {"path"}: how many writers of this
                                        process wait in line for that lock now;
                                        answers {"waiting": n}
  POST /__host/control/write-log        body {"path"}, with --log-writes: the
                                        titles this process's writes left in
                                        that image, read back under the
                                        write's lock, in the order written;
                                        answers {"writes": [{"at": microseconds
                                        of the monotonic clock, "title"}]}
  with --fakes:
  POST /__host/control/fakes/sign-in    body {"overdue"?}: the fake account's user
                                        signed in, with the fake keyword server
  POST /__host/control/fakes/sign-out   nobody signed in, no token
  POST /__host/control/fakes/account    body: members of the balance reply to set
  POST /__host/control/fakes/keyword/hold     body {"hold": bool}: hold every
                                        keyword request until released
  POST /__host/control/fakes/keyword/release  body {"count"}: release the oldest held
  POST /__host/control/fakes/keyword/script   body {"path", "status", "body"}: one
                                        raw reply for the next request to path
  POST /__host/control/fakes/service/script   the same for the service API
  GET  /__host/control/fakes/keyword/requests keyword requests in arrival order
  GET  /__host/control/fakes/service/requests service requests (deductions...)
  POST /__host/control/fakes/reset      default account, nothing held or recorded
  POST /__host/control/service-account  with --fake-service: the service's account
  POST /__host/control/service-script   one scripted reply {path, status, body, hold, close}
  POST /__host/control/service-release  sends the held replies
  POST /__host/control/service-reset    default account, no scripts, no records
  GET  /__host/control/service-requests requests the service received

example:
  curl -X POST http://127.0.0.1:PORT/__host/invoke/get_app_version -d '{}'
)";

// A file that cannot be opened gives an empty string, the same as an empty file; the caller has to
// treat the empty result as the failure.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The order of the steps matters: options fill the process-wide settings, then the fakes are
// built, then the server, then the platform that points into it, and only then does work start
// that uses them all. The exit code is 2 for wrong usage, 1 when the bridge script cannot be read
// and 0 after a stop signal.
int main(int argc, char** argv) {
  // Never outlive the test run that started us.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ignore_file_size_signal();

  HostOptions options;
  bool fakes = false;
  options.table = &embedded_assets();
  bool fake_service = false;
  // A reference to the process-wide settings: the options below write straight into it, so they
  // must be parsed before any code reads a URL, CA file or data folder from it.
  AppSettings& settings = app_settings();
  settings.service_base_url = build_settings::kServiceBaseUrl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // it as an option. For "--port 8080" at i = 1 it returns argv[2] and leaves i at 2, and the
    // loop goes on at 3. With nothing left it ends the process.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n" << kHelp;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoul(value()));
    } else if (arg == "--service-url") {
      settings.service_base_url = value();
    } else if (arg == "--ca-file") {
      settings.extra_ca_file = value();
    } else if (arg == "--app-data") {
      settings.app_data_dir = value();
    } else if (arg == "--folder-answer") {
      options.default_folder = value();
    } else if (arg == "--fakes") {
      fakes = true;
    } else if (arg == "--fixture-page") {
      options.table = &fixture_page_assets();
    } else if (arg == "--fake-service") {
      fake_service = true;
    } else if (arg == "--write-lock-wait-ms") {
      velunari::set_write_lock_wait(std::chrono::milliseconds(std::stol(value())));
    } else if (arg == "--log-writes") {
      // Without this option the hook is not set, and the write-log control answers an empty list
      // for any path.
      set_after_library_write_for_tests(&record_write);
    } else if (arg == "--keyring-unusable") {
      // The in-memory store every test program starts with.
      if (auto store = std::dynamic_pointer_cast<FakeCredentialStore>(credential_store()))
        store->set_failures({.write = true});
    } else {
      std::cerr << "unknown option " << arg << "\n" << kHelp;
      return 2;
    }
  }
  // Built after the whole command line is read, so that --fakes replaces --service-url and
  // --ca-file wherever they stand on it. A null pointer also serves as the sign that the fakes/
  // routes do not exist.
  std::unique_ptr<FakeBackends> backends;
  if (fakes) backends = std::make_unique<FakeBackends>();
  std::unique_ptr<HostFakeService> service;
  if (fake_service) service = std::make_unique<HostFakeService>();
  // Write locks held for the suites, by image path; only the io thread
  // touches them.
  std::map<std::string, velunari::WriteLock> held_locks;
  // Captures main's locals by reference. They must be declared before the server and live until
  // the io_context stops, because the server keeps a copy of this function and calls it for later
  // requests.
  options.extra_controls = [&backends, &service, &held_locks](std::string_view verb, std::string_view control,
                                                              const json& body) -> std::optional<json> {
    if (control == "write-lock" && verb == "POST") {
      const std::string path = body.value("path", "");
      // Erasing the entry destroys its WriteLock, which lets the image go. Here "held" tells
      // whether there was a lock to let go: a first release answers true, a second one false.
      if (!body.value("hold", false)) return json{{"held", held_locks.erase(path) > 0}};
      // Holding is not counted: two holds of one path need a single release. Acquiring again would
      // wait for a lock that only a later control call can let go.
      if (held_locks.contains(path)) return json{{"held", true}};
      // Waits in line as a writer does, and on the io thread, so the host serves nothing else
      // until the lock is taken or the wait runs out. --write-lock-wait-ms shortens that wait.
      auto lock = velunari::WriteLock::acquire(path);
      if (!lock) return json{{"error", lock.error().describe()}};
      // The map now owns the lock, which stays held between requests until the release above or
      // the end of the process.
      held_locks.emplace(path, std::move(lock).value());
      return json{{"held", true}};
    }
    if (control == "write-log" && verb == "POST") {
      std::lock_guard hold(write_log_mutex);
      auto found = write_log.find(body.value("path", ""));
      // The entries are copied into the answer while the mutex is still held, so a write landing
      // meanwhile cannot change them. An unknown path gives an empty list, not an error.
      return json{{"writes", found == write_log.end() ? json::array() : found->second}};
    }
    if (control == "write-lock-line" && verb == "POST")
      return json{{"waiting", velunari::WriteLock::waiting_for(body.value("path", ""))}};
    // The fakes get the route without this prefix: "fakes/keyword/hold" reaches them as
    // "keyword/hold".
    constexpr std::string_view kPrefix = "fakes/";
    if (backends && control.starts_with(kPrefix))
      return backends->control(verb, control.substr(kPrefix.size()), body);
    // With --fake-service, whatever was not matched above ends here and the service's answer is
    // final. A new control must therefore be tested before this line.
    if (service) return service->control(control, verb == "POST", body);
    return std::nullopt;
  };
  options.policy = content_security_policy();
  // The folder is a string literal fixed at build time, but the script is read at each start, so
  // an edit to it needs a restart and no rebuild.
  options.shell_script = read_text(TFB_E2E_DIR "/shell_bridge.js");
  if (options.shell_script.empty()) {
    std::cerr << "cannot read " TFB_E2E_DIR "/shell_bridge.js\n";
    return 1;
  }

  asio::io_context io;
  // The options are passed by value: changes made to them after this line do not reach the server.
  HostServer server(io, options);
  // Passes the program's events on to the connected pages. Events may come from worker threads,
  // which broadcast() allows.
  ForwardingEvents events(
      [&server](std::string_view event, const json& payload) { server.broadcast(event, payload); });
  // The platform gets plain pointers to objects on main's stack, so they must exist before this
  // call and outlast the commands that use them.
  set_platform(Platform{&events, &server.dialogs(), &server.opener()});
  // May run on a worker thread from here on, so the settings, the fakes and the platform must all
  // be in place by now.
  spawn_detached(restore_session());

  // Also catches the SIGTERM that the kernel sends when the parent dies. The pending wait counts
  // as work, so io.run() does not return while the host is idle.
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([](const boost::system::error_code&, int) {
    // _Exit flushes no stdio buffers and runs no destructors, so output still buffered would be
    // lost without this.
    std::fflush(nullptr);
    // Background tasks are not waited for, as in the application.
    std::_Exit(0);
  });
  server.start();
  // One whole line under the log's lock: the start-up restore logs from a
  // worker thread meanwhile, and the suites read the port from this line.
  log_out("page_test_host listening on http://127.0.0.1:" + std::to_string(server.port()) + "/");
  // Serves on the main thread, which is thus the io thread. The normal end is the signal handler's
  // _Exit, not a return from here.
  io.run();
  return 0;
}
