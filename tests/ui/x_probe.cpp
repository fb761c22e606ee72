// Small X client for the window test:
//   ui_x_probe watch       prints "ready", then "map 0xID NAME" / "unmap 0xID" for every
//                          top-level window mapped or unmapped, and "mark TEXT" for every
//                          mark, until it is killed
//   ui_x_probe mark TEXT   sets a mark on the root window. The server reports events in the
//                          order it handles requests, so once the watcher prints the mark it
//                          has printed every map and unmap the server handled before it.
//   ui_x_probe delete 0xID sends the window manager's close request (WM_DELETE_WINDOW), then
//                          pings (_NET_WM_PING), and waits for the answers: the window's
//                          program has handled the close request by then. Exits 3 when no answer
//                          comes within a minute, 4 when the window does not take pings.
//   ui_x_probe shot 0xID FILE
//                          writes a picture of the window as a binary PPM; exits 3 at once
//                          when the window is not on the screen. Unlike most screenshot
//                          tools it takes no hold of the server, so a window that goes away
//                          meanwhile is no reason to wait.
// There is no window manager on the test display, so the close request is sent as one would.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMarkAtom[] = "UPD_TEST_PROBE_MARK";
constexpr auto kAnswerDeadline = std::chrono::seconds(60);

// Windows may vanish between an event and a query about them.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

void PrintMark(Display* display, Window root, Atom mark) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* text = nullptr;
  if (XGetWindowProperty(display, root, mark, 0, 1024, False, XA_STRING, &type, &format, &count,
                         &after, &text) == Success &&
      text) {
    printf("mark %.*s\n", static_cast<int>(count), reinterpret_cast<char*>(text));
    XFree(text);
  }
}

int Watch(Display* display) {
  Window root = DefaultRootWindow(display);
  Atom mark = XInternAtom(display, kMarkAtom, False);
  XSelectInput(display, root, SubstructureNotifyMask | PropertyChangeMask);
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
    } else if (event.type == PropertyNotify && event.xproperty.atom == mark &&
               event.xproperty.state == PropertyNewValue) {
      PrintMark(display, root, mark);
    } else {
      continue;
    }
    fflush(stdout);
  }
}

int SetMark(Display* display, const char* text) {
  Atom mark = XInternAtom(display, kMarkAtom, False);
  XChangeProperty(display, DefaultRootWindow(display), mark, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)));
  XSync(display, False);
  return 0;
}

bool TakesPings(Display* display, Window window, Atom ping) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == ping;
    XFree(protocols);
  }
  return found;
}

void SendProtocolMessage(Display* display, Window window, Atom protocol, long token) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(protocol);
  event.xclient.data.l[1] = token;
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, window, False, NoEventMask, &event);
}

// Waits for the window's answer to the ping `token`: the same message, sent to the root
// window (where a window manager would listen).
bool AwaitPong(Display* display, Window window, Atom ping, long token) {
  auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.format == 32 &&
          static_cast<Atom>(event.xclient.data.l[0]) == ping &&
          event.xclient.data.l[1] == token &&
          static_cast<Window>(event.xclient.data.l[2]) == window)
        return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

int SendDelete(Display* display, Window window) {
  Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  if (!TakesPings(display, window, ping)) {
    fprintf(stderr, "ui_x_probe: window 0x%lx does not take pings\n", window);
    return 4;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  SendProtocolMessage(display, window, XInternAtom(display, "WM_DELETE_WINDOW", False),
                      CurrentTime);
  // GTK answers a ping as it reads it, and may handle the close request read along with it
  // a moment later: a second ping is read only after that.
  for (long token = 1; token <= 2; ++token) {  // the ping's time stamp, carried back
    SendProtocolMessage(display, window, ping, token);
    XFlush(display);
    if (!AwaitPong(display, window, ping, token)) {
      fprintf(stderr, "ui_x_probe: window 0x%lx did not answer the ping\n", window);
      return 3;
    }
  }
  return 0;
}

// The lowest bit of `mask` and its number of bits, for taking a colour channel out of a pixel.
void MaskShape(unsigned long mask, int* shift, int* bits) {
  *shift = 0;
  *bits = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++*shift;
  while (mask & 1) mask >>= 1, ++*bits;
}

unsigned char Channel(unsigned long pixel, unsigned long mask) {
  int shift, bits;
  MaskShape(mask, &shift, &bits);
  if (bits == 0) return 0;
  unsigned long value = (pixel & mask) >> shift;
  return static_cast<unsigned char>(value * 255 / ((1ul << bits) - 1));
}

int Shoot(Display* display, Window window, const char* path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) ||
      attributes.map_state != IsViewable || attributes.visual->c_class != TrueColor) {
    fprintf(stderr, "ui_x_probe: window 0x%lx is not on the screen\n", window);
    return 3;
  }
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) {
    fprintf(stderr, "ui_x_probe: window 0x%lx went from the screen\n", window);
    return 3;
  }
  FILE* file = fopen(path, "wb");
  bool ok = file && fprintf(file, "P6\n%d %d\n255\n", image->width, image->height) > 0;
  for (int y = 0; ok && y < image->height; ++y) {
    for (int x = 0; ok && x < image->width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      unsigned char rgb[3] = {Channel(pixel, image->red_mask), Channel(pixel, image->green_mask),
                              Channel(pixel, image->blue_mask)};
      ok = fwrite(rgb, 1, 3, file) == 3;
    }
  }
  if (file && fclose(file) != 0) ok = false;
  XDestroyImage(image);
  if (!ok) {
    fprintf(stderr, "ui_x_probe: cannot write %s\n", path);
    return 1;
  }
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
  if (argc == 3 && strcmp(argv[1], "mark") == 0) return SetMark(display, argv[2]);
  if (argc == 3 && strcmp(argv[1], "delete") == 0) {
    return SendDelete(display, static_cast<Window>(strtoul(argv[2], nullptr, 0)));
  }
  if (argc == 4 && strcmp(argv[1], "shot") == 0) {
    return Shoot(display, static_cast<Window>(strtoul(argv[2], nullptr, 0)), argv[3]);
  }
  fprintf(stderr, "usage: ui_x_probe watch | mark TEXT | delete WINDOW | shot WINDOW FILE\n");
  return 2;
}
