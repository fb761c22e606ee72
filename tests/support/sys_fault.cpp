/*
 * Swaps the program's table of system calls for wrappers that count calls, fail chosen ones with a
 * given errno and, on request, record those that change files or sync them. Creating a SysFault
 * allocates the shared State and installs the table. A wrapper asks Decide whether a rule applies,
 * makes the real call if none does, and may append a SysRecord. The wrappers reach the state
 * through gState and lock its mutex for each access, so the SysFault must outlive the calls made
 * through its table.
 */
#include "sys_fault.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace testing_support {

namespace {

// Fails call number `nth` of `kind`, counted from 1 since the SysFault was created; a persistent
// rule also fails the calls after it.
struct Rule {
  SysKind kind;
  uint64_t nth;
  int error;
  bool persistent;
};

struct State {
  std::mutex mutex;
  uint64_t counts[kSysKindCount] = {};
  uint64_t injected[kSysKindCount] = {};
  std::vector<Rule> rules;
  bool recording = false;
  std::vector<SysRecord> records;
};

// The installed table's state: set before the table is installed, cleared after it is removed.
State* gState = nullptr;

// The wrappers call through this table, as going through the installed one would lead back into
// them.
const SysCalls& Real() { return SysRealCalls(); }

// Counts the call and tells the errno a rule fails it with, or 0.
int Decide(SysKind kind) {
  std::lock_guard<std::mutex> lock(gState->mutex);
  // Calls that a rule fails are counted too. With nth 3, a plain rule fails call 3 alone, a
  // persistent one calls 3, 4, 5 and so on.
  uint64_t n = ++gState->counts[kind];
  for (const Rule& rule : gState->rules) {
    if (rule.kind == kind && (n == rule.nth || (rule.persistent && n > rule.nth))) {
      gState->injected[kind]++;
      // The first matching rule in the order added decides. Since 0 means "make the call", a rule
      // needs a nonzero error.
      return rule.error;
    }
  }
  return 0;
}

bool Recording() {
  std::lock_guard<std::mutex> lock(gState->mutex);
  return gState->recording;
}

// The path a descriptor stands for, or the working directory for AT_FDCWD.
std::string FdPath(int fd) {
  char buffer[4096];
  if (fd == AT_FDCWD) return getcwd(buffer, sizeof(buffer)) ? buffer : "";
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buffer, sizeof(buffer));
  // readlink adds no terminating null, so the length has to come from n.
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// `path` as an *at call with `dirFd` takes it.
std::string AtPath(int dirFd, const char* path) {
  if (path[0] == '/') return path;
  return FdPath(dirFd) + "/" + path;
}

// Where a write through `fd` without an offset of its own lands.
int64_t WritePosition(int fd) {
  int flags = fcntl(fd, F_GETFL);
  struct stat st;
  // With O_APPEND the kernel writes at the end of the file whatever the current position, so the
  // size is the answer. Where there is no position, as on a pipe, lseek gives -1.
  if (flags != -1 && (flags & O_APPEND)) return fstat(fd, &st) == 0 ? st.st_size : -1;
  return lseek(fd, 0, SEEK_CUR);
}

SysRecord NewRecord(SysKind kind, const char* call, std::string path = {}) {
  SysRecord r;
  r.kind = kind;
  r.call = call;
  r.path = std::move(path);
  return r;
}

// One call's outcome. errno ends as the call alone would leave it: the call's error when it
// failed, untouched when it succeeded, whatever the recording around it did.
struct Outcome {
  int entryErrno = errno;
  bool injected = false;
  int error = 0;  // errno after a failure, 0 after a success
  ~Outcome() { errno = error != 0 ? error : entryErrno; }
};

// Completes `record` with the outcome and keeps it.
void Keep(SysRecord record, int64_t result, int error, bool injected) {
  record.result = result;
  record.error = error;
  record.injected = injected;
  // Records are kept in the order in which calls finish; with several threads that can differ from
  // the order in which they began.
  std::lock_guard<std::mutex> lock(gState->mutex);
  gState->records.push_back(std::move(record));
}
void Keep(SysRecord record, int64_t result, const Outcome& outcome) {
  Keep(std::move(record), result, outcome.error, outcome.injected);
}

// Runs `call` unless a rule fails this call of `kind`: then -1 with the rule's errno.
template <typename Call>
auto Run(SysKind kind, Outcome* outcome, Call call) -> decltype(call()) {
  int err = Decide(kind);
  outcome->injected = err != 0;
  decltype(call()) result = -1;
  if (err == 0) {
    result = call();
    // errno is read straight after the call, before the recording steps can overwrite it.
    if (result < 0) err = errno;
  }
  outcome->error = result < 0 ? err : 0;
  return result;
}

int FaultOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  Outcome o;
  int fd = Run(kSysOpen, &o, [&] { return Real().openat(dirFd, path, flags, mode); });
  // Opens that neither create nor truncate are counted but not recorded. On success the path comes
  // from the new descriptor, so it is the resolved one; after a failure it is put together from
  // the arguments.
  if ((flags & (O_CREAT | O_TRUNC)) && Recording()) {
    SysRecord r = NewRecord(kSysOpen, "openat", fd >= 0 ? FdPath(fd) : AtPath(dirFd, path));
    r.flags = flags;
    r.mode = mode;
    Keep(std::move(r), fd, o);
  }
  return fd;
}

