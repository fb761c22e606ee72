// Replays fuzz inputs without libFuzzer: every file under the directories (or the files) named
// on the command line goes once through the target's LLVMFuzzerTestOneInput. A crash, a
// sanitizer report or a leak fails the run; so does finding no input at all.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;  // a folder without crash inputs yet
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name[0] == '.') continue;
    Collect(path + "/" + name, files);
  }
  closedir(dir);
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* data) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  data->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data->insert(data->end(), chunk, chunk + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) Collect(argv[i], &files);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fprintf(stderr, "replay: no inputs found\n");
    return 1;
  }
  std::vector<uint8_t> data;
  for (const std::string& file : files) {
    if (!ReadFile(file, &data)) {
      fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 1;
    }
    fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), data.size());
    (void)LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  printf("replay: %zu inputs\n", files.size());
  return 0;
}
