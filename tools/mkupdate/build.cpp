// The build step of the update builder: reads the files the plan names, makes and compresses
// the entries on one thread per core, largest first, and writes the archive.
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <malloc.h>

#include "archive/product_info.h"
#include "archive/upk_create.h"
#include "archive/upk_signature.h"
#include "cli.h"
#include "common/raii.h"
#include "common/result.h"
#include "mkupdate.h"
#include "patch/patch_create.h"
#include "common/names.h"
#include "manifest/file_list.h"
#include "manifest_words.h"
#include "progress_line.h"
#include "ready_entries.h"
#include "signal_cleanup.h"
#include "xzenc.h"

StagingDir::~StagingDir() {
  if (path.empty()) return;
  RemoveWorkTree(path);
  SetSignalCleanupDir("");
}

namespace {

constexpr const char* kManifestV3 = kManifestEntry;
constexpr const char* kManifestV2 = kOldManifestEntry;
constexpr const char* kPrecomplete = kPrecompleteName;

// A patch whose compressed size is at most this share of the new file's size wins without
// the new file being compressed too: an add could beat it only at a ratio XZ seldom reaches.
constexpr uint64_t kPatchSureWinDivisor = 4;

enum class Outcome { kPending, kUnchanged, kAdd, kPatch };

enum class JobKind {
  kText,  // generated content (the precomplete list), compressed
  kAdd,   // a file of the new tree, compressed
  kDiff,  // a file both trees hold: compared, and patched when it changed
};

// One entry the build may write.
struct FileJob {
  JobKind kind = JobKind::kAdd;
  const PlannedFile* file = nullptr;  // null for generated text
  const std::string* text = nullptr;  // generated content instead of a file
  std::string sourcePath;    // the new version
  std::string oldPath;       // the old version (kDiff)
  uint64_t size = 0;         // of the new version, for progress
  uint64_t cost = 0;         // bytes the job reads, for scheduling
  uint64_t peak = 0;         // the most memory the job takes at once, estimated
  // A diff job whose patch could lose compresses the new file too, to choose. In a build of
  // several archives the complete update compresses every file anyway, so the choice waits
  // for that.
  bool addIfBetter = true;
  // Archives (of `ready`) holding an entry that may serve as the compressed new version.
  ReadyEntries* ready = nullptr;
  std::vector<size_t> readyFrom;
  std::string stagedAdd;     // compressed new version
  std::string stagedPatch;   // compressed patch
  uint64_t addSize = 0, patchSize = 0;
  Outcome outcome = Outcome::kPending;
};

struct Progress {
  std::atomic<size_t> filesDone{0};
  std::atomic<uint64_t> bytesDone{0};
  std::atomic<bool> failed{false};
  // The jobs start in order; one starts only when its estimated peak fits beside those of the
  // jobs running, so memory stays within the budget.
  std::mutex lock;
  std::condition_variable freed;
  size_t next = 0;
  uint64_t inUse = 0;
  uint64_t available = UINT64_MAX;
};

// Entries for x86 programs and libraries get the branch filter; other ELF objects gain
// nothing from it.
bool XzCompressBuffer(const std::string& data, const std::string& path, uint64_t* compressedSize) {
  std::string error;
  if (XzEncodeBuffer(data.data(), data.size(), path, kXzBcjX86Elf, compressedSize, &error))
    return true;
  fprintf(stderr, "mkupdate: %s\n", error.c_str());
  return false;
}

// Patches are made once and downloaded by every user: they are compressed for size. The
// extra block holds what is new in the file, which may not compress at all (random or already
// compressed data); cut off from the rest, it is then stored as it is. A cut costs about ten
// bytes.
bool XzCompressPatch(const std::string& patch, const std::string& path, uint64_t* compressedSize) {
  std::string error;
  size_t diffStart, extraStart;
  PatchBlockStarts(patch, &diffStart, &extraStart);
  if (XzEncodePatch(patch, diffStart, extraStart, path, compressedSize, &error)) return true;
  fprintf(stderr, "mkupdate: %s\n", error.c_str());
  return false;
}

bool XzCompressFile(const std::string& source, const std::string& path, uint64_t* compressedSize) {
  std::string error;
  if (XzEncodeFile(source, path, kXzBcjX86Elf, compressedSize, &error)) return true;
  fprintf(stderr, "mkupdate: %s\n", error.c_str());
  return false;
}

double Seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool ReadInput(const std::string& path, std::string* out) {
  if (int error = ReadWhole(path.c_str(), SIZE_MAX, out); error != 0) {
    fprintf(stderr, "mkupdate: cannot read %s: %s\n", path.c_str(), strerror(error));
    return false;
  }
  return true;
}

// The archive stores each entry with the mode of the file it is read from.
bool SetMode(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode & 0777) != 0) {
    fprintf(stderr, "mkupdate: cannot set the mode of %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool AddFile(FileJob* job) {
  if (!job->readyFrom.empty()) {
    const ReadyResult ready =
        ready_entries_take(job->ready, job->readyFrom, job->file->path, job->sourcePath,
                           job->file->size, job->file->mode, job->stagedAdd, &job->addSize);
    if (ready == ReadyResult::kFailed) return false;
    if (ready == ReadyResult::kTaken) return (job->outcome = Outcome::kAdd, true);
  }
  if (!XzCompressFile(job->sourcePath, job->stagedAdd, &job->addSize) ||
      !SetMode(job->stagedAdd, job->file->mode))
    return false;
  job->outcome = Outcome::kAdd;
  return true;
}

// --- Memory ---------------------------------------------------------------------------------
//
// Each job's peak is estimated from its sizes; the estimates were checked against the resident
// size of the patch generator and the encoder on inputs of up to 48 MiB.

constexpr uint64_t kMiB = 1024 * 1024;
// Bytes the process holds besides its jobs' own: thread stacks, stdio, the library's tables.
constexpr uint64_t kProcessMargin = 8 * kMiB;
constexpr uint64_t kPerWorkerMargin = 1 * kMiB;

// The patch generator holds both inputs, a suffix array of 4 bytes per byte of the old file and
// the difference block it fills (about the new file's size); afterwards the blocks and the
// patch assembled from them, about the new file's size each, plus the control block: 12 bytes
// a run of at least 8 matching bytes, at most 1.5 bytes per new byte. The extra block grows
// by doubling and may hold twice its size for a moment.
uint64_t PatchBound(uint64_t oldSize, uint64_t newSize) {
  (void)oldSize;
  return 24 + newSize + newSize * 3 / 2;
}
uint64_t PatchGeneratorPeak(uint64_t oldSize, uint64_t newSize) {
  const uint64_t control = newSize * 3 / 2;
  const uint64_t duringSearch = 5 * oldSize + 3 * newSize + control;
  const uint64_t assembling = oldSize + 3 * newSize + 2 * control;
  return std::max(duringSearch, assembling) + 2 * kMiB;  // divsufsort's buckets and slack
}

void EstimatePeak(FileJob* job) {
  switch (job->kind) {
    case JobKind::kText:
      job->peak = job->text->size() + XzEncodeMemory(job->text->size(), kXzDefault);
      return;
    case JobKind::kAdd:
      job->peak = XzEncodeMemory(job->file->size, kXzDefault);
      // A ready entry is decoded before the file is compressed, never beside it.
      if (!job->readyFrom.empty()) job->peak = std::max(job->peak, ready_entries_check_memory());
      return;
    case JobKind::kDiff: {
      const uint64_t o = job->file->oldSize, n = job->file->size;
      const uint64_t patch = PatchBound(o, n);
      if (o <= kPatchVariantInput && n <= kPatchVariantInput) {
        // Small inputs keep the cheapest variant beside the generator, the variant being made
        // and the quick encoder that rates it.
        job->peak = std::max(PatchGeneratorPeak(o, n) + 2 * patch + XzQuickMemory(),
                             patch + XzEncodeMemory(patch, kXzForSize));
      } else if (XzDiffStreamPays(n)) {
        // A large patch has its first pieces compressed on one thread beside the scan, the
        // rest on every core once the inputs are gone.
        job->peak = std::max(PatchGeneratorPeak(o, n) + XzDiffStreamMemory(1, patch),
                             patch + XzDiffStreamMemory(0, patch));
      } else {
        job->peak = std::max(PatchGeneratorPeak(o, n), patch + XzEncodeMemory(patch, kXzForSize));
      }
      // The inputs and the patch are gone before the new file is compressed.
      if (job->addIfBetter) job->peak = std::max(job->peak, XzEncodeMemory(n, kXzDefault));
      return;
    }
  }
}

uint64_t ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long long pages = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string MiBText(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + "M"; }

std::string JobName(const FileJob& job) {
  if (!job.file) return "the precomplete list";
  return (job.kind == JobKind::kDiff ? "patching " : "compressing ") + job.sourcePath;
}

// The scan reports the final part of the difference block to its compressor at this step.
constexpr size_t kDiffFeedStep = 1 << 20;

// Makes the patch from the inputs and compresses it into job->stagedPatch, freeing the inputs
// once the scan is done. A large patch's difference block is compressed while the scan makes
// it. *made is false, and nothing is compressed, when the patch cannot be made.
bool MakeCompressedPatch(FileJob* job, std::string* oldData, std::string* newData, bool* made) {
  auto freeInputs = [&] {
    std::string().swap(*oldData);
    std::string().swap(*newData);
  };
  if (!XzDiffStreamPays(newData->size())) {
    // A small file's patch is the generator variant that compresses smallest at a quick
    // setting: compressing each for size would cost several times the patch.
    std::string patch;
    *made = MakeCheapestPatch(*oldData, *newData, XzQuickSize, &patch);
    if (!*made) return true;
    freeInputs();
    return XzCompressPatch(patch, job->stagedPatch, &job->patchSize);
  }
  // The stream goes before the parts it reads.
  PatchParts parts;
  XzDiffStreamPtr stream(XzDiffStreamStart());
  if (!stream) {
    fprintf(stderr, "mkupdate: cannot start the XZ encoder for %s\n", job->stagedPatch.c_str());
    return false;
  }
  const DiffSink sink{XzDiffStreamFinal, stream.get(), kDiffFeedStep};
  *made = MakePatchParts(*oldData, *newData, &parts, &sink);
  if (!*made) return true;
  freeInputs();
  std::string error;
  if (XzDiffStreamFinish(stream.get(), parts.head, parts.diff, parts.extra, job->stagedPatch,
                         &job->patchSize, &error))
    return true;
  fprintf(stderr, "mkupdate: %s\n", error.c_str());
  return false;
}

bool RunJob(FileJob* job) {
  if (job->kind == JobKind::kText) {
    return XzCompressBuffer(*job->text, job->stagedAdd, &job->addSize) &&
           SetMode(job->stagedAdd, 0644) && (job->outcome = Outcome::kAdd, true);
  }
  // New files, and files whose mode changes, are added again: compressed straight from the
  // file, never held whole.
  if (job->kind == JobKind::kAdd) return AddFile(job);

  uint64_t newSize = 0;
  {
    std::string oldData, newData;
    if (!ReadInput(job->oldPath, &oldData) || !ReadInput(job->sourcePath, &newData)) return false;
    if (oldData == newData) {
      job->outcome = Outcome::kUnchanged;
      return true;
    }
    newSize = newData.size();
    bool made = false;
    if (!MakeCompressedPatch(job, &oldData, &newData, &made)) return false;
    if (!made) {
      if (!job->addIfBetter) return (job->outcome = Outcome::kAdd, true);
      std::string().swap(oldData);
      std::string().swap(newData);
      return AddFile(job);
    }
  }
  if (!SetMode(job->stagedPatch, 0644)) return false;
  job->outcome = Outcome::kPatch;
  // Only a patch that could lose is weighed against the compressed new file.
  if (!job->addIfBetter || job->patchSize <= newSize / kPatchSureWinDivisor) return true;
  if (!AddFile(job)) return false;
  job->outcome = job->patchSize < job->addSize ? Outcome::kPatch : Outcome::kAdd;
  return true;
}

void Worker(std::vector<FileJob>* jobs, const std::vector<size_t>* order, Progress* progress) {
  std::unique_lock<std::mutex> lock(progress->lock);
  for (;;) {
    if (progress->failed.load() || progress->next >= order->size()) return;
    FileJob& job = (*jobs)[(*order)[progress->next]];
    // A job that fits only alone (all do, checked before the start) waits for the others.
    if (progress->inUse > 0 && progress->inUse + job.peak > progress->available) {
      progress->freed.wait(lock);
      continue;
    }
    progress->next++;
    progress->inUse += job.peak;
    lock.unlock();
    const bool done = RunJob(&job);
    lock.lock();
    progress->inUse -= job.peak;
    progress->freed.notify_all();
    if (!done) {
      progress->failed.store(true);
      return;
    }
    progress->bytesDone.fetch_add(job.size);
    progress->filesDone.fetch_add(1);
  }
}

// One thread per core the process may run on.
size_t WorkerCount() {
  cpu_set_t set;
  int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return cores > 1 ? static_cast<size_t>(cores) : 1;
}

// What the jobs may take at once under `budget`, after what the process holds already and a
// margin for its threads. False, after a message naming the least budget that works, when the
// costliest job does not fit even alone.
bool MemoryForJobs(const std::vector<FileJob>& jobs, uint64_t budget, uint64_t* available) {
  const uint64_t held = ResidentBytes() + kProcessMargin + WorkerCount() * kPerWorkerMargin;
  const FileJob* largest = nullptr;
  for (const FileJob& job : jobs)
    if (!largest || job.peak > largest->peak) largest = &job;
  const uint64_t least = held + (largest ? largest->peak : 0);
  if (least > budget) {
    fprintf(stderr, "mkupdate: a memory budget of %s is too small: %s takes about %s; the "
            "least budget that works is --memory %s\n", MiBText(budget).c_str(),
            JobName(*largest).c_str(), MiBText(largest->peak).c_str(), MiBText(least).c_str());
    return false;
  }
  *available = budget - held;
  return true;
}

// Runs every job on one worker thread per core, the costliest first so that the last one to
// finish is a short one, as many at once as `available` bytes hold; the calling thread reports
// progress meanwhile.
bool RunJobs(std::vector<FileJob>* jobs, uint64_t available, bool quiet, bool verbose) {
  Progress progress;
  progress.available = available;
  uint64_t totalBytes = 0;
  for (const FileJob& job : *jobs) totalBytes += job.size;
  std::vector<size_t> order(jobs->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return (*jobs)[a].cost > (*jobs)[b].cost; });
  std::vector<std::thread> threads;
  for (size_t i = 0; i < WorkerCount() && i < jobs->size(); ++i) {
    threads.emplace_back(Worker, jobs, &order, &progress);
  }
  // The words of -v take the progress line's place.
  ProgressLine line = StderrProgress(!quiet && !verbose);
  const double start = Seconds();
  double lastReport = start;
  bool reported = false;
  auto report = [&]() {
    double mib = 1024.0 * 1024.0;
    uint64_t done = progress.bytesDone.load();
    int percent = totalBytes ? static_cast<int>(done * 100 / totalBytes) : 100;
    char text[160];
    snprintf(text, sizeof(text), "mkupdate: %zu/%zu files, %.1f/%.1f MiB (%d%%)",
             progress.filesDone.load(), jobs->size(), done / mib, totalBytes / mib, percent);
    line.Show(percent, text);
    reported = true;
  };
  while (progress.filesDone.load() < jobs->size() && !progress.failed.load()) {
    usleep(50 * 1000);
    double now = Seconds();
    // Short builds stay silent; on a terminal long ones redraw the line a few times a second,
    // elsewhere the line decides to print only at each further tenth.
    if (now - start >= 1.0 && now - lastReport >= 0.25) {
      report();
      lastReport = now;
    }
  }
  for (std::thread& t : threads) t.join();
  if (reported && !progress.failed.load()) report();
  line.End();
  return !progress.failed.load();
}


