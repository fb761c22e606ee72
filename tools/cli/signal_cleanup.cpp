#include "signal_cleanup.h"

#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex gMutex;
std::string gDir;

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Removes `dir` with everything in it. Workers may still be writing into it, so the removal is
// repeated until the directory itself is gone: once it is, nothing can be created in it.
void RemoveTree(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    nftw(
        dir.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          (void)remove(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return;
  }
}

void WaitForSignal() {
  const sigset_t set = CleanupSignals();
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  // The lock stays held: no later registration may name a directory that is not removed.
  gMutex.lock();
  if (!gDir.empty()) RemoveTree(gDir);
  // End as the signal would have, so that the parent sees how the program ended.
  signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void StartSignalCleanup() {
  const sigset_t set = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitForSignal).detach();
}

void SetSignalCleanupDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gMutex);
  gDir = dir;
}

std::string MakeSignalCleanupDir(const std::string& tmpl) {
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  std::lock_guard<std::mutex> lock(gMutex);
  if (!mkdtemp(buf.data())) return "";
  gDir = buf.data();
  return gDir;
}
