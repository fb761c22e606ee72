// bench_update: whole updates, patches and update builds on corpora of real files, each figure
// printed as a ratio against a floor measured in the same run on the same data, with the peak
// resident size of our side where it has a target.
//
//   bench_update [--corpus DIR]... [--machine-mib N]
//
// Corpora (each copied into a temporary directory under /tmp for the run):
//   machine    N MiB (default 200) of installed package files cut from /usr: libraries,
//              programs, compilers, runtimes, data
//   packages   every file of 15 Debian packages (the C and C++ compilers, binutils, perl,
//              python, ICU: about 300 MB, 3,000 files), taken from the installed files, or
//              fetched with apt-get download into build/bench-cache and unpacked
// --corpus DIR (repeatable), or the environment variable UPD_BENCH_CORPUS=DIR when no option
// is given, measures that tree instead of both.
//
// Changed pairs, the same for every corpus: the gcc driver against the g++ driver, cc1
// against cc1plus, libperl against the perl executable, and libpython with scattered edits
// from a fixed seed.
//
// Rows for each corpus:
//   full update       updater applying a complete update of the corpus to an empty directory,
//                     against `xz -d -k -T1` of the same entries into files, then `sync`
//   staged update     the same archive staged onto a copy of that installation, against
//                     `cp -a` of the installation plus the same decoding, then `sync`
//   patch apply       per pair, the updater applying a one-patch update to the installation,
//                     against `bspatch` of the pair and `sync` of its output
//   mkupdate partial  the corpus with the pairs changed, against updiff on the pairs alone
//                     and against bsdiff on the pairs (measured once per run)
//   mkupdate complete against `xz -6` of every file over every core (find | xargs -P)
// and once per run the size of each pair's patch as the archive ships it, against bsdiff's.
// Times are wall-clock seconds, best of the rounds, the rounds of a row and its floor taken in
// turn; on a shared machine they move with the load, so compare ratios taken in one run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/upk.h"
#include "bench_support.h"

namespace {

constexpr int kQuickRounds = 3;                // rows of a few seconds
constexpr uint64_t kBigCorpus = 128ull << 20;  // above this, rows run fewer rounds

std::string gBin;  // the directory of the programs under test

std::string Q(const std::string& s) { return ShellQuote(s); }

void Fail(const std::string& what) {
  fprintf(stderr, "bench_update: %s\n", what.c_str());
  exit(1);
}

// One measured command: run after `prepare` and followed by `check` (neither timed), its best
// wall time kept.
struct Timed {
  std::string what, command;
  std::string prepare = "";
  std::string check = "";
  CommandRun best = {true, 1e30, 0};
};

// Runs the commands in turn, round after round, so that a change in the machine's speed
// during the run touches each of them alike; keeps the best time of each. Stops the program
// on a failure: a bench on a broken build means nothing.
void Alternate(const std::vector<Timed*>& items, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (Timed* t : items) {
      if (!t->prepare.empty() && !RunCommand(t->prepare).ok)
        Fail(t->what + ": preparing failed: " + t->prepare);
      // Nothing a command before left to write back may burden the one measured now.
      RunCommand("sync");
      CommandRun r = RunCommand(t->command);
      if (!r.ok) Fail(t->what + " failed: " + t->command);
      if (!t->check.empty() && !RunCommand(t->check).ok)
        Fail(t->what + ": the result is wrong: " + t->check);
      t->best.wall = std::min(t->best.wall, r.wall);
      t->best.maxRssKib = std::max(t->best.maxRssKib, r.maxRssKib);
    }
  }
}

// Writes the XZ stream of every entry but the manifests to a file of its own in `dir`, and
// sums the stored length of the entries whose name ends in `.patch`.
struct Entries {
  std::string dir;  // empty: nothing written
  int count;
  uint64_t patchBytes;
  int patches;
  bool ok;
};