std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd))) return path;
  return std::string(cwd) + "/" + path;
}

constexpr size_t kNoJob = SIZE_MAX;

// What a line replaces, for the words of -v.
std::string WasNote(EntryKind was) {
  switch (was) {
    case EntryKind::kNothing: return "new";
    case EntryKind::kFile: return "was a file";
    case EntryKind::kLink: return "was a link";
    case EntryKind::kDirectory: return "was a directory";
  }
  return "";
}

// The manifest's text, and each line in words.
struct Manifest {
  std::string text;
  std::vector<std::string> words;
  void Line(const std::string& line, const std::string& note = "",
            const std::string& oldMode = "") {
    text += line + "\n";
    std::string said = ManifestLineInWords(line, note, oldMode);
    if (!said.empty()) words.push_back(said);
  }
};

// One archive of a build: its options and plan, and for each planned file the job that makes
// its add entry and the one that makes its patch (kNoJob when there is none).
struct ArchiveBuild {
  BuildOptions options;
  const std::string* fileList = nullptr;  // the new version's, shared by every build
  std::string output;  // absolute; where the archive is written
  UpdatePlan plan;
  std::vector<size_t> addJob, diffJob;
  size_t textJob = kNoJob;  // the precomplete list it ships
};

// The entry that serves planned file `i` of `build` after the jobs ran: its outcome and the
// staged file that holds it.
Outcome ChosenEntry(const ArchiveBuild& build, const std::vector<FileJob>& jobs, size_t i,
                    std::string* source) {
  const FileJob* add = build.addJob[i] == kNoJob ? nullptr : &jobs[build.addJob[i]];
  if (build.diffJob[i] == kNoJob) {
    *source = add->stagedAdd;
    return Outcome::kAdd;
  }
  const FileJob& diff = jobs[build.diffJob[i]];
  if (diff.addIfBetter) {
    *source = diff.outcome == Outcome::kPatch ? diff.stagedPatch : diff.stagedAdd;
    return diff.outcome;
  }
  // The complete update's entry for the file is the add that the patch must beat.
  if (diff.outcome == Outcome::kUnchanged) return diff.outcome;
  if (diff.outcome == Outcome::kPatch && diff.patchSize < add->addSize) {
    *source = diff.stagedPatch;
    return Outcome::kPatch;
  }
  *source = add->stagedAdd;
  return Outcome::kAdd;
}

