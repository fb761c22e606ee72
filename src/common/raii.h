// Small owning handles for C resources (streams, directory listings, malloc blocks), the
// whole-file read that the manifest, the strings file and the tools share, and a write-all.
// Each handle closes or frees what it holds on every path out of a scope; none throws.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
// A stream closed when the handle goes; the result of fclose is lost, so a stream that was
// written to is closed by hand where that result matters.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};
// A block from malloc, released with free.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
using HeapText = MallocPtr<char>;

// Reads the regular file at `path` whole into a malloc block with a NUL after the last byte.
// Returns the block (its length in *size when given), or null with *error set to an errno
// value: the failing call's, EINVAL when `path` is not a regular file, EFBIG when it holds
// more than `maxSize` bytes, ENOMEM, or EIO when its length changed while it was read.
HeapText ReadWhole(const char* path, size_t maxSize, size_t* size, int* error);

// The same into a string (its former content replaced); returns 0 or the errno value.
int ReadWhole(const char* path, size_t maxSize, std::string* out);

// Writes all `size` bytes to the descriptor, retrying short writes and EINTR; false (errno
// set) when a write fails.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);
