#include "common/big_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

void big_buffer_advise(void* block, size_t size) {
  if (!block || size < kBigBufferMin) return;
  constexpr uintptr_t kPage = 4096;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kPage - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* big_malloc(size_t size) {
  void* block = malloc(size ? size : 1);
  big_buffer_advise(block, size);
  return block;
}
