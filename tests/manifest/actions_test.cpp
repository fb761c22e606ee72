#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/upk_create.h"
#include "common/globals.h"
#include "common/names.h"
#include "common/result.h"
#include "manifest/actions.h"
#include "log/update_log.h"
#include "manifest/manifest.h"
#include "manifest_fixture.h"
#include "patch/patch.h"
#include "patch/patch_create.h"
#include "sys_fault.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::RandomBytes;
using testing_support::RemoveTree;
using testing_support::ReadFile;
using testing_support::RunUnprivileged;
using testing_support::Snapshot;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;
using testing_support::XzCompress;

namespace {

struct Entry {
  std::string name;
  std::string data;
  mode_t mode = 0644;
  bool stored = false;  // write `data` as it is instead of compressing it
};

class ActionsTest : public ManifestTest {
 protected:
  void TearDown() override {
    run.package.Close();
    ManifestTest::TearDown();
  }

  void OpenArchive(const std::vector<Entry>& entries) {
    MakeDirs(root / "entries");
    std::vector<std::string> names, sources;
    for (size_t i = 0; i < entries.size(); i++) {
      names.push_back(entries[i].name);
      sources.push_back(root / ("entries/" + std::to_string(i)));
      WriteFile(sources.back(), entries[i].stored ? entries[i].data : XzCompress(entries[i].data),
                entries[i].mode);
    }
    std::vector<const char*> namePtrs, sourcePtrs;
    for (size_t i = 0; i < entries.size(); i++) {
      namePtrs.push_back(names[i].c_str());
      sourcePtrs.push_back(sources[i].c_str());
    }
    char id[] = "test-product";
    char version[] = "2.0";
    UpkProductInfo info = {id, version};
    std::string archive = root / "update.upk";
    ASSERT_EQ(0, upk_create_archive_named(archive.c_str(), static_cast<int>(entries.size()),
                                          namePtrs.data(), sourcePtrs.data(), &info));
    ASSERT_EQ(UE_OK, run.package.Open(archive.c_str()));
  }

  // Runs the passes as an update run does; returns the run's result.
  int Run(const std::string& manifest) {
    ActionSequence sequence(&run);
    int rv = Parse(manifest, sequence);
    if (rv != UE_OK) return rv;
    return RunPasses(sequence);
  }

  static std::string Patch(const std::string& from, const std::string& to) {
    std::string patch;
    EXPECT_TRUE(MakePatch(from, to, &patch));
    return patch;
  }
};

// Appended to a manifest, this line fails the Execute pass after everything before it ran.
const char kFailLast[] = "\nadd \"no-such-entry\"";

bool Contains(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

}  // namespace

TEST_F(ActionsTest, RemoveFileCommitsOrRollsBack) {
  OpenArchive({{"other", "o"}});
  WriteFile(Install("dir/a"), "old a", 0640);
  TreeSnapshot before = Snapshot(install);

  EXPECT_EQ(UE_READ, Run(std::string("remove \"dir/a\"") + kFailLast));
  EXPECT_EQ(before, Snapshot(install));

  EXPECT_EQ(UE_OK, Run("remove \"dir/a\""));
  EXPECT_EQ(std::vector<std::string>{"dir/"}, ListTree(install));

  std::string log = Log();
  EXPECT_TRUE(Contains(log, "PREPARE REMOVEFILE dir/a\nEXECUTE REMOVEFILE dir/a\n"));
  EXPECT_TRUE(Contains(log, "FINISH REMOVEFILE dir/a"));
}

TEST_F(ActionsTest, RemoveFileStagedDeletesAtOnce) {
  OpenArchive({{"other", "o"}});
  run.paths.staged = true;
  WriteFile(work + "/a", "a");
  WriteFile(work + "/b", "b");
  EXPECT_EQ(UE_READ, Run(std::string("remove \"a\"") + kFailLast));
  EXPECT_FALSE(Exists(work + "/a"));  // nothing is restored in a staged update
  EXPECT_FALSE(Exists(work + "/a.kiv-backup"));
  EXPECT_EQ(UE_OK, Run("remove \"b\""));
  EXPECT_FALSE(Exists(work + "/b"));
  // Finish only logs: a staged run keeps no backups to delete or restore.
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "FINISH REMOVEFILE a\n"));
  EXPECT_FALSE(Contains(log, "backup_"));
}

TEST_F(ActionsTest, RemoveFileTargets) {
  WriteFile(Install("file"), "f");
  MakeDirs(Install("dir"));
  ASSERT_EQ(0, symlink("file", Install("link").c_str()));
  ASSERT_EQ(0, symlink("dir", Install("dirlink").c_str()));
  ASSERT_EQ(0, symlink("nowhere", Install("dangling").c_str()));

  struct Case {
    const char* path;
    int prepare;
    int weight;
  };
  const Case kCases[] = {
      {"missing", UE_OK, 0},        {"dangling", UE_OK, 0},
      {"dir", UE_NOT_A_FILE, 1},    {"dirlink", UE_NOT_A_FILE, 1},
      {"link", UE_OK, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ActionSequence sequence(&run);
    ASSERT_EQ(UE_OK, Parse(std::string("remove \"") + c.path + "\"", sequence));
    EXPECT_EQ(c.prepare, sequence.Prepare());
    EXPECT_EQ(c.weight, sequence.firstAction->weight);
    if (c.prepare == UE_OK) {
      EXPECT_EQ(UE_OK, sequence.Execute());
      EXPECT_EQ(sequence.Finish(UE_OK), UE_OK);
    }
  }
  // The link went, not the file it points to; the dangling link was left alone.
  EXPECT_FALSE(Exists(Install("link")));
  EXPECT_EQ("f", ReadFile(Install("file")));
  EXPECT_TRUE(Exists(Install("dangling")));

  std::string log = Log();
  EXPECT_FALSE(Contains(log, "REMOVEFILE missing"));
  EXPECT_FALSE(Contains(log, "REMOVEFILE dangling"));
  EXPECT_TRUE(Contains(log, "path present, but not a file: " + Install("dir") + "\n"));
  EXPECT_TRUE(Contains(log, "path present, but not a file: " + Install("dirlink") + "\n"));
}

TEST_F(ActionsTest, RemoveFileVanishedBeforeExecute) {
  WriteFile(Install("a"), "a");
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("remove \"a\"", sequence));
  ASSERT_EQ(UE_OK, sequence.Prepare());
  unlink(Install("a").c_str());
  EXPECT_EQ(UE_OK, sequence.Execute());
  EXPECT_EQ(sequence.Finish(UE_OK), UE_OK);
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "file cannot be removed because it does not exist; skipping"));
  EXPECT_FALSE(Contains(log, "FINISH REMOVEFILE"));
}