// Writes the archive of `build` from the finished jobs, through `staging` (where `tag` keeps
// its files apart from those of the other archives), to build.output.
bool WriteArchive(const ArchiveBuild& build, const std::vector<FileJob>& jobs,
                  const std::string& staging, const std::string& tag) {
  const BuildOptions& options = build.options;
  const UpdatePlan& plan = build.plan;
  Manifest manifest;
  manifest.Line(plan.complete ? "type \"complete\"" : "type \"partial\"");
  if (!plan.complete && !options.fromVersion.empty())
    manifest.Line(std::string(kFromVersionPrefix) + options.fromVersion);
  // The partial and the complete update of a release name the same content.
  manifest.Line(std::string(kContentPrefix) +
                Sha256Hex(build.fileList->data(), build.fileList->size()));
  for (const std::string& path : plan.removes) manifest.Line("remove " + Quoted(path));
  for (const std::string& path : plan.unlinks) manifest.Line("unlink " + Quoted(path));
  for (const PlannedDir& dir : plan.mkdirs) {
    std::string note = WasNote(dir.was);
    if (dir.was == EntryKind::kNothing) note = dir.empty ? "new, empty" : "new";
    else if (dir.empty) note += ", empty";
    manifest.Line("mkdir " + Quoted(dir.path + "/") + " " + Quoted(ModeText(dir.mode)), note,
                  dir.was == EntryKind::kDirectory ? ModeText(dir.oldMode) : "");
  }
  std::vector<std::string> names = {kManifestV3, kManifestV2};
  std::vector<std::string> sources = {staging + "/manifest3" + tag + ".xz",
                                      staging + "/manifest2" + tag + ".xz"};
  size_t adds = 0, patches = 0, modes = 0;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& file = plan.files[i];
    std::string source;
    const Outcome outcome = ChosenEntry(build, jobs, i, &source);
    const mode_t mode = file.mode;
    if (outcome == Outcome::kPatch) {
      manifest.Line("patch " + Quoted(file.patchEntry) + " " + Quoted(file.path));
      names.push_back(file.patchEntry);
      sources.push_back(source);
      ++patches;
    } else if (outcome == Outcome::kAdd) {
      std::string note = file.was == EntryKind::kFile ? "whole" : WasNote(file.was);
      manifest.Line("add " + Quoted(file.path), note + ", mode " + ModeText(mode));
      names.push_back(file.path);
      sources.push_back(source);
      ++adds;
    }
    // A patch keeps the installed file's mode and an add gives the entry's mode less the
    // umask: whatever either could leave other than the new tree's mode is set exactly. The
    // applier changes modes of files that exist before the run only.
    const bool modeChanges = file.inOldTree && file.mode != file.oldMode;
    const bool umaskMayStrip =
        outcome == Outcome::kAdd && file.inOldTree && (mode & kUmaskedBits) != 0;
    if (outcome == Outcome::kAdd ? umaskMayStrip : modeChanges) {
      manifest.Line("chmod " + Quoted(file.path) + " " + Quoted(ModeText(mode)), "",
                    outcome == Outcome::kAdd ? "" : ModeText(file.oldMode));
      ++modes;
    }
  }
  if (build.textJob != kNoJob) {
    manifest.Line("add " + Quoted(kPrecomplete), "generated list, mode 0644");
    names.push_back(kPrecomplete);
    sources.push_back(jobs[build.textJob].stagedAdd);
    ++adds;
  }
  for (const PlannedLink& link : plan.links) {
    std::string note = link.was == EntryKind::kLink ? "was -> " + link.oldTarget
                                                     : WasNote(link.was);
    manifest.Line("symlink " + Quoted(link.path) + " " + Quoted(link.target), note);
  }
  for (const std::string& path : plan.rmdirs) manifest.Line("rmdir " + Quoted(path + "/"));
  if (plan.complete) {
    // The list travels like every entry, so that an installation can be checked against it.
    names.push_back(kFileListEntry);
    sources.push_back(staging + "/files" + tag + ".xz");
    uint64_t listSize;
    if (!XzCompressBuffer(*build.fileList, sources.back(), &listSize) ||
        !SetMode(sources.back(), 0644))
      return false;
  }
  const size_t removes = plan.removes.size() + plan.unlinks.size(), rmdirs = plan.rmdirs.size();
  const size_t links = plan.links.size(), dirs = plan.mkdirs.size();
  if (adds + patches + removes + rmdirs + links + dirs + modes == 0) {
    fprintf(stderr, "mkupdate: %s and %s hold the same files; an update without actions "
            "cannot be applied\n", options.fromDir.c_str(), options.toDir.c_str());
    return false;
  }
  if (options.verbose) {
    for (const std::string& words : manifest.words) fprintf(stderr, "mkupdate: %s\n", words.c_str());
  }
  uint64_t ignored;
  for (size_t i = 0; i < 2; ++i) {
    if (!XzCompressBuffer(manifest.text, sources[i], &ignored) || !SetMode(sources[i], 0644)) {
      return false;
    }
  }
  // Refuse an oversized archive with a clear message rather than have the writer fail on it.
  uint64_t archiveSize =
      kUpkFirstDataOffset + 4 + options.signingKeyCount * uint64_t{kUpkSignatureRecordSize};
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (stat(sources[i].c_str(), &st) != 0) {
      fprintf(stderr, "mkupdate: cannot examine %s: %s\n", sources[i].c_str(), strerror(errno));
      return false;
    }
    archiveSize += static_cast<uint64_t>(st.st_size) + 12 + names[i].size() + 1;
  }
  if (archiveSize > kUpkMaxArchiveSize) {
    fprintf(stderr, "mkupdate: the archive would be %llu bytes; an archive holds at most %llu\n",
            static_cast<unsigned long long>(archiveSize),
            static_cast<unsigned long long>(kUpkMaxArchiveSize));
    return false;
  }
  std::vector<const char*> nameArgs, sourceArgs;
  for (size_t i = 0; i < names.size(); ++i) {
    nameArgs.push_back(names[i].c_str());
    sourceArgs.push_back(sources[i].c_str());
  }
  std::string id = options.productId, version = options.productVersion;
  UpkProductInfo info{id.data(), version.data()};
  std::string built = staging + "/archive" + tag + ".upk";
  const char* failed = nullptr;
  int rv = upk_create_archive_named(built.c_str(), static_cast<int>(names.size()),
                                    nameArgs.data(), sourceArgs.data(), &info, &failed);
  if (rv != UE_OK) {
    const std::string about = failed && built != failed ? std::string(failed) + ": " : "";
    fprintf(stderr, "mkupdate: cannot write the archive %s: %s%s\n", built.c_str(),
            about.c_str(), FailureReason(rv, errno).c_str());
    return false;
  }
  if (options.signingKeyCount > 0 &&
      (rv = upk_sign_archive(built.c_str(), options.signingKeys, options.signingKeyCount)) !=
          UE_OK) {
    fprintf(stderr, "mkupdate: cannot sign the archive %s: %s\n", built.c_str(),
            FailureReason(rv, errno).c_str());
    return false;
  }
  if (rename(built.c_str(), build.output.c_str()) != 0) {
    fprintf(stderr, "mkupdate: cannot write %s: %s\n", build.output.c_str(), strerror(errno));
    return false;
  }
  if (!options.quiet) {
    struct stat st;
    long long bytes =
        stat(build.output.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    fprintf(stderr,
            "mkupdate: wrote %s (%lld bytes): %zu added, %zu patched, %zu removed, "
            "%zu links made, %zu directories made, %zu modes set, %zu directories removed\n",
            options.output.c_str(), bytes, adds, patches, removes, links, dirs, modes, rmdirs);
  }
  return true;
}

