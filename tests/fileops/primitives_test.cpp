#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/result.h"
#include "fileops/fileops.h"
#include "fileops_fixtures.h"
#include "test_support.h"

using fileops_fixtures::LinkText;
using fileops_fixtures::LogCapture;
using fileops_fixtures::MakeDeepDir;
using fileops_fixtures::ModeOf;
using fileops_fixtures::SharedDir;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::RunUnprivileged;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

TEST(OpenFileWithMode, WritingOpenSetsExactModeAndStaysWritable) {
  TempDir t;
  std::string path = t / "f";
  FILE* f = open_file_with_mode(path.c_str(), "wb", S_IFREG | 0444);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(5u, fwrite("hello", 1, 5, f));
  EXPECT_EQ(0, fclose(f));
  EXPECT_EQ(S_IFREG | 0444, ModeOf(path));
  EXPECT_EQ("hello", ReadFile(path));
}

TEST(OpenFileWithMode, OnlyWritingModesVerifyTheMode) {
  // 0600 without type bits never verifies, so it tells a verifying open from one that doesn't.
  struct Case {
    const char* mode;
    bool verifies;
  };
  const Case kCases[] = {{"r", false}, {"rb", false}, {"r+", true}, {"rb+", true},
                         {"wb", true}, {"a", true},   {"w+", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    TempDir t;
    std::string path = t / "f";
    WriteFile(path, "data", 0444);
    errno = ENOENT;  // left over from some earlier call; must not reach the caller's log line
    FILE* f = open_file_with_mode(path.c_str(), c.mode, 0600);
    EXPECT_EQ(c.verifies, f == nullptr);
    if (f) fclose(f);
    if (c.verifies) {
      EXPECT_EQ(EPERM, errno);
      EXPECT_EQ(S_IFREG | 0600, ModeOf(path));  // chmod-ed, then refused
    } else {
      EXPECT_EQ(S_IFREG | 0644, ModeOf(path));  // only the owner-write bit was added
    }
  }
}

TEST(OpenFileWithMode, FailedOpenKeepsErrnoAndLeavesModeAlone) {
  TempDir t;
  std::string path = t / "missing-dir/f";
  errno = 0;
  EXPECT_EQ(nullptr, open_file_with_mode(path.c_str(), "wb", S_IFREG | 0644));
  EXPECT_EQ(ENOENT, errno);
}

TEST(EnsureRemove, RemovesWhatRemoveCanAndLogsTheRest) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    int rv;
    const char* logged;  // expected log text after the path, or null for none
  };
  const Case kCases[] = {
      {"missing", [](const std::string&) {}, -1, ", rv: -1, err: 2"},
      {"read-only file", [](const std::string& p) { WriteFile(p, "x", 0444); }, 0, nullptr},
      {"empty dir", [](const std::string& p) { MakeDirs(p); }, 0, nullptr},
      {"non-empty dir", [](const std::string& p) { WriteFile(p + "/x", "x"); }, -1,
       ", rv: -1, err: 39"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string path = t / "victim";
    c.make(path);
    LogCapture log;
    EXPECT_EQ(c.rv, ensure_remove(path.c_str()));
    std::string text = log.Text();
    if (c.logged) {
      EXPECT_EQ("ensure_remove: failed to remove file: " + path + c.logged + "\n", text);
    } else {
      EXPECT_EQ("", text);
      EXPECT_FALSE(Exists(path));
    }
  }
}

TEST(EnsureRemove, RemovesLinkNotTargetButTargetGainsOwnerWrite) {
  TempDir t;
  WriteFile(t / "target", "keep", 0444);
  ASSERT_EQ(0, symlink("target", (t / "link").c_str()));
  EXPECT_EQ(0, ensure_remove((t / "link").c_str()));
  EXPECT_FALSE(Exists(t / "link"));
  EXPECT_EQ("keep", ReadFile(t / "target"));
  EXPECT_EQ(S_IFREG | 0644, ModeOf(t / "target"));
}

TEST(EnsureRemoveRecursive, RemovesWholeTreeWithoutFollowingLinks) {
  TempDir t;
  std::string outside = t / "outside";
  WriteFile(outside + "/keep", "keep");
  std::string tree = t / "tree";
  WriteFile(tree + "/a", "a", 0444);
  WriteFile(tree + "/sub/deeper/b", "b", 0400);
  MakeDirs(tree + "/empty");
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/sub/to-outside").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (tree + "/dangling").c_str()));

  EXPECT_EQ(0, ensure_remove_recursive(tree.c_str(), false));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ("keep", ReadFile(outside + "/keep"));

  // A link to a directory given as the top path is removed as a link.
  ASSERT_EQ(0, symlink(outside.c_str(), (t / "dirlink").c_str()));
  EXPECT_EQ(0, ensure_remove_recursive((t / "dirlink").c_str(), false));
  EXPECT_FALSE(Exists(t / "dirlink"));
  EXPECT_EQ("keep", ReadFile(outside + "/keep"));
}

