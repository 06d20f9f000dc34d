// The main window: a GTK window holding the web view of the page, created
// from the configuration, with the navigation policy that keeps the view on
// the app origin.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "config/app_config.h"
#include "shell/page_bridge.h"
#include "utils/result.h"

struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Creates the window and its view, attaches the bridge and starts loading
// the page; the window is shown. New-window requests that the opener's rule
// accepts go to `plugins.open_url`. REQUIRES: main thread, GTK initialised;
// `context`, `bridge` and `plugins` outlive the window.
Result<MainWindow> create_main_window(const AppContext& context, PageBridge& bridge,
                                      PluginOperations& plugins);

// The window created under `label`, or null (also once it is destroyed).
GtkWindow* find_window(std::string_view label);

// The navigation rule: the main frame only ever shows the app origin.
bool navigation_allowed(std::string_view uri);