// Adds the jobs of `build` to `jobs`. A complete update compresses every file; when `shared`
// holds such an update's jobs (by path), a partial one takes its adds from there and ships
// its precomplete list too, so that every installation ends the same whichever update it took.
// An add first looks for its entry among `ready` (may be null).
void AddJobs(ArchiveBuild* build, const std::string& staging, const std::string& tag,
             std::map<std::string, size_t>* shared, size_t sharedText, ReadyEntries* ready,
             std::vector<FileJob>* jobs) {
  const UpdatePlan& plan = build->plan;
  auto newJob = [&](JobKind kind, const PlannedFile* file, size_t i) {
    FileJob job;
    job.kind = kind;
    job.file = file;
    job.sourcePath = build->options.toDir + "/" + file->path;
    job.size = file->size;
    job.stagedAdd = staging + "/" + std::to_string(i) + tag + ".xz";
    job.stagedPatch = staging + "/" + std::to_string(i) + tag + ".patch.xz";
    if (kind == JobKind::kDiff) {
      job.oldPath = build->options.fromDir + "/" + file->path;
      job.addIfBetter = sharedText == kNoJob;
    } else if (ready) {
      job.ready = ready;
      job.readyFrom = ready_entries_candidates(ready, file->path, file->mode, file->size);
    }
    // A patch costs about as much per byte as compressing does, over both versions.
    job.cost = file->size + (kind == JobKind::kDiff ? file->oldSize : 0);
    EstimatePeak(&job);
    jobs->push_back(job);
    return jobs->size() - 1;
  };
  build->addJob.assign(plan.files.size(), kNoJob);
  build->diffJob.assign(plan.files.size(), kNoJob);
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& file = plan.files[i];
    if (!file.patchEntry.empty()) build->diffJob[i] = newJob(JobKind::kDiff, &file, i);
    auto it = shared->find(file.path);
    if (it != shared->end()) {
      build->addJob[i] = it->second;
    } else if (file.patchEntry.empty() || sharedText != kNoJob) {
      build->addJob[i] = newJob(JobKind::kAdd, &file, i);
      if (plan.complete) (*shared)[file.path] = build->addJob[i];
    }
  }
  if (plan.complete) {
    FileJob job;
    job.kind = JobKind::kText;
    job.text = &plan.precomplete;
    job.size = job.cost = plan.precomplete.size();
    job.stagedAdd = staging + "/precomplete" + tag + ".xz";
    EstimatePeak(&job);
    jobs->push_back(job);
    build->textJob = jobs->size() - 1;
  } else {
    build->textJob = sharedText;
  }
}

