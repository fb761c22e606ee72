// Process-wide paths, run-mode flags and progress state of one applier run.
// The main thread fills the paths and flags before the worker starts; the progress values are
// the only state both threads touch while they run, as relaxed atomics.
#pragma once

#include <atomic>

constexpr int kMaxPath = 1024;  // every path buffer, including the terminating NUL

extern char gPatchDir[kMaxPath];
extern char gInstallDir[kMaxPath];
extern char gWorkingDir[kMaxPath];
extern bool gStagedUpdate;    // wait-pid -1: update a copy in the working directory
extern bool gReplaceRequest;  // wait-pid contains "/replace": swap a staged copy in
extern bool gOsUpdate;        // "KIV_OS_UPDATE" was set at start
extern bool gUpdateOk;        // set by a successful Finish pass

// Progress percentage 0..100, written by the worker, polled by the window's timer.
extern std::atomic<float> gProgress;
// Set to 1 once by the worker when the window should go away.
extern std::atomic<int> gQuitRequested;

void SetProgress(float percent);
void QuitProgressUI();