int VisitEntry(UpkArchive* archive, const UpkEntry* entry, void* user) {
  auto* e = static_cast<Entries*>(user);
  if (strstr(entry->name, ".manifest")) return 0;
  const size_t nameLength = strlen(entry->name);
  if (nameLength > 6 && strcmp(entry->name + nameLength - 6, ".patch") == 0) {
    e->patchBytes += entry->length;
    e->patches++;
  }
  if (e->dir.empty()) return 0;
  std::string data(entry->length, '\0');
  if (upk_read_entry(archive, entry, 0, data.data(), static_cast<int32_t>(data.size())) !=
          static_cast<int32_t>(data.size()) ||
      !WriteWholeFile(e->dir + "/e" + std::to_string(e->count++) + ".xz", data))
    e->ok = false;
  return 0;
}

Entries ReadEntries(const std::string& archivePath, const std::string& dir) {
  Entries e = {dir, 0, 0, 0, true};
  UpkArchive* archive = upk_open(archivePath.c_str());
  if (!archive || (!dir.empty() && mkdir(dir.c_str(), 0755) != 0) ||
      upk_for_each_entry(archive, VisitEntry, &e) != 0)
    e.ok = false;
  upk_close(archive);
  return e;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void Verdict(double ratio, double target) {
  printf("  (target <= %.2f%s)", target, ratio <= target ? ", met" : ", NOT met");
}

// One row: our time against a floor.
void Row(const std::string& what, double ours, const std::string& floorName, double floor,
         double target) {
  printf("%-34s %8.2f s   %-28s %8.2f s   ratio %5.2f", what.c_str(), ours, floorName.c_str(),
         floor, ours / floor);
  Verdict(ours / floor, target);
  printf("\n");
}

void RssRow(const std::string& what, long kib, double targetMib) {
  printf("%-34s peak RSS %6.1f MiB", what.c_str(), kib / 1024.0);
  if (targetMib > 0)
    printf("  (target <= %.0f MiB%s)", targetMib,
           kib / 1024.0 <= targetMib ? ", met" : ", NOT met");
  printf("\n");
}

// A pair with what is measured of it once per run.
struct Pair {
  ChangedPair files;
  std::string update;  // a patch directory holding its one-patch update.upk
  std::string bsdiffPatch;
  double bsdiffSeconds;
};

// The pair's file inside an installation and inside the trees mkupdate compares.
std::string PairRel(size_t index) { return "bench-pairs/p" + std::to_string(index); }

// bsdiff on every pair and the one-patch update of each; prints the shipped patch sizes.
std::vector<Pair> PreparePairs(const std::vector<ChangedPair>& changed, const std::string& dir) {
  std::vector<Pair> pairs;
  printf("\nchanged pairs (bsdiff measured once, the same for every corpus):\n");
  printf("%-30s %10s %10s %10s %10s  %6s\n", "pair", "old", "new", "shipped", "bsdiff", "ratio");
  for (size_t i = 0; i < changed.size(); ++i) {
    Pair p = {changed[i], dir + "/update" + std::to_string(i),
              dir + "/p" + std::to_string(i) + ".bsdiff", 0};
    Timed bsdiff = {"bsdiff " + p.files.name, "bsdiff " + Q(p.files.oldPath) + " " +
                                                  Q(p.files.newPath) + " " + Q(p.bsdiffPatch)};
    Alternate({&bsdiff}, 1);
    p.bsdiffSeconds = bsdiff.best.wall;
    // The one-patch update: a tree holding the old file against one holding the new.
    const std::string from = dir + "/from" + std::to_string(i),
                      to = dir + "/to" + std::to_string(i);
    if (!CopyFileTo(p.files.oldPath, from + "/" + PairRel(i), 0755) ||
        !CopyFileTo(p.files.newPath, to + "/" + PairRel(i), 0755) ||
        mkdir(p.update.c_str(), 0755) != 0 ||
        !RunCommand(Q(gBin + "/mkupdate") + " -q -f --from " + Q(from) + " --to " + Q(to) + " -o " +
                    Q(p.update + "/update.upk"))
             .ok)
      Fail("cannot make the one-patch update of " + p.files.name);
    RunCommand("rm -rf " + Q(from) + " " + Q(to));
    Entries e = ReadEntries(p.update + "/update.upk", "");
    const uint64_t theirs = FileSize(p.bsdiffPatch);
    printf("%-30s %10llu %10llu %10llu %10llu  %6.3f", p.files.name.c_str(),
           static_cast<unsigned long long>(FileSize(p.files.oldPath)),
           static_cast<unsigned long long>(FileSize(p.files.newPath)),
           static_cast<unsigned long long>(e.patchBytes), static_cast<unsigned long long>(theirs),
           static_cast<double>(e.patchBytes) / theirs);
    if (e.patches != 1)
      printf("  (shipped as a whole file)\n");
    else {
      Verdict(static_cast<double>(e.patchBytes) / theirs, p.files.synthetic ? 1.03 : 0.90);
      printf("\n");
    }
    pairs.push_back(p);
  }
  printf("shipped = the patch entry as stored in update.upk, bytes; bsdiff took");
  for (const Pair& p : pairs) printf(" %.1f s", p.bsdiffSeconds);
  printf("\n");
  return pairs;
}

void MeasureCorpus(const Corpus& corpus, const std::vector<Pair>& pairs, const std::string& dir) {
  printf("\n== corpus %s: %zu files, %.1f MiB\n", corpus.name.c_str(), corpus.files,
         corpus.bytes / 1048576.0);
  fflush(stdout);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const int slowRounds = corpus.bytes > kBigCorpus ? 1 : 2;
  const std::string mk = Q(gBin + "/mkupdate");
  const std::string up = Q(gBin + "/updater");
  const std::string full = dir + "/full", install = dir + "/install", staged = dir + "/staged";
  const std::string entries = dir + "/entries";
  mkdir(full.c_str(), 0755);

  // mkupdate --complete against xz -6 of every file over every core.
  Timed mkFull = {"mkupdate --complete", mk + " --complete --skip-unsupported -q -f --to " +
                                             Q(corpus.root) + " -o " + Q(full + "/update.upk")};
  Timed xzAll = {"xz -6 on every core", "cd " + Q(corpus.root) +
                                            " && find . -type f -print0 | xargs -0 -P" +
                                            std::to_string(cores) + " -n 16 xz -6 -c > /dev/null"};
  Alternate({&mkFull, &xzAll}, slowRounds);

  // The full update, against decoding the same entries into files; the staged update onto a
  // copy of that installation, against copying it plus the same decoding. Each floor ends
  // with sync, as the updater makes its output durable.
  if (!ReadEntries(full + "/update.upk", entries).ok) Fail("cannot split the archive");
  const std::string decode =
      "cd " + Q(entries) + " && find . -name '*.xz' -print0 | xargs -0 xz -d -k -T1";
  const std::string undecode = "find " + Q(entries) + " -type f ! -name '*.xz' -delete";
  // An update of the version installed is taken as applied already and does nothing: the
  // staged run's installation loses its record.
  const std::string didWork = "! grep -q 'already applied' " + Q(full + "/update.log");
  Timed apply = {"full update", up + " " + Q(full) + " " + Q(install) + " " + Q(install),
                 "rm -rf " + Q(install) + " && mkdir " + Q(install), didWork};
  Timed xzd = {"xz -d -T1 + sync", decode + " && sync", undecode};
  Timed stage = {"staged update", up + " " + Q(full) + " " + Q(install) + " " + Q(staged) + " -1",
                 "rm -rf " + Q(staged) + " " + Q(install + "/.kiv-installed"), didWork};
  Timed cpxz = {"cp -a + xz -d -T1 + sync",
                "cp -a " + Q(install) + " " + Q(staged) + " && " + decode + " && sync",
                "rm -rf " + Q(staged) + " && " + undecode};
  // In this order: each staged run copies the installation the full update before it made.
  Alternate({&apply, &xzd, &stage, &cpxz}, corpus.bytes > kBigCorpus ? 2 : kQuickRounds);
  RunCommand("rm -rf " + Q(staged) + " " + Q(entries));

  // Each pair's one-patch update applied in place to that installation, against bspatch.
  std::vector<Timed> patchRuns, bspatchRuns;
  patchRuns.reserve(pairs.size());
  bspatchRuns.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    const std::string target = install + "/" + PairRel(i);
    const std::string output = target + ".bspatched";
    patchRuns.push_back(
        {"patch " + p.files.name, up + " " + Q(p.update) + " " + Q(install) + " " + Q(install),
         "rm -f " + Q(install + "/.kiv-installed") + " " + Q(target) + " && mkdir -p " +
             Q(install + "/bench-pairs") + " && cp " + Q(p.files.oldPath) + " " + Q(target),
         "cmp -s " + Q(target) + " " + Q(p.files.newPath)});
    bspatchRuns.push_back({"bspatch " + p.files.name,
                           "bspatch " + Q(p.files.oldPath) + " " + Q(output) + " " +
                               Q(p.bsdiffPatch) + " && sync " + Q(output),
                           "rm -f " + Q(output), "cmp -s " + Q(output) + " " + Q(p.files.newPath)});
    Alternate({&patchRuns.back(), &bspatchRuns.back()},
              FileSize(p.files.oldPath) > (16u << 20) ? 2 : kQuickRounds);
  }

  // mkupdate partial: the corpus with the pairs changed, against the raw diffs of the pairs.
  const std::string before = dir + "/before", after = dir + "/after", partial = dir + "/partial";
  std::string linkPairs = "cp -al " + Q(corpus.root) + " " + Q(before) + " && cp -al " +
                          Q(corpus.root) + " " + Q(after) + " && mkdir " +
                          Q(before + "/bench-pairs") + " " + Q(after + "/bench-pairs") + " " +
                          Q(partial);
  std::string diffs = "true";
  double bsdiffSeconds = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const ChangedPair& f = pairs[i].files;
    linkPairs += " && ln " + Q(f.oldPath) + " " + Q(before + "/" + PairRel(i)) + " && ln " +
                 Q(f.newPath) + " " + Q(after + "/" + PairRel(i));
    diffs += " && " + Q(gBin + "/updiff") + " -f " + Q(f.oldPath) + " " + Q(f.newPath) + " " +
             Q(dir + "/raw.patch");
    bsdiffSeconds += pairs[i].bsdiffSeconds;
  }
  if (!RunCommand(linkPairs).ok) Fail("cannot lay out the partial update's trees");
  Timed mkPartial = {"mkupdate partial", mk + " --skip-unsupported -q -f --from " + Q(before) +
                                             " --to " + Q(after) + " -o " +
                                             Q(partial + "/update.upk")};
  Timed rawDiffs = {"updiff on the pairs", diffs};
  Alternate({&mkPartial, &rawDiffs}, slowRounds);
  RunCommand("rm -rf " + Q(before) + " " + Q(after) + " " + Q(partial) + " " + Q(install) + " " +
             Q(full) + " " + Q(dir + "/raw.patch"));

  printf("%-34s %10s   %-28s %10s\n", "row", "ours", "floor", "floor");
  Row("full update", apply.best.wall, xzd.what, xzd.best.wall, 0.60);
  RssRow("full update", apply.best.maxRssKib, 128);
  Row("staged update", stage.best.wall, cpxz.what, cpxz.best.wall, 0.70);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const bool big = FileSize(pairs[i].files.newPath) >= (3u << 20);
    Row("patch apply, " + pairs[i].files.name, patchRuns[i].best.wall, "bspatch + sync",
        bspatchRuns[i].best.wall, big ? 1.0 : 1.5);
  }
  Row("mkupdate partial", mkPartial.best.wall, rawDiffs.what, rawDiffs.best.wall, 1.5);
  Row("mkupdate partial", mkPartial.best.wall, "bsdiff on the pairs", bsdiffSeconds, 0.5);
  RssRow("mkupdate partial", mkPartial.best.maxRssKib, 0);
  Row("mkupdate --complete", mkFull.best.wall, xzAll.what, xzAll.best.wall, 1.1);
  RssRow("mkupdate --complete", mkFull.best.maxRssKib, 0);
  fflush(stdout);
}

