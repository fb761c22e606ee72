// An update killed at any instant never loses the application: the next run puts the
// installation back (or finishes the run when it had committed) before doing its own work.
// The kills are injected by the tracer at the N-th call of a file-system system call.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patch/patch.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;
using updater_fixture::Entry;
using updater_fixture::MakeUpdateFixture;
using updater_fixture::RunOptions;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::UpdateFixture;
using updater_fixture::WriteArchive;
using updater_fixture::WriteTree;

namespace {

constexpr char kStrace[] = "/usr/bin/strace";
// The calls that change files, or make them durable, and so the instants worth a kill.
constexpr char kTraced[] =
    "rename,renameat,unlink,unlinkat,rmdir,mkdirat,write,fsync,fdatasync,syncfs,ftruncate,"
    "fallocate,chmod,fchmodat,symlink,symlinkat";

// Whether the traced call `name` is `kind` or its "...at" form.
bool IsCall(const std::string& name, const std::string& kind) {
  return name == kind || name == kind + "at";
}

std::string Name(const char* format, int i) {
  char name[64];
  snprintf(name, sizeof(name), format, i);
  return name;
}

void CopyTree(const std::string& from, const std::string& to) {
  testing_support::RemoveTree(to);
  ASSERT_EQ(0, RunProgram("/bin/cp", {"-a", from, to}).exitCode);
}

void ExpectNoBackups(const TreeSnapshot& snapshot) {
  for (const auto& [path, value] : snapshot) {
    EXPECT_EQ(std::string::npos, path.find(".kiv-backup")) << path;
    EXPECT_EQ(std::string::npos, path.find(".kiv-update-journal")) << path;
  }
}

// One traced system call: which thread, which call, its ordinal within that thread.
struct TracedCall {
  std::string name;
  int ordinal;
  std::string line;
};

// The calls of a trace written with -f -o, in order ("<pid> <name>(..." lines only: the
// continuation of a call that another thread interrupted is not a call of its own). With
// `onlyThreadOf` the calls of the thread that made the first call containing that text.
std::vector<TracedCall> ReadTrace(const std::string& path, const char* onlyThreadOf = nullptr) {
  std::vector<TracedCall> calls;
  std::map<std::pair<std::string, std::string>, int> counts;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    size_t paren = line.find('(');
    if (space == std::string::npos || paren == std::string::npos || paren < space) continue;
    std::string pid = line.substr(0, space);
    size_t nameStart = line.find_first_not_of(' ', space);
    std::string name = line.substr(nameStart, paren - nameStart);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
                            std::string::npos) {
      continue;
    }
    calls.push_back({name, ++counts[{pid, name}], line});
  }
  if (!onlyThreadOf) return calls;
  std::string pid;
  for (const TracedCall& c : calls) {
    if (c.line.find(onlyThreadOf) != std::string::npos) {
      pid = c.line.substr(0, c.line.find(' ') + 1);
      break;
    }
  }
  std::erase_if(calls, [&](const TracedCall& c) { return c.line.compare(0, pid.size(), pid) != 0; });
  return calls;
}

// The index of the call that puts the final status in place: after it the run has finished.
size_t FinalStatusCall(const std::vector<TracedCall>& calls) {
  size_t end = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (IsCall(calls[i].name, "rename") &&
        calls[i].line.find("update.status.tmp") != std::string::npos) {
      end = i;
    }
  }
  return end;
}

// Where a run got to: the index of its write of "commit" (0 when none).
size_t CommitCall(const std::vector<TracedCall>& calls) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "write" && calls[i].line.find("\"commit\\n\"") != std::string::npos) {
      return i;
    }
  }
  return 0;
}

// The record's write: nothing before it touches the installation (`end` when there is none).
size_t FirstChangeCall(const std::vector<TracedCall>& calls, size_t end) {
  size_t i = 0;
  while (i < end && calls[i].line.find("KIV-UPDATE-JOURNAL") == std::string::npos) ++i;
  return i;
}

// A run killed by the tracer at the call `at`.
RunOptions KillAt(const TracedCall& at) {
  RunOptions kill;
  kill.wrapper = {kStrace, "-f", "-qq", "-s", "4096", "-o", "/dev/null",
                  "-e", "trace=" + at.name,
                  "-e", "inject=" + at.name + ":signal=SIGKILL:when=" +
                            std::to_string(at.ordinal)};
  return kill;
}

// Every instant from `from` to `end` worth a kill. The tracer cannot stop a thread at its first
// call of a kind (the main thread's first one of that kind would stop first); the next call
// serves.
std::vector<size_t> EveryInstant(const std::vector<TracedCall>& calls, size_t from, size_t end) {
  std::vector<size_t> instants;
  for (size_t i = from; i < end; ++i) {
    size_t at = i;
    while (calls[at].ordinal == 1 && at + 1 < end) ++at;
    if (instants.empty() || instants.back() != at) instants.push_back(at);
  }
  return instants;
}