TEST(EnsureRemoveRecursive, MissingPathFailsWithoutLogLine) {
  TempDir t;
  LogCapture log;
  EXPECT_EQ(-1, ensure_remove_recursive((t / "missing").c_str(), false));
  EXPECT_EQ("", log.Text());
}

TEST(EnsureRemoveRecursive, UnwritableDirectoryFailsAndKeepsItsMode) {
  TempDir t;
  std::string shared = SharedDir(t);
  int rc = RunUnprivileged([&] {
    std::string tree = shared + "/tree";
    WriteFile(tree + "/locked/x", "x");
    chmod((tree + "/locked").c_str(), 0555);
    if (ensure_remove_recursive(tree.c_str(), false) != -1) return 1;
    if (!Exists(tree + "/locked/x")) return 2;
    if (ModeOf(tree + "/locked") != (S_IFDIR | 0555)) return 3;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST(EnsureRemoveRecursive, UnopenableDirectoryIsLoggedAndCountsAsDone) {
  TempDir t;
  std::string shared = SharedDir(t);
  std::string logDir = shared + "/log";
  MakeDirs(logDir, 0777);
  chmod(logDir.c_str(), 0777);
  std::string closed = shared + "/closed";
  int rc = RunUnprivileged([&] {
    PrimaryLogger().Open(logDir.c_str(), "update.log");
    WriteFile(closed + "/x", "x");
    chmod(closed.c_str(), 0);
    int rv = ensure_remove_recursive(closed.c_str(), false);
    PrimaryLogger().Close();
    return rv == 0 ? 0 : 1;
  });
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(Exists(closed + "/x"));
  EXPECT_EQ("ensure_remove_recursive: unable to open directory: " + closed + ", rv: 0, err: 13\n",
            ReadFile(logDir + "/update.log"));
}

TEST(EnsureRemoveRecursive, ContinueOnErrorTriesEveryTopLevelEntry) {
  TempDir t;
  std::string shared = SharedDir(t);
  std::string tree = shared + "/tree";
  int rc = RunUnprivileged([&] {
    for (const char* name : {"a", "b", "c", "d"}) WriteFile(tree + "/" + name, name);
    WriteFile(tree + "/sub/locked/x", "x");
    WriteFile(tree + "/sub/free", "y");
    chmod((tree + "/sub/locked").c_str(), 0555);
    return ensure_remove_recursive(tree.c_str(), true) == 0 ? 1 : 0;
  });
  EXPECT_EQ(0, rc) << "a failure inside the tree must make the result non-zero";
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(Exists(tree + "/" + name)) << name;
  EXPECT_TRUE(Exists(tree + "/sub/locked/x"));
  EXPECT_TRUE(Exists(tree));
}

TEST(EnsureRemoveRecursive, ChildPathTooLongIsRefusedNotCut) {
  TempDir t;
  // The directory leaves room for a 4-byte name; the entry "keepme" needs 2 bytes more.
  std::string dir = MakeDeepDir(t.path(), kMaxPath - 1 - 5);
  std::string entry = dir + "/keepme";
  WriteFile(entry, "x");
  LogCapture log;
  EXPECT_EQ(-1, ensure_remove_recursive(t.path().c_str(), false));
  EXPECT_EQ("x", ReadFile(entry));
  EXPECT_NE(std::string::npos,
            log.Text().find("ensure_remove_recursive: path too long: " + dir + "/keepme\n"));
}

TEST(EnsureParentDir, CreatesEveryAncestorButTheLastComponent) {
  struct Case {
    const char* rel;
    const char* created[3];
    const char* absent;
  };
  const Case kCases[] = {
      {"noslash", {}, nullptr},
      {"/a/b/c", {"a", "a/b"}, "a/b/c"},
      {"/a/b/", {"a", "a/b"}, nullptr},
      {"/a//b", {"a"}, "a/b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    TempDir t;
    // A relative path without a slash must create nothing, whatever the current directory.
    std::string path = c.rel[0] == '/' ? t.path() + c.rel : c.rel;
    char buffer[kMaxPath];
    snprintf(buffer, sizeof(buffer), "%s", path.c_str());
    EXPECT_EQ(0, ensure_parent_dir(buffer));
    EXPECT_EQ(path, buffer);
    for (const char* dir : c.created) {
      if (!dir) break;
      EXPECT_EQ(S_IFDIR, ModeOf(t / dir) & S_IFMT) << dir;
    }
    if (c.absent) {
      EXPECT_FALSE(Exists(t / c.absent));
    }
  }
  EXPECT_FALSE(Exists("noslash"));
}

TEST(EnsureParentDir, FileInTheWayFailsAndRestoresBuffer) {
  TempDir t;
  WriteFile(t / "f", "x");
  std::string path = t / "f/x/y";
  char buffer[kMaxPath];
  snprintf(buffer, sizeof(buffer), "%s", path.c_str());
  LogCapture log;
  EXPECT_EQ(UE_WRITE, ensure_parent_dir(buffer));
  EXPECT_EQ(path, buffer);
  EXPECT_EQ("ensure_parent_dir: failed to create directory: " + t / "f/x" + ", err: 20\n",
            log.Text());
}

}  // namespace
