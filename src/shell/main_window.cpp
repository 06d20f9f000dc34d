#include "shell/main_window.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "runtime/log.h"
#include "shell/app_schemes.h"
#include "shell/window_icon.h"

namespace {

std::map<std::string, GtkWindow*, std::less<>>& windows() {
  static auto* registry = new std::map<std::string, GtkWindow*, std::less<>>;
  return *registry;
}

void open_in_default_handler(const char* uri, gpointer plugins) {
  if (!uri || !opener_accepts(uri)) return;
  static_cast<PluginOperations*>(plugins)->open_url(uri, [](Result<json> outcome) {
    if (!outcome) log_error("[ERROR] opening a link failed: " + outcome.error());
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer plugins) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // A foreign link, a dropped file or a script navigation: the view
        // stays where it is.
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      open_in_default_handler(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
                              plugins);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded into the view.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer plugins) {
  open_in_default_handler(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), plugins);
  return nullptr;
}

// A tooltip belongs to what lay under the pointer when it last moved. After a
// click or a key press the page may open a layer over that control, while
// WebKit still holds the control's text. GTK asks for a tooltip again when
// the pointer crosses back in where it stood (a window manager's grab for the
// click ends so) or when WebKit asks it to, and WebKit answers with that
// stale text; so from a press until the pointer really moves, the view shows
// no tooltip.
struct TooltipGate {
  bool held = false;
  double x = 0, y = 0;  // where the pointer was at the press
};

gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* gate = static_cast<TooltipGate*>(data);
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_SCROLL:
      gate->held = true;
      // A key press has no place: the next move of the pointer ends the hold.
      if (!gdk_event_get_coords(event, &gate->x, &gate->y)) gate->x = gate->y = -1e6;
      break;
    case GDK_MOTION_NOTIFY: {
      double x = 0, y = 0;
      gdk_event_get_coords(event, &x, &y);
      if (gate->held && (std::abs(x - gate->x) > 1 || std::abs(y - gate->y) > 1)) gate->held = false;
      break;
    }
    default:
      break;
  }
  return FALSE;
}

gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  if (!static_cast<TooltipGate*>(data)->held) return FALSE;
  // Keeps WebKit's own handler from answering with the stale text.
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

void on_window_destroyed(GtkWidget* widget, gpointer) {
  for (auto it = windows().begin(); it != windows().end();) {
    it = it->second == GTK_WINDOW(widget) ? windows().erase(it) : std::next(it);
  }
}

}  // namespace

bool navigation_allowed(std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

GtkWindow* find_window(std::string_view label) {
  auto found = windows().find(label);
  return found == windows().end() ? nullptr : found->second;
}

Result<MainWindow> create_main_window(const AppContext& context, PageBridge& bridge,
                                      PluginOperations& plugins) {
  const WindowConfig& config = context.window;
  WebKitWebContext* web_context = webkit_web_context_get_default();
  if (!web_context) return fail("no web context");
  register_app_schemes(web_context, context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("the window cannot be created");
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  if (config.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }

  GtkWidget* view_widget = webkit_web_view_new_with_context(web_context);
  if (!view_widget) {
    gtk_widget_destroy(window);
    return fail("the web view cannot be created");
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, config.scripts_enabled);
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is forms, a table and one small animated image: painted on the
  // processor, a frame redraws only what changed. Composited through OpenGL,
  // every frame of the import's loading image recomposes and sends the whole
  // window, and where OpenGL is software (virtual machines, remote desktops,
  // a headless X server) that took four times the web process's time of an
  // import and slowed the import itself.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page's console lines join the diagnostics (kept only with --dev).
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &plugins);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), &plugins);
  auto* tooltip_gate = new TooltipGate;
  g_signal_connect(view, "event", G_CALLBACK(on_view_event), tooltip_gate);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), tooltip_gate);
  g_signal_connect_swapped(view, "destroy", G_CALLBACK(+[](gpointer gate) { delete static_cast<TooltipGate*>(gate); }),
                           tooltip_gate);
  bridge.attach(view);

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  windows()[config.label] = GTK_WINDOW(window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);

  webkit_web_view_load_uri(view, config.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view_widget);
  return MainWindow{GTK_WINDOW(window), view};
}