int FaultClose(int fd) {
  int err = Decide(kSysClose);
  // The descriptor is really closed even when a rule fails the call, so an injected error does not
  // leak it. errno is set afterwards because the real close may change it.
  int rv = Real().close(fd);
  if (err == 0) return rv;
  errno = err;
  return -1;
}

// read and pread share the kSysRead count, so a rule's nth runs across both. Neither is recorded.
ssize_t FaultRead(int fd, void* buffer, size_t count) {
  Outcome o;
  return Run(kSysRead, &o, [&] { return Real().read(fd, buffer, count); });
}

ssize_t FaultPread(int fd, void* buffer, size_t count, off_t offset) {
  Outcome o;
  return Run(kSysRead, &o, [&] { return Real().pread(fd, buffer, count, offset); });
}

// write and pwrite: `offset` is -1 for the descriptor's own position.
template <typename Call>
ssize_t Write(const char* name, int fd, const void* buffer, size_t count, int64_t offset,
              Call call) {
  Outcome o;
  // Asked once and remembered, so switching recording on or off during the call cannot leave a
  // half-filled record.
  bool recording = Recording();
  SysRecord r = NewRecord(kSysWrite, name);
  if (recording) {
    r.path = FdPath(fd);
    // Taken before the call, because a successful write moves the position.
    r.offset = offset >= 0 ? offset : WritePosition(fd);
  }
  ssize_t n = Run(kSysWrite, &o, call);
  if (recording) {
    // A write of 100 bytes that takes 60 is recorded with length 60 and those 60 bytes; a failed
    // one with length 100 and no data.
    r.length = n >= 0 ? static_cast<uint64_t>(n) : count;
    if (n > 0) r.data.assign(static_cast<const char*>(buffer), static_cast<size_t>(n));
    Keep(std::move(r), n, o);
  }
  return n;
}

ssize_t FaultWrite(int fd, const void* buffer, size_t count) {
  return Write("write", fd, buffer, count, -1, [&] { return Real().write(fd, buffer, count); });
}

ssize_t FaultPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return Write("pwrite", fd, buffer, count, offset,
               [&] { return Real().pwrite(fd, buffer, count, offset); });
}

// A call on one descriptor: the syncs, ftruncate and fchmod.
template <typename Call>
int OnFd(SysKind kind, const char* name, int fd, int64_t offset, mode_t mode, Call call) {
  Outcome o;
  int rv = Run(kind, &o, call);
  if (Recording()) {
    SysRecord r = NewRecord(kind, name, FdPath(fd));
    r.offset = offset;
    r.mode = mode;
    Keep(std::move(r), rv, o);
  }
  return rv;
}

int FaultFsync(int fd) {
  return OnFd(kSysSync, "fsync", fd, -1, 0, [&] { return Real().fsync(fd); });
}
int FaultFdatasync(int fd) {
  return OnFd(kSysSync, "fdatasync", fd, -1, 0, [&] { return Real().fdatasync(fd); });
}
int FaultSyncfs(int fd) {
  return OnFd(kSysSync, "syncfs", fd, -1, 0, [&] { return Real().syncfs(fd); });
}
int FaultFtruncate(int fd, off_t length) {
  // The new file length travels in the record's offset field; the other calls made through OnFd
  // pass -1 there.
  return OnFd(kSysResize, "ftruncate", fd, length, 0, [&] { return Real().ftruncate(fd, length); });
}
int FaultFchmod(int fd, mode_t mode) {
  return OnFd(kSysChmod, "fchmod", fd, -1, mode, [&] { return Real().fchmod(fd, mode); });
}

