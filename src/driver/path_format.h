// Formatting of the paths the driver derives from the process-wide directories.
// A derived path that does not fit its buffer is refused rather than cut short.
#pragma once

#include "common/globals.h"

// snprintf into a kMaxPath buffer. False when the result would need more than kMaxPath - 1
// bytes; `dest` then holds the empty string, so a truncated path can never be acted upon.
[[nodiscard]] bool FormatPath(char* dest, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
