// The file-system calls of the applier, behind one table of function pointers that tests may
// replace. Every call the applier makes to change, sync or read the installation, the working
// directory, the patch directory or the archive goes through sys_* below, so that a test can
// fail the Nth call of a kind with any errno, once or from then on, or record what a run did.
//
// The table is process-wide platform state, not run state: a program runs with the real calls
// (SysRealCalls) unless a test installs its own with SysInstall. Each sys_* function has the
// signature, the result and the errno behaviour of the system call it is named after.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// What a call does, for tables that count or fail calls by kind.
enum SysKind : int {
  kSysOpen,       // open, openat (any flags, reading or writing)
  kSysClose,
  kSysRead,       // read, pread: also every read of the archive
  kSysWrite,      // write, pwrite
  kSysSync,       // fsync, fdatasync, syncfs
  kSysResize,     // ftruncate, posix_fallocate
  kSysRename,     // rename, renameat
  kSysUnlink,     // unlink, unlinkat (without AT_REMOVEDIR)
  kSysRmdir,      // rmdir, unlinkat with AT_REMOVEDIR
  kSysMkdir,      // mkdir, mkdirat
  kSysSymlink,    // symlink, symlinkat
  kSysChmod,      // chmod, fchmod, fchmodat; fchown, fchownat (the owner is an attribute too)
  kSysCopyRange,  // copy_file_range
  kSysLink,       // link, linkat (a second name for an existing entry)
  kSysKindCount
};

// The calls. A replacement table usually starts as a copy of SysRealCalls() and wraps some.
struct SysCalls {
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*syncfs)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, off_t offset, off_t length);  // posix_fallocate: an error number
  int (*renameat)(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath);
  int (*unlinkat)(int dirFd, const char* path, int flags);
  int (*mkdirat)(int dirFd, const char* path, mode_t mode);
  int (*symlinkat)(const char* target, int dirFd, const char* path);
  int (*fchmodat)(int dirFd, const char* path, mode_t mode, int flags);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*copy_file_range)(int inFd, off_t* inOffset, int outFd, off_t* outOffset,
                             size_t count, unsigned flags);
  int (*fchownat)(int dirFd, const char* path, uid_t owner, gid_t group, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*linkat)(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags);
};

// The table of the real system calls.
const SysCalls& SysRealCalls();
// Installs `calls` (which must outlive its use) for every later sys_* call of the process, or
// the real calls again for null. Not thread-safe against calls in flight: tests install a table
// before a run starts and remove it after the run ended.
void SysInstall(const SysCalls* calls);
// True while a replacement table is installed.
bool SysReplaced();

// ---- The calls, as the applier makes them ----

int sys_open(const char* path, int flags, mode_t mode = 0);
int sys_openat(int dirFd, const char* path, int flags, mode_t mode = 0);
int sys_close(int fd);
ssize_t sys_read(int fd, void* buffer, size_t count);
ssize_t sys_pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t sys_write(int fd, const void* buffer, size_t count);
ssize_t sys_pwrite(int fd, const void* buffer, size_t count, off_t offset);
int sys_fsync(int fd);
int sys_fdatasync(int fd);
int sys_syncfs(int fd);
int sys_ftruncate(int fd, off_t length);
int sys_fallocate(int fd, off_t offset, off_t length);  // posix_fallocate's result
int sys_rename(const char* oldPath, const char* newPath);
int sys_renameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath);
int sys_unlink(const char* path);
int sys_unlinkat(int dirFd, const char* path, int flags);
int sys_rmdir(const char* path);
// remove(): unlink, and rmdir when the path turned out to be a directory (EISDIR).
int sys_remove(const char* path);
int sys_mkdir(const char* path, mode_t mode);
int sys_mkdirat(int dirFd, const char* path, mode_t mode);
int sys_symlink(const char* target, const char* path);
int sys_symlinkat(const char* target, int dirFd, const char* path);
int sys_chmod(const char* path, mode_t mode);
int sys_fchmod(int fd, mode_t mode);
int sys_fchmodat(int dirFd, const char* path, mode_t mode, int flags);
int sys_fchown(int fd, uid_t owner, gid_t group);
int sys_fchownat(int dirFd, const char* path, uid_t owner, gid_t group, int flags);
int sys_linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags);
ssize_t sys_copy_file_range(int inFd, off_t* inOffset, int outFd, off_t* outOffset,
                            size_t count, unsigned flags);

// A stdio stream over `fd` (mode as fdopen's). With the real calls this is fdopen; with a
// replaced table the stream's reads, writes and close go through the table, so a write that a
// test fails makes fwrite/fflush/fclose fail as a full disk would. Null with errno on failure
// (the descriptor then stays open: the caller closes it).
FILE* sys_fdopen(int fd, const char* mode);
// The descriptor under `stream`, as fileno: also for a stream that sys_fdopen made over a
// replaced table, for which fileno itself answers -1.
int sys_fileno(FILE* stream);
// Asks the kernel to start writing the data of the file open as `fd` to disk now, without
// waiting for it, so that the disk works while the run goes on and a later sync waits for the
// tail only. A hint outside the table: whatever it returns, the data is in the page cache and
// the sync writes it.
void start_writeback(int fd);
// fopen through sys_open and sys_fdopen. The modes "r", "rb", "r+", "rb+", "w", "wb", "w+",
// "wb+", "a", "ab" are understood; new files get mode 0666 before the umask, as with fopen.
FILE* sys_fopen(const char* path, const char* mode);
