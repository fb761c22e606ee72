// The installation's lock and the recovery record.
//
// The record is a text file, written whole before the first change:
//   "KIV-UPDATE-JOURNAL 2\n"  ("KIV-UPDATE-JOURNAL 3\n" when an "M" line follows)
//   "started <seconds since 1970>\n"
//   "patch <n> <n bytes: patch directory>\n"
//   "scratch <n> <n bytes: scratch directory relative to the installation, or nothing>\n"
//   "archive <dev> <ino> <size> <mtime seconds> <mtime nanoseconds>\n"  the update applied
//   one line per planned change, in action order:
//     "B <dev> <ino> <n> <path>\n"  path existed with this identity and may be moved aside
//     "N <n> <path>\n"              path did not exist; whatever stands there is the run's
//     "R <n> <path>\n"              directory the run removes when it commits
//     "M <dev> <ino> <mode> <n> <path>\n"  the entry of this identity had these permission
//                                   bits (octal) and may get others; an undone run puts
//                                   them back (format 3 only)
//   "end <CRC-32 of every byte before this line, 8 hex digits>\n"
// and, once every new file is on disk, "commit\n" is appended. Paths are relative to the
// installation, name the entry the run really changes (links on the way resolved), and carry
// their length, so any byte but NUL may occur in them. A record of format 1 (plain "end\n",
// paths as the manifest gave them) is still read. Format 3 differs from 2 only by its "M"
// lines, and is written only when there is one: a reader that knows no "M" refuses the whole
// record as damaged instead of leaving a mode changed, and any other record stays readable to
// it.
#include "recovery/recovery.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "patch/patch.h"
#include "recovery/sealed.h"

namespace {

constexpr char kMagic[] = "KIV-UPDATE-JOURNAL 2\n";
constexpr char kModeMagic[] = "KIV-UPDATE-JOURNAL 3\n";  // a record with mode changes
constexpr char kOldMagic[] = "KIV-UPDATE-JOURNAL 1\n";  // written by earlier versions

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

// ---- Reading a record ----

struct JournalEntry {
  char kind;
  uint64_t device;
  uint64_t inode;
  std::string path;
  uint64_t mode;  // "M": the permission bits to put back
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

// Reads a record item by item. `cutShort` is set when an item fails only because the text
// ends inside it: what there is could be the start of a whole record.
struct Cursor {
  const char* at;
  const char* end;
  bool cutShort = false;

