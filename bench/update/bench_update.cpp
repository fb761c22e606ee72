// bench_update: whole updates on a corpus of real files, each figure printed as a ratio against
// a floor measured in the same run on the same data, with the peak resident size of our side.
//
//   bench_update [megabytes | tree]      (default: 200 MiB of installed Debian package files)
//
// The corpus is either a copy of the given tree or regular files gathered from the package
// directories under /usr (libraries, programs, runtimes, data), up to the size given. It lives
// in a temporary directory under /tmp for the run only. Rows:
//   full update    the updater adding every file into an empty installation, against
//                  `xz -d -k -T1` of the same entries, each its own .xz file, which decodes
//                  them into files as the updater does (the figure against decoding alone,
//                  `xz -dc -T1 > /dev/null`, is printed below the rows)
//   staged update  the same archive staged onto a copy of the installation, against `cp -a`
//                  of the installation plus the same decoding floor
//   mkupdate       a complete update of the corpus, against `xz -6` of every file spread over
//                  every core (find | xargs -P)
//   partial        mkupdate of the corpus with its four largest programs rebuilt (a few
//                  bytes changed and code inserted), one file added and one removed, against
//                  updiff run on the four pairs alone
// Times are wall-clock seconds, best of the rounds, the rounds of a row and its floor taken in
// turn; on a shared machine they move with the load, so compare ratios taken in one run.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/upk.h"

namespace {

constexpr int kSlowRounds = 2;  // rows of tens of seconds
constexpr int kRounds = 3;
constexpr int kQuickRounds = 5;  // rows of a few seconds

std::string gBin;  // the directory of the programs under test

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
  bool ok;
  double wall;
  long maxRssKib;
};

// Runs `command` through the shell with its output on /dev/null (unless it redirects itself).
Run Shell(const std::string& command) {
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    unsetenv("DISPLAY");  // the updater must not open its window
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, Now() - start, usage.ru_maxrss};
}

// One measured command: run after `prepare` (not timed), its best wall time kept.
struct Timed {
  std::string what, command;
  std::string prepare = "";
  Run best = {true, 1e30, 0};
};

// Runs the commands in turn, round after round, so that a change in the machine's speed
// during the run touches each of them alike; keeps the best time of each. Stops the program
// on a failure: a bench on a broken build means nothing.
void Alternate(const std::vector<Timed*>& items, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (Timed* t : items) {
      if (!t->prepare.empty() && !Shell(t->prepare).ok) {
        fprintf(stderr, "bench_update: %s: preparing failed: %s\n", t->what.c_str(),
                t->prepare.c_str());
        exit(1);
      }
      // Nothing a command before left to write back may burden the one measured now: xz,
      // for one, leaves its output to the kernel, which would write it during the next run.
      Shell("sync");
      Run r = Shell(t->command);
      if (!r.ok) {
        fprintf(stderr, "bench_update: %s failed: %s\n", t->what.c_str(), t->command.c_str());
        exit(1);
      }
      t->best.wall = std::min(t->best.wall, r.wall);
      t->best.maxRssKib = std::max(t->best.maxRssKib, r.maxRssKib);
    }
  }
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Gathering the corpus.
std::string gCorpusRoot;
uint64_t gCorpusLimit = 0;
uint64_t gCorpusBytes = 0;
size_t gCorpusFiles = 0;

bool CopyFile(const char* from, const std::string& to, mode_t mode) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0755);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[1 << 16];
  for (ssize_t got; (got = read(in, buf, sizeof(buf))) != 0;) {
    if (got < 0 || write(out, buf, static_cast<size_t>(got)) != got) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  return ok;
}

bool PlainName(const char* path) {
  for (const char* p = path; *p; ++p)
    if (*p == '"' || *p == '\n' || *p == '\r' || *p == '\\') return false;
  return strstr(path, "..") == nullptr && strlen(path) < 400;
}

