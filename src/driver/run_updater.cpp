// The updater's run from a checked command line to its exit status.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/globals.h"
#include "common/names.h"
#include "common/result.h"
#include "common/sys.h"
#include "driver/driver.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "manifest/run.h"
#include "recovery/recovery.h"

namespace {

// For the life of one run, SIGTERM, SIGHUP and SIGINT no longer end the process: they ask the
// run to stop (gStopSignal), which it does before its next action of Prepare or Execute, rolls
// back and reports.
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};
// Nor does a write to a pipe whose reader has gone (standard error, once whoever started the
// updater stopped listening): it fails with EPIPE, and the run, its status and the callback go
// on.
constexpr int kPipeSignal[] = {SIGPIPE};

void OnStopSignal(int signal) { gStopSignal.store(signal, std::memory_order_relaxed); }

void OnPipeSignal(int) {}

// Installs `handler` for each of `signals` for the life of one run. A signal that was ignored
// when the run started (as nohup leaves SIGHUP) stays ignored. The former dispositions come
// back when the run ends; a handled signal also goes back to its default with exec, so the
// callback starts with every one of them as the updater found it (an ignored one would stay
// ignored across exec).
template <int kCount>
struct SignalHandlers {
  const int* signals;
  struct sigaction previous[kCount];
  bool installed[kCount] = {};

  SignalHandlers(const int (&list)[kCount], void (*handler)(int)) : signals(list) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kCount; ++i) {
      if (sigaction(signals[i], nullptr, &previous[i]) != 0 ||
          previous[i].sa_handler == SIG_IGN) {
        continue;
      }
      installed[i] = sigaction(signals[i], &action, nullptr) == 0;
    }
  }
  ~SignalHandlers() {
    for (int i = 0; i < kCount; ++i) {
      if (installed[i]) (void)sigaction(signals[i], &previous[i], nullptr);
    }
  }
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;
};

// The steps before the worker starts: the log, the lock, the status "applying" and the wait.
// UE_OK, or the exit status to end with (after its line on stderr).
int StartRun(UpdateRun* run, const CommandLine& command) {
  const RunPaths& paths = run->paths;
  // First use of the logger: from here on every exit leaves "update.log" in the patch dir.
  run->log->Open(paths.patchDir, kLogName);
  // One run per installation. The other run's status stays as it is: this one changes nothing.
  if (install_lock(&run->journal, paths.installDir) == UE_INSTALL_BUSY) {
    fprintf(stderr, "Another update is running on this installation (%s)\n", paths.installDir);
    run->log->Printf("another update is running on this installation: %s", paths.installDir);
    run->log->Printf("failed: %d", UE_INSTALL_BUSY);
    return 1;
  }
  // Only an in-place run changes the installation file by file; it alone needs the record.
  journal_enable(&run->journal, !paths.staged && !paths.replace);
  if (!WriteUpdateStatus(paths, "applying")) {
    // Neither the status nor (most likely) the log can reach the patch directory, so standard
    // error is the only place left to say why the run ends here.
    int err = errno;
    run->log->Printf("failed setting status to 'applying'");
    fprintf(stderr, "The status file in the patch directory cannot be written (%s/%s): %s\n",
            paths.patchDir, kStatusName, strerror(err));
    return 1;
  }

  if (paths.staged) {
    run->log->Printf("Performing a staged update");
  } else if (paths.replace) {
    run->log->Printf("Performing a replace request");
  }
  run->log->Printf("PATCH DIRECTORY %s", paths.patchDir);
  run->log->Printf("INSTALLATION DIRECTORY %s", paths.installDir);
  run->log->Printf("WORKING DIRECTORY %s", paths.workingDir);

  // The application hands the update over as it ends; nothing changes while it still runs.
  if (command.waitPid.pid > 0) {
    const int limit = WaitLimitSeconds();
    run->log->Printf("waiting for process %d to exit (at most %d s)",
                     static_cast<int>(command.waitPid.pid), limit);
    int rv = WaitForProcessExit(command.waitPid.pid, limit, true);
    if (rv != UE_OK) {
      run->log->Printf("process %d has not exited: failed: %d",
                       static_cast<int>(command.waitPid.pid), rv);
      fprintf(stderr, "update failed: %s (code %d); process %d still runs\n", ResultText(rv),
              rv, static_cast<int>(command.waitPid.pid));
      (void)WriteResultStatus(paths, rv);
      return 1;
    }
  }

  return UE_OK;
}

