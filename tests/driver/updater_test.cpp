// The updater program end to end: command line, run modes, status file, log, callback.
#include <dirent.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "recovery/recovery.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using updater_fixture::ChownToLoneUser;
using updater_fixture::ChownToNobody;
using updater_fixture::Entry;
using updater_fixture::ExpectLinesInOrder;
using updater_fixture::Patch;
using updater_fixture::RunOptions;
using updater_fixture::RunResult;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

const std::string kToolV1 = testing_support::RandomBytes(6000, 1);
const std::string kToolV2 = kToolV1.substr(0, 3000) + "rebuilt" + kToolV1.substr(3000);

// A temporary patch directory, installation and working directory, with a small installation
// and an update for it.
class Updater : public ::testing::Test {
 protected:
  TempDir dir;
  std::string patch = dir / "patch";
  std::string install = dir / "app";
  std::string work = dir / "work";

  void SetUp() override {
    WriteFile(install + "/a.txt", "alpha v1");
    WriteFile(install + "/bin/tool", kToolV1, 0755);
    WriteFile(install + "/old.txt", "obsolete");
    MakeDirs(install + "/emptydir");
    MakeDirs(patch);
  }

  static std::string Manifest() {
    return "type \"partial\"\n"
           "add \"a.txt\"\n"
           "add \"new/dir/b.txt\"\n"
           "patch \"bin/tool.patch\" \"bin/tool\"\n"
           "remove \"old.txt\"\n"
           "rmdir \"emptydir/\"\n";
  }
  // The entries of the update, for the installation of SetUp, with the manifest under `name`.
  static std::vector<Entry> Entries(const std::string& manifest = Manifest(),
                                    const std::string& name = "updatev3.manifest") {
    return {{name, manifest},
            {"a.txt", "alpha v2"},
            {"new/dir/b.txt", "bravo", 0600},
            {"bin/tool.patch", Patch(kToolV1, kToolV2)}};
  }
  void WriteUpdate(const std::vector<Entry>& entries = Entries()) {
    WriteArchive(patch + "/update.upk", entries);
  }
  // An update of a.txt alone, or with `succeeds` false a file in the archive's place that fails
  // the run with 6.
  void WriteUpdateEndingIn(bool succeeds) {
    if (succeeds) {
      WriteUpdate(Entries("add \"a.txt\"\n"));
    } else {
      WriteFile(patch + "/update.upk", "not an archive");
    }
  }
  // The installation as the update of Entries() leaves it.
  void ExpectUpdated(const std::string& root) {
    EXPECT_EQ("alpha v2", ReadFile(root + "/a.txt"));
    EXPECT_EQ("bravo", ReadFile(root + "/new/dir/b.txt"));
    EXPECT_TRUE(ReadFile(root + "/bin/tool") == kToolV2);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/bin/tool").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_FALSE(Exists(root + "/old.txt"));
    EXPECT_FALSE(Exists(root + "/emptydir"));
  }

  RunResult Run(std::vector<std::string> extra = {}, const RunOptions& options = {}) {
    std::vector<std::string> args = {patch, install, work};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunUpdater(args, options);
  }
  // Moves the patch, installation and working directories below `name`, with the installation
  // of SetUp, for a run as "nobody"; the caller hands `name` over with ChownToNobody (or
  // ChownToLoneUser) once its own files are in place.
  std::string UseTreeForNobody(const std::string& name = "nb") {
    const std::string parent = dir / name;
    patch = parent + "/patch";
    install = parent + "/app";
    work = parent + "/work";
    SetUp();
    EXPECT_EQ(0, chmod(dir.path().c_str(), 0755));
    return parent;
  }
  // Moves the three directories below `parent`, with the installation of SetUp, so that each
  // case of a table runs on trees of its own.
  void UseFreshTrees(const TempDir& parent) {
    patch = parent / "patch";
    install = parent / "app";
    work = parent / "work";
    SetUp();
  }
  std::string Status() { return ReadFile(patch + "/update.status"); }
  std::string Log() { return ReadFile(patch + "/update.log"); }
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// ---- Command line ----

TEST_F(Updater, RejectedArguments) {
  const std::string usage =
      "Usage: updater patch-dir install-dir apply-to-dir [wait-pid [callback-working-dir "
      "callback-path args...]]\n";
  const std::string longPatch = "/" + std::string(1023, 'p');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;  // the whole of standard error
    std::string status;   // "" when no status file may exist
    int exitCode = 1;
  };
  const std::string cb = install + "/bin/cb";
  const std::string scratchInstall = dir / "w/updating";
  WriteFile(scratchInstall + "/a.txt", "an installation");
  WriteUpdate();
  const std::string kStaged = "must not contain the installation or the patch directory\n";
  const std::string kInside = "a staged update's working directory must not lie inside the "
                              "installation, except as its updated directory\n";
  const std::string recorded = dir / "recorded";
  WriteFile(recorded + "/.kiv-installed", "product test-product\nversion 1.0\n");
  ASSERT_EQ(0, symlink(install.c_str(), (dir / "to-app").c_str()));
  const Case kCases[] = {
      {"no arguments", {}, usage, "", 2},
      {"one argument", {patch}, usage, "", 2},
      {"two arguments", {patch, install}, usage, "", 2},
      {"relative patch-dir", {"updates/0", install, work},
       "The patch directory path is not valid for this application (updates/0): must be an "
       "absolute path\n",
       ""},
      {"1024-byte patch-dir", {longPatch, install, work},
       "The patch directory path is not valid for this application (" + longPatch +
           "): is 1024 bytes or longer\n",
       ""},
      // Nothing is written into a patch directory without an archive: here the installation.
      {"patch-dir and install-dir swapped", {install, patch, work},
       "no update.upk in the patch directory " + install +
           ": are the arguments in the right order? updater PATCH-DIR INSTALL-DIR WORKING-DIR\n",
       ""},
      // Here the "patch directory" holds an installation's record.
      {"installation given as the patch-dir", {recorded, dir / "nothing", work},
       "no update.upk in the patch directory " + recorded +
           ": are the arguments in the right order? updater PATCH-DIR INSTALL-DIR WORKING-DIR\n",
       ""},
      {"install-dir with ..", {patch, install + "/../x", work},
       "The install directory path is not valid for this application (" + install +
           "/../x): must not contain .. or ./\n",
       "failed: 75\n"},
      {"apply-to-dir with ./", {patch, install, work + "./x"},
       "The working directory path is not valid for this application (" + work +
           "./x): must not contain .. or ./\n",
       "failed: 76\n"},
      {"relative callback", {patch, install, work, "0", dir.path(), "bin/cb"},
       "The callback file path is not valid for this application (bin/cb): must be an "
       "absolute path\n",
       "failed: 77\n"},
      {"callback in a sibling", {patch, install, work, "0", dir.path(), install + "2/cb"},
       "The callback file must be located in the installation directory (" + install +
           "2/cb)\n",
       "failed: 78\n"},
      {"callback elsewhere", {patch, install, work, "0", dir.path(), dir / "other/cb"},
       "The callback file must be located in the installation directory (" + dir.path() +
           "/other/cb)\n",
       "failed: 78\n"},
      // Staged runs delete the working directory: it must not hold the installation.
      {"staged into the installation", {patch, install, install + "/", "-1"},
       "The working directory path is not valid for this application (" + install + "/): " +
           kStaged,
       "failed: 76\n"},
      {"staged above the installation", {patch, install, dir.path(), "-1"},
       "The working directory path is not valid for this application (" + dir.path() + "): " +
           kStaged,
       "failed: 76\n"},
      // A staged copy would copy itself into itself, down to paths too long to make.
      {"staged deep inside the installation", {patch, install, install + "/sub/work", "-1"},
       "The working directory path is not valid for this application (" + install +
           "/sub/work): " + kInside,
       "failed: 76\n"},
      {"staged inside it through a link", {patch, install, dir / "to-app/work", "-1"},
       "The working directory path is not valid for this application (" + dir.path() +
           "/to-app/work): " + kInside,
       "failed: 76\n"},
      {"staged below the staged copy's place", {patch, install, install + "/updated/x", "-1"},
       "The working directory path is not valid for this application (" + install +
           "/updated/x): " + kInside,
       "failed: 76\n"},
      {"replace into the patch dir", {patch, install, patch, "1/replace"},
       "The working directory path is not valid for this application (" + patch + "): " +
           kStaged,
       "failed: 76\n"},
      // Every run removes "updating" in the working directory when it ends.
      {"installation as the scratch dir", {patch, scratchInstall, dir / "w"},
       "The working directory path is not valid for this application (" + dir.path() +
           "/w): its updating directory, which every run removes, holds the installation or "
           "the patch directory\n",
       "failed: 76\n"},
  };
  const auto before = Snapshot(dir.path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = RunUpdater(c.args, options);
    EXPECT_EQ(c.exitCode, r.exitCode);
    EXPECT_EQ(c.message, r.stderrText);
    bool hasStatus = false;
    std::string status = ReadFile(patch + "/update.status", &hasStatus);
    EXPECT_EQ(!c.status.empty(), hasStatus);
    EXPECT_EQ(c.status, status);
    EXPECT_FALSE(Exists(patch + "/update.log"));
    unlink((patch + "/update.status").c_str());
    EXPECT_EQ(before, Snapshot(dir.path())) << "a rejected run changed the tree";
  }
}

