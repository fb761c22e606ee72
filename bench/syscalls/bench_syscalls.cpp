// bench_syscalls: the system calls the updater makes for each file it adds, in the thread that
// applies the actions, against a floor of 15.
//
//   bench_syscalls [files]      (default 200)
//
// An in-place update adds N new files into one existing directory, another adds 2N; both run
// under `strace -ff`, one trace per thread. The thread that creates the files is the one that
// applies the actions; the difference between its calls in the two runs, divided by N, is the
// cost of one more file beyond the fixed cost of a run. The ratio is that figure / 15.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/product_info.h"
#include "archive/upk_create.h"

namespace {

constexpr double kFloor = 15.0;

bool WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveOne, 32, FTW_DEPTH | FTW_PHYS); }

// An archive in `patchDir` that adds `count` new files of a few KiB to "data/".
bool MakeUpdate(const std::string& dir, const std::string& patchDir, int count) {
  const std::string entries = dir + "/entries-" + std::to_string(count);
  mkdir(entries.c_str(), 0755);
  mkdir(patchDir.c_str(), 0755);
  std::string manifest = "type \"partial\"\n";
  std::vector<std::string> names = {"updatev3.manifest"};
  std::vector<std::string> sources = {entries + "/manifest.xz"};
  for (int i = 0; i < count; ++i) {
    std::string name = "data/new" + std::to_string(i) + ".bin";
    std::string source = entries + "/new" + std::to_string(i) + ".xz";
    std::string command = "head -c 4096 /dev/urandom | xz -1 > " + source;
    if (system(command.c_str()) != 0) return false;
    manifest += "add \"" + name + "\"\n";
    names.push_back(name);
    sources.push_back(source);
  }
  if (!WriteFile(entries + "/manifest", manifest) ||
      system(("xz -1 < " + entries + "/manifest > " + sources[0]).c_str()) != 0) {
    return false;
  }
  std::vector<const char*> namePtrs, sourcePtrs;
  for (size_t i = 0; i < names.size(); ++i) {
    namePtrs.push_back(names[i].c_str());
    sourcePtrs.push_back(sources[i].c_str());
  }
  char id[] = "bench-product";
  char version[] = "1.0";
  UpkProductInfo info{id, version};
  return upk_create_archive_named((patchDir + "/update.upk").c_str(),
                                  static_cast<int>(names.size()), namePtrs.data(),
                                  sourcePtrs.data(), &info) == 0;
}

// Lines of a per-thread trace that are calls (not signals or the exit).
long CountCalls(const std::string& path, bool* createsFiles) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  long calls = 0;
  char line[4096];
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "---", 3) == 0 || strncmp(line, "+++", 3) == 0) continue;
    if (strstr(line, "O_EXCL") && strstr(line, "new")) *createsFiles = true;
    calls++;
  }
  fclose(f);
  return calls;
}

// Applies the update of `count` files to a fresh installation under strace and returns the
// calls of the thread that created them, or -1.
long CallsForUpdate(const std::string& dir, int count) {
  const std::string patchDir = dir + "/patch-" + std::to_string(count);
  const std::string app = dir + "/app", work = dir + "/work", traces = dir + "/trace";
  if (!MakeUpdate(dir, patchDir, count)) return -1;
  RemoveTree(app);
  RemoveTree(work);
  RemoveTree(traces);
  mkdir(traces.c_str(), 0755);
  mkdir(app.c_str(), 0755);
  mkdir((app + "/data").c_str(), 0755);
  if (!WriteFile(app + "/data/old.bin", "old")) return -1;
  std::string command = "strace -ff -o " + traces + "/t " UPD_UPDATER " " + patchDir + " " + app +
                        " " + work + " > /dev/null 2>&1";
  if (system(command.c_str()) != 0) return -1;
  long found = -1;
  DIR* list = opendir(traces.c_str());
  if (!list) return -1;
  while (struct dirent* entry = readdir(list)) {
    if (entry->d_name[0] == '.') continue;
    bool creates = false;
    long calls = CountCalls(traces + "/" + entry->d_name, &creates);
    if (creates) found = calls;
  }
  closedir(list);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? atoi(argv[1]) : 200;
  if (files <= 0) files = 200;
  if (system("strace -V > /dev/null 2>&1") != 0) {
    fprintf(stderr, "bench_syscalls: strace is needed\n");
    return 1;
  }
  char dirTemplate[] = "/tmp/bench-syscalls.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const long once = CallsForUpdate(dir, files);
  const long twice = CallsForUpdate(dir, 2 * files);
  RemoveTree(dir);
  if (once < 0 || twice < 0) {
    fprintf(stderr, "bench_syscalls: an update failed or its trace was not found\n");
    return 1;
  }
  const double perFile = static_cast<double>(twice - once) / files;
  printf("system calls per added file, in-place, one existing directory (%d and %d files)\n",
         files, 2 * files);
  printf("  %-34s %7.2f calls  %5.2f x floor (%.0f)\n", "applying thread", perFile,
         perFile / kFloor, kFloor);
  return 0;
}
