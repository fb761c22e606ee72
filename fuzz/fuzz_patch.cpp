// Fuzz target for the patch reader and applier. The input is a patch; it is checked like an
// update checks it and, when it claims the fixed source's size, applied to that source (the
// source check runs too, but a CRC mismatch does not stop the application here, so mutated
// patches still reach the run list).
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFile patch(data, size);
  if (!patch.ok()) return 0;
  PatchHeader header;
  if (ReadPatchHeader(patch.stream(), &header) != 0) return 0;

  MemFile installed(kPatchSource, kPatchSourceSize);
  if (!installed.ok()) return 0;
  unsigned char* source = nullptr;
  (void)LoadSourceFile(installed.stream(), &header, "installed", &source);
  big_free(source);

  if (header.sourceSize != kPatchSourceSize) return 0;
  (void)ApplyPatch(&header, patch.stream(), kPatchSource, NullSink());
  return 0;
}
