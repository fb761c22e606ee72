// A power cut during an in-place update: every state of the disk that a cut at any instant of
// one run may leave is built from the calls that run made in the installation, and the next
// run must bring each of them to the old tree or to the new one.
//
// What a cut keeps, conservatively:
// - a completed syncfs keeps everything done on its file system before it;
// - a completed fsync or fdatasync of a file keeps the data written to that file before it (of
//   a directory, that directory's entries);
// - the operations on names (create, rename, unlink, mkdir, rmdir, symlink) and mode changes
//   are kept as a prefix in the order they were made: a cut after the k-th call of the run
//   keeps the first k;
// - the data of a file written since its last covering barrier may be all there or lost. Each
//   prefix is tried with all of it there and with all of it lost: every such file back to its
//   content at its last barrier, which is empty for a file created since.
// Only barriers on paths in the installation count, though a syncfs elsewhere on the same file
// system would cover it too. The run is recorded in-process through the fault table; its
// installation is a set of hard links to a pristine copy, and every state is rebuilt from that
// copy at the same path, so that the files the recovery record names by device and inode are
// the very inodes the record was written for.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/names.h"
#include "driver/driver.h"
#include "sys_fault.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RemoveTree;
using testing_support::SysFault;
using testing_support::SysRecord;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;
using updater_fixture::Entry;
using updater_fixture::Patch;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

using Files = std::map<std::string, std::string>;

// An old tree of two dozen files and an update that touches it in every way an in-place run
// can: files replaced whole and patched (some over several writes), removed, an emptied
// directory removed, a tree removed, new files in new nested directories, and files left alone.
// `failing` is the same update with a last line whose entry the archive lacks.
struct Fixture {
  Files oldFiles, newFiles;
  std::vector<Entry> entries, failing;
};

