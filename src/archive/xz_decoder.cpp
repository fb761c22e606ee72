#include "archive/xz_decoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/big_buffer.h"
#include "common/result.h"

namespace {

// The dictionary is as large as the entry's window, often megabytes: it gets big-buffer memory.
void* DictionaryAlloc(void*, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return big_alloc(count * size, false);
}
void DictionaryFree(void*, void* block) { big_free(block); }
const lzma_allocator kDecoderAllocator = {DictionaryAlloc, DictionaryFree, nullptr};

enum class Stage {
  kStreamHeader,
  kBlockStart,   // either a block header or the index comes next
  kBlockHeader,
  kBlockData,    // compressed data, block padding and check, all inside liblzma's block decoder
  kIndex,
  kStreamFooter,
  kDone,
};

constexpr size_t kMaxBlockHeader = 1024;

}  // namespace

struct XzDecoder {
  Stage stage;
  uint32_t dictLimit;
  lzma_stream_flags flags;      // from the stream header; the footer must agree
  lzma_block block;             // the current block's header; read again when it ends
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_stream blockDecoder;     // reinitialised per block, keeping its dictionary when it can
  lzma_index_hash* indexHash;   // sizes of the decoded blocks, compared with the index
  uint8_t header[kMaxBlockHeader];
  size_t headerPos;
  size_t headerSize;
  bool allowBufError;
  int error;                    // a result code, sticky once something failed
};

namespace {

int FromLzma(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return UE_XZ_MEMORY;
    case LZMA_MEMLIMIT_ERROR: return UE_XZ_DICT_LIMIT;
    case LZMA_FORMAT_ERROR: return UE_XZ_FORMAT;
    case LZMA_OPTIONS_ERROR: return UE_XZ_OPTIONS;
    case LZMA_BUF_ERROR: return UE_XZ_TRUNCATED;
    default: return UE_XZ_DATA;
  }
}

// Gathers `size` bytes of a header into decoder->header across as many calls as the input
// needs. True once all of them are there.
bool GatherHeader(XzDecoder* decoder, XzBuffer* b, size_t size) {
  size_t take = std::min(size - decoder->headerPos, b->in_size - b->in_pos);
  memcpy(decoder->header + decoder->headerPos, b->in + b->in_pos, take);
  decoder->headerPos += take;
  b->in_pos += take;
  if (decoder->headerPos < size) return false;
  decoder->headerPos = 0;
  return true;
}

int CheckStreamHeader(XzDecoder* decoder) {
  lzma_ret ret = lzma_stream_header_decode(&decoder->flags, decoder->header);
  if (ret != LZMA_OK) return FromLzma(ret);
  switch (decoder->flags.check) {
    case LZMA_CHECK_NONE:
    case LZMA_CHECK_CRC32:
    case LZMA_CHECK_CRC64:
      return UE_OK;
    default:
      return UE_XZ_OPTIONS;
  }
}

// Only LZMA2, optionally behind a plain x86 BCJ filter, and only with a dictionary within the
// limit. Runs before the block decoder exists, so a refused dictionary is never allocated.
int CheckFilterChain(const lzma_filter* filters, uint32_t dictLimit) {
  size_t count = 0;
  while (count <= LZMA_FILTERS_MAX && filters[count].id != LZMA_VLI_UNKNOWN) ++count;
  size_t last = 0;
  if (count == 2) {
    if (filters[0].id != LZMA_FILTER_X86) return UE_XZ_OPTIONS;
    // A start offset shifts every converted address; streams made for us never use one.
    const auto* bcj = static_cast<const lzma_options_bcj*>(filters[0].options);
    if (bcj && bcj->start_offset != 0) return UE_XZ_OPTIONS;
    last = 1;
  } else if (count != 1) {
    return UE_XZ_OPTIONS;
  }
  if (filters[last].id != LZMA_FILTER_LZMA2) return UE_XZ_OPTIONS;
  const auto* lzma2 = static_cast<const lzma_options_lzma*>(filters[last].options);
  if (!lzma2) return UE_XZ_OPTIONS;
  if (lzma2->dict_size > dictLimit) return UE_XZ_DICT_LIMIT;
  return UE_OK;
}

int StartBlock(XzDecoder* decoder) {
  lzma_block* block = &decoder->block;
  *block = lzma_block{};
  block->version = 1;
  block->check = decoder->flags.check;
  block->header_size = static_cast<uint32_t>(decoder->headerSize);
  block->filters = decoder->filters;
  block->ignore_check = false;
  lzma_ret ret = lzma_block_header_decode(block, nullptr, decoder->header);
  if (ret != LZMA_OK) return FromLzma(ret);  // it has freed whatever options it allocated

  int result = CheckFilterChain(decoder->filters, decoder->dictLimit);
  if (result == UE_OK) {
    ret = lzma_block_decoder(&decoder->blockDecoder, block);
    if (ret != LZMA_OK) result = FromLzma(ret);
  }
  // The decoder copied what it needs from the filter options.
  lzma_filters_free(decoder->filters, nullptr);
  return result;
}

int CheckStreamFooter(XzDecoder* decoder) {
  lzma_stream_flags footer;
  lzma_ret ret = lzma_stream_footer_decode(&footer, decoder->header);
  if (ret != LZMA_OK) return FromLzma(ret);
  // The header's backward size is unknown, so this compares the check types only.
  if (lzma_stream_flags_compare(&decoder->flags, &footer) != LZMA_OK) return UE_XZ_DATA;
  if (footer.backward_size != lzma_index_hash_size(decoder->indexHash)) return UE_XZ_DATA;
  return UE_OK;
}

