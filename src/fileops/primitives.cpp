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
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (!(st.st_mode & S_IWUSR)) (void)sys_chmod(path, st.st_mode | S_IWUSR);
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

  struct stat st;
  int err;
  if (sys_chmod(path, permissions) != 0 || stat(path, &st) != 0) {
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

int ensure_remove_recursive(const char* path, bool continueOnError) {
  struct stat st;
  int rv = lstat(path, &st);
  if (rv != 0) return rv;
  if (!S_ISDIR(st.st_mode)) return ensure_remove(path);

  DirPtr dir(opendir(path));
  if (!dir) {
    PrimaryLogger().Printf("ensure_remove_recursive: unable to open directory: %s, rv: %d, err: %d",
                           path, 0, errno);
    return 0;
  }

  rv = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    if (IsDotEntry(entry->d_name)) continue;
    char child[kMaxPath];
    if (FormatPath(child, "%s/%s", path, entry->d_name)) {
      rv = ensure_remove_recursive(child, false);
    } else {
      PrimaryLogger().Printf("ensure_remove_recursive: path too long: %s/%s", path,
                             entry->d_name);
      rv = -1;
    }
    if (rv != 0 && !continueOnError) return rv;
  }
  dir.reset();
  // With continueOnError only the last entry's result is here; an earlier failure shows up
  // below, when rmdir meets the entry that is still there.
  if (rv != 0) return rv;

  // Only now: an unwritable directory must keep its mode while its entries are still there.
  make_owner_writable(path);
  rv = sys_rmdir(path);
  if (rv != 0) {
    PrimaryLogger().Printf("ensure_remove_recursive: unable to remove directory: %s, rv: %d, err: %d",
                           path, rv, errno);
  }
  return rv;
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
