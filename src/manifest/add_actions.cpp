#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "archive/package_reader.h"
#include "common/globals.h"
#include "common/names.h"
#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "fileops/flush_ahead.h"
#include "log/update_log.h"
#include "manifest/action_parse.h"
#include "manifest/actions.h"
#include "manifest/manifest.h"
#include "manifest/run.h"

namespace {

// Removes the `count` nearest ancestors of `path`, deepest first, as long as they are empty.
// A level that is already gone is passed over: the walk that made them may have stopped early.
// A failed run is undone last to first, so a later add's files in these directories are gone
// by now.
// UE_OK, or UE_WRITE (logged) when one that is empty cannot be removed.
int RemoveCreatedAncestors(const char* path, int count) {
  char buffer[kMaxPath];
  size_t len = strlen(path);
  if (len >= sizeof(buffer)) return UE_OK;
  memcpy(buffer, path, len + 1);
  for (int i = 0; i < count; i++) {
    char* slash = strrchr(buffer, '/');
    if (!slash || slash == buffer) return UE_OK;
    *slash = '\0';
    if (sys_rmdir(buffer) == 0 || errno == ENOENT) continue;
    // Not empty: nor are those above it, and what is in it is not this action's.
    if (errno == ENOTEMPTY || errno == EEXIST) return UE_OK;
    PrimaryLogger().Printf("FINISH: cannot remove the directory it created: %s, err: %d",
                           buffer, errno);
    return UE_WRITE;
  }
  return UE_OK;
}

}  // namespace

int AddAction::Parse(char* rest) { return target.Parse(run, &rest, false); }

int PlaceAction::Prepare() {
  PrimaryLogger().Printf("PREPARE %s %s", Word(), target.manifestPath);
  // Nothing is created yet; a link leading out on the way fails the run before anything changed.
  ConfinedPath where;
  return target.Confine(0, &where);
}

