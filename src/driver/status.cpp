#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/result.h"
#include "common/sys.h"
#include "driver/driver.h"
#include "fileops/fileops.h"
#include "log/update_log.h"

namespace {

// The status file's one writer. With `durable` the text and the rename are synced, so that
// whoever reads the file by name, also after a crash, finds either the old status or the new
// one, never an empty file.
bool WriteStatusFile(const RunPaths& paths, const char* text, bool durable) {
  char path[kMaxPath];
  char temporary[kMaxPath];
  if (!FormatPath(path, "%s/%s", paths.patchDir, kStatusName) ||
      !FormatPath(temporary, "%s/%s", paths.patchDir, kStatusTempName)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (ensure_parent_dir(path) != UE_OK) return false;

  int fd = sys_open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = WriteAll(fd, text, strlen(text));
  if (written && durable) written = sys_fsync(fd) == 0;
  int err = errno;
  written = sys_close(fd) == 0 && written;
  if (!written || sys_rename(temporary, path) != 0) {
    if (written) err = errno;
    (void)sys_unlink(temporary);
    errno = err;
    return false;
  }
  if (!durable) return true;
  // The rename itself reaches the disk with the directory.
  int dirFd = sys_open(paths.patchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  bool synced = sys_fsync(dirFd) == 0;
  err = errno;
  sys_close(dirFd);
  errno = err;
  return synced;
}

}  // namespace

bool WriteUpdateStatus(const RunPaths& paths, const char* text) {
  return WriteStatusFile(paths, text, true);
}

bool WriteResultStatus(const RunPaths& paths, int code) {
  char text[32];
  if (code == UE_OK) {
    snprintf(text, sizeof(text), "%s", paths.staged ? "applied\n" : "succeeded\n");
  } else {
    snprintf(text, sizeof(text), "failed: %d\n", code);
  }
  if (WriteStatusFile(paths, text, true)) return true;
  // A status that cannot be made durable is still written, so that the file tells the same
  // story as the exit status and the closing line; only a crash in the next seconds could
  // take it back to the status before.
  PrimaryLogger().Printf("WriteResultStatus: the status cannot be made durable, err: %d; "
                         "writing it without a sync", errno);
  if (WriteStatusFile(paths, text, false)) return true;
  PrimaryLogger().Printf("WriteResultStatus: the status cannot be written, err: %d", errno);
  return false;
}

int RunCallback(const char* workingDir, char* const* argv) {
  // putenv keeps the strings themselves in the environment, so they must outlive the call.
  static char noRestart[] = "NO_EM_RESTART=";
  static char launchedChild[] = "KIV_LAUNCHED_CHILD=1";
  putenv(noRestart);
  putenv(launchedChild);

  if (chdir(workingDir) != 0) PrimaryLogger().Printf("Warning: chdir failed");
  return execv(argv[0], argv);
}
