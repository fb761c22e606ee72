#include "patch/patch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/big_buffer.h"
#include "common/result.h"
#include "common/sys.h"
#include "log/update_log.h"

const char kPatchMagic[8] = {'U', 'P', 'D', 'I', 'F', 'F', '1', '0'};

namespace {

// entry[0] is the byte-at-a-time table; entry[k][b] is the CRC of byte b followed by k zero
// bytes, so eight bytes fold into the register with eight lookups that do not wait on each
// other.
struct CrcTable {
  uint32_t entry[8][256];
  constexpr CrcTable() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      entry[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i)
        entry[k][i] = (entry[k - 1][i] << 8) ^ entry[0][entry[k - 1][i] >> 24];
  }
};
constexpr CrcTable kCrcTable;

uint32_t LoadBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Runs the CRC register (not yet complemented) over `size` bytes.
uint32_t CrcRun(uint32_t crc, const unsigned char* data, size_t size) {
  const auto& t = kCrcTable.entry;
  for (; size >= 8; data += 8, size -= 8) {
    crc ^= LoadBE32(data);
    crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  for (; size > 0; ++data, --size) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data];
  return crc;
}

// The installed file is read and checked a slice at a time, so each slice is summed while it
// is still in the cache.
constexpr size_t kSourceSlice = 1u << 20;

}  // namespace

uint32_t crc32_bzip2(const unsigned char* data, size_t size) {
  return ~CrcRun(0xFFFFFFFFu, data, size);
}

void DecodePatchHeader(const unsigned char* raw, PatchHeader* header) {
  memcpy(header->magic, raw, sizeof(header->magic));
  header->sourceSize = LoadBE32(raw + 8);
  header->sourceCrc = LoadBE32(raw + 12);
  header->newSize = LoadBE32(raw + 16);
  header->controlSize = LoadBE32(raw + 20);
  header->diffSize = LoadBE32(raw + 24);
  header->extraSize = LoadBE32(raw + 28);
}

int ReadPatchHeader(FILE* patchFile, PatchHeader* header) {
  unsigned char raw[kPatchHeaderSize];
  if (fread(raw, 1, sizeof(raw), patchFile) != sizeof(raw)) return UE_READ;
  DecodePatchHeader(raw, header);

  struct stat st;
  if (fstat(sys_fileno(patchFile), &st) != 0) return UE_READ;
  if (memcmp(header->magic, kPatchMagic, sizeof(kPatchMagic)) != 0) return UE_PATCH_HEADER;
  // Compared at full width: a file 4 GiB longer than its blocks must not pass.
  const uint64_t expected = uint64_t{kPatchHeaderSize} + header->controlSize + header->diffSize +
                            header->extraSize;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expected) return UE_PATCH_HEADER;
  // Every output byte is a difference byte or an extra byte, each used at most once, so a
  // larger new size is a lie; refusing it here keeps it from sizing a reservation.
  if (header->newSize > uint64_t{header->diffSize} + header->extraSize) return UE_PATCH_HEADER;
  return UE_OK;
}

int LoadSourceFile(FILE* file, const PatchHeader* header, const char* relPath,
                   unsigned char** sourceData) {
  struct stat st;
  if (fstat(sys_fileno(file), &st) != 0) {
    PrimaryLogger().Printf("LoadSourceFile: unable to stat destination file: %s, err: %d",
                           relPath, errno);
    return UE_READ;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != header->sourceSize) {
    // Wide enough for any file and any sourceSize: a size cut to int could print as the
    // very size it was found to differ from.
    PrimaryLogger().Printf(
        "LoadSourceFile: destination file size %lld does not match expected size %lld",
        static_cast<long long>(st.st_size), static_cast<long long>(header->sourceSize));
    return UE_SOURCE_SIZE;
  }

  // malloc(0) may legitimately return null; an empty source still gets a real block.
  unsigned char* data = static_cast<unsigned char*>(big_alloc(header->sourceSize, true));
  *sourceData = data;
  if (!data) return UE_MEMORY;

  uint32_t crc = 0xFFFFFFFFu;
  for (size_t done = 0; done < header->sourceSize;) {
    const size_t slice = std::min<size_t>(kSourceSlice, header->sourceSize - done);
    if (fread(data + done, 1, slice, file) != slice) {
      PrimaryLogger().Printf("LoadSourceFile: error reading destination file: %s", relPath);
      return UE_READ;
    }
    crc = CrcRun(crc, data + done, slice);
    done += slice;
  }
  crc = ~crc;
  if (crc != header->sourceCrc) {
    PrimaryLogger().Printf("LoadSourceFile: destination file crc %d does not match expected crc %d",
                           static_cast<int32_t>(crc), static_cast<int32_t>(header->sourceCrc));
    return UE_SOURCE_CRC;
  }
  return UE_OK;
}

