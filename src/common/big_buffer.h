// Memory for buffers of megabytes: whole installed files, patch blocks, decoded entries and
// decoder dictionaries. Such a buffer is backed by huge pages where the kernel offers them,
// since faulting it in page by page costs several times the copy that fills it.
#pragma once

#include <cstddef>

// Buffers from this size on are worth the advice; smaller ones are left as they are.
constexpr size_t kBigBufferMin = 2u << 20;

// malloc(size) (at least one byte), advised as big_buffer_advise does; released with free().
// Null when the memory cannot be had.
void* big_malloc(size_t size);

// Asks for huge pages for the whole pages inside [block, block + size) when size is at least
// kBigBufferMin. Only advice: without huge pages the buffer works as before.
void big_buffer_advise(void* block, size_t size);