TEST_F(Updater, PathsAreStoredWithOneTrailingSlashDropped) {
  WriteUpdate();
  RunResult r = RunUpdater({patch + "/", install + "/", work + "//"});
  EXPECT_EQ(0, r.exitCode) << Log();
  ExpectLinesInOrder(Log(), {"PATCH DIRECTORY " + patch + "/",
                             "INSTALLATION DIRECTORY " + install,
                             "WORKING DIRECTORY " + work + "/"});
  ExpectUpdated(install);
}

TEST_F(Updater, WaitPidSelectsTheRunMode) {
  // Each value is run with an archive that cannot be opened; the log's first line tells the
  // mode.
  WriteFile(patch + "/update.upk", "not an archive");
  // A process that has ended: the run waits for it and goes on at once.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
  struct Case { std::string waitPid; std::string firstLine; };
  const Case kCases[] = {
      {"-1", "Performing a staged update"},
      {"-1/replace", "Performing a staged update"},
      {std::to_string(ended) + "/replace", "Performing a replace request"},
      {std::to_string(ended), "PATCH DIRECTORY " + patch},
      {"abc", "PATCH DIRECTORY " + patch},
      {"0", "PATCH DIRECTORY " + patch},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.waitPid);
    RunResult r = Run({c.waitPid});
    EXPECT_EQ(1, r.exitCode);
    std::string log = Log();
    EXPECT_EQ(0u, log.find(c.firstLine + "\n")) << log;
    EXPECT_TRUE(Exists(install + "/a.txt"));
  }
}

// True once the process `pid` holds a pidfd: the updater is waiting for a process to end.
bool HoldsPidfd(pid_t pid) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    char target[256];
    ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, n) == "anon_inode:[pidfd]") found = true;
  }
  closedir(d);
  return found;
}

TEST_F(Updater, WaitsForTheProcessThatStartedIt) {
  // The starting process (here the updater's child) ends only once the updater waits for it,
  // and puts the file the patch is made for in place as it ends: an updater that did not wait
  // would find the wrong file and fail.
  WriteUpdate();
  const std::string tool = dir / "tool";
  WriteFile(tool, kToolV1, 0755);
  WriteFile(install + "/bin/tool", "not yet", 0755);
  const std::string early = dir / "began-early";
  RunOptions options;
  options.child = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!HoldsPidfd(getppid()) && std::chrono::steady_clock::now() < deadline)
      usleep(10 * 1000);
    if (Exists(work)) WriteFile(early, "");
    rename(tool.c_str(), (install + "/bin/tool").c_str());
  };
  RunResult r = Run({"{child}"}, options);
  EXPECT_FALSE(Exists(early)) << "the update began before the process that started it ended";
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("succeeded\n", Status());
  ExpectUpdated(install);
}

