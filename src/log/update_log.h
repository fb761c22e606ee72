// The one log of an applier run: lines gathered in an anonymous temporary file and copied
// whole to their destination when the log is written out or closed. Nothing reaches the
// destination before that, and lines written before Open or after Close are dropped.
#pragma once

#include <cstdio>

#include "common/globals.h"

struct UpdateLogger {
  FILE* tmpFile = nullptr;    // collects the lines; null while the log is not open
  bool unwritten = false;     // the destination lacks lines collected (or was never written)
  char destPath[kMaxPath] = {};

  // Opens the log for "dir/fileName". A second Open, a destination that does not fit in
  // 1023 bytes, or a temporary file that cannot be created change nothing (the log then
  // stays as it was). Reports nothing.
  void Open(const char* dir, const char* fileName);

  // Appends one line: the printf-formatted text and a newline. Does nothing while closed.
  // errno is as it was before the call.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Replaces the destination with every line collected so far, unless it already holds them
  // all, and keeps the log open, so that later lines reach it with the next Write or Close.
  // The lines go into "<dest>.tmp", created afresh, which is renamed over the destination:
  // nothing is written through a link standing at either name, and a link at the destination
  // is replaced, its target untouched. False when the log is not open or cannot be written
  // (said on standard error, with the destination, which then stays as it was; the same lines
  // are not tried again).
  bool Write();

  // Write, then closes the log. Does nothing when the log is not open.
  void Close();
};

// The process-wide logger. Created on first use, when its Close is also registered to run
// at normal process exit.
UpdateLogger& PrimaryLogger();