// From the trace of a whole run of `args`: for every instant from the record's write to the
// final status, makes the old tree (`makeOld`), runs `args` again killed there, then hands the
// instant's index and the commit's to `after`, which checks what follows the kill.
void KillAtEveryChange(const std::string& trace, const std::vector<std::string>& args,
                       const std::function<void()>& makeOld,
                       const std::function<void(size_t, size_t)>& after) {
  std::vector<TracedCall> calls = ReadTrace(trace, "\"commit\\n\"");
  const size_t end = FinalStatusCall(calls), commit = CommitCall(calls);
  ASSERT_GT(commit, 0u);
  ASSERT_GT(end, commit);
  for (size_t i : EveryInstant(calls, FirstChangeCall(calls, end), end)) {
    const TracedCall& at = calls[i];
    SCOPED_TRACE("killed at " + at.name + " #" + std::to_string(at.ordinal) + ": " +
                 at.line.substr(0, 200));
    makeOld();
    auto killed = RunUpdater(args, KillAt(at));
    EXPECT_NE(0, killed.exitCode);
    after(i, commit);
  }
}

RunOptions Traced(const std::string& trace) {
  RunOptions traced;
  traced.wrapper = {kStrace, "-f", "-qq", "-s", "4096", "-o", trace,
                    std::string("-e") + "trace=" + kTraced};
  return traced;
}

bool TracerWorks() {
  if (access(kStrace, X_OK) != 0) return false;
  return RunProgram(kStrace, {"-qq", "-e", "trace=none", "/bin/true"}).exitCode == 0;
}

// The tracer is the updater's parent: the leak checker, which also traces, must stay off.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, access(kStrace, X_OK)) << "the tracer is a build dependency";
    if (!TracerWorks()) GTEST_SKIP() << "this machine does not allow tracing";
    const char* old = getenv("ASAN_OPTIONS");
    savedAsan_ = old ? old : "";
    hadAsan_ = old != nullptr;
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  }
  void TearDown() override {
    if (hadAsan_) {
      setenv("ASAN_OPTIONS", savedAsan_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  std::string savedAsan_;
  bool hadAsan_ = false;
};

// An update and what it should leave, for runs killed at chosen instants.
struct KillRun {
  std::string oldTree, install, work, patch, failing;  // `failing`: an update that fails
  TreeSnapshot oldSnapshot, newSnapshot;
};

// Kills the update at each of `instants` (indexes into `calls`, before `end`) on a fresh copy
// of the old tree, then runs the same update again, or, at every other instant before the
// `commit`, the failing one: each ends with exactly the new or exactly the old tree, with no
// backup or record left.
void KillAndRerunAt(const KillRun& run, const std::vector<TracedCall>& calls,
                    std::vector<size_t> instants, size_t commit, size_t end) {
  const std::string &oldTree = run.oldTree, &install = run.install, &work = run.work;
  const std::string &patch = run.patch, &failing = run.failing;
  const TreeSnapshot &oldSnapshot = run.oldSnapshot, &newSnapshot = run.newSnapshot;
  // The tracer cannot stop a thread at its first call of a kind; the next call serves.
  for (size_t& i : instants) {
    while (calls[i].ordinal == 1 && i + 1 < end) ++i;
  }
  std::sort(instants.begin(), instants.end());
  instants.erase(std::unique(instants.begin(), instants.end()), instants.end());

  int failingRuns = 0;
  for (size_t k = 0; k < instants.size(); ++k) {
    const TracedCall& at = calls[instants[k]];
    SCOPED_TRACE("killed at " + at.name + " #" + std::to_string(at.ordinal) + ": " +
                 at.line.substr(0, 200));
    CopyTree(oldTree, install);
    auto killed = RunUpdater({patch, install, work}, KillAt(at));
    EXPECT_NE(0, killed.exitCode);
    EXPECT_NE("succeeded\n", ReadFile(patch + "/update.status"));
    const bool recorded = Exists(install + "/.kiv-update-journal");

    // Before the commit every other kill is followed by an update that fails; a committed run
    // has made the new tree durable, so only the same update can follow it.
    const bool fail = instants[k] < commit && k % 2 == 1;
    const std::string rerunPatch = fail ? failing : patch;
    auto rerun = RunUpdater({rerunPatch, install, work});
    const std::string log = ReadFile(rerunPatch + "/update.log");
    TreeSnapshot after = Snapshot(install);
    ExpectNoBackups(after);
    EXPECT_FALSE(Exists(work + "/updating"));
    // A record left behind is taken up first: an interrupted update, or one whose record was
    // cut short while being written and so changed nothing.
    if (recorded) {
      EXPECT_NE(std::string::npos, log.find("RECOVERY: found an ")) << log;
    }
    if (fail) {
      ++failingRuns;
      EXPECT_EQ(1, rerun.exitCode) << log;
      EXPECT_EQ("failed: 6\n", ReadFile(failing + "/update.status"));
      EXPECT_EQ(oldSnapshot, after);
    } else {
      EXPECT_EQ(0, rerun.exitCode) << log;
      EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));
      EXPECT_EQ(newSnapshot, after);
    }
  }
  EXPECT_GT(failingRuns, 2);
}

