// The command-line rules and the status file, tested in-process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "common/globals.h"
#include "common/result.h"
#include "driver/driver.h"
#include "sys_fault.h"
#include "test_support.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(CommandLine, IsAcceptablePath) {
  struct Case { std::string path; bool accepted; };
  const Case kCases[] = {
      {"/opt/app", true},
      {"/opt/app/", true},
      {"/opt/app/.", true},           // "./" is refused, a final "." is not
      {"/", true},
      {"/opt/.hidden/x", true},
      {"", false},
      {"opt/app", false},
      {"updates/0", false},
      {"/opt/../etc", false},
      {"/opt/a..b", false},           // ".." inside a name
      {"/opt/app/..", false},
      {"/opt/app/./x", false},
      {"/opt/app./x", false},
      {"./opt", false},
      {"/" + std::string(1022, 'a'), true},   // 1023 bytes
      {"/" + std::string(1023, 'a'), false},  // 1024 bytes
      {"/" + std::string(5000, 'a'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path.size() > 40 ? std::to_string(c.path.size()) + " bytes" : c.path);
    EXPECT_EQ(c.accepted, IsAcceptablePath(c.path.c_str()));
  }
}

TEST(CommandLine, CopyDirArgumentDropsOneTrailingSlash) {
  struct Case { const char* arg; const char* stored; };
  const Case kCases[] = {
      {"/opt/app", "/opt/app"},
      {"/opt/app/", "/opt/app"},
      {"/opt/app//", "/opt/app/"},
      {"/", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    char buffer[kMaxPath];
    memset(buffer, 'x', sizeof(buffer));
    CopyDirArgument(buffer, c.arg);
    EXPECT_STREQ(c.stored, buffer);
  }
  // The longest accepted argument fits whole.
  std::string longest = "/" + std::string(1022, 'a');
  char buffer[kMaxPath];
  CopyDirArgument(buffer, longest.c_str());
  EXPECT_EQ(longest, buffer);
}

TEST(CommandLine, ParseWaitPid) {
  struct Case { const char* text; int32_t pid; bool staged; bool replace; };
  const Case kCases[] = {
      {"-1", -1, true, false},
      {"-1/replace", -1, true, false},   // staged wins: never both
      {"1234/replace", 1234, false, true},
      {"0/replace", 0, false, true},
      {"x/replace", 0, false, true},
      {"1234", 1234, false, false},
      {"abc", 0, false, false},
      {"0", 0, false, false},
      {"/replacement", 0, false, true},  // contains "/replace"
      {"1234/REPLACE", 1234, false, false},
      {"4294967295", -1, true, false},   // low 32 bits only
      {"4294968530", 1234, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    WaitPidArgument w = ParseWaitPid(c.text);
    EXPECT_EQ(c.pid, w.pid);
    EXPECT_EQ(c.staged, w.staged);
    EXPECT_EQ(c.replace, w.replace);
  }
}

TEST(CommandLine, CallbackMustLieInsideInstallDir) {
  struct Case { const char* installDir; const char* callback; bool inside; };
  const Case kCases[] = {
      {"/opt/app", "/opt/app/bin/app", true},
      {"/opt/app", "/opt/app/", true},
      {"/opt/app", "/opt/app", false},
      {"/opt/app", "/opt/app2/app", false},
      {"/opt/app", "/opt/other/app", false},
      {"/opt/app", "/opt", false},
      {"/opt/app/", "/opt/app/x", false},  // install-dir "/opt/app//" is stored as "/opt/app/"
      {"", "/anything", true},            // install-dir "/" is stored as ""
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.installDir) + " , " + c.callback);
    EXPECT_EQ(c.inside, IsInsideDirectory(c.callback, c.installDir));
  }
}

