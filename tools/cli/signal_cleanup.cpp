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

void WaitForSignal() {
  const sigset_t set = CleanupSignals();
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  // The lock stays held: no later registration may name a directory that is not removed.
  gMutex.lock();
  if (!gDir.empty()) RemoveWorkTree(gDir);
  // End as the signal would have, so that the parent sees how the program ended.
  signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void RemoveWorkTree(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Directories closed to their owner are opened up first, top down, so that their entries
    // can go; one that cannot even be read is opened now and walked at the next attempt.
    nftw(
        dir.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DNR) (void)chmod(p, (st->st_mode & 0777) | S_IRWXU);
          return 0;
        },
        16, FTW_PHYS);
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
