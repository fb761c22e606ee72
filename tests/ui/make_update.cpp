// Makes updates of a chosen length for the window test:
//   ui_make_update DIR COUNT
// writes DIR/update.upk, an update whose manifest adds COUNT small files, and for checking the
// installation afterwards DIR/names, the files' paths (one a line, sorted), and DIR/content,
// the one line every file holds.
// The test grows COUNT until the updater takes seconds on the machine at hand, so making an
// update must cost far less per file than applying it: all entries share one XZ stream, and
// the archive is written in-process.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/upk_create.h"
#include "test_support.h"

namespace {

constexpr char kContent[] = "a file of the long update\n";
constexpr int kDirectories = 20;

// The smallest power of two from 4 KiB to 8 MiB that holds `size` bytes.
uint32_t DictionaryFor(size_t size) {
  uint32_t dictionary = 4096;
  while (dictionary < size && dictionary < (8u << 20)) dictionary <<= 1;
  return dictionary;
}

int Fail(const char* what, const std::string& path) {
  fprintf(stderr, "ui_make_update: %s: %s\n", what, path.c_str());
  return 1;
}

bool Write(const std::string& path, const std::string& data) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(data.data(), 1, data.size(), file) == data.size();
  return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  long count = argc == 3 ? strtol(argv[2], &end, 10) : 0;
  if (argc != 3 || *end || count < 1 || count > 1000000) {
    fprintf(stderr, "usage: ui_make_update DIR COUNT (COUNT from 1 to 1000000)\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail("cannot create", dir);

  std::vector<std::string> names;
  std::string manifest = "type \"partial\"\n";
  for (long i = 1; i <= count; ++i) {
    char name[64];
    snprintf(name, sizeof name, "data/%02ld/file%07ld.txt", i % kDirectories, i);
    names.push_back(name);
    manifest += "add \"" + names.back() + "\"\n";
  }

  const std::string manifestSource = dir + "/manifest.xz";
  const std::string contentSource = dir + "/content.xz";
  // Dictionaries no larger than the text, as xz makes them: the updater's decoder allocates the
  // whole dictionary, which would cost a short update more than its files.
  if (!Write(manifestSource, testing_support::XzCompress(manifest, LZMA_CHECK_CRC64,
                                                         LZMA_VLI_UNKNOWN, 6,
                                                         DictionaryFor(manifest.size()))))
    return Fail("cannot write", manifestSource);
  if (!Write(contentSource, testing_support::XzCompress(kContent, LZMA_CHECK_CRC64,
                                                        LZMA_VLI_UNKNOWN, 6,
                                                        DictionaryFor(sizeof kContent - 1))))
    return Fail("cannot write", contentSource);

  std::vector<const char*> entryNames = {"updatev3.manifest"};
  std::vector<const char*> sources = {manifestSource.c_str()};
  for (const std::string& name : names) {
    entryNames.push_back(name.c_str());
    sources.push_back(contentSource.c_str());
  }
  char id[] = "test-product";
  char version[] = "1.0";
  UpkProductInfo info{id, version};
  const std::string archive = dir + "/update.upk";
  if (upk_create_archive_named(archive.c_str(), static_cast<int>(entryNames.size()),
                               entryNames.data(), sources.data(), &info) != 0)
    return Fail("cannot create", archive);
  remove(manifestSource.c_str());
  remove(contentSource.c_str());

  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (const std::string& name : sorted) list += name + "\n";
  if (!Write(dir + "/names", list)) return Fail("cannot write", dir + "/names");
  if (!Write(dir + "/content", kContent)) return Fail("cannot write", dir + "/content");
  return 0;
}
