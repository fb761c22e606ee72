// Streaming decoder for the one kind of XZ stream an update archive holds: integrity check
// none, CRC-32 or CRC-64, filter chain LZMA2 alone or x86 BCJ + LZMA2, and a dictionary no
// larger than a limit fixed when the decoder is created. It decodes exactly one stream and
// stops at its footer; anything after it is left unread, and every other stream is refused.
//
// The caller owns both buffers and moves data through them with repeated xz_decoder_run
// calls: refill the input when it is used up, drain the output when it is full. Memory is
// bounded by the largest block header (1 KiB) and the dictionary the stream declares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"  // the codes every function here returns

// The caller's side of one decoding step. The decoder reads in[in_pos..in_size), writes
// out[out_pos..out_size) and advances both positions by what it used.
struct XzBuffer {
  const uint8_t* in;
  size_t in_pos;
  size_t in_size;
  uint8_t* out;
  size_t out_pos;
  size_t out_size;
};

struct XzDecoder;

// A decoder for one stream whose LZMA2 dictionary may be at most `dictLimit` bytes. The
// dictionary itself is allocated only when the first block is known to be acceptable.
// Returns null when memory is short. Release with xz_decoder_destroy.
[[nodiscard]] XzDecoder* xz_decoder_create(uint32_t dictLimit);

// Decodes as much as the buffers allow. Returns UE_OK while the stream goes on or once it has
// ended, setting *ended once its footer was verified (no further call is needed then), or:
//   UE_XZ_MEMORY      the dictionary or another decoder structure cannot be allocated
//   UE_XZ_DICT_LIMIT  a block declares a dictionary larger than the limit
//   UE_XZ_FORMAT      no XZ stream header at the start
//   UE_XZ_OPTIONS     unsupported check, filter chain, filter option or header flag
//   UE_XZ_DATA        corrupt data: bad header or block, check mismatch, index or footer that
//                     does not describe the blocks decoded
//   UE_XZ_TRUNCATED   a second call in a row that could make no progress: the input ran out
//                     before the stream ended
// After an error the decoder is not used again except to destroy it (it repeats the error);
// output produced before the error stays in the buffer.
[[nodiscard]] int xz_decoder_run(XzDecoder* decoder, XzBuffer* buffer, bool* ended);

// Frees the decoder and its dictionary. Accepts null.
void xz_decoder_destroy(XzDecoder* decoder);
