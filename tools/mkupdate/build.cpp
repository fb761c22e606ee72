// The build step of the update builder: reads the files the plan names, makes and compresses
// the entries on one thread per core, largest first, and writes the archive.
#include <ftw.h>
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
#include <memory>
#include <set>
#include <thread>

#include "archive/product_info.h"
#include "archive/upk_create.h"
#include "archive/upk_signature.h"
#include "cli.h"
#include "common/raii.h"
#include "common/result.h"
#include "mkupdate.h"
#include "patch/patch_create.h"
#include "common/names.h"
#include "manifest_words.h"
#include "progress_line.h"
#include "signal_cleanup.h"
#include "xzenc.h"

namespace {

constexpr const char* kManifestV3 = kManifestEntry;
constexpr const char* kManifestV2 = kOldManifestEntry;
constexpr const char* kPrecomplete = kPrecompleteName;

// A patch whose compressed size is at most this share of the new file's size wins without
// the new file being compressed too: an add could beat it only at a ratio XZ seldom reaches.
constexpr uint64_t kPatchSureWinDivisor = 4;

enum class Outcome { kPending, kUnchanged, kAdd, kPatch };

// One entry the build may write: a file of the plan, or the generated precomplete list.
struct FileJob {
  const PlannedFile* file = nullptr;  // null for generated text
  const std::string* text = nullptr;  // generated content instead of a file
  std::string sourcePath;    // the new version
  std::string oldPath;       // the old version when the old tree has one, else empty
  uint64_t size = 0;         // of the new version, for progress
  uint64_t cost = 0;         // bytes the job reads, for scheduling
  std::string stagedAdd;     // compressed new version
  std::string stagedPatch;   // compressed patch
  Outcome outcome = Outcome::kPending;
};

struct Progress {
  std::atomic<size_t> filesDone{0};
  std::atomic<uint64_t> bytesDone{0};
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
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
  const size_t extraStart = PatchExtraBlockStart(patch);
  if (XzEncodeBuffer(patch.data(), patch.size(), path, kXzBcjNever, compressedSize, &error,
                     kXzForSize, &extraStart, 1))
    return true;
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

bool AddFile(FileJob* job, uint64_t* addSize) {
  if (!XzCompressFile(job->sourcePath, job->stagedAdd, addSize) ||
      !SetMode(job->stagedAdd, job->file->mode))
    return false;
  job->outcome = Outcome::kAdd;
  return true;
}

bool RunJob(FileJob* job) {
  uint64_t addSize = 0;
  if (job->text) {
    return XzCompressBuffer(*job->text, job->stagedAdd, &addSize) &&
           SetMode(job->stagedAdd, 0644) && (job->outcome = Outcome::kAdd, true);
  }
  // New files are compressed straight from the file, never held whole.
  if (job->file->patchEntry.empty()) return AddFile(job, &addSize);

  std::string patch;
  uint64_t newSize = 0;
  {
    std::string oldData, newData;
    if (!ReadInput(job->oldPath, &oldData) || !ReadInput(job->sourcePath, &newData)) return false;
    if (oldData == newData) {
      job->outcome = Outcome::kUnchanged;
      return true;
    }
    newSize = newData.size();
    // The inputs go before the patch is compressed, so only the patch stays in memory.
    if (!MakePatch(oldData, newData, &patch)) return AddFile(job, &addSize);
  }
  uint64_t patchSize = 0;
  if (!XzCompressPatch(patch, job->stagedPatch, &patchSize) || !SetMode(job->stagedPatch, 0644))
    return false;
  std::string().swap(patch);
  job->outcome = Outcome::kPatch;
  // Only a patch that could lose is weighed against the compressed new file.
  if (patchSize <= newSize / kPatchSureWinDivisor) return true;
  if (!AddFile(job, &addSize)) return false;
  job->outcome = patchSize < addSize ? Outcome::kPatch : Outcome::kAdd;
  return true;
}

void Worker(std::vector<FileJob>* jobs, const std::vector<size_t>* order, Progress* progress) {
  for (;;) {
    if (progress->failed.load()) return;
    size_t next = progress->next.fetch_add(1);
    if (next >= order->size()) return;
    size_t i = (*order)[next];
    if (!RunJob(&(*jobs)[i])) {
      progress->failed.store(true);
      return;
    }
    progress->bytesDone.fetch_add((*jobs)[i].size);
    progress->filesDone.fetch_add(1);
  }
}

// One thread per core the process may run on.
size_t WorkerCount() {
  cpu_set_t set;
  int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return cores > 1 ? static_cast<size_t>(cores) : 1;
}

// Runs every job on one worker thread per core, the costliest first so that the last one to
// finish is a short one; the calling thread reports progress meanwhile.
bool RunJobs(std::vector<FileJob>* jobs, bool quiet, bool verbose) {
  Progress progress;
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

// Removes the staging directory with everything in it when the build ends, however it ends.
struct StagingDir {
  std::string path;
  ~StagingDir() {
    if (path.empty()) return;
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    SetSignalCleanupDir("");
  }
};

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

// The build step: makes every entry the plan calls for and writes the archive to `output`
// through the staging directory.
bool WriteUpdate(const BuildOptions& options, const UpdatePlan& plan, const std::string& staging,
                 const std::string& output) {
  std::vector<FileJob> jobs;
  for (const PlannedFile& file : plan.files) {
    FileJob job;
    job.file = &file;
    job.sourcePath = options.toDir + "/" + file.path;
    if (file.inOldTree) job.oldPath = options.fromDir + "/" + file.path;
    job.size = file.size;
    // A patch costs about as much per byte as compressing does, over both versions.
    job.cost = file.size + (file.patchEntry.empty() ? 0 : file.oldSize);
    jobs.push_back(job);
  }
  if (plan.complete) {
    FileJob job;
    job.text = &plan.precomplete;
    job.size = job.cost = plan.precomplete.size();
    jobs.push_back(job);
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].stagedAdd = staging + "/" + std::to_string(i) + ".xz";
    jobs[i].stagedPatch = staging + "/" + std::to_string(i) + ".patch.xz";
  }

  if (!RunJobs(&jobs, options.quiet, options.verbose)) return false;

  Manifest manifest;
  manifest.Line(plan.complete ? "type \"complete\"" : "type \"partial\"");
  if (!plan.complete && !options.fromVersion.empty())
    manifest.Line(std::string(kFromVersionPrefix) + options.fromVersion);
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
  std::vector<std::string> sources = {staging + "/manifest3.xz", staging + "/manifest2.xz"};
  size_t adds = 0, patches = 0, modes = 0;
  for (const FileJob& job : jobs) {
    const std::string& path = job.file ? job.file->path : kPrecomplete;
    const mode_t mode = job.file ? job.file->mode : 0644;
    if (job.outcome == Outcome::kPatch) {
      manifest.Line("patch " + Quoted(job.file->patchEntry) + " " + Quoted(path));
      names.push_back(job.file->patchEntry);
      sources.push_back(job.stagedPatch);
      ++patches;
    } else if (job.outcome == Outcome::kAdd) {
      std::string note = job.file ? WasNote(job.file->was) : "generated list";
      if (job.file && job.file->was == EntryKind::kFile) note = "whole";
      manifest.Line("add " + Quoted(path), note + ", mode " + ModeText(mode));
      names.push_back(path);
      sources.push_back(job.stagedAdd);
      ++adds;
    }
    // A patch keeps the installed file's mode and an add gives the entry's mode less the
    // umask: whatever either could leave other than the new tree's mode is set exactly. The
    // applier changes modes of files that exist before the run only.
    const bool modeChanges = job.file && job.file->inOldTree && job.file->mode != job.file->oldMode;
    const bool umaskMayStrip = job.outcome == Outcome::kAdd && job.file && job.file->inOldTree &&
                               (mode & kUmaskedBits) != 0;
    if (job.outcome == Outcome::kAdd ? umaskMayStrip : modeChanges) {
      manifest.Line("chmod " + Quoted(path) + " " + Quoted(ModeText(mode)), "",
                    job.outcome == Outcome::kAdd ? "" : ModeText(job.file->oldMode));
      ++modes;
    }
  }
  for (const PlannedLink& link : plan.links) {
    std::string note = link.was == EntryKind::kLink ? "was -> " + link.oldTarget
                                                     : WasNote(link.was);
    manifest.Line("symlink " + Quoted(link.path) + " " + Quoted(link.target), note);
  }
  for (const std::string& path : plan.rmdirs) manifest.Line("rmdir " + Quoted(path + "/"));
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
  std::string built = staging + "/archive.upk";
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
  if (rename(built.c_str(), output.c_str()) != 0) {
    fprintf(stderr, "mkupdate: cannot write %s: %s\n", output.c_str(), strerror(errno));
    return false;
  }
  if (!options.quiet) {
    struct stat st;
    long long bytes = stat(output.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    fprintf(stderr,
            "mkupdate: wrote %s (%lld bytes): %zu added, %zu patched, %zu removed, "
            "%zu links made, %zu directories made, %zu modes set, %zu directories removed\n",
            options.output.c_str(), bytes, adds, patches, removes, links, dirs, modes, rmdirs);
  }
  return true;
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

bool BuildResolved(const BuildOptions& options) {
  std::vector<TreeEntry> oldTree, newTree;
  std::vector<std::string> skipped;
  if (!options.fromDir.empty() &&
      !WalkTree(options.fromDir, options.skipUnsupported, &oldTree, &skipped)) {
    return false;
  }
  if (!WalkTree(options.toDir, options.skipUnsupported, &newTree, &skipped)) return false;

  UpdatePlan plan;
  std::string error;
  bool planned = PlanUpdate(options, oldTree, newTree, skipped, &plan, &error);
  for (const std::string& line : plan.warnings) fprintf(stderr, "mkupdate: %s\n", line.c_str());
  if (!planned) {
    fprintf(stderr, "mkupdate: %s\n", error.c_str());
    return false;
  }

  // Output and staging share a directory, so the finished archive is renamed into place.
  std::string output = AbsolutePath(options.output);
  StagingDir staging;
  staging.path = MakeSignalCleanupDir(Parent(output) + "/.mkupdate.XXXXXX");
  if (staging.path.empty()) {
    fprintf(stderr, "mkupdate: cannot create a work directory next to %s: %s\n",
            output.c_str(), strerror(errno));
    return false;
  }
  if (!options.quiet) {
    for (const std::string& line : plan.notes) fprintf(stderr, "mkupdate: %s\n", line.c_str());
  }
  return WriteUpdate(options, plan, staging.path, output);
}

}  // namespace

bool BuildUpdate(const BuildOptions& options) {
  if (options.productId.size() > kProductIdMax ||
      options.productVersion.size() > kProductVersionMax) {
    fprintf(stderr, "mkupdate: product id (at most %zu bytes) or version (at most %zu) too long\n",
            kProductIdMax, kProductVersionMax);
    return false;
  }
  BuildOptions resolved = options;
  if (!FromVersionOf(&resolved)) return false;
  return BuildResolved(resolved);
}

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
