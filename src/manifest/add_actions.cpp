#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "common/globals.h"
#include "common/result.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/action_parse.h"
#include "manifest/actions.h"

namespace {

// Directories created by the add actions of this run for their targets. Several adds may share
// a new directory, and only the last of them to be rolled back finds it empty, so every add
// rolled back retries all of them. Worker thread only.
std::vector<std::string> gCreatedDirs;

// Records the nearest ancestors of `path` that are missing: exactly the directories
// ensure_parent_dir is about to create.
void RecordMissingAncestors(const char* path) {
  std::string dir = path;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    dir.resize(slash);
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) return;
    gCreatedDirs.push_back(dir);
  }
}

// Removes every recorded directory that is empty by now, deepest first. Those still holding
// something stay recorded for the adds rolled back after this one.
void RemoveEmptyCreatedDirs() {
  std::sort(gCreatedDirs.begin(), gCreatedDirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> kept;
  for (const std::string& dir : gCreatedDirs) {
    // A directory that is already gone is passed over: ensure_parent_dir may have stopped
    // before making it, or another add removed it.
    if (rmdir(dir.c_str()) != 0 && errno != ENOENT) kept.push_back(dir);
  }
  gCreatedDirs.swap(kept);
}

}  // namespace

int AddAction::Parse(char* rest) { return target.Parse(&rest, false); }

int AddAction::Prepare() {
  PrimaryLogger().Printf("PREPARE ADD %s", target.manifestPath);
  return UE_OK;
}

int AddAction::Execute() {
  PrimaryLogger().Printf("EXECUTE ADD %s", target.manifestPath);

  // lstat, not access: a dangling link in the way is moved aside like any other old entry
  // instead of being written through to wherever it points.
  int rv;
  struct stat st;
  if (lstat(target.targetPath, &st) == 0) {
    rv = gStagedUpdate ? ensure_remove(target.targetPath) : backup_create(target.targetPath);
  } else {
    // Whatever this action brings into being must go again if the run fails: the file (even
    // one extracted only part-way) and the directories made for it. A failed staged update
    // discards the whole working directory instead.
    if (!gStagedUpdate) RecordMissingAncestors(target.targetPath);
    rv = ensure_parent_dir(target.targetPath);
  }
  if (rv != UE_OK) return rv;

  rv = gPackage.ExtractToFile(target.manifestPath, target.targetPath);
  if (rv == UE_OK) extracted = true;
  // Whatever stands at targetPath now, complete or cut short, was written by this action: the
  // old entry is gone or moved aside. Its identity lets Finish remove exactly that file.
  if (lstat(target.targetPath, &st) == 0) {
    wroteTarget = true;
    writtenDevice = st.st_dev;
    writtenInode = st.st_ino;
  }
  return rv;
}

void AddAction::Finish(int status) {
  PrimaryLogger().Printf("FINISH ADD %s", target.manifestPath);
  if (gStagedUpdate) return;
  if (status == UE_OK) {
    gCreatedDirs.clear();  // they belong to the installation now
    (void)backup_delete(target.targetPath);
    return;
  }

  // Only the file this action wrote goes: anything else standing at the path by now (such as
  // an old file another action has put back) is not this action's to remove.
  struct stat st;
  if (wroteTarget && lstat(target.targetPath, &st) == 0 && st.st_dev == writtenDevice &&
      st.st_ino == writtenInode) {
    (void)ensure_remove(target.targetPath);
  }
  (void)backup_restore(target.targetPath, target.manifestPath);
  RemoveEmptyCreatedDirs();
}

AddIfAction::~AddIfAction() { delete[] conditionPath; }

int AddIfAction::Parse(char* rest) {
  int rv = ParseConditionPath(&rest, &conditionPath);
  if (rv != UE_OK) return rv;
  return AddAction::Parse(rest);
}

int AddIfAction::Prepare() {
  // Decided here, before any action has changed anything, so earlier lines cannot sway it.
  if (!ConditionHolds(&conditionPath, true)) return UE_OK;
  return AddAction::Prepare();
}

int AddIfAction::Execute() {
  if (!conditionPath) return UE_OK;
  return AddAction::Execute();
}

void AddIfAction::Finish(int status) {
  if (!conditionPath) return;
  AddAction::Finish(status);
}

int AddIfNotAction::Prepare() {
  if (!ConditionHolds(&conditionPath, false)) return UE_OK;
  return AddAction::Prepare();
}