// The version a partial update is made from: --from-version, else OLD_DIR's installed record.
// False (said on standard error) when the record cannot be read or names another version.
bool FromVersionOf(BuildOptions* options) {
  if (options->complete || options->fromDir.empty()) return true;
  const std::string path = options->fromDir + "/" + kInstalledName;
  std::string text;
  int err = ReadWhole(path.c_str(), kInstalledRecordMax, &text);
  if (err == ENOENT) return true;
  UpkProductInfo info;
  if (err != 0 || ParseInstalledRecord(text.c_str(), &info) != UE_OK) {
    fprintf(stderr, "mkupdate: cannot read the installed record %s: %s\n", path.c_str(),
            err ? strerror(err) : "malformed");
    return false;
  }
  const std::string recorded = info.product_version;
  upk_free_product_info(&info);
  if (options->fromVersion.empty()) {
    options->fromVersion = recorded;
  } else if (CompareVersions(options->fromVersion.c_str(), recorded.c_str()) != 0) {
    fprintf(stderr, "mkupdate: --from-version %s, but %s records version %s\n",
            options->fromVersion.c_str(), path.c_str(), recorded.c_str());
    return false;
  }
  return true;
}

// Plans `build` against the new tree walked once for all builds.
bool PlanBuild(ArchiveBuild* build, const std::vector<TreeEntry>& newTree,
               const std::vector<std::string>& newSkipped) {
  const BuildOptions& options = build->options;
  std::vector<TreeEntry> oldTree;
  std::vector<std::string> skipped = newSkipped;
  if (!options.fromDir.empty() &&
      !WalkTree(options.fromDir, options.skipUnsupported, &oldTree, &skipped)) {
    return false;
  }

  std::string error;
  bool planned = PlanUpdate(options, oldTree, newTree, skipped, &build->plan, &error);
  for (const std::string& line : build->plan.warnings)
    fprintf(stderr, "mkupdate: %s\n", line.c_str());
  if (!planned) {
    fprintf(stderr, "mkupdate: %s\n", error.c_str());
    return false;
  }
  if (!options.quiet) {
    for (const std::string& line : build->plan.notes)
      fprintf(stderr, "mkupdate: %s\n", line.c_str());
  }
  return true;
}

