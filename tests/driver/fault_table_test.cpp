// A disk that fails any call of an in-place update, once or from then on, at a spread of the
// calls of each kind: the run either puts the new installation in place or fails, and whatever
// it leaves, a clean run of the same update completes it, and a clean run of a failing update
// leaves the old installation (or the new one, once the faulted run had committed), with no
// backup and no recovery record left. Runs in-process, with the applier's calls going through
// the fault table; the status and the log that the run writes meet the faults too.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/sys.h"
#include "driver/driver.h"
#include "log/update_log.h"
#include "sys_fault.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::ReadFile;
using testing_support::RemoveTree;
using testing_support::SysFault;
using testing_support::SysKindName;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using updater_fixture::Snapshot;
using updater_fixture::UpdateFixture;

namespace {

constexpr char kRecord[] = ".kiv-update-journal";
constexpr uint64_t kPoints = 8;  // faulted calls per kind, spread over all its calls of a run
constexpr uint64_t kAllCallsUpTo = 12;  // ... or all of them when there are no more

// The fault of one case: the `nth` call of `kind` fails with EIO, and with `persistent` every
// later one too.
struct Fault {
  SysKind kind;
  uint64_t nth;
  bool persistent;
};

// One update applied over and over to fresh copies of its old installation: its archive U,
// the failing archive F, the trees before and after, and how many calls of each kind a clean
// run of U makes.
struct Rig {
  // Every run syncs the installation's file system a few times; on a disk that others share,
  // each sync waits for all their writes too. In memory the syncs are made (and failed) all
  // the same, at no cost.
  TempDir dir{access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr};
  std::string install = dir / "app", work = dir / "work";
  std::string update = dir / "update", failing = dir / "failing";  // patch directories
  UpdateFixture fixture;
  TreeSnapshot oldTree, newTree;
  uint64_t calls[kSysKindCount] = {};
  std::string problem;  // what went wrong with the clean run, if anything
};

struct Outcome {
  int exit;
  std::string log;
};

// Runs the update in `patchDir` over the installation in-process, as the updater program does,
// with `fault` in force during the run when given.
Outcome Apply(const Rig& rig, const std::string& patchDir, const Fault* fault) {
  RemoveTree(patchDir + "/update.log");
  RemoveTree(patchDir + "/update.status");
  CommandLine command;
  snprintf(command.paths.patchDir, kMaxPath, "%s", patchDir.c_str());
  snprintf(command.paths.installDir, kMaxPath, "%s", rig.install.c_str());
  snprintf(command.paths.workingDir, kMaxPath, "%s", rig.work.c_str());
  int exit;
  {
    std::optional<SysFault> table;
    if (fault) {
      table.emplace();
      table->Fail(fault->kind, fault->nth, EIO, fault->persistent);
    }
    exit = RunUpdater(command, nullptr);
    // A run that ends before its worker (no status, the lock taken) leaves the log open.
    PrimaryLogger().Close();
  }
  return {exit, ReadFile(patchDir + "/update.log")};
}

// Replaces the installation with a fresh old tree.
void FreshInstallation(const Rig& rig) {
  RemoveTree(rig.install);
  RemoveTree(rig.work);
  updater_fixture::WriteTree(rig.install, rig.fixture.oldFiles);
}

// What a committed run may leave for the next one to clean up: backups, the directories it
// removes when it commits (kept by a backup in them or by a failing rmdir), and the record.
bool IsLeftover(const std::string& path, const std::string& snapshotValue) {
  return path == kRecord || path.find(".kiv-backup") != std::string::npos ||
         S_ISDIR(strtoul(snapshotValue.c_str(), nullptr, 8));
}

// How the tree `actual` differs from `expected`: up to a dozen paths, each missing, extra or
// different; empty when they are equal. With `leftoversAllowed` the leftovers of a committed
// run that stand in addition to the expected tree are no difference.
std::string TreeDiff(const TreeSnapshot& actual, const TreeSnapshot& expected,
                     bool leftoversAllowed = false) {
  std::string diff;
  int shown = 0;
  auto note = [&](const char* what, const std::string& path) {
    if (shown++ < 12) diff += std::string("  ") + what + " " + path + "\n";
  };
  for (const auto& [path, value] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      note("missing", path);
    } else if (it->second != value) {
      note("differs", path);
    }
  }
  for (const auto& [path, value] : actual) {
    if (!expected.contains(path) && !(leftoversAllowed && IsLeftover(path, value))) {
      note("extra", path);
    }
  }
  if (shown > 12) diff += "  ... " + std::to_string(shown - 12) + " more\n";
  return diff;
}

TreeSnapshot SnapshotOf(const std::map<std::string, std::string>& files) {
  TempDir dir;
  updater_fixture::WriteTree(dir.path(), files);
  return Snapshot(dir.path());
}

std::unique_ptr<Rig> MakeRig(bool complete) {
  auto rig = std::make_unique<Rig>();
  updater_fixture::FixtureSize size;
  size.patched = 24;
  size.replaced = 40;
  size.removed = 30;
  size.added = 40;
  size.kept = 36;
  size.removedTree = 30;
  rig->fixture = updater_fixture::MakeUpdateFixture(complete, size);
  updater_fixture::WriteArchive(rig->update + "/update.upk", rig->fixture.entries);
  // A later version, so that after a committed run it is not the update already installed.
  updater_fixture::WriteArchive(rig->failing + "/update.upk", rig->fixture.failingEntries, "2.0");
  rig->oldTree = SnapshotOf(rig->fixture.oldFiles);
  // The new tree holds the record of what is installed, too.
  std::map<std::string, std::string> installed = rig->fixture.newFiles;
  installed[updater_fixture::kInstalledRecordPath] = updater_fixture::InstalledRecordText(rig->fixture.entries);
  rig->newTree = SnapshotOf(installed);

  // A clean run with the table in place counts the calls the faults are spread over.
  FreshInstallation(*rig);
  Outcome clean;
  {
    SysFault table;
    clean = Apply(*rig, rig->update, nullptr);
    for (int k = 0; k < kSysKindCount; ++k) rig->calls[k] = table.Count(static_cast<SysKind>(k));
  }
  const std::string diff = TreeDiff(Snapshot(rig->install), rig->newTree);
  if (clean.exit != 0 || !diff.empty()) {
    rig->problem = "the clean run fails (" + std::to_string(clean.exit) + ") or leaves\n" + diff +
                 clean.log;
  }
  return rig;
}