int FaultFallocate(int fd, off_t offset, off_t length) {
  // posix_fallocate answers with an error number and leaves errno alone.
  Outcome o;
  int err = Decide(kSysResize);
  int rv = err != 0 ? err : Real().fallocate(fd, offset, length);
  if (Recording()) {
    SysRecord r = NewRecord(kSysResize, "fallocate", FdPath(fd));
    r.offset = offset;
    r.length = static_cast<uint64_t>(length);
    // The error number is both result and error here: 0 and 0 on success, ENOSPC twice when a rule
    // injects ENOSPC. The Outcome is left as constructed, so its destructor just restores the
    // caller's errno.
    Keep(std::move(r), rv, rv, err != 0);
  }
  return rv;
}

// The calls that take two names: renameat, linkat.
template <typename Call>
int TwoNames(SysKind kind, const char* name, int oldDirFd, const char* oldPath, int newDirFd,
             const char* newPath, int flags, Call call) {
  Outcome o;
  bool recording = Recording();
  SysRecord r = NewRecord(kind, name);
  if (recording) {
    // Resolved before the call: afterwards a renamed old name is gone.
    r.path = AtPath(oldDirFd, oldPath);
    r.path2 = AtPath(newDirFd, newPath);
    r.flags = flags;
  }
  int rv = Run(kind, &o, call);
  if (recording) Keep(std::move(r), rv, o);
  return rv;
}

int FaultRenameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  return TwoNames(kSysRename, "renameat", oldDirFd, oldPath, newDirFd, newPath, 0,
                  [&] { return Real().renameat(oldDirFd, oldPath, newDirFd, newPath); });
}

int FaultLinkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) {
  return TwoNames(kSysLink, "linkat", oldDirFd, oldPath, newDirFd, newPath, flags,
                  [&] { return Real().linkat(oldDirFd, oldPath, newDirFd, newPath, flags); });
}

// The calls that take one name in a directory: unlinkat, mkdirat, symlinkat, fchmodat.
template <typename Call>
int AtName(SysKind kind, const char* name, int dirFd, const char* path, SysRecord r, Call call) {
  Outcome o;
  bool recording = Recording();
  if (recording) {
    r.kind = kind;
    r.call = name;
    r.path = AtPath(dirFd, path);
  }
  int rv = Run(kind, &o, call);
  if (recording) Keep(std::move(r), rv, o);
  return rv;
}

int FaultUnlinkat(int dirFd, const char* path, int flags) {
  SysRecord r{};
  r.flags = flags;
  // Removing a directory counts as its own kind, so a rule for kSysUnlink does not touch it.
  return AtName((flags & AT_REMOVEDIR) ? kSysRmdir : kSysUnlink, "unlinkat", dirFd, path, r,
                [&] { return Real().unlinkat(dirFd, path, flags); });
}

int FaultMkdirat(int dirFd, const char* path, mode_t mode) {
  SysRecord r{};
  r.mode = mode;
  return AtName(kSysMkdir, "mkdirat", dirFd, path, r,
                [&] { return Real().mkdirat(dirFd, path, mode); });
}

int FaultSymlinkat(const char* target, int dirFd, const char* path) {
  SysRecord r{};
  // The target is kept as given, not resolved against dirFd, since a link stores its text
  // unchanged.
  r.path2 = target;
  return AtName(kSysSymlink, "symlinkat", dirFd, path, r,
                [&] { return Real().symlinkat(target, dirFd, path); });
}

int FaultFchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  SysRecord r{};
  r.mode = mode;
  r.flags = flags;
  return AtName(kSysChmod, "fchmodat", dirFd, path, r,
                [&] { return Real().fchmodat(dirFd, path, mode, flags); });
}

int FaultFchown(int fd, uid_t owner, gid_t group) {
  // Ownership changes share the kSysChmod count with the mode changes; the call name tells them
  // apart in the records, which do not hold owner or group.
  return OnFd(kSysChmod, "fchown", fd, -1, 0, [&] { return Real().fchown(fd, owner, group); });
}

int FaultFchownat(int dirFd, const char* path, uid_t owner, gid_t group, int flags) {
  SysRecord r{};
  r.flags = flags;
  return AtName(kSysChmod, "fchownat", dirFd, path, r,
                [&] { return Real().fchownat(dirFd, path, owner, group, flags); });
}

