// The update builder: decides what the manifest says, compresses the entries on two worker
// threads and writes the archive.
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "archive/upk_create.h"
#include "common/raii.h"
#include "mkupdate.h"
#include "patch/patch_create.h"
#include "xzenc.h"

namespace {

constexpr char kManifestV3[] = "updatev3.manifest";
constexpr char kManifestV2[] = "updatev2.manifest";
constexpr char kPrecomplete[] = "precomplete";
constexpr int kWorkers = 2;

enum class Outcome { kPending, kUnchanged, kAdd, kPatch };

// One file of the new tree that may need an entry.
struct FileJob {
  std::string path;          // manifest path; also the entry name of an add
  std::string sourcePath;    // the new version (empty for generated text)
  const std::string* text = nullptr;  // generated content instead of a file
  std::string oldPath;       // the old version when a patch may serve, else empty
  std::string patchEntry;    // entry name of the patch when oldPath is set
  mode_t mode = 0644;
  uint64_t size = 0;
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

bool RunJob(FileJob* job) {
  uint64_t addSize = 0;
  if (job->text) {
    return XzCompressBuffer(*job->text, job->stagedAdd, &addSize) &&
           SetMode(job->stagedAdd, job->mode) && (job->outcome = Outcome::kAdd, true);
  }
  if (job->oldPath.empty()) {
    return XzCompressFile(job->sourcePath, job->stagedAdd, &addSize) &&
           SetMode(job->stagedAdd, job->mode) && (job->outcome = Outcome::kAdd, true);
  }
  std::string oldData, newData;
  if (!ReadInput(job->oldPath, &oldData) || !ReadInput(job->sourcePath, &newData)) return false;
  // Only a file whose mode stays has a patch entry; one whose mode changes is added again
  // even when its bytes are the same.
  if (!job->patchEntry.empty() && oldData == newData) {
    job->outcome = Outcome::kUnchanged;
    return true;
  }
  if (!XzCompressBuffer(newData, job->stagedAdd, &addSize) || !SetMode(job->stagedAdd, job->mode)) {
    return false;
  }
  job->outcome = Outcome::kAdd;
  std::string patch;
  if (job->patchEntry.empty() || !MakePatch(oldData, newData, &patch)) return true;
  uint64_t patchSize = 0;
  if (!XzCompressBuffer(patch, job->stagedPatch, &patchSize) ||
      !SetMode(job->stagedPatch, 0644)) {
    return false;
  }
  if (patchSize < addSize) job->outcome = Outcome::kPatch;
  return true;
}

void Worker(std::vector<FileJob>* jobs, Progress* progress) {
  for (;;) {
    if (progress->failed.load()) return;
    size_t i = progress->next.fetch_add(1);
    if (i >= jobs->size()) return;
    if (!RunJob(&(*jobs)[i])) {
      progress->failed.store(true);
      return;
    }
    progress->bytesDone.fetch_add((*jobs)[i].size);
    progress->filesDone.fetch_add(1);
  }
}

// Runs every job on the worker threads; the calling thread reports progress meanwhile.
bool RunJobs(std::vector<FileJob>* jobs, bool quiet) {
  Progress progress;
  uint64_t totalBytes = 0;
  for (const FileJob& job : *jobs) totalBytes += job.size;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers && static_cast<size_t>(i) < jobs->size(); ++i) {
    threads.emplace_back(Worker, jobs, &progress);
  }
  const bool tty = isatty(STDERR_FILENO);
  const double start = Seconds();
  double lastReport = start;
  bool reported = false;
  auto report = [&]() {
    double mib = 1024.0 * 1024.0;
    uint64_t done = progress.bytesDone.load();
    int percent = totalBytes ? static_cast<int>(done * 100 / totalBytes) : 100;
    fprintf(stderr, "%smkupdate: %zu/%zu files, %.1f/%.1f MiB (%d%%)%s", tty ? "\r" : "",
            progress.filesDone.load(), jobs->size(), done / mib, totalBytes / mib, percent,
            tty ? "" : "\n");
    reported = true;
  };
  while (progress.filesDone.load() < jobs->size() && !progress.failed.load()) {
    usleep(50 * 1000);
    double now = Seconds();
    // Short builds stay silent; long ones report about once a second.
    if (!quiet && now - start >= 1.0 && now - lastReport >= 1.0) {
      report();
      lastReport = now;
    }
  }
  for (std::thread& t : threads) t.join();
  if (reported && !progress.failed.load()) report();
  if (reported && tty) fputc('\n', stderr);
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
  }
};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

