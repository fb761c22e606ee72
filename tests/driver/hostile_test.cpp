// What real installations do to an update: backups that another run left, two lines on one
// path, a second updater, a staged copy that was never finished, thousands of patches under a
// small descriptor limit, and FIFOs where files should be.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;
using updater_fixture::Entry;
using updater_fixture::Patch;
using updater_fixture::RunOptions;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One row of the backup tests. The run's result picks which checks apply: with a nonzero `code`
// the whole tree must equal its state before the run and `expected` is not read, while with 0 the
// files in `expected` must hold the given contents.
struct BackupCase {
  const char* what;
  const char* manifest;
  int code;                   // the run's result
  const char* leftover;       // a backup an earlier run left, or null
  std::vector<std::pair<std::string, std::string>> expected;  // files after a successful run
};

}  // namespace

TEST(RunBackups, OnlyTheRunsOwnBackupsAreRestoredOrDeleted) {
  // No row's archive has an entry named "missing", so a line that adds it makes the run fail with
  // 6. Its place matters: as the first line it fails the run before "x" is touched, and as the
  // last it fails after the earlier lines have had their turn, so their work must be rolled back.
  const BackupCase kCases[] = {
      {"a leftover backup is not put over a file whose line never ran",
       "add \"missing\"\nadd \"x\"\n", 6, "x.kiv-backup", {}},
      {"two adds over one file keep the original for the roll-back",
       "add \"a.txt\"\nadd \"a.txt\"\nadd \"missing\"\n", 6, nullptr, {}},
      {"two adds over one file, and nothing of the original stays",
       "add \"a.txt\"\nadd \"a.txt\"\n", 0, nullptr, {{"a.txt", "new a"}}},
      {"a directory replaced by a file leaves no debris",
       "remove \"x/y\"\nrmdir \"x/\"\nadd \"x\"\n", 0, nullptr, {{"x", "new x"}}},
      {"a directory replaced by a file comes back whole",
       "remove \"x/y\"\nrmdir \"x/\"\nadd \"x\"\nadd \"missing\"\n", 6, nullptr, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string install = dir / "app", patch = dir / "patch";
    // The narrow mode makes the roll-back prove more than contents, since a snapshot also records
    // modes: a restored "a.txt" that came back with default permissions would differ.
    WriteFile(install + "/a.txt", "original a", 0600);
    WriteFile(install + "/keep", "keep");
    // "x" is a file in the first case and a directory in the others.
    if (Contains(c.manifest, "x/y")) {
      WriteFile(install + "/x/y", "old y");
    } else {
      WriteFile(install + "/x", "old x");
    }
    if (c.leftover) WriteFile(install + "/" + c.leftover, "an earlier run's backup");
    WriteArchive(patch + "/update.upk", {{"updatev3.manifest", c.manifest},
                                         {"a.txt", "new a"},
                                         {"x", "new x"}});
    // Taken after the leftover backup is written, so in a failing row that file is part of what
    // must survive: a run that deleted it, or renamed it over "x", would break the comparison.
    const TreeSnapshot before = Snapshot(install);

    auto r = RunUpdater({patch, install, dir / "work"});
    const std::string log = ReadFile(patch + "/update.log");
    // The process only tells success from failure, 0 or 1; the particular code, such as 6, is
    // found in update.status.
    EXPECT_EQ(c.code == 0 ? 0 : 1, r.exitCode) << log;
    if (c.code != 0) {
      EXPECT_EQ("failed: " + std::to_string(c.code) + "\n", ReadFile(patch + "/update.status"));
      EXPECT_EQ(before, Snapshot(install));
      continue;
    }
    for (const auto& [path, data] : c.expected) EXPECT_EQ(data, ReadFile(install + "/" + path));
    // No backup may remain at all here, which holds because the rows that succeed start without a
    // leftover of their own.
    for (const auto& [path, value] : Snapshot(install)) {
      EXPECT_FALSE(Contains(path, ".kiv-backup")) << path;
    }
  }
}

TEST(InstallLock, ASecondRunFailsAtOnceAndChangesNothing) {
  TempDir dir;
  const std::string install = dir / "app", patch = dir / "patch";
  WriteFile(install + "/f", "old");
  WriteArchive(patch + "/update.upk", {{"updatev3.manifest", "add \"f\"\n"}, {"f", "new"}});
  const TreeSnapshot before = Snapshot(install);

  // The run already at work: this process holds the installation's lock.
  int held = open(install.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so the updater, opening the directory for
  // itself in another process, conflicts with this one even though the test started it.
  ASSERT_EQ(0, flock(held, LOCK_EX));
  auto busy = RunUpdater({patch, install, dir / "work"});
  EXPECT_EQ(1, busy.exitCode);
  EXPECT_TRUE(Contains(busy.stderrText, "Another update is running on this installation"))
      << busy.stderrText;
  const std::string log = ReadFile(patch + "/update.log");
  EXPECT_TRUE(Contains(log, "another update is running on this installation: " + install)) << log;
  EXPECT_TRUE(Contains(log, "failed: 80\n")) << log;
  // The refused run reports through stderr and the log alone. A status file here would speak for
  // an update that this run never began.
  EXPECT_FALSE(Exists(patch + "/update.status"));
  EXPECT_EQ(before, Snapshot(install));

  // The lock goes with its holder.
  close(held);
  // The same arguments as before now succeed, which shows that the lock alone had stopped the
  // first attempt.
  auto r = RunUpdater({patch, install, dir / "work"});
  EXPECT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log");
  EXPECT_EQ("new", ReadFile(install + "/f"));
}

TEST(StagedCopy, OnlyAFinishedCopyIsSwappedIn) {
  for (bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished copy" : "copy without its mark");
    TempDir dir;
    const std::string install = dir / "app", patch = dir / "patch";
    WriteFile(install + "/f", "old");
    // No manifest line names "g", so after the swap it can only be there if the staged copy
    // carried over the untouched files too.
    WriteFile(install + "/g", "same");
    WriteArchive(patch + "/update.upk", {{"updatev3.manifest", "add \"f\"\n"}, {"f", "new"}});
    // The first of two steps: "-1" builds the updated copy under the installation and leaves the
    // live "f" alone. The second step, "0/replace", puts that copy in place.
    auto staged = RunUpdater({patch, install, install + "/updated", "-1"});
    ASSERT_EQ(0, staged.exitCode) << ReadFile(patch + "/update.log");
    EXPECT_EQ("applied\n", ReadFile(patch + "/update.status"));
    EXPECT_TRUE(Exists(install + "/updated/.kiv-staged-complete"));
    // A staged run stopped before its last step leaves exactly this: the copy, no mark.
    if (!finished) {
      ASSERT_EQ(0, unlink((install + "/updated/.kiv-staged-complete").c_str()));
    }
    // Includes the "updated" directory, so a refused swap must leave the unfinished copy standing
    // as well as the live files.
    const TreeSnapshot before = Snapshot(install);

    auto r = RunUpdater({patch, install, dir / "work", "0/replace"});
    const std::string log = ReadFile(patch + "/update.log");
    if (finished) {
      EXPECT_EQ(0, r.exitCode) << log;
      EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));
      EXPECT_EQ("new", ReadFile(install + "/f"));
      EXPECT_EQ("same", ReadFile(install + "/g"));
      EXPECT_FALSE(Exists(install + "/.kiv-staged-complete"));
    } else {
      EXPECT_EQ(1, r.exitCode) << log;
      // The staging run had left "applied" here, so the refused replacement does change the
      // status, but to "pending" and not to a "failed: " line.
      EXPECT_EQ("pending", ReadFile(patch + "/update.status"));
      EXPECT_TRUE(Contains(log, "ApplyReplaceRequest: no finished staged copy: ")) << log;
      EXPECT_EQ(before, Snapshot(install));
    }
  }
}

