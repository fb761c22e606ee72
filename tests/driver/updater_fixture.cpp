#include "updater_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "archive/product_info.h"
#include "archive/upk_create.h"
#include "patch/patch_create.h"
#include "test_support.h"

namespace updater_fixture {

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RemoveTree;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::XzCompress;

void WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  std::string staging = path + ".entries";
  RemoveTree(staging);
  std::vector<std::string> sources;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    sources.push_back(staging + "/" + std::to_string(i));
    // The quickest preset: an archive of hundreds of entries must not cost hundreds of large
    // encoders. The streams are ordinary LZMA2 all the same.
    WriteFile(sources.back(),
              e.raw ? e.data : XzCompress(e.data, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, 0), e.mode);
  }
  std::vector<const char*> names;
  std::vector<const char*> sourcePtrs;
  for (size_t i = 0; i < entries.size(); ++i) {
    names.push_back(entries[i].name.c_str());
    sourcePtrs.push_back(sources[i].c_str());
  }
  char id[] = "test-product";
  char version[] = "1.0";
  UpkProductInfo info{id, version};
  int rv = upk_create_archive_named(path.c_str(), static_cast<int>(names.size()), names.data(),
                                    sourcePtrs.data(), &info);
  RemoveTree(staging);
  ASSERT_EQ(0, rv) << "archive " << path;
}

std::string Patch(const std::string& oldData, const std::string& newData) {
  std::string patch;
  EXPECT_TRUE(MakePatch(oldData, newData, &patch));
  return patch;
}

namespace {
// Puts `from` at `to`: a hard link when it can, else a copy with the same permission bits.
void LinkOrCopy(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return;
  bool ok = false;
  WriteFile(to, testing_support::ReadFile(from, &ok), testing_support::PermissionBits(from));
  ASSERT_TRUE(ok) << from;
}

// The default updater, with the files that may stand next to it, placed in `dir`: the build
// tree may lie where only root can go, while a run that has dropped root must still reach
// the program it executes.
std::string UpdaterReachableByAll(const TempDir& dir) {
  for (const char* suffix : {"", ".ini", ".keys"}) {
    const std::string original = UPD_BIN_DIR "/updater" + std::string(suffix);
    if (suffix[0] == '\0' || Exists(original)) LinkOrCopy(original, dir / "updater" + suffix);
  }
  return dir / "updater";
}
}  // namespace

RunResult RunUpdater(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  const bool dropsRoot = options.asNobody && geteuid() == 0;
  std::optional<TempDir> reachable;  // lives until the run is over
  std::string program = options.program.empty() ? UPD_BIN_DIR "/updater" : options.program;
  if (dropsRoot && options.program.empty()) program = UpdaterReachableByAll(reachable.emplace());
  char errTemplate[] = "/tmp/updater-stderr.XXXXXX";
  int errFd = mkstemp(errTemplate);
  if (errFd < 0) return result;
  unlink(errTemplate);

  std::vector<std::string> argvStrings = options.wrapper;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  const uid_t lone = LoneUser();  // the parent's, as the tree was handed over to it
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (options.child) {
      pid_t child = fork();
      if (child == 0) {
        options.child();
        _exit(0);
      }
      for (std::string& s : argvStrings) {
        if (s == "{child}") s = std::to_string(child);
      }
    }
    std::vector<char*> argv;
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    dup2(errFd, STDERR_FILENO);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const std::string& name : options.unsetEnv) unsetenv(name.c_str());
    for (const std::string& kv : options.setEnv) putenv(strdup(kv.c_str()));
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.openFileLimit) {
      struct rlimit limit = {options.openFileLimit, options.openFileLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
    }
    if (dropsRoot) {
      struct passwd* pw = getpwnam("nobody");
      uid_t uid = pw ? pw->pw_uid : 65534;
      gid_t gid = pw ? pw->pw_gid : 65534;
      if (options.processLimit) uid = gid = lone;
      if (options.processLimit) {
        struct rlimit limit = {options.processLimit, options.processLimit};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(124);
      }
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  lseek(errFd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(errFd, buf, sizeof(buf))) > 0) result.stderrText.append(buf, n);
  close(errFd);
  return result;
}

// Lines of `expected` appear in `log` in this order (other lines may stand between them).
void ExpectLinesInOrder(const std::string& log, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = log.find(line + "\n", at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

void InstallUpdaterAt(const std::string& path) {
  MakeDirs(path.substr(0, path.rfind('/')));
  LinkOrCopy(UPD_BIN_DIR "/updater", path);
}

namespace {
uid_t gChownUid;  // the owner ChownOne gives
gid_t gChownGid;

int ChownOne(const char* path, const struct stat*, int, struct FTW*) {
  return lchown(path, gChownUid, gChownGid) != 0 ? -1 : 0;
}

void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  gChownUid = uid;
  gChownGid = gid;
  EXPECT_EQ(0, nftw(path.c_str(), ChownOne, 16, FTW_PHYS)) << path;
}
}  // namespace

void ChownToNobody(const std::string& path) {
  struct passwd* pw = getpwnam("nobody");
  ChownTree(path, pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534);
}

uid_t LoneUser() {
  // Far above the ids of real users and "nobody", and apart for every test process.
  return 3000000000u + static_cast<uid_t>(getpid());
}

void ChownToLoneUser(const std::string& path) { ChownTree(path, LoneUser(), LoneUser()); }

}  // namespace updater_fixture
