/*
 * Sends file-system calls through a replaceable table of function pointers. Each sys_* function
 * looks up the current table at the moment of the call and forwards its arguments; path-only forms
 * pass AT_FDCWD, so a table needs one entry for both forms. Streams made while a replacement is
 * installed are custom stdio streams whose callbacks go back through the table, and a locked map
 * remembers their descriptors. A table must be installed before such streams are opened, because
 * one made with the real calls stays an ordinary stream.
 */
#include "common/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// With AT_FDCWD the real table makes the plain call (rename, unlink, rmdir, mkdir, symlink,
// chmod): the program makes exactly the system calls it made before there was a table, which
// is what a tracer watching it by call name sees.
int RealOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}
// posix_fallocate returns the error number itself and does not set errno. A caller must test for a
// nonzero result, not for -1.
int RealFallocate(int fd, off_t offset, off_t length) {
  return ::posix_fallocate(fd, offset, length);
}
// Both ends must be relative to the current directory for the plain call; with one real
// descriptor, renameat is needed to honour it.
int RealRenameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  if (oldDirFd == AT_FDCWD && newDirFd == AT_FDCWD) return ::rename(oldPath, newPath);
  return ::renameat(oldDirFd, oldPath, newDirFd, newPath);
}
// The two plain calls cover exactly flags 0 and AT_REMOVEDIR. Other flags go on to unlinkat, so
// the kernel judges them instead of their being dropped here.
int RealUnlinkat(int dirFd, const char* path, int flags) {
  if (dirFd == AT_FDCWD && flags == 0) return ::unlink(path);
  if (dirFd == AT_FDCWD && flags == AT_REMOVEDIR) return ::rmdir(path);
  return ::unlinkat(dirFd, path, flags);
}
int RealMkdirat(int dirFd, const char* path, mode_t mode) {
  if (dirFd == AT_FDCWD) return ::mkdir(path, mode);
  return ::mkdirat(dirFd, path, mode);
}
int RealSymlinkat(const char* target, int dirFd, const char* path) {
  if (dirFd == AT_FDCWD) return ::symlink(target, path);
  return ::symlinkat(target, dirFd, path);
}
// chmod has no flags argument and follows symbolic links, so it can stand in only when flags is 0.
int RealFchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  if (dirFd == AT_FDCWD && flags == 0) return ::chmod(path, mode);
  return ::fchmodat(dirFd, path, mode, flags);
}
int RealLinkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) {
  if (oldDirFd == AT_FDCWD && newDirFd == AT_FDCWD && flags == 0) return ::link(oldPath, newPath);
  return ::linkat(oldDirFd, oldPath, newDirFd, newPath, flags);
}
ssize_t RealCopyFileRange(int inFd, off_t* inOffset, int outFd, off_t* outOffset, size_t count,
                          unsigned flags) {
  return ::copy_file_range(inFd, inOffset, outFd, outOffset, count, flags);
}

// The initialisers are matched to the members of SysCalls by position. Several neighbours share a
// signature, such as fsync, fdatasync and syncfs, so swapping two of them would compile and
// quietly make the wrong call. A new member needs its entry at the same place.
const SysCalls kReal = {
    RealOpenat,   ::close,     ::read,        ::pread,      ::write,       ::pwrite,
    ::fsync,      ::fdatasync, ::syncfs,      ::ftruncate,  RealFallocate, RealRenameat,
    RealUnlinkat, RealMkdirat, RealSymlinkat, RealFchmodat, ::fchmod,      RealCopyFileRange,
    ::fchownat,   ::fchown,    RealLinkat,
};

// Never null: SysInstall turns null into &kReal, so Calls can dereference it unchecked. Relaxed
// order keeps the pointer itself whole but does not publish the contents of a table to other
// threads.
std::atomic<const SysCalls*> gCalls{&kReal};

const SysCalls& Calls() { return *gCalls.load(std::memory_order_relaxed); }

// A stream whose traffic goes through the installed table. fileno cannot see the descriptor
// of such a stream, so each one is listed here until it is closed.
struct TableStream {
  int fd;
  FILE* stream;
};

