/*
 * Checks how a file is moved aside to a backup name before an update, then either put back or
 * thrown away. The tests call backup_create first and follow it with backup_restore for a failed
 * update or backup_delete for a finished one. The three share no state but the file system: each
 * is given the original path and finds the backup by its suffix. Each case therefore works in its
 * own temporary directory and looks at what is left on disk, at the result code and, in places, at
 * the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/result.h"
#include "fileops/fileops.h"
#include "fileops_fixtures.h"
#include "test_support.h"

using fileops_fixtures::LinkText;
using fileops_fixtures::LogCapture;
using fileops_fixtures::MakeDeepDir;
using fileops_fixtures::ModeOf;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

std::string Backup(const std::string& path) { return path + ".kiv-backup"; }

// A leftover file gives way to the new backup. A leftover directory with something in it does not:
// the call fails and the current file stays where it was.
TEST(BackupCreate, ReplacesLeftoverBackupUnlessItIsANonEmptyDirectory) {
  {
    TempDir t;
    WriteFile(t / "f", "current", 0600);
    WriteFile(Backup(t / "f"), "leftover");
    EXPECT_EQ(0, backup_create((t / "f").c_str()));
    EXPECT_FALSE(Exists(t / "f"));
    EXPECT_EQ("current", ReadFile(Backup(t / "f")));
  }
  {
    TempDir t;
    WriteFile(t / "f", "current");
    WriteFile(Backup(t / "f") + "/x", "leftover");
    LogCapture log;
    EXPECT_EQ(UE_RENAME_DEST_BUSY, backup_create((t / "f").c_str()));
    EXPECT_EQ("current", ReadFile(t / "f"));
    EXPECT_NE(std::string::npos,
              log.Text().find("rename_file: destination file exists and could not be removed: " +
                              Backup(t / "f") + "\n"));
  }
}

TEST(BackupCreate, MovesDirectoriesAndFailsOnMissingPath) {
  TempDir t;
  WriteFile(t / "dir/x", "x");
  LogCapture log;
  EXPECT_EQ(0, backup_create((t / "dir").c_str()));
  EXPECT_EQ("x", ReadFile(Backup(t / "dir") + "/x"));
  EXPECT_EQ(UE_READ, backup_create((t / "missing").c_str()));
  // A directory is moved whole and its move is logged. For the missing path err 2 is ENOENT.
  EXPECT_EQ("rename_file: proceeding to rename the directory\n"
            "rename_file: failed to read file status info: " + t / "missing" + ", err: 2\n",
            log.Text());
}

TEST(BackupRestore, PutsOldFileBackOverTheNewOne) {
  TempDir t;
  WriteFile(t / "f", "old", 0640);
  ASSERT_EQ(0, backup_create((t / "f").c_str()));
  WriteFile(t / "f", "new content from the failed update", 0777);
  // The restored file takes the place of the new one and brings its own mode, 0640, not the 0777
  // of the file it replaces. The second argument is the name used in log messages.
  EXPECT_EQ(0, backup_restore((t / "f").c_str(), "dir/f"));
  EXPECT_EQ("old", ReadFile(t / "f"));
  EXPECT_EQ(S_IFREG | 0640, ModeOf(t / "f"));
  EXPECT_FALSE(Exists(Backup(t / "f")));
}

TEST(BackupRestore, MissingBackupLogsRelativeName) {
  TempDir t;
  WriteFile(t / "f", "new");
  LogCapture log;
  // No backup counts as success: the new file is left alone and the log names the relative path
  // with the suffix added.
  EXPECT_EQ(0, backup_restore((t / "f").c_str(), "dir/f"));
  EXPECT_EQ("new", ReadFile(t / "f"));
  EXPECT_EQ("backup_restore: backup file doesn't exist: dir/f.kiv-backup\n", log.Text());
}

TEST(BackupDelete, RemovesOnceAndADirectoryWhole) {
  TempDir t;
  // Mode 0400 does not protect the backup, since removing a file needs write permission on its
  // directory, not on the file.
  WriteFile(Backup(t / "f"), "old", 0400);
  LogCapture log;
  EXPECT_EQ(0, backup_delete((t / "f").c_str()));
  EXPECT_FALSE(Exists(Backup(t / "f")));
  // Deleting a backup that is already gone succeeds and logs nothing, so the call can be repeated.
  EXPECT_EQ(0, backup_delete((t / "f").c_str()));
  EXPECT_EQ("", log.Text());

  // A directory replaced by a file: its backup holds the backups of its own files.
  WriteFile(Backup(t / "d") + "/x.kiv-backup", "x");
  EXPECT_EQ(0, backup_delete((t / "d").c_str()));
  EXPECT_FALSE(Exists(Backup(t / "d")));
}

// A link and its target both changed in one run: whichever is moved aside second, the link's
// backup dangles while the target's backup holds the data. Neither may be lost.
TEST(Backups, LinkWhoseTargetIsAlsoBackedUpSurvivesTheRun) {
  struct Case {
    bool linkFirst;
    bool updateFails;
  };
  const Case kCases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.linkFirst ? "link first" : "target first") +
                 (c.updateFails ? ", restore" : ", delete"));
    TempDir t;
    std::string link = t / "link", target = t / "target";
    WriteFile(target, "old", 0640);
    ASSERT_EQ(0, symlink("target", link.c_str()));
    const std::string order[2] = {c.linkFirst ? link : target, c.linkFirst ? target : link};

    // With the target moved first, the link already dangles when its own turn comes, and
    // backup_create must still succeed.
    for (const std::string& path : order) ASSERT_EQ(0, backup_create(path.c_str())) << path;
    // The update removes the link and writes a new target.
    WriteFile(target, "new");
    if (c.updateFails) {
      WriteFile(link, "a file where the link was");
      for (const std::string& path : order) EXPECT_EQ(0, backup_restore(path.c_str(), "rel"));
      EXPECT_EQ("target", LinkText(link));
      // Reads through the restored link, so it passes only if the link and its target are both
      // back.
      EXPECT_EQ("old", ReadFile(link));
      EXPECT_EQ(S_IFREG | 0640, ModeOf(target));
    } else {
      for (const std::string& path : order) EXPECT_EQ(0, backup_delete(path.c_str()));
      EXPECT_FALSE(Exists(link));
      EXPECT_EQ("new", ReadFile(target));
    }
    EXPECT_FALSE(Exists(Backup(link)));
    EXPECT_FALSE(Exists(Backup(target)));
  }
}

TEST(Backups, BackupNameThatDoesNotFitIsRefusedNotCut) {
  struct Case {
    size_t pathLength;
    bool fits;
  };
  // The suffix is 11 bytes: 1012 + 11 = 1023 still fits a 1024-byte buffer.
  const Case kCases[] = {{kMaxPath - 12, true}, {kMaxPath - 11, false}, {kMaxPath - 4, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pathLength);
    TempDir t;
    // Two characters are left for "/f", so the whole path has exactly pathLength characters.
    std::string path = MakeDeepDir(t.path(), c.pathLength - 2) + "/f";
    ASSERT_EQ(c.pathLength, path.size());
    WriteFile(path, "data");
    // What a backup name cut at 1023 bytes would be: some other file, which must survive.
    std::string cut = Backup(path).substr(0, kMaxPath - 1);
    // When the name fits, cut is the full backup name, and a decoy there would be a leftover
    // backup. For 1020 characters the cut name is the path followed by ".ki".
    if (!c.fits) WriteFile(cut, "decoy");

    EXPECT_EQ(c.fits ? 0 : UE_WRITE, backup_create(path.c_str()));
    if (c.fits) {
      EXPECT_EQ("data", ReadFile(Backup(path)));
      EXPECT_EQ(0, backup_restore(path.c_str(), "f"));
      EXPECT_EQ("data", ReadFile(path));
      continue;
    }
    // Restore and delete must refuse the long name as well, each with its own code. Acting on the
    // cut name would move or remove the decoy.
    EXPECT_EQ(UE_WRITE, backup_restore(path.c_str(), "f"));
    EXPECT_EQ(UE_BACKUP_DELETE, backup_delete(path.c_str()));
    EXPECT_EQ("data", ReadFile(path));
    EXPECT_EQ("decoy", ReadFile(cut));
  }
}

}  // namespace
