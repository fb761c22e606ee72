#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

bool TrustedKeysPath(char (&path)[kMaxPath]) {
  // The program's own file as the kernel ran it, not argv[0]: whoever starts the applier
  // chooses argv[0], and a relative one would name a file in whatever directory it runs in.
  char program[kMaxPath];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(program)) return false;
  program[n] = '\0';
  return FormatPath(path, "%s.keys", program);
}

int LoadTrustedKeys(TrustedKeys* trusted, UpdateRun* run) {
  trusted->required = false;
  trusted->count = 0;
  char path[kMaxPath];
  if (!TrustedKeysPath(path)) {
    // Without knowing where the program lies there is no telling whether it has a keys file.
    PrimaryLogger().Printf("LoadTrustedKeys: cannot locate the program, err: %d", errno);
    return UE_TRUSTED_KEYS;
  }
  // Opened once, examined and read through the same descriptor; never blocks on a FIFO.
  bool notRegular = false;
  UniqueFile file(OpenRegularFile(path, &notRegular));
  if (!file && errno == ENOENT && !notRegular) return UE_OK;
  trusted->required = true;
  if (!file) {
    if (notRegular) {
      PrimaryLogger().Printf("LoadTrustedKeys: the trusted keys file %s is not a regular file",
                             path);
      run->NoteFailure(path, "not a regular file");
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
