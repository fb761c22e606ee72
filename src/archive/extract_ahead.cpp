#include "archive/extract_ahead.h"

#include <lzma.h>
#include <pthread.h>
#include <sched.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "archive/package_reader.h"
#include "archive/xz_decoder.h"
#include "common/big_buffer.h"
#include "common/result.h"

namespace {

// The index of one stream is small; anything larger is not worth reading ahead of time.
constexpr uint64_t kMaxIndexSize = 1 << 20;

}  // namespace

bool xz_entry_stated_size(UpkArchive* archive, const UpkEntry* entry, uint64_t* size) {
  const int32_t length = static_cast<int32_t>(entry->length);
  if (length < static_cast<int32_t>(2 * LZMA_STREAM_HEADER_SIZE)) return false;
  uint8_t footer[LZMA_STREAM_HEADER_SIZE];
  int32_t at = length - static_cast<int32_t>(LZMA_STREAM_HEADER_SIZE);
  if (upk_read_entry(archive, entry, at, footer, sizeof(footer)) != sizeof(footer)) return false;
  lzma_stream_flags flags;
  if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK) return false;
  if (flags.backward_size > kMaxIndexSize ||
      flags.backward_size > static_cast<uint64_t>(at) - LZMA_STREAM_HEADER_SIZE)
    return false;
  const size_t indexSize = static_cast<size_t>(flags.backward_size);
  auto* index = static_cast<uint8_t*>(malloc(indexSize));
  if (!index) return false;
  bool ok = upk_read_entry(archive, entry, at - static_cast<int32_t>(indexSize), index,
                           static_cast<int32_t>(indexSize)) == static_cast<int32_t>(indexSize);
  lzma_index* decoded = nullptr;
  // Every record takes two bytes of the index at least: what the index may cost in memory
  // follows from its size, whatever count it declares.
  uint64_t memlimit = lzma_index_memusage(1, indexSize / 2 + 1);
  size_t pos = 0;
  ok = ok && lzma_index_buffer_decode(&decoded, &memlimit, nullptr, index, &pos, indexSize) ==
                 LZMA_OK;
  free(index);
  if (!ok) return false;
  ok = lzma_index_file_size(decoded) == entry->length;
  *size = lzma_index_uncompressed_size(decoded);
  lzma_index_end(decoded, nullptr);
  return ok;
}

int decode_entry(UpkArchive* archive, const UpkEntry* entry, uint8_t* in, size_t inSize,
                 uint8_t* out, size_t outSize, DecodeSink sink) {
  // What the entry may decode to: what its stream declares, within what LZMA2 can expand its
  // length to. An absurd declaration is refused before the decoder takes any memory.
  uint64_t limit = uint64_t{entry->length} * kXzMaxExpansion;
  uint64_t declared = 0;
  if (static_cast<int32_t>(entry->length) > 0 &&
      xz_entry_stated_size(archive, entry, &declared)) {
    if (declared > limit) return UE_XZ_SIZE;
    limit = declared;
  }
  XzDecoder* decoder = xz_decoder_create(kPackageDictLimit);
  if (!decoder) return UE_XZ_DECODE;

  XzBuffer b = {in, 0, 0, out, 0, outSize};
  // Counted as signed 32-bit like the reading library's positions: an entry of 2 GiB or more
  // has a negative length, is never read, and fails in the decoder for lack of input.
  const int32_t length = static_cast<int32_t>(entry->length);
  const int32_t chunk = inSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(inSize);
  int32_t consumed = 0;
  uint64_t written = 0;  // bytes handed to the sink so far
  int rv;
  for (;;) {
    if (length == 0) {
      rv = UE_EMPTY_ENTRY;
      break;
    }
    if (consumed < length && b.in_pos == b.in_size) {
      int32_t got = upk_read_entry(archive, entry, consumed, in, chunk);
      if (got <= 0) {
        rv = UE_READ;
        break;
      }
      b.in_pos = 0;
      b.in_size = static_cast<size_t>(got);
      consumed += got;  // the library never returns more than length - consumed
    }

    bool ended = false;
    const int result = xz_decoder_run(decoder, &b, &ended);
    // Cut off before a byte beyond the limit reaches the sink.
    if (written + b.out_pos > limit) {
      rv = UE_XZ_SIZE;
      break;
    }

    if (b.out_pos == outSize) {
      if (!sink.write(sink.user, out, b.out_pos)) {
        rv = UE_EXTRACT_WRITE;
        break;
      }
      written += b.out_pos;
      b.out_pos = 0;
    }
    if (result == UE_OK && !ended) continue;
    if (result == UE_OK) {
      rv = sink.write(sink.user, out, b.out_pos) ? UE_OK : UE_EXTRACT_WRITE;
      break;
    }
    // Every decoder failure reaches the status file as the one code it always had.
    rv = UE_XZ_DECODE;
    break;
  }
  xz_decoder_destroy(decoder);
  return rv;
}