Fixture MakeFixture() {
  Fixture f;
  std::string manifest = "type \"partial\"\n";
  std::vector<Entry> payload;
  auto add = [&](const std::string& path, const std::string& data) {
    f.newFiles[path] = data;
    manifest += "add \"" + path + "\"\n";
    payload.push_back({path, data});
  };
  f.oldFiles["app.bin"] = RandomBytes(30000, 1);
  add("app.bin", RandomBytes(41000, 2));
  for (int i = 0; i < 5; ++i) {
    const std::string path = "lib/p" + std::to_string(i) + ".bin";
    const std::string before = RandomBytes(i == 4 ? 20000 : 3000 + 100 * i, 10 + i);
    std::string after = before;
    after.replace(500, 40, RandomBytes(90, 20 + i));
    f.oldFiles[path] = before;
    f.newFiles[path] = after;
    manifest += "patch \"" + path + ".patch\" \"" + path + "\"\n";
    payload.push_back({path + ".patch", Patch(before, after)});
  }
  for (int i = 0; i < 4; ++i) {
    const std::string path = "res/r" + std::to_string(i) + ".txt";
    f.oldFiles[path] = "old resource " + std::to_string(i);
    add(path, "new resource " + std::to_string(i) + RandomBytes(200, 30 + i));
  }
  f.oldFiles["res/obsolete.txt"] = "obsolete";
  manifest += "remove \"res/obsolete.txt\"\n";
  for (const char* path : {"gone/x.txt", "gone/y.txt"}) {
    f.oldFiles[path] = std::string("gone ") + path;
    manifest += std::string("remove \"") + path + "\"\n";
  }
  manifest += "rmdir \"gone/\"\n";
  for (const char* path : {"plugins/top.txt", "plugins/a/1.txt", "plugins/a/2.txt",
                           "plugins/b/3.txt"}) {
    f.oldFiles[path] = RandomBytes(700, static_cast<uint32_t>(path[9]));
  }
  manifest += "rmrfdir \"plugins/\"\n";
  for (int i = 0; i < 4; ++i) {
    const std::string path = "keep/k" + std::to_string(i) + ".txt";
    f.oldFiles[path] = f.newFiles[path] = "kept " + std::to_string(i);
  }
  add("new/a/b/n0.txt", RandomBytes(5000, 40));
  add("new/a/b/n1.txt", "n1");
  add("new/c/n2.txt", RandomBytes(300, 41));
  add("fresh.txt", "fresh");

  f.entries.push_back({"updatev3.manifest", manifest});
  f.entries.insert(f.entries.end(), payload.begin(), payload.end());
  f.failing = f.entries;
  f.failing[0].data += "add \"zz/missing.txt\"\n";
  return f;
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

bool IsUnder(const std::string& path, const std::string& root) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// The installation at `install` made anew from hard links to the files of `pristine`, its
// directories with the same modes.
void LinkTree(const std::string& pristine, const std::string& install) {
  namespace fs = std::filesystem;
  RemoveTree(install);
  MakeDirs(install);
  for (const auto& entry : fs::recursive_directory_iterator(pristine)) {
    const std::string from = entry.path().string();
    const std::string to = install + from.substr(pristine.size());
    struct stat st;
    ASSERT_EQ(0, lstat(from.c_str(), &st)) << from;
    if (S_ISDIR(st.st_mode)) {
      ASSERT_EQ(0, mkdir(to.c_str(), 0700)) << to;
      ASSERT_EQ(0, chmod(to.c_str(), st.st_mode & 07777)) << to;
    } else {
      ASSERT_EQ(0, link(from.c_str(), to.c_str())) << to;
    }
  }
}

std::string Describe(const SysRecord& r) {
  std::string text = std::string(r.call) + " " + r.path;
  if (!r.path2.empty()) text += " -> " + r.path2;
  if (r.offset >= 0) text += " @" + std::to_string(r.offset);
  if (!r.data.empty()) text += " (" + std::to_string(r.data.size()) + " bytes)";
  return text;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs `change` on the file at `path` opened for writing: 0, or -1 when it cannot be opened or
// `change` fails.
template <typename Change>
int OnFile(const char* path, Change change) {
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int rv = change(fd);
  return close(fd) == 0 ? rv : -1;
}

// Writes `data` whole at `offset` of the file at `path`, with `replace` in place of all it held.
// 0 or -1.
int WriteAt(const char* path, const std::string& data, off_t offset, bool replace) {
  return OnFile(path, [&](int fd) {
    if (replace && ftruncate(fd, 0) != 0) return -1;
    return pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()) ? 0
                                                                                             : -1;
  });
}

// Replays recorded calls on the disk, keeping track of the files whose data no barrier covers
// yet: for each, its content at its last barrier.
class Replay {
 public:
  // Makes the change `r` made; false (with `*why`) when it cannot be made, which means the
  // replay no longer follows the run.
  bool Apply(const SysRecord& r, std::string* why) {
    const char* path = r.path.c_str();
    int rv = 0;
    switch (r.kind) {
      case kSysOpen: {  // created or truncated
        if ((r.flags & O_TRUNC) || !Exists(r.path)) Unsynced(r.path);
        int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (r.flags & O_TRUNC),
                      r.mode & 07777);
        rv = fd < 0 ? -1 : close(fd);
        break;
      }
      case kSysWrite:
      case kSysCopyRange:
        // Written through a descriptor whose file was removed meanwhile: nothing to keep.
        if (r.path.ends_with(" (deleted)") && !Exists(r.path)) return true;
        if (r.data.size() != r.length) {
          *why = "the record lacks the bytes of " + Describe(r);
          return false;
        }
        Unsynced(r.path);
        rv = WriteAt(path, r.data, r.offset, false);
        break;
      case kSysSync:
        if (std::string(r.call) == "syncfs") {
          lastContent_.clear();
        } else if (IsRegularFile(r.path)) {
          lastContent_.erase(r.path);
        }
        break;
      case kSysResize:
        Unsynced(r.path);
        if (std::string(r.call) == "ftruncate") {
          rv = truncate(path, r.offset);
        } else {
          rv = OnFile(path, [&](int fd) {
            return posix_fallocate(fd, r.offset, static_cast<off_t>(r.length)) == 0 ? 0 : -1;
          });
        }
        break;
      case kSysRename: {
        rv = rename(path, r.path2.c_str());
        if (rv == 0) Renamed(r.path, r.path2);
        break;
      }
      case kSysUnlink:
        rv = unlink(path);
        lastContent_.erase(r.path);
        break;
      case kSysRmdir:
        rv = rmdir(path);
        break;
      case kSysMkdir:
        rv = mkdir(path, r.mode & 07777);
        break;
      case kSysSymlink:
        rv = symlink(r.path2.c_str(), path);
        break;
      case kSysLink:
        rv = link(path, r.path2.c_str());
        break;
      case kSysChmod:
        rv = chmod(path, r.mode & 07777);
        break;
      default:
        *why = "a call the replay does not know: " + Describe(r);
        return false;
    }
    if (rv != 0) {
      *why = "cannot replay " + Describe(r) + ": " + strerror(errno);
      return false;
    }
    return true;
  }

  // Puts every file written since its last barrier back to its content at that barrier.
  // The number of files that changed.
  int LoseUnsyncedData() {
    int lost = 0;
    for (const auto& [path, content] : lastContent_) {
      if (!IsRegularFile(path) || ReadFile(path) == content) continue;
      EXPECT_EQ(0, WriteAt(path.c_str(), content, 0, true)) << path;
      lost++;
    }
    return lost;
  }

 private:
  // What stood at `to` is gone; what was at `from`, and below it, is now there.
  void Renamed(const std::string& from, const std::string& to) {
    std::map<std::string, std::string> moved;
    for (auto it = lastContent_.begin(); it != lastContent_.end();) {
      if (IsUnder(it->first, to)) {
        it = lastContent_.erase(it);
      } else if (IsUnder(it->first, from)) {
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = lastContent_.erase(it);
      } else {
        ++it;
      }
    }
    lastContent_.merge(moved);
  }

  void Unsynced(const std::string& path) {
    if (lastContent_.count(path)) return;
    lastContent_[path] = IsRegularFile(path) ? ReadFile(path) : "";
  }

  std::map<std::string, std::string> lastContent_;  // path -> content at its last barrier
};

