// Per-file backups: "<path>.kiv-backup" beside the file, made by a hard link or a rename and
// ended by a rename or a removal; and the "<leaf>.kiv-new" names new entries are made under.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/names.h"
#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "fileops/fileops_internal.h"
#include "log/update_log.h"

using fileops_internal::RenameEntry;

namespace {

// A cut backup name could equal the path itself or another file, so it is refused instead.
bool BackupName(char (&out)[kMaxPath], const char* path, const char* operation) {
  if (FormatPath(out, "%s%s", path, kBackupSuffix)) return true;
  PrimaryLogger().Printf("%s: path too long for a backup name: %s", operation, path);
  return false;
}

// The backup's own directory entry decides, not what it points to: a backed-up link whose
// target was moved aside in the same run dangles, and must still count as a backup.
bool EntryExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

}  // namespace

int backup_create(const char* path) {
  char backup[kMaxPath];
  if (!BackupName(backup, path, "backup_create")) return UE_WRITE;
  return RenameEntry(path, backup, false, true);
}

int backup_restore(const char* path, const char* relPath) {
  char backup[kMaxPath];
  if (!BackupName(backup, path, "backup_restore")) return UE_WRITE;
  if (!EntryExists(backup)) {
    PrimaryLogger().Printf("backup_restore: backup file doesn't exist: %s%s", relPath,
                           kBackupSuffix);
    return 0;
  }
  // A file put back over the new one: the path never goes missing.
  int over = put_back_over(backup, path);
  if (over == 0) return 0;
  if (over < 0) {
    PrimaryLogger().Printf("backup_restore: cannot put the backup back over %s, err: %d", relPath,
                           errno);
    return UE_WRITE;
  }
  // RenameEntry writes into its destination while it creates parents, and `path` is const.
  char target[kMaxPath];
  if (!FormatPath(target, "%s", path)) return UE_WRITE;
  return RenameEntry(backup, target, false, true);
}

int backup_delete(const char* path) {
  char backup[kMaxPath];
  if (!BackupName(backup, path, "backup_delete")) return UE_BACKUP_DELETE;
  // A directory moved aside (a directory replaced by a file) goes with everything in it,
  // backups of its own files included: nothing of it may stay behind as debris.
  if (EntryExists(backup) && ensure_remove_recursive(backup, false) != 0) return UE_BACKUP_DELETE;
  return 0;
}

int backup_link_at(int dirFd, const char* leaf, const char* path, bool* linked) {
  *linked = false;
  char backup[kMaxPath];
  char backupLeaf[kMaxPath];
  if (!BackupName(backup, path, "backup_link_at") ||
      !BackupName(backupLeaf, leaf, "backup_link_at"))
    return UE_WRITE;
  struct stat st;
  if (fstatat(dirFd, backupLeaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A directory left at the backup name is backup_create's to deal with, as it always was.
    if (S_ISDIR(st.st_mode)) return 0;
    if (sys_unlinkat(dirFd, backupLeaf, 0) != 0) {
      PrimaryLogger().Printf("backup_link_at: cannot remove the old backup %s, err: %d", backup,
                             errno);
      return UE_RENAME_DEST_BUSY;
    }
  }
  // Never through a last link: a link there gets a second name as the link itself.
  if (sys_linkat(dirFd, leaf, dirFd, backupLeaf, 0) == 0) {
    *linked = true;
    return 0;
  }
  switch (errno) {
    case EPERM:
    case EXDEV:
    case EMLINK:
    case ENOTSUP:
    case ENOSYS:
      return 0;
    default:
      PrimaryLogger().Printf("backup_link_at: cannot link %s to its backup, err: %d", path, errno);
      return UE_WRITE;
  }
}

int put_back_over(const char* backup, const char* path) {
  struct stat saved;
  struct stat now;
  if (lstat(backup, &saved) != 0 || S_ISDIR(saved.st_mode) || lstat(path, &now) != 0 ||
      S_ISDIR(now.st_mode)) {
    return 1;
  }
  // rename() between two names of one file succeeds and changes nothing.
  if (saved.st_dev == now.st_dev && saved.st_ino == now.st_ino) return sys_unlink(backup);
  return sys_rename(backup, path);
}

bool new_entry_name(char (&name)[kMaxPath], const char* leaf) {
  return strlen(leaf) + strlen(kNewSuffix) <= NAME_MAX &&
         FormatPath(name, "%s%s", leaf, kNewSuffix);
}

int remove_new_entry_at(int dirFd, const char* name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 1;
  if (sys_unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return 0;
  return -1;
}
