// Fuzz target for "updiff --apply": the tool's own main, built in under another name, applies
// the input as a patch to the fixed source and writes the result into the scratch directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/globals.h"
#include "common/path_format.h"
#include "fuzz_support.h"

int updiff_main(int argc, char** argv);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char oldPath[kMaxPath], patchPath[kMaxPath], newPath[kMaxPath];
  static const bool ready = [] {
    return FormatPath(oldPath, "%s/old", FuzzScratchDir()) &&
           FormatPath(patchPath, "%s/patch", FuzzScratchDir()) &&
           FormatPath(newPath, "%s/new", FuzzScratchDir()) &&
           WriteFileBytes(oldPath, kPatchSource, kPatchSourceSize);
  }();
  if (!ready || !WriteFileBytes(patchPath, data, size)) abort();
  char tool[] = "updiff", apply[] = "--apply";
  char* argv[] = {tool, apply, oldPath, patchPath, newPath, nullptr};
  (void)updiff_main(5, argv);
  return 0;
}
