// Owner-write repair, mode-exact opens, removal and directory creation.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "fileops/fileops_internal.h"
#include "log/update_log.h"

namespace fileops_internal {

bool IsDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace fileops_internal

using fileops_internal::DirPtr;
using fileops_internal::IsDotEntry;

void make_owner_writable(const char* path) {
  // Most entries are writable already; only the rest costs the descriptor below.
  struct stat st;
  if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return;
  // The entry is pinned without following a link, and judged again through the descriptor:
  // a link swapped in since the lstat is left alone, and so is whatever it points to. The
  // mode is changed through the descriptor's /proc name, which names the entry itself.
  int fd = pin_entry_at(AT_FDCWD, path, &st);
  if (fd < 0) return;
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    (void)chmod_pinned(fd, (st.st_mode & 07777) | S_IWUSR);
  }
  sys_close(fd);
}

// "r" and "rb" only read; "r+", "rb+" and everything not starting with 'r' may write.
static bool IsReadMode(const char* mode) {
  return mode[0] == 'r' && mode[1] != '+' && strcmp(mode, "rb+") != 0;
}

FILE* open_file_with_mode(const char* path, const char* mode, mode_t permissions) {
  make_owner_writable(path);
  FILE* file = sys_fopen(path, mode);
  // A failed open is handed back as it is: chmod-ing a file we could not open would change it
  // for nothing and replace the errno the caller logs.
  if (!file || IsReadMode(mode)) return file;

  // Through the descriptor: the mode set and checked is the one of the file just opened.
  struct stat st;
  int err;
  int fd = sys_fileno(file);
  if (sys_fchmod(fd, permissions) != 0 || fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_mode != permissions) {
    // Both calls succeeded, so errno still holds whatever failed earlier; the caller logs it.
    err = EPERM;
  } else {
    return file;
  }
  fclose(file);
  errno = err;
  return nullptr;
}

FILE* open_file_with_mode_at(int dirFd, const char* name, bool exclusive, mode_t permissions) {
  struct stat st;
  if (!exclusive && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      !(st.st_mode & S_IWUSR)) {
    (void)sys_fchmodat(dirFd, name, st.st_mode | S_IWUSR, 0);
  }
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = sys_openat(dirFd, name, flags, permissions & 07777);
  if (fd < 0) return nullptr;
  int err;
  if (sys_fchmod(fd, permissions) != 0 || fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_mode != permissions) {
    err = EPERM;
  } else if (FILE* file = sys_fdopen(fd, "wb+")) {
    return file;
  } else {
    err = errno;
  }
  sys_close(fd);
  errno = err;
  return nullptr;
}

void keep_owner_at(int dirFd, const char* name, const struct stat* replaced) {
  if (geteuid() != 0) return;
  struct stat like;
  struct stat st;
  if (!replaced) {
    if (fstat(dirFd, &like) != 0) return;
    replaced = &like;
  }
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_uid == replaced->st_uid && st.st_gid == replaced->st_gid) return;
  if (sys_fchownat(dirFd, name, replaced->st_uid, replaced->st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    PrimaryLogger().Printf("keep_owner_at: cannot give %s to %u:%u, err: %d", name,
                           static_cast<unsigned>(replaced->st_uid),
                           static_cast<unsigned>(replaced->st_gid), errno);
  }
}

int ensure_remove(const char* path) {
  make_owner_writable(path);
  int rv = sys_remove(path);
  if (rv != 0) {
    PrimaryLogger().Printf("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, rv,
                           errno);
  }
  return rv;
}

namespace {

// unlinkat of a file or link, logged as ensure_remove logs it.
int RemoveFileAt(int dirFd, const char* name, const char* shown) {
  int rv = sys_unlinkat(dirFd, name, 0);
  if (rv != 0) {
    PrimaryLogger().Printf("ensure_remove: failed to remove file: %s, rv: %d, err: %d", shown, rv,
                           errno);
  }
  return rv;
}

// Removes the entry `name` of the directory `dirFd` (AT_FDCWD with a whole path for the top of
// the tree) and, if it is a directory, everything in it; `shown` is its path for the log. A
// directory is opened with O_NOFOLLOW and emptied through its descriptor, and each entry goes
// by a call relative to the descriptor of the directory that holds it: no path is resolved
// again once the walk is under way, so a directory swapped for a link meanwhile never leads the
// removal anywhere else. An entry that is a link by the time it is opened is removed as a link.
int RemoveTreeAt(int dirFd, const char* name, const char* shown, bool continueOnError) {
  struct stat st;
  int rv = fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW);
  if (rv != 0) return rv;
  if (!S_ISDIR(st.st_mode)) return RemoveFileAt(dirFd, name, shown);