TEST(CommandLine, TreeContainsSeesThroughSpellingButNotThroughLinks) {
  TempDir dir;
  MakeDirs(dir / "app/updated");
  MakeDirs(dir / "elsewhere");
  symlink((dir / "app").c_str(), (dir / "link-to-app").c_str());
  struct Case { std::string tree; std::string path; bool contains; };
  const Case kCases[] = {
      {dir / "app", dir / "app", true},
      {dir / "app/", dir / "app", true},
      {dir.path() + "//app", dir / "app", true},
      {dir.path(), dir / "app", true},
      {"/", dir / "app", true},
      {dir / "app/updated", dir / "app", false},  // the usual staging place
      {dir / "elsewhere", dir / "app", false},
      {dir / "ap", dir / "app", false},
      {dir / "link-to-app", dir / "app", false},  // removing it removes the link only
      {dir / "missing", dir / "app", false},
      {dir / "app", dir / "missing", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tree + " , " + c.path);
    EXPECT_EQ(c.contains, TreeContains(c.tree.c_str(), c.path.c_str()));
  }
}

TEST(CommandLine, LiesInsideJudgesPathsThatDoNotExistYetByWhereTheyWouldBe) {
  TempDir dir;
  MakeDirs(dir / "app/updated");
  MakeDirs(dir / "app/sub");
  MakeDirs(dir / "elsewhere");
  symlink((dir / "app").c_str(), (dir / "link-to-app").c_str());
  symlink((dir / "elsewhere").c_str(), (dir / "app/out").c_str());
  struct Case {
    std::string path;
    bool inside;
    bool stagedPlace;
  };
  const Case kCases[] = {
      {dir / "app/sub", true, false},
      {dir / "app/new/deeper", true, false},        // nothing of it exists below the app
      {dir / "app//sub/../x", true, false},
      {dir / "link-to-app/new", true, false},       // a link on the way is followed
      {dir / "app/updated", true, true},
      {dir / "link-to-app/updated", true, true},
      {dir / "app/updated/x", true, false},
      {dir / "app", false, false},                  // the installation itself
      {dir / "app/out/work", false, false},         // a link inside leads out
      {dir / "apple/x", false, false},
      {dir / "elsewhere/work", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.inside, LiesInside(c.path.c_str(), (dir / "app").c_str()));
    EXPECT_EQ(c.stagedPlace, IsStagedCopyPlace(c.path.c_str(), (dir / "app").c_str()));
  }
  char resolved[PATH_MAX];
  ASSERT_TRUE(ResolvePlace((dir / "link-to-app//a/b").c_str(), resolved));
  char realApp[PATH_MAX];
  ASSERT_TRUE(realpath((dir / "app").c_str(), realApp));
  EXPECT_EQ(std::string(realApp) + "/a/b", resolved);
  ASSERT_TRUE(ResolvePlace("/no-such-top-directory/x", resolved));
  EXPECT_STREQ("/no-such-top-directory/x", resolved);
}

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override { UsePatchDir(dir_.path() + "/patch"); }
  void UsePatchDir(const std::string& path) {
    ASSERT_LT(path.size(), static_cast<size_t>(kMaxPath));
    strcpy(paths_.patchDir, path.c_str());
  }
  std::string Status() { return ReadFile(std::string(paths_.patchDir) + "/update.status"); }
  TempDir dir_;
  RunPaths paths_;
};