TEST_F(ActionsTest, RemoveDirFinishes) {
  MakeDirs(Install("empty"));
  WriteFile(Install("full/x"), "x");
  MakeDirs(Install("kept"));
  WriteFile(Install("plain"), "p");

  ActionSequence failed(&run);
  ASSERT_EQ(UE_OK, Parse("rmdir \"kept/\"", failed));
  ASSERT_EQ(UE_OK, failed.Prepare());
  ASSERT_EQ(UE_OK, failed.Execute());
  EXPECT_EQ(failed.Finish(UE_WRITE), UE_OK);
  EXPECT_TRUE(Exists(Install("kept")));

  ActionSequence missing(&run);
  ASSERT_EQ(UE_OK, Parse("rmdir \"missing/\"", missing));
  ASSERT_EQ(UE_OK, missing.Prepare());
  EXPECT_EQ(0, missing.firstAction->weight);

  EXPECT_EQ(UE_OK, Run("rmdir \"empty/\"\nrmdir \"full/\""));  // not empty: logged, no failure
  EXPECT_FALSE(Exists(Install("empty")));
  EXPECT_TRUE(Exists(Install("full/x")));

  ActionSequence notDir(&run);
  ASSERT_EQ(UE_OK, Parse("rmdir \"plain/\"", notDir));
  EXPECT_EQ(UE_NOT_A_DIRECTORY, notDir.Prepare());

  std::string log = Log();
  EXPECT_FALSE(Contains(log, "REMOVEDIR kept/\nFINISH"));
  EXPECT_FALSE(Contains(log, "REMOVEDIR missing"));
  EXPECT_TRUE(Contains(log, "FINISH REMOVEDIR empty/"));
  EXPECT_TRUE(Contains(log, "non-fatal error removing directory: full/, rv: -1, err: 39"));
  EXPECT_TRUE(Contains(log, "path present, but not a directory: plain"));
}

TEST_F(ActionsTest, RemovalsNeedWritableDirectories) {
  WriteFile(Install("locked/f"), "f");
  ASSERT_EQ(0, chmod(Install("locked").c_str(), 0555));
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  int status = RunUnprivileged([&] {
    // The child cannot write the parent's log directory; it logs to a place it owns.
    PrimaryLogger().Close();
    PrimaryLogger().Open("/tmp", ("manifest-unpriv-" + std::to_string(getpid()) + ".log").c_str());
    ActionSequence file(&run), dir(&run);
    if (Parse("remove \"locked/f\"", file) != UE_OK) return 10;
    if (file.Prepare() != UE_FILE_NOT_WRITABLE) return 11;
    if (Parse("rmdir \"locked/\"", dir) != UE_OK) return 12;
    if (dir.Prepare() != UE_DIR_NOT_WRITABLE) return 13;
    std::string tmpLog = "/tmp/manifest-unpriv-" + std::to_string(getpid()) + ".log";
    PrimaryLogger().Close();
    std::string log = ReadFile(tmpLog);
    unlink(tmpLog.c_str());
    if (!Contains(log, "access failed: 13\n")) return 14;
    if (!Contains(log, "access failed: -1, 13\n")) return 15;
    return 0;
  });
  chmod(Install("locked").c_str(), 0755);
  EXPECT_EQ(0, status);
}

TEST_F(ActionsTest, AddCreatesReplacesAndRestores) {
  OpenArchive({{"new/deep/file", "new contents", 0750}, {"old", "replacement", 0600}});
  WriteFile(Install("old"), "old contents", 0604);
  TreeSnapshot before = Snapshot(install);

  EXPECT_EQ(UE_READ, Run(std::string("add \"new/deep/file\"\nadd \"old\"") + kFailLast));
  EXPECT_EQ(before, Snapshot(install));  // no ".kiv-backup" and no new directories either

  EXPECT_EQ(UE_OK, Run("add \"new/deep/file\"\nadd \"old\""));
  EXPECT_EQ("new contents", ReadFile(Install("new/deep/file")));
  EXPECT_EQ("replacement", ReadFile(Install("old")));
  EXPECT_EQ((std::vector<std::string>{"new/", "new/deep/", "new/deep/file", "old"}),
            ListTree(install));
  mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(0, stat(Install("new/deep/file").c_str(), &st));
  EXPECT_EQ(0750 & ~mask, st.st_mode & 07777);
  ASSERT_EQ(0, stat(Install("new/deep").c_str(), &st));
  EXPECT_EQ(0755 & ~mask, st.st_mode & 07777);

  std::string log = Log();
  EXPECT_TRUE(Contains(log, "PREPARE ADD old\n"));
  EXPECT_TRUE(Contains(log, "EXECUTE ADD old\n"));
  EXPECT_TRUE(Contains(log, "FINISH ADD old\n"));
}

