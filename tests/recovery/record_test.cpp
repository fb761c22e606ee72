#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/globals.h"
#include "recovery/recovery.h"
#include "test_support.h"

using testing_support::MakeDirs;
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

}  // namespace
