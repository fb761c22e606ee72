/*
 * Pins down how the low-level file primitives behave: opening with an exact mode, removing entries
 * and trees, making an entry owner-writable, and creating the parents of a path. Each test builds
 * its own temporary tree, makes the call, then checks results such as the return value, errno, log
 * text and what is left on disk. Where a denied permission must cause the failure, the call runs
 * in an unprivileged child, since root is not held back by mode bits. Two tests exchange a
 * directory for a link during a removal: one races a thread against it, the other swaps at a
 * chosen system call.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/sys.h"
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
using testing_support::RemoveTree;
using testing_support::RunUnprivileged;
using testing_support::Snapshot;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

TEST(OpenFileWithMode, WritingOpenSetsExactModeAndStaysWritable) {
  TempDir t;
  std::string path = t / "f";
  FILE* f = open_file_with_mode(path.c_str(), "wb", S_IFREG | 0444);
  ASSERT_NE(nullptr, f);
  // Permissions are checked when a file is opened, so a handle opened for writing keeps working
  // although the file's mode is now 0444.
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
  // The modes that can write, "r+" and "rb+" included, verify; the two purely reading ones do not.
  const Case kCases[] = {{"r", false}, {"rb", false}, {"r+", true}, {"rb+", true},
                         {"wb", true}, {"a", true},   {"w+", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    TempDir t;
    std::string path = t / "f";
    // Starting from 0444 makes both outcomes visible: a reading open ends at 0444 | 0200 = 0644, a
    // verifying one at the requested 0600.
    WriteFile(path, "data", 0444);
    errno = ENOENT;  // left over from some earlier call; must not reach the caller's log line
    FILE* f = open_file_with_mode(path.c_str(), c.mode, 0600);
    EXPECT_EQ(c.verifies, f == nullptr);
    if (f) fclose(f);
    if (c.verifies) {
      // The whole st_mode, S_IFREG | 0600, is not equal to the bare 0600 that was asked for, so
      // the open is refused with EPERM in place of the ENOENT planted above.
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
  // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(nullptr, open_file_with_mode(path.c_str(), "wb", S_IFREG | 0644));
  EXPECT_EQ(ENOENT, errno);
}

TEST(EnsureRemove, RemovesWhatRemoveCanAndLogsTheRest) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // one builds the victim at the given path.
    void (*make)(const std::string& path);
    int rv;
    const char* logged;  // expected log text after the path, or null for none
  };
  // On Linux err 2 is ENOENT and err 39 is ENOTEMPTY. A missing path is therefore a logged failure
  // here, whereas ensure_remove_recursive stays silent about one.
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
    // Opened after the victim is made, so the captured text comes from the removal alone.
    LogCapture log;
    EXPECT_EQ(c.rv, ensure_remove(path.c_str()));
    std::string text = log.Text();
    if (c.logged) {
      // The whole text is compared, so a second line or a prefix before the message would fail the
      // test too.
      EXPECT_EQ("ensure_remove: failed to remove file: " + path + c.logged + "\n", text);
    } else {
      EXPECT_EQ("", text);
      EXPECT_FALSE(Exists(path));
    }
  }
}

TEST(EnsureRemove, RemovesLinkNotTargetAndLeavesTheTargetsModeAlone) {
  TempDir t;
  WriteFile(t / "target", "keep", 0444);
  MakeDirs(t / "dir", 0555);
  // Both passes use the same link name, so a link that survived the first pass would make the
  // second symlink call fail with EEXIST.
  for (const char* target : {"target", "dir"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(0, symlink(target, (t / "link").c_str()));
    EXPECT_EQ(0, ensure_remove((t / "link").c_str()));
    EXPECT_FALSE(Exists(t / "link"));
  }
  EXPECT_EQ("keep", ReadFile(t / "target"));
  // chmod follows links, so making the link's path writable before removing it would have turned
  // this 0444 into 0644.
  EXPECT_EQ(S_IFREG | 0444, ModeOf(t / "target"));
  EXPECT_EQ(S_IFDIR | 0555, ModeOf(t / "dir"));
}

TEST(MakeOwnerWritable, RepairsTheEntryItselfAndNeverWhatALinkPointsTo) {
  TempDir t;
  WriteFile(t / "file", "x", 0444);
  MakeDirs(t / "dir", 0555);
  ASSERT_EQ(0, symlink("file", (t / "link").c_str()));
  // The link goes first, while the file is still 0444; after the direct call below, a change made
  // through the link could no longer be told apart.
  make_owner_writable((t / "link").c_str());
  EXPECT_EQ(S_IFREG | 0444, ModeOf(t / "file"));
  make_owner_writable((t / "file").c_str());
  make_owner_writable((t / "dir").c_str());
  // Only the owner-write bit 0200 is added: 0444 becomes 0644 and 0555 becomes 0755.
  EXPECT_EQ(S_IFREG | 0644, ModeOf(t / "file"));
  EXPECT_EQ(S_IFDIR | 0755, ModeOf(t / "dir"));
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
  // A dangling link has no target to examine, so the removal has to judge the link itself; a check
  // that followed it would find nothing there.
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
    // Deleting an entry needs write permission on its directory, so 0555 on "locked" protects "x".
    // The child owns "locked" and could chmod it, but the removal must fail rather than do so.
    chmod((tree + "/locked").c_str(), 0555);
    // The distinct return codes tell the parent which of the three checks failed.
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
  // Set explicitly because the umask may have cut the mode given at creation, and the child must
  // be able to create the log here.
  chmod(logDir.c_str(), 0777);
  std::string closed = shared + "/closed";
  int rc = RunUnprivileged([&] {
    // The log lies in a directory that outlives the child, which closes it before returning so
    // that the parent can read the complete text.
    PrimaryLogger().Open(logDir.c_str(), "update.log");
    WriteFile(closed + "/x", "x");
    chmod(closed.c_str(), 0);
    int rv = ensure_remove_recursive(closed.c_str(), false);
    PrimaryLogger().Close();
    return rv == 0 ? 0 : 1;
  });
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(Exists(closed + "/x"));
  // Err 13 is EACCES, from opening a directory with mode 0. The call still returns 0, so a zero
  // result does not prove that the tree is gone.
  EXPECT_EQ("ensure_remove_recursive: unable to open directory: " + closed + ", rv: 0, err: 13\n",
            ReadFile(logDir + "/update.log"));
}

TEST(EnsureRemoveRecursive, ContinueOnErrorTriesEveryTopLevelEntry) {
  TempDir t;
  std::string shared = SharedDir(t);
  std::string tree = shared + "/tree";
  int rc = RunUnprivileged([&] {
    // Directory order is not defined, so several siblings make it likely that some are visited
    // after "sub" fails; stopping at that failure would leave those behind.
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
  // With its slash the entry makes a path of kMaxPath + 1 bytes, while a buffer of kMaxPath holds
  // kMaxPath - 1 and the terminator. Cut to fit, the path would end in "/keep" and name a
  // different entry.
  std::string entry = dir + "/keepme";
  WriteFile(entry, "x");
  LogCapture log;
  EXPECT_EQ(-1, ensure_remove_recursive(t.path().c_str(), false));
  EXPECT_EQ("x", ReadFile(entry));
  EXPECT_NE(std::string::npos,
            log.Text().find("ensure_remove_recursive: path too long: " + dir + "/keepme\n"));
}

// ---- A tree whose directory is swapped for a link while it is being removed ----

// Names both the tree's directory "sub" and the outside directory give their files, so that a
// removal led through the link by path would find every one of them there.
std::string VictimName(int i) {
  // Index 7 gives "f0007". Sixteen bytes hold any int, as the longest needs 11 characters besides
  // the "f" and the terminator.
  char name[16];
  snprintf(name, sizeof(name), "f%04d", i);
  return name;
}

void FillDir(const std::string& dir, int count) {
  for (int i = 0; i < count; i++) WriteFile(dir + "/" + VictimName(i), "data");
}

// Counts the names that don't start with a dot, which leaves out "." and "..". A directory that
// cannot be opened counts as 0, so losing the outside directory altogether also shows up as a
// wrong count.
int CountEntries(const std::string& dir) {
  int count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

TEST(EnsureRemoveRecursive, ADirectorySwappedForALinkDuringTheRemovalIsNeverFollowed) {
  // Someone who can write the tree keeps exchanging its directory "sub" with a link to a
  // directory outside (atomically, so that one of the two always stands there) while the tree
  // is removed. Whatever the interleaving, nothing outside may go.
  constexpr int kFiles = 300;
  constexpr int kAttempts = 6;
  TempDir t;
  const std::string outside = t / "outside";
  const std::string tree = t / "tree";
  const std::string spare = t / "spare";  // where the link waits, and "sub" while swapped out
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // An attempt may leave the link or the real "sub" at the spare path, and the symlink call
    // below fails if anything still stands there.
    RemoveTree(spare);
    RemoveTree(tree);
    if (attempt == 0) FillDir(outside, kFiles);  // intact after every attempt, or the test ends
    FillDir(tree + "/sub", kFiles);
    WriteFile(tree + "/a-file", "a");
    WriteFile(tree + "/z-file", "z");
    ASSERT_EQ(0, symlink(outside.c_str(), spare.c_str()));

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        // RENAME_EXCHANGE trades the two names in one step and needs both to exist, so it reports
        // ENOENT once the removal has taken either.
        if (renameat2(AT_FDCWD, (tree + "/sub").c_str(), AT_FDCWD, spare.c_str(),
                      RENAME_EXCHANGE) == 0) {
          swaps++;
        } else if (errno == ENOENT) {
          std::this_thread::yield();  // one of the two is gone: the removal took it
        }
      }
    });
    // The removal starts only once the swapping is under way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps the test from hanging where the exchange never succeeds; the count is
    // then checked after the join.
    while (swaps.load() < 100 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    int rv = ensure_remove_recursive(tree.c_str(), false);
    stop = true;
    // Joined before any ASSERT can return from the test, because destroying a thread that is still
    // joinable ends the process.
    swapper.join();
    ASSERT_GE(swaps.load(), 100) << "the directory was never swapped: no race took place";

    // Either result is fine, since a swap can leave something behind in the tree; only the outside
    // directory decides the test.
    EXPECT_TRUE(rv == 0 || rv == -1) << rv;
    ASSERT_EQ(kFiles, CountEntries(outside)) << "files outside were removed, rv " << rv;
  }
}

// A table of calls that, once, swaps "<tree>/sub" for a link to "<outside>" at the moment
// chosen, and notes where each removal and open really acted: the directory it resolved to.
struct SwapHook {
  enum Moment { kBeforeSubIsOpened, kAfterItsFirstEntryWent };
  // The hooks are static functions with no object to carry data, so their state is static as well
  // and must be set anew before each round.
  static inline Moment moment;
  static inline std::string sub, parked, outside;
  static inline bool swapped = false;
  static inline std::vector<std::string> actedIn;

  // Resolves the directory but not the last component, so a link is reported under its own name.
  // With dirFd open on "<base>/tree", "sub" gives "<base>/tree/sub". A descriptor follows its
  // directory when that is renamed: one open on "sub" gives "<base>/parked/..." after the swap. A
  // path used with AT_FDCWD needs a slash to split at.
  static std::string Resolved(int dirFd, const char* path) {
    std::string dir;
    std::string name = path;
    if (dirFd == AT_FDCWD) {
      size_t slash = name.rfind('/');
      dir = name.substr(0, slash);
      name = name.substr(slash + 1);
    } else {
      dir = "/proc/self/fd/" + std::to_string(dirFd);
    }
    char real[PATH_MAX];
    return (realpath(dir.c_str(), real) ? std::string(real) : "<gone> " + dir) + "/" + name;
  }
  static void Swap() {
    // Works once per round; a second rename would move the link itself onto the parked name.
    if (swapped) return;
    swapped = true;
    EXPECT_EQ(0, rename(sub.c_str(), parked.c_str()));
    EXPECT_EQ(0, symlink(outside.c_str(), sub.c_str()));
  }
  static int Openat(int dirFd, const char* path, int flags, mode_t mode) {
    std::string where = Resolved(dirFd, path);
    // The swap falls between the decision to open "sub" and the real open, which therefore meets
    // the link. If that open followed it, removals through the new descriptor would be recorded
    // under the outside directory.
    if (moment == kBeforeSubIsOpened && where == sub) Swap();
    actedIn.push_back(Resolved(dirFd, path));
    return SysRealCalls().openat(dirFd, path, flags, mode);
  }
  static int Unlinkat(int dirFd, const char* path, int flags) {
    actedIn.push_back(Resolved(dirFd, path));
    int rv = SysRealCalls().unlinkat(dirFd, path, flags);
    // The rfind call is a prefix test. The added slash makes it match "<base>/tree/sub/f0003" but
    // not the removal of "<base>/tree/sub" itself, so the swap comes while "sub" is open and
    // partly emptied.
    if (moment == kAfterItsFirstEntryWent && actedIn.back().rfind(sub + "/", 0) == 0) Swap();
    return rv;
  }
};

TEST(EnsureRemoveRecursive, NoCallResolvesAPathThroughALinkSwappedInMidWay) {
  for (SwapHook::Moment moment : {SwapHook::kBeforeSubIsOpened, SwapHook::kAfterItsFirstEntryWent}) {
    SCOPED_TRACE(moment == SwapHook::kBeforeSubIsOpened ? "swapped just before sub is opened"
                                                        : "swapped once sub is being emptied");
    TempDir t;
    char real[PATH_MAX];
    // Resolved returns real paths, so the base must be one too; a link in the temporary
    // directory's path would keep the comparisons from ever matching.
    ASSERT_NE(nullptr, realpath(t.path().c_str(), real));
    const std::string base = real;
    FillDir(base + "/outside", 20);
    FillDir(base + "/tree/sub", 20);
    WriteFile(base + "/tree/file", "x");
    const auto outsideBefore = Snapshot(base + "/outside");
    SwapHook::moment = moment;
    SwapHook::sub = base + "/tree/sub";
    SwapHook::parked = base + "/parked";
    SwapHook::outside = base + "/outside";
    SwapHook::swapped = false;
    SwapHook::actedIn.clear();

    // Starts as a copy of the real table, so calls other than the two replaced below act as usual.
    SysCalls calls = SysRealCalls();
    calls.openat = SwapHook::Openat;
    calls.unlinkat = SwapHook::Unlinkat;
    SysInstall(&calls);
    (void)ensure_remove_recursive((base + "/tree").c_str(), false);
    // Taken out before `calls` goes out of scope and before the checks below touch the disk.
    SysInstall(nullptr);

    // Without this check, a removal that never triggered the swap would pass without testing
    // anything.
    EXPECT_TRUE(SwapHook::swapped) << "the removal never reached the moment of the swap";
    EXPECT_EQ(outsideBefore, Snapshot(base + "/outside"));
    for (const std::string& where : SwapHook::actedIn) {
      EXPECT_NE(0u, where.rfind(SwapHook::outside + "/", 0)) << "a call acted in " << where;
    }
    // The link took the directory's place and went as a link.
    EXPECT_FALSE(Exists(base + "/tree/sub"));
  }
}

TEST(EnsureParentDir, CreatesEveryAncestorButTheLastComponent) {
  struct Case {
    const char* rel;
    // Unused slots are null, and the loop over them stops at the first one.
    const char* created[3];
    const char* absent;
  };
  // A trailing slash makes "b" in "/a/b/" a parent to create, while the doubled slash in "/a//b"
  // still leaves "b" as the last component, which is not created.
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
    // The function takes a writable buffer, so the path is copied, and comparing afterwards shows
    // that the text came back unchanged.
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
  // Err 20 is ENOTDIR. The existing file "f" is not reported itself; the failure appears one level
  // down, when "f/x" is to be created inside it.
  EXPECT_EQ("ensure_parent_dir: failed to create directory: " + t / "f/x" + ", err: 20\n",
            log.Text());
}

}  // namespace