int Gather(const char* path, const struct stat* st, int type, struct FTW*) {
  if (gCorpusBytes >= gCorpusLimit) return 1;
  if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0 || !PlainName(path) ||
      static_cast<uint64_t>(st->st_size) > (64u << 20))
    return 0;
  std::string to = gCorpusRoot + path;
  for (size_t slash = gCorpusRoot.size() + 1; (slash = to.find('/', slash)) != std::string::npos;
       ++slash)
    mkdir(to.substr(0, slash).c_str(), 0755);
  if (!CopyFile(path, to, st->st_mode)) return 0;
  gCorpusBytes += static_cast<uint64_t>(st->st_size);
  gCorpusFiles++;
  return 0;
}

// Concatenates the XZ streams of every entry but the manifests into `path`.
struct Concat {
  FILE* out;
  bool ok;
};

int AppendEntry(UpkArchive* archive, const UpkEntry* entry, void* user) {
  auto* c = static_cast<Concat*>(user);
  if (strstr(entry->name, ".manifest")) return 0;
  std::vector<char> buf(entry->length);
  if (upk_read_entry(archive, entry, 0, buf.data(), static_cast<int32_t>(buf.size())) !=
          static_cast<int32_t>(buf.size()) ||
      fwrite(buf.data(), 1, buf.size(), c->out) != buf.size())
    c->ok = false;
  return 0;
}

bool ConcatenateEntries(const std::string& archivePath, const std::string& path) {
  UpkArchive* archive = upk_open(archivePath.c_str());
  FILE* out = fopen(path.c_str(), "wb");
  Concat c = {out, archive && out};
  if (c.ok && upk_for_each_entry(archive, AppendEntry, &c) != 0) c.ok = false;
  if (out && fclose(out) != 0) c.ok = false;
  upk_close(archive);
  return c.ok;
}

// Writes the XZ stream of every entry but the manifests to a file of its own in `dir`.
struct Split {
  std::string dir;
  int count;
  bool ok;
};

int WriteEntryFile(UpkArchive* archive, const UpkEntry* entry, void* user) {
  auto* split = static_cast<Split*>(user);
  if (strstr(entry->name, ".manifest")) return 0;
  const std::string path = split->dir + "/e" + std::to_string(split->count++) + ".xz";
  FILE* out = fopen(path.c_str(), "wb");
  std::vector<char> buf(entry->length);
  if (!out ||
      upk_read_entry(archive, entry, 0, buf.data(), static_cast<int32_t>(buf.size())) !=
          static_cast<int32_t>(buf.size()) ||
      fwrite(buf.data(), 1, buf.size(), out) != buf.size())
    split->ok = false;
  if (out && fclose(out) != 0) split->ok = false;
  return 0;
}

bool SplitEntries(const std::string& archivePath, const std::string& dir) {
  UpkArchive* archive = upk_open(archivePath.c_str());
  Split split = {dir, 0, archive != nullptr && mkdir(dir.c_str(), 0755) == 0};
  if (split.ok && upk_for_each_entry(archive, WriteEntryFile, &split) != 0) split.ok = false;
  upk_close(archive);
  return split.ok;
}

struct Sized {
  std::string path;
  uint64_t size;
};

int gElfCollect(const char* path, const struct stat* st, int type, struct FTW*);
std::vector<Sized> gElves;

int gElfCollect(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  char head[4] = {};
  bool elf = fread(head, 1, 4, f) == 4 && memcmp(head, "\177ELF", 4) == 0;
  fclose(f);
  if (elf) gElves.push_back({path, static_cast<uint64_t>(st->st_size)});
  return 0;
}

// A rebuild of `from` written to `to`: bytes changed in a few places and 4 KiB of code
// inserted a third of the way in, which shifts everything after it.
bool Rebuild(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rb");
  if (!in) return false;
  std::string data;
  char buf[1 << 16];
  for (size_t got; (got = fread(buf, 1, sizeof(buf), in)) > 0;) data.append(buf, got);
  fclose(in);
  for (size_t at = data.size() / 7; at < data.size(); at += data.size() / 7 + 1)
    for (size_t i = 0; i < 48 && at + i < data.size(); ++i) data[at + i] ^= 0x5a;
  std::string code;
  for (int i = 0; i < 1024; ++i) code += std::string("\x48\x89\xe5", 3) + static_cast<char>(i);
  data.insert(data.size() / 3, code);
  unlink(to.c_str());
  FILE* out = fopen(to.c_str(), "wb");
  if (!out) return false;
  bool ok = fwrite(data.data(), 1, data.size(), out) == data.size();
  return fclose(out) == 0 && ok;
}

