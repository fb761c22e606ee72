#include "common/raii.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/regular_file.h"
#include "common/sys.h"

namespace {

// Opens `path` and returns its length, checked against `maxSize`; null with *error on failure.
UniqueFile OpenRegular(const char* path, size_t maxSize, size_t* size, int* error) {
  // Never a plain fopen: a FIFO in the file's place would block it until a writer came.
  UniqueFile file(OpenRegularFile(path));
  struct stat st;
  if (!file || fstat(sys_fileno(file.get()), &st) != 0) {
    *error = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = EINVAL;
    return nullptr;
  }
  // One byte more than the file holds must stay representable for the NUL.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxSize ||
      static_cast<uint64_t>(st.st_size) >= SIZE_MAX) {
    *error = EFBIG;
    return nullptr;
  }
  *size = static_cast<size_t>(st.st_size);
  return file;
}

// Reads exactly `size` bytes and checks that nothing follows: a file that grew or shrank
// while it was read is not taken whole.
int ReadExactly(FILE* file, char* dest, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t got = fread(dest + done, 1, size - done, file);
    if (got == 0) return ferror(file) ? (errno ? errno : EIO) : EIO;
    done += got;
  }
  return fgetc(file) == EOF && !ferror(file) ? 0 : EIO;
}

}  // namespace

HeapText ReadWhole(const char* path, size_t maxSize, size_t* size, int* error) {
  size_t length = 0;
  UniqueFile file = OpenRegular(path, maxSize, &length, error);
  if (!file) return nullptr;
  HeapText text(static_cast<char*>(malloc(length + 1)));
  if (!text) {
    *error = ENOMEM;
    return nullptr;
  }
  if (int rv = ReadExactly(file.get(), text.get(), length); rv != 0) {
    *error = rv;
    return nullptr;
  }
  text.get()[length] = '\0';
  if (size) *size = length;
  return text;
}

int ReadWhole(const char* path, size_t maxSize, std::string* out) {
  size_t length = 0;
  int error = 0;
  UniqueFile file = OpenRegular(path, maxSize, &length, &error);
  if (!file) return error;
  out->resize(length);
  return ReadExactly(file.get(), out->data(), length);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = sys_write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
