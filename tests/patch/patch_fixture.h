// Helpers shared by the patch tests: big-endian patch building and running the engine on
// in-memory data through temporary streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "patch/patch.h"

namespace patch_fixture {

struct Control {
  uint32_t diffCount;
  uint32_t extraCount;
  int32_t sourceSeek;
};

inline void PutBE32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

inline std::string Records(const std::vector<Control>& records) {
  std::string out;
  for (const Control& c : records) {
    PutBE32(&out, c.diffCount);
    PutBE32(&out, c.extraCount);
    PutBE32(&out, static_cast<uint32_t>(c.sourceSeek));
  }
  return out;
}

// A header with the given fields followed by nothing.
inline std::string RawHeader(const char* magic, uint32_t sourceSize, uint32_t sourceCrc,
                             uint32_t newSize, uint32_t controlSize, uint32_t diffSize,
                             uint32_t extraSize) {
  std::string out(magic, 8);
  for (uint32_t v : {sourceSize, sourceCrc, newSize, controlSize, diffSize, extraSize})
    PutBE32(&out, v);
  return out;
}

// A stream holding `data`, positioned at its start.
inline FILE* StreamOf(const std::string& data) {
  FILE* f = tmpfile();
  if (f) {
    fwrite(data.data(), 1, data.size(), f);
    rewind(f);
  }
  return f;
}

inline std::string Contents(FILE* f) {
  std::string out;
  rewind(f);
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, got);
  return out;
}

// Runs the engine the way the patch action does: header, source check, application.
// Returns the first non-zero result, else 0 with the new file in *out.
inline int ApplyInMemory(const std::string& source, const std::string& patch, std::string* out) {
  FILE* patchFile = StreamOf(patch);
  FILE* sourceFile = StreamOf(source);
  FILE* outFile = tmpfile();
  unsigned char* sourceData = nullptr;
  PatchHeader header;
  int rv = ReadPatchHeader(patchFile, &header);
  if (rv == 0) rv = LoadSourceFile(sourceFile, &header, "file", &sourceData);
  if (rv == 0) rv = ApplyPatch(&header, patchFile, sourceData, outFile);
  if (rv == 0) *out = Contents(outFile);
  big_free(sourceData);
  fclose(patchFile);
  fclose(sourceFile);
  fclose(outFile);
  return rv;
}

}  // namespace patch_fixture