int Decode(XzDecoder* decoder, XzBuffer* b) {
  for (;;) {
    switch (decoder->stage) {
      case Stage::kStreamHeader: {
        if (!GatherHeader(decoder, b, LZMA_STREAM_HEADER_SIZE)) return UE_OK;
        int result = CheckStreamHeader(decoder);
        if (result != UE_OK) return result;
        decoder->stage = Stage::kBlockStart;
        break;
      }
      case Stage::kBlockStart:
        if (b->in_pos == b->in_size) return UE_OK;
        // A zero byte where a block header would start is the index indicator; the index
        // decoder wants to see it.
        if (b->in[b->in_pos] == 0) {
          decoder->stage = Stage::kIndex;
          break;
        }
        decoder->headerSize = lzma_block_header_size_decode(b->in[b->in_pos]);
        decoder->stage = Stage::kBlockHeader;
        [[fallthrough]];
      case Stage::kBlockHeader: {
        if (!GatherHeader(decoder, b, decoder->headerSize)) return UE_OK;
        int result = StartBlock(decoder);
        if (result != UE_OK) return result;
        decoder->stage = Stage::kBlockData;
        break;
      }
      case Stage::kBlockData: {
        lzma_stream* strm = &decoder->blockDecoder;
        strm->next_in = b->in + b->in_pos;
        strm->avail_in = b->in_size - b->in_pos;
        strm->next_out = b->out + b->out_pos;
        strm->avail_out = b->out_size - b->out_pos;
        lzma_ret ret = lzma_code(strm, LZMA_RUN);
        b->in_pos = b->in_size - strm->avail_in;
        b->out_pos = b->out_size - strm->avail_out;
        if (ret == LZMA_OK) return UE_OK;
        if (ret != LZMA_STREAM_END) return FromLzma(ret);
        // The block decoder has filled in the block's real sizes.
        ret = lzma_index_hash_append(decoder->indexHash,
                                     lzma_block_unpadded_size(&decoder->block),
                                     decoder->block.uncompressed_size);
        if (ret != LZMA_OK) return UE_XZ_DATA;
        decoder->stage = Stage::kBlockStart;
        break;
      }
      case Stage::kIndex: {
        if (b->in_pos == b->in_size) return UE_OK;
        lzma_ret ret = lzma_index_hash_decode(decoder->indexHash, b->in, &b->in_pos, b->in_size);
        if (ret == LZMA_OK) return UE_OK;
        if (ret != LZMA_STREAM_END) return UE_XZ_DATA;
        decoder->stage = Stage::kStreamFooter;
        break;
      }
      case Stage::kStreamFooter: {
        if (!GatherHeader(decoder, b, LZMA_STREAM_HEADER_SIZE)) return UE_OK;
        int result = CheckStreamFooter(decoder);
        if (result != UE_OK) return result;
        decoder->stage = Stage::kDone;
        return UE_OK;
      }
      case Stage::kDone:
        return UE_OK;
    }
  }
}

}  // namespace

XzDecoder* xz_decoder_create(uint32_t dictLimit) {
  auto* decoder = new (std::nothrow) XzDecoder;
  if (!decoder) return nullptr;
  decoder->stage = Stage::kStreamHeader;
  decoder->dictLimit = dictLimit;
  decoder->flags = lzma_stream_flags{};
  decoder->block = lzma_block{};
  for (lzma_filter& filter : decoder->filters) filter = {LZMA_VLI_UNKNOWN, nullptr};
  decoder->blockDecoder = LZMA_STREAM_INIT;
  decoder->blockDecoder.allocator = &kDecoderAllocator;
  decoder->headerPos = 0;
  decoder->headerSize = 0;
  decoder->allowBufError = false;
  decoder->error = UE_OK;
  decoder->indexHash = lzma_index_hash_init(nullptr, nullptr);
  if (!decoder->indexHash) {
    delete decoder;
    return nullptr;
  }
  return decoder;
}

int xz_decoder_run(XzDecoder* decoder, XzBuffer* b, bool* ended) {
  *ended = false;
  if (decoder->error != UE_OK) return decoder->error;
  if (b->in_pos > b->in_size || b->out_pos > b->out_size) return decoder->error = UE_XZ_TRUNCATED;

  size_t inStart = b->in_pos;
  size_t outStart = b->out_pos;
  int result = Decode(decoder, b);
  *ended = result == UE_OK && decoder->stage == Stage::kDone;
  if (result == UE_OK && !*ended) {
    // One call without progress is allowed (the caller may just have drained the output);
    // a second in a row means the input is exhausted for good.
    if (b->in_pos == inStart && b->out_pos == outStart) {
      if (decoder->allowBufError) result = UE_XZ_TRUNCATED;
      decoder->allowBufError = true;
    } else {
      decoder->allowBufError = false;
    }
  }
  decoder->error = result;
  return result;
}

void xz_decoder_destroy(XzDecoder* decoder) {
  if (!decoder) return;
  lzma_end(&decoder->blockDecoder);
  lzma_index_hash_end(decoder->indexHash, nullptr);
  delete decoder;
}
