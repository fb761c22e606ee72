// The record of a replace request, "<install>.kiv-replace", written whole before the first
// rename of the swap:
//   "KIV-REPLACE 1\n"
//   "old <dev> <ino>\n"  the installation directory before the swap
//   "new <dev> <ino>\n"  the staged copy "<install>/updated" that takes its place
//   "end <CRC-32 of every byte before this line, 8 hex digits>\n"
// Which renames were made is told by what the names lead to now, judged by these identities.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/globals.h"
#include "common/names.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/regular_file.h"
#include "common/result.h"
#include "common/sys.h"
#include "fileops/fileops.h"
#include "log/update_log.h"
#include "recovery/recovery.h"
#include "recovery/sealed.h"

namespace {

constexpr char kMagic[] = "KIV-REPLACE 1\n";

struct Identity {
  unsigned long long device = 0, inode = 0;
  bool operator==(const Identity&) const = default;
};

// What `path` itself is (a link is not followed); false when there is nothing.
bool IdentityOf(const char* path, Identity* id) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  *id = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  return true;
}

// The names a swap of `installDir` uses.
struct SwapPaths {
  char install[kMaxPath];
  char old[kMaxPath];     // "<install>.bak"
  char staged[kMaxPath];  // "<install>.bak/updated" once the first rename is made
  char record[kMaxPath];
  char parent[kMaxPath];  // the directory holding all of them
};

bool MakeSwapPaths(const char* installDir, SwapPaths* p) {
  if (!FormatPath(p->install, "%s", installDir) ||
      !FormatPath(p->old, "%s%s", installDir, kReplacedSuffix) ||
      !FormatPath(p->staged, "%s/%s", p->old, kStagedCopyName) ||
      !FormatPath(p->record, "%s%s", installDir, kReplaceRecordSuffix) ||
      !FormatPath(p->parent, "%s", installDir)) {
    PrimaryLogger().Printf("replace: path too long: %s%s", installDir, kReplaceRecordSuffix);
    return false;
  }
  char* slash = strrchr(p->parent, '/');
  if (slash == p->parent) slash[1] = '\0'; else if (slash) *slash = '\0';
  return true;
}

// The record goes, and its removal is made durable as far as the directory sync can.
bool RemoveRecord(const SwapPaths& p) {
  if (sys_unlink(p.record) != 0 && errno != ENOENT) {
    PrimaryLogger().Printf("replace: cannot remove the record %s, err: %d", p.record, errno);
    return false;
  }
  (void)sync_directory(p.parent);
  return true;
}

// After the second rename: the steps that make the staged copy the installation.
int Complete(const SwapPaths& p) {
  // Both renames reach the disk before anything of the old installation is deleted (a stop
  // while it was being deleted may have taken it whole already).
  if (!sync_directory(p.parent) || (!sync_directory(p.old) && errno != ENOENT)) {
    PrimaryLogger().Printf("replace: cannot sync the swap in %s, err: %d", p.parent, errno);
    return UE_WRITE;
  }
  // The mark belongs to the staged copy, not to the application.
  char mark[kMaxPath];
  if (FormatPath(mark, "%s/%s", p.install, kStagedMarkName)) (void)sys_unlink(mark);

  // The new installation keeps the log of the run that staged it only when the old one had
  // none of its own.
  char oldLog[kMaxPath];
  char newLog[kMaxPath];
  if (FormatPath(oldLog, "%s/updates/last-update.log", p.old) &&
      FormatPath(newLog, "%s/updates/last-update.log", p.install) && access(oldLog, F_OK) == 0) {
    sys_remove(newLog);
    sys_rename(oldLog, newLog);
  }

  PrimaryLogger().Printf("Now, remove the tmpDir");
  int rv = ensure_remove_recursive(p.old, true);
  if (rv != 0) PrimaryLogger().Printf("Removing tmpDir failed, err: %d", rv);
  return RemoveRecord(p) ? UE_OK : UE_WRITE;
}

// The installation stands at its name again and is this run's from here on; it is locked
// before the record goes. A run that locked it meanwhile finds the record locked and lets go.
void LockInstall(RecoveryJournal* journal, const char* installDir) {
  if (journal->lockFd >= 0) return;
  int fd = open(installDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
    journal->lockFd = fd;
  } else if (fd >= 0) {
    close(fd);
  }
}

bool ParseRecord(const std::string& body, Identity* old, Identity* staged) {
  char tail = 0;
  return sscanf(body.c_str(), "KIV-REPLACE 1\nold %llu %llu\nnew %llu %llu\n%c", &old->device,
                &old->inode, &staged->device, &staged->inode, &tail) == 4;
}

}  // namespace

