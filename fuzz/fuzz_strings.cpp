// Fuzz target for the strings file reader: the window's own keys, and a longer key list in
// another section.
#include <cstdint>

#include "fuzz_support.h"
#include "ui/strings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFile file(data, size);
  if (!file.ok()) return 0;
  WindowStrings strings;
  (void)ReadWindowStrings(file.path(), &strings);

  static const char* const kKeys[] = {"A", "Title", "", "key with spaces", "Info"};
  char values[5][kIniValueSize];
  (void)LoadIniStrings(file.path(), kKeys, values, 5, "Other]");
  return 0;
}
