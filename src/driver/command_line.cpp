#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/result.h"

const char* PathRuleBroken(const char* path) {
  // strnlen keeps an over-long argument from being scanned further than needed.
  if (strnlen(path, kMaxPath) >= static_cast<size_t>(kMaxPath)) return "is 1024 bytes or longer";
  if (path[0] != '/') return "must be an absolute path";
  if (strstr(path, "..") != nullptr || strstr(path, "./") != nullptr) {
    return "must not contain .. or ./";
  }
  return nullptr;
}

bool IsAcceptablePath(const char* path) { return PathRuleBroken(path) == nullptr; }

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

bool ResolvePlace(const char* path, char (&resolved)[PATH_MAX]) {
  char head[PATH_MAX];
  if (snprintf(head, sizeof(head), "%s", path) >= static_cast<int>(sizeof(head))) return false;
  std::string tail;
  while (!realpath(head, resolved)) {
    char* slash = strrchr(head, '/');
    if (errno != ENOENT || !slash) return false;
    tail.insert(0, slash);
    slash[slash == head ? 1 : 0] = '\0';  // "/x" goes on from "/"
  }
  // "/" resolves to "/", after which the tail's own '/' would double it.
  const size_t length = strcmp(resolved, "/") == 0 ? 0 : strlen(resolved);
  return snprintf(resolved + length, sizeof(resolved) - length, "%s", tail.c_str()) <
         static_cast<int>(sizeof(resolved) - length);
}

bool LiesInside(const char* path, const char* dir) {
  char realDir[PATH_MAX];
  char realPath[PATH_MAX];
  if (!realpath(dir, realDir) || !ResolvePlace(path, realPath)) return false;
  if (strcmp(realDir, "/") == 0) return true;
  size_t len = strlen(realDir);
  return strncmp(realPath, realDir, len) == 0 && realPath[len] == '/';
}

bool IsStagedCopyPlace(const char* path, const char* installDir) {
  char place[kMaxPath];
  char realPlace[PATH_MAX];
  char realPath[PATH_MAX];
  return FormatPath(place, "%s/%s", installDir, kStagedCopyName) &&
         ResolvePlace(place, realPlace) && ResolvePlace(path, realPath) &&
         strcmp(realPlace, realPath) == 0;
}

namespace {

// Arguments after the program name.
enum { kArgPatchDir = 1, kArgInstallDir, kArgWorkingDir, kArgWaitPid, kArgCallbackDir,
       kArgCallbackPath };

constexpr char kUsage[] =
    "Usage: updater patch-dir install-dir apply-to-dir [wait-pid "
    "[callback-working-dir callback-path args...]]\n";

// Prints the rejection of one argument, with the rule it breaks when it is a path rule, and
// records it as the run's status. `message` holds one %s, the argument.
int Reject(const RunPaths& paths, int code, const char* message, const char* arg,
           const char* rule = nullptr) {
  (void)WriteResultStatus(paths, code);
  fprintf(stderr, message, arg);
  if (rule) fprintf(stderr, ": %s", rule);
  fputc('\n', stderr);
  return 1;
}

// Whether the directory `dir` has an entry `name` (of any kind); false when there is none or
// the path does not fit.
bool HasEntry(const char* dir, const char* name) {
  char path[kMaxPath];
  struct stat st;
  return FormatPath(path, "%s/%s", dir, name) && lstat(path, &st) == 0;
}

// Whoever swaps the patch and installation directories must not find the update's status and
// log written into the installation. A run that needs the archive takes its arguments to be
// swapped when the patch directory has no update.upk and either holds an installation's record
// or the installation holds an update.upk; it then writes nothing and says so. A patch
// directory that merely lacks the archive (a download removed or never finished) is no sign
// of that: the run goes on and fails reading it, so that the status of an earlier run is not
// taken for this one's.
bool ArgumentsLookSwapped(const char* patchDir, const char* installArg) {
  char archive[kMaxPath];
  struct stat st;
  const bool noArchive = FormatPath(archive, "%s/%s", patchDir, kArchiveName) &&
                         lstat(archive, &st) != 0 && errno == ENOENT;
  return noArchive && (HasEntry(patchDir, kInstalledName) ||
                       (IsAcceptablePath(installArg) && HasEntry(installArg, kArchiveName)));
}

}  // namespace