  size_t Left() const { return static_cast<size_t>(end - at); }
};

bool Take(Cursor* c, const char* text) {
  size_t len = strlen(text);
  size_t n = std::min(len, c->Left());
  if (memcmp(c->at, text, n) != 0) return false;
  if (n < len) {
    c->cutShort = true;
    return false;
  }
  c->at += len;
  return true;
}

// A number in `base` (10 or 8) followed by `after`.
bool TakeNumber(Cursor* c, uint64_t* value, char after, unsigned base = 10) {
  uint64_t v = 0;
  const char* start = c->at;
  while (c->at < c->end && *c->at >= '0' && *c->at < static_cast<char>('0' + base)) {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * base + static_cast<uint64_t>(*c->at - '0');
    c->at++;
  }
  if (c->at >= c->end) {
    c->cutShort = true;
    return false;
  }
  if (c->at == start || *c->at != after) return false;
  c->at++;
  *value = v;
  return true;
}

// "<n> <n bytes>\n", the bytes free of NUL.
bool TakePath(Cursor* c, std::string* out) {
  uint64_t len;
  if (!TakeNumber(c, &len, ' ')) return false;
  if (len >= kMaxPath) return false;
  if (c->Left() < len + 1) {
    c->cutShort = true;
    return false;
  }
  if (memchr(c->at, '\0', len) || c->at[len] != '\n') return false;
  out->assign(c->at, len);
  c->at += len + 1;
  return true;
}

// A path the record may name: relative, never through "..", and naming something below the
// installation, not the installation itself ("", ".", "./", "a/.", "././" and the like).
bool IsRecordablePath(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos) return false;
  size_t end = rel.find_last_not_of('/');
  if (end == std::string::npos) return false;
  size_t start = rel.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return rel.compare(start, end + 1 - start, ".") != 0;
}

enum class RecordText {
  kWhole,    // read in full
  kTorn,     // cut short while it was written: the run stopped before its first change
  kCorrupt,  // changed after it was written, or malformed: it cannot be trusted to undo anything
};

// Parses every item up to the "end" line (format 2: up to `bodyEnd`, which the seal has
// found; format 1: up to "end\n"). False when an item is malformed or cut short (c->cutShort).
bool ParseItems(Cursor* c, bool oldFormat, Journal* j) {
  uint64_t started;
  bool modes = false;
  if (oldFormat) {
    if (!Take(c, kOldMagic)) return false;
  } else if (!Take(c, kMagic)) {
    if (c->cutShort) return false;
    if (!Take(c, kModeMagic)) return false;
    modes = true;
  }
  if (!Take(c, "started ") || !TakeNumber(c, &started, '\n')) return false;
  j->started = static_cast<long long>(started);
  if (!Take(c, "patch ") || !TakePath(c, &j->patchDir)) return false;
  if (!Take(c, "scratch ") || !TakePath(c, &j->scratch)) return false;
  if (!j->scratch.empty() && !IsRecordablePath(j->scratch)) return false;
  ArchiveIdentity& a = j->archive;
  if (!Take(c, "archive ") || !TakeNumber(c, &a.device, ' ') || !TakeNumber(c, &a.inode, ' ') ||
      !TakeNumber(c, &a.size, ' ') || !TakeNumber(c, &a.seconds, ' ') ||
      !TakeNumber(c, &a.nanoseconds, '\n')) {
    return false;
  }
  for (;;) {
    if (c->at == c->end) return !(c->cutShort = true);
    if (Take(c, oldFormat ? "end\n" : "end ")) return true;
    JournalEntry e = {};
    if (Take(c, "B ")) {
      e.kind = 'B';
      if (!TakeNumber(c, &e.device, ' ') || !TakeNumber(c, &e.inode, ' ')) return false;
    } else if (Take(c, "N ")) {
      e.kind = 'N';
    } else if (Take(c, "R ")) {
      e.kind = 'R';
    } else if (modes && Take(c, "M ")) {
      e.kind = 'M';
      if (!TakeNumber(c, &e.device, ' ') || !TakeNumber(c, &e.inode, ' ') ||
          !TakeNumber(c, &e.mode, ' ', 8) || e.mode > 07777) {
        return false;
      }
    } else {
      return false;
    }
    if (!TakePath(c, &e.path)) return false;
    if (!IsRecordablePath(e.path)) {
      c->cutShort = false;
      return false;
    }
    j->entries.push_back(std::move(e));
  }
}

// Takes "commit\n", or the start of it that a stop while it was appended left (not committed
// then), off the end of a format 2 record, provided a seal stands before it.
void TakeOffCommit(std::string* text, bool* committed) {
  static const char kCommit[] = "commit\n";
  size_t body;
  for (size_t n = sizeof(kCommit) - 1; n > 0; --n) {
    if (text->size() > n && text->compare(text->size() - n, n, kCommit, n) == 0 &&
        seal_check(text->substr(0, text->size() - n), &body) != SealState::kUnsealed) {
      *text = text->substr(0, text->size() - n);
      *committed = n == sizeof(kCommit) - 1;
      return;
    }
  }
}

RecordText ParseJournal(std::string text, Journal* j) {
  if (!seal_trim_zeros(&text)) return RecordText::kCorrupt;
  if (text.compare(0, sizeof(kOldMagic) - 1, kOldMagic) == 0) {
    // Format 1 carries no checksum: as it was always read, anything short of a whole record
    // counts as cut short.
    Cursor c = {text.data(), text.data() + text.size()};
    if (!ParseItems(&c, true, j)) return RecordText::kTorn;
    j->committed = Take(&c, "commit\n");
    return RecordText::kWhole;
  }
  TakeOffCommit(&text, &j->committed);
  size_t body = 0;
  switch (seal_check(text, &body)) {
    case SealState::kSealed: {
      Cursor c = {text.data(), text.data() + body + 4};  // the items, then "end "
      return ParseItems(&c, false, j) && c.at == c.end ? RecordText::kWhole
                                                       : RecordText::kCorrupt;
    }
    case SealState::kBroken:
      return RecordText::kCorrupt;
    case SealState::kUnsealed:
      break;
  }
  // Written in one write: without its seal a record is the start of one, or it was changed.
  Cursor c = {text.data(), text.data() + text.size()};
  if (!ParseItems(&c, false, j)) return c.cutShort ? RecordText::kTorn : RecordText::kCorrupt;
  // The "end" line itself may be what was cut short: the start of its checksum, nothing else.
  size_t digits = strspn(c.at, "0123456789abcdef");
  return c.Left() < 9 && digits == c.Left() ? RecordText::kTorn : RecordText::kCorrupt;
}

// ---- Undoing and finishing ----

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

// The entry the record names, reached as the run reached it: every link on the way must
// stay inside the installation (a record of format 2 names no link at all, one of format 1
// names paths as the manifest gave them). False (logged) when it cannot be reached so: the
// step is not done, and the recovery fails.
bool ReachInside(const char* installDir, const std::string& rel, char (&path)[kMaxPath]) {
  char given[kMaxPath];
  if (!FormatPath(given, "%s/%s", installDir, rel.c_str())) {
    PrimaryLogger().Printf("RECOVERY: path too long: %s", rel.c_str());
    return false;
  }
  if (confine_resolve(installDir, given, path) != UE_OK) {
    PrimaryLogger().Printf("RECOVERY: cannot reach %s inside the installation; not done",
                           rel.c_str());
    return false;
  }
  return true;
}

constexpr int kPassOver = -2;  // an entry no run can have acted on

// The entry's absolute path and, for a "B" entry, its backup name: UE_OK, UE_RECOVERY when it
// cannot be reached inside the installation, or kPassOver. A run refuses every path whose
// backup name would not fit before its first change, so no run has moved such a path aside:
// an entry that names one (or a path that does not fit at all) leaves nothing to put back or
// delete, and is passed over with a log line instead of keeping the record for good.
int EntryPaths(const char* installDir, const JournalEntry& e, char (&path)[kMaxPath],
               char (&backup)[kMaxPath]) {
  backup[0] = '\0';
  char given[kMaxPath];
  if (FormatPath(given, "%s/%s", installDir, e.path.c_str())) {
    if (!ReachInside(installDir, e.path, path)) return UE_RECOVERY;
    if (e.kind != 'B' || FormatPath(backup, "%s%s", path, kBackupSuffix)) return UE_OK;
  }
  PrimaryLogger().Printf("RECOVERY: passing over %s: the installation, \"/\", the path and \"%s\" "
                         "do not fit in %d bytes, so no run can have moved it aside",
                         e.path.c_str(), kBackupSuffix, kMaxPath - 1);
  return kPassOver;
}

// Gives the entry of the recorded identity at `path` (never through a last link) its recorded
// mode back; another entry there by now is not the run's change and stays as it is.
int UndoModeEntry(const char* path, const JournalEntry& e) {
  struct stat st;
  int fd = pin_entry_at(AT_FDCWD, path, &st);
  if (fd < 0) return UE_OK;
  int rv = UE_OK;
  if (static_cast<uint64_t>(st.st_dev) == e.device && static_cast<uint64_t>(st.st_ino) == e.inode &&
      !S_ISLNK(st.st_mode) && (st.st_mode & 07777) != e.mode) {
    if (chmod_pinned(fd, static_cast<mode_t>(e.mode)) == 0) {
      PrimaryLogger().Printf("RECOVERY: put mode %04o back on %s", static_cast<unsigned>(e.mode),
                             e.path.c_str());
    } else {
      PrimaryLogger().Printf("RECOVERY: failed to put the mode of %s back, err: %d",
                             e.path.c_str(), errno);
      rv = UE_RECOVERY;
    }
  }
  sys_close(fd);
  return rv;
}

// The new entry "<path>.kiv-new" that the run may have been making when it stopped (a file, or
// a link) goes; anything else of that name is not the run's. UE_OK or UE_RECOVERY (logged).
int RemoveNewEntry(const char* path, const JournalEntry& e) {
  if (e.kind != 'B' && e.kind != 'N') return UE_OK;
  char name[kMaxPath];
  if (!FormatPath(name, "%s%s", path, kNewSuffix)) return UE_OK;
  if (remove_new_entry_at(AT_FDCWD, name) >= 0) return UE_OK;
  PrimaryLogger().Printf("RECOVERY: cannot remove %s%s, err: %d", e.path.c_str(), kNewSuffix,
                         errno);
  return UE_RECOVERY;
}

int UndoEntry(const char* installDir, const JournalEntry& e) {
  char path[kMaxPath];
  char backup[kMaxPath];
  if (int rv = EntryPaths(installDir, e, path, backup); rv != UE_OK) {
    return rv == kPassOver ? UE_OK : rv;
  }
  if (RemoveNewEntry(path, e) != UE_OK) return UE_RECOVERY;
  if (e.kind == 'B' && RunsBackupExists(backup, e)) {
    // Whatever stands at the path was written by the interrupted run. A file or link is
    // replaced in one rename (or is the old entry still, the backup its second name), so the
    // path never goes missing; a directory on either side is removed first.
    int over = put_back_over(backup, path);
    if (over > 0 && Exists(path) && ensure_remove_recursive(path, false) != 0) return UE_RECOVERY;
    if (over < 0 || (over > 0 && sys_rename(backup, path) != 0)) {
      PrimaryLogger().Printf("RECOVERY: failed to put back %s, err: %d", e.path.c_str(), errno);
      return UE_RECOVERY;
    }
    PrimaryLogger().Printf("RECOVERY: put back %s", e.path.c_str());
  } else if (e.kind == 'N' && Exists(path)) {
    if (ensure_remove_recursive(path, false) != 0) return UE_RECOVERY;
    PrimaryLogger().Printf("RECOVERY: removed %s", e.path.c_str());
  } else if (e.kind == 'M') {
    return UndoModeEntry(path, e);
  }
  return UE_OK;
}

int FinishEntry(const char* installDir, const JournalEntry& e) {
  char path[kMaxPath];
  char backup[kMaxPath];
  if (int rv = EntryPaths(installDir, e, path, backup); rv != UE_OK) {
    return rv == kPassOver ? UE_OK : rv;
  }
  if (RemoveNewEntry(path, e) != UE_OK) return UE_RECOVERY;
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
  if (replaceFd >= 0) close(replaceFd);
}

namespace {

// Locks what `path` names now, without waiting, into *held (kept open: closing it would drop
// the lock). UE_OK also when there is nothing there to lock.
int LockEntry(const char* path, int flags, int* held) {
  if (*held >= 0) return UE_OK;
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return UE_OK;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? UE_INSTALL_BUSY : UE_OK;
  }
  *held = fd;
  return UE_OK;
}

}  // namespace