int PlaceAction::Execute() {
  PrimaryLogger().Printf("EXECUTE %s %s", Word(), target.manifestPath);

  // The walk creates the missing parents inside the base and keeps the directory the entry goes
  // into open, so the entry is made there even if a link is swapped in above it meanwhile.
  // Whatever this action brings into being must go again if the run fails: the entry (even a
  // file extracted only part-way) and the directories made for it.
  ConfinedPath where;
  int rv = target.Confine(kConfineCreate, &where);
  createdDirs = where.created;
  if (rv != UE_OK) return rv;

  // The entry itself, not what it points to: a dangling link in the way is moved aside like any
  // other old entry instead of being written through to wherever it points, and a directory
  // goes whole, with everything in it.
  struct stat st;
  struct stat old;
  const bool replaces = fstatat(where.dirFd, where.leaf, &old, AT_SYMLINK_NOFOLLOW) == 0;
  // In place, a file or link gives way to a file or link in one rename: the path holds the old
  // entry or the new one at every instant.
  char newName[kMaxPath];
  if (replaces && !run->paths.staged && !S_ISDIR(old.st_mode) && !MakesDirectory() &&
      ReadyNewEntry(where.dirFd, where.leaf, newName, target.targetPath)) {
    return ReplaceOver(where, old, newName);
  }
  if (replaces) {
    rv = run->paths.staged
             ? (remove_tree_at(where.dirFd, where.leaf, target.targetPath) == 0 ? UE_OK : UE_WRITE)
             : backup_take(&run->backups, target.targetPath, &madeBackup);
    if (rv != UE_OK) return rv;
  }

  if (replaces && S_ISDIR(old.st_mode)) confine_forget(&run->dirs, target.targetPath);

  // Exclusive: the old entry is gone, so anything found there now was put in by someone else.
  rv = WriteTarget(where.dirFd, where.leaf);
  if (rv == UE_OK) extracted = true;
  // Whatever stands at targetPath now, complete or cut short, was made by this action: the old
  // entry is gone or moved aside. Its identity lets Finish remove exactly that entry.
  if (fstatat(where.dirFd, where.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    wroteTarget = true;
    writtenDevice = st.st_dev;
    writtenInode = st.st_ino;
    if (rv == UE_OK) {
      // The owner of what it replaces, or of its directory.
      struct stat dir;
      if (replaces) {
        keep_owner_known(where.dirFd, where.leaf, st, old);
      } else if (where.dirKnown) {
        keep_owner_known(where.dirFd, where.leaf, st, where.dirStatus);
      } else if (fstat(where.dirFd, &dir) == 0) {
        keep_owner_known(where.dirFd, where.leaf, st, dir);
      }
    }
    if (rv == UE_OK && S_ISREG(st.st_mode)) {
      flush_ahead_note(&run->flushAhead, where.dirFd, where.leaf,
                       static_cast<uint64_t>(st.st_size));
    }
  }
  return rv;
}

int PlaceAction::ReplaceOver(const ConfinedPath& where, const struct stat& old,
                             const char* newName) {
  newEntryLeft = true;
  int rv = WriteTarget(where.dirFd, newName);
  struct stat st;
  if (rv == UE_OK && fstatat(where.dirFd, newName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    PrimaryLogger().Printf("EXECUTE %s %s: the new entry is gone, err: %d", Word(),
                           target.manifestPath, errno);
    rv = UE_WRITE;
  }
  if (rv == UE_OK) {
    // It arrives with the owner of what it replaces.
    keep_owner_known(where.dirFd, newName, st, old);
    rv = backup_replace_at(&run->backups, where.dirFd, where.leaf, newName, target.targetPath,
                           &madeBackup);
  }
  if (rv != UE_OK) {
    // What is left of it goes now, or in Finish.
    if (remove_new_entry_at(where.dirFd, newName) >= 0) newEntryLeft = false;
    return rv;
  }
  newEntryLeft = false;
  extracted = true;
  wroteTarget = true;
  writtenDevice = st.st_dev;
  writtenInode = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    flush_ahead_note(&run->flushAhead, where.dirFd, where.leaf, static_cast<uint64_t>(st.st_size));
  }
  return UE_OK;
}

int AddAction::WriteTarget(int dirFd, const char* leaf) {
  int rv = run->package.ExtractToFileAt(target.manifestPath, dirFd, leaf, true);
  LogExtractFailure(run, "EXECUTE ADD", target.manifestPath, rv);
  return rv;
}

int PlaceAction::Finish(int status) {
  PrimaryLogger().Printf("FINISH %s %s", Word(), target.manifestPath);
  // A committed entry without a backup has nothing left to finish: no walk for it either, which
  // for an update of thousands of new files is most of this pass.
  if (run->paths.staged || (status == UE_OK && !madeBackup)) return UE_OK;
  if (status == UE_OK) return FinishBackup(target, Word(), status);
  // An Execute that never ran, or stopped before it changed anything, leaves nothing to undo.
  if (!wroteTarget && !madeBackup && createdDirs == 0 && !newEntryLeft) return UE_OK;
  int rv = DropNewEntry(target, Word(), &newEntryLeft);
  if (rv != UE_OK) return rv;

  // Every step below works beside targetPath; none of them may be led out of the base.
  ConfinedPath where;
  rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  // Only the entry this action made goes: anything else standing at the path by now (such as
  // an old file another action has put back) is not this action's to remove. A file or link of
  // its own is left for the backup to be renamed over, so that the path never goes missing.
  struct stat st;
  if (wroteTarget && !where.missing &&
      fstatat(where.dirFd, where.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == writtenDevice && st.st_ino == writtenInode &&
      !(madeBackup && !S_ISDIR(st.st_mode)) &&
      remove_tree_at(where.dirFd, where.leaf, target.targetPath) != 0) {
    PrimaryLogger().Printf("FINISH %s %s: cannot remove the entry it made", Word(),
                           target.manifestPath);
    // The backup cannot come back over it; the record puts it back on the next run.
    return UE_WRITE;
  }
  if (madeBackup) {
    rv = FinishBackup(target, Word(), status);
    if (rv != UE_OK) return rv;
  }
  return RemoveCreatedAncestors(target.targetPath, createdDirs);
}

ActionTouch PlaceAction::Touches(const char** path) const {
  *path = target.targetPath;
  return ActionTouch::kFile;
}

AddIfAction::~AddIfAction() { delete[] conditionPath; }

int AddIfAction::Parse(char* rest) {
  int rv = ParseConditionPath(run, &rest, &conditionPath);
  if (rv != UE_OK) return rv;
  return AddAction::Parse(rest);
}

int AddIfAction::Prepare() {
  // Decided here, before any action has changed anything, so earlier lines cannot sway it.
  bool runs = false;
  int rv = SettleCondition(run, &conditionPath, true, &runs);
  if (rv != UE_OK || !runs) return rv;
  return AddAction::Prepare();
}

int AddIfAction::Execute() {
  if (!conditionPath) return UE_OK;
  return AddAction::Execute();
}

int AddIfAction::Finish(int status) {
  if (!conditionPath) return UE_OK;
  return AddAction::Finish(status);
}

ActionTouch AddIfAction::Touches(const char** path) const {
  if (!conditionPath) return ActionTouch::kNothing;
  return AddAction::Touches(path);
}

int AddIfNotAction::Prepare() {
  bool runs = false;
  int rv = SettleCondition(run, &conditionPath, false, &runs);
  if (rv != UE_OK || !runs) return rv;
  return AddAction::Prepare();
}
