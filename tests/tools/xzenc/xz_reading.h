// Reading back what the encoder wrote, for its tests: decoding with the applier's decoder and
// listing a stream's blocks from its index.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/xz_decoder.h"
#include "common/result.h"

namespace xz_reading {

// A block's filter chain and LZMA2 dictionary, read from its header, and the literal and
// position options from its first LZMA2 chunk (99 when that chunk is stored uncompressed).
struct Chain {
  bool bcj = false;
  uint32_t dict = 0;
  uint32_t lc = 99, lp = 99, pb = 99;
};

inline Chain ChainAt(const std::string& xz, size_t offset) {
  Chain chain;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(xz.data());
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  if (xz.size() <= offset || bytes[offset] == 0) {
    ADD_FAILURE() << "no block";
    return chain;
  }
  block.header_size = lzma_block_header_size_decode(bytes[offset]);
  if (lzma_block_header_decode(&block, nullptr, bytes + offset) != LZMA_OK) {
    ADD_FAILURE() << "bad block header";
    return chain;
  }
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
    if (filters[i].id == LZMA_FILTER_X86) chain.bcj = true;
    if (filters[i].id == LZMA_FILTER_LZMA2)
      chain.dict = static_cast<lzma_options_lzma*>(filters[i].options)->dict_size;
    free(filters[i].options);
  }
  // An LZMA chunk that resets the dictionary states its properties after two 16-bit sizes.
  const size_t chunk = offset + block.header_size;
  if (chunk + 6 <= xz.size() && bytes[chunk] >= 0xE0) {
    const unsigned props = bytes[chunk + 5];
    chain.lc = props % 9, chain.lp = props / 9 % 5, chain.pb = props / 45;
  }
  return chain;
}

// Decodes `xz` with the applier's decoder, allowing a dictionary of at most `dictLimit`.
inline bool Decode(const std::string& xz, uint32_t dictLimit, std::string* out) {
  XzDecoder* decoder = xz_decoder_create(dictLimit);
  if (!decoder) return false;
  uint8_t chunk[4096];
  XzBuffer b{reinterpret_cast<const uint8_t*>(xz.data()), 0, xz.size(), chunk, 0, sizeof(chunk)};
  int r;
  bool ended = false;
  do {
    b.out_pos = 0;
    r = xz_decoder_run(decoder, &b, &ended);
    out->append(reinterpret_cast<char*>(chunk), b.out_pos);
  } while (r == UE_OK && !ended);
  xz_decoder_destroy(decoder);
  return r == UE_OK && b.in_pos == b.in_size;
}

// A stream's blocks, read from its index: each one's uncompressed size and where it starts.
struct BlockInfo {
  uint64_t size;
  size_t offset;
};

inline std::vector<BlockInfo> Blocks(const std::string& xz) {
  std::vector<BlockInfo> blocks;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(xz.data());
  lzma_stream_flags footer;
  if (xz.size() < 2 * LZMA_STREAM_HEADER_SIZE ||
      lzma_stream_footer_decode(&footer, bytes + xz.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
    ADD_FAILURE() << "no stream footer";
    return blocks;
  }
  lzma_index* index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t pos = xz.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, bytes, &pos,
                               xz.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
    ADD_FAILURE() << "bad index";
    return blocks;
  }
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK))
    blocks.push_back(
        {iter.block.uncompressed_size, static_cast<size_t>(iter.block.compressed_file_offset)});
  lzma_index_end(index, nullptr);
  return blocks;
}

inline std::vector<uint64_t> BlockSizes(const std::string& xz) {
  std::vector<uint64_t> sizes;
  for (const BlockInfo& b : Blocks(xz)) sizes.push_back(b.size);
  return sizes;
}

}  // namespace xz_reading
