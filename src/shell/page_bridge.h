// The page bridge: the one road between the page and the native side.
//
// Calls arrive through a script message handler, each carrying the per-run
// key; they are accepted only while the view shows the app origin, and only
// the injected script of the top frame knows the key. Commands go to the
// dispatcher; shell operations (also reachable through invoke as
// "plugin:<group>|<operation>") are checked against the grants first.
// Replies and events go back through one ordered queue, drained on the GTK
// main thread and handed to the page as JSON data, in batches: a reply goes
// out at once with everything queued before it, events alone wait for the
// next frame (an import sends one per file), so the page gets one script
// call a frame however fast they come. The page's listeners still see every
// event, one by one, in order.
//
// Each page load has a key of its own, drawn by the injected script. A reply
// goes to the load that made the call; an event to the load that last made
// contact when it was emitted. A load that has been followed by another is
// over: its calls are refused, and messages for it are dropped, so a reply
// to a call of the page before a reload never settles a call of the new one.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/app_config.h"
#include "core/platform.h"
#include "utils/json.h"
#include "utils/result.h"

// The result of a shell operation: the reply value or the rejection text.
using OperationDone = std::function<void(Result<json>)>;

// The shell operations the page may call (after the grant check). Each is
// started on the main thread and calls `done` exactly once, on the main
// thread, possibly later.
class PluginOperations {
 public:
  virtual ~PluginOperations() = default;
  // REQUIRES: opener_accepts(url).
  virtual void open_url(const std::string& url, OperationDone done) = 0;
  // args: {"message", "title"?, "kind"?}; done with null / a boolean.
  virtual void message(const json& args, OperationDone done) = 0;
  virtual void confirm(const json& args, OperationDone done) = 0;
  // args: {"directory"?, "multiple"?, "title"?, "defaultPath"?, "filters"?};
  // done with a path, a list of paths, or null when cancelled.
  virtual void open_dialog(const json& args, OperationDone done) = 0;
  virtual void save_dialog(const json& args, OperationDone done) = 0;
};

class PageBridge : public EventSink {
 public:
  // REQUIRES: `context` and `plugins` outlive the bridge.
  PageBridge(const AppContext& context, std::string run_key, PluginOperations& plugins);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Installs the script and the message handler into the view's content
  // manager. REQUIRES: main thread, before the page is loaded.
  void attach(WebKitWebView* view);

  // How a queued message may wait for the page.
  enum class Delivery {
    kNextTurn,   // at the next turn of the main loop (replies)
    kNextFrame,  // with the next batch, up to kEventBatchIntervalMs (events)
  };

  // Queues one message for the page; callable from any thread. Messages
  // reach the page in the order of the calls, whatever their delivery; one
  // whose "load" member (for_page_load) is not the current page load's key
  // is dropped.
  void post(json message, Delivery delivery = Delivery::kNextTurn);

  // How long an event may wait for the batch it goes out with: one frame.
  static constexpr unsigned kEventBatchIntervalMs = 16;

  // Batches handed to the page so far (each one script call).
  int64_t delivered_batches() const { return batches_.load(); }

  // EventSink: queues {"event", "kind": "event", "payload"}.
  void emit(std::string_view event, const json& payload) override;

  // Calls refused for a wrong key, a foreign origin, an ended page load or a
  // malformed message.
  int64_t refused_calls() const { return refused_.load(); }
  // Replies and events dropped because their page load had ended.
  int64_t dropped_messages() const { return dropped_.load(); }

 private:
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean drain_now(gpointer self);
  static gboolean drain_at_frame(gpointer self);
  // Hands everything queued for the current page load to the page in one
  // script call. REQUIRES: main thread.
  void drain();
  static void on_view_destroyed(gpointer self, GObject* view);

  void handle_message(const std::string& text);
  void run_operation(const std::string& load, int64_t id, const std::string& key, const json& args);
  // Makes `load` the current page load unless it has ended; false for an
  // ended one. REQUIRES: main thread.
  bool enter_page_load(const std::string& load);
  // Queues `message` for the page load `load`.
  void post_to_load(const std::string& load, json message, Delivery delivery = Delivery::kNextTurn);

  const AppContext& context_;
  const std::string run_key_;
  PluginOperations& plugins_;
  WebKitWebView* view_ = nullptr;  // weak: cleared when the view goes away
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> next_listener_id_{1};
  std::atomic<int64_t> batches_{0};

  std::mutex queue_mutex_;
  std::vector<json> queue_;                      // guarded by queue_mutex_
  bool drain_now_scheduled_ = false;             // guarded by queue_mutex_
  bool drain_frame_scheduled_ = false;           // guarded by queue_mutex_
  std::string current_load_;                     // guarded by queue_mutex_; empty before the first call
  std::unordered_set<std::string> ended_loads_;  // guarded by queue_mutex_
};
