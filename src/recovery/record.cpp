// The installation's lock and the recovery record.
//
// The record is a text file, written whole before the first change:
//   "KIV-UPDATE-JOURNAL 1\n"
//   "started <seconds since 1970>\n"
//   "patch <n> <n bytes: patch directory>\n"
//   "scratch <n> <n bytes: scratch directory relative to the installation, or nothing>\n"
//   "archive <dev> <ino> <size> <mtime seconds> <mtime nanoseconds>\n"  the update applied
//   one line per planned change, in action order:
//     "B <dev> <ino> <n> <path>\n"  path existed with this identity and may be moved aside
//     "N <n> <path>\n"              path did not exist; whatever stands there is the run's
//     "R <n> <path>\n"              directory the run removes when it commits
//   "end\n"
// and, once every new file is on disk, "commit\n" is appended. Paths are relative to the
// installation and carry their length, so any byte but NUL may occur in them.
#include "recovery/recovery.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "common/globals.h"
#include "common/names.h"
#include "common/sys.h"
#include "common/path_format.h"
#include "common/regular_file.h"
#include "common/raii.h"
#include "common/result.h"
#include "fileops/fileops.h"
#include "log/update_log.h"

namespace {

constexpr char kMagic[] = "KIV-UPDATE-JOURNAL 1\n";

struct Fclose {
  void operator()(FILE* f) const { fclose(f); }
};

// The part of `path` below `installDir`, or null when `path` does not lie below it.
const char* RelativeToInstall(const char* installDir, const char* path) {
  size_t baseLen = strlen(installDir);
  if (strncmp(path, installDir, baseLen) != 0 || path[baseLen] != '/' || !path[baseLen + 1]) {
    return nullptr;
  }
  return path + baseLen + 1;
}

void AppendPath(std::string* out, const char* rel, size_t len) {
  *out += std::to_string(len);
  *out += ' ';
  out->append(rel, len);
  *out += '\n';
}

// Syncs the file system that holds `dir`. One call covers every file the run wrote there,
// which costs far less than a sync of each file and of each directory it touched.
bool SyncFileSystemOf(const char* dir) {
  int fd = sys_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sys_syncfs(fd) == 0;
  sys_close(fd);
  return ok;
}

bool SyncDirectory(const char* dir) {
  int fd = sys_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sys_fsync(fd) == 0;
  sys_close(fd);
  return ok;
}

// ---- Reading a record ----

struct JournalEntry {
  char kind;
  uint64_t device;
  uint64_t inode;
  std::string path;
};

// Which update archive a run applied: the same file, unchanged since.
struct ArchiveIdentity {
  uint64_t device = 0, inode = 0, size = 0, seconds = 0, nanoseconds = 0;
};

bool CurrentArchive(const char* patchDir, ArchiveIdentity* id) {
  char path[kMaxPath];
  struct stat st;
  if (!FormatPath(path, "%s/%s", patchDir, kArchiveName) || stat(path, &st) != 0) return false;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
         static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
         static_cast<uint64_t>(st.st_mtim.tv_nsec)};
  return true;
}

struct Journal {
  long long started = 0;
  std::string patchDir;
  std::string scratch;
  ArchiveIdentity archive;
  std::vector<JournalEntry> entries;
  bool committed = false;
};

struct Cursor {
  const char* at;
  const char* end;
};

bool Take(Cursor* c, const char* text) {
  size_t len = strlen(text);
  if (static_cast<size_t>(c->end - c->at) < len || memcmp(c->at, text, len) != 0) return false;
  c->at += len;
  return true;
}

// A decimal number followed by `after`.
bool TakeNumber(Cursor* c, uint64_t* value, char after) {
  uint64_t v = 0;
  const char* start = c->at;
  while (c->at < c->end && *c->at >= '0' && *c->at <= '9') {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*c->at - '0');
    c->at++;
  }
  if (c->at == start || c->at >= c->end || *c->at != after) return false;
  c->at++;
  *value = v;
  return true;
}

