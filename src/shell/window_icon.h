// The window icon (256 x 256 RGBA), built into the executable.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

// A new reference to the decoded icon, or null when it cannot be decoded.
// REQUIRES: main thread.
GdkPixbuf* load_window_icon();
