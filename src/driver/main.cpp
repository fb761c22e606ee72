// Entry point of the applier: validates the command line into the process-wide paths and
// flags, records the start, runs the update worker and hands over to the callback program.
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/package_reader.h"
#include "common/globals.h"
#include "common/result.h"
#include "common/version.h"
#include "driver/driver.h"
#include "common/path_format.h"
#include "fileops/fileops.h"
#include "fileops/journal.h"
#include "log/update_log.h"
#include "ui/progress_ui.h"

namespace {

// Arguments after the program name.
enum { kArgPatchDir = 1, kArgInstallDir, kArgWorkingDir, kArgWaitPid, kArgCallbackDir,
       kArgCallbackPath };

constexpr char kUsage[] =
    "Usage: updater patch-dir install-dir apply-to-dir [wait-pid "
    "[callback-working-dir callback-path args...]]\n";

constexpr char kHelp[] =
    "Usage: updater patch-dir install-dir apply-to-dir [wait-pid "
    "[callback-working-dir callback-path args...]]\n"
    "       updater --help | --version\n"
    "Applies patch-dir/update.upk to the installation install-dir and writes update.status\n"
    "and update.log into patch-dir. Every directory is an absolute path.\n"
    "\n"
    "  apply-to-dir          the working directory: scratch files of an ordinary update, or\n"
    "                        the copy a staged update changes\n"
    "  wait-pid              a process to wait for first; -1 stages the update into\n"
    "                        apply-to-dir; a value containing /replace swaps a staged copy in\n"
    "  callback-working-dir  the directory the callback program starts in\n"
    "  callback-path args    a program inside install-dir to start when the work is done\n"
    "\n"
    "Exit status: 0 when the update succeeded, 1 otherwise; update.status holds the result\n"
    "(\"failed: N\"; upk explain N says what N means).\n";

// Prints the rejection of one argument and records it as the run's status.
int Reject(int code, const char* message, const char* arg) {
  WriteResultStatus(code);
  fprintf(stderr, message, arg);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Only as the one argument: every argument of an update is a path or a process id.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
    printf("updater %s\n", kUpdaterVersion);
    return 0;
  }

  // Entries decoded ahead pass through buffers of up to the decode-ahead budget, hundreds of
  // them per update. Freed ones stay in the process for the next entry instead of going back
  // to the kernel, which would fault every page in again; free memory beyond the budget is
  // still returned.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAheadBudget));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAheadBudget));

  // Before anything reads the arguments: the toolkit removes the options it recognises.
  SetupProgressUI(&argc, &argv);

  if (argc <= kArgWorkingDir) {
    fprintf(stderr, "%s", kUsage);
    return 1;
  }

  // Without an accepted patch directory there is nowhere to write a status.
  if (!IsAcceptablePath(argv[kArgPatchDir])) {
    fprintf(stderr, "The patch directory path is not valid for this application (%s)\n",
            argv[kArgPatchDir]);
    return 1;
  }
  strcpy(gPatchDir, argv[kArgPatchDir]);

  if (!IsAcceptablePath(argv[kArgInstallDir])) {
    return Reject(UE_INVALID_INSTALL_DIR,
                  "The install directory path is not valid for this application (%s)\n",
                  argv[kArgInstallDir]);
  }
  CopyDirArgument(gInstallDir, argv[kArgInstallDir]);

  WaitPidArgument waitPid;
  if (argc > kArgWaitPid) {
    waitPid = ParseWaitPid(argv[kArgWaitPid]);
    gStagedUpdate = waitPid.staged;
    gReplaceRequest = waitPid.replace;
  }

  const char* kBadWorkingDir = "The working directory path is not valid for this application (%s)\n";
  if (!IsAcceptablePath(argv[kArgWorkingDir])) {
    return Reject(UE_INVALID_WORKING_DIR, kBadWorkingDir, argv[kArgWorkingDir]);
  }
  CopyDirArgument(gWorkingDir, argv[kArgWorkingDir]);
  // Staged updates and failed replace requests delete the working directory with everything
  // in it; it must not take the installation or the update itself along.
  if ((gStagedUpdate || gReplaceRequest) &&
      (TreeContains(gWorkingDir, gInstallDir) || TreeContains(gWorkingDir, gPatchDir))) {
    return Reject(UE_INVALID_WORKING_DIR, kBadWorkingDir, argv[kArgWorkingDir]);
  }
  // Every run that opens the archive ends by deleting the scratch directory "updating" in the
  // working directory; an installation or patch directory in its place would go with it.
  char scratchDir[kMaxPath];
  if (!gReplaceRequest && FormatPath(scratchDir, "%s/updating", gWorkingDir) &&
      (TreeContains(scratchDir, gInstallDir) || TreeContains(scratchDir, gPatchDir))) {
    return Reject(UE_INVALID_WORKING_DIR, kBadWorkingDir, argv[kArgWorkingDir]);
  }