void Row(const char* what, double ours, double floor, double target, long rssKib,
         const char* rssNote) {
  printf("%-16s %8.2f s  floor %8.2f s  ratio %5.2f  (target <= %.2f%s)  peak RSS %6.1f MiB%s\n",
         what, ours, floor, ours / floor, target, ours / floor <= target ? ", met" : ", NOT met",
         rssKib / 1024.0, rssNote);
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  gBin = std::string(self, strrchr(self, '/') - self);
  for (const char* program : {"updater", "mkupdate", "updiff"}) {
    if (access((gBin + "/" + program).c_str(), X_OK) != 0) {
      fprintf(stderr, "bench_update: %s/%s is missing\n", gBin.c_str(), program);
      return 1;
    }
  }

  char tmpl[] = "/tmp/bench_update.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string corpus = dir + "/corpus";
  mkdir(corpus.c_str(), 0755);

  struct stat st;
  if (argc > 1 && stat(argv[1], &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!Shell("cp -a " + Q(std::string(argv[1]) + "/.") + " " + Q(corpus)).ok) return 1;
    printf("corpus: a copy of %s\n", argv[1]);
  } else {
    long megabytes = argc > 1 ? strtol(argv[1], nullptr, 10) : 200;
    if (megabytes <= 0 || megabytes > 1000) {
      fprintf(stderr, "usage: %s [megabytes 1..1000 | tree]\n", argv[0]);
      return 2;
    }
    gCorpusRoot = corpus;
    gCorpusLimit = static_cast<uint64_t>(megabytes) << 20;
    for (const char* root :
         {"/usr/lib/x86_64-linux-gnu", "/usr/libexec", "/usr/bin", "/usr/lib/gcc",
          "/usr/share/perl", "/usr/lib/python3", "/usr/share/icu", "/usr/include", "/usr/share"}) {
      if (gCorpusBytes >= gCorpusLimit) break;
      nftw(root, Gather, 32, FTW_PHYS);
    }
    printf("corpus: %zu files, %.1f MiB of installed package files\n", gCorpusFiles,
           gCorpusBytes / 1048576.0);
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  double load[1] = {0};
  getloadavg(load, 1);
  printf("machine: %ld cores, load average %.2f at the start\n", cores, load[0]);

  const std::string full = dir + "/full";
  const std::string install = dir + "/install";
  mkdir(full.c_str(), 0755);
  const std::string mk = Q(gBin + "/mkupdate");
  const std::string up = Q(gBin + "/updater");

  // mkupdate --complete against xz -6 of every file over every core.
  Timed mkFull = {"mkupdate --complete", mk + " --complete --skip-unsupported -q -f --to " +
                                             Q(corpus) + " -o " + Q(full + "/update.upk")};
  Timed xzAll = {"xz -6 over every core",
                 "cd " + Q(corpus) + " && find . -type f -print0 | xargs -0 -P" +
                     std::to_string(cores) + " -n 16 xz -6 -c > /dev/null"};
  Alternate({&mkFull, &xzAll}, kSlowRounds);

  // The full update, against decoding the same entries with xz into files, and into nothing;
  // the staged update onto a copy of that installation, against cp -a plus the same decoding.
  const std::string streams = dir + "/streams.xz";
  const std::string entries = dir + "/entries";
  if (!ConcatenateEntries(full + "/update.upk", streams) ||
      !SplitEntries(full + "/update.upk", entries))
    return 1;
  const std::string staged = dir + "/staged";
  Timed apply = {"full update", up + " " + Q(full) + " " + Q(install) + " " + Q(install),
                 "rm -rf " + Q(install) + " && mkdir " + Q(install)};
  Timed xzd = {"xz -d -k -T1",
               "cd " + Q(entries) + " && find . -name '*.xz' -print0 | xargs -0 xz -d -k -T1",
               "find " + Q(entries) + " -type f ! -name '*.xz' -delete"};
  Timed xzdc = {"xz -dc -T1", "xz -dc -T1 " + Q(streams) + " > /dev/null"};
  Timed stage = {"staged update", up + " " + Q(full) + " " + Q(install) + " " + Q(staged) + " -1",
                 "rm -rf " + Q(staged)};
  Timed cp = {"cp -a", "cp -a " + Q(install) + " " + Q(staged), "rm -rf " + Q(staged)};
  // In this order: each staged run copies the installation the full update before it made.
  Alternate({&apply, &xzd, &xzdc, &stage, &cp}, kQuickRounds);
  Shell("rm -rf " + Q(staged) + " " + Q(streams) + " " + Q(entries));

  // A partial update: the four largest programs rebuilt, one file added, one removed.
  nftw(corpus.c_str(), gElfCollect, 32, FTW_PHYS);
  std::sort(gElves.begin(), gElves.end(),
            [](const Sized& a, const Sized& b) { return a.size > b.size; });
  if (gElves.size() < 5) {
    fprintf(stderr, "bench_update: the corpus has fewer than five programs\n");
    return 1;
  }
  const std::string next = dir + "/next";
  if (!Shell("cp -al " + Q(corpus) + " " + Q(next)).ok) return 1;
  std::string diffs;
  uint64_t largestPair = 0;
  for (int i = 0; i < 4; ++i) {
    std::string rel = gElves[i].path.substr(corpus.size());
    if (!Rebuild(gElves[i].path, next + rel)) return 1;
    if (stat((next + rel).c_str(), &st) == 0)
      largestPair = std::max(largestPair, gElves[i].size + static_cast<uint64_t>(st.st_size));
    diffs += Q(gBin + "/updiff") + " -f " + Q(gElves[i].path) + " " + Q(next + rel) + " " +
             Q(dir + "/pair.patch") + " && ";
  }
  diffs += "true";
  Shell("cp " + Q(gElves[4].path) + " " + Q(next + "/added.bin") + " && rm " +
        Q(next + gElves[5 < gElves.size() ? 5 : 4].path.substr(corpus.size())));
  const std::string partial = dir + "/partial";
  mkdir(partial.c_str(), 0755);
  Timed mkPartial = {"mkupdate partial", mk + " --skip-unsupported -q -f --from " + Q(corpus) +
                                             " --to " + Q(next) + " -o " +
                                             Q(partial + "/update.upk")};
  Timed diffOnly = {"updiff on the four pairs", diffs};
  Alternate({&mkPartial, &diffOnly}, kRounds);

  printf("\n");
  Row("full update", apply.best.wall, xzd.best.wall, 0.60, apply.best.maxRssKib,
      " (target <= 128)");
  Row("staged update", stage.best.wall, cp.best.wall + xzd.best.wall, 0.70, stage.best.maxRssKib,
      "");
  Row("mkupdate full", mkFull.best.wall, xzAll.best.wall, 1.10, mkFull.best.maxRssKib, "");
  char note[96];
  snprintf(note, sizeof(note), " (target <= %.1f: 2.5 x the largest pair)",
           2.5 * largestPair / 1048576.0);
  Row("mkupdate partial", mkPartial.best.wall, diffOnly.best.wall, 1.30, mkPartial.best.maxRssKib,
      note);
  printf("floors: xz -d -k -T1 %.2f s, cp -a %.2f s, xz -6 on %ld cores %.2f s, updiff x4 %.2f s\n",
         xzd.best.wall, cp.best.wall, cores, xzAll.best.wall, diffOnly.best.wall);
  printf(
      "against decoding alone (xz -dc -T1 > /dev/null, %.2f s): full update %.2f, staged "
      "update %.2f\n",
      xzdc.best.wall, apply.best.wall / xzdc.best.wall,
      stage.best.wall / (cp.best.wall + xzdc.best.wall));

  Shell("rm -rf " + Q(dir));
  return 0;
}