// An extraction that breaks off part-way over a file that was not there leaves nothing behind:
// neither the truncated file nor the directories made for it.
TEST_F(ActionsTest, AddRollsBackWhatItCreated) {
  std::string big = RandomBytes(1 << 20, 7);
  std::string xz = XzCompress(big);
  OpenArchive({{"a/b/c/cut", xz.substr(0, xz.size() / 2), 0644, true},
               {"a/b/garbage", "not an xz stream", 0644, true},
               {"x/y", "fine"}, {"n/m/one", "1"}, {"n/m/two", "2"}, {"n/three", "3"}});
  MakeDirs(Install("a"));
  WriteFile(Install("a/keep"), "k");
  TreeSnapshot before = Snapshot(install);

  EXPECT_NE(UE_OK, Run("add \"x/y\"\nadd \"a/b/c/cut\""));
  EXPECT_EQ(before, Snapshot(install));
  EXPECT_NE(UE_OK, Run("add \"a/b/garbage\""));
  EXPECT_EQ(before, Snapshot(install));
  // Adds that share new directories: the first to be rolled back still finds the others' files.
  EXPECT_NE(UE_OK, Run("add \"n/m/one\"\nadd \"n/m/two\"\nadd \"n/three\"\nadd \"a/b/garbage\""));
  EXPECT_EQ(before, Snapshot(install));

  // A directory that holds something else by the time of Finish stays.
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("add \"a/b/c/cut\"", sequence));
  ASSERT_EQ(UE_OK, sequence.Prepare());
  int rv = sequence.Execute();
  EXPECT_NE(UE_OK, rv);
  WriteFile(Install("a/b/other"), "o");
  EXPECT_EQ(sequence.Finish(rv), UE_OK);
  EXPECT_EQ((std::vector<std::string>{"a/", "a/b/", "a/b/other", "a/keep"}), ListTree(install));
}

// A complete update first removes what the precomplete list names and then adds most of it
// again. When the run fails, the removal puts the old file back before the add is rolled back;
// the add must then remove only the file it wrote, never the restored one.
TEST_F(ActionsTest, FailedCompleteUpdateKeepsFilesItWasReplacing) {
  std::string xz = XzCompress(RandomBytes(1 << 20, 9));
  OpenArchive({{"a", "new a"}, {"dir/b", "new b"}, {"cut", xz.substr(0, xz.size() / 2), 0644, true}});
  WriteFile(Install("a"), "old a");
  WriteFile(Install("dir/b"), "old b", 0600);
  WriteFile(Install("cut"), "old cut");
  WriteFile(Install("precomplete"), "remove \"a\"\nremove \"dir/b\"\nremove \"cut\"\n");
  TreeSnapshot before = Snapshot(install);

  // Fails after the adds: the complete new files are rolled back.
  EXPECT_EQ(UE_READ, Run("type \"complete\"\nadd \"a\"\nadd \"dir/b\"\nadd \"missing\""));
  EXPECT_EQ(before, Snapshot(install));
  // Fails inside an add: the file cut short is rolled back too.
  EXPECT_NE(UE_OK, Run("type \"complete\"\nadd \"a\"\nadd \"cut\""));
  EXPECT_EQ(before, Snapshot(install));

  EXPECT_EQ(UE_OK, Run("type \"complete\"\nadd \"a\"\nadd \"dir/b\""));
  EXPECT_EQ("new a", ReadFile(Install("a")));
  EXPECT_FALSE(Exists(Install("cut")));
}

// A file that becomes a directory: the add is undone before the removal puts the file back.
TEST_F(ActionsTest, FailedFileToDirectoryChangeRestoresTheFile) {
  OpenArchive({{"x/y", "new"}});
  WriteFile(Install("x"), "old x");
  TreeSnapshot before = Snapshot(install);
  EXPECT_EQ(UE_READ, Run("remove \"x\"\nadd \"x/y\"\nadd \"missing\""));
  EXPECT_EQ(before, Snapshot(install));
}

TEST_F(ActionsTest, AddMovesADanglingLinkAside) {
  OpenArchive({{"link", "payload"}});
  ASSERT_EQ(0, symlink("../outside-target", Install("link").c_str()));
  TreeSnapshot before = Snapshot(install);
  EXPECT_EQ(UE_READ, Run(std::string("add \"link\"") + kFailLast));
  EXPECT_EQ(before, Snapshot(install));
  EXPECT_FALSE(Exists(root / "outside-target"));

  EXPECT_EQ(UE_OK, Run("add \"link\""));
  EXPECT_FALSE(Exists(root / "outside-target"));
  EXPECT_EQ("payload", ReadFile(Install("link")));
}

TEST_F(ActionsTest, AddMissingEntryRestoresOldFile) {
  OpenArchive({{"other", "o"}});
  WriteFile(Install("f"), "old");
  EXPECT_EQ(UE_READ, Run("add \"f\""));
  EXPECT_EQ("old", ReadFile(Install("f")));
  EXPECT_FALSE(Exists(Install("f.kiv-backup")));
}

TEST_F(ActionsTest, AddStagedReplacesWithoutBackup) {
  OpenArchive({{"f", "new"}});
  run.paths.staged = true;
  WriteFile(work + "/f", "old");
  EXPECT_EQ(UE_READ, Run(std::string("add \"f\"") + kFailLast));
  EXPECT_EQ("new", ReadFile(work + "/f"));
  EXPECT_FALSE(Exists(work + "/f.kiv-backup"));
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "FINISH ADD f\n"));
  EXPECT_FALSE(Contains(log, "backup_"));
}

TEST_F(ActionsTest, ConditionalAddsDecideInPrepare) {
  OpenArchive({{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}});
  WriteFile(Install("cond"), "present");
  // "cond" is removed by the first line, yet the add-if still runs: the condition was decided
  // before anything changed.
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("remove \"cond\"\nadd-if \"cond\" \"a\"\nadd-if \"nocond\" \"b\"\n"
                         "add-if-not \"cond\" \"c\"\nadd-if-not \"nocond\" \"d\"",
                         sequence));
  ASSERT_EQ(UE_OK, sequence.Prepare());
  for (Action* a = sequence.firstAction; a; a = a->nextAction) EXPECT_EQ(1, a->weight);
  ASSERT_EQ(UE_OK, sequence.Execute());
  EXPECT_EQ(sequence.Finish(UE_OK), UE_OK);
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), ListTree(install));
  std::string log = Log();
  EXPECT_FALSE(Contains(log, "ADD b"));
  EXPECT_FALSE(Contains(log, "ADD c"));
  EXPECT_TRUE(Contains(log, "FINISH ADD d"));
}

