#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/globals.h"
#include "common/sys.h"
#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/actions.h"
#include "manifest/run.h"

int RemoveFileAction::Parse(char* rest) { return target.Parse(run, &rest, false); }

int RemoveFileAction::Prepare() {
  // A file reached through a link leading out of the base is not the update's to remove.
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  // Inside a removed tree nothing is followed: a link there, to a directory or to nothing, is
  // an entry of the tree and goes as itself. A "remove" line looks through a last link.
  const int statFlags = EntryItself() ? AT_SYMLINK_NOFOLLOW : 0;
  struct stat st;
  if (where.missing || fstatat(where.dirFd, where.leaf, &st, statFlags) != 0) {
    if (where.missing || errno == ENOENT || errno == ENOTDIR) {
      // A dangling link counts as missing too outside a tree: stat follows it.
      skipped = 1;
      weight = 0;
      return UE_OK;
    }
    PrimaryLogger().Printf("PREPARE REMOVEFILE %s", target.manifestPath);
    PrimaryLogger().Printf("failed to read file status info: %s, err: %d", target.targetPath,
                           errno);
    return UE_READ;
  }
  PrimaryLogger().Printf("PREPARE REMOVEFILE %s", target.manifestPath);
  if (!S_ISREG(st.st_mode) && !(EntryItself() && S_ISLNK(st.st_mode))) {
    PrimaryLogger().Printf("path present, but not a file: %s", target.targetPath);
    return UE_NOT_A_FILE;
  }

  // The file goes by renaming it within its directory, so that directory must be writable.
  // targetPath is absolute, so a "/" is always there.
  char* slash = strrchr(target.targetPath, '/');
  *slash = '\0';
  rv = access(target.targetPath, W_OK);
  int err = errno;
  *slash = '/';
  if (rv != 0) {
    PrimaryLogger().Printf("access failed: %d", err);
    return UE_FILE_NOT_WRITABLE;
  }
  return UE_OK;
}

int RemoveFileAction::Execute() {
  if (skipped) return UE_OK;
  PrimaryLogger().Printf("EXECUTE REMOVEFILE %s", target.manifestPath);

  // Walked again at the moment of use: a link put on the way since Prepare is not followed out.
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  struct stat st;
  if (where.missing ||
      fstatat(where.dirFd, where.leaf, &st, EntryItself() ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    PrimaryLogger().Printf("file cannot be removed because it does not exist; skipping");
    skipped = 1;
    return UE_OK;
  }
  if (run->paths.staged) return ensure_remove(target.targetPath) == 0 ? UE_OK : UE_WRITE;

  rv = backup_take(&run->backups, target.targetPath, &madeBackup);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("backup_create failed: %d", rv);
    return rv;
  }
  return UE_OK;
}

int RemoveFileAction::Finish(int status) {
  if (skipped) return UE_OK;
  PrimaryLogger().Printf("FINISH REMOVEFILE %s", target.manifestPath);
  // Only a backup this action made is its own to end: an earlier run's leftover, or a backup
  // an earlier action made of the same path, is not.
  if (run->paths.staged || !madeBackup) return UE_OK;
  return FinishBackup(target, "REMOVEFILE", status);
}

ActionTouch RemoveFileAction::Touches(const char** path) const {
  if (skipped) return ActionTouch::kNothing;
  *path = target.targetPath;
  return ActionTouch::kFile;
}

int RemoveDirAction::Parse(char* rest) { return target.Parse(run, &rest, true); }

ActionTouch RemoveDirAction::Touches(const char** path) const {
  if (skipped) return ActionTouch::kNothing;
  *path = target.targetPath;
  return ActionTouch::kDirectoryOnCommit;
}

int RemoveDirAction::Prepare() {
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  if (access(target.targetPath, F_OK) != 0) {
    skipped = 1;
    weight = 0;
    return UE_OK;
  }
  PrimaryLogger().Printf("PREPARE REMOVEDIR %s/", target.manifestPath);

  struct stat st;
  if (stat(target.targetPath, &st) != 0) {
    PrimaryLogger().Printf("failed to read directory status info: %s, err: %d",
                           target.manifestPath, errno);
    return UE_READ;
  }
  if (!S_ISDIR(st.st_mode)) {
    PrimaryLogger().Printf("path present, but not a directory: %s", target.manifestPath);
    return UE_NOT_A_DIRECTORY;
  }
  rv = access(target.targetPath, W_OK);
  if (rv != 0) {
    PrimaryLogger().Printf("access failed: %d, %d", rv, errno);
    return UE_DIR_NOT_WRITABLE;
  }
  return UE_OK;
}

int RemoveDirAction::Execute() {
  // The directory goes only in Finish, once the whole run has succeeded and its contents are
  // gone; here it is only checked for.
  if (skipped) return UE_OK;
  PrimaryLogger().Printf("EXECUTE REMOVEDIR %s/", target.manifestPath);
  if (access(target.targetPath, F_OK) != 0) {
    PrimaryLogger().Printf("directory no longer exists; skipping");
    skipped = 1;
  }
  return UE_OK;
}

int RemoveDirAction::Finish(int status) {
  if (status != UE_OK || skipped) return UE_OK;
  PrimaryLogger().Printf("FINISH REMOVEDIR %s/", target.manifestPath);
  if (access(target.targetPath, F_OK) != 0) {
    PrimaryLogger().Printf("directory no longer exists; skipping");
    return UE_OK;
  }
  // Removed in the directory the walk arrived in; the entry itself must be a directory, so a link
  // standing there now is not followed either.
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  // A later line may have put something else in the directory's place (a link, a file): that
  // entry is the update's new one and stays.
  struct stat st;
  if (!where.missing && fstatat(where.dirFd, where.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    PrimaryLogger().Printf("no longer a directory; skipping");
    return UE_OK;
  }
  rv = where.missing ? -1 : sys_unlinkat(where.dirFd, where.leaf, AT_REMOVEDIR);
  if (where.missing) errno = ENOENT;
  if (rv != 0) {
    const int err = errno;
    PrimaryLogger().Printf("non-fatal error removing directory: %s/, rv: %d, err: %d",
                           target.manifestPath, rv, err);
    // A directory that still holds something (a file the update does not know of) stays by
    // design. One that could not go for any other reason is clean-up left to the next run.
    if (err != ENOTEMPTY && err != EEXIST && err != ENOENT) return UE_WRITE;
  }
  return UE_OK;
}
