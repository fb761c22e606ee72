// The concrete steps of an update: removing files, links and directories, adding files from
// the archive, making links and directories, changing modes, and patching installed files.
// Every action keeps what it needs to roll its own step back in Finish when the run fails.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include "common/globals.h"
#include "fileops/fileops.h"
#include "manifest/action.h"
#include "patch/patch.h"

// Paths shared by the actions that name one target. Both arrays are owned and released with
// delete[]; manifestPath is a kMaxPath-byte buffer holding the relative path as the manifest
// writes it (a directory without its trailing "/"), targetPath the absolute path.
struct ActionTarget {
  char* manifestPath = nullptr;
  char* targetPath = nullptr;

  ActionTarget() = default;
  ActionTarget(const ActionTarget&) = delete;
  ActionTarget& operator=(const ActionTarget&) = delete;
  ~ActionTarget();

  // Reads one path argument from *cursor through get_valid_path and fills both fields.
  // UE_OK, UE_PARSE (the broken rule logged) or UE_MEMORY.
  [[nodiscard]] int Parse(const UpdateRun* owner, char** cursor, bool isDirectory);
  // The same for a path that is already at hand (changed in place by check_path).
  [[nodiscard]] int Assign(const UpdateRun* owner, char* path, bool isDirectory);
  // Walks targetPath beneath the base directory with confine_path and `flags`, following links
  // in the first linkComponents components only. UE_OK or confine_path's failure (logged).
  [[nodiscard]] int Confine(unsigned flags, ConfinedPath* out) const;

  // -1: links inside the base are followed anywhere on the path. An "rmrfdir" entry sets the
  // number of components above its tree, so that nothing inside the tree is followed.
  int linkComponents = -1;
  // The entry comes from the expansion of a removed tree: nothing in it is followed.
  bool InTree() const { return linkComponents >= 0; }
  // The owning action's run; set when the action is parsed.
  const UpdateRun* run = nullptr;

 private:
  [[nodiscard]] int Fill(const char* validPath);
};

// Ends the backup an action made of `target` in this run: deleted when `status` is 0, put back
// otherwise, beside the target reached by a confined walk. UE_OK, or the failing step's code
// (logged with the action's `word`).
[[nodiscard]] int FinishBackup(const ActionTarget& target, const char* word, int status);

// The name "<leaf>.kiv-new" in the directory `dirFd` that a new entry is made under before it
// is renamed over `leaf`, into `name`, with a leftover of an interrupted run removed. False
// when the name does not fit, or a directory or anything but a file or link stands there (the
// caller then replaces the entry the way it did before); logged with `shown`.
[[nodiscard]] bool ReadyNewEntry(int dirFd, const char* leaf, char (&name)[kMaxPath],
                                 const char* shown);
// Removes the new entry of `target` ("<leaf>.kiv-new" beside it) that a failed step left, when
// *left; clears *left once nothing is left. UE_OK, or UE_WRITE (logged with `word`).
[[nodiscard]] int DropNewEntry(const ActionTarget& target, const char* word, bool* left);

// Removes one file. In an ordinary update the file is moved to its backup name in Execute and
// the backup deleted (status 0) or put back (otherwise) in Finish; in a staged update it is
// deleted in Execute. A target missing at Prepare makes every step a silent no-op of weight 0.
// An entry of a removed tree is judged as itself: a link there (to a directory, or dangling) is
// removed as a link. Prepare: UE_READ (status unreadable), UE_NOT_A_FILE, UE_FILE_NOT_WRITABLE
// (holding directory). Execute: the result of backup_create, or UE_WRITE when a staged removal
// fails. Finish: the result of FinishBackup.
class RemoveFileAction : public Action {
 public:
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  ActionTouch Touches(const char** path) const override;
  const char* Removes(bool* directory) const override {
    *directory = false;
    return target.manifestPath;
  }

  ActionTarget target;
  int skipped = 0;
  bool madeBackup = false;  // Execute moved the file aside itself; only then does Finish end it

 protected:
  // The entry at the path counts as itself, a last link never looked through: a link there (to
  // a directory, or dangling) is removed as a link. Always so inside a removed tree.
  bool EntryItself() const { return entryItself || target.InTree(); }
  bool entryItself = false;
};

