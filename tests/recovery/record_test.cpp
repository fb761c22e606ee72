#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/globals.h"
#include "common/names.h"
#include "common/result.h"
#include "log/update_log.h"
#include "recovery/recovery.h"
#include "recovery/sealed.h"
#include "test_support.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;

namespace {

constexpr char kRecord[] = ".kiv-update-journal";

void SetInstallDir(RunPaths* paths, const std::string& dir) {
  ASSERT_LT(dir.size(), sizeof(paths->installDir));
  strcpy(paths->installDir, dir.c_str());
}

// The record names every ancestor a new file needs that is missing now, top down, and none
// that is there: the run removes exactly those again when it is undone.
TEST(JournalPlan, NamesExactlyTheMissingAncestorsOfANewFile) {
  TempDir t;
  MakeDirs(t / "a/b");
  WriteFile(t / "a/b/old.txt", "old");
  WriteFile(t / "file", "in the way");
  RunPaths paths;
  SetInstallDir(&paths, t.path());
  RecoveryJournal journal;
  journal.paths = &paths;
  journal_enable(&journal, true);

  const struct {
    const char* path;
    const char* record;
  } cases[] = {
      {"top.txt", "N 7 top.txt\n"},
      {"a/b/new.txt", "N 11 a/b/new.txt\n"},
      {"a/b/c/d/new.txt", "N 5 a/b/c\nN 7 a/b/c/d\nN 15 a/b/c/d/new.txt\n"},
      {"x/y/new.txt", "N 1 x\nN 3 x/y\nN 11 x/y/new.txt\n"},
      {"a/x/new.txt", "N 3 a/x\nN 11 a/x/new.txt\n"},
      // Below a file nothing can be reached; the run would have to create it all.
      {"file/sub/new.txt", "N 8 file/sub\nN 16 file/sub/new.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunPlan plan;
    journal_plan_file(journal, &plan, (t / c.path).c_str());
    EXPECT_FALSE(plan.refused);
    EXPECT_EQ(c.record, plan.entries);
  }
}

// A record naming a path whose backup name cannot be built is none that a run writes (such a
// path is refused before the first change); written by hand, or by an older program, it must
// not keep every later run from starting. The entry is passed over with a line saying why, the
// rest of the record is undone, and the record goes.
TEST(JournalRecover, AnEntryWhoseBackupNameCannotBeBuiltIsPassedOver) {
  TempDir t;
  const std::string install = t / "app";
  // "<install>/<rel>" fits its 1023 bytes; with ".kiv-backup" appended it does not.
  std::string rel;
  size_t dirBytes = 1017 - install.size() - 1 - 2;  // before "/f"
  for (; dirBytes > 201; dirBytes -= 201) rel += std::string(200, 'd') + "/";
  rel += std::string(dirBytes, 'd') + "/f";
  const std::string longPath = install + "/" + rel;
  ASSERT_LT(longPath.size(), static_cast<size_t>(kMaxPath));
  ASSERT_GE(longPath.size() + strlen(kBackupSuffix), static_cast<size_t>(kMaxPath));
  WriteFile(longPath, "stays");
  WriteFile(install + "/old.txt", "written by the run");
  WriteFile(install + "/old.txt" + kBackupSuffix, "original");
  WriteFile(install + "/new.txt", "written by the run");
  MakeDirs(t / "patch");
  MakeDirs(t / "log");
  auto identity = [](const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, lstat(path.c_str(), &st));
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " ";
  };
  WriteFile(install + "/" + kRecordName,
            std::string("KIV-UPDATE-JOURNAL 1\nstarted 0\npatch 0 \nscratch 0 \n") +
                "archive 0 0 0 0 0\n" +
                "B " + identity(longPath) + std::to_string(rel.size()) + " " + rel + "\n" +
                "B " + identity(install + "/old.txt" + kBackupSuffix) + "7 old.txt\n" +
                "N 7 new.txt\n" + "end\n");

  RunPaths paths;
  strcpy(paths.installDir, install.c_str());
  strcpy(paths.patchDir, (t / "patch").c_str());
  PrimaryLogger().Open((t / "log").c_str(), "update.log");
  bool applied = true;
  int rv = journal_recover(paths, &applied);
  PrimaryLogger().Close();

  EXPECT_EQ(UE_OK, rv);
  EXPECT_FALSE(applied);
  EXPECT_FALSE(Exists(install + "/" + kRecordName));
  EXPECT_EQ("stays", ReadFile(longPath));
  EXPECT_EQ("original", ReadFile(install + "/old.txt"));
  EXPECT_FALSE(Exists(install + "/new.txt"));
  const std::string log = ReadFile(t / "log/update.log");
  EXPECT_NE(std::string::npos,
            log.find("RECOVERY: passing over " + rel + ": the installation, \"/\", the path and "
                     "\".kiv-backup\" do not fit in 1023 bytes, so no run can have moved it aside\n"))
      << log;
}

// The record names the entry the run really changes: a link on the way that stays inside the
// installation is resolved, so that recovery never has to act through it.
TEST(JournalPlan, NamesPathsThroughALinkByWhereTheyLead) {
  TempDir t;
  MakeDirs(t / "lib/sub");
  WriteFile(t / "lib/a.so", "a");
  ASSERT_EQ(0, symlink("lib", (t / "lib64").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (t / "dangling").c_str()));
  ASSERT_EQ(0, symlink((t / "lib").c_str(), (t / "abs64").c_str()));
  ASSERT_EQ(0, symlink("/", (t / "out").c_str()));
  RunPaths paths;
  SetInstallDir(&paths, t.path());
  RecoveryJournal journal;
  journal.paths = &paths;
  journal_enable(&journal, true);
  auto existing = [&](const char* rel) {
    struct stat st;
    EXPECT_EQ(0, lstat((t / rel).c_str(), &st));
    return "B " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(strlen(rel)) + " " + rel + "\n";
  };

  const struct {
    const char* path;
    std::string record;  // empty: refused
  } cases[] = {
      {"lib64/a.so", existing("lib/a.so")},
      {"abs64/a.so", existing("lib/a.so")},
      {"lib64/./a.so", existing("lib/a.so")},
      {"lib64/new.so", "N 10 lib/new.so\n"},
      {"lib64/sub/x/y.so", "N 9 lib/sub/x\nN 14 lib/sub/x/y.so\n"},
      // The run would create the directory that the dangling link names.
      {"dangling/a.so", "N 7 nowhere\nN 12 nowhere/a.so\n"},
      // A link as the last component is the entry itself.
      {"lib64", existing("lib64")},
      {"out/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunPlan plan;
    journal_plan_file(journal, &plan, (t / c.path).c_str());
    EXPECT_EQ(c.record.empty(), plan.refused);
    if (!c.record.empty()) {
      EXPECT_EQ(c.record, plan.entries);
    }
  }
  RunPlan dirs;
  journal_plan_rmdir(journal, &dirs, (t / "lib64/sub/").c_str());
  EXPECT_EQ("R 7 lib/sub\n", dirs.entries);
}

// Sets up `paths` for an installation below `t` and writes the record of the plan that `plan`
// fills, closed as a killed run leaves it; returns its text.
std::string BeginRecord(const TempDir& t, const std::string& install, RunPaths* paths,
                        const std::function<void(const RecoveryJournal&, RunPlan*)>& plan) {
  SetInstallDir(paths, install);
  strcpy(paths->patchDir, (t / "patch").c_str());
  strcpy(paths->workingDir, (t / "work").c_str());
  {
    RecoveryJournal journal;
    journal.paths = paths;
    journal_enable(&journal, true);
    RunPlan planned;
    plan(journal, &planned);
    EXPECT_EQ(UE_OK, journal_begin(&journal, planned));
  }
  return ReadFile(install + "/" + kRecord);
}

// An installation that a run has half changed, and the record that run wrote: a.txt moved
// aside to its backup with a new one in its place, new/x.txt and its directory created. Beside
// it a directory that the installation's link "out" leads to.
struct HalfChanged {
  TempDir t;
  std::string outside = t / "outside";
  std::string install = t / "app";
  RunPaths paths;
  std::string record;  // as journal_begin wrote it

  HalfChanged() {
    MakeDirs(outside);
    WriteFile(outside + "/x.txt", "not the installation's");
    MakeDirs(install);
    WriteFile(install + "/a.txt", "old a");
    WriteFile(install + "/keep.txt", "keep");
    EXPECT_EQ(0, symlink(outside.c_str(), (install + "/out").c_str()));
    record = BeginRecord(t, install, &paths, [&](const RecoveryJournal& journal, RunPlan* plan) {
      journal_plan_file(journal, plan, (install + "/a.txt").c_str());
      journal_plan_file(journal, plan, (install + "/new/x.txt").c_str());
    });
    EXPECT_EQ(0, rename((install + "/a.txt").c_str(), (install + "/a.txt.kiv-backup").c_str()));
    WriteFile(install + "/a.txt", "new a");
    MakeDirs(install + "/new");
    WriteFile(install + "/new/x.txt", "new x");
  }

  // The record `text` in place of the run's, then the next run's recovery.
  int Recover(const std::string& text) {
    WriteFile(install + "/" + kRecord, text, 0600);
    bool applied = false;
    return journal_recover(paths, &applied);
  }
  // The record's items before its "end" line, and the lines the run wrote about its changes.
  std::string Head() const { return record.substr(0, record.find("\nB ") + 1); }
  std::string Body() const { return record.substr(0, record.rfind("end ")); }
};

std::string Sealed(std::string body) {
  seal_append(&body);
  return body;
}

// Hand-made or damaged records: one that names the installation itself, or a path through a
// link out of it, is never acted on; a record changed after it was written is told from one
// cut short while it was written, and only the latter is thrown away.
TEST(JournalRecover, ActsOnlyOnARecordAsTheRunWroteIt) {
  HalfChanged h;
  const std::string head = h.Head();
  std::string scratchHead = head;
  scratchHead.replace(scratchHead.find("scratch 0 \n"), 11, "scratch 1 .\n");
  struct stat top;
  ASSERT_EQ(0, lstat(h.install.c_str(), &top));
  const std::string topId = std::to_string(top.st_dev) + " " + std::to_string(top.st_ino);

  std::vector<std::pair<std::string, std::string>> refused = {
      {"N naming the installation", Sealed(head + "N 1 .\n")},
      {"N naming it with a slash", Sealed(head + "N 2 ./\n")},
      {"N with an empty path", Sealed(head + "N 0 \n")},
      {"N naming it twice over", Sealed(head + "N 4 ././\n")},
      {"N naming a directory as its own entry", Sealed(head + "N 8 new/x/./\n")},
      {"N through ..", Sealed(head + "N 6 new/..\n")},
      {"B naming the installation", Sealed(head + "B " + topId + " 1 .\n")},
      {"scratch naming the installation", Sealed(scratchHead + "N 5 new/x\n")},
      {"a path through a link out of it", Sealed(head + "N 9 out/x.txt\n")},
      {"an absolute path", Sealed(head + "N " + std::to_string(h.outside.size() + 6) + " " +
                                  h.outside + "/x.txt\n")},
      {"an end line without a checksum", h.Body() + "end\n"},
      {"a line after the end line", h.record + "B 1 2 5 a.txt\n"},
      {"junk after the commit", h.record + "commit\ncommit\n"},
  };
  // One byte changed anywhere in the record, committed or not.
  for (const std::string& whole : {h.record, h.record + "commit\n"}) {
    for (size_t i = 0; i < whole.size(); ++i) {
      std::string text = whole;
      text[i] = static_cast<char>(text[i] ^ 1);
      refused.push_back({"byte " + std::to_string(i) + " of " + std::to_string(whole.size()) +
                             " changed",
                         text});
    }
  }
  // Cut short while it was written (at every length), or followed by what a crash leaves of
  // a file's unwritten end.
  std::vector<std::pair<std::string, std::string>> torn;
  for (size_t n = 0; n < h.record.size(); ++n) {
    torn.push_back({"cut to " + std::to_string(n) + " bytes", h.record.substr(0, n)});
  }
  torn.push_back({"cut short, then zeros", h.record.substr(0, 40) + std::string(30, '\0')});

  const TreeSnapshot before = Snapshot(h.t.path());
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UE_RECOVERY, h.Recover(text));
    EXPECT_TRUE(ReadFile(h.install + "/" + kRecord) == text);  // kept as it was
    WriteFile(h.install + "/" + kRecord, h.record, 0600);
    EXPECT_EQ(before, Snapshot(h.t.path()));
  }
  for (const auto& [name, text] : torn) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UE_OK, h.Recover(text));
    EXPECT_FALSE(Exists(h.install + "/" + kRecord));
    WriteFile(h.install + "/" + kRecord, h.record, 0600);
    EXPECT_EQ(before, Snapshot(h.t.path()));
  }
}

