// The installation's lock and the recovery record of an in-place run. The lock keeps a second
// run off an installation while one is at work; the record, written and made durable before
// the first change, lets the next run undo (or finish) a run that a kill or a power cut stopped.
#pragma once

#include <string>

// Name of the record inside the installation directory. It exists only while an in-place run
// is at work (or was stopped there), and never after a run that finished.
constexpr char kJournalName[] = ".kiv-update-journal";

// Takes the exclusive advisory lock (flock) of the directory `installDir` itself, without
// waiting, and keeps it until the process ends or execs; the kernel drops it when the process
// dies, so a killed run never blocks the next. Returns UE_OK (also when the directory does not
// exist or cannot be opened: there is nothing to guard then), or UE_INSTALL_BUSY when another
// process holds the lock. Logs nothing.
[[nodiscard]] int install_lock(const char* installDir);

// Turns the record on for the rest of the process: only an in-place run writes one. While it
// is off, journal_begin, journal_commit and journal_end do nothing and return UE_OK.
void journal_enable(bool enabled);

// What one run is about to change, gathered before the record is written. Paths are absolute
// and lie below gInstallDir.
struct RunPlan {
  std::string entries;  // the entry lines of the record, in action order
  bool refused = false; // a path did not lie below the installation or did not fit
};

// Records that the run may move `path` aside or create it: when it exists now, its identity
// (so that only the backup this run makes of it is ever put back); when not, that it and each
// of its missing ancestors below the installation were absent (so that whatever the run leaves
// there is removed again).
void journal_plan_file(RunPlan* plan, const char* path);
// Records a directory that the run removes when it commits.
void journal_plan_rmdir(RunPlan* plan, const char* path);

// Writes the record with `plan` (one write), and makes it durable (one sync of the file and
// one of the installation directory) before the caller's first change. UE_OK, or UE_WRITE
// (logged) when it cannot be written or synced, or the plan was refused: nothing may change.
[[nodiscard]] int journal_begin(const RunPlan& plan);

// Called once every change of the run is made: syncs the installation's file system (so every
// new file is on disk before any backup goes), then marks the record committed and syncs it.
// From then on a stopped run is finished, not undone. UE_OK, or UE_WRITE (logged).
[[nodiscard]] int journal_commit();

// Called when the run is over (after its final status): syncs the installation's file system
// so that the roll-back or the removal of the backups is on disk, then removes the record.
void journal_end();

// Looks for the record of an interrupted run in `installDir` and, when there is one, logs that
// it found it (and when that run started), puts the installation back exactly as it was before
// that run (every backup the run made put back, everything it created removed) or, when the
// run had committed, finishes it (its backups deleted, its directories removed), logs each
// step, syncs, and removes the record. *appliedThisUpdate is set when the finished run had
// applied the very archive "<gPatchDir>/update.upk" (same file, same size and time), so the
// caller's own update is already in place. UE_OK (also when there is no record), or
// UE_RECOVERY (logged) when the record cannot be read or a step fails; the record then stays
// for the next run.
[[nodiscard]] int journal_recover(const char* installDir, bool* appliedThisUpdate);
