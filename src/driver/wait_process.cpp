// The wait for the process named by the wait-pid argument, usually the application that
// started the updater and must end before its files change.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/result.h"
#include "driver/driver.h"

namespace {

// Milliseconds on the monotonic clock.
long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A process of another user answers EPERM and still exists; a zombie has exited already.
bool ProcessAlive(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* stat = fopen(path, "re");
  if (!stat) return true;  // no /proc: kill's answer is all there is
  char line[512] = {};
  size_t n = fread(line, 1, sizeof(line) - 1, stat);
  fclose(stat);
  line[n] = '\0';
  // "pid (comm) S ...": the state follows the last ')', as comm may hold anything.
  const char* close = strrchr(line, ')');
  if (!close || close[1] != ' ') return true;
  return close[2] != 'Z' && close[2] != 'X';
}

int WaitByPidfd(int pidFd, long long deadline) {
  for (;;) {
    long long left = deadline - NowMs();
    if (left <= 0) return UE_WAIT_TIMEOUT;
    struct pollfd pfd = {pidFd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (ready > 0) return UE_OK;
    if (ready < 0 && errno != EINTR) return UE_READ;
  }
}

int WaitByPolling(pid_t pid, long long deadline) {
  while (ProcessAlive(pid)) {
    if (NowMs() >= deadline) return UE_WAIT_TIMEOUT;
    usleep(50 * 1000);
  }
  return UE_OK;
}

}  // namespace

int WaitLimitSeconds() {
  const char* text = getenv(kWaitLimitVariable);
  if (text && *text) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end == '\0' && value > 0 && value <= kDefaultWaitLimitSeconds) {
      return static_cast<int>(value);
    }
  }
  return kDefaultWaitLimitSeconds;
}

int WaitForProcessExit(pid_t pid, int limitSeconds, bool usePidfd) {
  const long long deadline = NowMs() + static_cast<long long>(limitSeconds) * 1000;
  int rv = UE_OK;
  int pidFd = usePidfd ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidFd >= 0) {
    rv = WaitByPidfd(pidFd, deadline);
    close(pidFd);
  } else if (usePidfd && errno == ESRCH) {
    rv = UE_OK;  // gone already
  } else {
    // A kernel without pidfd_open (before 5.3), or a sandbox that refuses it.
    rv = WaitByPolling(pid, deadline);
  }
  // Our own child is reaped, as it always was; for any other process this returns at once.
  if (rv == UE_OK) (void)waitpid(pid, nullptr, WNOHANG);
  return rv;
}