// What a whole record leads to: undone without "commit" (also when the commit was cut short
// or zeros follow), finished with it; a record of the previous format, without a checksum,
// is read as before.
TEST(JournalRecover, UndoesOrFinishesAWholeRecordOfEitherFormat) {
  std::string oldMagic = "KIV-UPDATE-JOURNAL 1\n";
  const struct {
    const char* name;
    std::function<std::string(const HalfChanged&)> text;
    bool committed;
  } cases[] = {
      {"as written", [](const HalfChanged& h) { return h.record; }, false},
      {"zeros after it", [](const HalfChanged& h) { return h.record + std::string(9, '\0'); },
       false},
      {"commit cut short", [](const HalfChanged& h) { return h.record + "comm"; }, false},
      {"committed", [](const HalfChanged& h) { return h.record + "commit\n"; }, true},
      {"format 1",
       [&](const HalfChanged& h) {
         return oldMagic + h.Body().substr(oldMagic.size()) + "end\n";
       },
       false},
      {"format 1, committed",
       [&](const HalfChanged& h) {
         return oldMagic + h.Body().substr(oldMagic.size()) + "end\ncommit\n";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HalfChanged h;
    EXPECT_EQ(UE_OK, h.Recover(c.text(h)));
    EXPECT_FALSE(Exists(h.install + "/" + kRecord));
    EXPECT_FALSE(Exists(h.install + "/a.txt.kiv-backup"));
    EXPECT_EQ(c.committed ? "new a" : "old a", ReadFile(h.install + "/a.txt"));
    EXPECT_EQ(c.committed, Exists(h.install + "/new/x.txt"));
    EXPECT_EQ("keep", ReadFile(h.install + "/keep.txt"));
  }
  // A record of format 1 cut short is thrown away, as it always was.
  HalfChanged h;
  std::string cut = oldMagic + h.Body().substr(oldMagic.size(), 30);
  EXPECT_EQ(UE_OK, h.Recover(cut));
  EXPECT_FALSE(Exists(h.install + "/" + kRecord));
}

// A run that changed the types of entries and the modes of others: a directory with contents
// made way for a link, a link for a directory, a new link (leading out) and a new directory
// with contents were made, a file and a directory got other modes. Undone, the tree is exactly
// the old one (a link put back as the link, never what it points to); finished, the new one.
struct TypesAndModesChanged {
  TempDir t;
  std::string outside = t / "outside";
  std::string install = t / "app";
  RunPaths paths;
  std::string record;
  TreeSnapshot before;  // the installation before the run
  TreeSnapshot after;   // and after it, backups gone

  TypesAndModesChanged() {
    MakeDirs(outside);
    WriteFile(outside + "/o", "outside", 0600);
    WriteFile(install + "/d/f", "in d", 0644);
    EXPECT_EQ(0, symlink("d", (install + "/l").c_str()));
    WriteFile(install + "/m", "content", 0640);
    MakeDirs(install + "/md", 0700);
    WriteFile(install + "/md/keep", "keep", 0600);
    before = Snapshot(install);
    record = BeginRecord(t, install, &paths, [&](const RecoveryJournal& journal, RunPlan* plan) {
      for (const char* path : {"d", "l", "n", "nd"}) {
        journal_plan_file(journal, plan, (install + "/" + path).c_str());
      }
      journal_plan_mode(journal, plan, (install + "/m").c_str());
      journal_plan_mode(journal, plan, (install + "/md").c_str());
      journal_plan_mode(journal, plan, (install + "/l").c_str());  // a link: nothing to note
    });
    const std::string i = install + "/";
    EXPECT_EQ(0, rename((i + "d").c_str(), (i + "d.kiv-backup").c_str()));
    EXPECT_EQ(0, symlink("l", (i + "d").c_str()));
    EXPECT_EQ(0, rename((i + "l").c_str(), (i + "l.kiv-backup").c_str()));
    WriteFile(i + "l/new", "new in l", 0600);
    EXPECT_EQ(0, symlink(outside.c_str(), (i + "n").c_str()));
    WriteFile(i + "nd/sub/x", "x", 0644);
    EXPECT_EQ(0, chmod((i + "m").c_str(), 0755));
    EXPECT_EQ(0, chmod((i + "md").c_str(), 0777));
    after = Snapshot(install);
    after.erase(after.lower_bound("d.kiv-backup"), after.upper_bound("d.kiv-backup/~"));
    after.erase("l.kiv-backup");
    after.erase(kRecord);
  }

  int Recover(const std::string& text) {
    WriteFile(install + "/" + kRecord, text, 0600);
    bool applied = false;
    return journal_recover(paths, &applied);
  }
};

TEST(JournalRecover, PutsBackTypesAndModesExactly) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    TypesAndModesChanged h;
    // Mode lines make a record of the newer format, which a reader that knows no such line
    // refuses whole; without them the format stays as it was.
    EXPECT_EQ(0u, h.record.find("KIV-UPDATE-JOURNAL 3\n"));
    size_t modeLines = 0;
    for (size_t at = h.record.find("\nM "); at != std::string::npos;
         at = h.record.find("\nM ", at + 1)) {
      modeLines++;
    }
    EXPECT_EQ(2u, modeLines);  // m and md; the link is not noted
    EXPECT_EQ(UE_OK, h.Recover(h.record + (committed ? "commit\n" : "")));
    EXPECT_FALSE(Exists(h.install + "/" + kRecord));
    EXPECT_EQ(committed ? h.after : h.before, Snapshot(h.install));
    EXPECT_EQ("outside", ReadFile(h.outside + "/o"));
    EXPECT_EQ(0600u, testing_support::PermissionBits(h.outside + "/o"));
  }
  TempDir t;
  RunPaths paths;
  SetInstallDir(&paths, t.path());
  RecoveryJournal journal;
  journal.paths = &paths;
  journal_enable(&journal, true);
  RunPlan plan;
  journal_plan_file(journal, &plan, (t / "x").c_str());
  EXPECT_FALSE(plan.modes);
}

