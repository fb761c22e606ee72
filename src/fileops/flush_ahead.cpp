#include "fileops/flush_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/sys.h"

namespace {

constexpr uint64_t kFlushAheadBytes = 32ull << 20;

struct FlushAhead {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  int pendingFd = -1;  // the file to sync next, owned
  bool stopping = false;
  uint64_t unsynced = 0;  // bytes noted since the last hand-over; the noting thread's own

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return pendingFd >= 0 || stopping; });
      if (stopping) return;
      const int fd = pendingFd;
      pendingFd = -1;
      lock.unlock();
      (void)sys_fdatasync(fd);
      sys_close(fd);
      lock.lock();
    }
  }

  void Note(int dirFd, const char* leaf, uint64_t bytes) {
    unsynced += bytes;
    if (unsynced < kFlushAheadBytes) return;
    unsynced = 0;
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
      std::lock_guard<std::mutex> lock(mutex);
      // A sync still running when the next is due: the newer file serves for both.
      if (pendingFd >= 0) sys_close(pendingFd);
      pendingFd = fd;
    }
    if (!thread.joinable()) thread = std::thread(&FlushAhead::Run, this);
    wake.notify_one();
  }

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    if (pendingFd >= 0) sys_close(pendingFd);
    pendingFd = -1;
    stopping = false;
    unsynced = 0;
  }

  ~FlushAhead() { Finish(); }
};

FlushAhead gFlushAhead;

}  // namespace

void flush_ahead_note(int dirFd, const char* leaf, uint64_t bytes) {
  gFlushAhead.Note(dirFd, leaf, bytes);
}

void flush_ahead_finish() { gFlushAhead.Finish(); }