  int fd = sys_openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return RemoveFileAt(dirFd, name, shown);
  DirPtr dir(fd < 0 ? nullptr : fdopendir(fd));
  if (!dir) {
    int err = errno;
    if (fd >= 0) sys_close(fd);
    PrimaryLogger().Printf("ensure_remove_recursive: unable to open directory: %s, rv: %d, err: %d",
                           shown, 0, err);
    return 0;
  }

  rv = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    if (IsDotEntry(entry->d_name)) continue;
    char child[kMaxPath];
    if (FormatPath(child, "%s/%s", shown, entry->d_name)) {
      rv = RemoveTreeAt(dirfd(dir.get()), entry->d_name, child, false);
    } else {
      PrimaryLogger().Printf("ensure_remove_recursive: path too long: %s/%s", shown,
                             entry->d_name);
      rv = -1;
    }
    if (rv != 0 && !continueOnError) return rv;
  }
  // With continueOnError only the last entry's result is here; an earlier failure shows up
  // below, when rmdir meets the entry that is still there.
  if (rv != 0) return rv;

  // Only now: an unwritable directory must keep its mode while its entries are still there.
  // Through the descriptor, which never names a link.
  if (fstat(dirfd(dir.get()), &st) == 0 && !(st.st_mode & S_IWUSR)) {
    (void)sys_fchmod(dirfd(dir.get()), (st.st_mode & 07777) | S_IWUSR);
  }
  dir.reset();
  rv = sys_unlinkat(dirFd, name, AT_REMOVEDIR);
  // A link put in the directory's place meanwhile goes as a link; the directory it replaced,
  // emptied, is wherever it was moved to.
  if (rv != 0 && errno == ENOTDIR) return RemoveFileAt(dirFd, name, shown);
  if (rv != 0) {
    PrimaryLogger().Printf("ensure_remove_recursive: unable to remove directory: %s, rv: %d, err: %d",
                           shown, rv, errno);
  }
  return rv;
}

}  // namespace

int ensure_remove_recursive(const char* path, bool continueOnError) {
  return RemoveTreeAt(AT_FDCWD, path, path, continueOnError);
}

int remove_tree_at(int dirFd, const char* name, const char* shown) {
  return RemoveTreeAt(dirFd, name, shown, false);
}

int pin_entry_at(int dirFd, const char* name, struct stat* st) {
  int fd = sys_openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    int err = errno;
    sys_close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int chmod_pinned(int fd, mode_t permissions) {
  // chmod of a descriptor's /proc name changes the entry the descriptor holds, whatever now
  // stands at its name; fchmod does not take an O_PATH descriptor.
  char pinned[kMaxPath];
  if (!FormatPath(pinned, "/proc/self/fd/%d", fd)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (sys_chmod(pinned, permissions & 07777) != 0 || fstat(fd, &st) != 0) return -1;
  if ((st.st_mode & 07777) != (permissions & 07777)) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

int ensure_parent_dir(char* path) {
  // Each '/' ends one ancestor; creating them left to right is top down. The empty prefix
  // before the leading '/' of an absolute path is the root and is skipped.
  for (char* slash = strchr(path, '/'); slash; slash = strchr(slash + 1, '/')) {
    if (slash == path) continue;
    *slash = '\0';
    int err = sys_mkdir(path, 0755) == 0 ? 0 : errno;
    if (err != 0 && err != EEXIST) {
      PrimaryLogger().Printf("ensure_parent_dir: failed to create directory: %s, err: %d", path,
                             err);
      *slash = '/';
      return UE_WRITE;
    }
    *slash = '/';
  }
  return 0;
}
