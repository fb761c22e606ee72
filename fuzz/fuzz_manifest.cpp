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
#include "manifest/run.h"

namespace {

// Makes, once, the small installation tree that "rmrfdir" lines of the inputs may walk.
void MakeInstallation(UpdateRun* run) {
  static const bool made = [run] {
    char path[kMaxPath];
    const char* installDir = run->paths.installDir;
    for (const char* dir : {"", "/d", "/d/sub", "/d/sub/deeper"}) {
      if (FormatPath(path, "%s%s", installDir, dir)) mkdir(path, 0755);
    }
    for (const char* file : {"/d/a.txt", "/d/sub/b.txt", "/d/sub/deeper/c.txt"}) {
      if (FormatPath(path, "%s%s", installDir, file))
        (void)WriteFileBytes(path, reinterpret_cast<const uint8_t*>("x"), 1);
    }
    if (FormatPath(path, "%s/d/link", installDir)) (void)symlink("sub", path);
    return true;
  }();
  (void)made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UpdateRun run;
  if (!FormatPath(run.paths.installDir, "%s/install", FuzzScratchDir()) ||
      !FormatPath(run.paths.workingDir, "%s/work", FuzzScratchDir()))
    abort();
  MakeInstallation(&run);
  {
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    ActionSequence sequence(&run);
    (void)ParseManifest(text.get(), sequence);
  }
  {
    char path[kMaxPath];
    if (!FormatPath(path, "%s/precomplete", run.paths.installDir) || !WriteFileBytes(path, data, size))
      abort();
    ActionSequence sequence(&run);
    (void)AddPreCompleteActions(sequence);
  }
  return 0;
}
