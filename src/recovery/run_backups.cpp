/*
 * Backs up each path at most once per run, so a later action on the same path cannot replace the
 * backup of the original. Both entry points consult the shared path set, which backup_run_begin
 * empties, and add a path only after its backup succeeded.
 */
#include <errno.h>
#include <sys/stat.h>

#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "recovery/recovery.h"

void backup_run_begin(RunBackups* backups) { backups->paths.clear(); }

int backup_take(RunBackups* backups, const char* path, bool* made) {
  *made = false;
  if (backups->paths.count(path) != 0) {
    // The backup already holds the original; what stands at the path now was written by an
    // earlier action of this run and simply makes way.
    struct stat st;
    if (lstat(path, &st) != 0) return UE_OK;
    return ensure_remove_recursive(path, false) == 0 ? UE_OK : UE_WRITE;
  }
  int rv = backup_create(path);
  if (rv != UE_OK) return rv;
  backups->paths.insert(path);
  *made = true;
  return UE_OK;
}

int backup_replace_at(RunBackups* backups, int dirFd, const char* leaf, const char* newName,
                      const char* path, bool* made) {
  *made = false;
  if (backups->paths.count(path) == 0) {
    bool linked = false;
    int rv = backup_link_at(dirFd, leaf, path, &linked);
    // backup_link_at can return UE_OK without having linked; backup_create then makes the backup.
    if (rv == UE_OK && !linked) rv = backup_create(path);
    if (rv != UE_OK) return rv;
    backups->paths.insert(path);
    *made = true;
  }
  // If this fails after a fresh backup, *made is already true despite UE_WRITE.
  if (sys_renameat(dirFd, newName, dirFd, leaf) != 0) {
    PrimaryLogger().Printf("backup_replace_at: cannot rename the new entry over %s, err: %d", path,
                           errno);
    return UE_WRITE;
  }
  return UE_OK;
}
