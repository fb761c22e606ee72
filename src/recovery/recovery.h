// Recovery of in-place runs: the installation's lock, the recovery record that lets the next
// run undo (or finish) a run that a kill, a power cut or a failing disk stopped, and the
// record of the backups one run has made.
// It sits between the stateless file-system primitives and the actions; its state lives in
// the run object, never at namespace scope.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <set>
#include <string>

#include "common/globals.h"
#include "fileops/fileops.h"

// ---- Lock and record ----

// The recovery state of one run. The lock is held from install_lock until the process ends or
// execs; the record is open from journal_begin to journal_end.
struct RecoveryJournal {
  const RunPaths* paths = nullptr;  // the run's directories; set by whoever builds the run
  bool enabled = false;  // only an in-place run writes a record
  time_t started = 0;
  int lockFd = -1;       // the installation directory, locked for the life of the process
  int fd = -1;           // the record, open from journal_begin to journal_end
  int replaceFd = -1;    // the record of a replace request, locked while this process lives
  off_t length = 0;      // its length before the commit line
  bool committed = false;
  char path[kMaxPath] = {};

  RecoveryJournal() = default;
  RecoveryJournal(const RecoveryJournal&) = delete;
  RecoveryJournal& operator=(const RecoveryJournal&) = delete;
  ~RecoveryJournal();  // closes the record (it stays on disk) and drops the lock
};

// Takes the exclusive advisory lock (flock) of the directory `installDir` itself, without
// waiting, and keeps it in `journal` until the process ends or execs (or the journal goes);
// the kernel drops it when the process dies, so a killed run never blocks the next. While the
// record of a replace request "<installDir>.kiv-replace" exists, its lock is taken too: during
// the swap the installation's name leads to no directory, or to another one than the one
// locked. Returns UE_OK (also when the directory does not exist or cannot be opened: there is
// nothing to guard then), or UE_INSTALL_BUSY when another process holds either lock. Logs
// nothing.
[[nodiscard]] int install_lock(RecoveryJournal* journal, const char* installDir);

// Turns the record on for this run: only an in-place run writes one. While it is off,
// journal_begin, journal_commit and journal_end do nothing and return UE_OK.
void journal_enable(RecoveryJournal* journal, bool enabled);

// What one run is about to change, gathered before the record is written. Paths are absolute
// and lie below the installation.
struct RunPlan {
  std::string entries;  // the entry lines of the record, in action order
  bool refused = false; // a path did not lie below the installation or did not fit
  bool modes = false;   // an entry line names a mode change (only a newer format has them)
  ConfineCache* dirs = nullptr;  // the run's proved directories, for the walks of the plan
};

// Records that the run may move `path` aside or create it, by the entry it really names (links
// on the way that stay inside the installation resolved, as the actions' walk resolves them;
// a path that leads out of it, or to the installation itself, refuses the plan): when it
// exists now, its identity
// (so that only the backup this run makes of it is ever put back); when not, that it and each
// of its missing ancestors below the installation were absent (so that whatever the run leaves
// there is removed again).
void journal_plan_file(const RecoveryJournal& journal, RunPlan* plan, const char* path);
// Records a directory that the run removes when it commits.
void journal_plan_rmdir(const RecoveryJournal& journal, RunPlan* plan, const char* path);
// Records that the run may change the mode of the entry at `path`, which stays in place: its
// identity and present permission bits, so that an undone run gives exactly that entry its old
// mode back. Nothing when nothing (or a link) stands there. All three do nothing while the
// record is off.
void journal_plan_mode(const RecoveryJournal& journal, RunPlan* plan, const char* path);

// Writes the record with `plan` (one write), and makes it durable (one sync of the file and
// one of the installation directory) before the caller's first change. UE_OK, or UE_WRITE
// (logged) when it cannot be written or synced, or the plan was refused: nothing may change.
[[nodiscard]] int journal_begin(RecoveryJournal* journal, const RunPlan& plan);

// Called once every change of the run is made: syncs the installation's file system (so every
// new file is on disk before any backup goes), then marks the record committed and syncs it.
// From then on a stopped run is finished, not undone. UE_OK, or UE_WRITE (logged) with the
// record left uncommitted: a commit line that was written but could not be synced is cut off
// again. When even that fails the record says committed, and the run is: UE_OK (logged).
[[nodiscard]] int journal_commit(RecoveryJournal* journal);

// Called when the run is over (after its final status). With `nothingLeft` (every roll-back or
// clean-up step of the run succeeded) it syncs the installation's file system, so that the
// roll-back or the removal of the backups is on disk, then removes the record. Otherwise, or
// when that sync or the removal fails, the record stays: it still names every change of the
// run, and the next run completes the roll-back (record not committed) or the clean-up
// (committed), skipping the steps already done. Returns true when the record is gone (or
// there was none), false when it stays (logged).
bool journal_end(RecoveryJournal* journal, bool nothingLeft);

