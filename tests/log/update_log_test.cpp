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