// "<n> <n bytes>\n", the bytes free of NUL.
bool TakePath(Cursor* c, std::string* out) {
  uint64_t len;
  if (!TakeNumber(c, &len, ' ')) return false;
  if (len >= kMaxPath || static_cast<uint64_t>(c->end - c->at) < len + 1) return false;
  if (memchr(c->at, '\0', len) || c->at[len] != '\n') return false;
  out->assign(c->at, len);
  c->at += len + 1;
  return true;
}

// A path the record may name: relative, inside the installation, and never through "..".
bool IsRecordablePath(const std::string& rel) {
  return !rel.empty() && rel[0] != '/' && rel.find("..") == std::string::npos;
}

// False when the record is cut short or malformed anywhere before its "end" line.
bool ParseJournal(const char* text, size_t size, Journal* j) {
  Cursor c = {text, text + size};
  uint64_t started;
  if (!Take(&c, kMagic) || !Take(&c, "started ") || !TakeNumber(&c, &started, '\n')) {
    return false;
  }
  j->started = static_cast<long long>(started);
  if (!Take(&c, "patch ") || !TakePath(&c, &j->patchDir)) return false;
  if (!Take(&c, "scratch ") || !TakePath(&c, &j->scratch)) return false;
  if (!j->scratch.empty() && !IsRecordablePath(j->scratch)) return false;
  ArchiveIdentity& a = j->archive;
  if (!Take(&c, "archive ") || !TakeNumber(&c, &a.device, ' ') || !TakeNumber(&c, &a.inode, ' ') ||
      !TakeNumber(&c, &a.size, ' ') || !TakeNumber(&c, &a.seconds, ' ') ||
      !TakeNumber(&c, &a.nanoseconds, '\n')) {
    return false;
  }
  for (;;) {
    if (Take(&c, "end\n")) break;
    JournalEntry e = {};
    if (Take(&c, "B ")) {
      e.kind = 'B';
      if (!TakeNumber(&c, &e.device, ' ') || !TakeNumber(&c, &e.inode, ' ')) return false;
    } else if (Take(&c, "N ")) {
      e.kind = 'N';
    } else if (Take(&c, "R ")) {
      e.kind = 'R';
    } else {
      return false;
    }
    if (!TakePath(&c, &e.path) || !IsRecordablePath(e.path)) return false;
    j->entries.push_back(std::move(e));
  }
  j->committed = Take(&c, "commit\n");
  return true;
}

// ---- Undoing and finishing ----

// True when no directory between the installation and `rel`'s last component is a symbolic
// link, so that the step cannot reach outside the installation.
bool StaysInside(const char* installDir, const std::string& rel) {
  std::string prefix = installDir;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    prefix += '/';
    prefix.append(rel, start, slash - start);
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) return true;  // nothing below it exists either
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The backup that the interrupted run made of `e`'s path, identified by the original's
// identity: a backup of that name that the run did not make is left alone.
bool RunsBackupExists(const char* backup, const JournalEntry& e) {
  struct stat st;
  return lstat(backup, &st) == 0 && static_cast<uint64_t>(st.st_dev) == e.device &&
         static_cast<uint64_t>(st.st_ino) == e.inode;
}

// The entry's absolute path and its backup name.
bool EntryPaths(const char* installDir, const JournalEntry& e, char (&path)[kMaxPath],
                char (&backup)[kMaxPath]) {
  if (FormatPath(path, "%s/%s", installDir, e.path.c_str()) &&
      FormatPath(backup, "%s%s", path, kBackupSuffix)) {
    return true;
  }
  PrimaryLogger().Printf("RECOVERY: path too long: %s", e.path.c_str());
  return false;
}

int UndoEntry(const char* installDir, const JournalEntry& e) {
  char path[kMaxPath];
  char backup[kMaxPath];
  if (!EntryPaths(installDir, e, path, backup)) return UE_RECOVERY;
  if (e.kind == 'B' && RunsBackupExists(backup, e)) {
    // Whatever stands at the path was written by the interrupted run.
    if (Exists(path) && ensure_remove_recursive(path, false) != 0) return UE_RECOVERY;
    if (sys_rename(backup, path) != 0) {
      PrimaryLogger().Printf("RECOVERY: failed to put back %s, err: %d", e.path.c_str(), errno);
      return UE_RECOVERY;
    }
    PrimaryLogger().Printf("RECOVERY: put back %s", e.path.c_str());
  } else if (e.kind == 'N' && Exists(path)) {
    if (ensure_remove_recursive(path, false) != 0) return UE_RECOVERY;
    PrimaryLogger().Printf("RECOVERY: removed %s", e.path.c_str());
  }
  return UE_OK;
}

