#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common/globals.h"
#include "common/names.h"
#include "common/result.h"
#include "log/update_log.h"
#include "recovery/recovery.h"
#include "test_support.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// The record names every ancestor a new file needs that is missing now, top down, and none
// that is there: the run removes exactly those again when it is undone.
TEST(JournalPlan, NamesExactlyTheMissingAncestorsOfANewFile) {
  TempDir t;
  MakeDirs(t / "a/b");
  WriteFile(t / "a/b/old.txt", "old");
  WriteFile(t / "file", "in the way");
  RunPaths paths;
  ASSERT_LT((t / "").size(), sizeof(paths.installDir));
  strcpy(paths.installDir, t.path().c_str());
  RecoveryJournal journal;
  journal.paths = &paths;

  const struct {
    const char* path;
    const char* record;
  } cases[] = {
      {"top.txt", "N 7 top.txt\n"},
      {"a/b/new.txt", "N 11 a/b/new.txt\n"},
      {"a/b/c/d/new.txt", "N 5 a/b/c\nN 7 a/b/c/d\nN 15 a/b/c/d/new.txt\n"},
      {"x/y/new.txt", "N 1 x\nN 3 x/y\nN 11 x/y/new.txt\n"},
      {"a/x/new.txt", "N 3 a/x\nN 11 a/x/new.txt\n"},
      // Below a file nothing can be reached; the run would have to create it all.
      {"file/sub/new.txt", "N 8 file/sub\nN 16 file/sub/new.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunPlan plan;
    journal_plan_file(journal, &plan, (t / c.path).c_str());
    EXPECT_FALSE(plan.refused);
    EXPECT_EQ(c.record, plan.entries);
  }
}

// A record naming a path whose backup name cannot be built is none that a run writes (such a
// path is refused before the first change); written by hand, or by an older program, it must
// not keep every later run from starting. The entry is passed over with a line saying why, the
// rest of the record is undone, and the record goes.
TEST(JournalRecover, AnEntryWhoseBackupNameCannotBeBuiltIsPassedOver) {
  TempDir t;
  const std::string install = t / "app";
  // "<install>/<rel>" fits its 1023 bytes; with ".kiv-backup" appended it does not.
  std::string rel;
  size_t dirBytes = 1017 - install.size() - 1 - 2;  // before "/f"
  for (; dirBytes > 201; dirBytes -= 201) rel += std::string(200, 'd') + "/";
  rel += std::string(dirBytes, 'd') + "/f";
  const std::string longPath = install + "/" + rel;
  ASSERT_LT(longPath.size(), static_cast<size_t>(kMaxPath));
  ASSERT_GE(longPath.size() + strlen(kBackupSuffix), static_cast<size_t>(kMaxPath));
  WriteFile(longPath, "stays");
  WriteFile(install + "/old.txt", "written by the run");
  WriteFile(install + "/old.txt" + kBackupSuffix, "original");
  WriteFile(install + "/new.txt", "written by the run");
  MakeDirs(t / "patch");
  MakeDirs(t / "log");
  auto identity = [](const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, lstat(path.c_str(), &st));
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " ";
  };
  WriteFile(install + "/" + kRecordName,
            std::string("KIV-UPDATE-JOURNAL 1\nstarted 0\npatch 0 \nscratch 0 \n") +
                "archive 0 0 0 0 0\n" +
                "B " + identity(longPath) + std::to_string(rel.size()) + " " + rel + "\n" +
                "B " + identity(install + "/old.txt" + kBackupSuffix) + "7 old.txt\n" +
                "N 7 new.txt\n" + "end\n");

  RunPaths paths;
  strcpy(paths.installDir, install.c_str());
  strcpy(paths.patchDir, (t / "patch").c_str());
  PrimaryLogger().Open((t / "log").c_str(), "update.log");
  bool applied = true;
  int rv = journal_recover(paths, &applied);
  PrimaryLogger().Close();

  EXPECT_EQ(UE_OK, rv);
  EXPECT_FALSE(applied);
  EXPECT_FALSE(Exists(install + "/" + kRecordName));
  EXPECT_EQ("stays", ReadFile(longPath));
  EXPECT_EQ("original", ReadFile(install + "/old.txt"));
  EXPECT_FALSE(Exists(install + "/new.txt"));
  const std::string log = ReadFile(t / "log/update.log");
  EXPECT_NE(std::string::npos,
            log.find("RECOVERY: passing over " + rel + ": the installation, \"/\", the path and "
                     "\".kiv-backup\" do not fit in 1023 bytes, so no run can have moved it aside\n"))
      << log;
}

}  // namespace