// Removes the entry itself at a path: a regular file or a symbolic link of any kind (dangling,
// to a directory, leading anywhere), never followed. A missing path is skipped silently; a
// directory there is UE_NOT_A_FILE. Otherwise as RemoveFileAction.
class UnlinkAction : public RemoveFileAction {
 public:
  UnlinkAction() { entryItself = true; }
};

// Removes one empty directory, in Finish and only when the run succeeded; a directory that is
// not empty by then stays (logged, not a failure). A missing directory is skipped silently.
// Prepare: UE_READ (status unreadable), UE_NOT_A_DIRECTORY, UE_DIR_NOT_WRITABLE.
// Execute never fails and changes nothing.
class RemoveDirAction : public Action {
 public:
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  ActionTouch Touches(const char** path) const override;
  const char* Removes(bool* directory) const override {
    *directory = true;
    return target.manifestPath;
  }

  ActionTarget target;
  int skipped = 0;
};

// Puts one new entry at a path: the entry standing there (a file, a link, a directory even with
// things in it; the entry itself, never what a link points to) is kept as its backup in an
// ordinary update or removed whole in a staged one, and missing parent directories are created.
// In place, a file or link that gives way to a file or link is replaced in one rename (see
// ReplaceOver): the path never goes missing.
// On a failed run Finish removes the entry the action made (complete or cut short) and the
// directories it created while they are empty, and puts the old entry back. The subclasses say
// what the new entry is. Prepare only walks the path. Execute: the result of backup_create,
// UE_WRITE (a parent directory, or a staged removal), or the result of WriteTarget.
class PlaceAction : public Action {
 public:
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  ActionTouch Touches(const char** path) const override;

  ActionTarget target;
  bool extracted = false;  // the new entry was made at targetPath completely
  bool madeBackup = false; // Execute moved the old entry aside itself (see backup_take)
  // Execute left an entry of its own at targetPath (complete or cut short), with this identity.
  bool wroteTarget = false;
  dev_t writtenDevice = 0;
  ino_t writtenInode = 0;
  int createdDirs = 0;  // how many of targetPath's nearest ancestors Execute had to create
  bool newEntryLeft = false;  // "<path>.kiv-new" may hold a new entry this action made

  const char* Makes() const override { return target.manifestPath; }

 protected:
  // The keyword in capitals, for the log.
  virtual const char* Word() const = 0;
  // The new entry is a directory (it cannot be renamed over an entry).
  virtual bool MakesDirectory() const { return false; }
  // Execute in place over an entry that is no directory, `old` its status: the new entry is
  // made as `newName` beside it and renamed over it, the old one kept as its backup.
  [[nodiscard]] int ReplaceOver(const ConfinedPath& where, const struct stat& old,
                                const char* newName);
  // Makes the new entry as `leaf` in the directory `dirFd`, where nothing stands now.
  // UE_OK or the failure's code (logged).
  [[nodiscard]] virtual int WriteTarget(int dirFd, const char* leaf) = 0;
};

// Writes one file from the archive entry named by its manifest path.
// WriteTarget: the result of PackageReader::ExtractToFile.
class AddAction : public PlaceAction {
 public:
  [[nodiscard]] int Parse(char* rest) override;
  const char* ExecuteEntry() const override { return target.manifestPath; }

 protected:
  const char* Word() const override { return "ADD"; }
  [[nodiscard]] int WriteTarget(int dirFd, const char* leaf) override;
};

// Makes a symbolic link whose target is linkTarget exactly as the manifest gives it: never
// resolved, never checked against the tree. The link is never followed by the update itself.
// WriteTarget: UE_WRITE when the link cannot be made.
class SymlinkAction : public PlaceAction {
 public:
  [[nodiscard]] int Parse(char* rest) override;

  const char* linkTarget = nullptr;  // points into the manifest text

 protected:
  const char* Word() const override { return "SYMLINK"; }
  [[nodiscard]] int WriteTarget(int dirFd, const char* leaf) override;
};

// A mode an action set on an entry that stays in place, so that a failed run can put the old
// one back on exactly that entry.
struct ModeChange {
  bool changed = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t oldMode = 0;  // permission bits before the change
};

// Makes a directory with exactly `mode` (not subject to the umask). A directory standing there
// already stays, with everything in it, and gets the mode (put back on a failed run); anything
// else there is moved aside like an add's old entry. Execute: as PlaceAction, or UE_WRITE when
// the mode cannot be set.
class MkdirAction : public PlaceAction {
 public:
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  ActionTouch Touches(const char** path) const override;

