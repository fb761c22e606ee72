// The binary patch engine: reads and checks a patch header, proves that an installed file is
// the one a patch was made for, and rebuilds the new file from it and the patch's blocks.
// A patch is "UPDIFF10", six big-endian 32-bit fields, then the control, difference and extra
// blocks stored raw; every run adds difference bytes to source bytes or copies extra bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/big_buffer.h"

constexpr size_t kPatchHeaderSize = 32;
constexpr size_t kPatchControlSize = 12;  // one control record: diffCount, extraCount, sourceSeek
extern const char kPatchMagic[8];         // "UPDIFF10", no terminator

// The header of a patch, fields in host byte order.
struct PatchHeader {
  char magic[8];
  uint32_t sourceSize;   // length of the file the patch applies to
  uint32_t sourceCrc;    // crc32_bzip2 of that whole file
  uint32_t newSize;      // length of the file the patch produces
  uint32_t controlSize;  // bytes of control records (a multiple of 12)
  uint32_t diffSize;     // bytes of the difference block
  uint32_t extraSize;    // bytes of the extra block
};

// CRC-32/BZIP2 (polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF, final complement) of
// `size` bytes. The CRC of nothing is 0.
uint32_t crc32_bzip2(const unsigned char* data, size_t size);

// Fills `header` from the 32 raw header bytes at `raw`, without checking anything.
void DecodePatchHeader(const unsigned char* raw, PatchHeader* header);

// Reads the 32-byte header from `patchFile` (positioned at its start) into `header` and checks
// it against the size of the file behind the stream.
// Returns 0; UE_READ when fewer than 32 bytes arrive or the size cannot be obtained;
// UE_PATCH_HEADER for a wrong magic, a file size other than 32 plus the three block sizes, or a
// newSize larger than the difference and extra blocks together can produce.
// Logs nothing.
[[nodiscard]] int ReadPatchHeader(FILE* patchFile, PatchHeader* header);

// Reads the installed file behind `file` (positioned at its start) whole and verifies its
// length and CRC against `header`. `relPath` is used only in log lines.
// The buffer (header->sourceSize bytes, from big_alloc) is stored in *sourceData as soon as it
// is taken, even when a later step fails; the caller owns it and releases it with big_free().
// Returns 0; UE_READ when the file cannot be examined or read whole; UE_SOURCE_SIZE for a
// length other than sourceSize (nothing is allocated then); UE_MEMORY when the buffer cannot be
// had; UE_SOURCE_CRC for a CRC other than sourceCrc. Every failure but UE_MEMORY is logged.
[[nodiscard]] int LoadSourceFile(FILE* file, const PatchHeader* header, const char* relPath,
                                 unsigned char** sourceData);

// Writes the new file to `outFile` from `source` (header->sourceSize bytes, as verified by
// LoadSourceFile) and the blocks that follow the header in `patchFile`. Output is written run
// by run; nothing written is taken back on failure.
// The blocks are read whole into memory, but only once the stream is known to hold them.
// Returns 0; UE_PATCH_MEMORY when the blocks cannot be held; UE_READ when the stream cannot be
// sized or holds fewer bytes after its position than the blocks claim (nothing is allocated);
// UE_PATCH_HEADER when the control block is not whole records, a run reaches outside the
// source, difference or extra block (a run's difference bytes are already written when only
// its extra bytes fall outside), or the runs do not add up to newSize; UE_PATCH_WRITE when the
// output takes fewer bytes than given or cannot be flushed at the end. Logs nothing.
[[nodiscard]] int ApplyPatch(const PatchHeader* header, FILE* patchFile,
                             const unsigned char* source, FILE* outFile);