bool IsAtOrBelowAny(const std::string& path, const std::set<std::string>& tops) {
  for (std::string p = path;;) {
    if (tops.count(p)) return true;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p.resize(slash);
  }
}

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

}  // namespace

bool BuildUpdate(const BuildOptions& options) {
  if (options.productId.size() > kProductIdMax ||
      options.productVersion.size() > kProductVersionMax) {
    fprintf(stderr, "mkupdate: product id (at most %zu bytes) or version (at most %zu) too long\n",
            kProductIdMax, kProductVersionMax);
    return false;
  }
  std::vector<TreeEntry> oldTree, newTree;
  std::vector<std::string> skippedList;
  if (!options.fromDir.empty() &&
      !WalkTree(options.fromDir, options.skipUnsupported, &oldTree, &skippedList)) {
    return false;
  }
  if (!WalkTree(options.toDir, options.skipUnsupported, &newTree, &skippedList)) return false;
  std::set<std::string> skipped(skippedList.begin(), skippedList.end());

  std::map<std::string, const TreeEntry*> oldByPath, newByPath;
  for (const TreeEntry& e : oldTree) oldByPath[e.path] = &e;
  for (const TreeEntry& e : newTree) newByPath[e.path] = &e;
  auto isOldDir = [&](const std::string& p) {
    auto it = oldByPath.find(p);
    return it != oldByPath.end() && it->second->isDir;
  };

  // A directory exists in an installation only through the files added into it, and a
  // directory is removed only after every file action has run, so a directory without files
  // below it cannot be created, and one cannot give way to a file.
  std::set<std::string> dirsWithFiles;
  for (const TreeEntry& e : newTree) {
    if (e.isDir) continue;
    if (isOldDir(e.path)) {
      fprintf(stderr,
              "mkupdate: cannot express %s/%s: a directory in the old tree and a file in the new "
              "one\n",
              options.toDir.c_str(), e.path.c_str());
      return false;
    }
    for (std::string p = Parent(e.path); !p.empty(); p = Parent(p)) dirsWithFiles.insert(p);
  }
  for (const TreeEntry& e : newTree) {
    if (!e.isDir || dirsWithFiles.count(e.path) || IsAtOrBelowAny(e.path, skipped)) continue;
    if (!options.complete && isOldDir(e.path)) continue;
    const char* why = options.complete
                          ? "directory without files (a complete update rebuilds directories "
                            "from the files added into them)"
                          : "new directory without files (directories are created by the files "
                            "added into them)";
    if (!options.skipUnsupported) {
      fprintf(stderr, "mkupdate: cannot express %s/%s: %s (--skip-unsupported leaves it out)\n",
              options.toDir.c_str(), e.path.c_str(), why);
      return false;
    }
    fprintf(stderr, "mkupdate: warning: leaving out %s/%s: %s\n", options.toDir.c_str(),
            e.path.c_str(), why);
    skipped.insert(e.path);
  }

  if (options.complete) {
    auto it = newByPath.find(kPrecomplete);
    if (it != newByPath.end() && it->second->isDir) {
      fprintf(stderr, "mkupdate: cannot express %s/%s: a directory where the list of a complete "
              "update belongs\n", options.toDir.c_str(), kPrecomplete);
      return false;
    }
  }

  std::string manifest = options.complete ? "type \"complete\"\n" : "type \"partial\"\n";
  size_t removes = 0, rmdirs = 0;
  for (const TreeEntry& e : oldTree) {
    if (e.isDir || IsAtOrBelowAny(e.path, skipped)) continue;
    auto it = newByPath.find(e.path);
    if (it != newByPath.end() && !it->second->isDir) continue;
    if (options.complete && e.path == kPrecomplete) continue;  // the update ships a new one
    manifest += "remove " + Quoted(e.path) + "\n";
    ++removes;
  }

  // Output and staging share a directory, so the finished archive is renamed into place.
  std::string output = AbsolutePath(options.output);
  StagingDir staging;
  {
    std::string tmpl = Parent(output) + "/.mkupdate.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      fprintf(stderr, "mkupdate: cannot create a work directory next to %s: %s\n",
              output.c_str(), strerror(errno));
      return false;
    }
    staging.path = buf.data();
  }

  // Entry names: an add is named by its path; a patch must not take a name that a file of
  // the new tree, a manifest or another patch has.
  std::set<std::string> usedNames = {kManifestV3, kManifestV2, kPrecomplete};
  for (const TreeEntry& e : newTree) usedNames.insert(e.path);

  std::string precomplete;
  std::vector<FileJob> jobs;
  for (const TreeEntry& e : newTree) {
    if (e.isDir) continue;
    if (options.complete && e.path == kPrecomplete) {
      // The generated list takes its place.
      if (!options.quiet) {
        fprintf(stderr, "mkupdate: note: %s/%s is replaced by the generated list\n",
                options.toDir.c_str(), kPrecomplete);
      }
      continue;
    }
    FileJob job;
    job.path = e.path;
    job.sourcePath = options.toDir + "/" + e.path;
    job.mode = e.mode;
    job.size = e.size;
    auto old = oldByPath.find(e.path);
    if (!options.complete && old != oldByPath.end() && !old->second->isDir) {
      job.oldPath = options.fromDir + "/" + e.path;
      if (old->second->mode == e.mode) {
        std::string name = e.path + ".patch";
        for (int k = 1; usedNames.count(name); ++k) name = e.path + ".patch." + std::to_string(k);
        usedNames.insert(name);
        job.patchEntry = name;
      }
    }
    if (options.complete) precomplete += "remove " + Quoted(e.path) + "\n";
    jobs.push_back(job);
  }
  if (options.complete) {
    precomplete += "remove \"precomplete\"\n";
    for (auto e = newTree.rbegin(); e != newTree.rend(); ++e) {
      if (e->isDir && !IsAtOrBelowAny(e->path, skipped)) {
        precomplete += "rmdir " + Quoted(e->path + "/") + "\n";
      }
    }
    FileJob job;
    job.path = kPrecomplete;
    job.text = &precomplete;
    job.mode = 0644;
    job.size = precomplete.size();
    jobs.push_back(job);
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].stagedAdd = staging.path + "/" + std::to_string(i) + ".xz";
    jobs[i].stagedPatch = staging.path + "/" + std::to_string(i) + ".patch.xz";
  }

  if (!RunJobs(&jobs, options.quiet)) return false;

  std::vector<std::string> names = {kManifestV3, kManifestV2};
  std::vector<std::string> sources = {staging.path + "/manifest3.xz",
                                      staging.path + "/manifest2.xz"};
  size_t adds = 0, patches = 0;
  for (const FileJob& job : jobs) {
    if (job.outcome == Outcome::kPatch) {
      manifest += "patch " + Quoted(job.patchEntry) + " " + Quoted(job.path) + "\n";
      names.push_back(job.patchEntry);
      sources.push_back(job.stagedPatch);
      ++patches;
    } else if (job.outcome == Outcome::kAdd) {
      manifest += "add " + Quoted(job.path) + "\n";
      names.push_back(job.path);
      sources.push_back(job.stagedAdd);
      ++adds;
    }
  }
  // Deepest first; the applier removes them only when they are empty at the end.
  for (auto e = oldTree.rbegin(); e != oldTree.rend(); ++e) {
    if (!e->isDir || IsAtOrBelowAny(e->path, skipped)) continue;
    auto it = newByPath.find(e->path);
    if (it != newByPath.end() && it->second->isDir) continue;
    manifest += "rmdir " + Quoted(e->path + "/") + "\n";
    ++rmdirs;
  }
  if (adds + patches + removes + rmdirs == 0) {
    fprintf(stderr, "mkupdate: %s and %s hold the same files; an update without actions "
            "cannot be applied\n", options.fromDir.c_str(), options.toDir.c_str());
    return false;
  }

  uint64_t ignored;
  for (size_t i = 0; i < 2; ++i) {
    if (!XzCompressBuffer(manifest, sources[i], &ignored) || !SetMode(sources[i], 0644)) {
      return false;
    }
  }
  // Refuse an oversized archive with a clear message rather than have the writer fail on it.
  uint64_t archiveSize = kUpkFirstDataOffset + 4;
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
  std::string built = staging.path + "/archive.upk";
  if (upk_create_archive_named(built.c_str(), static_cast<int>(names.size()), nameArgs.data(),
                               sourceArgs.data(), &info) != 0) {
    fprintf(stderr, "mkupdate: cannot write the archive %s\n", built.c_str());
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
            "%zu directories removed\n",
            options.output.c_str(), bytes, adds, patches, removes, rmdirs);
  }
  return true;
}