int install_lock(RecoveryJournal* journal, const char* installDir) {
  int rv = LockEntry(installDir, O_RDONLY | O_DIRECTORY, &journal->lockFd);
  // The installation first: a replace request creates its record only while it holds that.
  char record[kMaxPath];
  if (rv == UE_OK && FormatPath(record, "%s%s", installDir, kReplaceRecordSuffix)) {
    rv = LockEntry(record, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, &journal->replaceFd);
  }
  return rv;
}

void journal_enable(RecoveryJournal* journal, bool enabled) {
  journal->enabled = enabled;
  if (enabled && journal->started == 0) journal->started = time(nullptr);
}

namespace {

// `given`, an action's path, as the entry the run really changes (links on the way resolved
// under the walk's rules), relative to the installation; null when it does not resolve to a
// path the record may name. `path` receives the absolute form, `where` the directory holding
// it when that exists. The walks start from the directories the plan has proved already.
const char* PlannedPath(const RecoveryJournal& journal, RunPlan* plan, const char* given,
                        char (&path)[kMaxPath], ConfinedPath* where) {
  const char* installDir = journal.paths->installDir;
  const char* rel = nullptr;
  if (confine_resolve_cached(plan->dirs, installDir, given, path, where) == UE_OK) {
    rel = RelativeToInstall(installDir, path);
  }
  if (!rel || !IsRecordablePath(rel)) {
    plan->refused = true;
    return nullptr;
  }
  return rel;
}

// The status of the entry itself at a planned path (as lstat of the resolved path), looked up in
// the directory the walk arrived in when it arrived. False when nothing stands there.
bool PlannedEntryStatus(const char* path, const ConfinedPath& where, struct stat* st) {
  return where.missing ? lstat(path, st) == 0
                       : fstatat(where.dirFd, where.leaf, st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void journal_plan_file(const RecoveryJournal& journal, RunPlan* plan, const char* given) {
  if (!journal.enabled) return;  // a staged run's paths lie in its copy, and it keeps no record
  char path[kMaxPath];
  ConfinedPath where;
  const char* rel = PlannedPath(journal, plan, given, path, &where);
  if (!rel) return;
  struct stat st;
  if (PlannedEntryStatus(path, where, &st)) {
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
  // The walk arriving in the parent directory proved it there.
  const char* lastSlash = strrchr(rel, '/');
  if (lastSlash && where.missing && !Exists(ancestor(lastSlash).c_str())) {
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

void journal_plan_rmdir(const RecoveryJournal& journal, RunPlan* plan, const char* given) {
  if (!journal.enabled) return;
  char path[kMaxPath];
  ConfinedPath where;
  const char* rel = PlannedPath(journal, plan, given, path, &where);
  if (!rel) return;
  plan->entries += "R ";
  AppendPath(&plan->entries, rel, strlen(rel));
}

void journal_plan_mode(const RecoveryJournal& journal, RunPlan* plan, const char* given) {
  if (!journal.enabled) return;
  char path[kMaxPath];
  ConfinedPath where;
  const char* rel = PlannedPath(journal, plan, given, path, &where);
  if (!rel) return;
  struct stat st;
  if (!PlannedEntryStatus(path, where, &st) || S_ISLNK(st.st_mode)) return;
  char mode[8];
  snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(st.st_mode & 07777));
  plan->entries += "M " + std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
                   std::to_string(static_cast<uint64_t>(st.st_ino)) + " " + mode + " ";
  AppendPath(&plan->entries, rel, strlen(rel));
  plan->modes = true;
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

  std::string text = plan.modes ? kModeMagic : kMagic;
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
  seal_append(&text);

  int fd = sys_open(journal->path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    PrimaryLogger().Printf("journal_begin: cannot create %s, err: %d", journal->path, errno);
    return UE_WRITE;
  }
  if (!WriteAll(fd, text.data(), text.size()) || sys_fsync(fd) != 0 ||
      !sync_directory(paths.installDir)) {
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
  if (!sync_file_system(journal->paths->installDir)) {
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
  if (!sync_file_system(installDir)) {
    PrimaryLogger().Printf("journal_end: sync failed, err: %d; the record stays for the next run",
                           errno);
    return false;
  }
  if (sys_unlink(journal->path) != 0) {
    PrimaryLogger().Printf("journal_end: cannot remove %s, err: %d", journal->path, errno);
    return false;
  }
  (void)sync_directory(installDir);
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
  RecordText kind = ParseJournal(std::move(text), &j);
  if (kind == RecordText::kCorrupt) {
    // Not what the run wrote: acting on it could undo the wrong things, and throwing it away
    // would leave a half-changed installation. It stays for someone to look at.
    PrimaryLogger().Printf("RECOVERY: the update record %s is damaged (its checksum or a line "
                           "is wrong); nothing is changed and the record stays", path);
    return UE_RECOVERY;
  }
  if (kind == RecordText::kTorn) {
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
        if (FinishEntry(installDir, e) != UE_OK) rv = UE_RECOVERY;
      }
    } else {
      PrimaryLogger().Printf("RECOVERY: it had not committed; putting the installation back");
      // Last change first, as a roll-back: a path two entries name comes back whole.
      for (auto e = j.entries.rbegin(); e != j.entries.rend(); ++e) {
        if (UndoEntry(installDir, *e) != UE_OK) rv = UE_RECOVERY;
      }
    }
    if (!j.scratch.empty()) {
      char scratch[kMaxPath];
      if (!ReachInside(installDir, j.scratch, scratch)) {
        rv = UE_RECOVERY;
      } else if (Exists(scratch)) {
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
  if (!sync_file_system(installDir) || sys_unlink(path) != 0) {
    PrimaryLogger().Printf("RECOVERY: cannot remove the record %s, err: %d", path, errno);
    return UE_RECOVERY;
  }
  (void)sync_directory(installDir);
  PrimaryLogger().Printf("RECOVERY: done");
  return UE_OK;
}
