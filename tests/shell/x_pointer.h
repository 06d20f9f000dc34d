// A click as the mouse makes it, for the window tests. Include it last: the
// X headers define macros (None, Status, True) that other headers use as names.
#pragma once

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace shell_test {

// Presses and releases the left button where the pointer is, through the X
// server's test extension: the events come as a real mouse's do. On a
// desktop the window manager takes the press first (to raise and focus the
// window) and hands it on: its grab of the pointer and the release of it
// reach the window as a leave and an enter where the pointer stands. Another
// X client's grab does the same here, where no window manager runs. False
// when that grab could not be made.
inline bool click_pointer() {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Display* manager = XOpenDisplay(nullptr);
  if (!manager) return false;
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  const bool grabbed = XGrabPointer(manager, DefaultRootWindow(manager), False, ButtonPressMask,
                                    GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess;
  XSync(manager, False);
  XUngrabPointer(manager, CurrentTime);
  XSync(manager, False);
  XCloseDisplay(manager);
  return grabbed;
}

}  // namespace shell_test