// A partial update built beside a complete one ships that update's precomplete list instead
// of the old tree's or the new tree's own file of that name.
void TakeSharedPrecomplete(UpdatePlan* plan) {
  auto& removes = plan->removes;
  removes.erase(std::remove(removes.begin(), removes.end(), kPrecomplete), removes.end());
  auto& files = plan->files;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const PlannedFile& f) { return f.path == kPrecomplete; }),
              files.end());
}

// The file list of the new tree at `root` (see manifest/file_list.h) naming `listed`. False,
// said on standard error, when a file cannot be read or changed while it was walked.
bool MakeFileList(const std::string& root, const std::vector<TreeEntry>& listed,
                  std::string* text) {
  std::vector<FileListEntry> entries;
  for (const TreeEntry& e : listed) {
    FileListEntry entry;
    if (ScanFileListEntry(root, e.path, &entry) != UE_OK) {
      fprintf(stderr, "mkupdate: cannot read %s/%s: %s\n", root.c_str(), e.path.c_str(),
              strerror(errno));
      return false;
    }
    const char kind = e.isLink ? 'l' : e.isDir ? 'd' : 'f';
    if (entry.kind != kind || (kind == 'f' && entry.size != e.size) ||
        (kind == 'l' && entry.target != e.target)) {
      fprintf(stderr, "mkupdate: %s/%s changed while the update was made\n", root.c_str(),
              e.path.c_str());
      return false;
    }
    entries.push_back(entry);
  }
  *text = FormatFileList(std::move(entries));
  return true;
}