ssize_t FaultCopyFileRange(int inFd, off_t* inOffset, int outFd, off_t* outOffset, size_t count,
                           unsigned flags) {
  Outcome o;
  bool recording = Recording();
  SysRecord r = NewRecord(kSysCopyRange, "copy_file_range");
  if (recording) {
    // path is the destination and path2 the source, so path names the file being changed, as in
    // the write records.
    r.path = FdPath(outFd);
    r.path2 = FdPath(inFd);
    // Read before the call, since the kernel advances *outOffset by the bytes copied.
    r.offset = outOffset ? *outOffset : WritePosition(outFd);
  }
  ssize_t n = Run(kSysCopyRange, &o, [&] {
    return Real().copy_file_range(inFd, inOffset, outFd, outOffset, count, flags);
  });
  if (recording) {
    r.length = n >= 0 ? static_cast<uint64_t>(n) : count;
    if (n > 0 && r.offset >= 0) {
      // The kernel moved the bytes without showing them: read back what landed, through a
      // descriptor of its own since the writer's may be write-only.
      char self[64];
      snprintf(self, sizeof(self), "/proc/self/fd/%d", outFd);
      // Opening the /proc link gives a separate open file with its own position, so outFd's is not
      // disturbed. These direct calls bypass the wrappers and so are neither counted nor failed by
      // a rule.
      int readFd = open(self, O_RDONLY | O_CLOEXEC);
      r.data.resize(static_cast<size_t>(n));
      ssize_t got = readFd >= 0 ? pread(readFd, r.data.data(), r.data.size(), r.offset) : -1;
      // If the file cannot be reopened or read, data ends up empty while length still tells what
      // was copied.
      r.data.resize(got > 0 ? static_cast<size_t>(got) : 0);
      if (readFd >= 0) close(readFd);
    }
    Keep(std::move(r), n, o);
  }
  return n;
}

// Filled by position, so the order must match the fields of SysCalls. Swapping two entries of the
// same signature, such as FaultFsync and FaultFdatasync, would still compile.
const SysCalls kFaultCalls = {
    FaultOpenat,    FaultClose,    FaultRead,          FaultPread,    FaultWrite,
    FaultPwrite,    FaultFsync,    FaultFdatasync,     FaultSyncfs,   FaultFtruncate,
    FaultFallocate, FaultRenameat, FaultUnlinkat,      FaultMkdirat,  FaultSymlinkat,
    FaultFchmodat,  FaultFchmod,   FaultCopyFileRange, FaultFchownat, FaultFchown,
    FaultLinkat,
};

}  // namespace

const char* SysKindName(SysKind kind) {
  // Indexed by SysKind, so the names must follow its order; a kind without a name here would yield
  // a null pointer.
  static const char* const kNames[kSysKindCount] = {
      "open",   "close", "read",  "write",   "sync",  "resize",     "rename",
      "unlink", "rmdir", "mkdir", "symlink", "chmod", "copy_range", "link",
  };
  return kind >= 0 && kind < kSysKindCount ? kNames[kind] : "?";
}

SysFault::SysFault() {
  // There is one global state, so two fault tables cannot be active at the same time.
  if (gState) {
    fprintf(stderr, "SysFault: a fault table is installed already\n");
    abort();
  }
  gState = new State;
  SysInstall(&kFaultCalls);
}

SysFault::~SysFault() {
  // The mutex does not protect the gState pointer itself, so no other thread may be inside a
  // wrapper when the state is deleted.
  SysInstall(nullptr);
  delete gState;
  gState = nullptr;
}

// Rules add up until ClearRules. As nth counts from the start, failing the next call of a kind
// takes Count(kind) + 1: after 5 writes, pass 6.
void SysFault::Fail(SysKind kind, uint64_t nth, int error, bool persistent) {
  std::lock_guard<std::mutex> lock(gState->mutex);
  gState->rules.push_back({kind, nth, error, persistent});
}

// The counts go on from where they were, so a rule added later still has to allow for the earlier
// calls.
void SysFault::ClearRules() {
  std::lock_guard<std::mutex> lock(gState->mutex);
  gState->rules.clear();
}

uint64_t SysFault::Count(SysKind kind) const {
  std::lock_guard<std::mutex> lock(gState->mutex);
  return gState->counts[kind];
}

uint64_t SysFault::Injected(SysKind kind) const {
  std::lock_guard<std::mutex> lock(gState->mutex);
  return gState->injected[kind];
}

// Switching off keeps the records made so far, and switching on again appends to them.
void SysFault::Record(bool on) {
  std::lock_guard<std::mutex> lock(gState->mutex);
  gState->recording = on;
}

// Returns a copy made under the lock, so later calls do not change what the caller holds.
std::vector<SysRecord> SysFault::Records() const {
  std::lock_guard<std::mutex> lock(gState->mutex);
  return gState->records;
}

}  // namespace testing_support
