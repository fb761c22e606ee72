// The applier's driver: validation of the command-line arguments, the status file, the update
// worker that runs one update in its run mode, and the hand-over to the callback program.
// The entry point (main.cpp) parses argv into a CommandLine and hands it to RunUpdater;
// everything after that works on the one UpdateRun that RunUpdater builds.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "archive/signing_key.h"
#include "common/globals.h"
#include "common/names.h"
#include "log/update_log.h"
#include "manifest/run.h"

// ---- Command line ----

// True exactly when `path` is shorter than kMaxPath bytes, begins with '/', and contains
// neither ".." nor "./" anywhere (also inside a name). Nothing else is checked: the path need
// not exist and is not normalised.
[[nodiscard]] bool IsAcceptablePath(const char* path);
// The first of those rules `path` breaks, in words for the user ("must be an absolute path"),
// or null when it is acceptable.
[[nodiscard]] const char* PathRuleBroken(const char* path);

// Copies an accepted directory argument into a kMaxPath buffer and drops one trailing '/'
// ("/opt/app/" -> "/opt/app", "/opt/app//" -> "/opt/app/", "/" -> ""). `arg` must have
// passed IsAcceptablePath, so it fits.
void CopyDirArgument(char* dest, const char* arg);

// How the wait-pid argument steers the run.
struct WaitPidArgument {
  int32_t pid = 0;          // process to wait for; only values above 0 are waited for
  bool staged = false;      // the value was -1
  bool replace = false;     // "/replace" appears in the text and the value was not -1
};

// Reads the wait-pid argument the way the callers of the applier write it: a base-10 number
// (text that is no number reads as 0) whose low 32 bits are the process id, optionally
// followed by "/replace". "1234/replace" waits for 1234 and asks for a replace request.
WaitPidArgument ParseWaitPid(const char* text);

// True when `callbackPath` lies inside `installDir`: it starts with all of installDir's bytes
// and the byte after them is '/'.
[[nodiscard]] bool IsInsideDirectory(const char* callbackPath, const char* installDir);

// True when removing the tree at `dir` would take `path` with it: `dir` is a real directory
// (not a link to one) and, with links and "//" resolved, `path` is that directory or lies below
// it. False when either does not exist. Guards the run modes that delete the working directory.
[[nodiscard]] bool TreeContains(const char* dir, const char* path);

// Where a directory made at `path` would be: the longest part of it that exists with links and
// "//" resolved, and the rest as written. False when that part cannot be resolved (for another
// reason than a missing entry) or the result does not fit.
[[nodiscard]] bool ResolvePlace(const char* path, char (&resolved)[PATH_MAX]);

// True when `path`, existing or not, lies below the existing directory `dir`, both resolved as
// ResolvePlace does (`dir` itself is not below itself).
[[nodiscard]] bool LiesInside(const char* path, const char* dir);

// True when `path` resolves (ResolvePlace) to the staged copy's place "<installDir>/updated".
[[nodiscard]] bool IsStagedCopyPlace(const char* path, const char* installDir);

// What the command line asks for, once every argument has passed its checks.
struct CommandLine {
  RunPaths paths;
  WaitPidArgument waitPid;
  const char* callbackDir = nullptr;      // null without a callback
  char* const* callbackArgv = nullptr;    // the callback program and its arguments, null-ended
};

// Checks argv (after the toolkit took its options) into *out. Returns -1 when the run may go
// on; otherwise the exit status the program ends with: 2 after the usage for too few
// arguments, else 1 after one line on standard error saying which argument breaks which rule.
// A run that needs the archive and finds no entry "update.upk" in the patch directory, where
// the patch directory holds an installation's record or the installation an "update.upk",
// writes nothing anywhere (the arguments are most likely in the wrong order); a patch directory
// that merely lacks the archive is left to the run, which fails reading it. Any other rejected
// argument but the patch directory is recorded as the status. Reads and empties
// "KIV_OS_UPDATE".
// A staged run's working directory inside the installation (but at "<install>/updated") is
// rejected too.
[[nodiscard]] int ParseCommandLine(int argc, char** argv, CommandLine* out);

