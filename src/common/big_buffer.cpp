#include "common/big_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kHugePage = 2u << 20;
// Room before the buffer for the length of its mapping (0: the block came from malloc). A
// cache line keeps the buffer as aligned as malloc's blocks and more.
constexpr size_t kHead = 64;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

}  // namespace

void* big_alloc(size_t size, bool populate) {
  if (size > SIZE_MAX - kHead - 2 * kHugePage) return nullptr;
  if (size < kBigBufferMin) {
    auto* block = static_cast<unsigned char*>(malloc(kHead + (size ? size : 1)));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = 0;
    return block + kHead;
  }
  // A mapping that starts on a huge-page boundary, so that every 2 MiB of it can be one page.
  const size_t length = (kHead + size + kHugePage - 1) & ~(kHugePage - 1);
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > start) munmap(raw, aligned - start);
  if (start + kHugePage > aligned) {
    munmap(reinterpret_cast<void*>(aligned + length), start + kHugePage - aligned);
  }
  auto* block = reinterpret_cast<unsigned char*>(aligned);
  // Only advice: without huge pages, or without populating, the buffer works as before.
  (void)madvise(block, length, MADV_HUGEPAGE);
  if (populate) (void)madvise(block, length, MADV_POPULATE_WRITE);
  *reinterpret_cast<size_t*>(block) = length;
  return block + kHead;
}

void big_free(void* block) {
  if (!block) return;
  unsigned char* head = static_cast<unsigned char*>(block) - kHead;
  const size_t length = *reinterpret_cast<size_t*>(head);
  if (length == 0) {
    free(head);
  } else {
    munmap(head, length);
  }
}