TEST_F(ActionsTest, PatchCommitsOrRollsBack) {
  std::string oldData = RandomBytes(5000, 1) + "tail";
  std::string newData = RandomBytes(3000, 1) + "changed" + RandomBytes(2500, 2);
  OpenArchive({{"f.patch", Patch(oldData, newData)}, {"g.patch", Patch("g old", "g new")}});
  WriteFile(Install("bin/f"), oldData, 0751);
  WriteFile(Install("g"), "g old", 0600);
  TreeSnapshot before = Snapshot(install);

  EXPECT_EQ(UE_READ,
            Run(std::string("patch \"f.patch\" \"bin/f\"\npatch \"g.patch\" \"g\"") + kFailLast));
  EXPECT_EQ(before, Snapshot(install));
  EXPECT_TRUE(ListTree(work + "/updating").empty());

  run.patchCounter = 0;
  EXPECT_EQ(UE_OK, Run("patch \"f.patch\" \"bin/f\"\npatch \"g.patch\" \"g\""));
  EXPECT_EQ(newData, ReadFile(Install("bin/f")));
  EXPECT_EQ("g new", ReadFile(Install("g")));
  struct stat st;
  ASSERT_EQ(0, stat(Install("bin/f").c_str(), &st));
  EXPECT_EQ(0751u, st.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"bin/", "bin/f", "g"}), ListTree(install));
  EXPECT_TRUE(ListTree(work + "/updating").empty());
}