TEST_F(Updater, WaitsForTheApplicationThatStartedItInTheBackground) {
  // The application starts the updater with its own pid and ends later: the updater is its
  // child, not its parent. The application here is a shell; it ends once the test has seen the
  // updater waiting and the installation unchanged, and puts the file the patch is made for in
  // place only then, so that an updater that did not wait would fail.
  WriteUpdate();
  WriteFile(dir / "tool", kToolV1, 0755);
  WriteFile(install + "/bin/tool", "not yet", 0755);
  const std::string go = dir / "go";
  const std::string updaterPidFile = dir / "updater.pid";
  const std::string script =
      "\"$0\" \"$@\" $$ 2>/dev/null & echo $! > " + updaterPidFile +
      "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nmv " + (dir / "tool") + " " +
      install + "/bin/tool\n";
  const auto before = Snapshot(install);
  fflush(nullptr);
  // A reaper in between adopts the updater once the shell is gone and reports its exit.
  pid_t reaper = fork();
  if (reaper == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t shell = fork();
    if (shell == 0) {
      execl("/bin/sh", "sh", "-c", script.c_str(), UPD_BIN_DIR "/updater", patch.c_str(),
            install.c_str(), work.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    int updaterStatus = 255;
    for (pid_t p; (p = wait(&status)) > 0;) {
      if (p != shell && WIFEXITED(status)) updaterStatus = WEXITSTATUS(status);
    }
    _exit(updaterStatus);
  }
  ASSERT_GT(reaper, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  pid_t updater = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         !(updater > 0 && HoldsPidfd(updater)) && !Exists(patch + "/update.log")) {
    updater = atoi(ReadFile(updaterPidFile).c_str());
    usleep(10 * 1000);
  }
  EXPECT_TRUE(updater > 0 && HoldsPidfd(updater)) << "the updater is not waiting\n" << Log();
  EXPECT_EQ("applying", Status());
  EXPECT_FALSE(Exists(work));
  EXPECT_EQ(before, Snapshot(install));
  WriteFile(go, "");
  int status = 0;
  ASSERT_EQ(reaper, waitpid(reaper, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << Log();
  EXPECT_EQ("succeeded\n", Status());
  ExpectUpdated(install);
  EXPECT_TRUE(Contains(Log(), "waiting for process ")) << Log();
}

TEST_F(Updater, AnApplicationThatDoesNotEndFailsTheRunAndChangesNothing) {
  WriteUpdate();
  pid_t application = fork();
  if (application == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(application, 0);
  const auto before = Snapshot(install);
  RunOptions options;
  options.setEnv = {"KIV_UPDATER_WAIT_SECONDS=1"};
  RunResult r = Run({std::to_string(application)}, options);
  kill(application, SIGKILL);
  waitpid(application, nullptr, 0);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("failed: 130\n", Status());
  EXPECT_TRUE(Contains(r.stderrText, "did not exit in time")) << r.stderrText;
  EXPECT_TRUE(Contains(Log(), "has not exited")) << Log();
  EXPECT_EQ(before, Snapshot(install));
  EXPECT_FALSE(Exists(work));
}

// Owners of every entry below `root` (itself included) that are not uid:gid, as "path uid:gid".
std::vector<std::string> OwnedByOthers(const std::string& root, uid_t uid, gid_t gid) {
  static std::vector<std::string>* found;
  static uid_t wantUid;
  static gid_t wantGid;
  std::vector<std::string> result;
  found = &result;
  wantUid = uid;
  wantGid = gid;
  EXPECT_EQ(0, nftw(root.c_str(), [](const char* path, const struct stat* st, int, struct FTW*) {
    if (st->st_uid != wantUid || st->st_gid != wantGid) {
      found->push_back(std::string(path) + " " + std::to_string(st->st_uid) + ":" +
                       std::to_string(st->st_gid));
    }
    return 0;
  }, 16, FTW_PHYS));
  return result;
}

TEST_F(Updater, ARunAsRootKeepsTheOwnerOfTheInstallation) {
  // Replaced (a.txt), patched (bin/tool), added in directories the run makes (new/dir/b.txt):
  // each belongs to the installation's owner afterwards, not to root.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
  struct passwd* pw = getpwnam("nobody");
  const uid_t uid = pw ? pw->pw_uid : 65534;
  const gid_t gid = pw ? pw->pw_gid : 65534;
  WriteUpdate();
  ChownToNobody(install);
  RunResult r = Run();
  ASSERT_EQ(0, r.exitCode) << Log();
  ExpectUpdated(install);
  EXPECT_EQ(std::vector<std::string>{}, OwnedByOthers(install, uid, gid));
}

// Whoever runs the updater by hand learns why it failed from its last line, in words, with the
// code of update.status and where the log is, and the file it is about when it is about one
// of the installation; a successful run says nothing.
TEST_F(Updater, AFailedRunEndsWithOneLineSayingWhy) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int code;
    const char* text;
    std::string about;  // what stands between the code and "; see"
  };
  std::vector<Entry> corrupt = Entries();
  corrupt[1] = {"a.txt", "not an XZ stream", 0644, true};
  std::vector<Entry> changedSize = Entries();
  changedSize[3].data = Patch(kToolV1 + "x", kToolV2);
  std::vector<Entry> changedContents = Entries();
  std::string otherTool = kToolV1;
  otherTool[100] ^= 1;
  changedContents[3].data = Patch(otherTool, kToolV2);
  const Case kCases[] = {
      {"success", Entries(), 0, nullptr, ""},
      {"corrupt entry", corrupt, 39, "an archive entry is corrupt", ""},
      {"patch for another size", changedSize, 2, "does not have the size the patch was made",
       ": bin/tool"},
      {"patch for other contents", changedContents, 4,
       "does not have the contents the patch was made", ": bin/tool"},
      {"no archive in the file", {}, 6, "cannot be opened or read", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir run;
    UseFreshTrees(run);
    if (c.entries.empty()) {
      WriteFile(patch + "/update.upk", "not an archive");
    } else {
      WriteUpdate(c.entries);
    }
    RunResult r = Run();
    if (!c.text) {
      EXPECT_EQ(0, r.exitCode);
      EXPECT_EQ("", r.stderrText);
      continue;
    }
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("failed: " + std::to_string(c.code) + "\n", Status());
    // The archive library may have said something of its own before.
    const size_t lastLine = r.stderrText.rfind('\n', r.stderrText.size() - 2) + 1;
    const std::string last = r.stderrText.substr(lastLine);
    EXPECT_EQ(0u, last.find("update failed: ")) << r.stderrText;
    EXPECT_NE(std::string::npos, last.find(c.text)) << last;
    EXPECT_NE(std::string::npos,
              last.find("(code " + std::to_string(c.code) + ")" + c.about + "; see " + patch +
                        "/update.log\n"))
        << last;
    EXPECT_EQ(std::string::npos, r.stderrText.find("UE_")) << r.stderrText;
  }
}

TEST_F(Updater, StartUpFailures) {
  // The status file cannot be written: the run stops at once, says why on standard error, and
  // its log survives.
  WriteUpdate();
  MakeDirs(patch + "/update.status");
  RunResult r = Run();
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("The status file in the patch directory cannot be written (" + patch +
                "/update.status): Is a directory\n",
            r.stderrText);
  EXPECT_EQ("failed setting status to 'applying'\n", Log());
  rmdir((patch + "/update.status").c_str());

  // A working directory that cannot be created ends the run with a final status, in the
  // status file, the log and the closing line, in place and staged.
  WriteUpdate();
  work = dir / "missing/parent/work";
  for (const std::vector<std::string>& mode : {std::vector<std::string>{},
                                                std::vector<std::string>{"-1"}}) {
    SCOPED_TRACE(mode.empty() ? "in place" : "staged");
    r = Run(mode);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("The working directory cannot be created (" + work +
                  "): No such file or directory\nupdate failed: " + ResultText(UE_WRITE) +
                  " (code 7); see " + patch + "/update.log\n",
              r.stderrText);
    EXPECT_EQ("failed: 7\n", Status());
    ExpectLinesInOrder(Log(), {"PATCH DIRECTORY " + patch, "WORKING DIRECTORY " + work,
                               "unable to create the working directory: " + work + ", err: 2"});
    EXPECT_EQ("alpha v1", ReadFile(install + "/a.txt"));
  }
}

TEST_F(Updater, WorkerThreadThatCannotStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  // Allowed no second thread, the run goes from its start lines straight to the end: no update,
  // "applying" left, exit 1, and the callback is started all the same.
  const std::string parent = UseTreeForNobody();
  WriteUpdate();
  const std::string out = parent + "/callback.out";
  WriteFile(install + "/bin/cb", "#!/bin/sh\necho \"launched $*\" > " + out + "\nexit 7\n", 0755);
  ChownToLoneUser(parent);
  const auto before = Snapshot(install);
  RunOptions options;
  options.asNobody = true;
  options.processLimit = 1;
  options.setEnv = {"ASAN_OPTIONS=detect_leaks=0"};

  RunResult r = Run({}, options);
  EXPECT_EQ(1, r.exitCode) << r.stderrText;
  EXPECT_EQ("applying", Status());
  EXPECT_EQ(before, Snapshot(install));
  ExpectLinesInOrder(Log(), {"INSTALLATION DIRECTORY " + install, "WORKING DIRECTORY " + work});
  EXPECT_FALSE(Contains(Log(), "calling QuitProgressUI")) << Log();

  r = Run({"0", parent, install + "/bin/cb", "arg"}, options);
  EXPECT_EQ(7, r.exitCode) << r.stderrText;
  EXPECT_EQ("launched arg\n", ReadFile(out));
  EXPECT_EQ("applying", Status());
}

// A directory path of exactly `length` bytes below `base`, created with its parents.
std::string MakeLongDir(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    size_t room = length - path.size() - 1;
    path += "/" + std::string(room > 200 ? 200 : room, 'd');
    if (length - path.size() == 1) path.back() = '/', path += "e";  // no empty component
  }
  MakeDirs(path);
  return path;
}

TEST_F(Updater, DerivedPathsThatDoNotFitAreRefused) {
  // Every argument fits its 1023 bytes, but a path the run derives from it would not: the run
  // fails before acting on anything rather than work on a path cut short.
  WriteUpdate();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string status;
    std::string logLine;
  };
  const std::string longWork = MakeLongDir(dir / "w", 1000);    // + "/updating/update.manifest"
  const std::string longInstall = MakeLongDir(dir / "i", 1015);  // + ".bak/updated"
  WriteFile(longInstall + "/a.txt", "kept");
  const Case kCases[] = {
      {"ordinary, long working dir", {patch, install, longWork}, "failed: 6\n",
       "DoUpdate: path too long: " + longWork + "/updating/update.manifest"},
      {"staged, long installation", {patch, longInstall, work, "-1"}, "failed: 6\n",
       "StageInstallCopy: path too long: " + longInstall + "/updates/0"},
      {"replace, long installation", {patch, longInstall, work, "0/replace"}, "pending",
       "ApplyReplaceRequest: path too long: " + longInstall + ".bak/updated"},
  };
  const auto before = Snapshot(dir.path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RunResult r = RunUpdater(c.args);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(c.status, Status());
    EXPECT_TRUE(Contains(Log(), c.logLine + "\n")) << Log();
    unlink((patch + "/update.status").c_str());
    unlink((patch + "/update.log").c_str());
    EXPECT_EQ(before, Snapshot(dir.path()));
  }
}

TEST_F(Updater, APathWhoseBackupNameWouldNotFitIsRefusedBeforeAnyChange) {
  // "<installation>/new-file.x" fits its 1023 bytes, "<installation>/new-file.x.kiv-backup"
  // does not: a run stopped after creating it would leave a record no recovery could complete.
  // The record's own name, "<installation>/.kiv-update-journal", still fits.
  const std::string longInstall = MakeLongDir(dir / "i", 1002);
  WriteFile(longInstall + "/a.txt", "kept");
  const std::string name = "new-file.x";
  ASSERT_LT(longInstall.size() + 1 + name.size(), 1024u);
  ASSERT_GE(longInstall.size() + 1 + name.size() + strlen(".kiv-backup"), 1024u);
  WriteUpdate({{"updatev3.manifest", "add \"a.txt\"\nadd \"" + name + "\"\n"},
               {"a.txt", "replaced"},
               {name, "new"}});
  const auto before = Snapshot(dir / "i");
  RunResult r = RunUpdater({patch, longInstall, work});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("failed: 5\n", Status());
  EXPECT_TRUE(Contains(Log(), "MakeInstallPath: path too long: " + name +
                                  " (the directory, \"/\", the path and \".kiv-backup\" must fit in "
                                  "1023 bytes)\n"))
      << Log();
  EXPECT_EQ(before, Snapshot(dir / "i"));
}

// ---- Ordinary update ----

TEST_F(Updater, OrdinaryUpdateSucceeds) {
  WriteUpdate();
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("succeeded\n", Status());
  ExpectUpdated(install);
  EXPECT_FALSE(Exists(work + "/updating"));
  ExpectLinesInOrder(Log(), {"PATCH DIRECTORY " + patch, "INSTALLATION DIRECTORY " + install,
                             "WORKING DIRECTORY " + work, "UPDATE TYPE partial",
                             "EXECUTE ADD a.txt", "succeeded", "calling QuitProgressUI"});
}

TEST_F(Updater, WorkingDirectoryMayBeTheInstallation) {
  WriteUpdate();
  work = install;
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode) << Log();
  ExpectUpdated(install);
  EXPECT_FALSE(Exists(install + "/updating"));
}

TEST_F(Updater, ManifestEntries) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string status;
    std::string logLine;
  };
  const Case kCases[] = {
      {"only the older manifest name", Entries(Manifest(), "updatev2.manifest"), "succeeded\n",
       "succeeded"},
      {"no manifest", {{"a.txt", "alpha v2"}}, "failed: 6\n",
       "DoUpdate: error extracting manifest file"},
      {"no actions", Entries("# nothing\n\n"), "failed: 1\n", "empty action list"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    UseFreshTrees(fresh);
    WriteUpdate(c.entries);
    RunResult r = Run();
    EXPECT_EQ(c.status == "succeeded\n" ? 0 : 1, r.exitCode);
    EXPECT_EQ(c.status, Status());
    EXPECT_TRUE(Contains(Log(), c.logLine + "\n")) << Log();
    EXPECT_FALSE(Exists(work + "/updating"));
  }
}

