// Helpers of the window tests: turn the GTK main loop until a condition
// holds, and run a script in the page of a WebKit view. Each caller gives its
// own time limit.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/main_window.h"
#include "shell/shell_app.h"
#include "utils/json.h"

namespace shell_test {

using ScriptArguments = std::vector<std::pair<std::string, std::string>>;

// Turns the main loop until `done` answers true; false when `milliseconds`
// passed first.
inline bool spin_until(const std::function<bool()>& done, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A script body that waits until the page shows its last change settled:
// every transition and finite animation ended, then two animation frames, so
// style, layout and the final state are painted.
inline constexpr const char* kPageSettled = R"(
  const ending = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
  await Promise.all(ending.map((a) => a.finished.catch(() => null)));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return null;)";

// The web view of the program's main window; null while there is none.
inline WebKitWebView* main_page_view() {
  GtkWindow* window = find_window("main");
  if (!window) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Runs `body` as the body of an async function in the page of `view` and
// returns its result through JSON (null for undefined); `arguments` become
// variables of the body (strings only). Throws when the script fails or has
// not answered within `milliseconds`.
inline json run_js(WebKitWebView* view, const std::string& body, const ScriptArguments& arguments,
                   int milliseconds) {
  if (!view) throw std::runtime_error("no web view to run a script in");
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [name, value] : arguments)
    g_variant_dict_insert_value(&dict, name.c_str(), g_variant_new_string(value.c_str()));
  struct Outcome {
    bool done = false;
    std::string json_text;
    std::string error;
  };
  // Shared with the callback, which may still come after a time-out.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          out.json_text = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        } else {
          out.error = error ? error->message : "script failed";
          g_clear_error(&error);
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!spin_until([&] { return outcome->done; }, milliseconds))
    throw std::runtime_error("script timed out: " + body);
  if (!outcome->error.empty()) throw std::runtime_error("script failed: " + outcome->error + "\n" + body);
  if (outcome->json_text == "undefined") return json();
  return json::parse(outcome->json_text);
}

// A tooltip window GTK shows now: its text and its place on the screen.
struct ShownTooltip {
  std::string text;  // empty while none is shown
  GdkRectangle area{};
};

inline ShownTooltip shown_tooltip() {
  ShownTooltip shown;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (std::string(G_OBJECT_TYPE_NAME(window)) != "GtkTooltipWindow" || !gtk_widget_get_mapped(window))
      continue;
    std::function<void(GtkWidget*)> find = [&](GtkWidget* widget) {
      if (GTK_IS_LABEL(widget)) shown.text += gtk_label_get_text(GTK_LABEL(widget));
      if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            +[](GtkWidget* child, gpointer f) { (*static_cast<std::function<void(GtkWidget*)>*>(f))(child); },
            &find);
    };
    find(window);
    if (shown.text.empty()) shown.text = "(shown)";
    gdk_window_get_frame_extents(gtk_widget_get_window(window), &shown.area);
  }
  g_list_free(windows);
  return shown;
}

// The screen rectangle of the page element at `selector` in `view`.
inline GdkRectangle element_on_screen(WebKitWebView* view, const std::string& selector, int milliseconds) {
  const json box = run_js(view,
                          "const r = document.querySelector(selector).getBoundingClientRect(); "
                          "return [r.left, r.top, r.width, r.height];",
                          {{"selector", selector}}, milliseconds);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &x, &y);
  return GdkRectangle{x + box[0].get<int>(), y + box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
}

// Moves the pointer to the middle of the page element at `selector`, as the
// mouse does (the X server sends the motion).
inline void rest_pointer_on(WebKitWebView* view, const std::string& selector, int milliseconds) {
  const GdkRectangle area = element_on_screen(view, selector, milliseconds);
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), area.x + area.width / 2,
                  area.y + area.height / 2);
}

// Starts the program as `termforgebox --dev` and runs every test once its
// main loop turns; then removes `scratch` (when given) and ends the process
// as the program does after its window closes, without waiting for
// background tasks.
[[noreturn]] inline void run_tests_in_program(const std::filesystem::path& scratch = {}) {
  static std::filesystem::path removed;
  removed = scratch;
  g_idle_add(
      +[](gpointer) -> gboolean {
        const int status = RUN_ALL_TESTS();
        std::error_code ignored;
        if (!removed.empty()) std::filesystem::remove_all(removed, ignored);
        std::fflush(nullptr);
        _exit(status);
      },
      nullptr);
  static char name[] = "termforgebox";
  static char dev[] = "--dev";
  static char* arguments[] = {name, dev, nullptr};
  start_app(2, arguments);
}

// Presses and releases a key as the keyboard does: the events go to the
// toplevel's window, and GTK hands them to the widget holding the focus.
inline void send_key_to(GtkWidget* toplevel, guint keyval, GdkModifierType state) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

}  // namespace shell_test