// Standard error of the process sent to a file for as long as it lives, so that the closing
// line of every failing run does not flood the test's output.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
  }
  ~StderrToFile() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

// The runs after a cut need no durability of their own: their syncs succeed without waiting
// on the disk, which would otherwise take most of the test's time.
int SkipSync(int) { return 0; }

class SyncsSkipped {
 public:
  SyncsSkipped() : calls_(SysRealCalls()) {
    calls_.fsync = calls_.fdatasync = calls_.syncfs = SkipSync;
    SysInstall(&calls_);
  }
  ~SyncsSkipped() { SysInstall(nullptr); }

 private:
  SysCalls calls_;
};

// One update run in this process, as the updater program makes it.
int RunInProcess(const std::string& patch, const std::string& install, const std::string& work) {
  CommandLine command;
  snprintf(command.paths.patchDir, kMaxPath, "%s", patch.c_str());
  snprintf(command.paths.installDir, kMaxPath, "%s", install.c_str());
  snprintf(command.paths.workingDir, kMaxPath, "%s", work.c_str());
  return RunUpdater(command, nullptr);
}

}  // namespace

TEST(PowerCut, EveryStateACutLeavesComesBackAsTheOldTreeOrTheNew) {
  TempDir dir;
  const std::string base = RealPath(dir.path());
  const std::string pristine = base + "/pristine", install = base + "/app";
  const std::string patch = base + "/patch", failing = base + "/failing", work = base + "/work";
  const std::string record = install + "/" + kRecordName;
  const Fixture f = MakeFixture();
  for (const auto& [path, data] : f.oldFiles) WriteFile(pristine + "/" + path, data);
  for (const auto& [path, data] : f.newFiles) WriteFile(base + "/expected/" + path, data);
  // The new tree holds the record of what is installed, too.
  WriteFile(base + "/expected/" + updater_fixture::kInstalledRecordPath,
            updater_fixture::InstalledRecordText(f.entries));
  WriteArchive(patch + "/update.upk", f.entries);
  // A later version, so that after a committed run it is not the update already installed.
  WriteArchive(failing + "/update.upk", f.failing, "2.0");
  const TreeSnapshot oldTree = Snapshot(pristine);
  const TreeSnapshot newTree = Snapshot(base + "/expected");

  // The recorded run: the calls it made in the installation that changed something.
  LinkTree(pristine, install);
  std::vector<SysRecord> calls;
  {
    SysFault fault;
    fault.Record(true);
    ASSERT_EQ(0, RunInProcess(patch, install, work)) << ReadFile(patch + "/update.log");
    fault.Record(false);
    for (SysRecord& r : fault.Records()) {
      const bool inside = IsUnder(r.path, install);
      if (r.kind == kSysRename && inside != IsUnder(r.path2, install)) {
        FAIL() << "a rename across the installation's bounds: " << Describe(r);
      }
      if (inside && r.error == 0) calls.push_back(std::move(r));
    }
  }
  ASSERT_EQ(newTree, Snapshot(install));

  // Where the run commits: the line that says so, and the sync that makes it durable.
  size_t commitWrite = 0, commitSync = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].path != record) continue;
    if (calls[i].kind == kSysWrite && calls[i].data == "commit\n") commitWrite = i;
    if (commitWrite && !commitSync && calls[i].kind == kSysSync) commitSync = i;
  }
  ASSERT_GT(commitWrite, 0u);
  ASSERT_GT(commitSync, commitWrite);

  // The record's removal, which ends the run.
  size_t recordGone = 0;
  for (size_t i = commitSync; i < calls.size(); ++i) {
    if (calls[i].path == record && calls[i].kind == kSysUnlink) recordGone = i;
  }
  ASSERT_GT(recordGone, commitSync);

  // Every cut point while the trace is short, else a spread of them; always every point
  // around the commit and around the record's removal.
  std::set<size_t> cuts;
  const size_t kMostCuts = 400;
  const size_t stride = calls.size() / kMostCuts + 1;
  for (size_t k = 0; k <= calls.size(); k += stride) cuts.insert(k);
  for (size_t k = std::max(commitWrite, size_t{3}) - 3;
       k <= std::min(commitSync + 2, calls.size()); ++k) {
    cuts.insert(k);
  }
  for (size_t k = recordGone - 2; k <= calls.size(); ++k) cuts.insert(k);

  SyncsSkipped fast;
  int statesWithLostData = 0;
  for (size_t k : cuts) {
    for (bool lose : {false, true}) {
      SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(calls.size()) +
                   " calls" + (k ? " (last: " + Describe(calls[k - 1]) + ")" : "") +
                   (lose ? ", unsynced data lost" : ", all data written"));
      // The state a cut after the first k calls leaves.
      auto build = [&](int* lost) {
        LinkTree(pristine, install);
        RemoveTree(work);
        Replay replay;
        for (size_t i = 0; i < k; ++i) {
          std::string why;
          ASSERT_TRUE(replay.Apply(calls[i], &why)) << why;
        }
        *lost = lose ? replay.LoseUnsyncedData() : 0;
      };
      int lost = 0;
      build(&lost);
      if (HasFatalFailure()) return;
      if (lose && lost == 0) continue;  // the same state as with all data there
      statesWithLostData += lose;
      const bool committed = k > (lose ? commitSync : commitWrite);

      struct Update {
        const char* name;
        const std::string& patchDir;
        int exitCode;
        const TreeSnapshot& tree;
      };
      const Update updates[] = {
          {"the same update", patch, 0, newTree},
          {"a failing update", failing, 1, committed ? newTree : oldTree},
      };
      for (const Update& u : updates) {
        if (&u != updates) build(&lost);
        if (HasFatalFailure()) return;
        SCOPED_TRACE(std::string("then ") + u.name);
        const bool recordLeft = Exists(record);
        int exitCode;
        {
          StderrToFile quiet(base + "/stderr");
          exitCode = RunInProcess(u.patchDir, install, work);
        }
        const TreeSnapshot after = Snapshot(install);
        // A cut after the record is gone leaves a finished run, whose final status was on disk
        // before the record went. Run again all the same, the archive meets its patches
        // applied already and fails, changing nothing: only the tree counts then.
        const bool finished = committed && !recordLeft && u.exitCode == 0;
        if ((!finished && exitCode != u.exitCode) || after != u.tree) {
          ADD_FAILURE() << "exit status " << exitCode << "\n"
                        << ReadFile(base + "/stderr") << "update.log:\n"
                        << ReadFile(u.patchDir + "/update.log");
          EXPECT_EQ(u.tree, after);
          return;
        }
      }
    }
  }
  EXPECT_GT(statesWithLostData, 0);
  // The replay went through links only: the pristine copy is still the old tree.
  EXPECT_EQ(oldTree, Snapshot(pristine));
}
