// Stands in for the applier's main thread around the progress window, driven by the test
// through standard input rather than by the clock:
//   ui_window_demo PERCENT [quit]
// The progress starts at PERCENT; with "quit" the quit request is set before the window is
// run, as for an update over within the half second. While the main thread runs the window, a
// worker reads commands, one a line: "progress P" sets the progress to P per cent, "quit"
// asks the window to quit. When RunProgressWindow returns the demo prints
// "returned: N", N the milliseconds since the quit request, or "returned: before the quit"
// when there was none yet. It ends, printing "done", once its input is closed, so the test
// decides how long it stays after the window is gone; a closed input is a quit request too.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/globals.h"
#include "ui/progress_ui.h"

namespace {

using Clock = std::chrono::steady_clock;

// When the quit was requested, in Clock ticks since its epoch; 0 until then.
std::atomic<Clock::rep> gQuitTime{0};

void Quit() {
  if (gQuitTime.load(std::memory_order_acquire) != 0) return;
  gQuitTime.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  QuitProgressUI();
}

void Work() {
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    float percent;
    if (sscanf(line, "progress %f", &percent) == 1) {
      SetProgress(percent);
    } else if (strcmp(line, "quit\n") == 0) {
      Quit();
    } else {
      fprintf(stderr, "ui_window_demo: unknown command: %s", line);
    }
  }
  Quit();
}

}  // namespace

int main(int argc, char** argv) {
  SetupProgressUI(argv[0]);
  char* end = nullptr;
  float percent = argc >= 2 ? strtof(argv[1], &end) : 0;
  if (argc < 2 || argc > 3 || *end || (argc == 3 && strcmp(argv[2], "quit") != 0)) {
    fprintf(stderr, "usage: %s PERCENT [quit]\n", argv[0]);
    return 2;
  }
  SetProgress(percent);
  if (argc == 3) Quit();

  std::thread worker(Work);
  RunProgressWindow();
  Clock::time_point back = Clock::now();
  Clock::rep quitTime = gQuitTime.load(std::memory_order_acquire);
  if (quitTime == 0) {
    printf("returned: before the quit\n");
  } else {
    auto since = back - Clock::time_point(Clock::duration(quitTime));
    printf("returned: %lld\n", static_cast<long long>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(since)
                                       .count()));
  }
  fflush(stdout);
  worker.join();
  printf("done\n");
  return 0;
}
