// bench_release: `mkupdate release` of one new version for three old ones, against the patches
// that release needs made alone, and what each old version downloads against the complete
// update.
//
//   bench_release [megabytes]      (default 48 MiB of the machine's files)
//
// The new tree is the corpus cut into files of a few kilobytes to a few megabytes. Old version
// k (1..3) differs from it in every (k+1)-th file by a few changed bytes and a short run
// inserted, lacks one file the new one has and holds one the new one lacks. Rows:
//   release     mkupdate release with the three old versions (complete update, three partial
//               updates, feed), against updiff on every changed pair of the three, spread
//               over every core (xargs -P); target at most 1.3x
//   from k      the bytes version k downloads (its partial update) against the complete one
// Times are wall-clock seconds, best of the rounds, the release and its floor taken in turn.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kRounds = 3;
constexpr int kOldVersions = 3;
std::string gBin;

// Runs `command` through the shell with its output on /dev/null; its wall time, or a negative
// number when it failed.
double Shell(const std::string& command) {
  const double start = NowSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ok ? NowSeconds() - start : -1;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

bool Write(const std::string& path, const std::string& data) {
  const std::string dir = path.substr(0, path.rfind('/'));
  Shell("mkdir -p " + Q(dir));
  FILE* f = fopen(path.c_str(), "wb");
  bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
  if (f && fclose(f) != 0) ok = false;
  return ok;
}

uint64_t Size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Version k's edit of a file: a few bytes changed and a short run inserted.
std::string Edited(std::string data, int k) {
  for (size_t at = 97 * static_cast<size_t>(k); at < data.size(); at += 40000) data[at] ^= 0x21;
  data.insert(data.size() / 2, std::string(64 + 16 * k, static_cast<char>('a' + k)));
  return data;
}

void Row(const char* what, double ours, double floor, const char* floorName, double target) {
  printf("%-12s %9.2f  %-30s %9.2f  %5.2fx%s\n", what, ours, floorName, floor, ours / floor,
         target > 0 && ours / floor > target ? "  ABOVE TARGET" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 48;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  gBin = std::string(self).substr(0, std::string(self).rfind('/'));
  char tmpl[] = "/tmp/bench_release.XXXXXX";
  const std::string dir = mkdtemp(tmpl) ? tmpl : "";
  if (dir.empty()) return 1;

  const std::string corpus = CollectCorpus(megabytes << 20);
  static const size_t kSizes[] = {4 << 10, 60 << 10, 700 << 10, 3 << 20, 20 << 10, 250 << 10};
  std::vector<std::string> files;
  std::string diffs;  // one "OLD NEW PATCH" line per changed pair, for xargs
  for (size_t at = 0, i = 0; at < corpus.size(); ++i) {
    const size_t size = std::min(kSizes[i % 6], corpus.size() - at);
    std::string rel = std::to_string(i % 7);
    rel.insert(rel.begin(), 'd');
    rel += "/f" + std::to_string(i) + ".bin";
    const std::string data = corpus.substr(at, size);
    at += size;
    files.push_back(rel);
    bool ok = Write(dir + "/new/" + rel, data);
    for (int k = 1; k <= kOldVersions; ++k) {
      const std::string old = dir + "/v" + std::to_string(k) + "/" + rel;
      if (i == static_cast<size_t>(k)) continue;  // a file version k lacks
      const bool changed = i % static_cast<size_t>(k + 1) == 0;
      ok = ok && Write(old, changed ? Edited(data, k) : data);
      if (changed) diffs += Q(old) + " " + Q(dir + "/new/" + rel) + " " + Q(old + ".patch") + "\n";
    }
    if (!ok) return 1;
  }
  for (int k = 1; k <= kOldVersions; ++k)
    Write(dir + "/v" + std::to_string(k) + "/gone" + std::to_string(k) + ".txt", "old only\n");
  Write(dir + "/diffs.txt", diffs);
  if (Shell(Q(gBin + "/upk") + " keygen -W --public-key-file " + Q(dir + "/key.pub") + " -s " +
            Q(dir + "/key.sec")) < 0)
    return 1;

  std::string release = Q(gBin + "/mkupdate") + " release -q -p app --version 4 --to " +
                        Q(dir + "/new") + " -o " + Q(dir + "/out") + " --sign " +
                        Q(dir + "/key.sec");
  for (int k = 1; k <= kOldVersions; ++k)
    release += " --from " + std::to_string(k) + "=" + Q(dir + "/v" + std::to_string(k));
  const std::string floor = "xargs -P $(nproc) -n 3 " + Q(gBin + "/updiff") + " -f < " +
                            Q(dir + "/diffs.txt");
  double best = 1e30, bestFloor = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    Shell("rm -rf " + Q(dir + "/out") + " && mkdir " + Q(dir + "/out") + " && sync");
    const double t = Shell(release);
    Shell("sync");
    const double f = Shell(floor);
    if (t < 0 || f < 0) {
      fprintf(stderr, "bench_release: %s failed\n", t < 0 ? "mkupdate release" : "updiff");
      return 1;
    }
    best = std::min(best, t);
    bestFloor = std::min(bestFloor, f);
  }
  printf("bench_release: %zu files, %.1f MiB, three old versions\n", files.size(),
         corpus.size() / 1048576.0);
  Row("release", best, bestFloor, "updiff on the changed pairs", 1.3);
  const double complete = static_cast<double>(Size(dir + "/out/app-4-complete.upk"));
  for (int k = 1; k <= kOldVersions; ++k) {
    const std::string name = "from " + std::to_string(k);
    const uint64_t partial = Size(dir + "/out/app-" + std::to_string(k) + "-to-4.upk");
    Row(name.c_str(), partial / 1048576.0, complete / 1048576.0, "MiB: the complete update", 0);
  }
  Shell("rm -rf " + Q(dir));
  return 0;
}
