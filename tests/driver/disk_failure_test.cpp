// A disk that fails an operation and keeps failing, seen from outside: the real updater run
// under a tracer that makes chosen calls on one path fail, then a clean run of the same
// installation. What is left undone by the first run is completed by the next, and the exit
// status, the status file and the closing line agree.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/names.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using updater_fixture::Entry;
using updater_fixture::RunOptions;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kRecord[] = ".kiv-update-journal";

// Runs the updater with every call of `call` that touches `path` failing with `error` from its
// `from`-th such call on.
RunOptions FailingOn(const std::string& path, const std::string& call, const std::string& error,
                     int from) {
  RunOptions options;
  options.wrapper = {kStrace, "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=" + call,
                     "-e", "inject=" + call + ":error=" + error + ":when=" + std::to_string(from) +
                               "+"};
  // The leak checker cannot run in a traced process and would end every run with a failure.
  options.setEnv = {"ASAN_OPTIONS=detect_leaks=0"};
  return options;
}

struct Installation {
  TempDir dir;
  std::string patch = dir / "patch";
  std::string install = dir / "app";
  std::string work = dir / "work";

  std::vector<std::string> Args() const { return {patch, install, work}; }
  std::string Status() const { return ReadFile(patch + "/update.status"); }
  std::string Log() const { return ReadFile(patch + "/update.log"); }
};

class DiskFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "no tracer";
  }
};

}  // namespace

// The roll-back's own rename fails: the removed file cannot come back. The record stays, the
// run says so with a code of its own, and the next run puts the file back.
TEST_F(DiskFailure, RollBackThatCannotCompleteIsCompletedByTheNextRun) {
  Installation in;
  WriteFile(in.install + "/a.txt", "old a");
  WriteFile(in.install + "/b.txt", "old b");
  const auto before = Snapshot(in.install);
  // "missing" is not in the archive: the run fails after a.txt was moved aside.
  WriteArchive(in.patch + "/update.upk",
               {{"updatev3.manifest", "remove \"a.txt\"\nadd \"b.txt\"\nadd \"missing\"\n"},
                {"b.txt", "new b"}});

  // The tracer matches a rename by its source: the move aside goes through, putting the
  // backup back fails, at every try.
  auto r = RunUpdater(in.Args(), FailingOn(in.install + "/a.txt.kiv-backup", "rename,renameat",
                                           "EIO", 1));
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("failed: 85\n", in.Status());
  EXPECT_NE(std::string::npos, r.stderrText.find("code 85")) << r.stderrText;
  const std::string log = in.Log();
  EXPECT_NE(std::string::npos, log.find("FINISH REMOVEFILE a.txt: cannot put back the backup"))
      << log;
  EXPECT_TRUE(Exists(in.install + "/" + kRecord));
  EXPECT_FALSE(Exists(in.install + "/a.txt"));

  // The next run, of the same failing update, first completes the roll-back, then fails alone.
  r = RunUpdater(in.Args());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("failed: 6\n", in.Status());
  EXPECT_EQ(before, Snapshot(in.install));
}

// After the commit the backups cannot be deleted: the update is in place and says so, and the
// committed record makes the next run delete them.
TEST_F(DiskFailure, CleanUpLeftAfterTheCommitIsFinishedByTheNextRun) {
  Installation in;
  WriteFile(in.install + "/a.txt", "old a");
  WriteArchive(in.patch + "/update.upk",
               {{"updatev3.manifest", "add \"a.txt\"\n"}, {"a.txt", "new a"}});

  auto r = RunUpdater(in.Args(), FailingOn(in.install + "/a.txt.kiv-backup", "unlink,unlinkat",
                                           "EIO", 1));
  EXPECT_EQ(0, r.exitCode) << in.Log();
  EXPECT_EQ("succeeded\n", in.Status());
  EXPECT_EQ("new a", ReadFile(in.install + "/a.txt"));
  EXPECT_TRUE(Exists(in.install + "/a.txt.kiv-backup"));
  EXPECT_TRUE(Exists(in.install + "/" + kRecord));
  EXPECT_NE(std::string::npos, in.Log().find("the clean-up is completed by the next run"));

  // Run again with the same archive: the interrupted clean-up is finished, nothing reapplied.
  r = RunUpdater(in.Args());
  EXPECT_EQ(0, r.exitCode) << in.Log();
  EXPECT_EQ("succeeded\n", in.Status());
  EXPECT_EQ("new a", ReadFile(in.install + "/a.txt"));
  EXPECT_FALSE(Exists(in.install + "/a.txt.kiv-backup"));
  EXPECT_FALSE(Exists(in.install + "/" + kRecord));
}

// The final status cannot be written at all: here because the update itself replaced the
// patch directory, which lies in the installation, by a file. The update is in place, but the
// run does not claim success: exit status 1 and a closing line that says what happened.
TEST_F(DiskFailure, AStatusThatCannotBeWrittenIsNoSuccess) {
  Installation in;
  in.patch = in.install + "/cfg";
  WriteFile(in.install + "/a.txt", "old a");
  WriteArchive(in.patch + "/update.upk",
               {{"updatev3.manifest", "add \"cfg\"\n"}, {"cfg", "a file now"}});
  auto r = RunUpdater(in.Args());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("a file now", ReadFile(in.install + "/cfg"));
  EXPECT_NE(std::string::npos, r.stderrText.find("update applied, but its status cannot be "
                                                 "written"))
      << r.stderrText;
}

// A full disk, met by a file the run writes: the closing line says so in place of the text of
// the code, and names the file; the installation stays as it was.
TEST_F(DiskFailure, AFullDiskIsSaidWithTheFileInTheClosingLine) {
  const std::string toolV1 = testing_support::RandomBytes(5000, 11);
  const std::string toolV2 = toolV1.substr(0, 2500) + "rebuilt" + toolV1.substr(2500);
  struct Case {
    const char* what;
    std::string manifest;
    const char* file;     // below the installation, or the working directory for a staged run
    bool staged;
    int code;
  };
  const Case kCases[] = {
      {"an added file", "add \"a.txt\"\n", "a.txt", false, 70},
      {"a patched file", "patch \"tool.patch\" \"bin/tool\"\n", "bin/tool", false, 64},
      {"the staged copy", "add \"a.txt\"\n", "bin/tool", true, 61},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Installation in;
    WriteFile(in.install + "/a.txt", "old a");
    WriteFile(in.install + "/bin/tool", toolV1, 0755);
    WriteArchive(in.patch + "/update.upk", {{"updatev3.manifest", c.manifest},
                                            {"a.txt", "new a"},
                                            {"tool.patch", updater_fixture::Patch(toolV1, toolV2)}});
    const auto before = Snapshot(in.install);
    std::vector<std::string> args = in.Args();
    if (c.staged) args.push_back("-1");
    const std::string full = (c.staged ? in.work : in.install) + "/" + c.file;
    // In place the new content is written beside the file, and renamed over it once whole.
    const std::string written = c.staged ? full : full + kNewSuffix;
    auto r = RunUpdater(args, FailingOn(written, "write,pwrite64,copy_file_range,fallocate",
                                        "ENOSPC", 1));
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("failed: " + std::to_string(c.code) + "\n", in.Status());
    EXPECT_EQ("update failed: no space left on the device (code " + std::to_string(c.code) +
                  "): " + (c.staged ? full : std::string(c.file)) + "; see " + in.patch +
                  "/update.log\n",
              r.stderrText);
    EXPECT_EQ(before, Snapshot(in.install));
  }
}
