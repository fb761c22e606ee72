/*
 * Walks a path name by name and returns a fixed reason text when it clashes with the applier's own
 * files, else null. The suffixes are refused at every depth, the whole names just where the path
 * begins.
 */
#include "common/reserved_names.h"

#include <cstring>

#include "common/names.h"

namespace {

bool EndsWith(const char* name, size_t length, const char* suffix) {
  const size_t n = strlen(suffix);
  // The length test comes first; a shorter name would make memcmp start before it.
  return length >= n && memcmp(name + length - n, suffix, n) == 0;
}

bool Is(const char* name, size_t length, const char* word) {
  return length == strlen(word) && memcmp(name, word, length) == 0;
}

}  // namespace

const char* ReservedNameReason(const char* path) {
  const char* top = nullptr;  // the first name that counts
  size_t topLength = 0;
  for (const char* p = path; *p;) {
    const size_t length = strcspn(p, "/");
    // Empty and "." names don't count: in ".//.kiv-installed/x" the top is ".kiv-installed", 14
    // bytes long, and the path is refused.
    if (length > 0 && !Is(p, length, ".")) {
      if (EndsWith(p, length, kBackupSuffix))
        return "a name ending in \".kiv-backup\" is the applier's backup of a file";
      if (EndsWith(p, length, kNewSuffix))
        return "a name ending in \".kiv-new\" is the applier's new file before its rename";
      if (!top) {
        top = p;
        topLength = length;
      }
    }
    p += length;
    if (*p == '/') ++p;
  }
  if (!top) return nullptr;
  if (Is(top, topLength, kRecordName))
    return "\".kiv-update-journal\" at the top is the applier's recovery record";
  if (Is(top, topLength, kInstalledName))
    return "\".kiv-installed\" at the top is the applier's installed record";
  if (Is(top, topLength, kStagedMarkName))
    return "\".kiv-staged-complete\" at the top is the applier's mark of a finished staged copy";
  return nullptr;
}
