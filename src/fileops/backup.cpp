// Per-file backups: "<path>.kiv-backup" beside the file, made and ended by renames.
#include <sys/stat.h>

#include "common/names.h"
#include "common/result.h"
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