void KillAtManyInstants(bool complete) {
  TempDir dir;
  const UpdateFixture f = MakeUpdateFixture(complete);
  const std::string oldTree = dir / "old", install = dir / "app", work = dir / "work";
  const std::string patch = dir / "patch", failing = dir / "failing";
  WriteTree(oldTree, f.oldFiles);
  WriteArchive(patch + "/update.upk", f.entries);
  WriteArchive(failing + "/update.upk", f.failingEntries);
  const TreeSnapshot oldSnapshot = Snapshot(oldTree);

  // A first run, traced, gives the new tree and the calls to pick the kill instants from.
  CopyTree(oldTree, install);
  auto first = RunUpdater({patch, install, work}, Traced(dir / "trace"));
  ASSERT_EQ(0, first.exitCode) << ReadFile(patch + "/update.log");
  const TreeSnapshot newSnapshot = Snapshot(install);
  ExpectNoBackups(newSnapshot);
  {
    TempDir expected;
    WriteTree(expected.path(), f.newFiles);
    // Modes and owners aside, the new tree holds exactly the new files, and the record of
    // what is now installed.
    ASSERT_EQ(Snapshot(expected.path()).size() + 1, newSnapshot.size());
    ASSERT_EQ(updater_fixture::InstalledRecordText(f.entries),
              ReadFile(install + "/.kiv-installed"));
    for (const auto& [path, data] : f.newFiles) {
      ASSERT_TRUE(ReadFile(install + "/" + path) == data) << path;
    }
  }

  // The worker's calls (the tracer counts each thread's calls apart), and only those before
  // the final status: after it the run has finished.
  std::vector<TracedCall> calls = ReadTrace(dir / "trace", "\"commit\\n\"");
  const size_t end = FinalStatusCall(calls), commit = CommitCall(calls);
  size_t record = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "write" && calls[i].line.find("\"product test-product\\n") !=
                                        std::string::npos) {
      record = i;
    }
  }
  ASSERT_GT(commit, 0u);
  ASSERT_GT(end, commit);
  std::vector<size_t> instants;
  const size_t kInstants = 14;
  for (size_t k = 0; k < kInstants; ++k) instants.push_back(k * (end - 1) / (kInstants - 1));
  instants.push_back(commit - 1);  // the sync that commits the run
  instants.push_back(commit + 1);  // the first step after it
  // The installed record: moved aside, and written.
  ASSERT_GT(record, 1u);
  instants.push_back(record - 1);
  instants.push_back(record);
  KillAndRerunAt(KillRun{oldTree, install, work, patch, failing, oldSnapshot, newSnapshot}, calls,
                 instants, commit, end);
}

}  // namespace

// The installation reaches its libraries through a link inside it (lib64 -> lib), and the
// update names them through the link. Killed at any instant, the run is undone (or, once
// committed, finished) by the next run, though that run applies another update.
TEST_F(CrashTest, ChangesThroughALinkInsideTheInstallationAreUndoneAfterAKill) {
  TempDir dir;
  const std::string install = dir / "app", work = dir / "work";
  const std::string patch = dir / "patch", other = dir / "other";
  const std::map<std::string, std::string> oldFiles = {
      {"lib/a.so", "old a.so"}, {"b.txt", "old b"}, {"keep.txt", "keep"}};
  WriteArchive(patch + "/update.upk",
               {{"updatev3.manifest",
                 "add \"lib64/a.so\"\nadd \"b.txt\"\nadd \"lib64/sub/c.so\"\n"},
                {"lib64/a.so", "new a.so"},
                {"b.txt", "new b"},
                {"lib64/sub/c.so", "new c.so"}});
  // Another update, which fails once its recovery is done: an entry the archive lacks.
  // A later version: after a committed run it is not the update already installed.
  WriteArchive(other + "/update.upk", {{"updatev3.manifest", "add \"zz/missing.txt\"\n"}},
               "2.0");
  auto makeOld = [&] {
    testing_support::RemoveTree(install);
    WriteTree(install, oldFiles);
    ASSERT_EQ(0, symlink("lib", (install + "/lib64").c_str()));
  };
  makeOld();
  const TreeSnapshot oldSnapshot = Snapshot(install);

  auto first = RunUpdater({patch, install, work}, Traced(dir / "trace"));
  ASSERT_EQ(0, first.exitCode) << ReadFile(patch + "/update.log");
  const TreeSnapshot newSnapshot = Snapshot(install);
  ASSERT_EQ("new a.so", ReadFile(install + "/lib/a.so"));
  ASSERT_EQ("new c.so", ReadFile(install + "/lib/sub/c.so"));
  ExpectNoBackups(newSnapshot);

  KillAtEveryChange(dir / "trace", {patch, install, work}, makeOld, [&](size_t i, size_t commit) {
    auto rerun = RunUpdater({other, install, work});
    const std::string log = ReadFile(other + "/update.log");
    EXPECT_EQ(1, rerun.exitCode) << log;
    EXPECT_EQ("failed: 6\n", ReadFile(other + "/update.status")) << log;
    EXPECT_EQ(i <= commit ? oldSnapshot : newSnapshot, Snapshot(install)) << log;
  });
}

