/*
 * Holds the process-wide progress, quit and stop values; a condition variable beside the quit flag
 * wakes a waiting thread early.
 */
#include "common/globals.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

std::atomic<float> gProgress{0.0f};
std::atomic<int> gQuitRequested{0};
std::atomic<int> gStopSignal{0};

void SetProgress(float percent) { gProgress.store(percent, std::memory_order_relaxed); }

namespace {
std::mutex gQuitMutex;
std::condition_variable gQuitChanged;
}  // namespace

void QuitProgressUI() {
  std::lock_guard<std::mutex> lock(gQuitMutex);
  // Stored under the mutex, so it cannot slip between a waiter's test and its sleep and lose the
  // wake-up.
  gQuitRequested.store(1, std::memory_order_relaxed);
  gQuitChanged.notify_all();
}

bool WaitQuitRequest(int milliseconds) {
  std::unique_lock<std::mutex> lock(gQuitMutex);
  return gQuitChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [] {
    return gQuitRequested.load(std::memory_order_relaxed) != 0;
  });
}
