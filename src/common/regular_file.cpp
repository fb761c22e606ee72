/*
 * Opens without blocking, checks the file type, then hands the descriptor over as an ordinary
 * blocking stream.
 */
#include "common/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sys.h"

FILE* OpenRegularFile(const char* path, bool* notRegular, int extraFlags) {
  return OpenRegularFileAt(AT_FDCWD, path, notRegular, extraFlags);
}

FILE* OpenRegularFileAt(int dirFd, const char* name, bool* notRegular, int extraFlags) {
  // O_NONBLOCK only for the open itself: a FIFO would otherwise wait here for a writer.
  int fd = sys_openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags);
  if (fd < 0) return nullptr;
  struct stat st;
  int err = 0;
  // Asked of the descriptor, not the path, so a name replaced meanwhile cannot change which file
  // was checked.
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    if (notRegular) *notRegular = true;
  }
  // The close may overwrite errno, so the reason is kept across it.
  if (err != 0) {
    sys_close(fd);
    errno = err;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  FILE* file = nullptr;
  if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) file = sys_fdopen(fd, "rb");
  // Without a stream nothing else owns the descriptor; after success fclose releases it.
  if (!file) {
    err = errno;
    sys_close(fd);
    errno = err;
  }
  return file;
}