// Links, directories with modes and mode changes, with entries changing type both ways: the
// new lines applied in place and on a staged copy give the new tree exactly; a run that fails
// after them, or one killed at any instant and followed by a failing update, leaves the old
// tree exactly; a run killed and followed by the same update leaves the new one.
TEST_F(CrashTest, EntryTypeChangesAreUndoneOrFinishedAfterAKill) {
  TempDir dir;
  const std::string install = dir / "app", work = dir / "work";
  const std::string patch = dir / "patch", failing = dir / "failing", other = dir / "other";
  const updater_fixture::EntryTypesFixture f = updater_fixture::MakeEntryTypesFixture();
  WriteArchive(patch + "/update.upk", f.entries);
  std::vector<Entry> failingEntries = f.entries;
  failingEntries[0].data += "add \"zz/missing.txt\"\n";
  WriteArchive(failing + "/update.upk", failingEntries);
  WriteArchive(other + "/update.upk", {{"updatev3.manifest", "add \"zz/missing.txt\"\n"}},
               "2.0");
  auto makeOld = [&] {
    testing_support::RemoveTree(install);
    updater_fixture::EntryTypesFixture::WriteOld(install);
  };
  makeOld();
  const TreeSnapshot oldSnapshot = Snapshot(install);

  // Staged: the copy gets the new tree, the installation stays as it was.
  auto staged = RunUpdater({patch, install, work, "-1"});
  ASSERT_EQ(0, staged.exitCode) << ReadFile(patch + "/update.log");
  updater_fixture::EntryTypesFixture::ExpectNew(work);
  EXPECT_EQ(oldSnapshot, Snapshot(install));
  testing_support::RemoveTree(work);

  auto failed = RunUpdater({failing, install, work});
  EXPECT_EQ(1, failed.exitCode);
  EXPECT_EQ("failed: 6\n", ReadFile(failing + "/update.status"));
  EXPECT_EQ(oldSnapshot, Snapshot(install)) << ReadFile(failing + "/update.log");

  auto first = RunUpdater({patch, install, work}, Traced(dir / "trace"));
  ASSERT_EQ(0, first.exitCode) << ReadFile(patch + "/update.log");
  updater_fixture::EntryTypesFixture::ExpectNew(install);
  const TreeSnapshot newSnapshot = Snapshot(install);
  ExpectNoBackups(newSnapshot);

  int k = 0;
  KillAtEveryChange(dir / "trace", {patch, install, work}, makeOld, [&](size_t i, size_t commit) {
    // Every other kill is followed by another update that fails once its recovery is done,
    // the rest by the same update again.
    const bool same = k++ % 2 == 1;
    const std::string rerunPatch = same ? patch : other;
    auto rerun = RunUpdater({rerunPatch, install, work});
    const std::string log = ReadFile(rerunPatch + "/update.log");
    const TreeSnapshot after = Snapshot(install);
    ExpectNoBackups(after);
    if (same) {
      EXPECT_EQ(0, rerun.exitCode) << log;
      EXPECT_EQ(newSnapshot, after) << log;
    } else {
      EXPECT_EQ(1, rerun.exitCode) << log;
      EXPECT_EQ("failed: 6\n", ReadFile(other + "/update.status")) << log;
      EXPECT_EQ(i <= commit ? oldSnapshot : newSnapshot, after) << log;
    }
  });
}