TEST_F(StatusFile, ContentsAreExactAndReplaceLongerOnes) {
  // The missing patch directory is created by the first write.
  ASSERT_TRUE(WriteUpdateStatus(paths_, "applying"));
  EXPECT_EQ("applying", Status());

  struct Case { bool staged; int code; std::string expected; };
  const Case kCases[] = {
      {false, UE_OK, "succeeded\n"},
      {true, UE_OK, "applied\n"},
      {false, UE_READ, "failed: 6\n"},
      {true, UE_INVALID_CALLBACK_PATH, "failed: 77\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    paths_.staged = c.staged;
    EXPECT_TRUE(WriteResultStatus(paths_, c.code));
    EXPECT_EQ(c.expected, Status());
  }
  EXPECT_TRUE(WriteResultStatus(paths_, UE_OK));
  ASSERT_TRUE(WriteUpdateStatus(paths_, "pending"));
  EXPECT_EQ("pending", Status());  // 7 bytes, nothing of "succeeded\n" left
}

// The final status is written even when it cannot be made durable, so that the file tells the
// outcome; only a status that cannot be written at all is reported as not written.
TEST_F(StatusFile, AFinalStatusThatCannotBeSyncedIsStillWritten) {
  struct Case {
    SysKind kind;
    bool written;
    const char* status;
  };
  for (const Case& c : {Case{kSysSync, true, "succeeded\n"}, Case{kSysOpen, false, "applying"},
                        Case{kSysRename, false, "applying"}}) {
    SCOPED_TRACE(testing_support::SysKindName(c.kind));
    ASSERT_TRUE(WriteUpdateStatus(paths_, "applying"));
    testing_support::SysFault fault;
    fault.Fail(c.kind, 1, EIO, true);
    EXPECT_EQ(c.written, WriteResultStatus(paths_, UE_OK));
    EXPECT_EQ(c.status, Status());
    EXPECT_FALSE(Exists(std::string(paths_.patchDir) + "/update.status.tmp"));
  }
}

TEST_F(StatusFile, WriteFailuresAreReported) {
  // The patch directory's place is taken by a file: no directory, no status.
  WriteFile(dir_ / "blocker", "x");
  UsePatchDir(dir_ / "blocker");
  EXPECT_FALSE(WriteUpdateStatus(paths_, "applying"));

  // A patch directory whose status path would not fit is refused, not cut short to a sibling.
  std::string deep = dir_.path() + "/" + std::string(1010 - dir_.path().size(), 'd');
  UsePatchDir(deep);
  EXPECT_FALSE(WriteUpdateStatus(paths_, "applying"));
  EXPECT_FALSE(Exists(deep));
  EXPECT_FALSE(Exists(deep + "/update.sta"));

  // A disk that takes no more bytes: the text sits in the stream's buffer until the close,
  // and the close's failure is the write's failure.
  UsePatchDir(dir_ / "full");
  MakeDirs(dir_ / "full");
  chmod((dir_ / "full").c_str(), 0777);  // the child may run as "nobody"
  int rv = testing_support::RunUnprivileged([this] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {0, 0};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    return WriteUpdateStatus(paths_, "applying") ? 1 : 0;
  });
  EXPECT_EQ(0, rv);
}

// The wait ends only once the process has exited, with pidfd_open and with the polling used
// where it is missing; a process that does not end fails the wait at the bound.
TEST(WaitForProcessExit, ReturnsOnlyOnceTheProcessHasExited) {
  for (bool usePidfd : {true, false}) {
    SCOPED_TRACE(usePidfd ? "pidfd" : "polling");
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    pid_t child = fork();
    if (child == 0) {
      close(pipeFds[1]);
      char c;
      (void)!read(pipeFds[0], &c, 1);  // until the write end closes
      _exit(0);
    }
    ASSERT_GT(child, 0);
    close(pipeFds[0]);
    EXPECT_EQ(UE_WAIT_TIMEOUT, WaitForProcessExit(child, 1, usePidfd));
    EXPECT_EQ(0, kill(child, 0)) << "still running after the bound";
    std::thread closer([&] {
      usleep(200 * 1000);  // lets the wait begin first, most of the time
      close(pipeFds[1]);
    });
    EXPECT_EQ(UE_OK, WaitForProcessExit(child, 600, usePidfd));
    // Reaped by the wait: the child is gone, not a zombie left to the test.
    EXPECT_EQ(-1, waitpid(child, nullptr, WNOHANG));
    closer.join();
  }
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
  EXPECT_EQ(UE_OK, WaitForProcessExit(ended, 1, true));
  EXPECT_EQ(UE_OK, WaitForProcessExit(ended, 1, false));
}

TEST(WaitForProcessExit, TheBoundComesFromTheEnvironmentWithinLimits) {
  struct Case { const char* value; int seconds; };
  const Case kCases[] = {{nullptr, 600}, {"", 600}, {"5", 5}, {"600", 600}, {"601", 600},
                         {"0", 600}, {"-3", 600}, {"5s", 600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv(kWaitLimitVariable, c.value, 1); else unsetenv(kWaitLimitVariable);
    EXPECT_EQ(c.seconds, WaitLimitSeconds());
  }
  unsetenv(kWaitLimitVariable);
}