// Keeps the staged files of archive `k` apart from those of the others.
std::string Tag(size_t k) {
  std::string tag = std::to_string(k);
  tag.insert(tag.begin(), '-');
  return tag;
}

bool BuildAll(std::vector<ArchiveBuild>* builds, std::string* fileListOut) {
  const BuildOptions& first = builds->front().options;
  std::vector<TreeEntry> newTree;
  std::vector<std::string> newSkipped;
  if (!WalkTree(first.toDir, first.skipUnsupported, &newTree, &newSkipped)) return false;
  // The complete update goes first: its jobs serve the partial ones.
  std::stable_partition(builds->begin(), builds->end(),
                        [](const ArchiveBuild& b) { return b.options.complete; });
  const bool withComplete = builds->front().options.complete;
  for (ArchiveBuild& build : *builds) {
    if (!PlanBuild(&build, newTree, newSkipped)) return false;
    if (withComplete && !build.options.complete) TakeSharedPrecomplete(&build.plan);
  }
  std::string fileList;
  if (!MakeFileList(first.toDir, builds->front().plan.listed, &fileList)) return false;
  for (ArchiveBuild& build : *builds) build.fileList = &fileList;
  if (fileListOut) *fileListOut = fileList;

  // Output and staging share a directory, so each finished archive is renamed into place.
  StagingDir staging;
  staging.path = MakeSignalCleanupDir(Parent(builds->front().output) + "/.mkupdate.XXXXXX");
  if (staging.path.empty()) {
    fprintf(stderr, "mkupdate: cannot create a work directory next to %s: %s\n",
            builds->front().output.c_str(), strerror(errno));
    return false;
  }
  ReadyEntriesPtr ready;
  if (withComplete && !builds->front().options.readyArchives.empty())
    ready = ready_entries_open(builds->front().options.readyArchives, first.quiet);
  std::vector<FileJob> jobs;
  std::map<std::string, size_t> shared;
  size_t sharedText = kNoJob;
  for (size_t k = 0; k < builds->size(); ++k) {
    ArchiveBuild& build = (*builds)[k];
    AddJobs(&build, staging.path, Tag(k), &shared, sharedText, ready.get(), &jobs);
    if (build.options.complete && sharedText == kNoJob) sharedText = build.textJob;
  }
  // Large buffers come from their own mappings and go back to the system when freed, so that
  // what the process holds follows the jobs that run.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const uint64_t budget = first.memoryBudget ? first.memoryBudget : DefaultMemoryBudget();
  uint64_t available = 0;
  if (!MemoryForJobs(jobs, budget, &available)) return false;
  if (!RunJobs(&jobs, available, first.quiet, first.verbose)) return false;
  if (ready && !first.quiet) {
    fprintf(stderr, "mkupdate: %zu of %zu files taken already compressed from earlier "
            "archives\n", ready_entries_taken(ready.get()), shared.size());
  }
  for (size_t k = 0; k < builds->size(); ++k) {
    if (!WriteArchive((*builds)[k], jobs, staging.path, Tag(k))) return false;
  }
  return true;
}

