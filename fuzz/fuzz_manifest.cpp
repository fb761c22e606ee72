// Fuzz target for the manifest and precomplete readers. The input is parsed once as a manifest
// and once as the installation's precomplete file, against a small installation tree that
// "rmrfdir" lines may walk. Only parsing runs; no action is carried out.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/globals.h"
#include "common/path_format.h"
#include "fuzz_support.h"
#include "manifest/action.h"
#include "manifest/manifest.h"

namespace {

void MakeInstallation() {
  static const bool made = [] {
    char path[kMaxPath];
    if (!FormatPath(gInstallDir, "%s/install", FuzzScratchDir()) ||
        !FormatPath(gWorkingDir, "%s/work", FuzzScratchDir()))
      abort();
    for (const char* dir : {"", "/d", "/d/sub", "/d/sub/deeper"}) {
      if (FormatPath(path, "%s%s", gInstallDir, dir)) mkdir(path, 0755);
    }
    for (const char* file : {"/d/a.txt", "/d/sub/b.txt", "/d/sub/deeper/c.txt"}) {
      if (FormatPath(path, "%s%s", gInstallDir, file))
        (void)WriteFileBytes(path, reinterpret_cast<const uint8_t*>("x"), 1);
    }
    if (FormatPath(path, "%s/d/link", gInstallDir)) (void)symlink("sub", path);
    return true;
  }();
  (void)made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MakeInstallation();
  {
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    ActionSequence sequence;
    (void)ParseManifest(text.get(), sequence);
  }
  {
    char path[kMaxPath];
    if (!FormatPath(path, "%s/precomplete", gInstallDir) || !WriteFileBytes(path, data, size))
      abort();
    ActionSequence sequence;
    (void)AddPreCompleteActions(sequence);
  }
  return 0;
}