TEST_F(Updater, BadInputChangesNothing) {
  struct Case { const char* what; std::string manifest; int code; };
  const Case kCases[] = {
      {"absolute path", "add \"a.txt\"\nremove \"/etc/passwd\"\n", 5},
      {"dot-dot path", "add \"a.txt\"\nadd \"bin/../../x\"\n", 5},
      {"dot-dot in a name", "add \"a.txt\"\nremove \"a..b\"\n", 5},
      {"missing argument", "add \"a.txt\"\nadd\n", 5},
      {"missing separator", "add \"a.txt\"\nadd-if \"a.txt\"\"a.txt\"\n", 5},
      {"unknown keyword", "add \"a.txt\"\ncopy \"a.txt\"\n", 5},
      {"line of blanks", "add \"a.txt\"\n \t \nremove \"old.txt\"\n", 5},
      {"rmdir without slash", "add \"a.txt\"\nrmdir \"emptydir\"\n", 5},
      {"rmrfdir out of the tree", "add \"a.txt\"\nrmrfdir \"../patch/\"\n", 5},
      {"type after the first line", "add \"a.txt\"\ntype \"complete\"\n", 5},
      {"missing patch entry", "add \"a.txt\"\npatch \"none.patch\" \"bin/tool\"\n", 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteUpdate(Entries(c.manifest));
    const auto before = Snapshot(dir.path() + "/app");
    RunResult r = Run();
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("failed: " + std::to_string(c.code) + "\n", Status());
    EXPECT_TRUE(Contains(Log(), "failed: " + std::to_string(c.code) + "\n"));
    EXPECT_FALSE(Contains(Log(), "EXECUTE")) << Log();
    EXPECT_EQ(before, Snapshot(install));
    EXPECT_FALSE(Exists(work + "/updating"));
  }
}

TEST_F(Updater, DamagedArchiveFails) {
  WriteFile(patch + "/update.upk", "UPK1 but nothing that follows makes sense");
  const auto before = Snapshot(install);
  RunResult r = Run();
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("failed: 6\n", Status());
  EXPECT_EQ(before, Snapshot(install));
}

TEST_F(Updater, AMissingArchiveFailsTheRunInsteadOfLeavingTheLastStatus) {
  // The download was removed after an earlier run succeeded: the host must not read that run's
  // status as this one's.
  const auto before = Snapshot(install);
  for (const std::vector<std::string>& mode : {std::vector<std::string>{},
                                                std::vector<std::string>{"-1"}}) {
    SCOPED_TRACE(mode.empty() ? "in place" : "staged");
    WriteFile(patch + "/update.status", "succeeded\n");
    RunResult r = Run(mode);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("failed: 6\n", Status());
    EXPECT_EQ(std::string("update failed: ") + ResultText(UE_READ) + " (code 6): " + patch +
                  "/update.upk: No such file or directory; see " + patch + "/update.log\n",
              r.stderrText);
    ExpectLinesInOrder(Log(), {"PATCH DIRECTORY " + patch,
                               "UpdateWorker: there is no update archive: " + patch +
                                   "/update.upk"});
    EXPECT_EQ(before, Snapshot(install));
    EXPECT_FALSE(Exists(work + "/updating")) << "scratch made without an archive";
  }
}

TEST_F(Updater, EveryKeywordEndToEnd) {
  // "complete" brings in the precomplete removals ("remove-cc" lines are ignored); each
  // conditional line runs or is skipped by its condition file, and a skipped patch is not even
  // looked for in the archive.
  WriteFile(install + "/precomplete",
            "remove \"old.txt\"\nrmdir \"emptydir/\"\nremove-cc \"keep.txt\"\n");
  WriteFile(install + "/keep.txt", "keep");
  WriteFile(install + "/cond", "present");
  WriteFile(install + "/opt/if-yes.txt", "v1");
  WriteFile(install + "/opt/if-no.txt", "v1");
  WriteFile(install + "/tree/sub/t.txt", "t");
  WriteUpdate({{"updatev3.manifest",
                "type \"complete\"\n"
                "add \"a.txt\"\n"
                "add-if \"cond\" \"opt/if-yes.txt\"\n"
                "add-if \"absent\" \"opt/if-no.txt\"\n"
                "add-if-not \"cond\" \"opt/not-yes.txt\"\n"
                "add-if-not \"absent\" \"opt/not-no.txt\"\n"
                "patch-if \"cond\" \"bin/tool.patch\" \"bin/tool\"\n"
                "patch-if \"absent\" \"no-such.patch\" \"keep.txt\"\n"
                "rmrfdir \"tree/\"\n"},
               {"a.txt", "alpha v2"},
               {"opt/if-yes.txt", "v2"},
               {"opt/if-no.txt", "v2"},
               {"opt/not-yes.txt", "v2"},
               {"opt/not-no.txt", "v2"},
               {"bin/tool.patch", Patch(kToolV1, kToolV2)}});
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("succeeded\n", Status());
  EXPECT_TRUE(Contains(Log(), "UPDATE TYPE complete\n"));

  struct Expected { const char* path; const char* content; };  // content null: gone
  const Expected kExpected[] = {
      {"a.txt", "alpha v2"},       {"keep.txt", "keep"},      {"old.txt", nullptr},
      {"emptydir", nullptr},       {"opt/if-yes.txt", "v2"},  {"opt/if-no.txt", "v1"},
      {"opt/not-yes.txt", nullptr}, {"opt/not-no.txt", "v2"}, {"tree", nullptr},
  };
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.path);
    if (e.content) {
      EXPECT_EQ(e.content, ReadFile(install + "/" + e.path));
    } else {
      EXPECT_FALSE(Exists(install + "/" + e.path));
    }
  }
  EXPECT_TRUE(ReadFile(install + "/bin/tool") == kToolV2);
}

