#include <sys/stat.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "common/path_format.h"

bool IsAcceptablePath(const char* path) {
  // strnlen keeps an over-long argument from being scanned further than needed.
  if (strnlen(path, kMaxPath) >= static_cast<size_t>(kMaxPath)) return false;
  if (path[0] != '/') return false;
  return strstr(path, "..") == nullptr && strstr(path, "./") == nullptr;
}

void CopyDirArgument(char* dest, const char* arg) {
  strncpy(dest, arg, kMaxPath - 1);
  dest[kMaxPath - 1] = '\0';
  char* slash = strrchr(dest, '/');
  if (slash && slash[1] == '\0') *slash = '\0';
}

WaitPidArgument ParseWaitPid(const char* text) {
  WaitPidArgument out;
  // Only the low 32 bits name the process, as in the callers that write the argument.
  out.pid = static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
  if (out.pid == -1) {
    out.staged = true;
  } else if (strstr(text, "/replace")) {
    out.replace = true;
  }
  return out;
}

bool IsInsideDirectory(const char* callbackPath, const char* installDir) {
  size_t len = strlen(installDir);
  return strncmp(callbackPath, installDir, len) == 0 && callbackPath[len] == '/';
}

bool TreeContains(const char* dir, const char* path) {
  // A link in the working directory's place is removed as a link; what it points to stays.
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  char realDir[PATH_MAX];
  char realPath[PATH_MAX];
  if (!realpath(dir, realDir) || !realpath(path, realPath)) return false;
  if (strcmp(realDir, "/") == 0) return true;
  size_t len = strlen(realDir);
  return strncmp(realPath, realDir, len) == 0 && (realPath[len] == '\0' || realPath[len] == '/');
}

