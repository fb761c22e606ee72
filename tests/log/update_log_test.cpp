#include "log/update_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "test_support.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(UpdateLog, LinesAreCollectedAndCopiedWholeAtClose) {
  TempDir dir;
  UpdateLogger log;
  log.Printf("before open %d", 1);  // dropped
  log.Open(dir.path().c_str(), "update.log");
  log.Printf("PATCH DIRECTORY %s", "/x");
  log.Printf("%s", "");
  EXPECT_FALSE(Exists(dir / "update.log")) << "destination written before Close";
  log.Close();
  EXPECT_EQ("PATCH DIRECTORY /x\n\n", ReadFile(dir / "update.log"));

  log.Printf("after close");  // dropped
  log.Close();                 // second Close changes nothing
  EXPECT_EQ("PATCH DIRECTORY /x\n\n", ReadFile(dir / "update.log"));
}

TEST(UpdateLog, EmptyLogReplacesExistingFile) {
  TempDir dir;
  WriteFile(dir / "update.log", "old content that must go\n");
  UpdateLogger log;
  log.Open(dir.path().c_str(), "update.log");
  log.Close();
  bool ok = false;
  EXPECT_EQ("", ReadFile(dir / "update.log", &ok));
  EXPECT_TRUE(ok);
}

TEST(UpdateLog, LargeLogIsCopiedByteForByte) {
  TempDir dir;
  UpdateLogger log;
  log.Open(dir.path().c_str(), "update.log");
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    log.Printf("line %d of a log that spans many 1024-byte chunks", i);
    expected += "line " + std::to_string(i) + " of a log that spans many 1024-byte chunks\n";
  }
  log.Close();
  EXPECT_EQ(expected, ReadFile(dir / "update.log"));
}

TEST(UpdateLog, SecondOpenKeepsFirstDestination) {
  TempDir a, b;
  UpdateLogger log;
  log.Open(a.path().c_str(), "update.log");
  log.Open(b.path().c_str(), "update.log");
  log.Printf("x");
  log.Close();
  EXPECT_EQ("x\n", ReadFile(a / "update.log"));
  EXPECT_FALSE(Exists(b / "update.log"));
}

TEST(UpdateLog, DestinationThatDoesNotFitLeavesLogClosed) {
  TempDir dir;
  // A real directory whose "<dir>/update.log" is 1024 characters: with its NUL one byte too
  // many. Cut to fit, the destination would be "<dir>/update.lo", which could be created.
  std::string longDir = dir.path();
  while (longDir.size() < 1013) {
    longDir += "/" + std::string(std::min<size_t>(200, 1013 - longDir.size() - 1), 'd');
    ASSERT_EQ(0, mkdir(longDir.c_str(), 0755)) << longDir;
  }
  ASSERT_EQ(1024u, longDir.size() + 1 + 10);
  UpdateLogger log;
  log.Open(longDir.c_str(), "update.log");
  EXPECT_EQ(nullptr, log.tmpFile);
  log.Printf("dropped");
  log.Close();
  EXPECT_FALSE(Exists(longDir + "/update.lo"));
  EXPECT_FALSE(Exists(longDir + "/update.log"));

  // One byte shorter fits; that directory does not exist, so Close loses the log silently.
  std::string fits = longDir.substr(0, longDir.size() - 1);
  UpdateLogger ok;
  ok.Open(fits.c_str(), "update.log");
  EXPECT_NE(nullptr, ok.tmpFile);
  ok.Printf("lost");
  ok.Close();
  EXPECT_EQ(nullptr, ok.tmpFile);
  EXPECT_FALSE(Exists(fits + "/update.log"));
}

// A run that ends early, after the log was opened but without an explicit Close, still leaves
// its log behind: the teardown registered by PrimaryLogger copies it at exit.
TEST(UpdateLog, OpenLogReachesDestinationAtProcessExit) {
  TempDir dir;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PrimaryLogger().Open(dir.path().c_str(), "update.log");
    PrimaryLogger().Printf("start-up failed: %d", 3);
    exit(3);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_EQ("start-up failed: 3\n", ReadFile(dir / "update.log"));
}

TEST(UpdateLog, PrimaryLoggerIsOneObject) {
  EXPECT_EQ(&PrimaryLogger(), &PrimaryLogger());
}

// The patch directory may be writable by others than the run: a link placed at the log's name
// or at its temporary name is replaced or removed, never written through.
TEST(UpdateLog, LinksAtItsNamesAreNeverWrittenThrough) {
  struct Case {
    const char* what;
    const char* name;  // where the link stands
    bool hard;
  };
  const Case kCases[] = {
      {"symbolic link at the log", "update.log", false},
      {"hard link at the log", "update.log", true},
      {"symbolic link at the temporary name", "update.log.tmp", false},
      {"hard link at the temporary name", "update.log.tmp", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "patch").c_str(), 0755));
    WriteFile(dir / "outside", "root's own file\n", 0600);
    const std::string link = dir / (std::string("patch/") + c.name);
    ASSERT_EQ(0, c.hard ? ::link((dir / "outside").c_str(), link.c_str())
                        : symlink((dir / "outside").c_str(), link.c_str()));
    UpdateLogger log;
    log.Open((dir / "patch").c_str(), "update.log");
    log.Printf("succeeded");
    log.Close();
    EXPECT_EQ("root's own file\n", ReadFile(dir / "outside"));
    struct stat st;
    ASSERT_EQ(0, lstat((dir / "patch/update.log").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("succeeded\n", ReadFile(dir / "patch/update.log"));
    EXPECT_FALSE(Exists(dir / "patch/update.log.tmp"));
  }
}

// Write brings the destination up to date and keeps the log open for more lines; with nothing
// new it leaves the file alone.
TEST(UpdateLog, WriteKeepsTheLogOpen) {
  TempDir dir;
  UpdateLogger log;
  log.Open(dir.path().c_str(), "update.log");
  log.Printf("first");
  ASSERT_TRUE(log.Write());
  EXPECT_EQ("first\n", ReadFile(dir / "update.log"));
  struct stat before, after;
  ASSERT_EQ(0, stat((dir / "update.log").c_str(), &before));
  ASSERT_TRUE(log.Write());
  ASSERT_EQ(0, stat((dir / "update.log").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten without a new line";

  log.Printf("second");
  log.Close();
  EXPECT_EQ("first\nsecond\n", ReadFile(dir / "update.log"));
}