// This mutex guards the map below. Both are function-local statics, created at first use, so they
// do not depend on the order in which files are initialised.
std::mutex& TableStreamsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<FILE*, int>& TableStreams() {
  static std::unordered_map<FILE*, int> streams;
  return streams;
}

int CookieFd(void* cookie) { return static_cast<TableStream*>(cookie)->fd; }

ssize_t CookieRead(void* cookie, char* buffer, size_t size) {
  return Calls().read(CookieFd(cookie), buffer, size);
}
// Writes the whole buffer, going on after partial writes and signals. If 4096 bytes are asked for
// and the table writes 1000 and then fails with ENOSPC, the result is 1000 and errno stays ENOSPC.
ssize_t CookieWrite(void* cookie, const char* buffer, size_t size) {
  int fd = CookieFd(cookie);
  size_t done = 0;
  while (done < size) {
    ssize_t n = Calls().write(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A short count, 0 included, is stdio's sign of an error (errno tells which). Never -1:
    // stdio keeps the result in a size_t, and -1 would make it copy far past its buffer.
    if (n <= 0) return static_cast<ssize_t>(done);
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}
// The table has no entry for seeking, so this calls the system directly. stdio expects the
// resulting position in *offset and 0 as the result, not the position as lseek returns it.
int CookieSeek(void* cookie, off64_t* offset, int whence) {
  off64_t at = lseek64(CookieFd(cookie), *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}
// Called by fclose. The descriptor is copied out first because the record is freed before the
// close, and the result of the table's close becomes part of that of fclose.
int CookieClose(void* cookie) {
  auto* table = static_cast<TableStream*>(cookie);
  int fd = table->fd;
  {
    // The entry has to go before the stream's memory is released: a later stream could get the
    // same address, and sys_fileno would find the old descriptor. The lock ends before the table's
    // close runs.
    std::lock_guard<std::mutex> lock(TableStreamsMutex());
    TableStreams().erase(table->stream);
  }
  delete table;
  return Calls().close(fd);
}

}  // namespace

const SysCalls& SysRealCalls() { return kReal; }

void SysInstall(const SysCalls* calls) {
  gCalls.store(calls ? calls : &kReal, std::memory_order_relaxed);
}

// Compares addresses, not contents: an unchanged copy of the real table counts as a replacement.
bool SysReplaced() { return gCalls.load(std::memory_order_relaxed) != &kReal; }

int sys_open(const char* path, int flags, mode_t mode) {
  return Calls().openat(AT_FDCWD, path, flags, mode);
}
int sys_openat(int dirFd, const char* path, int flags, mode_t mode) {
  return Calls().openat(dirFd, path, flags, mode);
}
int sys_close(int fd) { return Calls().close(fd); }
ssize_t sys_read(int fd, void* buffer, size_t count) { return Calls().read(fd, buffer, count); }
ssize_t sys_pread(int fd, void* buffer, size_t count, off_t offset) {
  return Calls().pread(fd, buffer, count, offset);
}
ssize_t sys_write(int fd, const void* buffer, size_t count) {
  return Calls().write(fd, buffer, count);
}
ssize_t sys_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return Calls().pwrite(fd, buffer, count, offset);
}
int sys_fsync(int fd) { return Calls().fsync(fd); }
int sys_fdatasync(int fd) { return Calls().fdatasync(fd); }
int sys_syncfs(int fd) { return Calls().syncfs(fd); }
int sys_ftruncate(int fd, off_t length) { return Calls().ftruncate(fd, length); }
int sys_fallocate(int fd, off_t offset, off_t length) {
  return Calls().fallocate(fd, offset, length);
}
// With the real table, RealRenameat turns this back into a plain rename; a replacement sees it as
// renameat with AT_FDCWD twice.
int sys_rename(const char* oldPath, const char* newPath) {
  return Calls().renameat(AT_FDCWD, oldPath, AT_FDCWD, newPath);
}
int sys_renameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  return Calls().renameat(oldDirFd, oldPath, newDirFd, newPath);
}
int sys_unlink(const char* path) { return Calls().unlinkat(AT_FDCWD, path, 0); }
int sys_unlinkat(int dirFd, const char* path, int flags) {
  return Calls().unlinkat(dirFd, path, flags);
}
int sys_rmdir(const char* path) { return Calls().unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }
int sys_remove(const char* path) {
  // As the C library's remove: the common case, a file, takes one call.
  if (sys_unlink(path) == 0) return 0;
  // Linux reports EISDIR when unlink meets a directory. Any other error is final and keeps its
  // errno; trying rmdir after it would overwrite the cause.
  if (errno != EISDIR) return -1;
  return sys_rmdir(path);
}
int sys_mkdir(const char* path, mode_t mode) { return Calls().mkdirat(AT_FDCWD, path, mode); }
int sys_mkdirat(int dirFd, const char* path, mode_t mode) {
  return Calls().mkdirat(dirFd, path, mode);
}
int sys_symlink(const char* target, const char* path) {
  return Calls().symlinkat(target, AT_FDCWD, path);
}
int sys_symlinkat(const char* target, int dirFd, const char* path) {
  return Calls().symlinkat(target, dirFd, path);
}
int sys_chmod(const char* path, mode_t mode) {
  return Calls().fchmodat(AT_FDCWD, path, mode, 0);
}
int sys_fchmod(int fd, mode_t mode) { return Calls().fchmod(fd, mode); }
int sys_fchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  return Calls().fchmodat(dirFd, path, mode, flags);
}
int sys_fchown(int fd, uid_t owner, gid_t group) { return Calls().fchown(fd, owner, group); }
int sys_fchownat(int dirFd, const char* path, uid_t owner, gid_t group, int flags) {
  return Calls().fchownat(dirFd, path, owner, group, flags);
}
int sys_linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) {
  return Calls().linkat(oldDirFd, oldPath, newDirFd, newPath, flags);
}
ssize_t sys_copy_file_range(int inFd, off_t* inOffset, int outFd, off_t* outOffset,
                            size_t count, unsigned flags) {
  return Calls().copy_file_range(inFd, inOffset, outFd, outOffset, count, flags);
}

