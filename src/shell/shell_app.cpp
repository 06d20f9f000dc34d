#include "shell/shell_app.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/user_state.h"
#include "core/app_paths.h"
#include "core/platform.h"
#include "runtime/executors.h"
#include "runtime/log.h"
#include "shell/bridge_protocol.h"
#include "shell/main_window.h"
#include "shell/native_dialogs.h"
#include "shell/page_bridge.h"
#include "shell/shell_operations.h"
#include "shell/system_opener.h"
#include "utils/atomic_file.h"

namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> context;
  std::string panic;
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown error";
  }
  if (!job->context && job->panic.empty()) job->panic = "no context";
  return nullptr;
}

// Without --dev nothing of the diagnostics is kept: both streams go to
// /dev/null before GTK starts, so GTK's and WebKit's own lines go too.
void release_console() {
  std::fflush(stdout);
  std::fflush(stderr);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

GtkWindow* main_window() { return find_window("main"); }

// The folder holds the token file and the store: only its owner may enter
// it, even when an older run or another program made it wider.
void tighten_app_data_folder() {
  const std::filesystem::path folder = app_data_dir();
  if (auto tightened = tighten_private_folder(folder); !tightened) {
    log_out("[WARN] Application data folder " + folder.string() + " left as it is: " + tightened.error());
  }
}

}  // namespace

void stop_process(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  _exit(101);
}

AppContext build_context_on_thread(const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, run_context_job, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    stop_process("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)) +
                 " (os error " + std::to_string(error) + ")");
  }
  pthread_join(thread, nullptr);
  if (!job.context) stop_process("the generated application context panicked during creation: " + job.panic);
  return std::move(*job.context);
}

gboolean on_main_window_event(GtkWidget*, GdkEvent*, gpointer) {
  log_out("[APP] Window close requested, clearing user state...");
  spawn_detached(clear_user_state());
  return FALSE;  // the close goes ahead
}

void setup_app() {
  // GTK windows have no menu bar unless one is added; there is none to set.
  GtkWindow* window = main_window();
  if (!window) stop_process("Failed to get main window");
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_window_event), nullptr);
  spawn_detached(restore_session());
}

void start_app(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (!keeps_console(arguments)) release_console();
  tighten_app_data_folder();

  std::string run_key;
  try {
    run_key = make_run_key();
  } catch (const std::exception& e) {
    stop_process(std::string("Failed to setup app: ") + e.what());
  }

  // The context lives for the whole process; so do the services below.
  static const AppContext context = build_context_on_thread(build_app_context);

  // "--dev" is the only argument the program reads: GTK sees the program's
  // name alone, so --display, --name, --class and the like change nothing.
  static char fallback_name[] = "termforgebox";
  int gtk_argc = 1;
  char* gtk_arguments[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
  char** gtk_argv = gtk_arguments;
  // The desktop entry is named after the identifier: as the program name it
  // becomes the window's Wayland application id and the instance part of its
  // X class, and the class part is set to the same text, so that the desktop
  // matches the window with its entry and icon.
  g_set_prgname(context.identity.identifier.c_str());
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) stop_process("Failed to setup app: cannot open the display");
  gdk_set_program_class(context.identity.identifier.c_str());

  static GtkPluginOperations plugins(main_window);
  static PageBridge bridge(context, run_key, plugins);
  static GtkDialogService dialogs(main_window);
  static SystemOpener opener;
  set_platform(Platform{&bridge, &dialogs, &opener});

  auto created = create_main_window(context, bridge, plugins);
  if (!created) stop_process("Failed to setup app: " + created.error());
  g_signal_connect(created->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  setup_app();
  gtk_main();

  // Background tasks are not waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
