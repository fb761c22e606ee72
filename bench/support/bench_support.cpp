#include "bench_support.h"

#include <ftw.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

namespace {

// nftw takes no user pointer.
std::string* gCorpus = nullptr;
size_t gCorpusTarget = 0;

int AddFile(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  char buf[65536];
  size_t got;
  while (gCorpus->size() < gCorpusTarget && (got = fread(buf, 1, sizeof(buf), f)) > 0)
    gCorpus->append(buf, std::min(got, gCorpusTarget - gCorpus->size()));
  fclose(f);
  return gCorpus->size() >= gCorpusTarget ? 1 : 0;
}

}  // namespace

std::string CollectCorpus(size_t bytes) {
  std::string corpus;
  corpus.reserve(bytes);
  gCorpus = &corpus;
  gCorpusTarget = bytes;
  for (const char* root : {"/usr/lib", "/usr/share"}) {
    if (corpus.size() >= bytes) break;
    nftw(root, AddFile, 32, FTW_PHYS);
  }
  gCorpus = nullptr;
  return corpus;
}

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