int replace_begin(RecoveryJournal* journal, const char* installDir) {
  SwapPaths p;
  if (!MakeSwapPaths(installDir, &p)) return UE_WRITE;
  Identity old;
  Identity staged;
  char stagedNow[kMaxPath];
  if (!FormatPath(stagedNow, "%s/%s", installDir, kStagedCopyName) ||
      !IdentityOf(installDir, &old) || !IdentityOf(stagedNow, &staged)) {
    PrimaryLogger().Printf("replace_begin: cannot examine %s, err: %d", installDir, errno);
    return UE_WRITE;
  }
  char line[128];
  snprintf(line, sizeof(line), "old %llu %llu\nnew %llu %llu\n", old.device, old.inode,
           staged.device, staged.inode);
  std::string text = std::string(kMagic) + line;
  seal_append(&text);

  // A record left here was dealt with by replace_recover before this run came so far.
  (void)sys_unlink(p.record);
  int fd = sys_open(p.record, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    PrimaryLogger().Printf("replace_begin: cannot create %s, err: %d", p.record, errno);
    return UE_WRITE;
  }
  // Locked before its first byte: a run that finds it while the swap goes on must wait.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  if (!WriteAll(fd, text.data(), text.size()) || sys_fsync(fd) != 0 ||
      !sync_directory(p.parent)) {
    PrimaryLogger().Printf("replace_begin: cannot write %s, err: %d", p.record, errno);
    sys_close(fd);
    (void)sys_unlink(p.record);
    return UE_WRITE;
  }
  if (journal->replaceFd >= 0) close(journal->replaceFd);
  journal->replaceFd = fd;
  return UE_OK;
}

int replace_abandon(RecoveryJournal* /*journal*/, const char* installDir) {
  SwapPaths p;
  if (!MakeSwapPaths(installDir, &p)) return UE_WRITE;
  return RemoveRecord(p) ? UE_OK : UE_WRITE;
}

int replace_complete(RecoveryJournal* /*journal*/, const char* installDir) {
  SwapPaths p;
  if (!MakeSwapPaths(installDir, &p)) return UE_WRITE;
  return Complete(p);
}

int replace_recover(RecoveryJournal* journal, const char* installDir, bool* swapCompleted) {
  if (swapCompleted) *swapCompleted = false;
  SwapPaths p;
  if (!MakeSwapPaths(installDir, &p)) return UE_OK;
  bool notRegular = false;
  FILE* file = OpenRegularFile(p.record, &notRegular);
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return UE_OK;
    PrimaryLogger().Printf("RECOVERY: cannot read the replace record %s, err: %d", p.record,
                           errno);
    return UE_RECOVERY;
  }
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0 && text.size() < 4096) {
    text.append(buffer, n);
  }
  bool readFailed = ferror(file);
  fclose(file);
  if (readFailed) {
    PrimaryLogger().Printf("RECOVERY: cannot read the replace record %s", p.record);
    return UE_RECOVERY;
  }

  size_t body = 0;
  Identity old;
  Identity staged;
  SealState seal = seal_trim_zeros(&text) ? seal_check(text, &body) : SealState::kBroken;
  // Cut short: the start of a record, without an "end" line.
  const size_t head = std::min(text.size(), sizeof(kMagic) - 1);
  if (seal == SealState::kUnsealed && text.compare(0, head, kMagic, head) == 0 &&
      text.find("\nend") == std::string::npos) {
    PrimaryLogger().Printf("RECOVERY: found an incomplete replace record; the replace request "
                           "moved nothing");
    return RemoveRecord(p) ? UE_OK : UE_RECOVERY;
  }
  if (seal != SealState::kSealed || !ParseRecord(text.substr(0, body), &old, &staged)) {
    PrimaryLogger().Printf("RECOVERY: the replace record %s is damaged; nothing is moved and "
                           "the record stays", p.record);
    return UE_RECOVERY;
  }
  PrimaryLogger().Printf("RECOVERY: found an interrupted replace request of %s", installDir);

  Identity now;
  int rv = UE_RECOVERY;
  bool completed = false;  // the staged copy is the installation now
  if (IdentityOf(p.install, &now)) {
    if (now == old) {
      PrimaryLogger().Printf("RECOVERY: it had moved nothing");
      rv = RemoveRecord(p) ? UE_OK : UE_RECOVERY;
    } else if (now == staged) {
      PrimaryLogger().Printf("RECOVERY: the staged copy is in place; completing the swap");
      rv = Complete(p) == UE_OK ? UE_OK : UE_RECOVERY;
      completed = true;
    }
  } else if (errno == ENOENT && IdentityOf(p.old, &now) && now == old) {
    if (IdentityOf(p.staged, &now) && now == staged) {
      PrimaryLogger().Printf("RECOVERY: moving the staged copy in");
      if (sys_rename(p.staged, p.install) == 0) {
        LockInstall(journal, installDir);
        rv = Complete(p) == UE_OK ? UE_OK : UE_RECOVERY;
        completed = true;
      }
    } else {
      PrimaryLogger().Printf("RECOVERY: the staged copy is gone; putting the installation back");
      if (sys_rename(p.old, p.install) == 0 && sync_directory(p.parent)) {
        LockInstall(journal, installDir);
        rv = RemoveRecord(p) ? UE_OK : UE_RECOVERY;
      }
    }
  }
  if (rv != UE_OK) {
    PrimaryLogger().Printf("RECOVERY: failed (err: %d); %s and %s are left as they are and the "
                           "record stays", errno, p.install, p.old);
    return rv;
  }
  PrimaryLogger().Printf("RECOVERY: done");
  if (swapCompleted) *swapCompleted = completed;
  return UE_OK;
}
