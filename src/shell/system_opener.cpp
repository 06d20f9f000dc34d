/*
 * Launches addresses through GIO's asynchronous call and passes the outcome to a callback.
 * SystemOpener::open_url tests the address and then moves to the main loop with an idle source,
 * while launch_default_handler expects both to be done already.
 */
#include "shell/system_opener.h"

#include <gio/gio.h>

#include <memory>

#include "config/app_config.h"
#include "runtime/log.h"

namespace {

using LaunchDone = std::function<void(Result<void>)>;

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back the callback allocated in launch_default_handler, so it is freed on either outcome.
  std::unique_ptr<LaunchDone> done(static_cast<LaunchDone*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    (*done)({});
  } else {
    std::string text = error ? error->message : "no handler for this address";
    g_clear_error(&error);
    (*done)(fail(text));
  }
}

}  // namespace

void launch_default_handler(const std::string& url, std::function<void(Result<void>)> done) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched,
                                          new LaunchDone(std::move(done)));
}

void SystemOpener::open_url(const std::string& url) {
  if (!opener_accepts(url)) {
    log_error("[WARN] the opener does not accept this address");
    return;
  }
  // The idle source runs after this method may have returned, so it needs its own copy of the
  // address, which the lambda then owns and frees.
  auto* task = new std::string(url);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::string> address(static_cast<std::string*>(data));
        launch_default_handler(*address, [](Result<void> outcome) {
          if (!outcome) log_error("[ERROR] opening a link failed: " + outcome.error());
        });
        return G_SOURCE_REMOVE;
      },
      task, nullptr);
}
