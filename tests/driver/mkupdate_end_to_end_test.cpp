// Release trees with links, empty directories, modes and type changes: the update builder's
// archive, applied by the updater in place or staged and then swapped in, turns the old tree
// into exactly the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "updater_fixture.h"

namespace {

using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::WriteFile;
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

// An installation as its installer leaves it, with the precomplete list of its version, takes
// the complete update of the next: afterwards it holds exactly what the new version holds, the
// directories that are empty in both versions included, in place, staged, and in a repair that
// applies the same version again. The dry run says the same: those directories stay.
TEST(MkupdateEndToEnd, CompleteUpdateOverAnInstallationWithItsListKeepsWhatTheNewVersionHas) {
  if (!HaveMkupdate()) GTEST_SKIP() << "mkupdate has not been built";
  TempDir dir;
  const std::string oldTree = dir / "old", newTree = dir / "new";
  MakeKindTrees(oldTree, newTree);
  for (const std::string& root : {oldTree, newTree}) {
    MakeDirs(root + "/share/app/fonts");              // empty in both
    MakeDirs(root + "/plugins/extra/a/b");            // nested, empty in both
    MakeDirs(root + "/share/app/icons");              // holds a link in both
    ASSERT_EQ(0, symlink("../../../lib", (root + "/share/app/icons/lib").c_str()));
    WriteFile(root + "/bin/app", root == oldTree ? "app 1" : "app 2", 0755);
  }
  ASSERT_EQ(0, chmod((newTree + "/plugins/extra/a").c_str(), 0700));
  auto written = RunMkupdate({"--write-precomplete", oldTree});
  ASSERT_EQ(0, written.exitCode) << written.err;
  ASSERT_NE(std::string::npos, ReadFile(oldTree + "/precomplete").find("rmdir \"share/app/fonts/\""));
  const std::string patch = dir / "patch";
  MakeDirs(patch);
  auto built = RunMkupdate({"--complete", "--to", newTree, "-o", patch + "/update.upk", "-q",
                            "-p", "app", "--product-version", "2"});
  ASSERT_EQ(0, built.exitCode) << built.err;
  auto expected = Snapshot(newTree);
  // A complete update cannot set the mode of a file by a line of its own (see above).
  expected["shared.txt"].replace(0, 7, "100644 ");
  struct Umask {
    mode_t saved = umask(022);
    ~Umask() { umask(saved); }
  } umaskForTheRuns;

  const std::string install = dir / "app", work = dir / "work";
  // The dry run against the old installation: the directories stay as they are.
  auto check = RunProgram(UPD_BIN_DIR "/upk", {"check", patch + "/update.upk", oldTree});
  EXPECT_EQ(0, check.exitCode) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.out.find("directory share/app/fonts/ mode 0755 (unchanged)"))
      << check.out;
  for (const char* dirLine : {"rmdir   share/app/fonts/", "rmdir   plugins/extra/a/b/",
                              "rmdir   plugins/", "rmdir   share/app/icons/"}) {
    EXPECT_EQ(std::string::npos, check.out.find(dirLine)) << check.out;
  }

  for (const char* mode : {"in place", "staged", "repair"}) {
    SCOPED_TRACE(mode);
    testing_support::RemoveTree(install);
    testing_support::RemoveTree(work);
    ASSERT_EQ(0, RunProgram("/bin/cp", {"-a", oldTree, install}).exitCode);
    if (std::string(mode) == "staged") {
      auto r = RunUpdater({patch, install, install + "/updated", "-1"});
      ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
      r = RunUpdater({patch, install, work, "0/replace"});
      ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
    } else {
      auto r = RunUpdater({patch, install, work});
      ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
    }
    if (std::string(mode) == "repair") {
      // The same version once more, over the new installation and its own list.
      updater_fixture::RunOptions again;
      again.setEnv = {"KIV_UPDATE_ALLOW_DOWNGRADE=1"};
      auto r = RunUpdater({patch, install, work}, again);
      ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
      EXPECT_EQ(std::string::npos, ReadFile(patch + "/update.log").find("FINISH REMOVEDIR"));
    }
    EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));
    auto installed = InstalledTree(install);
    EXPECT_EQ(1u, installed.erase("precomplete"));
    EXPECT_EQ(expected, installed);
  }
}

