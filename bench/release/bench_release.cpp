// bench_release: `mkupdate release` of one new version for three old ones, against the patches
// that release needs made alone and against the same work done by separate tools, and what each
// old version downloads against the complete update.
//
//   bench_release [megabytes]      (default 48 MiB of the machine's files)
//
// The new tree (version 4) is the corpus cut into files of a few kilobytes to a few megabytes.
// Old version k (1..3) differs from it in every (k+1)-th file by a few changed bytes and a short
// run inserted, lacks one file the new one has and holds one the new one lacks. Before the
// rounds, untimed, version 3 is released alone (its complete update and the feed); each round
// copies that release afresh into OUT_DIR, as a publisher's next release finds it. Rows:
//   release        mkupdate release of version 4 with the three old versions (complete update,
//                  three partial updates, feed) into OUT_DIR holding release 3, against updiff
//                  on every changed pair of the three; target at most 1.3x
//   release        the same, against the same work by separate tools: xz -6 -T1 of every new
//                  file, updiff on every changed pair and xz -9e of each raw patch; target at
//                  most 1.0x
//   empty OUT      the release into an empty OUT_DIR (nothing to take entries from): against
//                  updiff no target, against the separate tools (the same work) at most 1.0x
//   from k         the bytes version k downloads (its partial update) against the complete one
// Every command of the floors runs spread over every core (xargs -P), the largest first.
// Times are wall-clock seconds, best of the rounds, the commands taken in turn.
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

// Best-of-rounds times of the commands a row compares.
struct Timed {
  std::string command;
  double best = 1e30;
};

// One row; `target` <= 0: none.
void Row(const char* what, double ours, double floor, const char* floorName, double target) {
  char goal[32] = "no target";
  if (target > 0) snprintf(goal, sizeof(goal), "target %.1fx", target);
  printf("%-12s %9.2f  %-34s %9.2f  %5.2fx  %-12s%s\n", what, ours, floorName, floor,
         ours / floor, goal, target > 0 && ours / floor > target ? "  ABOVE TARGET" : "");
}

// Runs the shell commands of `jobs` (cost, command), the costliest first, on every core.
std::string Spread(std::vector<std::pair<size_t, std::string>> jobs, const std::string& list) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (const auto& job : jobs) text += job.second + '\0';
  Write(list, text);
  return "xargs -0 -P $(nproc) -n 1 sh -c < " + Q(list);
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
  std::vector<std::pair<size_t, std::string>> diffs;  // updiff on each changed pair
  std::vector<std::pair<size_t, std::string>> tools;  // the same work by separate tools
  const std::string updiff = Q(gBin + "/updiff");
  for (size_t at = 0, i = 0; at < corpus.size(); ++i) {
    const size_t size = std::min(kSizes[i % 6], corpus.size() - at);
    std::string rel = std::to_string(i % 7);
    rel.insert(rel.begin(), 'd');
    rel += "/f" + std::to_string(i) + ".bin";
    const std::string data = corpus.substr(at, size);
    at += size;
    files.push_back(rel);
    const std::string now = dir + "/new/" + rel;
    bool ok = Write(now, data);
    tools.push_back({size, "xz -6 -T1 -c " + Q(now) + " > " + Q(dir + "/xz-" + std::to_string(i))});
    for (int k = 1; k <= kOldVersions; ++k) {
      const std::string old = dir + "/v" + std::to_string(k) + "/" + rel;
      if (i == static_cast<size_t>(k)) continue;  // a file version k lacks
      const bool changed = i % static_cast<size_t>(k + 1) == 0;
      ok = ok && Write(old, changed ? Edited(data, k) : data);
      if (!changed) continue;
      const std::string diff = updiff + " -f " + Q(old) + " " + Q(now) + " " + Q(old + ".patch");
      diffs.push_back({2 * size, diff});
      tools.push_back({3 * size, diff + " && xz -9e -T1 -f -k " + Q(old + ".patch")});
    }
    if (!ok) return 1;
  }
  for (int k = 1; k <= kOldVersions; ++k)
    Write(dir + "/v" + std::to_string(k) + "/gone" + std::to_string(k) + ".txt", "old only\n");
  if (Shell(Q(gBin + "/upk") + " keygen -W --public-key-file " + Q(dir + "/key.pub") + " -s " +
            Q(dir + "/key.sec")) < 0)
    return 1;

  auto release = [&](const std::string& version, const std::string& tree, int olds) {
    std::string command = Q(gBin + "/mkupdate") + " release -q -p app --version " + version +
                          " --to " + Q(tree) + " -o " + Q(dir + "/out") + " --sign " +
                          Q(dir + "/key.sec");
    for (int k = 1; k <= olds; ++k)
      command += " --from " + std::to_string(k) + "=" + Q(dir + "/v" + std::to_string(k));
    return command;
  };
  // Release 3 alone, once: what OUT_DIR holds before the release of version 4.
  const std::string fresh = "rm -rf " + Q(dir + "/out") + " && mkdir " + Q(dir + "/out");
  if (Shell(fresh + " && " + release("3", dir + "/v3", 0)) < 0 ||
      Shell("mv " + Q(dir + "/out") + " " + Q(dir + "/previous")) < 0) {
    fprintf(stderr, "bench_release: the release of version 3 failed\n");
    return 1;
  }
  const std::string withPrevious =
      "rm -rf " + Q(dir + "/out") + " && cp -a " + Q(dir + "/previous") + " " + Q(dir + "/out");

  Timed ours{release("4", dir + "/new", kOldVersions)}, empty{ours.command};
  Timed floor{Spread(diffs, dir + "/diffs.list")}, separate{Spread(tools, dir + "/tools.list")};
  for (int round = 0; round < kRounds; ++round) {
    const std::pair<Timed*, std::string> turns[] = {
        {&empty, fresh}, {&floor, ""}, {&separate, ""}, {&ours, withPrevious}};
    for (const auto& [timed, prepare] : turns) {
      if (!prepare.empty() && Shell(prepare) < 0) return 1;
      Shell("sync");
      const double t = Shell(timed->command);
      if (t < 0) {
        fprintf(stderr, "bench_release: failed: %s\n", timed->command.c_str());
        return 1;
      }
      timed->best = std::min(timed->best, t);
    }
  }
  printf("bench_release: %zu files, %.1f MiB, three old versions; OUT_DIR holds release 3\n",
         files.size(), corpus.size() / 1048576.0);
  const char* kDiffs = "updiff on the changed pairs";
  const char* kTools = "xz -6, updiff, xz -9e (separate)";
  Row("release", ours.best, floor.best, kDiffs, 1.3);
  Row("release", ours.best, separate.best, kTools, 1.0);
  Row("empty OUT", empty.best, floor.best, kDiffs, 0);
  Row("empty OUT", empty.best, separate.best, kTools, 1.0);
  // The last round released into OUT_DIR holding release 3.
  const double complete = static_cast<double>(Size(dir + "/out/app-4-complete.upk"));
  for (int k = 1; k <= kOldVersions; ++k) {
    const std::string name = "from " + std::to_string(k);
    const uint64_t partial = Size(dir + "/out/app-" + std::to_string(k) + "-to-4.upk");
    Row(name.c_str(), partial / 1048576.0, complete / 1048576.0, "MiB: the complete update", 0);
  }
  Shell("rm -rf " + Q(dir));
  return 0;
}
