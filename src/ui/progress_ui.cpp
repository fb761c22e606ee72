#include "ui/progress_ui.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/globals.h"
#include "common/path_format.h"
#include "ui/strings_file.h"

const char* gProgramPath = nullptr;
int gUiAvailable = 0;

namespace {

// The toolkit calls the window makes. The program does not link the toolkit: loading its
// libraries and probing the display would cost every run tens of milliseconds, while most
// updates are over before a window may appear. The library is opened when the window is
// about to be shown, and these pointers are looked up in it then.
#define UI_TOOLKIT_CALLS(X)                                                                     \
  X(gtk_disable_setlocale) X(gtk_init_check) X(gtk_main) X(gtk_main_quit) X(gtk_window_new)   \
  X(gtk_window_set_title) X(gtk_window_set_type_hint) X(gtk_window_set_position)              \
  X(gtk_window_set_resizable) X(gtk_window_set_decorated) X(gtk_window_set_deletable)         \
  X(gtk_window_set_icon) X(gtk_widget_hide) X(gtk_widget_show_all) X(gtk_box_new)             \
  X(gtk_box_set_homogeneous) X(gtk_box_pack_start) X(gtk_label_new) X(gtk_label_set_xalign)   \
  X(gtk_label_set_yalign) X(gtk_progress_bar_new) X(gtk_progress_bar_set_fraction)            \
  X(gtk_container_set_border_width) X(gtk_container_add) X(gdk_display_get_default)           \
  X(gdk_display_flush) X(gdk_pixbuf_new_from_file) X(g_signal_connect_data) X(g_timeout_add)  \
  X(g_object_unref) X(g_utf8_make_valid) X(g_free)

struct Toolkit {
#define UI_TOOLKIT_FIELD(name) decltype(&::name) name;
  UI_TOOLKIT_CALLS(UI_TOOLKIT_FIELD)
#undef UI_TOOLKIT_FIELD
};

Toolkit gTk;

constexpr char kToolkitLibrary[] = "libgtk-3.so.0";

// Opens the toolkit's library and finds every call in it (or in the libraries it brings).
// False, with the library closed again, when any is missing.
bool LoadToolkit() {
  void* library = dlopen(kToolkitLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  bool complete = true;
#define UI_TOOLKIT_LOOKUP(name)                                                    \
  gTk.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && gTk.name != nullptr;
  UI_TOOLKIT_CALLS(UI_TOOLKIT_LOOKUP)
#undef UI_TOOLKIT_LOOKUP
  if (!complete) {
    gTk = Toolkit{};
    dlclose(library);
  }
  return complete;
}

// Loads the toolkit and opens the display, once. The toolkit sees the program name and
// nothing else: the command line is the update's and the callback's, and options such as
// --gtk-module would load code into a privileged process. It leaves the locale alone: the
// worker runs meanwhile, and SetupProgressUI has set the locale before it started.
bool StartToolkit() {
  static int started = -1;
  if (started >= 0) return started != 0;
  started = 0;
  if (!LoadToolkit()) return false;
  char* words[] = {const_cast<char*>(gProgramPath), nullptr};
  int count = gProgramPath ? 1 : 0;
  char** toolkitArgv = words;
  gTk.gtk_disable_setlocale();
  started = gTk.gtk_init_check(&count, &toolkitArgv) ? 1 : 0;
  return started != 0;
}

GtkWidget* gWindow = nullptr;
GtkWidget* gInfoLabel = nullptr;
GtkWidget* gProgressBar = nullptr;

constexpr int kShowDelayMilliseconds = 500;
constexpr guint kTimerMilliseconds = 100;
// Past this the update is nearly done and a window would only flash up.
constexpr float kMaxProgressToShow = 70.0f;

struct GFreeText {
  void operator()(gchar* text) const { gTk.g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

// True when the environment names a display the toolkit could open; whether it can is found
// out only when the window is about to be shown.
bool DisplayNamed() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(variable);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

bool FormatPath(char (&buffer)[kUiPathSize], const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = FormatPathV(buffer, sizeof buffer, format, args);
  va_end(args);
  return ok;
}

void SetupProgressUI(const char* programPath) {
  gProgramPath = programPath;
  // The locale the toolkit would set, set before any other thread runs.
  setlocale(LC_ALL, "");
  gUiAvailable = DisplayNamed() ? 1 : 0;
}

int OnProgressTimer(void*) {
  if (gQuitRequested.load(std::memory_order_relaxed)) {
    gTk.gtk_widget_hide(gWindow);
    gTk.gtk_main_quit();
  }
  gTk.gtk_progress_bar_set_fraction(
      reinterpret_cast<GtkProgressBar*>(gProgressBar),
      static_cast<double>(gProgress.load(std::memory_order_relaxed)) / 100.0);
  return TRUE;
}

int OnWindowDelete(void*, void*, void*) { return TRUE; }

void RunProgressWindow() {
  if (!gUiAvailable || !gProgramPath) return;
  if (WaitQuitRequest(kShowDelayMilliseconds)) return;
  if (gProgress.load(std::memory_order_relaxed) > kMaxProgressToShow) return;

  char stringsPath[kUiPathSize];
  if (!FormatPath(stringsPath, "%s.ini", gProgramPath)) return;
  WindowStrings strings;
  if (ReadWindowStrings(stringsPath, &strings) != 0) return;

  // Starting the toolkit takes a while; the update may have ended meanwhile.
  if (!StartToolkit() || gQuitRequested.load(std::memory_order_relaxed)) return;
  gWindow = gTk.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!gWindow) return;
  char iconPath[kUiPathSize];
  bool haveIconPath = FormatPath(iconPath, "%s.png", gProgramPath);

  gTk.g_signal_connect_data(gWindow, "delete-event", G_CALLBACK(OnWindowDelete), nullptr, nullptr,
                            static_cast<GConnectFlags>(0));

  // GTK takes UTF-8 only; the strings file may hold any bytes.
  GText title(gTk.g_utf8_make_valid(strings.title, -1));
  GText info(gTk.g_utf8_make_valid(strings.info, -1));

  GtkWindow* window = reinterpret_cast<GtkWindow*>(gWindow);
  gTk.gtk_window_set_title(window, title.get());
  gTk.gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gTk.gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gTk.gtk_window_set_resizable(window, FALSE);
  gTk.gtk_window_set_decorated(window, TRUE);
  gTk.gtk_window_set_deletable(window, FALSE);

  if (haveIconPath) {
    if (GdkPixbuf* icon = gTk.gdk_pixbuf_new_from_file(iconPath, nullptr)) {
      gTk.gtk_window_set_icon(window, icon);
      gTk.g_object_unref(icon);
    }
  }

  GtkWidget* box = gTk.gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gTk.gtk_box_set_homogeneous(reinterpret_cast<GtkBox*>(box), TRUE);
  gInfoLabel = gTk.gtk_label_new(info.get());
  gTk.gtk_label_set_xalign(reinterpret_cast<GtkLabel*>(gInfoLabel), 0.0f);
  gTk.gtk_label_set_yalign(reinterpret_cast<GtkLabel*>(gInfoLabel), 0.0f);
  gProgressBar = gTk.gtk_progress_bar_new();
  gTk.gtk_box_pack_start(reinterpret_cast<GtkBox*>(box), gInfoLabel, FALSE, FALSE, 0);
  gTk.gtk_box_pack_start(reinterpret_cast<GtkBox*>(box), gProgressBar, TRUE, TRUE, 0);

  gTk.g_timeout_add(kTimerMilliseconds, OnProgressTimer, nullptr);

  gTk.gtk_container_set_border_width(reinterpret_cast<GtkContainer*>(gWindow), 10);
  gTk.gtk_container_add(reinterpret_cast<GtkContainer*>(gWindow), box);
  gTk.gtk_widget_show_all(gWindow);

  gTk.gtk_main();
  // The hide is only a queued request until it is flushed, and the process may go on for a
  // while (joining the worker, closing the log) before it ends.
  gTk.gdk_display_flush(gTk.gdk_display_get_default());
}