// A replace request killed at any of its calls: the next run, a replace request or an ordinary
// one, finds the installation whole, the old one or the new one, and nothing of the swap left.
TEST_F(CrashTest, ReplaceRequestKilledAnywhereLeavesTheOldOrTheNewInstallation) {
  TempDir dir;
  const std::string install = dir / "app", work = dir / "work";
  const std::string patch = dir / "patch", empty = dir / "empty";
  const std::map<std::string, std::string> oldFiles = {
      {"a.txt", "old a"},
      {"lib/b.so", "old b"},
      {"updates/last-update.log", "log of the staging run"},
      {"updated/a.txt", "new a"},
      {"updated/lib/b.so", "new b"},
      {"updated/lib/c.so", "new c"},
      {"updated/updates/last-update.log", "stale"},
      {"updated/.kiv-staged-complete", ""}};
  auto makeOld = [&] {
    testing_support::RemoveTree(install);
    testing_support::RemoveTree(install + ".bak");
    WriteTree(install, oldFiles);
  };
  makeOld();
  // No archive, but a file in its place: the run goes as far as its recovery, then fails.
  WriteFile(empty + "/update.upk", "not an update archive");
  const TreeSnapshot oldSnapshot = Snapshot(install);
  const std::vector<std::string> replace = {patch, install, work, "0/replace"};

  auto first = RunUpdater(replace, Traced(dir / "trace"));
  ASSERT_EQ(0, first.exitCode) << ReadFile(patch + "/update.log");
  const TreeSnapshot newSnapshot = Snapshot(install);
  ASSERT_EQ("new c", ReadFile(install + "/lib/c.so"));
  ASSERT_EQ("log of the staging run", ReadFile(install + "/updates/last-update.log"));
  ASSERT_FALSE(Exists(install + "/.kiv-staged-complete"));

  std::vector<TracedCall> calls = ReadTrace(dir / "trace", "KIV-REPLACE");
  const size_t end = FinalStatusCall(calls);
  ASSERT_GT(end, 0u);
  int swapped = 0, keptOld = 0;
  const std::vector<size_t> instants = EveryInstant(calls, 0, end);
  for (size_t k = 0; k < instants.size(); ++k) {
    const TracedCall& at = calls[instants[k]];
    SCOPED_TRACE("killed at " + at.name + " #" + std::to_string(at.ordinal) + ": " +
                 at.line.substr(0, 200));
    makeOld();
    auto killed = RunUpdater(replace, KillAt(at));
    EXPECT_NE(0, killed.exitCode);

    // Every other time an ordinary run follows, which fails for want of a valid archive.
    const bool again = k % 2 == 1;
    auto rerun = RunUpdater(again ? replace : std::vector<std::string>{empty, install, work});
    const std::string log = ReadFile((again ? patch : empty) + "/update.log");
    EXPECT_FALSE(Exists(install + ".bak")) << log;
    EXPECT_FALSE(Exists(install + ".kiv-replace")) << log;
    if (!Exists(install)) {
      ADD_FAILURE() << "no installation left\n" << log;
      continue;
    }
    const TreeSnapshot after = Snapshot(install);
    if (again) {
      EXPECT_EQ(newSnapshot, after) << log;
    } else {
      EXPECT_EQ("failed: 6\n", ReadFile(empty + "/update.status")) << log;
      EXPECT_TRUE(after == oldSnapshot || after == newSnapshot) << log;
      (after == newSnapshot ? swapped : keptOld)++;
    }
  }
  // The kills fell both before and after the swap.
  EXPECT_GT(swapped, 0);
  EXPECT_GT(keptOld, 0);
}

