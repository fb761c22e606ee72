#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "archive/package_reader.h"
#include "archive/signing_key.h"
#include "archive/upk_signature.h"
#include "common/globals.h"
#include "common/path_format.h"
#include "common/raii.h"
#include "common/regular_file.h"
#include "common/result.h"
#include "common/sys.h"
#include "driver/driver.h"
#include "log/update_log.h"

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

// Copies the first `size` bytes of the file open as `inFd` (fewer when it ends sooner) to the
// start of the empty file `outFd`; neither descriptor's position moves. The kernel copies where
// it can, read and write take over where it cannot. UE_OK, or UE_READ or UE_WRITE with errno.
int CopyPrefix(int inFd, int outFd, off_t size) {
  off_t in = 0;
  off_t out = 0;
  while (in < size) {
    ssize_t n = sys_copy_file_range(inFd, &in, outFd, &out, static_cast<size_t>(size - in), 0);
    if (n > 0) continue;
    // The kernel declines between file systems (the archive's and a memory file's), and an
    // end it reports before the size is for read to confirm: the loop below goes on from here.
    if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
      break;
    return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? UE_WRITE : UE_READ;
  }
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buffer(in < size ? new (std::nothrow) char[kChunk] : nullptr);
  if (in < size && !buffer) {
    errno = ENOMEM;
    return UE_WRITE;
  }
  while (in < size) {
    ssize_t got = sys_pread(inFd, buffer.get(), std::min<off_t>(kChunk, size - in), in);
    if (got < 0) return UE_READ;
    if (got == 0) return UE_OK;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = sys_pwrite(outFd, buffer.get() + done, static_cast<size_t>(got - done), out);
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        return UE_WRITE;
      }
      done += put;
      out += put;
    }
    in += got;
  }
  return UE_OK;
}