  mode_t mode = 0;
  bool directoryThere = false;  // Prepare found a directory at the path: only its mode changes
  ModeChange change;

 protected:
  const char* Word() const override { return "MKDIR"; }
  bool MakesDirectory() const override { return true; }
  [[nodiscard]] int WriteTarget(int dirFd, const char* leaf) override;
};

// Gives an existing regular file exactly `mode`; the content stays. The entry itself counts,
// never what a last link points to. Prepare: UE_MODE_TARGET when the path is missing or not a
// regular file (a link there included), UE_READ when its status cannot be read. Execute: the
// same, or UE_WRITE when the mode cannot be set. Finish puts the old mode back on a failed run.
class ChmodAction : public Action {
 public:
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  ActionTouch Touches(const char** path) const override;

  const char* Makes() const override { return target.manifestPath; }

  ActionTarget target;
  mode_t mode = 0;
  ModeChange change;
};

// An add that runs only when conditionPath exists when the run is prepared. conditionPath
// (owned, delete[]) is released and set to null by Prepare when the action is not to run;
// from then on every step is a silent no-op that still weighs 1.
class AddIfAction : public AddAction {
 public:
  ~AddIfAction() override;
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  ActionTouch Touches(const char** path) const override;
  const char* Makes() const override { return nullptr; }

  char* conditionPath = nullptr;
};

// An add that runs only when conditionPath does not exist when the run is prepared.
class AddIfNotAction : public AddIfAction {
 public:
  [[nodiscard]] int Prepare() override;
};

// Rebuilds one installed file with a patch from the archive. Prepare extracts the patch into the
// scratch file "<working dir>/updating/<patchNumber>.patch" and closes it (no descriptor is held
// between the passes, however many patches a run has); Execute checks the installed file
// against the patch's source length and CRC and writes the new version with the old mode; in
// an ordinary update beside it as "<path>.kiv-new", renamed over it once complete with the
// installed file kept as its backup (or, where that name cannot be had, after moving the
// installed file to its backup); Finish deletes or restores the backup.
// Prepare: UE_WRITE (scratch file), or the result of PackageReader::ExtractToStream.
// Execute: the results of ReadPatchHeader, LoadSourceFile, backup_create and ApplyPatch;
// UE_READ when the installed file or the scratch file cannot be opened or examined;
// UE_NOT_REGULAR_FILE when the installed file is not a regular file (a FIFO is never opened
// for reading); UE_PATCH_CREATE when the new file cannot be created with the old permissions.
class PatchAction : public Action {
 public:
  ~PatchAction() override;
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  const char* PrepareEntry() const override { return patchEntry; }
  ActionTouch Touches(const char** path) const override;
  // The first half of Execute, which only reads: checks the extracted patch's header, walks to
  // the installed file (`source`, a last link followed) and loads it into sourceData, verified
  // against the patch's source length and CRC; `sourceStat` receives its status. UE_READ (no
  // patch extracted, or the installed file cannot be opened or examined), UE_NOT_REGULAR_FILE,
  // UE_PATH_ESCAPE, or the results of ReadPatchHeader and LoadSourceFile.
  [[nodiscard]] int LoadSource(ConfinedPath* source, struct stat* sourceStat);

  const char* patchEntry = nullptr;  // archive entry of the patch; points into the manifest text
  ActionTarget target;
  int patchNumber = -1;
  PatchHeader header = {};
  unsigned char* sourceData = nullptr;    // the installed file while Execute runs; free()
  char patchFilePath[kMaxPath] = {};      // empty while no scratch file belongs to the action
  FILE* patchStream = nullptr;            // the scratch file, open only while a pass uses it
  bool madeBackup = false;                // Execute kept the installed file as its backup
  bool newEntryLeft = false;              // "<path>.kiv-new" may hold the unfinished new file

  const char* Makes() const override { return target.manifestPath; }
};

// A patch that runs only when conditionPath exists when the run is prepared; otherwise it takes
// no scratch number and stays silent in every pass.
class PatchIfAction : public PatchAction {
 public:
  ~PatchIfAction() override;
  [[nodiscard]] int Parse(char* rest) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  [[nodiscard]] int Finish(int status) override;
  ActionTouch Touches(const char** path) const override;
  const char* Makes() const override { return nullptr; }

  char* conditionPath = nullptr;
};
