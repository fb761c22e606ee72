#include "common/globals.h"

std::atomic<float> gProgress{0.0f};
std::atomic<int> gQuitRequested{0};
std::atomic<int> gStopSignal{0};

void SetProgress(float percent) { gProgress.store(percent, std::memory_order_relaxed); }

void QuitProgressUI() { gQuitRequested.store(1, std::memory_order_relaxed); }
