// Progress of a long job on standard error in the manner of the archivers: on a terminal one
// line rewritten in place, elsewhere (a log, a pipe) one line each time the job passes another
// tenth, so that a log holds at most eleven progress lines whatever the job's length.
#pragma once

#include <cstdio>
#include <string>

struct ProgressLine {
  FILE* stream = stderr;
  bool terminal = false;  // rewrite one line with "\r" instead of writing lines
  bool enabled = true;    // false: Show and End print nothing (-q)
  int lastTenth = -1;     // the tenth last written, elsewhere than on a terminal
  bool open = false;      // a terminal line was drawn and has no newline yet

  // Shows `text` (no newline) at `percent` (0 to 100). On a terminal every call redraws; the
  // caller decides how often to call.
  void Show(int percent, const std::string& text);
  // Ends a line drawn on a terminal with a newline, so that what follows starts on its own.
  void End();
};

// A line for standard error: terminal or not as isatty says.
ProgressLine StderrProgress(bool enabled);