// Runs the update the command line asks for: the log, the lock, the status "applying", the
// wait, the working directory, the worker thread (with `showWindow`, when not null, run on the
// calling thread for an ordinary update until the worker asks it to quit), the final status,
// the closing line on standard error, and the exec of the callback when there is one (not
// after a stop by a signal). While it runs, SIGTERM, SIGHUP and SIGINT ask the run to stop
// (UE_STOPPED) instead of ending the process. Returns the exit status: 0 when the update is in
// place and the status file says so, 1 otherwise, and 1 when the callback cannot be started.
[[nodiscard]] int RunUpdater(const CommandLine& command, void (*showWindow)());

// ---- Waiting for the application ----

// The longest the updater waits for the wait-pid process: 10 minutes, or fewer seconds when
// the environment variable kWaitLimitVariable holds a number from 1 to 600.
constexpr int kDefaultWaitLimitSeconds = 600;
constexpr char kWaitLimitVariable[] = "KIV_UPDATER_WAIT_SECONDS";
[[nodiscard]] int WaitLimitSeconds();

// Waits until the process `pid` has exited (a zombie counts as exited; an own child is reaped),
// whoever its parent is: through pidfd_open and poll, or, when `usePidfd` is false or the
// kernel has no pidfd_open, by looking at the process every 50 ms. UE_OK once it is gone (also
// when it never existed), UE_WAIT_TIMEOUT when it still runs after `limitSeconds`, UE_READ when
// poll fails. Logs nothing.
[[nodiscard]] int WaitForProcessExit(pid_t pid, int limitSeconds, bool usePidfd);

// ---- Status file ----

// Replaces the whole content of "<patch dir>/update.status" with `text`, creating missing
// directories on the way. The text is written to "update.status.tmp", synced and renamed over
// the status, so the file is never seen empty or half written, also after a crash. False when
// a path does not fit kMaxPath, a directory cannot be created, or the text cannot be written,
// synced or renamed into place (the old status then stays), with errno. Prints nothing.
[[nodiscard]] bool WriteUpdateStatus(const RunPaths& paths, const char* text);

// Writes the final status for `code`: "applied\n" (staged update) or "succeeded\n" for UE_OK,
// otherwise "failed: <code>\n". When it cannot be made durable it is written once more without
// the sync (logged), so that the file still tells the outcome. True when the status file now
// holds the text; false (logged) when it could not be written at all.
[[nodiscard]] bool WriteResultStatus(const RunPaths& paths, int code);

// ---- Callback ----

// Defines "NO_EM_RESTART" empty and "KIV_LAUNCHED_CHILD=1", changes to `workingDir` (going on
// in the current directory when that fails, said in `log` and on stderr), writes `log` out and
// replaces the process with argv[0], passing `argv` (null-terminated) as its arguments. Returns
// only when the exec fails: 1, after a line in `log` (written out again) and one on stderr.
int RunCallback(UpdateLogger* log, const char* workingDir, char* const* argv);

// ---- Update worker ----

// A staged run leaves the mark kStagedMarkName in its copy as its very last step, once the
// copy is updated and on disk. A replace request swaps in only a copy that carries it, and
// removes it from the new installation.

// Writes the final status for the run's result `rv` and logs it ("succeeded" or "failed: N"):
// a failed staged run removes its copy first, a failed replace request sets "pending". Sets
// the run's updateOk (false on failure; true for a replace request that succeeded) and
// statusWritten.
void WriteFinalStatus(UpdateRun* run, int rv);

// Thread body of the one worker, for the UpdateRun `run`: first completes or undoes an
// interrupted replace request (replace_recover) and undoes or finishes an interrupted in-place
// run recorded in the installation (journal_recover), then runs the update in the run's mode (a
// replace request whose swap recovery has just completed has nothing left to do and succeeds),
// ends the run's recovery record, writes the final status, and asks the progress window to
// close. Returns the run's result code, cast to intptr_t and then to a
// pointer; the run's updateOk and statusWritten say the rest.
void* UpdateWorker(void* run);

