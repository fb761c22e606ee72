// Formatting of derived paths into fixed buffers.
// A path that does not fit its buffer is refused rather than cut short, so a truncated path can
// never be acted upon.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "common/globals.h"

// vsnprintf into out[size]. False when the text would need more than size - 1 bytes (or
// formatting fails); `out` then holds the empty string.
[[nodiscard]] bool FormatPathV(char* out, size_t size, const char* format, va_list args);

// The same into a kMaxPath buffer.
[[nodiscard]] bool FormatPath(char (&out)[kMaxPath], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