  const bool hasCallback = argc > kArgCallbackPath;
  if (hasCallback) {
    const char* callbackPath = argv[kArgCallbackPath];
    if (!IsAcceptablePath(callbackPath)) {
      return Reject(UE_INVALID_CALLBACK_PATH,
                    "The callback file path is not valid for this application (%s)\n",
                    callbackPath);
    }
    if (!IsInsideDirectory(callbackPath, gInstallDir)) {
      return Reject(UE_CALLBACK_NOT_IN_INSTALL_DIR,
                    "The callback file must be located in the installation directory (%s)\n",
                    callbackPath);
    }
  }

  // Emptied rather than unset: every child and the callback program see it defined and empty.
  const char* osUpdate = getenv("KIV_OS_UPDATE");
  if (osUpdate && *osUpdate) {
    gOsUpdate = true;
    static char emptied[] = "KIV_OS_UPDATE=";
    putenv(emptied);
  }

  // First use of the logger: from here on every exit leaves "update.log" in the patch dir.
  PrimaryLogger().Open(gPatchDir, "update.log");
  // One run per installation. The other run's status stays as it is: this one changes nothing.
  if (install_lock(gInstallDir) == UE_INSTALL_BUSY) {
    fprintf(stderr, "Another update is running on this installation (%s)\n", gInstallDir);
    PrimaryLogger().Printf("another update is running on this installation: %s", gInstallDir);
    PrimaryLogger().Printf("failed: %d", UE_INSTALL_BUSY);
    return 1;
  }
  // Only an in-place run changes the installation file by file; it alone needs the record.
  journal_enable(!gStagedUpdate && !gReplaceRequest);
  if (!WriteUpdateStatus("applying")) {
    // Neither the status nor (most likely) the log can reach the patch directory, so standard
    // error is the only place left to say why the run ends here.
    int err = errno;
    PrimaryLogger().Printf("failed setting status to 'applying'");
    fprintf(stderr, "The status file in the patch directory cannot be written (%s/update.status): %s\n",
            gPatchDir, strerror(err));
    return 1;
  }

  if (gStagedUpdate) {
    PrimaryLogger().Printf("Performing a staged update");
  } else if (gReplaceRequest) {
    PrimaryLogger().Printf("Performing a replace request");
  }
  PrimaryLogger().Printf("PATCH DIRECTORY %s", gPatchDir);
  PrimaryLogger().Printf("INSTALLATION DIRECTORY %s", gInstallDir);
  PrimaryLogger().Printf("WORKING DIRECTORY %s", gWorkingDir);

  // Returns at once unless the process is our own child still running.
  if (waitPid.pid > 0) (void)waitpid(waitPid.pid, nullptr, 0);

  if (gStagedUpdate) (void)ensure_remove_recursive(gWorkingDir, false);
  if (!gReplaceRequest && mkdir(gWorkingDir, 0755) != 0 && errno != EEXIST) {
    int err = errno;
    PrimaryLogger().Printf("unable to create the working directory: %s, err: %d", gWorkingDir, err);
    fprintf(stderr, "The working directory cannot be created (%s): %s\n", gWorkingDir,
            strerror(err));
    return 1;
  }

  pthread_t worker;
  int result = UE_READ;
  if (pthread_create(&worker, nullptr, UpdateWorker, nullptr) == 0) {
    if (!gStagedUpdate && !gReplaceRequest) {
      // Returns once the worker has called QuitProgressUI, or early when no window is shown.
      RunProgressWindow();
    }
    void* workerResult = nullptr;
    pthread_join(worker, &workerResult);
    result = static_cast<int>(reinterpret_cast<intptr_t>(workerResult));
  }

  // Before the process image may be replaced: nothing runs at exit after an exec.
  PrimaryLogger().Close();

  // Whoever started the updater by hand sees why in one line; the log has the details.
  if (!gUpdateOk) {
    fprintf(stderr, "update failed: %s (code %d); see %s/update.log\n", ResultText(result), result,
            gPatchDir);
  }

  if (hasCallback) (void)RunCallback(argv[kArgCallbackDir], argv + kArgCallbackPath);

  return gUpdateOk ? 0 : 1;
}