const Rig& RigFor(bool complete) {
  static std::unique_ptr<Rig> rigs[2];
  if (!rigs[complete]) rigs[complete] = MakeRig(complete);
  return *rigs[complete];
}

// Every call when there are few (the syncs, the directory removals), else 1, the last call
// and points spread evenly between them.
std::vector<uint64_t> Spread(uint64_t count) {
  std::vector<uint64_t> spread;
  if (count <= kAllCallsUpTo) {
    for (uint64_t n = 1; n <= count; ++n) spread.push_back(n);
    return spread;
  }
  for (uint64_t k = 0; k < kPoints; ++k) spread.push_back(1 + k * (count - 1) / (kPoints - 1));
  return spread;
}

class FaultTable : public ::testing::TestWithParam<std::tuple<bool, SysKind>> {};

TEST_P(FaultTable, NextCleanRunCompletesOrUndoesTheUpdate) {
  const auto [complete, kind] = GetParam();
  const Rig& rig = RigFor(complete);
  ASSERT_EQ("", rig.problem);
  const uint64_t count = rig.calls[kind];
  ASSERT_GT(count, 0u) << "a clean run makes no " << SysKindName(kind) << " call";

  for (uint64_t nth : Spread(count)) {
    for (bool persistent : {false, true}) {
      const Fault fault = {kind, nth, persistent};
      SCOPED_TRACE(std::string(SysKindName(kind)) + " #" + std::to_string(nth) + " of " +
                   std::to_string(count) + (persistent ? ", persistent" : ", once"));

      // 1. The faulted run completes or fails. A success may leave only the clean-up that its
      // committed record hands to the next run; a failure that leaves no record has left the
      // installation old or, when only the status could not be written, new.
      FreshInstallation(rig);
      const Outcome first = Apply(rig, rig.update, &fault);
      TreeSnapshot after = Snapshot(rig.install);
      const std::string record = ReadFile(rig.install + "/" + kRecord);
      const bool committed = record.find("commit\n") != std::string::npos;
      const bool isNew = TreeDiff(after, rig.newTree).empty();
      if (first.exit == 0) {
        EXPECT_EQ("", TreeDiff(after, rig.newTree, committed)) << first.log;
      } else if (!after.contains(kRecord) && !isNew) {
        EXPECT_EQ("", TreeDiff(after, rig.oldTree)) << "neither old nor new\n" << first.log;
      }

      // 2. A clean run of the same update completes it. (A partial update that is wholly in
      // place already no longer applies, and fails without changing anything.)
      const Outcome again = Apply(rig, rig.update, nullptr);
      if (!isNew) {
        EXPECT_EQ(0, again.exit) << "first run:\n" << first.log << "second run:\n" << again.log;
      }
      EXPECT_EQ("", TreeDiff(Snapshot(rig.install), rig.newTree))
          << "first run:\n" << first.log << "second run:\n" << again.log;

      // 3. The same faulted run again, then a clean run of an update that fails once it has
      // changed everything: the installation is the old one, or the new one when the faulted
      // run had committed (it succeeded, its record says so, or it is over with the update in
      // place and only the status unwritten).
      FreshInstallation(rig);
      const Outcome faulted = Apply(rig, rig.update, &fault);
      after = Snapshot(rig.install);
      const bool wasCommitted =
          faulted.exit == 0 ||
          ReadFile(rig.install + "/" + kRecord).find("commit\n") != std::string::npos ||
          TreeDiff(after, rig.newTree).empty();
      const Outcome failing = Apply(rig, rig.failing, nullptr);
      EXPECT_NE(0, failing.exit) << failing.log;
      EXPECT_EQ("", TreeDiff(Snapshot(rig.install), wasCommitted ? rig.newTree : rig.oldTree))
          << (wasCommitted ? "expected the new tree" : "expected the old tree")
          << "\nfaulted run:\n" << faulted.log << "failing run:\n" << failing.log;
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<bool, SysKind>>& info) {
  return SysKindName(std::get<1>(info.param));
}

// Only patching resizes a file and sets its mode: the complete update, which replaces files
// whole, makes no such call.
INSTANTIATE_TEST_SUITE_P(Partial, FaultTable,
                         ::testing::Combine(::testing::Values(false),
                                            ::testing::Values(kSysRename, kSysUnlink, kSysRmdir,
                                                              kSysOpen, kSysMkdir, kSysWrite,
                                                              kSysSync, kSysResize, kSysRead,
                                                              kSysClose, kSysChmod, kSysLink)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Complete, FaultTable,
                         ::testing::Combine(::testing::Values(true),
                                            ::testing::Values(kSysRename, kSysUnlink, kSysRmdir,
                                                              kSysOpen, kSysMkdir, kSysWrite,
                                                              kSysSync, kSysRead, kSysClose,
                                                              kSysLink)),
                         CaseName);

}  // namespace