// A run that replaces files and links in one rename each, stopped at every step of it: "a"
// has its backup as a second name and its new content beside it, "b" is replaced, "c" has
// only its new content beside it, the link "l" its new link beside it, and "n" (new to the
// installation) was being made. Undone, the tree is exactly the old one, each path put back by
// a rename over it or, where the backup is the entry itself, by dropping the backup name;
// finished, each replaced path keeps what stands there and nothing of the run is left.
TEST(JournalRecover, PutsBackLinkedBackupsOverThePath) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    TempDir t;
    const std::string install = t / "app", i = install + "/";
    WriteFile(i + "a", "old a", 0755);
    WriteFile(i + "b", "old b", 0644);
    WriteFile(i + "c", "old c", 0644);
    ASSERT_EQ(0, symlink("a", (i + "l").c_str()));
    // A directory of the new content's name is nobody's new content, and stays.
    WriteFile(i + "d", "d", 0644);
    WriteFile(i + "d.kiv-new/f", "f", 0644);
    const TreeSnapshot before = Snapshot(install);
    RunPaths paths;
    const std::string record =
        BeginRecord(t, install, &paths, [&](const RecoveryJournal& journal, RunPlan* plan) {
          for (const char* path : {"a", "b", "c", "d", "l", "n"}) {
            journal_plan_file(journal, plan, (i + path).c_str());
          }
        });
    ASSERT_EQ(0, link((i + "a").c_str(), (i + "a.kiv-backup").c_str()));
    WriteFile(i + "a.kiv-new", "new a", 0755);
    ASSERT_EQ(0, link((i + "b").c_str(), (i + "b.kiv-backup").c_str()));
    WriteFile(i + "b.kiv-new", "new b", 0644);
    ASSERT_EQ(0, rename((i + "b.kiv-new").c_str(), (i + "b").c_str()));
    WriteFile(i + "c.kiv-new", "new", 0644);
    ASSERT_EQ(0, symlink("b", (i + "l.kiv-new").c_str()));
    WriteFile(i + "n.kiv-new", "new n", 0644);

    WriteFile(i + kRecord, record + (committed ? "commit\n" : ""), 0600);
    bool applied = false;
    EXPECT_EQ(UE_OK, journal_recover(paths, &applied));
    TreeSnapshot expected = before;
    if (committed) expected["b"] = Snapshot(install)["b"];
    EXPECT_EQ(expected, Snapshot(install));
    EXPECT_EQ(committed ? "new b" : "old b", ReadFile(i + "b"));
  }
}

