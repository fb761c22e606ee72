// Small X client for the window test:
//   ui_x_probe watch       prints "ready", then "map 0xID NAME" / "unmap 0xID" for every
//                          top-level window mapped or unmapped, until it is killed
//   ui_x_probe delete 0xID sends the window manager's close request (WM_DELETE_WINDOW)
// There is no window manager on the test display, so the close request is sent as one would.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Windows may vanish between an event and a query about them.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

int Watch(Display* display) {
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && !event.xmap.override_redirect) {
      char* name = nullptr;
      XFetchName(display, event.xmap.window, &name);
      printf("map 0x%lx %s\n", event.xmap.window, name ? name : "");
      if (name) XFree(name);
    } else if (event.type == UnmapNotify) {
      printf("unmap 0x%lx\n", event.xunmap.window);
    } else {
      continue;
    }
    fflush(stdout);
  }
}

int SendDelete(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, window, False, NoEventMask, &event)) return 1;
  XSync(display, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "ui_x_probe: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  if (argc == 2 && strcmp(argv[1], "watch") == 0) return Watch(display);
  if (argc == 3 && strcmp(argv[1], "delete") == 0) {
    return SendDelete(display, static_cast<Window>(strtoul(argv[2], nullptr, 0)));
  }
  fprintf(stderr, "usage: ui_x_probe watch | delete WINDOW\n");
  return 2;
}