namespace {

enum class SlotState {
  kQueued,   // waiting for a thread
  kSized,    // its size is known; waiting for room in the budget
  kRunning,  // being decoded, its size counted in the budget
  kDone,     // decoded; data holds it, counted in the budget
  kLeft,     // not decoded ahead: the caller extracts it
};

struct Slot {
  const UpkEntry* entry;
  SlotState state;
  bool passed;  // the caller has taken it or gone past it: a result is no longer wanted
  size_t size;
  uint8_t* data;
};

// Takes the decoded bytes into the slot's own buffer, which is exactly as large as the stream
// says: the first write fills it, and more data than that is refused.
struct MemorySink {
  size_t size;
  size_t received;
  bool full;
};

bool WriteToMemory(void* user, const uint8_t*, size_t count) {
  auto* sink = static_cast<MemorySink*>(user);
  if (count == 0) return true;
  if (sink->full || count != sink->size) return false;
  sink->full = true;
  sink->received = count;
  return true;
}

}  // namespace

struct ExtractAhead {
  UpkArchive* archive;
  Slot* slots;
  size_t count;
  size_t next;    // the first slot that has not taken its room in the budget
  size_t cursor;  // the first slot the caller has not taken nor passed
  size_t budget;
  size_t inFlight;
  bool stopping;
  std::mutex mutex;
  std::condition_variable changed;
  pthread_t* threads;
  int threadCount;
  int liveThreads;  // threads still taking slots
};

namespace {

// Decodes one claimed slot into memory. True with *data set on success.
bool DecodeSlot(ExtractAhead* ahead, const Slot& slot, uint8_t* in, uint8_t** data) {
  // One byte at least, so an empty file still has a buffer to point at.
  auto* out = static_cast<uint8_t*>(big_alloc(slot.size, true));
  if (!out) return false;
  MemorySink memory = {slot.size, 0, false};
  int rv = decode_entry(ahead->archive, slot.entry, in, kExtractBufferSize, out,
                        slot.size, {WriteToMemory, &memory});
  if (rv != UE_OK || memory.received != slot.size) {
    big_free(out);
    return false;
  }
  *data = out;
  return true;
}

void* AheadThread(void* arg) {
  auto* ahead = static_cast<ExtractAhead*>(arg);
  auto* in = static_cast<uint8_t*>(malloc(kExtractBufferSize));
  std::unique_lock<std::mutex> lock(ahead->mutex);
  while (in) {
    while (ahead->next < ahead->count && ahead->slots[ahead->next].passed) ahead->next++;
    if (ahead->stopping || ahead->next == ahead->count) break;
    Slot& slot = ahead->slots[ahead->next];
    // Slots take their room in the budget strictly in plan order, so the slot the caller
    // waits for never waits behind later ones. Reading a size is two small reads, done under
    // the lock for that reason.
    if (slot.state == SlotState::kQueued) {
      uint64_t size = 0;
      if (!xz_entry_stated_size(ahead->archive, slot.entry, &size) || size > ahead->budget) {
        slot.state = SlotState::kLeft;
        ahead->next++;
        ahead->changed.notify_all();
        continue;
      }
      slot.size = static_cast<size_t>(size);
      slot.state = SlotState::kSized;
    }
    if (ahead->inFlight + slot.size > ahead->budget) {
      ahead->changed.wait(lock);
      continue;
    }
    ahead->next++;
    ahead->inFlight += slot.size;
    slot.state = SlotState::kRunning;

    lock.unlock();
    uint8_t* data = nullptr;
    bool decoded = DecodeSlot(ahead, slot, in, &data);
    lock.lock();
    if (decoded && !slot.passed) {
      slot.data = data;
      slot.state = SlotState::kDone;
    } else {
      // A failed entry is extracted again by the caller, which then sees the failure itself.
      big_free(data);
      ahead->inFlight -= slot.size;
      slot.state = SlotState::kLeft;
    }
    ahead->changed.notify_all();
  }
  ahead->liveThreads--;
  ahead->changed.notify_all();
  lock.unlock();
  free(in);
  return nullptr;
}

// Gives up slot `slot` for good: its bytes, if any, leave the budget. Lock held.
void PassSlot(ExtractAhead* ahead, Slot* slot) {
  slot->passed = true;
  if (slot->state == SlotState::kDone) {
    big_free(slot->data);
    slot->data = nullptr;
    ahead->inFlight -= slot->size;
    slot->state = SlotState::kLeft;
  }
}

}  // namespace

