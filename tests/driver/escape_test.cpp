// The updater program never changes anything outside the installation through a symbolic link
// inside it, whatever the action; links that stay inside work as before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using updater_fixture::Entry;
using updater_fixture::Patch;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

const std::string kToolV1 = RandomBytes(5000, 21);
const std::string kToolV2 = kToolV1.substr(0, 2000) + "patched" + kToolV1.substr(2000);

// An installation "app" beside a directory "outside" that holds what an escaping action would
// reach: "plug" leads there, "lib64" and "abs-lib" lead to "lib" inside the installation.
class Escape : public ::testing::Test {
 protected:
  TempDir dir;
  std::string patch = dir / "patch";
  std::string install = dir / "app";
  std::string outside = dir / "outside";
  std::string work = dir / "work";

  void SetUp() override {
    MakeDirs(patch);
    WriteFile(install + "/a.txt", "alpha");
    WriteFile(install + "/lib/old.txt", "old");
    WriteFile(install + "/lib/tool", kToolV1, 0755);
    MakeDirs(install + "/lib/sub");
    WriteFile(install + "/lib/tree/x.txt", "x");
    // Inside the tree, a link out: rmrfdir removes the link and never walks through it.
    ASSERT_EQ(0, symlink("../../../outside/victim.txt", (install + "/lib/tree/escape").c_str()));
    ASSERT_EQ(0, symlink("lib", (install + "/lib64").c_str()));
    ASSERT_EQ(0, symlink((install + "/lib").c_str(), (install + "/abs-lib").c_str()));
    ASSERT_EQ(0, symlink("../outside", (install + "/plug").c_str()));
    ASSERT_EQ(0, symlink("../outside/victim.txt", (install + "/cond-out").c_str()));

    WriteFile(outside + "/victim.txt", "victim");
    WriteFile(outside + "/tool", kToolV1, 0755);
    MakeDirs(outside + "/sub");
    WriteFile(outside + "/tree/y.txt", "y");
  }

  std::vector<Entry> Entries(const std::string& manifest) {
    return {{"updatev3.manifest", manifest},
            {"a.txt", "alpha v2"},
            {"plug/evil.txt", "evil"},
            {"plug/new/evil.txt", "evil"},
            {"lib64/new.txt", "new"},
            {"lib64/made/deep.txt", "deep"},
            {"abs-lib/abs.txt", "abs"},
            {"tool.patch", Patch(kToolV1, kToolV2)}};
  }
  int Run(const std::string& manifest) {
    WriteArchive(patch + "/update.upk", Entries(manifest));
    return RunUpdater({patch, install, work}).exitCode;
  }
  std::string Log() { return ReadFile(patch + "/update.log"); }
};

TEST_F(Escape, EveryActionThroughALinkLeadingOutFailsBeforeAnythingChanges) {
  struct Case {
    const char* what;
    const char* manifest;
  };
  const Case kCases[] = {
      {"add", "add \"plug/evil.txt\"\n"},
      {"add whose parent would be created through the link", "add \"plug/new/evil.txt\"\n"},
      {"add-if condition", "add-if \"plug/victim.txt\" \"a.txt\"\n"},
      {"add-if-not condition", "add-if-not \"plug/none.txt\" \"a.txt\"\n"},
      {"condition that is itself a link out", "add-if \"cond-out\" \"a.txt\"\n"},
      {"remove", "remove \"plug/victim.txt\"\n"},
      {"patch", "patch \"tool.patch\" \"plug/tool\"\n"},
      {"rmdir", "rmdir \"plug/sub/\"\n"},
      {"rmrfdir", "rmrfdir \"plug/tree/\"\n"},
      {"symlink", "symlink \"plug/victim.txt\" \"x\"\n"},
      {"symlink whose parent would be created through the link", "symlink \"plug/new/l\" \"x\"\n"},
      {"mkdir", "mkdir \"plug/sub/\" \"0777\"\n"},
      {"mkdir whose parent would be created through the link", "mkdir \"plug/new/d/\" \"0755\"\n"},
      {"chmod", "chmod \"plug/victim.txt\" \"0777\"\n"},
      {"unlink", "unlink \"plug/victim.txt\"\n"},
  };
  const auto insideBefore = Snapshot(install);
  const auto outsideBefore = Snapshot(outside);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Another line comes first, so the run really stops before changing what it could.
    EXPECT_EQ(1, Run(std::string("add \"a.txt\"\n") + c.manifest));
    EXPECT_EQ("failed: 84\n", ReadFile(patch + "/update.status"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("confine_path: path leads out of " + install + ": "))
        << log;
    EXPECT_EQ(std::string::npos, log.find("EXECUTE")) << log;
    EXPECT_EQ(insideBefore, Snapshot(install));
    EXPECT_EQ(outsideBefore, Snapshot(outside));
  }
}

