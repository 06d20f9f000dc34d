// Start-up and assembly of the desktop application: the --dev rule, the
// application context built on its own thread, the window "main", the
// setup hook and the close handler.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "config/app_config.h"

// The process entry. Never returns: the process ends (exit code 0) when the
// window has closed, or with exit code 101 on a fatal path, after its text
// on standard error.
[[noreturn]] void start_app(int argc, char** argv);

// Runs `build` on a new thread with an 8 MiB stack and joins it at once.
// Ends the process with exit code 101 when the thread cannot be started or
// `build` throws.
AppContext build_context_on_thread(const std::function<AppContext()>& build);

// Prepares the window "main" (close handler) and starts the restore task
// without waiting for it. Fatal when there is no window "main".
// REQUIRES: main thread, after the window exists.
void setup_app();

// The window's close request: prints the close line, starts clearing the
// user state, and lets the window close. Connected to "delete-event".
gboolean on_main_window_event(GtkWidget* window, GdkEvent* event, gpointer data);

// Writes `text` and a line feed to standard error and ends the process with
// exit code 101 without running destructors.
[[noreturn]] void stop_process(const std::string& text);