// In place, a file or link replaced by a file or link (add, symlink, patch) is made beside it
// and renamed over it, its backup a second name of the old entry: no call ever takes a replaced
// path away. A patched file keeps its set-id bits with its owner. Where the backup cannot be a
// link, the old entry is moved aside as before; a failing link or rename leaves the old tree,
// and no new content behind.
TEST_F(ActionsTest, ReplacedFilesAndLinksNeverLeaveTheirPath) {
  const std::string oldTool = RandomBytes(6000, 3), newTool = oldTool + "v2";
  const bool root = geteuid() == 0;
  const struct passwd* nobody = getpwnam("nobody");
  const std::string manifest =
      "add \"f\"\nsymlink \"l\" \"g\"\npatch \"t.patch\" \"bin/t\"\nadd \"l2f\"\n"
      "symlink \"f2l\" \"f\"\npatch \"s.patch\" \"bin/s\"";
  struct Case {
    const char* name;
    SysKind kind;
    int error;      // 0: no fault
    int expected;   // the run's result
    bool moved;     // the replaced paths were renamed away (no second name for them)
  };
  const Case kCases[] = {
      {"no fault", kSysLink, 0, UE_OK, false},
      {"no links on this file system", kSysLink, EPERM, UE_OK, true},
      {"links across devices", kSysLink, EXDEV, UE_OK, true},
      {"a link that fails", kSysLink, EIO, UE_WRITE, false},
      {"a rename that fails", kSysRename, EIO, UE_WRITE, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveTree(install);
    OpenArchive({{"f", "new f"}, {"l2f", "new l2f"}, {"t.patch", Patch(oldTool, newTool)},
                 {"s.patch", Patch("s old", "s new")}});
    WriteFile(Install("f"), "old f");
    ASSERT_EQ(0, symlink("f", Install("l").c_str()));
    ASSERT_EQ(0, symlink("f", Install("l2f").c_str()));
    WriteFile(Install("f2l"), "old f2l");
    WriteFile(Install("bin/t"), oldTool, 0755);
    // Given away first: a change of owner clears the set-id bits.
    if (root && nobody) {
      ASSERT_EQ(0, chown(Install("bin/t").c_str(), nobody->pw_uid, 0));
    }
    ASSERT_EQ(0, chmod(Install("bin/t").c_str(), 04755));
    WriteFile(Install("bin/s"), "s old", 0755);
    ASSERT_EQ(0, chmod(Install("bin/s").c_str(), 02711));
    const TreeSnapshot before = Snapshot(install);
    std::vector<testing_support::SysRecord> calls;
    int rv;
    run.patchCounter = 0;
    {
      testing_support::SysFault fault;
      if (c.error) fault.Fail(c.kind, 1, c.error, c.kind == kSysLink);
      fault.Record(true);
      rv = Run(manifest);
      calls = fault.Records();
    }
    EXPECT_EQ(c.expected, rv);
    TreeSnapshot after = Snapshot(install);
    for (const auto& [path, value] : after) {
      EXPECT_EQ(std::string::npos, path.find(kNewSuffix)) << path;
      EXPECT_EQ(std::string::npos, path.find(kBackupSuffix)) << path;
    }
    if (rv != UE_OK) {
      EXPECT_EQ(before, after);
      continue;
    }
    EXPECT_EQ("new f", ReadFile(Install("f")));
    EXPECT_EQ("new l2f", ReadFile(Install("l2f")));
    char text[16] = {};
    EXPECT_EQ(1, readlink(Install("l").c_str(), text, sizeof(text) - 1));
    EXPECT_STREQ("g", text);
    EXPECT_EQ(1, readlink(Install("f2l").c_str(), text, sizeof(text) - 1));
    EXPECT_EQ(newTool, ReadFile(Install("bin/t")));
    EXPECT_EQ("s new", ReadFile(Install("bin/s")));
    struct stat st;
    ASSERT_EQ(0, stat(Install("bin/t").c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);
    if (root && nobody) {
      EXPECT_EQ(nobody->pw_uid, st.st_uid);
    }
    ASSERT_EQ(0, stat(Install("bin/s").c_str(), &st));
    EXPECT_EQ(02711u, st.st_mode & 07777);
    // Which calls took a replaced path away: renamed from it, or removed.
    int movedAway = 0;
    for (const auto& r : calls) {
      for (const char* path : {"f", "l", "bin/t", "l2f", "f2l", "bin/s"}) {
        if ((r.kind == kSysRename || r.kind == kSysUnlink) && r.path == Install(path)) {
          movedAway++;
        }
      }
    }
    EXPECT_EQ(c.moved ? 6 : 0, movedAway);
  }
}

TEST_F(ActionsTest, PatchScratchFilesAreNumberedInPrepareOrder) {
  OpenArchive({{"a.patch", Patch("a0", "a1")}, {"b.patch", Patch("b0", "b1")},
               {"c.patch", Patch("c0", "c1")}});
  WriteFile(Install("a"), "a0");
  WriteFile(Install("b"), "b0");
  WriteFile(Install("c"), "c0");
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("patch \"a.patch\" \"a\"\npatch-if \"nocond\" \"b.patch\" \"b\"\n"
                         "patch-if \"a\" \"c.patch\" \"c\"",
                         sequence));
  ASSERT_EQ(UE_OK, sequence.Prepare());
  EXPECT_EQ((std::vector<std::string>{"0.patch", "1.patch"}), ListTree(work + "/updating"));
  ASSERT_EQ(UE_OK, sequence.Execute());
  EXPECT_TRUE(ListTree(work + "/updating").empty());
  EXPECT_EQ(sequence.Finish(UE_OK), UE_OK);
  EXPECT_EQ("a1", ReadFile(Install("a")));
  EXPECT_EQ("b0", ReadFile(Install("b")));
  EXPECT_EQ("c1", ReadFile(Install("c")));
  EXPECT_FALSE(Contains(Log(), "PATCH b"));
}

TEST_F(ActionsTest, PatchRefusesTheWrongSource) {
  std::string source = "the file the patch was made for";
  OpenArchive({{"p", Patch(source, "new version")}, {"garbage", "UPDIFF10 and sizes that do not match the file"}});
  std::string sameLengthOtherBytes = source;
  sameLengthOtherBytes[3] ^= 1;
  struct Case {
    const char* manifest;
    const char* installed;  // null: no file
    int expected;
    const char* logged;
  };
  const Case kCases[] = {
      {"patch \"p\" \"f\"", sameLengthOtherBytes.c_str(), UE_SOURCE_CRC, "LoadSourceFile failed"},
      {"patch \"p\" \"f\"", "the file the patch was made for!", UE_SOURCE_SIZE,
       "LoadSourceFile: destination file size"},
      {"patch \"p\" \"f\"", nullptr, UE_READ, "unable to open destination file: f, err: 2"},
      {"patch \"garbage\" \"f\"", source.c_str(), UE_PATCH_HEADER, ""},
      {"patch \"missing\" \"f\"", source.c_str(), UE_READ, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.manifest);
    unlink(Install("f").c_str());
    if (c.installed) WriteFile(Install("f"), c.installed);
    TreeSnapshot before = Snapshot(install);
    EXPECT_EQ(c.expected, Run(c.manifest));
    EXPECT_EQ(before, Snapshot(install));
    // Scratch files go with their action, also when Prepare or Execute stopped early.
    EXPECT_TRUE(ListTree(work + "/updating").empty());
  }
  std::string log = Log();
  for (const auto& c : kCases) EXPECT_TRUE(Contains(log, c.logged)) << c.logged;
}

TEST_F(ActionsTest, PatchStagedRewritesInPlace) {
  OpenArchive({{"p", Patch("before", "after")}});
  run.paths.staged = true;
  WriteFile(work + "/f", "before", 0640);
  EXPECT_EQ(UE_READ, Run(std::string("patch \"p\" \"f\"") + kFailLast));
  EXPECT_EQ("after", ReadFile(work + "/f"));
  EXPECT_FALSE(Exists(work + "/f.kiv-backup"));
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "FINISH PATCH f\n"));
  EXPECT_FALSE(Contains(log, "backup_"));
}

TEST_F(ActionsTest, PatchScratchPathMustFit) {
  OpenArchive({{"p", Patch("a", "b")}});
  WriteFile(Install("f"), "a");
  std::string longWork = work + "/" + std::string(kMaxPath - work.size() - 12, 'w');
  ASSERT_LT(longWork.size(), static_cast<size_t>(kMaxPath));
  memcpy(run.paths.workingDir, longWork.c_str(), longWork.size() + 1);
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("patch \"p\" \"f\"", sequence));
  EXPECT_EQ(UE_WRITE, sequence.Prepare());
  auto* patch = dynamic_cast<PatchAction*>(sequence.firstAction);
  EXPECT_EQ('\0', patch->patchFilePath[0]);
}

