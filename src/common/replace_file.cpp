#include "common/replace_file.h"

#include <errno.h>
#include <fcntl.h>

#include "common/sys.h"

bool ReplaceFile(const char* path, const char* tempPath, ReplacementWriter write,
                 const void* context, const char* syncDir) {
  // A name someone else left there is never opened: only a file this call created is written.
  if (sys_unlink(tempPath) != 0 && errno != ENOENT) return false;
  int fd = sys_open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = write(fd, context);
  if (written && syncDir) written = sys_fsync(fd) == 0;
  int err = errno;
  written = sys_close(fd) == 0 && written;
  if (!written || sys_rename(tempPath, path) != 0) {
    if (written) err = errno;
    (void)sys_unlink(tempPath);
    errno = err;
    return false;
  }
  if (!syncDir) return true;
  // The rename itself reaches the disk with the directory.
  int dirFd = sys_open(syncDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  bool synced = sys_fsync(dirFd) == 0;
  err = errno;
  sys_close(dirFd);
  errno = err;
  return synced;
}
