#include "ui/progress_ui.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/globals.h"
#include "common/path_format.h"
#include "ui/strings_file.h"

const char* gProgramPath = nullptr;
int gUiAvailable = 0;

namespace {

GtkWidget* gWindow = nullptr;
GtkWidget* gInfoLabel = nullptr;
GtkWidget* gProgressBar = nullptr;

constexpr useconds_t kShowDelayMicroseconds = 500000;
constexpr guint kTimerMilliseconds = 100;
// Past this the update is nearly done and a window would only flash up.
constexpr float kMaxProgressToShow = 70.0f;

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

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
  // The toolkit sees the program name and nothing else: the command line is the update's and
  // the callback's, and options such as --gtk-module would load code into a privileged process.
  char* words[] = {const_cast<char*>(programPath), nullptr};
  int count = programPath ? 1 : 0;
  char** toolkitArgv = words;
  gUiAvailable = gtk_init_check(&count, &toolkitArgv) ? 1 : 0;
}

int OnProgressTimer(void*) {
  if (gQuitRequested.load(std::memory_order_relaxed)) {
    gtk_widget_hide(gWindow);
    gtk_main_quit();
  }
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(gProgressBar),
                                static_cast<double>(gProgress.load(std::memory_order_relaxed)) /
                                    100.0);
  return TRUE;
}

int OnWindowDelete(void*, void*, void*) { return TRUE; }

void RunProgressWindow() {
  if (!gUiAvailable || !gProgramPath) return;
  usleep(kShowDelayMicroseconds);
  if (gQuitRequested.load(std::memory_order_relaxed)) return;
  if (gProgress.load(std::memory_order_relaxed) > kMaxProgressToShow) return;

  char stringsPath[kUiPathSize];
  if (!FormatPath(stringsPath, "%s.ini", gProgramPath)) return;
  WindowStrings strings;
  if (ReadWindowStrings(stringsPath, &strings) != 0) return;

  gWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!gWindow) return;
  char iconPath[kUiPathSize];
  bool haveIconPath = FormatPath(iconPath, "%s.png", gProgramPath);

  g_signal_connect(gWindow, "delete-event", G_CALLBACK(OnWindowDelete), nullptr);

  // GTK takes UTF-8 only; the strings file may hold any bytes.
  GText title(g_utf8_make_valid(strings.title, -1));
  GText info(g_utf8_make_valid(strings.info, -1));

  GtkWindow* window = GTK_WINDOW(gWindow);
  gtk_window_set_title(window, title.get());
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, FALSE);

  if (haveIconPath) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(iconPath, nullptr)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
  gInfoLabel = gtk_label_new(info.get());
  gtk_label_set_xalign(GTK_LABEL(gInfoLabel), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(gInfoLabel), 0.0f);
  gProgressBar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), gInfoLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gProgressBar, TRUE, TRUE, 0);

  g_timeout_add(kTimerMilliseconds, OnProgressTimer, nullptr);

  gtk_container_set_border_width(GTK_CONTAINER(gWindow), 10);
  gtk_container_add(GTK_CONTAINER(gWindow), box);
  gtk_widget_show_all(gWindow);

  gtk_main();
  // The hide is only a queued request until it is flushed, and the process may go on for a
  // while (joining the worker, closing the log) before it ends.
  gdk_display_flush(gdk_display_get_default());
}