// No descriptor is held per patch between the passes.
TEST(ManyPatches, ApplyUnderASmallDescriptorLimit) {
  TempDir dir;
  const std::string install = dir / "app", patch = dir / "patch";
  // One patch entry serves every line: each line still extracts it to a scratch file of its
  // own in Prepare and applies it in Execute.
  std::string manifest;
  const int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over 50 directories of 100 each: file 4999 goes to d49, as 4999 % 50 is
    // 49, and file 0 to d0. Those two, the last and first lines of the manifest, are the ones
    // checked at the end.
    std::string name = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    WriteFile(install + "/" + name, "version 1 of every file");
    manifest += "patch \"p\" \"" + name + "\"\n";
  }
  WriteArchive(patch + "/update.upk",
               {{"updatev3.manifest", manifest},
                {"p", Patch("version 1 of every file", "version 2 of every file")}});

  RunOptions options;
  // Far below the 5000 patch lines, so a run that kept even one descriptor open per line would run
  // out long before the last.
  options.openFileLimit = 256;
  auto r = RunUpdater({patch, install, dir / "work"}, options);
  ASSERT_EQ(0, r.exitCode) << ReadFile(patch + "/update.log").substr(0, 2000);
  EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));
  EXPECT_EQ("version 2 of every file", ReadFile(install + "/d49/f4999"));
  EXPECT_EQ("version 2 of every file", ReadFile(install + "/d0/f0"));
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here, so an updater
// that opened one carelessly would hang and not fail.
TEST(SpecialFiles, AreRefusedOrPassedOverWithoutBlocking) {
  struct Case {
    const char* what;
    const char* manifest;
    const char* fifo;      // relative to the installation, or "archive"
    int code;
    const char* logged;
  };
  // A FIFO that the update must read or patch ends the run with 82. One that is only a condition
  // or the precomplete list does not: the condition counts as met, so "g" is added, and the list
  // is logged and passed over.
  const Case kCases[] = {
      {"patch target", "patch \"p\" \"f\"\n", "f", 82, "not a regular file: f"},
      {"archive", "add \"g\"\n", "archive", 82, "the archive is not a regular file: "},
      {"condition of an add-if", "add-if \"cond\" \"g\"\n", "cond", 0, "EXECUTE ADD g"},
      {"precomplete list", "type \"complete\"\nadd \"g\"\n", "precomplete", 0,
       "GetManifestContents: not a regular file: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string install = dir / "app", patch = dir / "patch";
    WriteFile(install + "/g", "old g");
    // mkfifo creates no parent directories, and in the archive row nothing else has made this one.
    MakeDirs(patch);
    const bool archiveFifo = std::string(c.fifo) == "archive";
    const std::string fifo = archiveFifo ? patch + "/update.upk" : install + "/" + c.fifo;
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    // In the archive row the FIFO already occupies update.upk, so no real archive may be written
    // there.
    if (!archiveFifo) {
      WriteArchive(patch + "/update.upk", {{"updatev3.manifest", c.manifest},
                                           {"p", Patch("a", "b")},
                                           {"g", "new g"}});
    }
    const TreeSnapshot before = Snapshot(install);

    auto r = RunUpdater({patch, install, dir / "work"});
    const std::string log = ReadFile(patch + "/update.log");
    EXPECT_TRUE(Contains(log, c.logged)) << log;
    if (c.code != 0) {
      EXPECT_EQ(1, r.exitCode) << log;
      EXPECT_EQ("failed: " + std::to_string(c.code) + "\n", ReadFile(patch + "/update.status"));
      EXPECT_EQ(before, Snapshot(install));
    } else {
      EXPECT_EQ(0, r.exitCode) << log;
      EXPECT_EQ("new g", ReadFile(install + "/g"));
    }
  }
}