int FinishEntry(const char* installDir, const JournalEntry& e) {
  char path[kMaxPath];
  char backup[kMaxPath];
  if (!EntryPaths(installDir, e, path, backup)) return UE_RECOVERY;
  if (e.kind == 'B' && RunsBackupExists(backup, e)) {
    if (ensure_remove_recursive(backup, false) != 0) return UE_RECOVERY;
    PrimaryLogger().Printf("RECOVERY: deleted the backup of %s", e.path.c_str());
  } else if (e.kind == 'R') {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      if (sys_rmdir(path) == 0) {
        PrimaryLogger().Printf("RECOVERY: removed directory %s", e.path.c_str());
      } else {
        // As in the run itself: a directory that is not empty stays.
        PrimaryLogger().Printf("RECOVERY: non-fatal error removing directory: %s, err: %d",
                               e.path.c_str(), errno);
      }
    }
  }
  return UE_OK;
}

void FormatTime(long long seconds, char (&out)[64]) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!gmtime_r(&t, &tm) || strftime(out, sizeof(out), "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    snprintf(out, sizeof(out), "%lld", seconds);
  }
}

}  // namespace

RecoveryJournal::~RecoveryJournal() {
  if (fd >= 0) sys_close(fd);
  if (lockFd >= 0) close(lockFd);
}

int install_lock(RecoveryJournal* journal, const char* installDir) {
  if (journal->lockFd >= 0) return UE_OK;
  int fd = open(installDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return UE_OK;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? UE_INSTALL_BUSY : UE_OK;
  }
  journal->lockFd = fd;  // kept open: closing it would drop the lock
  return UE_OK;
}

void journal_enable(RecoveryJournal* journal, bool enabled) {
  journal->enabled = enabled;
  if (enabled && journal->started == 0) journal->started = time(nullptr);
}

void journal_plan_file(const RecoveryJournal& journal, RunPlan* plan, const char* path) {
  const char* rel = RelativeToInstall(journal.paths->installDir, path);
  if (!rel) {
    plan->refused = true;
    return;
  }
  struct stat st;
  if (lstat(path, &st) == 0) {
    plan->entries += "B " + std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
                     std::to_string(static_cast<uint64_t>(st.st_ino)) + " ";
    AppendPath(&plan->entries, rel, strlen(rel));
    return;
  }
  // The ancestors the run will have to create, top down, then the path itself. A path can only
  // be reached through its ancestors, so the missing ones are the deepest: none when the parent
  // is there, and below the first missing one all of them.
  auto ancestor = [&](const char* slash) {
    return std::string(path, static_cast<size_t>(slash - path));
  };
  const char* lastSlash = strrchr(rel, '/');
  if (lastSlash && !Exists(ancestor(lastSlash).c_str())) {
    bool missing = false;
    for (const char* slash = strchr(rel, '/'); slash; slash = strchr(slash + 1, '/')) {
      missing = missing || slash == lastSlash || !Exists(ancestor(slash).c_str());
      if (!missing) continue;
      plan->entries += "N ";
      AppendPath(&plan->entries, rel, static_cast<size_t>(slash - rel));
    }
  }
  plan->entries += "N ";
  AppendPath(&plan->entries, rel, strlen(rel));
}

void journal_plan_rmdir(const RecoveryJournal& journal, RunPlan* plan, const char* path) {
  const char* rel = RelativeToInstall(journal.paths->installDir, path);
  if (!rel) {
    plan->refused = true;
    return;
  }
  plan->entries += "R ";
  AppendPath(&plan->entries, rel, strlen(rel));
}