int ApplyPatch(const PatchHeader* header, FILE* patchFile, const unsigned char* source,
               FILE* outFile) {
  // Whole records only: a partial record at the end would be read from the difference block.
  if (header->controlSize % kPatchControlSize != 0) return UE_PATCH_HEADER;

  const uint64_t total = uint64_t{header->controlSize} + header->diffSize + header->extraSize;
  if (total > SIZE_MAX) return UE_PATCH_MEMORY;
  // The sizes come from the patch: allocate only what the stream really holds after its
  // position.
  struct stat st;
  const off_t position = ftello(patchFile);
  if (position < 0 || fstat(sys_fileno(patchFile), &st) != 0 || st.st_size < position ||
      static_cast<uint64_t>(st.st_size - position) < total)
    return UE_READ;
  std::unique_ptr<unsigned char, BigFree> block(
      static_cast<unsigned char*>(big_alloc(static_cast<size_t>(total), true)));
  if (!block) return UE_PATCH_MEMORY;
  if (fread(block.get(), 1, total, patchFile) != total) return UE_READ;

  const unsigned char* control = block.get();
  unsigned char* diff = block.get() + header->controlSize;
  const unsigned char* extra = diff + header->diffSize;

  // Positions are 64-bit and every count is below 2^32, so none of the sums below can wrap.
  int64_t sourcePos = 0;
  uint64_t diffPos = 0;
  uint64_t extraPos = 0;
  uint64_t written = 0;
  for (uint32_t offset = 0; offset < header->controlSize; offset += kPatchControlSize) {
    const uint32_t diffCount = LoadBE32(control + offset);
    const uint32_t extraCount = LoadBE32(control + offset + 4);
    const int32_t sourceSeek = static_cast<int32_t>(LoadBE32(control + offset + 8));

    if (static_cast<uint64_t>(sourcePos) + diffCount > header->sourceSize) return UE_PATCH_HEADER;
    if (diffPos + diffCount > header->diffSize) return UE_PATCH_HEADER;
    // The sums replace the difference bytes in place; each byte is used once.
    unsigned char* run = diff + diffPos;
    const unsigned char* from = source + sourcePos;
    for (uint32_t i = 0; i < diffCount; ++i) run[i] = static_cast<unsigned char>(run[i] + from[i]);
    if (diffCount && fwrite(run, 1, diffCount, outFile) != diffCount) return UE_PATCH_WRITE;
    diffPos += diffCount;

    if (extraPos + extraCount > header->extraSize) return UE_PATCH_HEADER;
    if (extraCount && fwrite(extra + extraPos, 1, extraCount, outFile) != extraCount)
      return UE_PATCH_WRITE;
    extraPos += extraCount;
    written += uint64_t{diffCount} + extraCount;

    sourcePos += int64_t{diffCount} + sourceSeek;
    if (sourcePos < 0 || static_cast<uint64_t>(sourcePos) > header->sourceSize)
      return UE_PATCH_HEADER;
  }
  // Without this a truncated run list would pass as a complete, shorter file.
  if (written != header->newSize) return UE_PATCH_HEADER;
  // A full disk often shows only when the stream's buffer goes out; report it here rather than
  // leave it to a close whose result nobody reads.
  if (fflush(outFile) != 0) return UE_PATCH_WRITE;
  return UE_OK;
}
