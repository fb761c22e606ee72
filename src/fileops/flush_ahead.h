// Head-start syncs for a pass that writes many files. Every 32 MiB written, the file just
// written is synced on a thread of its own; on a journalling file system that also commits the
// metadata of every file written before it, so the sync that ends the run waits for the tail only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The head start of one run: its sync thread and the bytes written since the last hand-over.
// Starts idle; its destructor ends the thread.
struct FlushAhead {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  int pendingFd = -1;     // the file to sync next, owned
  bool stopping = false;
  uint64_t unsynced = 0;  // bytes noted since the last hand-over; the noting thread's own

  FlushAhead() = default;
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;
  ~FlushAhead();
};

// Counts a file of `bytes` bytes that was just written at `leaf` in the directory `dirFd`. When
// another 32 MiB have been written since the last sync started, opens the file again (never
// through a link) and hands it to the sync thread, which starts with the first such file. A
// sync only makes durable sooner what the kernel may write back at any moment anyway, so it
// adds no state on disk that a stop at any instant could not have left; its failure is left to
// the sync that ends the run. Call from one thread only.
void flush_ahead_note(FlushAhead* ahead, int dirFd, const char* leaf, uint64_t bytes);

// Ends the head start: waits for the sync in progress and for the one handed over after it, if
// any, and ends the thread. The next flush_ahead_note begins afresh.
void flush_ahead_finish(FlushAhead* ahead);
