// Memory for buffers of megabytes: whole installed files, patch blocks and decoder
// dictionaries. Such a buffer gets a mapping of its own backed by huge pages where the
// kernel offers them, since faulting it in page by page costs several times the copy that
// fills it; a small one comes from malloc as usual.
#pragma once

#include <cstddef>

// Buffers from this size on get a mapping of their own.
constexpr size_t kBigBufferMin = 2u << 20;

// At least `size` bytes (one for 0), aligned for any type; released with big_free only. With
// `populate` the pages are put in place at once, for a buffer that is about to be filled
// whole. Null when the memory cannot be had.
void* big_alloc(size_t size, bool populate);

// Releases a buffer from big_alloc. Accepts null.
void big_free(void* block);

struct BigFree {
  void operator()(void* block) const { big_free(block); }
};