// The updater as publishers ship it, inside the application it updates, with a private
// library beside it: a complete update and a partial one replace both. Killed at a spread of
// instants and at every call that touches them, the run leaves every path both versions hold
// with the old or the new content, the shipped updater still runs, and running it again
// recovers and ends with the new version.
TEST_F(CrashTest, ShippedUpdaterSurvivesItsOwnUpdateKilledAnywhere) {
  TempDir dir;
  const std::string install = dir / "app", work = dir / "work";
  bool ok = false;
  const std::string updater = ReadFile(UPD_BIN_DIR "/updater", &ok);
  ASSERT_TRUE(ok);
  // A binary with bytes after its end runs as before: the new version of the updater.
  const std::string newUpdater = updater + "\nupdater 2\n";
  const std::string oldLib = RandomBytes(65536, 51);
  std::string newLib = oldLib;
  newLib.replace(4096, 8, "libapp 2");
  const std::map<std::string, std::string> oldFiles = {
      {"updater", updater}, {"lib/libapp.so", oldLib}, {"bin/app", "app 1"},
      {"data/keep.txt", "keep"}, {"data/old-only.txt", "old only"}};
  const std::map<std::string, std::string> newFiles = {
      {"updater", newUpdater}, {"lib/libapp.so", newLib}, {"bin/app", "app 2"},
      {"data/keep.txt", "keep"}};
  const std::string list =
      "remove \"updater\"\nremove \"lib/libapp.so\"\nremove \"bin/app\"\n"
      "remove \"data/keep.txt\"\nremove \"precomplete\"\nrmdir \"share/fonts/\"\n"
      "rmdir \"share/\"\nrmdir \"lib/\"\nrmdir \"bin/\"\nrmdir \"data/\"\n";
  auto makeOld = [&] {
    testing_support::RemoveTree(install);
    testing_support::RemoveTree(work);
    WriteTree(install, oldFiles);
    WriteFile(install + "/precomplete", "remove \"data/old-only.txt\"\n" + list);
    MakeDirs(install + "/share/fonts");
    ASSERT_EQ(0, chmod((install + "/updater").c_str(), 0755));
    ASSERT_EQ(0, chmod((install + "/bin/app").c_str(), 0755));
  };
  // The updater's patch, by hand: every byte of the old file, then the new tail.
  auto appending = [](const std::string& from, const std::string& tail) {
    auto be32 = [](std::string* out, uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
    };
    std::string patch = "UPDIFF10";
    be32(&patch, static_cast<uint32_t>(from.size()));
    be32(&patch, crc32_bzip2(reinterpret_cast<const unsigned char*>(from.data()), from.size()));
    be32(&patch, static_cast<uint32_t>(from.size() + tail.size()));
    be32(&patch, 12);
    be32(&patch, static_cast<uint32_t>(from.size()));
    be32(&patch, static_cast<uint32_t>(tail.size()));
    be32(&patch, static_cast<uint32_t>(from.size()));  // control: all of the source, the tail
    be32(&patch, static_cast<uint32_t>(tail.size()));
    be32(&patch, 0);
    patch.append(from.size(), '\0');
    return patch + tail;
  };
  const std::string complete = dir / "complete", partial = dir / "partial";
  const std::string tail = newUpdater.substr(updater.size());
  WriteArchive(complete + "/update.upk",
               {{"updatev3.manifest",
                 "type \"complete\"\nadd \"updater\"\nadd \"lib/libapp.so\"\n"
                 "add \"bin/app\"\nadd \"data/keep.txt\"\nmkdir \"share/fonts/\" \"0755\"\n"
                 "add \"precomplete\"\n"},
                {"updater", newUpdater, 0755},
                {"lib/libapp.so", newLib},
                {"bin/app", "app 2", 0755},
                {"data/keep.txt", "keep"},
                {"precomplete", list}},
               "2.0");
  WriteArchive(partial + "/update.upk",
               {{"updatev3.manifest",
                 "type \"partial\"\nremove \"data/old-only.txt\"\n"
                 "patch \"updater.patch\" \"updater\"\n"
                 "patch \"lib/libapp.so.patch\" \"lib/libapp.so\"\nadd \"bin/app\"\n"
                 "add \"precomplete\"\n"},
                {"updater.patch", appending(updater, tail)},
                {"lib/libapp.so.patch", updater_fixture::Patch(oldLib, newLib)},
                {"bin/app", "app 2", 0755},
                {"precomplete", list}},
               "2.0");

  RunOptions shipped;
  shipped.program = install + "/updater";
  for (const std::string& patch : {complete, partial}) {
    SCOPED_TRACE(patch);
    const std::vector<std::string> args = {patch, install, work};
    makeOld();
    RunOptions traced = Traced(dir / "trace");
    traced.program = shipped.program;
    traced.wrapper.back() += ",link,linkat";
    auto first = RunUpdater(args, traced);
    ASSERT_EQ(0, first.exitCode) << ReadFile(patch + "/update.log");
    const TreeSnapshot newSnapshot = Snapshot(install);
    ExpectNoBackups(newSnapshot);
    for (const auto& [path, data] : newFiles) {
      ASSERT_TRUE(ReadFile(install + "/" + path) == data) << path;
    }
    ASSERT_TRUE(Exists(install + "/share/fonts"));
    ASSERT_FALSE(Exists(install + "/data/old-only.txt"));

    // A spread of instants, and every call on the updater or the library.
    std::vector<TracedCall> calls = ReadTrace(dir / "trace", "\"commit\\n\"");
    const size_t end = FinalStatusCall(calls), from = FirstChangeCall(calls, end);
    ASSERT_GT(end, from);
    std::vector<size_t> chosen;
    for (size_t k = 0; k < 8; ++k) chosen.push_back(from + k * (end - 1 - from) / 7);
    for (size_t i = from; i < end; ++i) {
      if (calls[i].line.find("/updater") != std::string::npos ||
          calls[i].line.find("libapp.so") != std::string::npos) {
        chosen.push_back(i);
      }
    }
    // The tracer cannot stop a thread at its first call of a kind; the next call serves.
    std::set<size_t> instants;
    for (size_t i : chosen) {
      while (calls[i].ordinal == 1 && i + 1 < end) ++i;
      instants.insert(i);
    }
    ASSERT_GT(instants.size(), 8u);
    for (size_t i : instants) {
      const TracedCall& at = calls[i];
      SCOPED_TRACE("killed at " + at.name + " #" + std::to_string(at.ordinal) + ": " +
                   at.line.substr(0, 200));
      makeOld();
      RunOptions kill = KillAt(at);
      kill.program = shipped.program;
      auto killed = RunUpdater(args, kill);
      EXPECT_NE(0, killed.exitCode);
      for (const auto& [path, data] : newFiles) {
        auto old = oldFiles.find(path);
        bool there = false;
        const std::string now = ReadFile(install + "/" + path, &there);
        EXPECT_TRUE(there && (now == data || (old != oldFiles.end() && now == old->second)))
            << path << (there ? " has other content" : " is missing");
      }
      EXPECT_TRUE(Exists(install + "/share/fonts"));
      auto version = RunProgram(install + "/updater", {"--version"});
      EXPECT_EQ(0, version.exitCode) << version.err;
      auto rerun = RunUpdater(args, shipped);
      const std::string log = ReadFile(patch + "/update.log");
      EXPECT_EQ(0, rerun.exitCode) << log;
      EXPECT_EQ("succeeded\n", ReadFile(patch + "/update.status"));
      EXPECT_EQ(newSnapshot, Snapshot(install)) << log;
    }
  }
}