TEST_F(Escape, LinksThatStayInsideAreFollowed) {
  const auto outsideBefore = Snapshot(outside);
  const char kManifest[] =
      "add \"lib64/new.txt\"\n"
      "add \"lib64/made/deep.txt\"\n"
      "add \"abs-lib/abs.txt\"\n"
      "add-if \"lib64/old.txt\" \"a.txt\"\n"
      "remove \"lib64/old.txt\"\n"
      "patch \"tool.patch\" \"lib64/tool\"\n"
      "rmdir \"lib64/sub/\"\n"
      "rmrfdir \"lib64/tree/\"\n";
  ASSERT_EQ(0, Run(kManifest)) << Log();
  EXPECT_EQ("new", ReadFile(install + "/lib/new.txt"));
  EXPECT_EQ("deep", ReadFile(install + "/lib/made/deep.txt"));
  EXPECT_EQ("abs", ReadFile(install + "/lib/abs.txt"));
  EXPECT_EQ("alpha v2", ReadFile(install + "/a.txt"));
  EXPECT_FALSE(Exists(install + "/lib/old.txt"));
  EXPECT_TRUE(ReadFile(install + "/lib/tool") == kToolV2);
  EXPECT_FALSE(Exists(install + "/lib/sub"));
  EXPECT_FALSE(Exists(install + "/lib/tree"));
  // The links themselves stay links, and the tree's link out took nothing with it.
  struct stat st;
  ASSERT_EQ(0, lstat((install + "/lib64").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(outsideBefore, Snapshot(outside));
}

TEST_F(Escape, AStagedCopyIsConfinedToItself) {
  // In a staged update the base is the copy: its "plug" still leads to the real "outside".
  WriteArchive(patch + "/update.upk", Entries("add \"plug/evil.txt\"\n"));
  const auto outsideBefore = Snapshot(outside);
  EXPECT_EQ(1, RunUpdater({patch, install, work, "-1"}).exitCode);
  EXPECT_EQ("failed: 84\n", ReadFile(patch + "/update.status"));
  EXPECT_NE(std::string::npos, Log().find("confine_path: path leads out of " + work + ": "));
  EXPECT_EQ(outsideBefore, Snapshot(outside));
}

TEST_F(Escape, LinksOutGoWithoutChangingTheModeOfWhatTheyPointTo) {
  // Read-only files outside, reached through links that the update removes or replaces, and a
  // read-only file of the installation's own, which a staged run only copies.
  WriteFile(outside + "/ro-tree.txt", "tree", 0444);
  WriteFile(outside + "/ro-remove.txt", "remove", 0444);
  WriteFile(outside + "/ro-add.txt", "add", 0444);
  WriteFile(install + "/ro.txt", "own", 0444);
  ASSERT_EQ(0, symlink("../../../outside/ro-tree.txt", (install + "/lib/tree/ro-link").c_str()));
  ASSERT_EQ(0, symlink("../outside/ro-remove.txt", (install + "/rm-link").c_str()));
  ASSERT_EQ(0, symlink("../outside/ro-add.txt", (install + "/add-link").c_str()));
  // Each run starts from this installation again.
  const std::string pristine = dir / "pristine";
  ASSERT_EQ(0, rename(install.c_str(), pristine.c_str()));
  const auto outsideBefore = Snapshot(outside);

  struct Case {
    const char* manifest;
    const char* gone;  // what the update removed, or null: it wrote "add-link" as a file
  };
  const Case kCases[] = {{"rmrfdir \"lib/tree/\"\n", "lib/tree"},
                         {"remove \"rm-link\"\n", "rm-link"},
                         {"add \"add-link\"\n", nullptr}};
  for (const Case& c : kCases) {
    for (bool staged : {false, true}) {
      SCOPED_TRACE(std::string(staged ? "staged: " : "in place: ") + c.manifest);
      testing_support::RemoveTree(install);
      testing_support::RemoveTree(work);
      ASSERT_EQ(0, testing_support::RunProgram("/bin/cp", {"-a", pristine, install}).exitCode);
      const auto installBefore = Snapshot(install);
      std::vector<Entry> entries = Entries(c.manifest);
      entries.push_back({"add-link", "a file now"});
      WriteArchive(patch + "/update.upk", entries);
      std::vector<std::string> args = {patch, install, work};
      if (staged) args.push_back("-1");
      ASSERT_EQ(0, RunUpdater(args).exitCode) << Log();
      EXPECT_EQ(outsideBefore, Snapshot(outside));
      // The update took place, in the installation or in its staged copy.
      const std::string base = staged ? work : install;
      if (c.gone) {
        EXPECT_FALSE(Exists(base + "/" + c.gone));
      } else {
        EXPECT_EQ("a file now", ReadFile(base + "/add-link"));
      }
      if (staged) {
        // The live installation was only read: its read-only file is read-only still.
        EXPECT_EQ(installBefore, Snapshot(install));
        EXPECT_EQ(0444u, testing_support::PermissionBits(work + "/ro.txt"));
      }
    }
  }
}

}  // namespace