// An "M" line is read only in a record of the newer format, whole and well formed; one whose
// entry has another identity by now leaves that entry alone.
TEST(JournalRecover, ModeLinesAreReadOnlyWhenWellFormed) {
  TypesAndModesChanged h;
  const std::string body = h.record.substr(0, h.record.rfind("end "));
  const size_t m = body.find("M ");
  ASSERT_NE(std::string::npos, m);
  const std::string head = body.substr(0, m);
  std::string format2 = head;
  format2.replace(0, strlen("KIV-UPDATE-JOURNAL 3"), "KIV-UPDATE-JOURNAL 2");
  struct stat st;
  ASSERT_EQ(0, lstat((h.install + "/m").c_str(), &st));
  const std::string id = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  const std::pair<const char*, std::string> refused[] = {
      {"M in format 2", Sealed(format2 + "M " + id + " 640 1 m\n")},
      {"mode not octal", Sealed(head + "M " + id + " 648 1 m\n")},
      {"mode beyond the permission bits", Sealed(head + "M " + id + " 17777 1 m\n")},
      {"no mode", Sealed(head + "M " + id + " 1 m\n")},
      {"no inode", Sealed(head + "M 1 640 1 m\n")},
      {"naming the installation", Sealed(head + "M " + id + " 640 1 .\n")},
      {"format 4", Sealed("KIV-UPDATE-JOURNAL 4" + head.substr(20) + "M " + id + " 640 1 m\n")},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UE_RECOVERY, h.Recover(text));
    EXPECT_EQ(0755u, testing_support::PermissionBits(h.install + "/m"));
  }
  // Another identity: not the run's change.
  EXPECT_EQ(UE_OK, h.Recover(Sealed(head + "M 1 2 640 1 m\n")));
  EXPECT_EQ(0755u, testing_support::PermissionBits(h.install + "/m"));
  EXPECT_EQ(UE_OK, h.Recover(Sealed(head + "M " + id + " 604 1 m\n")));
  EXPECT_EQ(0604u, testing_support::PermissionBits(h.install + "/m"));
}

}  // namespace