int extract_ahead_default_threads() {
  cpu_set_t set;
  int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  if (cores < 1) cores = 1;
  return cores < kAheadMaxThreads ? cores : kAheadMaxThreads;
}

ExtractAhead* extract_ahead_start(UpkArchive* archive, const UpkEntry* const* entries,
                                  size_t count, int threads, size_t budget) {
  if (!archive || count == 0 || threads <= 0 || budget == 0) return nullptr;
  auto* ahead = new (std::nothrow) ExtractAhead;
  if (!ahead) return nullptr;
  ahead->archive = archive;
  ahead->slots = static_cast<Slot*>(calloc(count, sizeof(Slot)));
  ahead->threads = static_cast<pthread_t*>(calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
  ahead->count = count;
  ahead->next = 0;
  ahead->cursor = 0;
  ahead->budget = budget;
  ahead->inFlight = 0;
  ahead->stopping = false;
  ahead->threadCount = 0;
  ahead->liveThreads = 0;
  if (!ahead->slots || !ahead->threads) {
    extract_ahead_stop(ahead);
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    ahead->slots[i] = {entries[i], SlotState::kQueued, entries[i] == nullptr, 0, nullptr};
  }
  if (static_cast<size_t>(threads) > count) threads = static_cast<int>(count);
  for (int i = 0; i < threads; ++i) {
    std::lock_guard<std::mutex> lock(ahead->mutex);
    if (pthread_create(&ahead->threads[i], nullptr, AheadThread, ahead) != 0) break;
    ahead->threadCount++;
    ahead->liveThreads++;
  }
  if (ahead->threadCount == 0) {
    extract_ahead_stop(ahead);
    return nullptr;
  }
  return ahead;
}

uint8_t* extract_ahead_take(ExtractAhead* ahead, const UpkEntry* entry, size_t* size) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  size_t found = ahead->cursor;
  while (found < ahead->count && ahead->slots[found].entry != entry) found++;
  if (found == ahead->count) return nullptr;
  for (size_t i = ahead->cursor; i < found; ++i) PassSlot(ahead, &ahead->slots[i]);
  ahead->cursor = found + 1;
  if (found > 0) ahead->changed.notify_all();

  // Waiting is safe: every slot before this one is given up, so its turn in the budget comes
  // as soon as the threads get to it.
  Slot& slot = ahead->slots[found];
  ahead->changed.wait(lock, [&] {
    return slot.state == SlotState::kDone || slot.state == SlotState::kLeft ||
           ahead->liveThreads == 0;
  });
  slot.passed = true;
  uint8_t* data = nullptr;
  if (slot.state == SlotState::kDone) {
    // From here the bytes are the caller's until it releases them; they still count.
    data = slot.data;
    *size = slot.size;
    slot.data = nullptr;
    slot.state = SlotState::kLeft;
  }
  return data;
}

void extract_ahead_release(ExtractAhead* ahead, uint8_t* data, size_t size) {
  big_free(data);
  std::lock_guard<std::mutex> lock(ahead->mutex);
  ahead->inFlight -= size;
  ahead->changed.notify_all();
}

void extract_ahead_stop(ExtractAhead* ahead) {
  if (!ahead) return;
  {
    std::lock_guard<std::mutex> lock(ahead->mutex);
    ahead->stopping = true;
    ahead->changed.notify_all();
  }
  for (int i = 0; i < ahead->threadCount; ++i) pthread_join(ahead->threads[i], nullptr);
  for (size_t i = 0; i < ahead->count; ++i) big_free(ahead->slots[i].data);
  free(ahead->slots);
  free(ahead->threads);
  delete ahead;
}
