// Scaffolding the fuzz targets share: inputs become anonymous in-memory files, because every
// parser under test reads a file by path or through a stream that must have a size.
// Each target defines LLVMFuzzerTestOneInput and nothing else the replay driver could clash with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One input held in an anonymous memory file, reachable by path and as a stream. Closes its
// descriptor and stream when it goes out of scope.
class MemFile {
 public:
  MemFile(const uint8_t* data, size_t size);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  bool ok() const { return stream_ != nullptr; }
  // "/proc/self/fd/N": opening it yields a new description of the same bytes.
  const char* path() const { return path_; }
  // Opened "rb", positioned at the start.
  FILE* stream() const { return stream_; }

 private:
  FILE* stream_ = nullptr;
  char path_[64] = {};
};

// A private directory made once per process and removed with everything in it at exit.
const char* FuzzScratchDir();

// Writes `size` bytes to `path`, replacing it. False when that fails.
bool WriteFileBytes(const char* path, const uint8_t* data, size_t size);

// A stream that takes every byte and keeps none.
FILE* NullSink();

// The installed file every fuzzed patch is applied to; the seed patches were made from it
// (fuzz/patch_source.txt holds the same bytes).
extern const uint8_t kPatchSource[];
extern const size_t kPatchSourceSize;
