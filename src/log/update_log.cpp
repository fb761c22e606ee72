#include "log/update_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdlib>

#include "common/path_format.h"
#include "common/raii.h"
#include "common/replace_file.h"
#include "common/sys.h"

void UpdateLogger::Open(const char* dir, const char* fileName) {
  if (tmpFile) return;
  // A destination cut short would name some other file: the log then stays closed.
  if (!FormatPath(destPath, "%s/%s", dir, fileName)) return;
  tmpFile = tmpfile();
  unwritten = true;
  // A program started in this process's place (the callback) gets nothing of the log.
  if (tmpFile) (void)fcntl(fileno(tmpFile), F_SETFD, FD_CLOEXEC);
}

void UpdateLogger::Printf(const char* format, ...) {
  if (!tmpFile) return;
  // A line logged between a failing call and its caller's look at errno leaves it as it was.
  const int error = errno;
  va_list args;
  va_start(args, format);
  vfprintf(tmpFile, format, args);
  va_end(args);
  fputc('\n', tmpFile);
  unwritten = true;
  errno = error;
}

namespace {

// Copies the collected lines, from the start of the temporary file, to `fd`.
bool CopyLines(int fd, const void* context) {
  FILE* lines = static_cast<FILE*>(const_cast<void*>(context));
  rewind(lines);
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof(buffer), lines)) {
    if (!WriteAll(fd, buffer, got)) return false;
  }
  if (ferror(lines)) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace

bool UpdateLogger::Write() {
  if (!tmpFile) return false;
  if (!unwritten) return true;
  unwritten = false;
  char temporary[kMaxPath];
  bool written = FormatPath(temporary, "%s.tmp", destPath);
  if (!written) errno = ENAMETOOLONG;
  written = written && fflush(tmpFile) == 0 &&
            ReplaceFile(destPath, temporary, CopyLines, tmpFile, nullptr);
  // Later lines go on at the end, whatever the copy read.
  fseek(tmpFile, 0, SEEK_END);
  if (!written) {
    // The log was to say what happened; that it cannot is said where it can still be seen.
    int err = errno;
    fprintf(stderr, "The update log cannot be written (%s): %s\n", destPath, strerror(err));
  }
  return written;
}

void UpdateLogger::Close() {
  if (!tmpFile) return;
  (void)Write();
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
