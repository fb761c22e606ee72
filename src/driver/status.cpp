#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"
#include "common/path_format.h"
#include "common/result.h"
#include "common/sys.h"
#include "driver/driver.h"
#include "fileops/fileops.h"
#include "log/update_log.h"

bool WriteUpdateStatus(const char* text) {
  char path[kMaxPath];
  char temporary[kMaxPath];
  if (!FormatPath(path, "%s/update.status", gPatchDir) ||
      !FormatPath(temporary, "%s/update.status.tmp", gPatchDir)) {
    return false;
  }
  if (ensure_parent_dir(path) != UE_OK) return false;

  // Written aside, synced, then renamed over the old status: whoever reads the file by name,
  // also after a crash, finds either the old status or the new one, never an empty file.
  int fd = sys_open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* rest = text;
  size_t left = strlen(text);
  bool written = true;
  while (left > 0 && written) {
    ssize_t n = sys_write(fd, rest, left);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) {
      rest += n;
      left -= static_cast<size_t>(n);
    }
  }
  written = written && sys_fsync(fd) == 0;
  written = sys_close(fd) == 0 && written;
  if (!written || sys_rename(temporary, path) != 0) {
    sys_unlink(temporary);
    return false;
  }
  // The rename itself reaches the disk with the directory.
  int dirFd = sys_open(gPatchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)sys_fsync(dirFd);
    sys_close(dirFd);
  }
  return true;
}

void WriteResultStatus(int code) {
  if (code == UE_OK) {
    (void)WriteUpdateStatus(gStagedUpdate ? "applied\n" : "succeeded\n");
    return;
  }
  char text[32];
  snprintf(text, sizeof(text), "failed: %d\n", code);
  (void)WriteUpdateStatus(text);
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
