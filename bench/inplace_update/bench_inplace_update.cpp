// Cost of a crash-safe in-place update: a full update that replaces every file of an
// installation of a few hundred MB, with its syncs and with the sync calls made no-ops (a
// preloaded library), against the floor `xz -d` of the same entries into the same files
// followed by `sync`.
//
//   bench_inplace_update [megabytes]     (default 300; 300 files)
//
// The data is generated here, in a temporary directory, and removed at the end. Each variant
// runs three times in turn on a fresh copy of the old installation; the best wall-clock time
// counts, since waiting for the disk is what is measured. Figures are ratios against the floor
// measured in the same run.
#include <ftw.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/product_info.h"
#include "archive/upk_create.h"
#include "bench_support.h"

namespace {

constexpr int kFiles = 300;
constexpr int kRounds = 3;

// Text-like data that compresses about as well as an application's files do.
std::string MakeData(size_t size, unsigned seed) {
  static const char* kWords[] = {"update", "archive", "manifest", "patch", "install",
                                 "window", "progress", "backup",  "status", "journal",
                                 "0x7f3a", "return", "struct",   "const",  "{ }\n"};
  std::string data;
  data.reserve(size + 16);
  unsigned x = seed * 2654435761u + 1;
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    data += kWords[(x >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
    data += (x >> 8) % 7 ? ' ' : static_cast<char>('a' + (x >> 4) % 26);
  }
  data.resize(size);
  return data;
}

bool Compress(const std::string& data, std::string* out) {
  size_t bound = lzma_stream_buffer_bound(data.size());
  out->resize(bound);
  size_t pos = 0;
  if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              reinterpret_cast<uint8_t*>(out->data()), &pos, bound) != LZMA_OK) {
    return false;
  }
  out->resize(pos);
  return true;
}

int Run(const std::string& command) { return system(command.c_str()); }

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveOne, 32, FTW_DEPTH | FTW_PHYS); }

}  // namespace

int main(int argc, char** argv) {
  long megabytes = argc > 1 ? atol(argv[1]) : 300;
  if (megabytes <= 0) megabytes = 300;
  const size_t fileSize = static_cast<size_t>(megabytes) * 1024 * 1024 / kFiles;

  char dirTemplate[] = "/var/tmp/bench-inplace.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const std::string oldTree = dir + "/old", entries = dir + "/entries", patch = dir + "/patch";
  mkdir(oldTree.c_str(), 0755);
  mkdir((oldTree + "/data").c_str(), 0755);
  mkdir(entries.c_str(), 0755);
  mkdir((entries + "/data").c_str(), 0755);
  mkdir(patch.c_str(), 0755);

  std::string manifest = "type \"partial\"\n";
  std::vector<std::string> names = {"updatev3.manifest"};
  std::vector<std::string> sources = {entries + "/updatev3.manifest.xz"};
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "data/f" + std::to_string(i) + ".bin";
    std::string packed;
    if (!WriteWholeFile(oldTree + "/" + name, MakeData(fileSize, i + 1)) ||
        !Compress(MakeData(fileSize, i + 100000), &packed) ||
        !WriteWholeFile(entries + "/" + name + ".xz", packed)) {
      fprintf(stderr, "cannot make the data in %s\n", dir.c_str());
      return 1;
    }
    manifest += "add \"" + name + "\"\n";
    names.push_back(name);
    sources.push_back(entries + "/" + name + ".xz");
  }
  std::string packedManifest;
  if (!Compress(manifest, &packedManifest) || !WriteWholeFile(sources[0], packedManifest))
    return 1;
  std::vector<const char*> namePtrs, sourcePtrs;
  for (size_t i = 0; i < names.size(); ++i) {
    namePtrs.push_back(names[i].c_str());
    sourcePtrs.push_back(sources[i].c_str());
  }
  char id[] = "bench-product";
  char version[] = "1.0";
  UpkProductInfo info{id, version};
  if (upk_create_archive_named((patch + "/update.upk").c_str(), static_cast<int>(names.size()),
                               namePtrs.data(), sourcePtrs.data(), &info) != 0) {
    fprintf(stderr, "cannot make the archive\n");
    return 1;
  }

  // Every variant starts from the old tree on disk, with nothing dirty left from the last.
  const std::string app = dir + "/app";
  auto fresh = [&] {
    RemoveTree(app);
    Run("cp -a " + oldTree + " " + app + " && sync");
  };
  const std::string updater = std::string(UPD_UPDATER) + " " + patch + " " + app + " " + dir +
                              "/work > /dev/null 2>&1";
  std::string floorCommand = "cd " + entries + " && for f in data/*.xz; do xz -dc \"$f\" > " +
                             app + "/\"${f%.xz}\" || exit 1; done && sync";
  const char* labels[] = {"xz -d + sync (floor)", "in-place update, synced",
                          "in-place update, syncs as no-ops"};
  const std::string commands[] = {floorCommand, updater,
                                  "LD_PRELOAD=" UPD_NOSYNC_LIB " " + updater};
  double best[3] = {1e30, 1e30, 1e30};
  for (int round = 0; round < kRounds; ++round) {
    for (int v = 0; v < 3; ++v) {
      fresh();
      double start = NowSeconds();
      int rv = Run(commands[v]);
      double seconds = NowSeconds() - start;
      if (rv != 0) {
        fprintf(stderr, "%s failed (%d)\n", labels[v], rv);
        RemoveTree(dir);
        return 1;
      }
      if (seconds < best[v]) best[v] = seconds;
    }
  }
  RemoveTree(dir);

  printf("in-place update of %d files, %ld MB (best of %d, wall-clock seconds)\n", kFiles,
         megabytes, kRounds);
  for (int v = 0; v < 3; ++v) {
    printf("  %-34s %7.2f s  %5.2f x floor\n", labels[v], best[v], best[v] / best[0]);
  }
  printf("  cost of the syncs: %.2f x the update without them (target: synced update <= 1.10 x "
         "floor)\n",
         best[1] / best[2]);
  return 0;
}