int journal_begin(RecoveryJournal* journal, const RunPlan& plan) {
  if (!journal->enabled) return UE_OK;
  const RunPaths& paths = *journal->paths;
  if (plan.refused) {
    PrimaryLogger().Printf("journal_begin: a path lies outside the installation");
    return UE_WRITE;
  }
  if (!FormatPath(journal->path, "%s/%s", paths.installDir, kRecordName)) {
    PrimaryLogger().Printf("journal_begin: path too long: %s/%s", paths.installDir, kRecordName);
    return UE_WRITE;
  }

  std::string text = kMagic;
  text += "started " + std::to_string(static_cast<long long>(journal->started)) + "\n";
  text += "patch ";
  AppendPath(&text, paths.patchDir, strlen(paths.patchDir));
  // The scratch directory is the run's to clean up only when it lies in the installation.
  char scratch[kMaxPath];
  const char* scratchRel = nullptr;
  if (FormatPath(scratch, "%s/%s", paths.workingDir, kScratchDirName)) {
    scratchRel = RelativeToInstall(paths.installDir, scratch);
  }
  text += "scratch ";
  AppendPath(&text, scratchRel ? scratchRel : "", scratchRel ? strlen(scratchRel) : 0);
  ArchiveIdentity a;
  if (!CurrentArchive(paths.patchDir, &a)) a = {};
  text += "archive " + std::to_string(a.device) + " " + std::to_string(a.inode) + " " +
          std::to_string(a.size) + " " + std::to_string(a.seconds) + " " +
          std::to_string(a.nanoseconds) + "\n";
  text += plan.entries;
  text += "end\n";

  int fd = sys_open(journal->path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    PrimaryLogger().Printf("journal_begin: cannot create %s, err: %d", journal->path, errno);
    return UE_WRITE;
  }
  if (!WriteAll(fd, text.data(), text.size()) || sys_fsync(fd) != 0 ||
      !SyncDirectory(paths.installDir)) {
    PrimaryLogger().Printf("journal_begin: cannot write %s, err: %d", journal->path, errno);
    sys_close(fd);
    // Nothing has changed yet, so a record that could not be made durable may go; one that
    // cannot be removed either says, if it is read at all, what was about to change.
    (void)sys_unlink(journal->path);
    return UE_WRITE;
  }
  journal->fd = fd;
  journal->length = static_cast<off_t>(text.size());
  return UE_OK;
}

int journal_commit(RecoveryJournal* journal) {
  if (journal->fd < 0) return UE_OK;
  if (!SyncFileSystemOf(journal->paths->installDir)) {
    PrimaryLogger().Printf("journal_commit: sync failed, err: %d", errno);
    return UE_WRITE;
  }
  static const char kCommit[] = "commit\n";
  const bool written = WriteAll(journal->fd, kCommit, sizeof(kCommit) - 1);
  if (written && sys_fdatasync(journal->fd) == 0) {
    journal->committed = true;
    return UE_OK;
  }
  const int err = errno;
  // The run rolls back now, so the record must not say "commit" even where the line reached
  // the file but not the disk: the next run would finish the undone run, and take its update
  // for applied. What was written of the line is cut off again.
  if (!written || sys_ftruncate(journal->fd, journal->length) == 0) {
    PrimaryLogger().Printf("journal_commit: cannot write %s, err: %d", journal->path, err);
    return UE_WRITE;
  }
  // The line stands and cannot be withdrawn: the next run will finish this run, so the run
  // goes on as committed (every new file is synced already) rather than undo what the record
  // keeps.
  PrimaryLogger().Printf("journal_commit: cannot sync %s, err: %d, nor withdraw its commit, "
                         "err: %d; going on as committed", journal->path, err, errno);
  journal->committed = true;
  return UE_OK;
}

