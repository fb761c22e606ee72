// The progress window shown while an ordinary update runs: a small fixed-size GTK window with
// a title, a message and a progress bar, labelled by the strings file next to the program.
// Everything here runs on the main thread; the worker reaches the window only through
// SetProgress and QuitProgressUI (common/globals.h), which the window polls.
#pragma once

constexpr int kUiPathSize = 4096;  // buffers for the strings file and icon names, NUL included

// The program path, argv[0]; null when the command line had no words. Set by SetupProgressUI.
extern const char* gProgramPath;
// Non-zero when the environment names a display (DISPLAY or WAYLAND_DISPLAY) at
// SetupProgressUI.
extern int gUiAvailable;

// The first thing main does: records gProgramPath (argv[0], may be null), sets the locale from
// the environment and notes whether a display is named. It neither loads GTK nor opens the
// display: RunProgressWindow does that when a window is about to be shown.
void SetupProgressUI(const char* programPath);

// Shows the window unless it is not wanted, then runs GTK's main loop until the quit request
// is seen. Without a display (or a program path) it returns at once. Otherwise it waits up to
// half a second and returns without a window when the quit request comes in that time, the
// progress is above 70 per cent, or the strings file ("%s.ini" with gProgramPath) is missing or
// lacks "Title" or "Info". Only then is GTK loaded (libgtk-3.so.0, opened at run time) and
// initialised with the program name as its whole command line, so GTK takes no option from
// the real one; when it cannot be loaded or the display cannot be opened, the update simply
// runs without a window. The icon comes from "%s.png" when that loads. The window is hidden,
// not destroyed, when this returns.
void RunProgressWindow();

// The window's 100 ms timer: follows gProgress and, once the quit request is set, hides the
// window and leaves the main loop. Returns non-zero so that it stays installed.
int OnProgressTimer(void* unused);
// The window's "delete-event" handler: returns non-zero, so a close request changes nothing.
int OnWindowDelete(void* widget, void* event, void* unused);

// printf into `buffer`. Returns true when the whole result fits in kUiPathSize bytes with its
// NUL; otherwise the buffer holds the empty string and the result is false, so a file name is
// never used cut short.
[[nodiscard]] bool FormatPath(char (&buffer)[kUiPathSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
