/*
 * Receives string messages from a web view, checks the origin and the page load, and turns them
 * into dispatcher commands or shell operations. Control runs from on_script_message to
 * handle_message, which answers unusable arguments itself and passes the rest to dispatch_command
 * or run_operation. Outcomes return through post into queue_, and a main-loop source then calls
 * drain, which gives the page one batch. queue_mutex_ covers the queue, both scheduling flags and
 * the page-load keys, and is released before the page is called. Before attach has run, view_ is
 * null and drain discards what it takes from the queue.
 */
#include "shell/page_bridge.h"

#include <memory>

#include "app/dispatcher.h"
#include "runtime/log.h"
#include "shell/bridge_protocol.h"
#include "shell/bridge_script.h"

namespace {

// Ended page loads remembered, at most; past that the oldest are forgotten
// wholesale (a load that long gone sends nothing any more).
constexpr std::size_t kEndedLoadsKept = 4096;

// Hands a command's outcome back to the page through the bridge's queue.
class BridgeReply : public ReplySink {
 public:
  // Keeps a reference to the bridge but its own copy of the load key, so the bridge must outlive
  // the reply, while the call that made it may be long gone.
  BridgeReply(PageBridge& bridge, std::string load, int64_t id)
      : bridge_(bridge), load_(std::move(load)), id_(id) {}
  void resolve(const json& value) override { bridge_.post(for_page_load(reply_message(id_, value), load_)); }
  void reject(const std::string& error) override {
    bridge_.post(for_page_load(rejection_message(id_, error), load_));
  }

 private:
  PageBridge& bridge_;
  const std::string load_;
  int64_t id_;
};

// The character after the origin decides: the origin alone or followed by "/x" passes, while the
// origin followed by "x" or ":81" is another host or port and fails. A view without an address
// fails too.
bool view_shows_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view address(uri);
  return address.starts_with(kAppOrigin) &&
         (address.size() == kAppOrigin.size() || address[kAppOrigin.size()] == '/');
}

}  // namespace

PageBridge::PageBridge(const AppContext& context, std::string run_key, PluginOperations& plugins)
    : context_(context), run_key_(std::move(run_key)), plugins_(plugins) {}

void PageBridge::attach(WebKitWebView* view) {
  view_ = view;
  // The bridge owns no reference to the view. When the view dies this callback clears view_, after
  // which messages are refused and drain sends nothing; the bridge must still be alive at that
  // point.
  g_object_weak_ref(G_OBJECT(view), on_view_destroyed, this);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  std::string signal = std::string("script-message-received::") + kBridgeHandlerName;
  // The handler name is the signal's detail and must equal the name registered below. Connecting
  // before registering leaves no moment in which a message could arrive unheard.
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kBridgeHandlerName,
                                                                       kBridgeWorldName);

  // Both scripts go into the top frame of app-origin documents only.
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string relay = bridge_relay_script();
  // The message handler is registered in the world kBridgeWorldName alone, so the relay has to run
  // in that same world to reach it.
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorldName, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, relay_script);
  webkit_user_script_unref(relay_script);

  const std::string script = bridge_script(run_key_);
  // This script runs in the page's default world, the one in which drain later calls the receiver.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

void PageBridge::on_view_destroyed(gpointer self, GObject*) {
  static_cast<PageBridge*>(self)->view_ = nullptr;
}

void PageBridge::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!bridge->view_ || !view_shows_app_origin(bridge->view_)) {
    ++bridge->refused_;
    log_error("[WARN] refused a page call from outside the app origin");
    return;
  }
  if (!jsc_value_is_string(value)) {
    ++bridge->refused_;
    log_error("[WARN] refused a page call: not a bridge message");
    return;
  }
  char* text = jsc_value_to_string(value);
  // Nothing may unwind into GTK: a message that cannot even be held in
  // memory is refused like any other unreadable one.
  try {
    std::string message(text ? text : "");
    g_free(text);
    // Cleared so that, if handle_message throws, the g_free in the catch block gets null, which it
    // ignores, instead of freeing the text twice.
    text = nullptr;
    bridge->handle_message(message);
  } catch (const std::exception& e) {
    g_free(text);
    ++bridge->refused_;
    log_error(std::string("[WARN] refused a page call: ") + e.what());
  }
}

void PageBridge::handle_message(const std::string& text) {
  auto call = parse_page_call(text, run_key_, takes_path_list);
  if (!call) {
    ++refused_;
    log_error("[WARN] refused a page call: " + call.error());
    return;
  }
  // Comes after parsing with the run key, so a message refused there cannot change which load is
  // current.
  if (!enter_page_load(call->load)) {
    ++refused_;
    log_error("[WARN] refused a page call: its page load has ended");
    return;
  }
  // The call's id is known here, so the page gets a rejection it can match to its call, and
  // refused_ stays as it is.
  if (call->args_error) {
    post_to_load(call->load, rejection_message(call->id, *call->args_error));
    return;
  }
  if (call->kind == PageCallKind::kInvoke && call->name.starts_with("plugin:")) {
    // "plugin:<group>|<operation>" names a shell operation, not a command.
    std::string key = call->name.substr(7);
    // For example "plugin:dialog|open" loses its first 7 characters and becomes "dialog|open",
    // then "dialog:open". Only the first bar is replaced.
    if (auto bar = key.find('|'); bar != std::string::npos) key[bar] = ':';
    run_operation(call->load, call->id, key, call->args);
    return;
  }
  if (call->kind == PageCallKind::kInvoke) {
    auto reply = std::make_shared<BridgeReply>(*this, call->load, call->id);
    // The reply is passed as a copy of the shared pointer, because a false result means it must
    // still be rejected here.
    if (!dispatch_command(call->name, std::move(call->args), reply, std::move(call->repeated_args),
                          std::move(call->path_lists))) {
      reply->reject(command_not_found_text(call->name));
    }
    return;
  }
  run_operation(call->load, call->id, call->name, call->args);
}

