// SIGTERM, SIGHUP and SIGINT during an update: the run stops before its next action, rolls the
// installation back and says so in the status, the log and its closing line. The signal comes
// from a process the updater starts with, once the first file of the Execute pass has been
// moved aside.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/names.h"
#include "common/result.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using updater_fixture::Entry;
using updater_fixture::ExpectLinesInOrder;
using updater_fixture::RunOptions;
using updater_fixture::RunResult;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

// Enough files that the Execute pass goes on far longer than the signal takes to arrive; a run
// that ends before it all the same is tried again, a bounded number of times.
constexpr int kFiles = 500;
constexpr int kAttempts = 3;

std::string FileName(int i) {
  char name[32];
  snprintf(name, sizeof(name), "d%02d/f%04d.txt", i % 20, i);
  return name;
}

// Runs in the process the updater inherits as its child: waits (two minutes at most) until
// `backup` exists, the first change of the Execute pass, then sends `signal` to the updater,
// its parent. The parent is held by a descriptor, so the signal reaches no other process.
void SignalOnceExecuting(const std::string& backup, int signal) {
  const int parent = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
  if (parent < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!Exists(backup)) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)syscall(SYS_pidfd_send_signal, parent, signal, nullptr, 0);
}

class StopSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater keeps a signal ignored that it was started with ignored; these must reach it.
    for (int i = 0; i < 3; ++i) saved_[i] = signal(kSignals[i], SIG_DFL);
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) signal(kSignals[i], saved_[i]);
  }
  static constexpr int kSignals[3] = {SIGTERM, SIGHUP, SIGINT};
  sighandler_t saved_[3] = {};
};

}  // namespace

TEST_F(StopSignal, RunIsRolledBackAndReported) {
  TempDir dir;
  const std::string patch = dir / "patch";
  // Files replaced and removed: both kinds are moved aside and must come back.
  std::string manifest = "type \"partial\"\n";
  std::vector<Entry> entries = {{"updatev3.manifest", ""}};
  for (int i = 0; i < kFiles; ++i) {
    if (i % 25 == 0) {
      manifest += "add \"" + FileName(i) + "\"\n";
      entries.push_back({FileName(i), "new " + FileName(i)});
    } else {
      manifest += "remove \"" + FileName(i) + "\"\n";
    }
  }
  entries[0].data = manifest;
  WriteArchive(patch + "/update.upk", entries);

  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"},
                        Case{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    for (int attempt = 1;; ++attempt) {
      TempDir run;
      const std::string install = run / "app", work = run / "work";
      for (int i = 0; i < kFiles; ++i) {
        WriteFile(install + "/" + FileName(i), "old " + FileName(i));
      }
      const std::string started = run / "callback-started";
      WriteFile(install + "/cb", "#!/bin/sh\ntouch " + started + "\n", 0755);
      const auto before = Snapshot(install);
      const std::string firstBackup = install + "/" + FileName(0) + kBackupSuffix;
      RunOptions options;
      options.child = [&firstBackup, &c] { SignalOnceExecuting(firstBackup, c.signal); };
      RunResult r = RunUpdater({patch, install, work, "0", run.path(), install + "/cb"}, options);
      const std::string status = ReadFile(patch + "/update.status");
      if (status == "succeeded\n" && attempt < kAttempts) continue;  // over before the signal

      const std::string log = ReadFile(patch + "/update.log");
      EXPECT_EQ(1, r.exitCode) << r.stderrText;
      EXPECT_EQ("failed: 92\n", status);
      EXPECT_NE(std::string::npos, log.find("stopped by " + std::string(c.name) + " (signal " +
                                            std::to_string(c.signal) + ")"))
          << log;
      // Stopped part-way through the Execute pass, the steps done so far undone.
      ExpectLinesInOrder(log, {"EXECUTE ADD " + FileName(0), "### execution failed",
                               "FINISH ADD " + FileName(0), "failed: 92"});
      EXPECT_NE(std::string::npos,
                r.stderrText.find("update failed: " + std::string(ResultText(UE_STOPPED)) +
                                  " (code 92); see " + patch + "/update.log\n"))
          << r.stderrText;
      // The old tree exactly: every file back, no backup, no record.
      EXPECT_EQ(before, Snapshot(install));
      EXPECT_FALSE(Exists(work + "/updating"));
      // Asked to end, the run does not hand over to the application.
      EXPECT_FALSE(Exists(started));
      break;
    }
  }
}