// Decoding entries ahead on threads must change nothing but time: with many more entries than
// the memory budget holds, one larger than the budget, a conditional add that does not run,
// patches, and (in the failing case) a corrupt entry in the middle, the result, the log and
// the tree afterwards are those of extracting each entry when its action asks for it.
TEST_F(ActionsTest, DecodingAheadGivesTheSequentialResultLogAndTree) {
  constexpr size_t kBudget = 100000;
  std::vector<Entry> entries;
  std::string manifest = "type \"partial\"\n";
  std::vector<std::pair<std::string, std::string>> oldFiles;
  // A small preset and dictionary keep the encoders and decoders cheap under the sanitizers.
  auto pack = [](const std::string& data) {
    return XzCompress(data, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, 1, 1 << 16);
  };
  for (int i = 0; i < 48; i++) {
    std::string name = "f/" + std::to_string(i);
    // Between a fifth and a half of the budget each, one of them larger than all of it.
    size_t size = i == 17 ? 3 * kBudget : 20000 + 600 * static_cast<size_t>(i);
    std::string data = RandomBytes(size, static_cast<uint32_t>(i));
    if (i % 8 == 3) {
      std::string old = data.substr(0, size / 2) + "the old middle" + data.substr(size / 2 + 9);
      oldFiles.push_back({name, old});
      entries.push_back({name + ".patch", pack(Patch(old, data)), 0644, true});
      manifest += "patch \"" + name + ".patch\" \"" + name + "\"\n";
    } else {
      entries.push_back({name, pack(data), 0640, true});
      manifest += "add \"" + name + "\"\n";
    }
    if (i == 30) manifest += "add-if \"no/such/file\" \"f/30\"\n";
  }
  oldFiles.push_back({"f/5", "an old f/5 to put back"});

  struct Case {
    const char* what;
    bool corrupt;
    int expected;
  };
  const Case kCases[] = {{"all good", false, UE_OK}, {"a corrupt entry", true, UE_XZ_DECODE}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> archive = entries;
    if (c.corrupt) {
      // Stream header, index and footer intact, so its size can be read; the data is not.
      Entry& victim = archive[25];
      victim.data[victim.data.size() / 2] ^= 0x55;
    }
    OpenArchive(archive);

    struct Outcome {
      int rv;
      std::string log;
      TreeSnapshot tree;
    };
    auto runOnce = [&](int threads, size_t budget, size_t chunk, const std::string& logName) {
      testing_support::RemoveTree(install);
      MakeDirs(install);
      for (const auto& [name, data] : oldFiles) WriteFile(Install(name), data, 0600);
      TreeSnapshot before = Snapshot(install);
      run.patchCounter = 0;
      run.package.aheadThreads = threads;
      run.package.aheadBudget = budget;
      run.package.aheadChunk = chunk;
      run.package.extractedAhead = 0;
      PrimaryLogger().Close();
      PrimaryLogger().Open((root / "log").c_str(), logName.c_str());
      Outcome outcome;
      outcome.rv = Run(manifest);
      PrimaryLogger().Close();
      outcome.log = ReadFile(root / ("log/" + logName));
      outcome.tree = Snapshot(install);
      if (outcome.rv != UE_OK) {
        EXPECT_EQ(before, outcome.tree);
      }
      return outcome;
    };
    Outcome sequential = runOnce(0, kBudget, kAheadChunk, "sequential.log");
    EXPECT_EQ(0u, run.package.extractedAhead);
    EXPECT_EQ(c.expected, sequential.rv);
    // Whole entries at once, and entries in many small pieces: several of them decoding at
    // once, each written while the rest of it is decoded, and the corrupt one written in part
    // before its decoding fails and the file starts over.
    for (size_t chunk : {kAheadChunk, size_t{4096}}) {
      SCOPED_TRACE(chunk);
      Outcome ahead = runOnce(3, kBudget, chunk, "ahead.log");
      // Every entry extracted came from the threads but the one larger than the budget and
      // the corrupt one: the six patches, then the adds up to the last one run.
      EXPECT_EQ(c.corrupt ? 6u + 21u : 6u + 41u, run.package.extractedAhead);
      EXPECT_EQ(sequential.rv, ahead.rv);
      EXPECT_EQ(sequential.log, ahead.log);
      EXPECT_EQ(sequential.tree, ahead.tree);
    }
    run.package.aheadThreads = -1;
    run.package.aheadBudget = kAheadBudget;
    run.package.aheadChunk = kAheadChunk;
    if (c.expected == UE_OK) {
      EXPECT_EQ(RandomBytes(20000 + 600 * 47, 47), ReadFile(Install("f/47")));
    }
    run.package.Close();
  }
}

TEST_F(ActionsTest, ALinkSwappedInAfterPrepareIsNotFollowedOut) {
  // "d" is a real directory when the run is prepared; before Execute someone replaces it with a
  // link to "outside", which holds the same names. Each step walks its path again at the moment
  // of use and must not change anything there.
  const std::string outside = root / "outside";
  struct Case {
    const char* what;
    const char* manifest;
    int expected;  // of the Execute pass
    int finished;  // of the Finish pass: a step it could not finish is reported
  };
  const Case kCases[] = {
      {"add", "add \"d/new.txt\"", UE_PATH_ESCAPE, UE_OK},
      {"add creating a parent", "add \"d/n/new.txt\"", UE_PATH_ESCAPE, UE_OK},
      {"remove", "remove \"d/victim.txt\"", UE_PATH_ESCAPE, UE_OK},
      {"patch", "patch \"p\" \"d/victim.txt\"", UE_PATH_ESCAPE, UE_OK},
      // Removes nothing before Finish, and Finish refuses the walk.
      {"rmdir", "rmdir \"d/sub/\"", UE_OK, UE_PATH_ESCAPE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    OpenArchive({{"d/new.txt", "new"}, {"d/n/new.txt", "new"}, {"p", Patch("victim", "patched")}});
    for (const std::string& base : {install, outside}) {
      testing_support::RemoveTree(base + "/d");
      WriteFile(base + "/d/victim.txt", "victim");
      MakeDirs(base + "/d/sub");
    }
    const TreeSnapshot outsideBefore = Snapshot(outside);

    ActionSequence sequence(&run);
    ASSERT_EQ(UE_OK, Parse(c.manifest, sequence));
    ASSERT_EQ(UE_OK, sequence.Prepare());
    ASSERT_EQ(0, rename(Install("d").c_str(), Install("d-moved").c_str()));
    ASSERT_EQ(0, symlink("../outside/d", Install("d").c_str()));
    int rv = sequence.Execute();
    EXPECT_EQ(c.finished, sequence.Finish(rv));
    EXPECT_EQ(c.expected, rv);
    EXPECT_EQ(outsideBefore, Snapshot(outside));

    ASSERT_EQ(0, unlink(Install("d").c_str()));
    testing_support::RemoveTree(Install("d-moved"));
    run.package.Close();
  }
  EXPECT_TRUE(Contains(Log(), "confine_path: path leads out of " + install + ": "));
}

// Links inside a removed tree are entries of the tree: each goes as a link, whatever it points
// to, and what they point to stays. In place and staged, the whole tree goes.
TEST_F(ActionsTest, RmrfdirRemovesTheLinksOfItsTreeAsLinks) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "in place");
    run.paths.staged = staged;
    const std::string base = staged ? work : install;
    OpenArchive({{"other", "o"}});
    WriteFile(base + "/kept/inside.txt", "inside");
    WriteFile(root / "outside/x.txt", "outside");
    WriteFile(base + "/tree/a.txt", "a");
    MakeDirs(base + "/tree/sub");
    ASSERT_EQ(0, symlink("../../kept", (base + "/tree/sub/dirlink").c_str()));
    ASSERT_EQ(0, symlink((root / "outside").c_str(), (base + "/tree/outlink").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (base + "/tree/dangling").c_str()));
    ASSERT_EQ(0, symlink("a.txt", (base + "/tree/filelink").c_str()));
    const auto outsideBefore = Snapshot(root / "outside");

    EXPECT_EQ(UE_OK, Run("rmrfdir \"tree/\""));
    EXPECT_FALSE(Exists(base + "/tree"));
    EXPECT_EQ("inside", ReadFile(base + "/kept/inside.txt"));
    EXPECT_EQ(outsideBefore, Snapshot(root / "outside"));
    run.package.Close();
  }
}

