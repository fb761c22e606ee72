// Fuzz target for XZ entry extraction. The input is the stored bytes of one entry: it is
// wrapped into a one-entry archive and extracted through the package reader, and decoded once
// more straight through the decoder in small, uneven steps so that every header and the index
// arrive split across calls.
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/package_reader.h"
#include "archive/upk.h"
#include "archive/xz_decoder.h"
#include "common/result.h"
#include "fuzz_support.h"

namespace {

// "UPK1", the index offset, the entry's bytes at 8, then the index of the one entry "e".
std::vector<uint8_t> WrapInArchive(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(8 + size + 4 + 12 + 2);
  memcpy(out.data(), kUpkMagic, 4);
  upk_put_be32(out.data() + 4, static_cast<uint32_t>(8 + size));
  if (size) memcpy(out.data() + 8, data, size);
  uint8_t* index = out.data() + 8 + size;
  upk_put_be32(index, 14);
  upk_put_be32(index + 4, 8);
  upk_put_be32(index + 8, static_cast<uint32_t>(size));
  upk_put_be32(index + 12, 0644);
  index[16] = 'e';
  index[17] = 0;
  return out;
}

// Feeds the decoder at most `step` input bytes at a time into an output of `room` bytes.
void DecodeInSteps(const uint8_t* data, size_t size, size_t step, size_t room) {
  XzDecoder* decoder = xz_decoder_create(1u << 20);
  if (!decoder) return;
  std::vector<uint8_t> out(room);
  XzBuffer b = {data, 0, 0, out.data(), 0, room};
  // The decoder alone has no bound on its output; this loop stops where extraction would.
  const uint64_t limit = uint64_t{size} * kXzMaxExpansion;
  uint64_t produced = 0;
  for (;;) {
    if (b.in_pos == b.in_size) b.in_size = b.in_size + step < size ? b.in_size + step : size;
    bool ended = false;
    const int result = xz_decoder_run(decoder, &b, &ended);
    if (produced + b.out_pos > limit) break;
    if (b.out_pos == room) {
      produced += room;
      b.out_pos = 0;
    }
    if (result != UE_OK || ended) break;
  }
  xz_decoder_destroy(decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> archiveBytes = WrapInArchive(data, size);
  MemFile file(archiveBytes.data(), archiveBytes.size());
  if (!file.ok()) return 0;
  {
    PackageReader reader;
    if (reader.Open(file.path()) == 0) (void)reader.ExtractToStream("e", NullSink());
  }
  if (size > 0) DecodeInSteps(data + 1, size - 1, 1 + data[0] % 61, 1 + data[0] % 251 * 17);
  return 0;
}