// A release made from the previous release's complete update, as a publisher who kept only
// the archives has it: the unpacked archive must be the old tree exactly (links, empty
// directories, the modes of directories and files), or the partial update leaves the old
// installation short of the new tree.
class ReleaseFromArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveMkupdate()) GTEST_SKIP() << "mkupdate has not been built";
    auto made = RunProgram(UPD_BIN_DIR "/upk", {"keygen", "-W", "--public-key-file",
                                                dir / "key.pub", "-s", dir / "key.sec"});
    ASSERT_EQ(0, made.exitCode) << made.err;
    testing_support::MakeDirs(dir / "out");
  }

  testing_support::ProgramResult Release(const std::string& tree, const std::string& version,
                                         const std::vector<std::string>& more) {
    std::vector<std::string> args = {"release", "--to", tree, "--version", version, "-p", "app",
                                     "-o", dir / "out", "--sign", dir / "key.sec", "-q",
                                     "--max-partial-share", "1000"};
    args.insert(args.end(), more.begin(), more.end());
    return RunMkupdate(args);
  }

  struct Umask {
    mode_t saved = umask(022);
    ~Umask() { umask(saved); }
  } umaskForTheRuns;
  TempDir dir;
};

TEST_F(ReleaseFromArchive, ThePartialUpdateTurnsThatVersionIntoTheNewOne) {
  const std::string v1 = dir / "v1", v2 = dir / "v2";
  // Version 1 is the tree of links, empty directories and directories of modes 0700 and 0750;
  // version 2 changes every one of them back.
  MakeKindTrees(v2, v1);
  // Only the mode changes, to one a umask would give: the unpacked file must keep 0664.
  testing_support::WriteFile(v1 + "/notes.txt", "notes", 0664);
  testing_support::WriteFile(v2 + "/notes.txt", "notes", 0644);
  auto r = Release(v1, "1", {});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = Release(v2, "2", {"--from", "1=" + dir / "out/app-1-complete.upk"});
  ASSERT_EQ(0, r.exitCode) << r.err;

  const std::string patch = dir / "patch", install = dir / "app";
  ASSERT_EQ(0, RunProgram("/bin/cp", {"-a", v1, install}).exitCode);
  testing_support::WriteFile(install + "/.kiv-installed", "product app\nversion 1\n");
  testing_support::MakeDirs(patch);
  ASSERT_EQ(0, RunProgram("/bin/cp", {dir / "out/app-1-to-2.upk", patch + "/update.upk"})
                   .exitCode);
  auto applied = RunUpdater({patch, install, dir / "work"});
  ASSERT_EQ(0, applied.exitCode) << ReadFile(patch + "/update.log");
  EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));
  auto installed = InstalledTree(install);
  EXPECT_EQ(1u, installed.erase("precomplete"));
  EXPECT_EQ(Snapshot(v2), installed);
}

// The unpacking writes by name and never through a link, whatever the archive says.
TEST_F(ReleaseFromArchive, AnArchiveWritingThroughALinkIsRefused) {
  testing_support::MakeDirs(dir / "outside");
  updater_fixture::WriteArchive(
      dir / "hostile.upk",
      {{"updatev3.manifest",
        "type \"complete\"\nsymlink \"a\" \"" + dir / "outside" + "\"\nadd \"a/f\"\n"},
       {"a/f", "planted"}},
      "1");
  testing_support::WriteFile(dir / "v2/f", "new");
  auto r = Release(dir / "v2", "2", {"--from", "1=" + dir / "hostile.upk"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("a is needed as a directory")) << r.err;
  EXPECT_TRUE(Snapshot(dir / "outside").empty());
  EXPECT_FALSE(testing_support::Exists(dir / "out/feed.json"));
}

// A publisher who is not root, and an old tree with a directory closed to writing: the
// unpacked tree keeps that mode, and the release's work directory still goes with it.
TEST_F(ReleaseFromArchive, ADirectoryClosedToWritingLeavesNoWorkBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  for (const char* v : {"v1", "v2"}) {
    testing_support::WriteFile(dir / v + "/ro/f", v);
    ASSERT_EQ(0, chmod((dir / v + "/ro").c_str(), 0555));
  }
  auto r = Release(dir / "v1", "1", {});
  ASSERT_EQ(0, r.exitCode) << r.err;
  updater_fixture::ChownToNobody(dir.path());
  updater_fixture::RunOptions asNobody;
  asNobody.program = UPD_BIN_DIR "/mkupdate";
  asNobody.asNobody = true;
  auto second = RunUpdater({"release", "--to", dir / "v2", "--version", "2", "-p", "app", "-o",
                            dir / "out", "--sign", dir / "key.sec", "-q", "--max-partial-share",
                            "1000", "--from", "1=" + dir / "out/app-1-complete.upk"},
                           asNobody);
  ASSERT_EQ(0, second.exitCode) << second.stderrText;
  EXPECT_TRUE(testing_support::Exists(dir / "out/app-1-to-2.upk"));
  for (const auto& [name, value] : Snapshot(dir / "out"))
    EXPECT_EQ(std::string::npos, name.find(".mkupdate")) << name;
}

}  // namespace
