/*
 * Turns vsnprintf's return value into a fits-or-fails answer.
 */
#include "common/path_format.h"

#include <cstdio>

bool FormatPathV(char* out, size_t size, const char* format, va_list args) {
  int n = vsnprintf(out, size, format, args);
  // n leaves out the NUL: in 1024 bytes, 1023 characters fit and 1024 are refused.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  return true;
}

bool FormatPath(char (&out)[kMaxPath], const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = FormatPathV(out, sizeof(out), format, args);
  va_end(args);
  return ok;
}
