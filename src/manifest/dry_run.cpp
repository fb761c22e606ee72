/*
 * Walks a parsed manifest and reports, action by action, what an update would do. DryRunPrepare
 * drives it: Describe records the words and paths, the action's own Prepare runs, then Skipped,
 * CheckExecute and Detail read the state Prepare left behind, and the visitor gets the result.
 * That order matters because Prepare changes fields the description needs. The ReadArchive
 * functions stand apart from this pass: they decode single archive entries into strings, and the
 * manifest and file list readers both go through ReadArchiveText.
 */
#include "manifest/dry_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/package_reader.h"
#include "common/names.h"
#include "common/result.h"
#include "manifest/actions.h"
#include "manifest/file_list.h"
#include "manifest/manifest.h"
#include "manifest/run.h"

namespace {

// Describes `action` before its Prepare runs: Prepare releases a condition that does not hold.
// `condition` receives the condition's manifest path.
PlannedStep Describe(Action* action, std::string* condition) {
  // The defaults already describe a plain add, so the add branch below fills in only the path, and
  // an action matching no branch is reported as an add with an empty path.
  PlannedStep step = {"add", "add", "", nullptr, false, UE_OK, nullptr};
  const char* conditionPath = nullptr;
  if (auto* link = dynamic_cast<SymlinkAction*>(action)) {
    step.verb = "link";
    step.keyword = "symlink";
    step.path = link->target.manifestPath;
  } else if (auto* mkdir = dynamic_cast<MkdirAction*>(action)) {
    step.verb = step.keyword = "mkdir";
    step.path = mkdir->target.manifestPath;
  } else if (auto* chmod = dynamic_cast<ChmodAction*>(action)) {
    step.verb = step.keyword = "chmod";
    step.path = chmod->target.manifestPath;
  } else if (auto* unlink = dynamic_cast<UnlinkAction*>(action)) {
    step.verb = step.keyword = "unlink";
    step.path = unlink->target.manifestPath;
  } else if (auto* patch = dynamic_cast<PatchAction*>(action)) {
    step.verb = step.keyword = "patch";
    step.path = patch->target.manifestPath;
    // A conditional patch is also a PatchAction, so it is told apart inside this branch; the verb
    // stays "patch" and only the keyword changes.
    if (auto* patchIf = dynamic_cast<PatchIfAction*>(action)) {
      step.keyword = "patch-if";
      conditionPath = patchIf->conditionPath;
    }
  } else if (auto* add = dynamic_cast<AddAction*>(action)) {
    step.path = add->target.manifestPath;
    if (auto* addIf = dynamic_cast<AddIfAction*>(action)) {
      step.keyword = dynamic_cast<AddIfNotAction*>(action) ? "add-if-not" : "add-if";
      conditionPath = addIf->conditionPath;
    }
  } else if (auto* remove = dynamic_cast<RemoveFileAction*>(action)) {
    step.verb = step.keyword = "remove";
    step.path = remove->target.manifestPath;
  } else if (auto* rmdir = dynamic_cast<RemoveDirAction*>(action)) {
    step.verb = step.keyword = "rmdir";
    step.path = rmdir->target.manifestPath;
  }
  if (conditionPath) {
    *condition = StripInstallPrefix(action->run, conditionPath);
    // Points into the caller's string, which must therefore outlive the step and stay unmodified
    // while the step is in use.
    step.condition = condition->c_str();
  }
  return step;
}

// What stands at `target` now, the entry itself: "" when nothing does, else " a file",
// " a directory", " a link -> <target>" or " something else". *st receives its status.
std::string PresentEntry(const ActionTarget& target, struct stat* st) {
  ConfinedPath where;
  if (target.Confine(0, &where) != UE_OK || where.missing ||
      fstatat(where.dirFd, where.leaf, st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gives callers a defined mode to look at when there is no entry: Detail passes the mode on
    // without testing the returned text in the chmod case.
    st->st_mode = 0;
    return "";
  }
  if (S_ISREG(st->st_mode)) return " a file";
  if (S_ISDIR(st->st_mode)) return " a directory";
  if (!S_ISLNK(st->st_mode)) return " something else";
  char text[kMaxPath];
  // readlinkat does not terminate the text, so one byte is held back for the terminator. A failed
  // read leaves the target blank instead of using a negative index.
  ssize_t len = readlinkat(where.dirFd, where.leaf, text, sizeof(text) - 1);
  text[len < 0 ? 0 : len] = '\0';
  return std::string(" a link -> ") + text;
}

// Drops the file type bits, so a full st_mode can be passed in: 0100644 becomes "0644".
std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// After Prepare: the words for the steps of the newer lines, present state beside new state.
std::string Detail(Action* action) {
  struct stat st;
  if (auto* link = dynamic_cast<SymlinkAction*>(action)) {
    std::string now = PresentEntry(link->target, &st);
    // The prefix is 11 characters long. Cutting it turns " a link -> c" into " -> c", which the
    // line below joins to "now" as "(now -> c)"; another kind of entry reads "(now a file)".
    if (now.rfind(" a link -> ", 0) == 0) now = " -> " + now.substr(11);
    return std::string("link ") + link->target.manifestPath + " -> " + link->linkTarget + " (" +
           (now.empty() ? "new" : "now" + now) + ")";
  }
  if (auto* mkdir = dynamic_cast<MkdirAction*>(action)) {
    std::string now = PresentEntry(mkdir->target, &st);
    std::string words = std::string("directory ") + mkdir->target.manifestPath + "/ mode " +
                        Octal(mkdir->mode) + " (";
    if (now.empty()) return words + "created)";
    if (!S_ISDIR(st.st_mode)) return words + "replaces" + now + ")";
    // The type bits are masked off before comparing. With a wanted mode of 0755, a directory at
    // 0755 is "unchanged" and one at 0700 gives "now 0700".
    if ((st.st_mode & 07777) == mkdir->mode) return words + "unchanged)";
    return words + "now " + Octal(st.st_mode) + ")";
  }
  if (auto* chmod = dynamic_cast<ChmodAction*>(action)) {
    // Called only for the status it stores; the returned words are not needed here.
    PresentEntry(chmod->target, &st);
    return std::string("mode of ") + chmod->target.manifestPath + " " + Octal(st.st_mode) +
           " -> " + Octal(chmod->mode);
  }
  if (auto* unlink = dynamic_cast<UnlinkAction*>(action)) {
    return std::string("unlink ") + unlink->target.manifestPath + " (" +
           PresentEntry(unlink->target, &st).substr(1) + ")";
  }
  // An empty text makes DryRunPrepare leave the step's detail null, as for adds, patches and
  // removals.
  return "";
}

// After Prepare: whether the action settled to do nothing.
bool Skipped(Action* action) {
  // A null condition path means the opposite here of what it means in Describe: after Prepare it
  // marks a condition that did not hold. The test is therefore only valid once Prepare has
  // succeeded.
  if (auto* patchIf = dynamic_cast<PatchIfAction*>(action)) return !patchIf->conditionPath;
  if (auto* addIf = dynamic_cast<AddIfAction*>(action)) return !addIf->conditionPath;
  if (auto* remove = dynamic_cast<RemoveFileAction*>(action)) return remove->skipped != 0;
  if (auto* rmdir = dynamic_cast<RemoveDirAction*>(action)) return rmdir->skipped != 0;
  return false;
}

// The checks of Execute that read only, for a step Prepare let through.
int CheckExecute(Action* action) {
  if (auto* patch = dynamic_cast<PatchAction*>(action)) {
    ConfinedPath source;
    struct stat sourceStat;
    int rv = patch->LoadSource(&source, &sourceStat);
    // Only the result of the check is wanted, so the loaded file is released at once, also after a
    // failure, and the pointer is cleared so that the action does not keep a dangling one.
    big_free(patch->sourceData);
    patch->sourceData = nullptr;
    return rv;
  }
  if (auto* add = dynamic_cast<AddAction*>(action)) {
    // Looks the entry up without decoding it, so damaged content is not noticed at this point. A
    // package with no open archive counts as a missing entry.
    const PackageReader& package = action->run->package;
    if (!package.archive || !upk_find_entry(package.archive, add->target.manifestPath))
      return UE_READ;
  }
  return UE_OK;
}

}  // namespace

int DryRunPrepare(ActionSequence& sequence, PlanVisitor visit, void* user) {
  int failures = 0;
  for (Action* action = sequence.firstAction; action; action = action->nextAction) {
    std::string condition;
    // Has to come before Prepare, which may clear the condition path that is copied here.
    PlannedStep step = Describe(action, &condition);
    step.rv = action->Prepare();
    // A failed Prepare is never reported as skipped. A skipped step also bypasses the two stages
    // below, since a patch or add that will not run needs neither its source file nor its archive
    // entry.
    step.skipped = step.rv == UE_OK && Skipped(action);
    if (step.rv == UE_OK && !step.skipped) step.rv = CheckExecute(action);
    std::string detail;
    if (step.rv == UE_OK && !step.skipped) detail = Detail(action);
    if (!detail.empty()) step.detail = detail.c_str();
    if (step.rv != UE_OK) failures++;
    // The condition and detail texts belong to this loop pass, so a visitor that wants them later
    // has to copy them.
    visit(step, user);
  }
  return failures;
}

// Collects the extracted bytes in a growing memory stream. When extraction fails, the text may
// still hold what was written up to then, so callers must go by the return code and not by whether
// the text is empty.
int ReadArchiveText(PackageReader& reader, const char* name, std::string* text) {
  text->clear();
  if (!upk_find_entry(reader.archive, name)) return UE_READ;
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  if (!stream) return UE_MEMORY;
  int rv = reader.ExtractToStream(name, stream);
  // Closing the stream brings buffer and size up to date, so it must come before they are read.
  // The buffer then still has to be freed by hand.
  fclose(stream);
  // Copies by length, so zero bytes inside the entry are kept.
  text->assign(buffer ? buffer : "", size);
  free(buffer);
  return rv;
}

// Tries the newer name first and moves on if it is absent or fails to extract. If both attempts
// fail, the code and entry name of the last entry found are returned; if only the newer exists and
// fails, its own code is returned.
int ReadArchiveManifest(PackageReader& reader, std::string* text, const char** entryName) {
  static constexpr const char* kManifestNames[] = {kManifestEntry, kOldManifestEntry};
  int rv = UE_READ;
  *entryName = nullptr;
  for (const char* name : kManifestNames) {
    if (!upk_find_entry(reader.archive, name)) continue;
    *entryName = name;
    rv = ReadArchiveText(reader, name, text);
    // The updater falls back to the older name only when the newer cannot be extracted.
    if (rv == UE_OK) return UE_OK;
  }
  return rv;
}

int ReadArchiveFileList(PackageReader& reader, std::string* text) {
  int rv = ReadArchiveText(reader, kFileListEntry, text);
  // A list of exactly kFileListMax bytes is still accepted. The limit is applied after decoding,
  // to the finished text.
  if (rv == UE_OK && text->size() > kFileListMax) rv = UE_XZ_SIZE;
  // Removes partial or oversized text, so a caller never sees content alongside an error.
  if (rv != UE_OK) text->clear();
  return rv;
}