// Looks for the record of an interrupted run in the installation and, when there is one, logs
// that it found it (and when that run started), puts the installation back exactly as it was
// before that run (every backup the run made put back, everything it created removed) or, when
// the run had committed, finishes it (its backups deleted, its directories removed), logs each
// step, syncs, and removes the record. *appliedThisUpdate is set when the finished run had
// applied the very archive "<patch dir>/update.upk" (same file, same size and time), so the
// caller's own update is already in place. Each path is walked as the run walked it. A
// record cut short while it was written is removed. UE_OK (also when there is no record), or
// UE_RECOVERY (logged) when the record cannot be read, is damaged (checksum, a malformed line,
// a path naming the installation itself), or a step fails or cannot be done; the record then
// stays for the next run. An entry naming a path whose backup name would not fit kMaxPath
// (which no run writes: such a path is refused before the first change) is passed over, logged.
[[nodiscard]] int journal_recover(const RunPaths& paths, bool* appliedThisUpdate);

// ---- Replace requests ----
//
// A replace request swaps the staged copy "<install>/updated" in with two renames: the
// installation to "<install>.bak", then "<install>.bak/updated" to "<install>". Its record
// "<install>.kiv-replace", beside the installation, names the identities of both directories;
// it is written and synced before the first rename and removed once the swap is complete.

// Writes the record for swapping `installDir` with its staged copy, syncs it and its
// directory, and keeps it locked in `journal`. UE_OK, or UE_WRITE (logged): nothing may move.
[[nodiscard]] int replace_begin(RecoveryJournal* journal, const char* installDir);

// The swap did not start (the first rename failed) or was put back whole: the record goes.
// UE_OK, or UE_WRITE (logged) when it cannot be removed (the next run finds nothing to do).
[[nodiscard]] int replace_abandon(RecoveryJournal* journal, const char* installDir);

// Called once the staged copy stands at `installDir`: makes both renames durable, removes the
// staged copy's mark from the new installation, carries "updates/last-update.log" of the old
// one over, deletes "<install>.bak" and removes the record. UE_OK, or UE_WRITE (logged) when
// the renames cannot be synced or the record cannot be removed (it stays; the next run
// completes the same steps).
[[nodiscard]] int replace_complete(RecoveryJournal* journal, const char* installDir);

// Looks for the record of an interrupted replace request beside `installDir` and, when there
// is one, completes the swap (the staged copy moved in, or already in place) or, when the
// staged copy is no longer where the record says, puts the old installation back; then the
// installation's lock is taken (waiting for a run that holds it only to find this one busy).
// A record cut short was written before the first rename and is removed. UE_OK (also when
// there is none), or UE_RECOVERY (logged) when the record is damaged or the directories are in
// no state the record explains; the record then stays. *swapCompleted (when given) is set when
// the run completed the swap, so the staged copy is the installation now, and cleared otherwise.
[[nodiscard]] int replace_recover(RecoveryJournal* journal, const char* installDir,
                                  bool* swapCompleted = nullptr);

// ---- Backups of one run ----

// An action may restore or delete a backup only when it made it in the current run: a
// leftover of an earlier run, or a backup an earlier action of this run made of the same path,
// is not its own.
struct RunBackups {
  std::set<std::string> paths;  // paths whose backup this run has made
};

// Starts the record of the run's backups afresh.
void backup_run_begin(RunBackups* backups);

// Moves `path` aside to its backup name unless this run already holds a backup of it. In that
// case the backup keeps the original, and the entry now at `path` (written by this run) is
// removed instead. *made tells whether this call made the backup: only then is it the caller's
// to restore or delete. Returns 0, the failure of backup_create, or UE_WRITE when the entry in
// the way cannot be removed.
[[nodiscard]] int backup_take(RunBackups* backups, const char* path, bool* made);

// Puts the complete new entry `newName` of the directory `dirFd` in the place of the entry
// `leaf` there (the one `path` names; neither of them a directory) by one rename, so that `path`
// holds the old entry or the new one at every instant. Unless this run holds a backup of `path`
// already, the old entry first gets its backup name as a second link (backup_link_at); where
// no link can be made it is moved to its backup name instead, and `path` is missing until the
// rename. *made as for backup_take. Returns 0, the failure of the backup, or UE_WRITE when the
// rename fails (logged); the new entry then stays at `newName` for the caller to remove.
[[nodiscard]] int backup_replace_at(RunBackups* backups, int dirFd, const char* leaf,
                                    const char* newName, const char* path, bool* made);