// With loads A and B: A's first call makes A current, B's first call moves A into ended_loads_ and
// makes B current, and a later call from A returns false.
bool PageBridge::enter_page_load(const std::string& load) {
  std::lock_guard lock(queue_mutex_);
  if (load == current_load_) return true;
  if (ended_loads_.contains(load)) return false;
  if (!current_load_.empty()) {
    // Clearing comes before the insert, so the load that has just ended is remembered even when
    // the set was full: 4096 entries become 1.
    if (ended_loads_.size() >= kEndedLoadsKept) ended_loads_.clear();
    ended_loads_.insert(current_load_);
  }
  current_load_ = load;
  return true;
}

void PageBridge::post_to_load(const std::string& load, json message, Delivery delivery) {
  post(for_page_load(std::move(message), load), delivery);
}

void PageBridge::run_operation(const std::string& load, int64_t id, const std::string& key,
                               const json& args) {
  // The grant is checked before the key is compared with the known operations, so an unknown key
  // without a grant gets the grant's error. The origin is fixed as local because on_script_message
  // has already turned other origins away.
  auto grant = check_grant(context_.grants, key, CallSite{context_.window.label, OriginKind::kLocal});
  if (!grant) {
    post_to_load(load, rejection_message(id, grant.error()));
    return;
  }
  // Copies the load key and the id, since a dialog may finish after this method and its reference
  // arguments are gone. The captured load also ties a late reply to the page that asked.
  OperationDone done = [this, load, id](Result<json> outcome) {
    post_to_load(load, outcome ? reply_message(id, outcome.value()) : rejection_message(id, outcome.error()));
  };
  if (key == kEventListen) {
    // The number is handed out, 1 for the first listener, but not recorded. That is why unlisten
    // only answers null, and emit queues events without looking at listeners.
    done(json(next_listener_id_++));
  } else if (key == kEventUnlisten) {
    done(json(nullptr));
  } else if (key == kShellOpen) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      done(fail("invalid args `url` for command `shell:open`: expected a string"));
    } else if (!opener_accepts(url->get_ref<const std::string&>())) {
      // The rule is applied here because GtkPluginOperations::open_url launches the address
      // without testing it.
      done(fail("the opener does not accept this address"));
    } else {
      plugins_.open_url(url->get<std::string>(), std::move(done));
    }
  } else if (key == kDialogMessage) {
    plugins_.message(args, std::move(done));
  } else if (key == kDialogConfirm) {
    plugins_.confirm(args, std::move(done));
  } else if (key == kDialogOpen) {
    plugins_.open_dialog(args, std::move(done));
  } else if (key == kDialogSave) {
    plugins_.save_dialog(args, std::move(done));
  } else {
    done(fail(key + " is not an operation of this shell"));
  }
}

void PageBridge::post(json message, Delivery delivery) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(message));
  // A drain takes the whole queue, so one pending source is enough for events. Three events start
  // one timer; a reply then adds an immediate drain that sends all four in order, and the timer
  // later finds an empty queue and does nothing.
  if (delivery == Delivery::kNextTurn) {
    if (!drain_now_scheduled_) {
      drain_now_scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, drain_now, this, nullptr);
    }
  } else if (!drain_now_scheduled_ && !drain_frame_scheduled_) {
    drain_frame_scheduled_ = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, kEventBatchIntervalMs, drain_at_frame, this, nullptr);
  }
}

void PageBridge::emit(std::string_view event, const json& payload) {
  std::string load;
  {
    std::lock_guard lock(queue_mutex_);
    // Copied in a scope of its own because post locks the same mutex, which is not recursive. An
    // event emitted before the first page call is not delivered once a load has made contact.
    load = current_load_;
  }
  post_to_load(load, event_message(event, payload), Delivery::kNextFrame);
}

gboolean PageBridge::drain_now(gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  {
    std::lock_guard lock(bridge->queue_mutex_);
    // Reset before draining: a message posted from here on schedules a new drain. Reset
    // afterwards, one posted just after the queue was emptied would find the flag set and be left
    // waiting.
    bridge->drain_now_scheduled_ = false;
  }
  bridge->drain();
  return G_SOURCE_REMOVE;
}

gboolean PageBridge::drain_at_frame(gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  {
    std::lock_guard lock(bridge->queue_mutex_);
    bridge->drain_frame_scheduled_ = false;
  }
  bridge->drain();
  return G_SOURCE_REMOVE;
}

void PageBridge::drain() {
  std::vector<json> batch;
  {
    std::lock_guard lock(queue_mutex_);
    // Only what is meant for the current page load goes out.
    for (json& message : queue_) {
      auto load = message.find("load");
      // Compared at sending time, not at posting time, so a reply queued just before a new load
      // makes contact is dropped.
      if (load != message.end() && *load == current_load_) {
        batch.push_back(std::move(message));
      } else {
        ++dropped_;
      }
    }
    queue_.clear();
  }
  if (!view_ || batch.empty()) return;
  ++batches_;
  // The batch travels as one string argument that the page parses: data,
  // never part of the script text.
  const std::string text = to_compact_text(json(std::move(batch)));
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // The key "batch" becomes the name of a variable inside the called function, so it must match
  // the name used in the body below.
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(text.c_str()));
  const std::string body = std::string("window.") + kBridgeReceiverName + "(batch);";
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_dict_end(&arguments),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}