// Empties the working directory of a staged run and creates it when missing. UE_OK, or UE_WRITE
// (logged and said on stderr) when it cannot be created.
int MakeWorkingDir(const RunPaths& paths) {
  if (paths.staged) (void)ensure_remove_recursive(paths.workingDir, false);
  if (!paths.replace && sys_mkdir(paths.workingDir, 0755) != 0 && errno != EEXIST) {
    int err = errno;
    PrimaryLogger().Printf("unable to create the working directory: %s, err: %d",
                           paths.workingDir, err);
    fprintf(stderr, "The working directory cannot be created (%s): %s\n", paths.workingDir,
            strerror(err));
    return UE_WRITE;
  }
  return UE_OK;
}

// Runs the worker thread, with the progress window for an ordinary update. The run's result.
int RunWorker(UpdateRun* run, void (*showWindow)()) {
  // The worker and the threads it starts never take a stop signal: it reaches the handler on
  // this thread, and no call of the run is interrupted by it.
  sigset_t stopSignals;
  sigset_t previousMask;
  sigemptyset(&stopSignals);
  for (int signal : kStopSignals) sigaddset(&stopSignals, signal);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
  pthread_t worker;
  const bool started = pthread_create(&worker, nullptr, UpdateWorker, run) == 0;
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (!started) return UE_READ;
  if (!run->paths.staged && !run->paths.replace) {
    // Returns once the worker has called QuitProgressUI, or early when no window is shown.
    if (showWindow) showWindow();
  }
  void* workerResult = nullptr;
  pthread_join(worker, &workerResult);
  return static_cast<int>(reinterpret_cast<intptr_t>(workerResult));
}

}  // namespace

int RunUpdater(const CommandLine& command, void (*showWindow)()) {
  gStopSignal.store(0, std::memory_order_relaxed);
  SignalHandlers stopSignals(kStopSignals, OnStopSignal);
  SignalHandlers pipeSignal(kPipeSignal, OnPipeSignal);
  UpdateRun run;
  run.paths = command.paths;
  int exitStatus = StartRun(&run, command);
  if (exitStatus != UE_OK) return exitStatus;

  int result = MakeWorkingDir(run.paths);
  if (result == UE_OK) {
    result = RunWorker(&run, showWindow);
  } else {
    WriteFinalStatus(&run, result);
  }

  // Out before the closing line, and before the process image may be replaced; it stays open
  // for what starting the callback may have to add.
  (void)run.log->Write();

  // The exit status, the status file and this line tell one story: a success only when the
  // update is in place and the status file says so.
  const bool succeeded = run.updateOk && run.statusWritten;
  if (!run.statusWritten) {
    fprintf(stderr, "update %s, but its status cannot be written (%s/%s): %s (code %d)\n",
            run.updateOk ? "applied" : "failed", run.paths.patchDir, kStatusName,
            ResultText(UE_STATUS_WRITE), UE_STATUS_WRITE);
  } else if (!run.updateOk) {
    // Whoever started the updater by hand sees why in one line; the log has the details.
    // With the file it is about, and what about it, when the run knows them. A full disk is
    // said in place of the code's text, which would only name the kind of write that failed.
    const bool noSpace = strcmp(run.failedReason, UpdateRun::kNoSpaceReason) == 0;
    const char* reason = noSpace ? "" : run.failedReason;
    char about[kMaxPath + sizeof(run.failedReason) + 8] = "";
    if (run.failedPath[0]) {
      snprintf(about, sizeof(about), ": %s%s%s", run.failedPath, reason[0] ? ": " : "", reason);
    }
    fprintf(stderr, "update failed: %s (code %d)%s; see %s/%s\n",
            noSpace ? UpdateRun::kNoSpaceReason : ResultText(result), result, about,
            run.paths.patchDir, kLogName);
  }

  // A run stopped by a signal was asked to end, not to hand over to the application.
  if (command.callbackArgv && result != UE_STOPPED) {
    if (RunCallback(run.log, command.callbackDir, command.callbackArgv) != 0) return 1;
  }
  run.log->Close();
  return succeeded ? 0 : 1;
}
