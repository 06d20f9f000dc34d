/*
 * Decodes the embedded PNG bytes through a pixbuf loader and gives null on failure.
 */
#include "shell/window_icon.h"

#include <cstddef>

// Generated from icons/icon.png at build time.
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

GdkPixbuf* load_window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, kWindowIconPng, kWindowIconPngSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so without this extra reference the icon would go away with the
    // loader below.
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}
