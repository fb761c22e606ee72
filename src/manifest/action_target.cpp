/*
 * Holds the path handling and helper steps that the concrete actions share. A target is filled at
 * parse time with a relative path for logs and archive lookups and an absolute one for file work.
 * Conditional actions first read a second path, which is settled during Prepare. Later passes go
 * back to the target through a confined walk before they touch a backup or a half-made entry, so
 * the run must be set before any walk. Failures come back as result codes for the action to pass
 * on.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "archive/package_reader.h"
#include "common/names.h"
#include "common/result.h"
#include "common/tokenizer.h"
#include "log/update_log.h"
#include "manifest/action_parse.h"
#include "manifest/actions.h"
#include "manifest/manifest.h"
#include "manifest/run.h"

ActionTarget::~ActionTarget() {
  delete[] manifestPath;
  delete[] targetPath;
}

// Both new strings are built before the old ones are freed, so a failure leaves the target's
// earlier paths intact.
int ActionTarget::Fill(const char* validPath) {
  std::unique_ptr<char[]> relative(new (std::nothrow) char[kMaxPath]());
  if (!relative) return UE_MEMORY;
  // check_path has bounded the length below kMaxPath.
  memcpy(relative.get(), validPath, strlen(validPath) + 1);
  char* absolute = MakeInstallPath(run, validPath);
  if (!absolute) return UE_PARSE;
  delete[] manifestPath;
  delete[] targetPath;
  manifestPath = relative.release();
  targetPath = absolute;
  return UE_OK;
}

// The run is stored first because Fill needs it to build the absolute path.
int ActionTarget::Parse(const UpdateRun* owner, char** cursor, bool isDirectory) {
  run = owner;
  const char* path = get_valid_path(cursor, isDirectory);
  if (!path) return UE_PARSE;
  return Fill(path);
}

int ActionTarget::Assign(const UpdateRun* owner, char* path, bool isDirectory) {
  run = owner;
  int rv = check_path(path, isDirectory);
  if (rv != UE_OK) return rv;
  return Fill(path);
}

// Walks share the cache in run->dirs, so a step that replaces a directory must drop it from there,
// as PlaceAction::Execute does with confine_forget.
int ActionTarget::Confine(unsigned flags, ConfinedPath* out) const {
  return confine_path_cached(&run->dirs, run->BaseDir(), targetPath, flags, linkComponents, out);
}

int FinishBackup(const ActionTarget& target, const char* word, int status) {
  // Every step works beside targetPath; none of them may be led out of the base.
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  // When the walk fails the backup is left untouched, and the walk's code is logged and returned
  // in place of the step's.
  if (rv == UE_OK) {
    rv = status == UE_OK ? backup_delete(target.targetPath)
                         : backup_restore(target.targetPath, target.manifestPath);
  }
  if (rv != UE_OK) {
    PrimaryLogger().Printf("FINISH %s %s: cannot %s the backup, code %d", word,
                           target.manifestPath, status == UE_OK ? "delete" : "put back", rv);
  }
  return rv;
}

// Success returns silently, so callers can pass each extraction result without testing it first.
void LogExtractFailure(UpdateRun* run, const char* operation, const char* entry, int rv) {
  PackageReader& package = run->package;
  const char* reason;
  switch (rv) {
    case UE_OK:
      return;
    case UE_READ:
      // One code covers several causes, told apart by elimination: the entry is looked up only
      // once an archive is known to be open and valid.
      if (!package.archive) {
        reason = "no archive is open";
      } else if (!package.IsArchive()) {
        reason = "the file is not an update archive";
      } else if (!upk_find_entry(package.archive, entry)) {
        reason = "the archive holds no such entry";
      } else {
        reason = "its data cannot be read: the archive ends inside it";
      }
      break;
    case UE_XZ_DECODE:
      reason = "its XZ data is corrupt, cut short, fails its check or is of an unsupported kind";
      break;
    case UE_EMPTY_ENTRY:
      reason = "it is empty: an entry holds at least one XZ stream";
      break;
    case UE_WRITE:
      reason = "the destination cannot be created";
      break;
    case UE_EXTRACT_WRITE:
      reason = "writing the decoded data failed (is the disk full?)";
      break;
    case UE_ARCHIVE_MEMORY:
      reason = "no memory for the extraction buffers";
      break;
    default:
      PrimaryLogger().Printf("%s: entry %s: extraction failed with code %d", operation, entry, rv);
      return;
  }
  PrimaryLogger().Printf("%s: entry %s: %s", operation, entry, reason);
}

// The token is thrown away; the call only moves the cursor past the text between two quoted
// arguments.
int SkipArgumentSeparator(char** cursor) {
  return NextToken("\"", cursor) ? UE_OK : UE_PARSE;
}

// On success the cursor is left at the next argument, which AddIfAction::Parse hands to
// AddAction::Parse. The old condition is replaced only after every check has passed.
int ParseConditionPath(const UpdateRun* run, char** cursor, char** conditionPath) {
  const char* path = get_valid_path(cursor, false);
  if (!path) return UE_PARSE;
  std::unique_ptr<char[]> absolute(MakeInstallPath(run, path));
  if (!absolute) return UE_PARSE;
  if (SkipArgumentSeparator(cursor) != UE_OK) return UE_PARSE;
  delete[] *conditionPath;
  *conditionPath = absolute.release();
  return UE_OK;
}

int SettleCondition(const UpdateRun* run, char** conditionPath, bool runWhenPresent, bool* runs) {
  // Resolved like a target, its own last link included: only a condition inside the base may
  // be looked at, and a link to nothing makes it absent, as for access().
  ConfinedPath where;
  int rv = confine_path_cached(&run->dirs, run->BaseDir(), *conditionPath, kConfineFollowLast, -1,
                               &where);
  if (rv != UE_OK) return rv;
  struct stat st;
  // Any kind of entry counts as present, a directory included, and a failed status call counts as
  // absent. With runWhenPresent false, an absent path gives false == false, so the action runs.
  bool present = !where.missing && fstatat(where.dirFd, where.leaf, &st, 0) == 0;
  *runs = present == runWhenPresent;
  // The null pointer is what tells the later passes to do nothing.
  if (!*runs) {
    delete[] *conditionPath;
    *conditionPath = nullptr;
  }
  return UE_OK;
}

bool ReadyNewEntry(int dirFd, const char* leaf, char (&name)[kMaxPath], const char* shown) {
  if (!new_entry_name(name, leaf)) return false;
  // Only a run of the applier makes an entry of this name: one standing there is what an
  // interrupted run left.
  int rv = remove_new_entry_at(dirFd, name);
  // Zero means the name is now free; on false, PlaceAction::Execute takes the old entry aside
  // before writing.
  if (rv == 0) return true;
  PrimaryLogger().Printf("%s%s: %s; the entry is replaced without it", shown, kNewSuffix,
                         rv > 0 ? "something else stands there" : "cannot remove it");
  return false;
}

int DropNewEntry(const ActionTarget& target, const char* word, bool* left) {
  if (!*left) return UE_OK;
  ConfinedPath where;
  int rv = target.Confine(0, &where);
  if (rv != UE_OK) return rv;
  char name[kMaxPath];
  // A missing directory or a name that does not fit means no new entry can be there. A positive
  // result is something other than a file or link, which is left standing and counts as done.
  if (where.missing || !new_entry_name(name, where.leaf) ||
      remove_new_entry_at(where.dirFd, name) >= 0) {
    *left = false;
    return UE_OK;
  }
  PrimaryLogger().Printf("FINISH %s %s: cannot remove %s%s, err: %d", word, target.manifestPath,
                         target.manifestPath, kNewSuffix, errno);
  return UE_WRITE;
}
