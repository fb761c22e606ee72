#include "common/big_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kHugePage = 2u << 20;
// Room before the buffer for the length of its mapping (0: the block came from malloc). A
// cache line keeps the buffer as aligned as malloc's blocks and more.
constexpr size_t kHead = 64;
// A mapped buffer starts on a huge-page boundary and keeps its length in the small page just
// before it, so that a buffer of whole huge pages (a dictionary of 8 MiB) takes no further
// huge page for a few bytes of bookkeeping.
constexpr size_t kHeadPage = 4096;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

}  // namespace

void* big_alloc(size_t size, bool populate) {
  if (size > SIZE_MAX - kHeadPage - 2 * kHugePage) return nullptr;
  if (size < kBigBufferMin) {
    auto* block = static_cast<unsigned char*>(malloc(kHead + (size ? size : 1)));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = 0;
    return block + kHead;
  }
  const size_t length = (size + kHugePage - 1) & ~(kHugePage - 1);
  const size_t total = kHeadPage + length + kHugePage;
  void* raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHeadPage + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const uintptr_t keep = aligned - kHeadPage;
  if (keep > start) munmap(raw, keep - start);
  if (start + total > aligned + length) {
    munmap(reinterpret_cast<void*>(aligned + length), start + total - (aligned + length));
  }
  auto* block = reinterpret_cast<unsigned char*>(aligned);
  // Only advice: without huge pages, or without populating, the buffer works as before.
  (void)madvise(block, length, MADV_HUGEPAGE);
  if (populate) (void)madvise(block, length, MADV_POPULATE_WRITE);
  *reinterpret_cast<size_t*>(block - kHead) = kHeadPage + length;
  return block;
}

void big_free(void* block) {
  if (!block) return;
  unsigned char* head = static_cast<unsigned char*>(block) - kHead;
  const size_t length = *reinterpret_cast<size_t*>(head);
  if (length == 0) {
    free(head);
  } else {
    munmap(static_cast<unsigned char*>(block) - kHeadPage, length);
  }
}
