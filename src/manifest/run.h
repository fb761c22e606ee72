// One update run: everything the passes and the actions of one run need, held in one object
// that the driver builds from its command line (and a dry run builds for itself).
// Nothing a run needs lives at namespace scope; only the progress the window polls does.
#pragma once

#include <cerrno>
#include <cstdio>

#include "archive/package_reader.h"
#include "common/globals.h"
#include "fileops/fileops.h"
#include "fileops/flush_ahead.h"
#include "log/update_log.h"
#include "recovery/recovery.h"

struct UpdateRun {
  RunPaths paths;           // directories and mode
  PackageReader package;    // the update archive, open while the passes run
  RecoveryJournal journal;  // the installation's lock and the recovery record
  RunBackups backups;       // the backups this run has made
  FlushAhead flushAhead;    // head-start syncs of the Execute pass
  // The directories the run's walks have proved inside its base, kept open for the next path
  // in the same place. Every walk of the run may fill it, also one asked for through a const run.
  mutable ConfineCache dirs;
  UpdateLogger* log = nullptr;  // where the run's lines go (the process's update log)
  int patchCounter = 0;     // number of the next scratch patch file, taken in Prepare order
  bool updateOk = false;    // the update is in place: a successful Finish pass (or recovery)
  bool finishIncomplete = false;  // a Finish step failed: a roll-back or clean-up is left undone
  bool statusWritten = false;     // the final status is in the status file
  // What the closing line of a failed run names besides the code: the file the failure is
  // about (a manifest path, or a full path), and what about it when the code does not say.
  char failedPath[kMaxPath] = {};
  char failedReason[96] = {};
  // "<program>.keys", resolved when the run starts: recovery may put back the program file of
  // an interrupted update of the program itself, and the file that runs then is no longer at
  // its path. Empty until resolved; keysPathFailed when the program's path was not usable then.
  char trustedKeysPath[kMaxPath] = {};
  bool keysPathFailed = false;

  UpdateRun() {
    journal.paths = &paths;
    log = &PrimaryLogger();
  }
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  const char* BaseDir() const { return paths.BaseDir(); }
  // Records the file a failure is about, and why (`reason` may be null), for the closing line.
  void NoteFailure(const char* path, const char* reason) {
    snprintf(failedPath, sizeof(failedPath), "%s", path);
    snprintf(failedReason, sizeof(failedReason), "%s", reason ? reason : "");
  }
  // Records that `path` (null when no one file is to blame) could not be written, the failing
  // call having set `error`: a full disk or a spent quota is said in kNoSpaceReason. A failure
  // noted before is the one the closing line tells, and stays.
  void NoteWriteFailure(const char* path, int error) {
    if (failedPath[0] || failedReason[0]) return;
    NoteFailure(path ? path : "", error == ENOSPC || error == EDQUOT ? kNoSpaceReason : nullptr);
  }
  // What the closing line says of a failure that NoteWriteFailure found was a full disk, in
  // place of the text of its code.
  static constexpr char kNoSpaceReason[] = "no space left on the device";
};
