// Stands in for the applier's main thread around the progress window:
//   ui_window_demo [GTK options] RUN_MS FROM TO [LINGER_MS]
// A worker moves the progress from FROM to TO per cent over RUN_MS milliseconds and then asks
// the window to quit, while the main thread runs the window. Prints how long after the quit
// request RunProgressWindow returned ("returned: N", negative when it returned before it),
// stays LINGER_MS more milliseconds so an observer can look at the display, and prints "done".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/globals.h"
#include "ui/progress_ui.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point gQuitTime;  // written by the worker, read after the join

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void Work(long runMs, float from, float to) {
  Clock::time_point start = Clock::now();
  for (long t = 0; t < runMs; t = Ms(Clock::now() - start)) {
    SetProgress(from + (to - from) * static_cast<float>(t) / static_cast<float>(runMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SetProgress(to);
  gQuitTime = Clock::now();
  QuitProgressUI();
}

}  // namespace

int main(int argc, char** argv) {
  SetupProgressUI(&argc, &argv);
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s [GTK options] RUN_MS FROM TO [LINGER_MS]\n", argv[0]);
    return 2;
  }
  long runMs = strtol(argv[1], nullptr, 10);
  float from = strtof(argv[2], nullptr);
  float to = strtof(argv[3], nullptr);
  long lingerMs = argc == 5 ? strtol(argv[4], nullptr, 10) : 0;

  std::thread worker(Work, runMs, from, to);
  RunProgressWindow();
  Clock::time_point back = Clock::now();
  worker.join();
  printf("returned: %ld\n", Ms(back - gQuitTime));
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
  printf("done\n");
  return 0;
}
