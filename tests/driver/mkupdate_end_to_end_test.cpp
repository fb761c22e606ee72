// Release trees with links, empty directories, modes and type changes: the update builder's
// archive, applied by the updater in place or staged and then swapped in, turns the old tree
// into exactly the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "updater_fixture.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;
using updater_fixture::HaveMkupdate;
using updater_fixture::InstalledTree;
using updater_fixture::MakeKindTrees;
using updater_fixture::RunMkupdate;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;

TEST(MkupdateEndToEnd, EveryKindOfChangeArrivesExactly) {
  if (!HaveMkupdate()) GTEST_SKIP() << "mkupdate has not been built";
  TempDir dir;
  const std::string oldTree = dir / "old", newTree = dir / "new";
  MakeKindTrees(oldTree, newTree);
  const auto expected = Snapshot(newTree);
  // The modes that arrive through adds are the entries' less the umask this expects.
  struct Umask {
    mode_t saved = umask(022);
    ~Umask() { umask(saved); }
  } umaskForTheRuns;
  for (const bool complete : {false, true}) {
    for (const bool staged : {false, true}) {
      SCOPED_TRACE(std::string(complete ? "complete" : "partial") + (staged ? ", staged" : ""));
      const std::string patch = dir / "patch", install = dir / "app", work = dir / "work";
      testing_support::RemoveTree(patch);
      testing_support::RemoveTree(install);
      testing_support::RemoveTree(work);
      testing_support::MakeDirs(patch);
      std::vector<std::string> args = {"--to", newTree, "-o", patch + "/update.upk", "-q",
                                       "--from", oldTree, "-p", "app", "--product-version", "2"};
      if (complete) args.push_back("--complete");
      auto built = RunMkupdate(args);
      ASSERT_EQ(0, built.exitCode) << built.err;
      ASSERT_EQ(0, RunProgram("/bin/cp", {"-a", oldTree, install}).exitCode);

      if (staged) {
        auto r = RunUpdater({patch, install, install + "/updated", "-1"});
        ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
        ASSERT_EQ("applied\n", ReadFile(patch + "/update.status"));
        r = RunUpdater({patch, install, work, "0/replace"});
        ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
      } else {
        auto r = RunUpdater({patch, install, work});
        ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
      }
      EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));
      auto installed = InstalledTree(install);
      auto want = expected;
      if (complete) {
        // A complete update ships its list, and cannot set a mode by a line of its own (the
        // file may be missing from an installation): the group write bit goes to the umask.
        EXPECT_EQ(1u, installed.erase("precomplete"));
        ASSERT_EQ(0, want["shared.txt"].compare(0, 7, "100664 "));
        want["shared.txt"].replace(0, 7, "100644 ");
      }
      EXPECT_EQ(want, installed);
    }
  }
}

}  // namespace