void Usage(const char* self) {
  fprintf(stderr, "usage: %s [--corpus DIR]... [--machine-mib 1..1000]\n", self);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  gBin = ProgramDirectory();
  for (const char* program : {"updater", "mkupdate", "updiff"})
    if (access((gBin + "/" + program).c_str(), X_OK) != 0)
      Fail(gBin + "/" + program + " is missing");
  for (const char* program : {"bsdiff", "bspatch", "xz"})
    if (!RunCommand(std::string("command -v ") + program).ok)
      Fail(std::string(program) + " is missing (Debian packages bsdiff, xz-utils)");

  std::vector<std::string> trees;
  long machineMib = 200;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--corpus") == 0 && i + 1 < argc)
      trees.push_back(argv[++i]);
    else if (strcmp(argv[i], "--machine-mib") == 0 && i + 1 < argc)
      machineMib = strtol(argv[++i], nullptr, 10);
    else
      Usage(argv[0]);
  }
  if (machineMib <= 0 || machineMib > 1000) Usage(argv[0]);
  const char* fromEnvironment = getenv("UPD_BENCH_CORPUS");
  if (trees.empty() && fromEnvironment && *fromEnvironment) trees.push_back(fromEnvironment);

  char tmpl[] = "/tmp/bench_update.XXXXXX";
  if (!mkdtemp(tmpl)) Fail("cannot make a temporary directory");
  const std::string dir = tmpl;
  const std::string cache = gBin + "/bench-cache";

  double load[1] = {0};
  getloadavg(load, 1);
  printf("bench_update: %ld cores, load average %.2f at the start\n", sysconf(_SC_NPROCESSORS_ONLN),
         load[0]);

  std::vector<Corpus> corpora;
  if (trees.empty()) {
    Corpus machine, packages;
    machine.name = "machine (installed package files cut from /usr)";
    packages.name = "packages (" + std::to_string(kCorpusPackageCount) + " Debian packages)";
    if (!GatherMachineCorpus(dir + "/machine", static_cast<uint64_t>(machineMib) << 20, &machine) ||
        !GatherPackageCorpus(dir + "/packages", cache, &packages))
      Fail("cannot gather the corpora");
    corpora = {machine, packages};
  }
  for (size_t i = 0; i < trees.size(); ++i) {
    Corpus tree;
    tree.name = trees[i];
    if (!CopyTreeCorpus(trees[i], dir + "/tree" + std::to_string(i), &tree))
      Fail("no files to measure in " + trees[i]);
    corpora.push_back(tree);
  }
  for (const Corpus& c : corpora)
    printf("corpus %s: %zu files, %.1f MiB\n", c.name.c_str(), c.files, c.bytes / 1048576.0);

  std::vector<ChangedPair> changed;
  if (!MakeChangedPairs(cache, dir + "/pairs", &changed)) Fail("cannot make the changed pairs");
  const std::vector<Pair> pairs = PreparePairs(changed, dir + "/pairs");
  const std::string work = dir + "/work";
  for (const Corpus& c : corpora) {
    mkdir(work.c_str(), 0755);
    MeasureCorpus(c, pairs, work);
    RunCommand("rm -rf " + Q(work));
  }
  RunCommand("rm -rf " + Q(dir));
  return 0;
}
