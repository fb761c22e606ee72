#include "fileops/flush_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sys.h"

namespace {

constexpr uint64_t kFlushAheadBytes = 32ull << 20;

void RunSyncThread(FlushAhead* ahead) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  for (;;) {
    ahead->wake.wait(lock, [ahead] { return ahead->pendingFd >= 0 || ahead->stopping; });
    // A file handed over is synced even when the end comes first: however fast the rest of the
    // pass went, the head start it was given is not lost.
    if (ahead->pendingFd < 0) return;
    const int fd = ahead->pendingFd;
    ahead->pendingFd = -1;
    lock.unlock();
    (void)sys_fdatasync(fd);
    sys_close(fd);
    lock.lock();
  }
}

}  // namespace

FlushAhead::~FlushAhead() { flush_ahead_finish(this); }

void flush_ahead_note(FlushAhead* ahead, int dirFd, const char* leaf, uint64_t bytes) {
  ahead->unsynced += bytes;
  if (ahead->unsynced < kFlushAheadBytes) return;
  ahead->unsynced = 0;
  // Non-blocking, and only a regular file is kept: whatever stands at the name by now is
  // opened, never waited on.
  const int fd = sys_openat(dirFd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys_close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(ahead->mutex);
    // A sync still running when the next is due: the newer file serves for both.
    if (ahead->pendingFd >= 0) sys_close(ahead->pendingFd);
    ahead->pendingFd = fd;
  }
  if (!ahead->thread.joinable()) ahead->thread = std::thread(RunSyncThread, ahead);
  ahead->wake.notify_one();
}

void flush_ahead_finish(FlushAhead* ahead) {
  {
    std::lock_guard<std::mutex> lock(ahead->mutex);
    ahead->stopping = true;
  }
  ahead->wake.notify_one();
  if (ahead->thread.joinable()) ahead->thread.join();
  std::lock_guard<std::mutex> lock(ahead->mutex);
  if (ahead->pendingFd >= 0) sys_close(ahead->pendingFd);
  ahead->pendingFd = -1;
  ahead->stopping = false;
  ahead->unsynced = 0;
}
