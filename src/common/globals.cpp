#include "common/globals.h"

char gPatchDir[kMaxPath];
char gInstallDir[kMaxPath];
char gWorkingDir[kMaxPath];
bool gStagedUpdate = false;
bool gReplaceRequest = false;
bool gOsUpdate = false;
bool gUpdateOk = false;

std::atomic<float> gProgress{0.0f};
std::atomic<int> gQuitRequested{0};

void SetProgress(float percent) { gProgress.store(percent, std::memory_order_relaxed); }

void QuitProgressUI() { gQuitRequested.store(1, std::memory_order_relaxed); }
