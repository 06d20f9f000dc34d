// Small X11 client for the window tests (no window manager runs under Xvfb):
//   x_window_tool wait <title> <seconds>   waits until a window has the title
//   x_window_tool geometry <title>         prints "<width>x<height> min <w>x<h>"
//   x_window_tool close <title>            sends WM_DELETE_WINDOW, as a close button does
//   x_window_tool class <title>            prints WM_CLASS as "<instance> <class>"
//   x_window_tool list                     prints the title of every shown top-level window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

Window find_window(Display* display, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (window_title(display, children[i]) == title &&
        XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// Windows come and go while the tree is walked (GTK makes and drops helper
// windows as it starts): a request about one that is already gone fails with
// BadWindow, which only means "not this one". Other errors still end the tool.
int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  char text[256];
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error: %s (request %d)\n", text, error->request_code);
  std::exit(2);
}

}  // namespace

// Titles of the viewable children of the root, one per line (no window
// manager runs, so these are the top-level windows).
void list_windows(Display* display, Window root) {
  Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
      std::printf("%s\n", window_title(display, children[i]).c_str());
  }
  if (children) XFree(children);
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    XSetErrorHandler(ignore_vanished_windows);
    list_windows(display, DefaultRootWindow(display));
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s wait|geometry|close|class <title> [seconds] | list\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_vanished_windows);
  const std::string command = argv[1], title = argv[2];
  Window root = DefaultRootWindow(display);
  Window window = find_window(display, root, title);
  if (command == "wait") {
    const int tenths = (argc > 3 ? std::atoi(argv[3]) : 30) * 10;
    for (int i = 0; !window && i < tenths; ++i) {
      usleep(100000);
      window = find_window(display, root, title);
    }
    return window ? 0 : 1;
  }
  if (!window) {
    std::fprintf(stderr, "no window titled %s\n", title.c_str());
    return 1;
  }
  if (command == "geometry") {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display, window, &hints, &supplied);
    int min_width = (hints.flags & PMinSize) ? hints.min_width : 0;
    int min_height = (hints.flags & PMinSize) ? hints.min_height : 0;
    std::printf("%dx%d min %dx%d\n", attributes.width, attributes.height, min_width, min_height);
    return 0;
  }
  if (command == "class") {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return 1;
    std::printf("%s %s\n", hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return 0;
  }
  if (command == "close") {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