TEST_F(CrashTest, PartialUpdateKilledAnywhereIsUndoneOrFinishedByTheNextRun) {
  KillAtManyInstants(false);
}

TEST_F(CrashTest, CompleteUpdateKilledAnywhereIsUndoneOrFinishedByTheNextRun) {
  KillAtManyInstants(true);
}

// Every new file is on disk before the first backup goes and before "succeeded" is written,
// and the status reaches its name only whole.
TEST_F(CrashTest, SyncComesBeforeBackupsGoAndBeforeSucceeded) {
  TempDir dir;
  const UpdateFixture f = MakeUpdateFixture(false);
  WriteTree(dir / "app", f.oldFiles);
  WriteArchive(dir / "patch/update.upk", f.entries);
  RunOptions traced;
  traced.wrapper = {kStrace, "-f", "-qq", "-s", "4096", "-o", dir / "trace",
                    "-e", "trace=unlink,unlinkat,rename,renameat,write,fsync,fdatasync,syncfs"};
  auto r = RunUpdater({dir / "patch", dir / "app", dir / "work"}, traced);
  ASSERT_EQ(0, r.exitCode) << ReadFile(dir / "patch/update.log");

  std::vector<TracedCall> calls = ReadTrace(dir / "trace");
  auto find = [&](auto match) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (match(calls[i])) return static_cast<long>(i);
    }
    return -1L;
  };
  auto contains = [](const TracedCall& c, const char* name, const char* text) {
    return IsCall(c.name, name) && c.line.find(text) != std::string::npos;
  };
  const long sync = find([](const TracedCall& c) { return c.name == "syncfs"; });
  const long firstBackupGone =
      find([&](const TracedCall& c) { return contains(c, "unlink", ".kiv-backup\""); });
  const long succeededWritten =
      find([&](const TracedCall& c) { return contains(c, "write", "\"succeeded\\n\""); });
  ASSERT_GE(sync, 0);
  ASSERT_GE(firstBackupGone, 0);
  ASSERT_GE(succeededWritten, 0);
  EXPECT_LT(sync, firstBackupGone);
  EXPECT_LT(sync, succeededWritten);
  // The status text is synced before it is renamed into place.
  ASSERT_LT(succeededWritten + 2, static_cast<long>(calls.size()));
  EXPECT_EQ("fsync", calls[succeededWritten + 1].name);
  EXPECT_TRUE(contains(calls[succeededWritten + 2], "rename", "update.status\""));
}

