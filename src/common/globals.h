// The path-buffer size every layer shares, and the state of the process that several threads
// touch while a run is at work (the worker writes the progress that the window's timer polls,
// a signal handler asks the worker to stop), as relaxed atomics. Everything else one run needs
// is held by its run object.
#pragma once

#include <atomic>

constexpr int kMaxPath = 1024;  // every path buffer, including the terminating NUL

// Progress percentage 0..100, written by the worker, polled by the window's timer.
extern std::atomic<float> gProgress;
// Set to 1 once by the worker when the window should go away.
extern std::atomic<int> gQuitRequested;
// The signal (SIGTERM, SIGHUP or SIGINT) that asked the run to stop, 0 while none did. Set by
// the driver's signal handler, read by the passes between two actions; lock-free, so setting it
// is safe in a handler.
extern std::atomic<int> gStopSignal;
static_assert(std::atomic<int>::is_always_lock_free);

void SetProgress(float percent);
// Sets gQuitRequested and wakes WaitQuitRequest.
void QuitProgressUI();
// Waits until QuitProgressUI has been called or `milliseconds` have passed, whichever comes
// first. True when the quit was requested.
bool WaitQuitRequest(int milliseconds);

// The directories of one run and its mode, as the driver reads them from the command line (or
// a tool builds them for a dry run). Paths are absolute, without a trailing "/".
struct RunPaths {
  char patchDir[kMaxPath] = {};
  char installDir[kMaxPath] = {};
  char workingDir[kMaxPath] = {};
  bool staged = false;   // wait-pid -1: update a copy in the working directory
  bool replace = false;  // wait-pid contains "/replace": swap a staged copy in
  bool osUpdate = false; // "KIV_OS_UPDATE" was set at start

  // The directory every manifest path is relative to: the copy in a staged run, else the
  // installation.
  const char* BaseDir() const { return staged ? workingDir : installDir; }
};
