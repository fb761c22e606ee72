/*
 * Gives the fuzz targets memory files, a scratch directory and a byte sink; the last two are made
 * on first use, then shared, and abort the process on failure.
 */
#include "fuzz_support.h"

#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

MemFile::MemFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz-input", 0);
  if (fd < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return;
  }
  // The path names the descriptor stream_ takes over, so it is valid only until the destructor
  // closes the stream.
  snprintf(path_, sizeof(path_), "/proc/self/fd/%d", fd);
  stream_ = fdopen(fd, "rb");
  if (!stream_) close(fd);
}

MemFile::~MemFile() {
  if (stream_) fclose(stream_);
}

namespace {

char gScratch[] = "/tmp/upd-fuzz-XXXXXX";

// FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
// keeps links from being followed.
void RemoveScratch() {
  (void)nftw(
      gScratch, [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const char* FuzzScratchDir() {
  static const bool made = mkdtemp(gScratch) != nullptr && atexit(RemoveScratch) == 0;
  if (!made) abort();
  return gScratch;
}

bool WriteFileBytes(const char* path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // Closing comes first so a short write still releases the file; a failed final flush also
  // counts.
  return fclose(f) == 0 && ok;
}

FILE* NullSink() {
  static FILE* sink = fopen("/dev/null", "wb");
  if (!sink) abort();
  return sink;
}

const uint8_t kPatchSource[] =
    "The quick brown fox jumps over the lazy dog.\n"
    "0123456789abcdefghijklmnopqrstuvwxyz\n"
    "Pack my box with five dozen liquor jugs.\n";
// Leaves out the literal's terminating NUL.
const size_t kPatchSourceSize = sizeof(kPatchSource) - 1;
