// What checking the signature costs a full update: the updater applies the same complete
// update of a tree of real files to an empty installation, once from an unsigned archive
// without a trusted-keys file and once from the signed archive with one, and the two are
// compared as a ratio. The signed run's cost is the private copy of the archive that it checks
// and extracts from, and the check itself; the ratio should stay within 1.05.
//
//   bench_signature [megabytes]     (default 256)
//
// The tree is cut from the files under /usr/lib and /usr/share; mkupdate builds the update
// and upk signs a copy, both from the build directory this program lies in. Each kind of run
// goes five times, in alternating order, each into a fresh installation; the best CPU time
// (user + system of the updater process) counts, so that other work on a shared machine
// blurs the comparison less. Wall-clock seconds are printed beside them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kRounds = 5;
constexpr size_t kFileSize = 4 << 20;

std::string gBinDir;
struct Run {
  bool ok;
  double cpu;
  double wall;
};

// Runs `args` (standard output and error to /dev/null unless `quiet` is false).
Run Spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  double start = NowSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    if (quiet) dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, cpu, NowSeconds() - start};
}

bool Shell(const std::string& line) { return system(line.c_str()) == 0; }

bool WriteWhole(const std::string& path, const char* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

std::string ReadWhole(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, got);
  fclose(f);
  return text;
}

// One update into a fresh, empty installation: the archive `archive`, with or without the
// trusted-keys file next to the program.
Run Apply(const std::string& dir, const std::string& archive, bool withKeys) {
  const std::string program = dir + "/bin/updater";
  if (withKeys) {
    Shell("cp '" + dir + "/key.pub' '" + program + ".keys'");
  } else {
    unlink((program + ".keys").c_str());
  }
  Shell("rm -rf '" + dir + "/app' '" + dir + "/work' '" + dir + "/patch' && mkdir -p '" + dir +
        "/app' '" + dir + "/patch' && ln '" + archive + "' '" + dir + "/patch/update.upk'");
  Run r = Spawn({program, dir + "/patch", dir + "/app", dir + "/work"});
  r.ok = r.ok && ReadWhole(dir + "/patch/update.status") == "succeeded\n";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  long megabytes = argc > 1 ? strtol(argv[1], nullptr, 10) : 256;
  if (megabytes <= 0 || megabytes > 1000) {
    fprintf(stderr, "usage: %s [megabytes 1..1000]\n", argv[0]);
    return 2;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  gBinDir = std::string(self).substr(0, std::string(self).rfind('/'));
  const std::string upk = gBinDir + "/upk", mkupdate = gBinDir + "/mkupdate";

  char dirTemplate[] = "/tmp/bench_signature.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;

  std::string corpus = CollectCorpus(static_cast<size_t>(megabytes) << 20);
  Shell("mkdir -p '" + dir + "/new/data' '" + dir + "/bin'");
  size_t files = 0;
  for (size_t at = 0; at < corpus.size(); at += kFileSize, ++files) {
    char name[64];
    snprintf(name, sizeof(name), "/new/data/part-%04zu.bin", files);
    if (!WriteWhole(dir + name, corpus.data() + at, std::min(kFileSize, corpus.size() - at)))
      return 1;
  }
  const double mib = corpus.size() / 1048576.0;
  std::string().swap(corpus);
  printf("tree: %.1f MiB in %zu files from /usr/lib and /usr/share\n", mib, files);
  fflush(stdout);

  const std::string plain = dir + "/plain.upk", signed_ = dir + "/signed.upk";
  double start = NowSeconds();
  if (!Spawn({mkupdate, "--complete", "--to", dir + "/new", "-o", plain, "-q"}, false).ok ||
      !Spawn({upk, "keygen", "-W", "-p", dir + "/key.pub", "-s", dir + "/key.sec"}).ok ||
      !Shell("cp '" + plain + "' '" + signed_ + "'") ||
      !Spawn({upk, "sign", "-s", dir + "/key.sec", signed_}, false).ok ||
      !Shell("cp '" + gBinDir + "/updater' '" + dir + "/bin/updater'")) {
    fprintf(stderr, "building or signing the update failed\n");
    return 1;
  }
  struct stat st;
  stat(plain.c_str(), &st);
  printf("archive: %.1f MiB, built and signed in %.0f s\n", st.st_size / 1048576.0, NowSeconds() - start);

  Run bestPlain = {true, 1e30, 0}, bestSigned = {true, 1e30, 0};
  for (int round = 0; round < kRounds; ++round) {
    Run p, s;
    if (round % 2 == 0) {
      p = Apply(dir, plain, false);
      s = Apply(dir, signed_, true);
    } else {
      s = Apply(dir, signed_, true);
      p = Apply(dir, plain, false);
    }
    if (!p.ok || !s.ok) {
      fprintf(stderr, "an update failed (unsigned %d, signed %d); see %s/patch\n", p.ok, s.ok,
              dir.c_str());
      return 1;
    }
    if (p.cpu < bestPlain.cpu) bestPlain = p;
    if (s.cpu < bestSigned.cpu) bestSigned = s;
  }
  Run check = Spawn({upk, "verify", "-P", dir + "/key.pub", signed_});

  printf("full update, unsigned:        %.2f s CPU (%.2f s wall)\n", bestPlain.cpu,
         bestPlain.wall);
  printf("full update, signed + keys:   %.2f s CPU (%.2f s wall)\n", bestSigned.cpu,
         bestSigned.wall);
  printf("upk verify -P alone:          %.2f s CPU (%.2f s wall)\n", check.cpu, check.wall);
  printf("cost ratio signed / unsigned: %.3f  (target <= 1.05)\n", bestSigned.cpu / bestPlain.cpu);
  Shell("rm -rf '" + dir + "'");
  return 0;
}