// Swaps the staged copy "<install>.bak/updated" into place of the installation, moving the
// installation back when the second move fails, and carries "updates/last-update.log" over.
// UE_OK, the failing move's code, UE_STAGED_INCOMPLETE (nothing moved) when the copy at
// "<install>/updated" lacks the mark of a finished staged run, or UE_WRITE when a derived path
// does not fit kMaxPath.
[[nodiscard]] int ApplyReplaceRequest(UpdateRun* run);

// Copies the installation into the (empty) working directory, leaving out the installation's
// "updated" and "updates/0" directories and any finished-copy mark; the copy keeps owners and
// modes (ensure_copy_recursive). UE_OK or the copy's failure code, with the file it could not
// write noted in `run` for the closing line; UE_READ when a derived path does not fit kMaxPath.
[[nodiscard]] int StageInstallCopy(UpdateRun* run);

// Extracts and parses the manifest of the open archive and runs the Prepare, Execute and
// Finish passes. Returns the first failing code: the manifest extraction's, UE_READ when the
// manifest cannot be read (or its derived path does not fit), the parse's, the Prepare
// pass's, or the Execute pass's (the Finish pass has then rolled the installation back).
[[nodiscard]] int DoUpdate(UpdateRun* run);

// ---- Signature check ----

// The keys an installation trusts, from the file next to the program.
struct TrustedKeys {
  bool required;  // a keys file exists: only an archive signed by one of the keys applies
  size_t count;
  SigningPublicKey keys[kMaxTrustedKeys];
};

// Forms "<program>.keys" from the program's own file (/proc/self/exe, links resolved) into
// `path` (kMaxPath bytes). False (logged) when the program's path cannot be read or does not
// fit, or no longer leads to the running file: it was deleted or replaced since the start.
[[nodiscard]] bool TrustedKeysPath(char (&path)[kMaxPath]);
// Resolves the run's keys path (TrustedKeysPath) into `run` once, before anything of the run
// may change the program file: LoadTrustedKeys then takes that path.
void ResolveTrustedKeysPath(UpdateRun* run);

// Loads the trusted keys. UE_OK with `required` false when nothing at all is at the keys path;
// UE_OK with the keys when it holds one or more valid keys and nothing else; UE_TRUSTED_KEYS
// (logged, and noted in `run` with the file and why, such as "mode 666: others may write it")
// when it cannot be read (a link to nothing included), may be changed by others, holds no
// valid key or a line that is no key, or the program's own path cannot be found out
// (TrustedKeysPath, when the run resolved none before).
[[nodiscard]] int LoadTrustedKeys(TrustedKeys* trusted, UpdateRun* run);

// Checks the archive open as `archiveFd` against the trusted keys and logs the outcome. UE_OK
// when a signature verifies with one of them, else UE_SIGNATURE after a line saying why.
[[nodiscard]] int VerifyArchiveSignature(int archiveFd, const TrustedKeys& trusted);

// Archives up to this size are copied into memory, larger ones into the working directory.
constexpr off_t kArchiveCopyInMemory = off_t{128} << 20;

// Copies the archive open in `package` into a private file without a name, opens the package
// on the copy in place of the archive and checks the signature over the copy with
// VerifyArchiveSignature: whatever happens to the archive's file from then on, the run
// extracts the bytes it verified. The copy is a sealed memory file for an archive of up to
// `inMemoryLimit` bytes, else a file in `workingDir` that can never be given a name; the other
// kind when the first cannot be made. UE_OK; UE_READ when the archive cannot be read; UE_WRITE
// when no private file can be made or written (the package is still on the archive then); the
// codes of PackageReader::OpenDescriptor (no archive open then); or UE_SIGNATURE.
[[nodiscard]] int VerifyArchiveCopy(PackageReader* package, const char* workingDir,
                                    const TrustedKeys& trusted,
                                    off_t inMemoryLimit = kArchiveCopyInMemory);
