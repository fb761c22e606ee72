#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/globals.h"
#include "common/result.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/actions.h"

int RemoveFileAction::Parse(char* rest) { return target.Parse(&rest, false); }

int RemoveFileAction::Prepare() {
  // A dangling link counts as missing too: access follows it.
  if (access(target.targetPath, F_OK) != 0) {
    skipped = 1;
    weight = 0;
    return UE_OK;
  }
  PrimaryLogger().Printf("PREPARE REMOVEFILE %s", target.manifestPath);

  struct stat st;
  if (stat(target.targetPath, &st) != 0) {
    PrimaryLogger().Printf("failed to read file status info: %s, err: %d", target.targetPath,
                           errno);
    return UE_READ;
  }
  if (!S_ISREG(st.st_mode)) {
    PrimaryLogger().Printf("path present, but not a file: %s", target.targetPath);
    return UE_NOT_A_FILE;
  }

  // The file goes by renaming it within its directory, so that directory must be writable.
  // targetPath is absolute, so a "/" is always there.
  char* slash = strrchr(target.targetPath, '/');
  *slash = '\0';
  int rv = access(target.targetPath, W_OK);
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

  if (access(target.targetPath, F_OK) != 0) {
    PrimaryLogger().Printf("file cannot be removed because it does not exist; skipping");
    skipped = 1;
    return UE_OK;
  }
  if (gStagedUpdate) return ensure_remove(target.targetPath);

  int rv = backup_create(target.targetPath);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("backup_create failed: %d", rv);
    return rv;
  }
  return UE_OK;
}

void RemoveFileAction::Finish(int status) {
  if (skipped) return;
  PrimaryLogger().Printf("FINISH REMOVEFILE %s", target.manifestPath);
  if (gStagedUpdate) return;
  if (status != UE_OK) {
    (void)backup_restore(target.targetPath, target.manifestPath);
  } else {
    (void)backup_delete(target.targetPath);
  }
}

int RemoveDirAction::Parse(char* rest) { return target.Parse(&rest, true); }

int RemoveDirAction::Prepare() {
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
  int rv = access(target.targetPath, W_OK);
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

void RemoveDirAction::Finish(int status) {
  if (status != UE_OK || skipped) return;
  PrimaryLogger().Printf("FINISH REMOVEDIR %s/", target.manifestPath);
  if (access(target.targetPath, F_OK) != 0) {
    PrimaryLogger().Printf("directory no longer exists; skipping");
    return;
  }
  int rv = rmdir(target.targetPath);
  if (rv != 0) {
    PrimaryLogger().Printf("non-fatal error removing directory: %s/, rv: %d, err: %d",
                           target.manifestPath, rv, errno);
  }
}
