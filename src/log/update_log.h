// The one log of an applier run: lines gathered in an anonymous temporary file and copied
// whole to their destination when the log is closed. Nothing reaches the destination before
// Close, and lines written before Open or after Close are dropped.
#pragma once

#include <cstdio>

#include "common/globals.h"

struct UpdateLogger {
  FILE* tmpFile = nullptr;    // collects the lines; null while the log is not open
  char destPath[kMaxPath] = {};

  // Opens the log for "dir/fileName". A second Open, a destination that does not fit in
  // 1023 bytes, or a temporary file that cannot be created change nothing (the log then
  // stays as it was). Reports nothing.
  void Open(const char* dir, const char* fileName);

  // Appends one line: the printf-formatted text and a newline. Does nothing while closed.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Copies the collected lines to the destination (replacing it) and closes the log.
  // Does nothing when the log is not open. Failures lose the log silently.
  void Close();
};

// The process-wide logger. Created on first use, when its Close is also registered to run
// at normal process exit.
UpdateLogger& PrimaryLogger();
