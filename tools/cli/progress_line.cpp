/*
 * Draws progress by redrawing one terminal line or by printing a line per newly reached tenth;
 * open and lastTenth carry the state between calls.
 */
#include "progress_line.h"

#include <unistd.h>

void ProgressLine::Show(int percent, const std::string& text) {
  if (!enabled) return;
  if (terminal) {
    // "\33[K" clears what a longer earlier line left to the right.
    fprintf(stream, "\r%s\33[K", text.c_str());
    fflush(stream);
    open = true;
    return;
  }
  // Clamped to 0 to 10: 47 gives 4, and 49 after it prints nothing.
  const int tenth = (percent < 0 ? 0 : percent > 100 ? 100 : percent) / 10;
  if (tenth <= lastTenth) return;
  lastTenth = tenth;
  fprintf(stream, "%s\n", text.c_str());
}

void ProgressLine::End() {
  if (open) fputc('\n', stream);
  open = false;
}

ProgressLine StderrProgress(bool enabled) {
  ProgressLine line;
  line.terminal = isatty(STDERR_FILENO) != 0;
  line.enabled = enabled;
  return line;
}