TEST_F(ActionsTest, RmrfdirNeverFollowsALinkPutIntoItsTree) {
  // Even a link that stays inside the installation is not followed below the tree's root: the
  // removals were listed from the real directories.
  OpenArchive({{"other", "o"}});
  WriteFile(Install("tree/keep.txt"), "k");
  WriteFile(Install("tree/sub/g.txt"), "g");
  WriteFile(Install("other/g.txt"), "not part of the tree");
  ActionSequence sequence(&run);
  ASSERT_EQ(UE_OK, Parse("rmrfdir \"tree/\"", sequence));
  ASSERT_EQ(UE_OK, sequence.Prepare());
  testing_support::RemoveTree(Install("tree/sub"));
  ASSERT_EQ(0, symlink("../other", Install("tree/sub").c_str()));
  int rv = sequence.Execute();
  EXPECT_EQ(sequence.Finish(rv), UE_OK);
  EXPECT_EQ(UE_PATH_ESCAPE, rv);
  EXPECT_EQ("not part of the tree", ReadFile(Install("other/g.txt")));
  EXPECT_EQ("k", ReadFile(Install("tree/keep.txt")));
  EXPECT_TRUE(Contains(Log(), "a link stands where a directory was: sub"));
}

namespace {

// What stands at "p" before a run, and what a line leaves there.
enum class Old { kMissing, kFile, kLink, kEmptyDir, kFullDir };

const char* Name(Old old) {
  switch (old) {
    case Old::kMissing: return "missing";
    case Old::kFile: return "file";
    case Old::kLink: return "link";
    case Old::kEmptyDir: return "empty directory";
    case Old::kFullDir: return "directory with contents";
  }
  return "?";
}

// Builds the old entry at `base`/p, beside an entry no line touches.
void BuildOld(const std::string& base, Old old) {
  WriteFile(base + "/keep/k", "kept", 0600);
  const std::string p = base + "/p";
  switch (old) {
    case Old::kMissing:
      break;
    case Old::kFile:
      WriteFile(p, "old file", 0640);
      break;
    case Old::kLink:
      ASSERT_EQ(0, symlink("keep", p.c_str()));  // a link to a directory, looked through by "remove"
      break;
    case Old::kEmptyDir:
      MakeDirs(p, 0700);
      break;
    case Old::kFullDir:
      WriteFile(p + "/f", "inner", 0644);
      WriteFile(p + "/sub/g", "deeper", 0600);
      ASSERT_EQ(0, symlink("f", (p + "/l").c_str()));
      ASSERT_EQ(0, chmod(p.c_str(), 0710));
      break;
  }
}

// The tree below `base`, without the run's scratch directory.
TreeSnapshot Tree(const std::string& base) {
  TreeSnapshot tree = Snapshot(base);
  for (auto it = tree.begin(); it != tree.end();) {
    it = it->first.rfind("updating", 0) == 0 ? tree.erase(it) : std::next(it);
  }
  return tree;
}

struct LineCase {
  const char* line;
  // Builds the expected entry at `p` over what BuildOld made there; returns the run's code for
  // this old entry (UE_OK, or the code it fails with before anything changes).
  int (*expect)(const std::string& p, Old old);
};

const LineCase kLineCases[] = {
    {"symlink \"p\" \"new-target\"",
     [](const std::string& p, Old) -> int {
       RemoveTree(p);
       EXPECT_EQ(0, symlink("new-target", p.c_str()));
       return UE_OK;
     }},
    {"mkdir \"p/\" \"0750\"",
     [](const std::string& p, Old old) -> int {
       // A directory stays with everything in it; anything else makes way for an empty one.
       if (old != Old::kFullDir && old != Old::kEmptyDir) {
         RemoveTree(p);
         MakeDirs(p);
       }
       EXPECT_EQ(0, chmod(p.c_str(), 0750));
       return UE_OK;
     }},
    {"add \"p\"",
     [](const std::string& p, Old) -> int {
       RemoveTree(p);
       WriteFile(p, "payload", 0644);
       return UE_OK;
     }},
    {"unlink \"p\"",
     [](const std::string& p, Old old) -> int {
       if (old == Old::kEmptyDir || old == Old::kFullDir) return UE_NOT_A_FILE;
       RemoveTree(p);
       return UE_OK;
     }},
    {"chmod \"p\" \"0604\"",
     [](const std::string& p, Old old) -> int {
       if (old != Old::kFile) return UE_MODE_TARGET;
       EXPECT_EQ(0, chmod(p.c_str(), 0604));
       return UE_OK;
     }},
};

}  // namespace