FILE* sys_fdopen(int fd, const char* mode) {
  if (!SysReplaced()) return fdopen(fd, mode);
  // The record lives as long as the stream: CookieClose frees it, or the failure path below when
  // no stream came about.
  auto* table = new (std::nothrow) TableStream{fd, nullptr};
  if (!table) {
    errno = ENOMEM;
    return nullptr;
  }
  cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE* stream = fopencookie(table, mode, io);
  if (!stream) {
    int err = errno;
    delete table;
    errno = err;
    return nullptr;
  }
  // fopencookie needs the record before the stream exists, so the pointer is filled in afterwards.
  // CookieClose uses it as the key to erase.
  table->stream = stream;
  std::lock_guard<std::mutex> lock(TableStreamsMutex());
  TableStreams()[stream] = fd;
  return stream;
}

// A length of 0 means up to the end of the file, so offset 0 with length 0 covers all of it.
void start_writeback(int fd) { (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int sys_fileno(FILE* stream) {
  int fd = fileno(stream);
  if (fd >= 0) return fd;
  // Keeps fileno's error, so that a stream missing from the map as well fails just as fileno did.
  int err = errno;
  std::lock_guard<std::mutex> lock(TableStreamsMutex());
  auto it = TableStreams().find(stream);
  if (it != TableStreams().end()) return it->second;
  errno = err;
  return -1;
}

// Translates the mode to open flags: "w" gives O_WRONLY with O_CREAT and O_TRUNC, "a+" gives
// O_RDWR with O_CREAT and O_APPEND. The '+' may stand anywhere, and a 'b' is ignored here. An
// empty mode ends in the default case with EINVAL, before any file is touched.
FILE* sys_fopen(const char* path, const char* mode) {
  bool plus = strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  int fd = sys_open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = sys_fdopen(fd, mode);
  if (!stream) {
    // sys_fdopen leaves the descriptor open when it fails, so it is closed here, with errno kept
    // across the close. A file that "w" created or emptied stays that way.
    int err = errno;
    sys_close(fd);
    errno = err;
  }
  return stream;
}
