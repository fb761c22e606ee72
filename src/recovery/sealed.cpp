/*
 * Writes and judges a fixed-length checksum line at the very end of a text, and syncs a directory
 * or its file system through a briefly opened descriptor. Trailing NULs must be trimmed before
 * seal_check, which expects the seal's newline as the last byte.
 */
#include "recovery/sealed.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "common/sys.h"
#include "patch/patch.h"

namespace {

constexpr char kEnd[] = "end ";
constexpr size_t kDigits = 8;
// 4 bytes of "end ", 8 digits and the newline: 13.
constexpr size_t kSealSize = sizeof(kEnd) - 1 + kDigits + 1;

uint32_t Crc(const std::string& text, size_t size) {
  return crc32_bzip2(reinterpret_cast<const unsigned char*>(text.data()), size);
}

}  // namespace

void seal_append(std::string* text) {
  char line[kSealSize + 1];
  snprintf(line, sizeof(line), "%s%08x\n", kEnd, static_cast<unsigned>(Crc(*text, text->size())));
  *text += line;
}

SealState seal_check(const std::string& text, size_t* bodySize) {
  // The extra byte is the newline that must stand before the seal; it keeps at - 1 in range below.
  if (text.size() < kSealSize + 1) return SealState::kUnsealed;
  const size_t at = text.size() - kSealSize;
  if (text[at - 1] != '\n' || text.compare(at, sizeof(kEnd) - 1, kEnd) != 0 ||
      text.back() != '\n') {
    return SealState::kUnsealed;
  }
  uint32_t crc = 0;
  for (size_t i = at + sizeof(kEnd) - 1; i < text.size() - 1; ++i) {
    char c = text[i];
    // Upper-case digits make the text unsealed, as seal_append writes lower case only.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return SealState::kUnsealed;
    crc = crc << 4 | static_cast<uint32_t>(digit);
  }
  if (crc != Crc(text, at)) return SealState::kBroken;
  *bodySize = at;
  return SealState::kSealed;
}

bool seal_trim_zeros(std::string* text) {
  size_t nul = text->find('\0');
  if (nul == std::string::npos) return true;
  if (text->find_first_not_of('\0', nul) != std::string::npos) return false;
  *text = text->substr(0, nul);
  return true;
}

namespace {

// Opens the directory `dir` and hands it to `sync`.
bool SyncThrough(const char* dir, int (*sync)(int)) {
  int fd = sys_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sync(fd) == 0;
  // Closing may overwrite errno, which callers read to report why the sync failed.
  int err = errno;
  sys_close(fd);
  errno = err;
  return ok;
}

}  // namespace

bool sync_directory(const char* dir) { return SyncThrough(dir, sys_fsync); }

bool sync_file_system(const char* dir) { return SyncThrough(dir, sys_syncfs); }