// The file's owner runs the update itself: writing a file clears its set-id bits for anyone
// but root, so a patched file must get them back once its content is written, in place and in
// a staged copy alike.
TEST_F(Updater, APatchedSetIdFileKeepsItsBitsWhenItsOwnerRunsTheUpdate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  for (const char* mode : {"0", "-1"}) {
    SCOPED_TRACE(mode);
    const std::string parent = UseTreeForNobody(std::string("nb") + mode);
    WriteUpdate();
    ChownToNobody(parent);
    ASSERT_EQ(0, chmod((install + "/bin/tool").c_str(), 04755));  // a chown clears the bit
    RunOptions options;
    options.asNobody = true;
    RunResult r = Run({mode}, options);
    ASSERT_EQ(0, r.exitCode) << Log();
    const std::string tool = (std::string(mode) == "0" ? install : work) + "/bin/tool";
    EXPECT_TRUE(ReadFile(tool) == kToolV2);
    struct stat st;
    ASSERT_EQ(0, stat(tool.c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);
  }
}

// ---- Staged update ----

TEST_F(Updater, AStagedCopyKeepsEveryModeAndOwner) {
  // Directories a umask would narrow or whose set-group-id bit a new directory would not get,
  // and set-id files, all of another owner than the root that runs the update.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
  MakeDirs(install + "/shared/group");
  MakeDirs(install + "/open");
  WriteFile(install + "/bin/suid", "x", 0755);
  WriteFile(install + "/shared/group/sgid", "x", 0755);
  ChownToNobody(install);
  const struct { const char* path; mode_t mode; } kModes[] = {
      {"", 0750}, {"shared", 0775}, {"shared/group", 02775}, {"open", 0777},
      {"bin/suid", 04755}, {"shared/group/sgid", 02711}};
  for (const auto& m : kModes) {
    ASSERT_EQ(0, chmod((install + "/" + m.path).c_str(), m.mode)) << m.path;
  }
  WriteUpdate({{"updatev3.manifest", "add \"a.txt\"\n"}, {"a.txt", "alpha v2"}});
  RunResult r = Run({"-1"});
  ASSERT_EQ(0, r.exitCode) << Log();
  auto expected = Snapshot(install);
  auto copy = Snapshot(work);
  for (const char* ours : {"a.txt", ".kiv-staged-complete", ".kiv-installed"}) {
    expected.erase(ours);
    copy.erase(ours);
  }
  EXPECT_EQ(expected, copy);
  struct stat top;
  struct stat copyTop;
  ASSERT_EQ(0, stat(install.c_str(), &top));
  ASSERT_EQ(0, stat(work.c_str(), &copyTop));
  EXPECT_EQ(top.st_mode, copyTop.st_mode);
  EXPECT_EQ(top.st_uid, copyTop.st_uid);
}

TEST_F(Updater, StagedUpdateWorksOnACopy) {
  WriteUpdate();
  WriteFile(install + "/updated/stale.txt", "an earlier staged copy");
  WriteFile(install + "/Updates/0/x.txt", "skipped whatever its case");
  WriteFile(install + "/updates/1/x.txt", "copied");
  WriteFile(work + "/leftover.txt", "removed before the copy");
  const auto before = Snapshot(install);

  RunResult r = Run({"-1"});
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("applied\n", Status());
  EXPECT_EQ(before, Snapshot(install)) << "the installation must stay untouched";
  ExpectUpdated(work);
  EXPECT_FALSE(Exists(work + "/updated"));
  EXPECT_FALSE(Exists(work + "/Updates/0"));
  EXPECT_EQ("copied", ReadFile(work + "/updates/1/x.txt"));
  EXPECT_FALSE(Exists(work + "/leftover.txt"));
  EXPECT_FALSE(Exists(work + "/updating"));
  EXPECT_FALSE(Contains(Log(), "failed"));
}

TEST_F(Updater, FailedStagedUpdateRemovesTheCopy) {
  std::vector<Entry> entries = Entries();
  entries.erase(entries.begin() + 2);  // "new/dir/b.txt" is missing
  WriteUpdate(entries);
  const auto before = Snapshot(install);
  RunResult r = Run({"-1"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("failed: 6\n", Status());
  EXPECT_FALSE(Exists(work));
  EXPECT_EQ(before, Snapshot(install));
  EXPECT_FALSE(Contains(Log(), "failed: 6")) << "a staged run logs no failed line";
}

TEST_F(Updater, OsUpdateStagesIntoAnEmptyDirectory) {
  // Nothing is copied, and "complete" brings in no precomplete removals.
  WriteFile(install + "/precomplete", "remove \"a.txt\"\n");
  WriteUpdate(Entries("type \"complete\"\nadd \"new/dir/b.txt\"\n"));
  RunOptions options;
  options.setEnv = {"KIV_OS_UPDATE=1"};
  RunResult r = Run({"-1"}, options);
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("applied\n", Status());
  EXPECT_EQ("bravo", ReadFile(work + "/new/dir/b.txt"));
  EXPECT_FALSE(Exists(work + "/a.txt"));
  EXPECT_TRUE(Exists(install + "/a.txt"));

  // Defined but empty, the variable changes nothing: the installation is copied and the
  // precomplete removals apply to the copy.
  options.setEnv = {"KIV_OS_UPDATE="};
  r = Run({"-1"}, options);
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("applied\n", Status());
  EXPECT_TRUE(ReadFile(work + "/bin/tool") == kToolV1);
  EXPECT_EQ("bravo", ReadFile(work + "/new/dir/b.txt"));
  EXPECT_FALSE(Exists(work + "/a.txt"));
  EXPECT_TRUE(Exists(install + "/a.txt"));
}

// ---- Replace request ----

TEST_F(Updater, ReplaceRequestSwapsTheStagedCopyIn) {
  WriteFile(install + "/updates/last-update.log", "log of the staging run");
  WriteFile(install + "/updated/a.txt", "staged");
  WriteFile(install + "/updated/updates/last-update.log", "stale");
  WriteFile(install + "/updated/.kiv-staged-complete", "");
  WriteFile(install + ".bak/leftover", "from an earlier request");

  RunResult r = Run({"0/replace"});
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("succeeded\n", Status());
  EXPECT_EQ("staged", ReadFile(install + "/a.txt"));
  EXPECT_EQ("log of the staging run", ReadFile(install + "/updates/last-update.log"));
  EXPECT_FALSE(Exists(install + "/bin"));
  EXPECT_FALSE(Exists(install + ".bak"));
  EXPECT_FALSE(Exists(install + "/.kiv-staged-complete"));
  ExpectLinesInOrder(Log(), {"Performing a replace request",
                             "Begin moving destDir (" + install + ") to tmpDir (" + install +
                                 ".bak)",
                             "Begin moving newDir (" + install + ".bak/updated) to destDir (" +
                                 install + ")",
                             "Now, remove the tmpDir", "succeeded", "calling QuitProgressUI"});
}

TEST_F(Updater, FailedReplaceRequestPutsTheInstallationBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  const std::string parent = UseTreeForNobody();
  WriteFile(install + "/updated/a.txt", "staged");
  WriteFile(install + "/updated/.kiv-staged-complete", "");
  WriteFile(parent + "/app.bak/leftover", "from an earlier request");
  ChownToNobody(parent);
  // A finished copy that "nobody" cannot move: a directory moves to a new parent only when its
  // mover may write to it.
  ASSERT_EQ(0, lchown((install + "/updated").c_str(), 0, 0));
  const auto before = Snapshot(install);
  RunOptions options;
  options.asNobody = true;
  RunResult r = Run({"0/replace"}, options);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("pending", Status());
  EXPECT_EQ(before, Snapshot(install));
  EXPECT_FALSE(Exists(install + ".bak"));
  const std::string log = Log();
  ExpectLinesInOrder(log, {"Begin moving destDir (" + install + ") to tmpDir (" + install +
                               ".bak)",
                           "Begin moving newDir (" + install + ".bak/updated) to destDir (" +
                               install + ")"});
  EXPECT_TRUE(Contains(log, "Moving newDir to destDir failed, err: "));
  ExpectLinesInOrder(log, {"Now, try to move tmpDir back to destDir", "calling QuitProgressUI"});
  EXPECT_FALSE(Contains(log, "succeeded"));
  EXPECT_FALSE(Contains(log, "failed:"));
}

TEST_F(Updater, ReplaceRequestKeepsTheNewLogWhenTheOldInstallationHasNone) {
  WriteFile(install + "/updated/a.txt", "staged");
  WriteFile(install + "/updated/updates/last-update.log", "log of the staging run");
  WriteFile(install + "/updated/.kiv-staged-complete", "");
  RunResult r = Run({"0/replace"});
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("log of the staging run", ReadFile(install + "/updates/last-update.log"));
}

TEST_F(Updater, ReplaceRequestSucceedsWhenTheOldInstallationCannotAllGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  const std::string parent = UseTreeForNobody();
  WriteFile(install + "/updated/a.txt", "staged");
  WriteFile(install + "/updated/.kiv-staged-complete", "");
  WriteFile(install + "/locked/x", "x");
  ChownToNobody(parent);
  // "nobody" can move the installation aside but cannot empty the root-owned directory in it.
  ASSERT_EQ(0, lchown((install + "/locked").c_str(), 0, 0));
  ASSERT_EQ(0, lchown((install + "/locked/x").c_str(), 0, 0));
  RunOptions options;
  options.asNobody = true;
  RunResult r = Run({"0/replace"}, options);
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("succeeded\n", Status());
  EXPECT_EQ("staged", ReadFile(install + "/a.txt"));
  EXPECT_TRUE(Exists(install + ".bak/locked/x"));
  ExpectLinesInOrder(Log(), {"Now, remove the tmpDir", "succeeded"});
  EXPECT_TRUE(Contains(Log(), "Removing tmpDir failed, err: ")) << Log();
}

TEST_F(Updater, AReplaceRequestRunAgainAfterAStopInItsSwapCompletesItAndSucceeds) {
  // The first request was stopped between or after its two renames; the host starts it again.
  // Recovery completes the swap, and that is the request's outcome: nothing is left to swap in.
  struct Case {
    const char* what;
    bool secondRename;
  };
  for (const Case& c : {Case{"after the first rename", false},
                        Case{"after the second rename", true}}) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    UseFreshTrees(fresh);
    WriteFile(install + "/updated/a.txt", "staged");
    WriteFile(install + "/updated/.kiv-staged-complete", "");
    {
      RecoveryJournal journal;
      ASSERT_EQ(UE_OK, replace_begin(&journal, install.c_str()));
      ASSERT_EQ(0, rename(install.c_str(), (install + ".bak").c_str()));
      if (c.secondRename) {
        ASSERT_EQ(0, rename((install + ".bak/updated").c_str(), install.c_str()));
      }
    }
    RunResult r = Run({"0/replace"});
    EXPECT_EQ(0, r.exitCode) << Log();
    EXPECT_EQ("succeeded\n", Status());
    EXPECT_EQ("", r.stderrText);
    EXPECT_EQ("staged", ReadFile(install + "/a.txt"));
    EXPECT_FALSE(Exists(install + "/.kiv-staged-complete"));
    EXPECT_FALSE(Exists(install + ".bak"));
    EXPECT_FALSE(Exists(install + ".kiv-replace"));
    ExpectLinesInOrder(Log(), {"RECOVERY: found an interrupted replace request of " + install,
                               "the interrupted replace request is completed: the staged copy "
                               "is in place",
                               "succeeded"});
  }
}

// ---- Callback ----

TEST_F(Updater, CallbackStartsWithItsEnvironment) {
  const std::string out = dir / "callback.out";
  WriteFile(install + "/bin/cb",
            "#!/bin/sh\n"
            "{ echo \"argv: $0 $*\"; echo \"cwd: $(pwd)\"; env; } > " + out + "\n"
            "exit 7\n",
            0755);
  MakeDirs(dir / "cbdir");
  struct Case {
    const char* what;
    bool updateOk;
    std::string callbackDir;
    std::string expectedCwd;
  };
  const Case kCases[] = {
      {"after success", true, dir / "cbdir", dir / "cbdir"},
      {"after failure", false, dir / "cbdir", dir / "cbdir"},
      {"missing working dir", true, dir / "nowhere", dir.path()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(out.c_str());
    WriteUpdateEndingIn(c.updateOk);
    RunOptions options;
    options.setEnv = {"KIV_OS_UPDATE=yes", "NO_EM_RESTART=1"};
    options.unsetEnv = {"KIV_LAUNCHED_CHILD"};
    options.cwd = dir.path();
    RunResult r =
        Run({"0", c.callbackDir, install + "/bin/cb", "one", "two words"}, options);
    EXPECT_EQ(7, r.exitCode) << "the callback replaces the updater";
    const std::string seen = ReadFile(out);
    EXPECT_TRUE(Contains(seen, "argv: " + install + "/bin/cb one two words\n")) << seen;
    EXPECT_TRUE(Contains(seen, "cwd: " + c.expectedCwd + "\n")) << seen;
    EXPECT_TRUE(Contains(seen, "\nNO_EM_RESTART=\n")) << seen;
    EXPECT_TRUE(Contains(seen, "\nKIV_LAUNCHED_CHILD=1\n")) << seen;
    EXPECT_TRUE(Contains(seen, "\nKIV_OS_UPDATE=\n")) << seen;
    EXPECT_EQ(c.updateOk ? "succeeded\n" : "failed: 6\n", Status());
    // The log was written out before the exec.
    EXPECT_TRUE(Contains(Log(), "calling QuitProgressUI\n"));
    // A directory that cannot be entered is said on stderr and in the log.
    const bool entered = c.callbackDir == c.expectedCwd;
    EXPECT_EQ(!entered, Contains(r.stderrText, "The callback's working directory cannot be "
                                               "entered (" + c.callbackDir + "): No such file "
                                               "or directory; it starts in the current "
                                               "directory\n"))
        << r.stderrText;
    EXPECT_EQ(!entered, Contains(Log(), "the callback's working directory cannot be entered: " +
                                            c.callbackDir + ", err: 2;"))
        << Log();
  }
}

// Whoever started the updater may stop reading its standard error: the lines written there
// then fail, and neither the run nor the hand-over to the callback stops for it. The callback
// starts with SIGPIPE at its default, as the updater found it.
TEST_F(Updater, AStandardErrorNobodyReadsStopsNeitherTheRunNorTheCallback) {
  const std::string out = dir / "callback.out";
  // SigIgn of /proc/<pid>/status, as the callback's child inherits it.
  WriteFile(install + "/bin/cb",
            "#!/bin/sh\ngrep '^SigIgn:' /proc/self/status > " + out + "\nexit 7\n", 0755);
  struct Case {
    const char* what;
    bool updateOk;
    bool callback;
    std::string callbackDir;  // one that cannot be entered is said on standard error
  };
  const Case kCases[] = {
      {"failure: the closing line", false, false, ""},
      {"failure, then the callback", false, true, dir.path()},
      {"success, then the callback", true, true, dir / "nowhere"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(out.c_str());
    WriteUpdateEndingIn(c.updateOk);
    RunOptions options;
    options.stderrReaderGone = true;
    RunResult r = c.callback ? Run({"0", c.callbackDir, install + "/bin/cb"}, options)
                             : Run({}, options);
    EXPECT_EQ(c.callback ? 7 : 1, r.exitCode) << "ended by a signal?\n" << Log();
    EXPECT_EQ(c.updateOk ? "succeeded\n" : "failed: 6\n", Status());
    if (!c.callback) continue;
    const std::string seen = ReadFile(out);
    ASSERT_EQ(0u, seen.find("SigIgn:")) << seen;
    const unsigned long long ignored = strtoull(seen.c_str() + strlen("SigIgn:"), nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1))) << seen;
  }
}

// A callback that cannot be started is said on stderr and in the log, after the update's own
// outcome, and the updater ends with 1 whatever that outcome was.
TEST_F(Updater, ACallbackThatCannotStartIsReported) {
  const std::string callback = install + "/bin/cb";
  struct Case {
    const char* what;
    mode_t mode;  // 0: no such file
    int error;
  };
  for (const Case& c : {Case{"not executable", 0644, EACCES}, Case{"missing", 0, ENOENT}}) {
    SCOPED_TRACE(c.what);
    unlink(callback.c_str());
    if (c.mode) WriteFile(callback, "#!/bin/sh\nexit 0\n", c.mode);
    WriteUpdate(Entries("add \"a.txt\"\n"));
    RunResult r = Run({"0", dir.path(), callback, "arg"});
    EXPECT_EQ(1, r.exitCode) << r.stderrText;
    EXPECT_EQ("succeeded\n", Status());
    ExpectLinesInOrder(Log(), {"succeeded", "the callback cannot be started: " + callback +
                                                ", err: " + std::to_string(c.error)});
    EXPECT_TRUE(Contains(r.stderrText, "The callback cannot be started (" + callback + "): " +
                                           strerror(c.error) + "\n"))
        << r.stderrText;
  }
}

// The toolkit sees the program name only: its own options among the callback's arguments reach
// the callback exactly as given, and a module they name is never loaded into the updater.
TEST_F(Updater, CallbackArgumentsAreNotTheToolkits) {
  WriteUpdate();
  const std::string out = dir / "callback.out";
  WriteFile(install + "/bin/cb",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out + "\n", 0755);
  const std::string mark = dir / "module-loaded";
  const std::vector<std::string> arguments = {
      "--gtk-module=" UPD_PROBE_MODULE, "--gtk-module", UPD_PROBE_MODULE, "--name=x",
      "--class", "y", "--display=:99", "--sync", "--g-fatal-warnings"};
  std::vector<std::string> extra = {"0", dir.path(), install + "/bin/cb"};
  extra.insert(extra.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.setEnv = {"PROBE_MODULE_MARK=" + mark};
  RunResult r = Run(extra, options);
  EXPECT_EQ(0, r.exitCode) << r.stderrText;
  EXPECT_EQ("succeeded\n", Status());
  std::string expected;
  for (const std::string& a : arguments) expected += a + "\n";
  EXPECT_EQ(expected, ReadFile(out));
  EXPECT_FALSE(Exists(mark)) << "the module was loaded";
}

// The patch directory may be writable by others: a link standing at the name of the log, the
// status or their temporary files is replaced or removed, and what it points to stays as it was.
TEST_F(Updater, LinksInThePatchDirectoryAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool hard;
  };
  const Case kCases[] = {{"update.log", false}, {"update.log.tmp", true},
                         {"update.status", false}, {"update.status.tmp", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.hard ? " (hard link)" : " (symbolic link)"));
    TempDir run;
    UseFreshTrees(run);
    WriteUpdate();
    const std::string outside = run / "root-only";
    WriteFile(outside, "not for the updater\n", 0600);
    const std::string link = patch + "/" + c.name;
    ASSERT_EQ(0, c.hard ? ::link(outside.c_str(), link.c_str())
                        : symlink(outside.c_str(), link.c_str()));
    RunResult r = Run();
    EXPECT_EQ(0, r.exitCode) << r.stderrText;
    EXPECT_EQ("not for the updater\n", ReadFile(outside));
    EXPECT_EQ("succeeded\n", Status());
    EXPECT_TRUE(Contains(Log(), "PATCH DIRECTORY " + patch + "\n")) << Log();
    struct stat st;
    ASSERT_EQ(0, lstat((patch + "/update.log").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(Exists(patch + "/update.log.tmp"));
    EXPECT_FALSE(Exists(patch + "/update.status.tmp"));
  }
}

TEST_F(Updater, FiveArgumentsStartNoCallback) {
  WriteUpdate();
  RunResult r = Run({"0", "not even a path"});
  EXPECT_EQ(0, r.exitCode) << r.stderrText;
  EXPECT_EQ("succeeded\n", Status());
}

// ---- Refusals ----

TEST_F(Updater, EveryRefusalNamesTheFileAndTheReason) {
  const std::string archive = patch + "/update.upk";
  const std::string notAnArchive = "DoUpdate: not an update archive (bad magic, cut short, or "
                                   "index outside the file): " + archive;
  const std::string corrupt =
      "its XZ data is corrupt, cut short, fails its check or is of an unsupported kind";
  auto withEntry = [](const std::string& name, const Entry& replacement) {
    std::vector<Entry> entries = Entries();
    for (Entry& e : entries) {
      if (e.name == name) e = replacement;
    }
    return entries;
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string status;
    std::string line;
  };
  const Case kCases[] = {
      {"bad magic", [&] { WriteFile(archive, "PK\x03\x04 this is some other kind of file"); },
       "failed: 6\n", notAnArchive},
      {"cut short",
       [&] {
         WriteUpdate();
         std::string whole = ReadFile(archive);
         WriteFile(archive, whole.substr(0, whole.size() - 20));
       },
       "failed: 6\n", notAnArchive},
      {"index outside the file",
       [&] {
         WriteUpdate();
         std::string whole = ReadFile(archive);
         whole[4] = '\x7f';  // the index offset, far past the end
         WriteFile(archive, whole);
       },
       "failed: 6\n", notAnArchive},
      {"no manifest", [&] { WriteUpdate({{"a.txt", "alpha v2"}}); }, "failed: 6\n",
       "DoUpdate: the archive holds neither updatev3.manifest nor updatev2.manifest"},
      {"corrupt manifest entry",
       [&] {
         WriteUpdate(withEntry("updatev3.manifest",
                               {"updatev3.manifest", testing_support::RandomBytes(200, 3), 0644,
                                true}));
       },
       "failed: 6\n", "DoUpdate: entry updatev3.manifest: " + corrupt},
      {"corrupt entry of an add",
       [&] {
         WriteUpdate(withEntry("a.txt", {"a.txt", testing_support::RandomBytes(200, 4), 0644,
                                         true}));
       },
       "failed: 39\n", "EXECUTE ADD: entry a.txt: " + corrupt},
      {"entry of an add missing",
       [&] { WriteUpdate(withEntry("a.txt", {"unrelated", "x"})); }, "failed: 6\n",
       "EXECUTE ADD: entry a.txt: the archive holds no such entry"},
      {"corrupt patch entry",
       [&] {
         WriteUpdate(withEntry("bin/tool.patch", {"bin/tool.patch",
                                                  testing_support::RandomBytes(200, 5), 0644,
                                                  true}));
       },
       "failed: 39\n", "PREPARE PATCH: entry bin/tool.patch: " + corrupt},
      {"patch entry that is no patch",
       [&] { WriteUpdate(withEntry("bin/tool.patch", {"bin/tool.patch", "not a patch at all, though long enough to hold a header"})); },
       "failed: 41\n", "EXECUTE PATCH: entry bin/tool.patch is not a valid patch"},
      {"manifest line that cannot be parsed",
       [&] { WriteUpdate(Entries("type \"partial\"\nadd \"a.txt\"\r\n\r\nadd \"/abs\"\n")); },
       "failed: 5\n", "ParseManifest: error in manifest line 4"},
      {"manifest line naming the applier's own record",
       [&] {
         WriteUpdate(Entries("type \"partial\"\nadd \"a.txt\"\nadd \".kiv-update-journal\"\n"));
       },
       "failed: 5\n",
       "get_valid_path: the applier's own name: .kiv-update-journal (\".kiv-update-journal\" at "
       "the top is the applier's recovery record)"},
  };
  const auto before = Snapshot(install);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.write();
    EXPECT_EQ(1, Run().exitCode);
    EXPECT_EQ(c.status, Status());
    EXPECT_TRUE(Contains(Log(), c.line + "\n")) << Log();
    EXPECT_EQ(before, Snapshot(install));
  }
}

TEST_F(Updater, UnwritablePatchDirectoryIsReportedOnStandardError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  // Neither the status nor the log can be written there: standard error is all that is left.
  const std::string parent = UseTreeForNobody();
  WriteUpdate();
  ChownToNobody(parent);
  ASSERT_EQ(0, chown(patch.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(patch.c_str(), 0755));
  RunOptions options;
  options.asNobody = true;
  RunResult r = Run({}, options);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_TRUE(Contains(r.stderrText, "The status file in the patch directory cannot be written (" +
                                         patch + "/update.status): Permission denied\n"))
      << r.stderrText;
  EXPECT_TRUE(Contains(r.stderrText, "The update log cannot be written (" + patch +
                                         "/update.log): Permission denied\n"))
      << r.stderrText;
  EXPECT_FALSE(Exists(patch + "/update.status"));
}