// Every line over every kind of entry, in place and staged: the new entry exactly (type, mode,
// link text, content, nothing more), and in place a run that fails after it brings the old
// tree back exactly.
TEST_F(ActionsTest, NewLinesOverEveryKindOfEntry) {
  OpenArchive({{"p", "payload", 0644}});
  const mode_t mask = umask(022);
  for (bool staged : {false, true}) {
    run.paths.staged = staged;
    const std::string base = staged ? work : install;
    for (const LineCase& c : kLineCases) {
      for (Old old : {Old::kMissing, Old::kFile, Old::kLink, Old::kEmptyDir, Old::kFullDir}) {
        SCOPED_TRACE(std::string(staged ? "staged: " : "in place: ") + c.line + " over " +
                     Name(old));
        RemoveTree(base);
        MakeDirs(base + "/updating");
        BuildOld(base, old);
        const TreeSnapshot before = Tree(base);
        testing_support::TempDir expectedDir;
        BuildOld(expectedDir.path(), old);
        const int expected = c.expect(expectedDir / "p", old);
        const TreeSnapshot after = Tree(expectedDir.path());

        if (!staged) {
          EXPECT_EQ(expected == UE_OK ? UE_READ : expected,
                    Run(std::string(c.line) + kFailLast));
          EXPECT_EQ(before, Tree(base));
        }
        EXPECT_EQ(expected, Run(c.line));
        EXPECT_EQ(expected == UE_OK ? after : before, Tree(base));
      }
    }
  }
  umask(mask);
}

// mkupdate lists the removal of a directory's contents before the line that puts something
// else in its place; the directory then holds only the backups of its entries (or nothing, in
// a staged run), and both directions come back exactly.
TEST_F(ActionsTest, DirectoryEmptiedLineByLineThenReplaced) {
  OpenArchive({{"p", "payload", 0644}});
  const char kEmptying[] = "remove \"p/f\"\nunlink \"p/l\"\nremove \"p/sub/g\"\nrmdir \"p/sub/\"\n"
                           "rmdir \"p/\"\n";
  for (const char* line : {"symlink \"p\" \"keep\"", "add \"p\""}) {
    for (bool staged : {false, true}) {
      SCOPED_TRACE(std::string(line) + (staged ? " staged" : " in place"));
      run.paths.staged = staged;
      const std::string base = staged ? work : install;
      RemoveTree(base);
      MakeDirs(base + "/updating");
      BuildOld(base, Old::kFullDir);
      const TreeSnapshot before = Tree(base);
      if (!staged) {
        EXPECT_EQ(UE_READ, Run(std::string(kEmptying) + line + kFailLast));
        EXPECT_EQ(before, Tree(base));
      }
      EXPECT_EQ(UE_OK, Run(std::string(kEmptying) + line));
      std::vector<std::string> tree = ListTree(base);
      EXPECT_EQ((std::vector<std::string>{"keep/", "keep/k", "p", "updating/"}), tree);
      struct stat st;
      ASSERT_EQ(0, lstat((base + "/p").c_str(), &st));
      EXPECT_EQ(line[0] == 's', S_ISLNK(st.st_mode));
    }
  }
}

// A mode change is exact whatever the umask, never reaches through a link, and comes back on a
// failed run; a link made by this update that leads out is never followed by a later line.
TEST_F(ActionsTest, ModesAreExactAndNeverFollowLinks) {
  OpenArchive({{"x", "payload", 0644}});
  const mode_t mask = umask(077);
  WriteFile(root / "outside", "outside", 0600);
  WriteFile(Install("f"), "f", 0600);
  ASSERT_EQ(0, symlink("f", Install("lf").c_str()));

  EXPECT_EQ(UE_MODE_TARGET, Run("chmod \"lf\" \"0755\""));
  EXPECT_EQ(UE_OK, Run("chmod \"f\" \"0755\"\nmkdir \"d/e/\" \"0775\""));
  EXPECT_EQ(0755u, testing_support::PermissionBits(Install("f")));
  EXPECT_EQ(0775u, testing_support::PermissionBits(Install("d/e")));
  EXPECT_EQ(UE_READ, Run(std::string("chmod \"f\" \"0600\"\nmkdir \"d/e/\" \"0700\"") + kFailLast));
  EXPECT_EQ(0755u, testing_support::PermissionBits(Install("f")));
  EXPECT_EQ(0775u, testing_support::PermissionBits(Install("d/e")));

  // The link this run makes leads out; a later line that walks through it fails the run (at
  // the latest when it would change something out there) and the link goes again. A line
  // judged in Prepare, before the link exists, finds nothing there.
  const struct {
    const char* later;
    int rv;
  } kLater[] = {
      {"add \"out/x\"", UE_PATH_ESCAPE},
      {"mkdir \"out/new/\" \"0755\"", UE_PATH_ESCAPE},
      {"symlink \"out/l\" \"t\"", UE_PATH_ESCAPE},
      {"chmod \"out/outside\" \"0644\"", UE_MODE_TARGET},
      {"unlink \"out/outside\"", UE_OK},
  };
  for (const auto& c : kLater) {
    SCOPED_TRACE(c.later);
    const TreeSnapshot inside = Snapshot(install);
    const std::string manifest =
        std::string("symlink \"out\" \"") + root.path() + "\"\n" + c.later;
    EXPECT_EQ(c.rv, Run(manifest));
    if (c.rv == UE_OK) {
      EXPECT_EQ(0, unlink(Install("out").c_str()));
    }
    EXPECT_EQ(inside, Snapshot(install));
    EXPECT_EQ("outside", ReadFile(root / "outside"));
    EXPECT_EQ(0600u, testing_support::PermissionBits(root / "outside"));
    for (const char* name : {"x", "new", "l"}) EXPECT_FALSE(Exists(root / name)) << name;
  }
  umask(mask);
}