int ParseCommandLine(int argc, char** argv, CommandLine* out) {
  if (argc <= kArgWorkingDir) {
    fprintf(stderr, "%s", kUsage);
    return 2;
  }
  RunPaths& paths = out->paths;

  // Without an accepted patch directory there is nowhere to write a status.
  if (const char* rule = PathRuleBroken(argv[kArgPatchDir])) {
    fprintf(stderr, "The patch directory path is not valid for this application (%s): %s\n",
            argv[kArgPatchDir], rule);
    return 1;
  }
  // Accepted paths fit their buffers.
  snprintf(paths.patchDir, sizeof(paths.patchDir), "%s", argv[kArgPatchDir]);

  if (argc > kArgWaitPid) {
    out->waitPid = ParseWaitPid(argv[kArgWaitPid]);
    paths.staged = out->waitPid.staged;
    paths.replace = out->waitPid.replace;
  }
  // Before anything is written into the patch directory. A replace request needs no archive.
  if (!paths.replace && ArgumentsLookSwapped(paths.patchDir, argv[kArgInstallDir])) {
    fprintf(stderr, "no %s in the patch directory %s: are the arguments in the right order? "
            "updater PATCH-DIR INSTALL-DIR WORKING-DIR\n", kArchiveName, paths.patchDir);
    return 1;
  }

  if (const char* rule = PathRuleBroken(argv[kArgInstallDir])) {
    return Reject(paths, UE_INVALID_INSTALL_DIR,
                  "The install directory path is not valid for this application (%s)",
                  argv[kArgInstallDir], rule);
  }
  CopyDirArgument(paths.installDir, argv[kArgInstallDir]);

  const char* kBadWorkingDir = "The working directory path is not valid for this application (%s)";
  if (const char* rule = PathRuleBroken(argv[kArgWorkingDir])) {
    return Reject(paths, UE_INVALID_WORKING_DIR, kBadWorkingDir, argv[kArgWorkingDir], rule);
  }
  CopyDirArgument(paths.workingDir, argv[kArgWorkingDir]);
  // Staged updates and failed replace requests delete the working directory with everything
  // in it; it must not take the installation or the update itself along.
  if ((paths.staged || paths.replace) &&
      (TreeContains(paths.workingDir, paths.installDir) ||
       TreeContains(paths.workingDir, paths.patchDir))) {
    return Reject(paths, UE_INVALID_WORKING_DIR, kBadWorkingDir, argv[kArgWorkingDir],
                  "must not contain the installation or the patch directory");
  }
  // A staged run copies the installation into the working directory: one inside the
  // installation would be copied into itself, again and again, but at the copy's own place,
  // which the copy leaves out.
  if (paths.staged && LiesInside(paths.workingDir, paths.installDir) &&
      !IsStagedCopyPlace(paths.workingDir, paths.installDir)) {
    return Reject(paths, UE_INVALID_WORKING_DIR, kBadWorkingDir, argv[kArgWorkingDir],
                  "a staged update's working directory must not lie inside the installation, "
                  "except as its updated directory");
  }
  // Every run that opens the archive ends by deleting the scratch directory "updating" in the
  // working directory; an installation or patch directory in its place would go with it.
  char scratchDir[kMaxPath];
  if (!paths.replace && FormatPath(scratchDir, "%s/%s", paths.workingDir, kScratchDirName) &&
      (TreeContains(scratchDir, paths.installDir) || TreeContains(scratchDir, paths.patchDir))) {
    return Reject(paths, UE_INVALID_WORKING_DIR, kBadWorkingDir, argv[kArgWorkingDir],
                  "its updating directory, which every run removes, holds the installation or "
                  "the patch directory");
  }

  if (argc > kArgCallbackPath) {
    const char* callbackPath = argv[kArgCallbackPath];
    if (const char* rule = PathRuleBroken(callbackPath)) {
      return Reject(paths, UE_INVALID_CALLBACK_PATH,
                    "The callback file path is not valid for this application (%s)",
                    callbackPath, rule);
    }
    if (!IsInsideDirectory(callbackPath, paths.installDir)) {
      return Reject(paths, UE_CALLBACK_NOT_IN_INSTALL_DIR,
                    "The callback file must be located in the installation directory (%s)",
                    callbackPath);
    }
    out->callbackDir = argv[kArgCallbackDir];
    out->callbackArgv = argv + kArgCallbackPath;
  }

  // Emptied rather than unset: every child and the callback program see it defined and empty.
  const char* osUpdate = getenv("KIV_OS_UPDATE");
  if (osUpdate && *osUpdate) {
    paths.osUpdate = true;
    static char emptied[] = "KIV_OS_UPDATE=";
    putenv(emptied);
  }
  return -1;
}