bool CheckNames(const BuildOptions& options) {
  if (options.productId.size() > kProductIdMax ||
      options.productVersion.size() > kProductVersionMax) {
    fprintf(stderr, "mkupdate: product id (at most %zu bytes) or version (at most %zu) too long\n",
            kProductIdMax, kProductVersionMax);
    return false;
  }
  return true;
}

}  // namespace

uint64_t DefaultMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 1024 * kMiB;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 4;
}

bool ParseMemorySize(const std::string& text, uint64_t* bytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) return false;
  uint64_t value = std::stoull(text.substr(0, digits));
  std::string unit = text.substr(digits);
  for (char& c : unit) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (unit == "K" || unit == "KIB") shift = 10;
  else if (unit == "M" || unit == "MIB") shift = 20;
  else if (unit == "G" || unit == "GIB") shift = 30;
  else if (unit == "T" || unit == "TIB") shift = 40;
  else if (!unit.empty() && unit != "B") return false;
  if (value == 0 || value > (UINT64_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

bool BuildUpdates(const std::vector<BuildOptions>& list, const std::vector<std::string>& outputs,
                  std::string* fileList) {
  if (list.empty()) return true;
  std::vector<ArchiveBuild> builds(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    builds[k].options = list[k];
    if (!CheckNames(list[k]) || !FromVersionOf(&builds[k].options)) return false;
    builds[k].output = AbsolutePath(k < outputs.size() ? outputs[k] : list[k].output);
  }
  return BuildAll(&builds, fileList);
}

bool BuildUpdate(const BuildOptions& options) { return BuildUpdates({options}, {}); }

bool WriteTreePrecomplete(const BuildOptions& options, bool force) {
  BuildOptions complete = options;
  complete.complete = true;
  complete.fromDir.clear();
  // The list only removes: where a link leads does not matter to it.
  complete.allowOutsideLinks = true;
  std::vector<TreeEntry> tree;
  std::vector<std::string> skipped;
  if (!WalkTree(complete.toDir, complete.skipUnsupported, &tree, &skipped)) return false;
  UpdatePlan plan;
  std::string error;
  bool planned = PlanUpdate(complete, {}, tree, skipped, &plan, &error);
  for (const std::string& line : plan.warnings) fprintf(stderr, "mkupdate: %s\n", line.c_str());
  if (!planned) {
    fprintf(stderr, "mkupdate: %s\n", error.c_str());
    return false;
  }
  const std::string path = complete.toDir + "/" + kPrecomplete;
  if (std::string why = OutputPathProblem(path, force); !why.empty()) {
    fprintf(stderr, "mkupdate: %s\n", why.c_str());
    return false;
  }
  // Written beside it and renamed into place: an interrupted run leaves the old list whole.
  const std::string temporary = path + ".tmp";
  FILE* out = fopen(temporary.c_str(), "wb");
  bool written = out && fwrite(plan.precomplete.data(), 1, plan.precomplete.size(), out) ==
                            plan.precomplete.size();
  if (out && fclose(out) != 0) written = false;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "mkupdate: cannot write %s: %s\n", path.c_str(), strerror(errno));
    (void)remove(temporary.c_str());
    return false;
  }
  if (!complete.quiet) fprintf(stderr, "mkupdate: wrote %s\n", path.c_str());
  return true;
}