bool journal_end(RecoveryJournal* journal, bool nothingLeft) {
  if (journal->fd < 0) return true;
  const char* installDir = journal->paths->installDir;
  sys_close(journal->fd);
  journal->fd = -1;
  if (!nothingLeft) {
    PrimaryLogger().Printf("journal_end: %s is left unfinished; the record stays for the next "
                           "run to complete", journal->committed ? "the clean-up" : "the roll-back");
    return false;
  }
  // The roll-back, or the deletion of the backups, must be on disk before the record that
  // would repeat it disappears.
  if (!SyncFileSystemOf(installDir)) {
    PrimaryLogger().Printf("journal_end: sync failed, err: %d; the record stays for the next run",
                           errno);
    return false;
  }
  if (sys_unlink(journal->path) != 0) {
    PrimaryLogger().Printf("journal_end: cannot remove %s, err: %d", journal->path, errno);
    return false;
  }
  (void)SyncDirectory(installDir);
  return true;
}

int journal_recover(const RunPaths& paths, bool* appliedThisUpdate) {
  const char* installDir = paths.installDir;
  *appliedThisUpdate = false;
  char path[kMaxPath];
  if (!FormatPath(path, "%s/%s", installDir, kRecordName)) return UE_OK;
  bool notRegular = false;
  std::unique_ptr<FILE, Fclose> file(OpenRegularFile(path, &notRegular));
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return UE_OK;
    PrimaryLogger().Printf("RECOVERY: cannot read the record %s, err: %d", path, errno);
    return UE_RECOVERY;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file.get())) > 0) text.append(buffer, n);
  if (ferror(file.get())) {
    PrimaryLogger().Printf("RECOVERY: cannot read the record %s, err: %d", path, errno);
    return UE_RECOVERY;
  }
  file.reset();

  Journal j;
  if (!ParseJournal(text.data(), text.size(), &j)) {
    // Written whole and synced before the first change: a record cut short means the run
    // stopped before it changed anything.
    PrimaryLogger().Printf("RECOVERY: found an incomplete update record; the interrupted "
                           "update changed nothing");
  } else {
    char when[64];
    FormatTime(j.started, when);
    PrimaryLogger().Printf("RECOVERY: found an interrupted update, started %s (patch directory %s)",
                           when, j.patchDir.c_str());
    int rv = UE_OK;
    if (j.committed) {
      PrimaryLogger().Printf("RECOVERY: it had committed; finishing it");
      for (const JournalEntry& e : j.entries) {
        if (!StaysInside(installDir, e.path)) continue;
        if (FinishEntry(installDir, e) != UE_OK) rv = UE_RECOVERY;
      }
    } else {
      PrimaryLogger().Printf("RECOVERY: it had not committed; putting the installation back");
      // Last change first, as a roll-back: a path two entries name comes back whole.
      for (auto e = j.entries.rbegin(); e != j.entries.rend(); ++e) {
        if (!StaysInside(installDir, e->path)) continue;
        if (UndoEntry(installDir, *e) != UE_OK) rv = UE_RECOVERY;
      }
    }
    if (!j.scratch.empty() && StaysInside(installDir, j.scratch)) {
      char scratch[kMaxPath];
      if (FormatPath(scratch, "%s/%s", installDir, j.scratch.c_str()) && Exists(scratch)) {
        (void)ensure_remove_recursive(scratch, false);
      }
    }
    if (rv != UE_OK) {
      PrimaryLogger().Printf("RECOVERY: failed; the record stays for the next run");
      return rv;
    }
    // The very archive this run was asked to apply, unchanged: its update is in place already.
    ArchiveIdentity now;
    if (j.committed && CurrentArchive(paths.patchDir, &now) && now.device == j.archive.device &&
        now.inode == j.archive.inode && now.size == j.archive.size &&
        now.seconds == j.archive.seconds && now.nanoseconds == j.archive.nanoseconds) {
      PrimaryLogger().Printf("RECOVERY: the interrupted update applied this same archive");
      *appliedThisUpdate = true;
    }
  }
  // The restored installation must be on disk before the record that describes it goes.
  if (!SyncFileSystemOf(installDir) || sys_unlink(path) != 0) {
    PrimaryLogger().Printf("RECOVERY: cannot remove the record %s, err: %d", path, errno);
    return UE_RECOVERY;
  }
  (void)SyncDirectory(installDir);
  PrimaryLogger().Printf("RECOVERY: done");
  return UE_OK;
}