// A new empty file that has no name and that only this process holds: a memory file for an
// archive of up to `inMemoryLimit` bytes, else a file in `workingDir` that can never be
// given a name (O_TMPFILE with O_EXCL); either kind when the other cannot be made. The
// descriptor, or -1 with errno; *inMemory tells which kind it is.
int NewPrivateFile(off_t size, off_t inMemoryLimit, const char* workingDir, bool* inMemory) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    *inMemory = (size <= inMemoryLimit) == (attempt == 0);
    int fd = *inMemory ? memfd_create("update.upk", MFD_CLOEXEC | MFD_ALLOW_SEALING)
                       : sys_open(workingDir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace

bool TrustedKeysPath(char (&path)[kMaxPath]) {
  // The program's own file as the kernel ran it, not argv[0]: whoever starts the applier
  // chooses argv[0], and a relative one would name a file in whatever directory it runs in.
  char program[kMaxPath];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(program)) {
    // Without knowing where the program lies there is no telling whether it has a keys file.
    PrimaryLogger().Printf("LoadTrustedKeys: cannot locate the program, err: %d", errno);
    return false;
  }
  program[n] = '\0';
  // A file deleted or renamed over since the start is named "<path> (deleted)", and the path
  // without the suffix (if anything is there) names another file whose keys file is not ours:
  // the path counts only while it still leads to the very file that runs.
  const size_t suffix = sizeof(kDeletedSuffix) - 1;
  const bool deleted =
      static_cast<size_t>(n) >= suffix && strcmp(program + n - suffix, kDeletedSuffix) == 0;
  struct stat running;
  struct stat named;
  if (deleted || stat("/proc/self/exe", &running) != 0 || lstat(program, &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
    if (deleted) program[n - suffix] = '\0';
    PrimaryLogger().Printf("LoadTrustedKeys: the program file %s was deleted or replaced after it "
                           "started; which keys it trusts cannot be told", program);
    return false;
  }
  if (FormatPath(path, "%s.keys", program)) return true;
  PrimaryLogger().Printf("LoadTrustedKeys: path too long: %s.keys", program);
  return false;
}

void ResolveTrustedKeysPath(UpdateRun* run) {
  if (run->trustedKeysPath[0] || run->keysPathFailed) return;
  run->keysPathFailed = !TrustedKeysPath(run->trustedKeysPath);
  if (run->keysPathFailed) run->trustedKeysPath[0] = '\0';
}

int LoadTrustedKeys(TrustedKeys* trusted, UpdateRun* run) {
  trusted->required = false;
  trusted->count = 0;
  char path[kMaxPath];
  if (run->keysPathFailed) return UE_TRUSTED_KEYS;
  if (run->trustedKeysPath[0]) {
    memcpy(path, run->trustedKeysPath, sizeof(path));
  } else if (!TrustedKeysPath(path)) {
    return UE_TRUSTED_KEYS;
  }
  // Only nothing at all under the name means "no keys file": a link, even one to nothing, or
  // a name that cannot be examined is a keys file that fails to load.
  struct stat named;
  if (lstat(path, &named) != 0 && errno == ENOENT) return UE_OK;
  trusted->required = true;
  // Opened once, examined and read through the same descriptor; never blocks on a FIFO.
  bool notRegular = false;
  UniqueFile file(OpenRegularFile(path, &notRegular));
  if (!file) {
    char target[kMaxPath];
    ssize_t n = 0;
    if (notRegular) {
      PrimaryLogger().Printf("LoadTrustedKeys: the trusted keys file %s is not a regular file",
                             path);
      run->NoteFailure(path, "not a regular file");
    } else if (errno == ENOENT && (n = readlink(path, target, sizeof(target) - 1)) > 0) {
      target[n] = '\0';
      PrimaryLogger().Printf("LoadTrustedKeys: the trusted keys file %s is a symbolic link to "
                             "nothing (%s)", path, target);
      run->NoteFailure(path, "a symbolic link to nothing");
    } else {
      run->NoteFailure(path, strerror(errno));
      PrimaryLogger().Printf("LoadTrustedKeys: cannot read the trusted keys file %s, err: %d",
                             path, errno);
    }
    return UE_TRUSTED_KEYS;
  }
  // Whoever may rewrite the keys decides what the updater installs: only the program's owner
  // or root may own the file, and nobody else may write it.
  struct stat keysStat;
  struct stat programStat;
  if (fstat(sys_fileno(file.get()), &keysStat) != 0 || stat("/proc/self/exe", &programStat) != 0) {
    run->NoteFailure(path, strerror(errno));
    PrimaryLogger().Printf("LoadTrustedKeys: cannot examine the trusted keys file %s, err: %d",
                           path, errno);
    return UE_TRUSTED_KEYS;
  }
  if ((keysStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    PrimaryLogger().Printf("LoadTrustedKeys: the trusted keys file %s may be written by other "
                           "users (mode %03o)", path, keysStat.st_mode & 0777);
    char reason[64];
    snprintf(reason, sizeof(reason), "mode %03o: others may write it", keysStat.st_mode & 0777);
    run->NoteFailure(path, reason);
    return UE_TRUSTED_KEYS;
  }
  if (keysStat.st_uid != 0 && keysStat.st_uid != programStat.st_uid) {
    PrimaryLogger().Printf("LoadTrustedKeys: the trusted keys file %s belongs to user %u, "
                           "neither root nor the owner of the program", path,
                           static_cast<unsigned>(keysStat.st_uid));
    char reason[64];
    snprintf(reason, sizeof(reason), "owned by user %u, neither root nor the program's owner",
             static_cast<unsigned>(keysStat.st_uid));
    run->NoteFailure(path, reason);
    return UE_TRUSTED_KEYS;
  }
  int rv = read_public_keys_fd(sys_fileno(file.get()), trusted->keys, kMaxTrustedKeys,
                               &trusted->count);
  if (rv == UE_READ) {
    run->NoteFailure(path, strerror(errno));
    PrimaryLogger().Printf("LoadTrustedKeys: cannot read the trusted keys file %s, err: %d", path,
                           errno);
    return UE_TRUSTED_KEYS;
  }
  if (rv != UE_OK) {
    PrimaryLogger().Printf("LoadTrustedKeys: no valid key in the trusted keys file %s", path);
    run->NoteFailure(path, "holds no valid key, or a line that is no key");
    return UE_TRUSTED_KEYS;
  }
  PrimaryLogger().Printf("TRUSTED KEYS %s (%zu)", path, trusted->count);
  return UE_OK;
}

int VerifyArchiveSignature(int archiveFd, const TrustedKeys& trusted) {
  UpkSignatureCheck check = upk_check_signatures(archiveFd, trusted.keys, trusted.count);
  char id[kKeyIdTextSize];
  format_key_id(check.key_id, id);
  switch (check.status) {
    case UE_OK:
      PrimaryLogger().Printf("SIGNATURE verified, key %s", id);
      return UE_OK;
    case UE_SIG_UNKNOWN_KEY:
      PrimaryLogger().Printf("VerifyArchiveSignature: signed by an unknown key %s", id);
      break;
    case UE_READ:
      PrimaryLogger().Printf("VerifyArchiveSignature: the archive cannot be read, err: %d",
                             errno);
      break;
    default:
      PrimaryLogger().Printf("VerifyArchiveSignature: %s", ResultText(check.status));
      break;
  }
  return UE_SIGNATURE;
}

int VerifyArchiveCopy(PackageReader* package, const char* workingDir, const TrustedKeys& trusted,
                      off_t inMemoryLimit) {
  const int archiveFd = sys_fileno(package->archive->stream);
  struct stat st;
  if (fstat(archiveFd, &st) != 0) {
    PrimaryLogger().Printf("VerifyArchiveCopy: cannot examine the archive, err: %d", errno);
    return UE_READ;
  }
  bool inMemory = false;
  int copyFd = NewPrivateFile(st.st_size, inMemoryLimit, workingDir, &inMemory);
  if (copyFd < 0) {
    PrimaryLogger().Printf("VerifyArchiveCopy: cannot make a private copy of the archive "
                           "(%lld bytes) in memory or in %s, err: %d",
                           static_cast<long long>(st.st_size), workingDir, errno);
    return UE_WRITE;
  }
  int rv = CopyPrefix(archiveFd, copyFd, st.st_size);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("VerifyArchiveCopy: cannot %s the archive's private copy %s, err: %d",
                           rv == UE_READ ? "read the archive for" : "write",
                           inMemory ? "in memory" : "in the working directory", errno);
    sys_close(copyFd);
    return rv;
  }
  // Sealed, the memory file cannot change any more, not even through this process; unsealed
  // it is still reachable by this process alone.
  if (inMemory) {
    (void)fcntl(copyFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  }
  PrimaryLogger().Printf("ARCHIVE COPY %lld bytes %s", static_cast<long long>(st.st_size),
                         inMemory ? "in memory" : "in the working directory");
  // The archive itself is closed: the signature is checked over the copy and every entry is
  // extracted from it.
  rv = package->OpenDescriptor(copyFd);
  if (rv != UE_OK) {
    PrimaryLogger().Printf("VerifyArchiveCopy: cannot open the archive's private copy, err: %d",
                           errno);
    return rv;
  }
  return VerifyArchiveSignature(sys_fileno(package->archive->stream), trusted);
}