// A run that writes tens of megabytes syncs files ahead of its closing sync on a thread of its
// own, in place and staged, and that thread neither outlives the run nor changes what a
// failure puts back.
TEST_F(CrashTest, LargeRunSyncsAheadOfItsClosingSyncAndStillRollsBack) {
  TempDir dir;
  std::map<std::string, std::string> oldFiles, newFiles;
  std::string manifest = "type \"partial\"\n";
  std::vector<Entry> payload;
  const std::string block = RandomBytes(64 << 10, 31);
  for (int i = 0; i < 4; ++i) {  // 48 MiB in all: more than one stretch between syncs
    std::string path = Name("big/b%d.bin", i);
    std::string data;
    for (int k = 0; k < 192; ++k) data += block;
    data.replace(static_cast<size_t>(i) * 4096, 8, Name("new %04d", i));
    oldFiles[path] = "old " + path;
    newFiles[path] = data;
    manifest += "add \"" + path + "\"\n";
    payload.push_back({path, data});
  }
  std::vector<Entry> entries = {{"updatev3.manifest", manifest}};
  entries.insert(entries.end(), payload.begin(), payload.end());
  std::vector<Entry> failing = entries;
  failing[0].data += "add \"zz/missing.txt\"\n";
  WriteArchive(dir / "patch/update.upk", entries);
  WriteArchive(dir / "failing/update.upk", failing);
  WriteTree(dir / "old", oldFiles);
  const TreeSnapshot oldSnapshot = Snapshot(dir / "old");

  struct Mode {
    const char* name;
    std::vector<std::string> extraArgs;
    std::string result;  // where the new files end up
  };
  for (const Mode& mode : {Mode{"in place", {}, dir / "app"},
                           Mode{"staged", {"-1"}, dir / "work"}}) {
    SCOPED_TRACE(mode.name);
    CopyTree(dir / "old", dir / "app");
    testing_support::RemoveTree(dir / "work");
    RunOptions traced;
    traced.wrapper = {kStrace, "-f", "-qq", "-s", "16", "-o", dir / "trace",
                      "-e", "trace=fdatasync,syncfs"};
    std::vector<std::string> args = {dir / "patch", dir / "app", dir / "work"};
    args.insert(args.end(), mode.extraArgs.begin(), mode.extraArgs.end());
    auto r = RunUpdater(args, traced);
    ASSERT_EQ(0, r.exitCode) << ReadFile(dir / "patch/update.log");
    for (const auto& [path, data] : newFiles) {
      EXPECT_TRUE(ReadFile(mode.result + "/" + path) == data) << path;
    }
    ExpectNoBackups(Snapshot(mode.result));
    // The first sync of the file system is the run's closing one (the commit of the record, or
    // the staged copy's); a file synced by another thread comes before it.
    std::vector<TracedCall> calls = ReadTrace(dir / "trace");
    auto thread = [](const TracedCall& c) { return c.line.substr(0, c.line.find(' ')); };
    long closing = -1;
    for (size_t i = 0; i < calls.size() && closing < 0; ++i) {
      if (calls[i].name == "syncfs") closing = static_cast<long>(i);
    }
    ASSERT_GE(closing, 0);
    int ahead = 0;
    for (long i = 0; i < closing; ++i) {
      if (calls[i].name == "fdatasync" && thread(calls[i]) != thread(calls[closing])) ++ahead;
    }
    EXPECT_GE(ahead, 1);
  }

  CopyTree(dir / "old", dir / "app");
  auto failed = RunUpdater({dir / "failing", dir / "app", dir / "work"});
  EXPECT_EQ(1, failed.exitCode);
  EXPECT_EQ("failed: 6\n", ReadFile(dir / "failing/update.status"));
  EXPECT_EQ(oldSnapshot, Snapshot(dir / "app"));
}

// A release that changes every kind of thing (links, empty directories, modes, a directory
// turned into a link and back) built by the update builder: killed at a spread of instants,
// the next run of the same update ends with exactly the new tree, and a failing update after
// the kill leaves exactly the old one.
TEST_F(CrashTest, ReleaseTreeWithLinksAndTypeChangesSurvivesKills) {
  if (!updater_fixture::HaveMkupdate()) GTEST_SKIP() << "mkupdate has not been built";
  TempDir dir;
  const std::string oldTree = dir / "old", newTree = dir / "new", install = dir / "app";
  const std::string work = dir / "work", patch = dir / "patch", failing = dir / "failing";
  updater_fixture::MakeKindTrees(oldTree, newTree);
  MakeDirs(patch);
  auto built = updater_fixture::RunMkupdate({"--from", oldTree, "--to", newTree, "-o",
                                             patch + "/update.upk", "-q", "-p", "test-product",
                                             "--product-version", "1.0"});
  ASSERT_EQ(0, built.exitCode) << built.err;
  // Fails once its recovery is done: an entry the archive lacks. A later version, so that it is
  // not taken for the update already installed.
  WriteArchive(failing + "/update.upk", {{"updatev3.manifest", "add \"zz/missing.txt\"\n"}},
               "2.0");

  CopyTree(oldTree, install);
  auto first = RunUpdater({patch, install, work}, Traced(dir / "trace"));
  ASSERT_EQ(0, first.exitCode) << ReadFile(patch + "/update.log");
  ASSERT_EQ(Snapshot(newTree), updater_fixture::InstalledTree(install));

  std::vector<TracedCall> calls = ReadTrace(dir / "trace", "\"commit\\n\"");
  const size_t end = FinalStatusCall(calls), commit = CommitCall(calls);
  ASSERT_GT(commit, 0u);
  ASSERT_GT(end, commit);
  size_t firstChange = 0;  // the record's write: nothing before it touches the installation
  while (firstChange < end &&
         calls[firstChange].line.find("KIV-UPDATE-JOURNAL") == std::string::npos) {
    ++firstChange;
  }
  std::vector<size_t> instants;
  const size_t kInstants = 16;
  for (size_t k = 0; k < kInstants; ++k) {
    instants.push_back(firstChange + k * (end - 1 - firstChange) / (kInstants - 1));
  }
  instants.push_back(commit - 1);
  instants.push_back(commit + 1);
  KillAndRerunAt(KillRun{oldTree, install, work, patch, failing, Snapshot(oldTree),
                         Snapshot(install)},
                 calls, instants, commit, end);
}
