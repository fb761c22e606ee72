#include "log/update_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdlib>

#include "common/path_format.h"
#include "common/sys.h"

void UpdateLogger::Open(const char* dir, const char* fileName) {
  if (tmpFile) return;
  // A destination cut short would name some other file: the log then stays closed.
  if (!FormatPath(destPath, "%s/%s", dir, fileName)) return;
  tmpFile = tmpfile();
}

void UpdateLogger::Printf(const char* format, ...) {
  if (!tmpFile) return;
  va_list args;
  va_start(args, format);
  vfprintf(tmpFile, format, args);
  va_end(args);
  fputc('\n', tmpFile);
}

void UpdateLogger::Close() {
  if (!tmpFile) return;
  fflush(tmpFile);
  rewind(tmpFile);

  FILE* dest = sys_fopen(destPath, "wb+");
  if (!dest) {
    // The log was to say what happened; that it cannot is said where it can still be seen.
    int err = errno;
    fprintf(stderr, "The update log cannot be written (%s): %s\n", destPath, strerror(err));
    fclose(tmpFile);
    tmpFile = nullptr;
    return;
  }

  char buffer[1024];
  while (!feof(tmpFile)) {
    size_t got = fread(buffer, 1, sizeof(buffer), tmpFile);
    if (ferror(tmpFile)) break;
    size_t done = 0;
    while (done < got) {
      size_t put = fwrite(buffer + done, 1, got - done, dest);
      if (put == 0) break;
      done += put;
    }
    if (done < got) break;
  }

  fclose(dest);
  fclose(tmpFile);
  tmpFile = nullptr;
}

static void ClosePrimaryLogger() { PrimaryLogger().Close(); }

UpdateLogger& PrimaryLogger() {
  // The lambda runs once, under the same one-time initialisation as the object itself.
  static UpdateLogger logger;
  static const bool registered = [] { return atexit(ClosePrimaryLogger) == 0; }();
  (void)registered;
  return logger;
}
