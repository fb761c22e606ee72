#include "archive/extract_ahead.h"

#include <lzma.h>
#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstddef>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "archive/package_reader.h"
#include "archive/xz_decoder.h"
#include "common/result.h"

namespace {

// The index of one stream is small; anything larger is not worth reading ahead of time.
constexpr uint64_t kMaxIndexSize = 1 << 20;

}  // namespace

ExtractAheadHold extract_ahead_hold = {nullptr, nullptr};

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

int decode_entry(UpkArchive* archive, const UpkEntry* entry, const uint64_t* stated, uint8_t* in,
                 size_t inSize, uint8_t* out, size_t outSize, DecodeSink sink) {
  // What the entry may decode to: what its stream declares, within what LZMA2 can expand its
  // length to. An absurd declaration is refused before the decoder takes any memory.
  uint64_t limit = uint64_t{entry->length} * kXzMaxExpansion;
  uint64_t declared = 0;
  if (stated) {
    if (*stated > limit) return UE_XZ_SIZE;
    limit = *stated;
  } else if (static_cast<int32_t>(entry->length) > 0 &&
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

    if (b.out_pos == b.out_size) {
      if (!sink.write(sink.user, &b.out, &b.out_size, b.out_pos)) {
        rv = UE_EXTRACT_WRITE;
        break;
      }
      written += b.out_pos;
      b.out_pos = 0;
    }
    if (result == UE_OK && !ended) continue;
    if (result == UE_OK) {
      rv = sink.write(sink.user, &b.out, &b.out_size, b.out_pos) ? UE_OK : UE_EXTRACT_WRITE;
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
  kSized,    // its size is known; waiting for room in the budget for its first chunk
  kRunning,  // being decoded; its chunks are handed over as they fill
  kDone,     // decoded whole; chunks the caller has not read yet are still queued
  kLeft,     // not decoded ahead, or given up: the caller extracts it
};

// A piece of an entry's decoded bytes, counted in the budget at its capacity from the moment
// it is allocated until the caller releases it.
struct Chunk {
  Chunk* next;
  size_t size;      // bytes it holds
  size_t capacity;  // bytes it was allocated for
  uint8_t data[];
};

struct Slot {
  const UpkEntry* entry;
  SlotState state;
  bool passed;  // the caller has gone past it: a result is no longer wanted
  bool taken;   // the caller is reading it
  bool whole;   // the caller reads it only once it is decoded whole
  size_t size;      // decoded bytes, as its stream states
  size_t received;  // decoded bytes handed over by the decoder so far
  size_t unread;    // bytes of the queued chunks
  size_t reads;     // times the caller asked for a chunk since taking it
  Chunk* head;      // chunks decoded and not read yet, in order
  Chunk* tail;
};

Chunk* ChunkOf(uint8_t* data) {
  return reinterpret_cast<Chunk*>(data - offsetof(Chunk, data));
}

}  // namespace

struct ExtractAhead {
  UpkArchive* archive;
  Slot* slots;
  size_t count;
  size_t next;     // the first slot no thread has started
  size_t cursor;   // the first slot the caller has not taken nor passed
  size_t current;  // the slot the caller reads, or count
  size_t budget;
  size_t chunk;    // the largest chunk
  size_t inFlight;
  bool stopping;
  std::mutex mutex;
  std::condition_variable changed;
  pthread_t* threads;
  int threadCount;
  int liveThreads;  // threads still taking slots
};

namespace {

// Whether `slot` may take `bytes` more of memory now. Room in the budget comes first; the slot
// the caller reads may always go on, so that the caller never waits for memory that only it
// can free by reading on: it holds at most two chunks the caller has not read, or all of the
// entry when the caller wants it whole (never more than the budget).
bool HasRoom(const ExtractAhead* ahead, size_t index, size_t bytes) {
  if (ahead->inFlight + bytes <= ahead->budget) return true;
  const Slot& slot = ahead->slots[index];
  return index == ahead->current && (slot.whole || slot.unread < 2 * ahead->chunk);
}

void FreeChunks(ExtractAhead* ahead, Slot* slot) {
  while (Chunk* c = slot->head) {
    slot->head = c->next;
    ahead->inFlight -= c->capacity;
    free(c);
  }
  slot->tail = nullptr;
  slot->unread = 0;
}

// Gives up `slot` for good: its queued bytes leave the budget, and a thread decoding it stops
// at its next chunk. Lock held.
void PassSlot(ExtractAhead* ahead, Slot* slot) {
  slot->passed = true;
  slot->taken = false;
  FreeChunks(ahead, slot);
  if (slot->state == SlotState::kDone) slot->state = SlotState::kLeft;
}

// The decoder's side of one slot: hands each full chunk over and allocates the next one once
// there is room for it.
struct ChunkSink {
  ExtractAhead* ahead;
  size_t index;
  bool handed;       // a chunk was handed over
  Chunk* open;       // the chunk being filled, counted in the budget; null once none is
  uint8_t spare[16];  // filled once the stated size is reached: only an overlong stream would
};

// Allocates the next chunk for the rest of the slot's bytes, waiting for room first. Lock held
// through `lock`. False when the slot is given up or the threads stop meanwhile.
bool OpenChunk(ChunkSink* sink, std::unique_lock<std::mutex>& lock) {
  ExtractAhead* ahead = sink->ahead;
  Slot& slot = ahead->slots[sink->index];
  const size_t left = slot.size - slot.received;
  const size_t capacity = left < ahead->chunk ? left : ahead->chunk;
  ahead->changed.wait(lock, [&] {
    return ahead->stopping || slot.passed || HasRoom(ahead, sink->index, capacity);
  });
  if (ahead->stopping || slot.passed) return false;
  ahead->inFlight += capacity;
  lock.unlock();
  auto* c = static_cast<Chunk*>(malloc(sizeof(Chunk) + capacity));
  lock.lock();
  if (!c) {
    ahead->inFlight -= capacity;
    ahead->changed.notify_all();
    return false;
  }
  *c = {nullptr, 0, capacity};
  sink->open = c;
  return true;
}

// The test seam: waits until the caller has written the slot's first chunk out, then lets
// the test act before decoding goes on. Lock held through `lock`.
void HoldFirstChunk(ExtractAhead* ahead, Slot* slot, std::unique_lock<std::mutex>& lock) {
  ahead->changed.wait(lock, [&] {
    return ahead->stopping || slot->passed || slot->whole || slot->reads >= 2;
  });
  if (ahead->stopping || slot->passed || slot->whole) return;
  lock.unlock();
  extract_ahead_hold.call(extract_ahead_hold.user, slot->entry);
  lock.lock();
}

bool WriteToChunks(void* user, uint8_t** out, size_t* outSize, size_t count) {
  auto* sink = static_cast<ChunkSink*>(user);
  ExtractAhead* ahead = sink->ahead;
  Slot& slot = ahead->slots[sink->index];
  std::unique_lock<std::mutex> lock(ahead->mutex);
  if (count > 0) {
    // Only the open chunk is filled: the spare one never takes a byte the limit lets through.
    Chunk* c = sink->open;
    if (!c || *out != c->data) return false;
    sink->open = nullptr;
    c->size = count;
    slot.received += count;
    if (slot.tail) {
      slot.tail->next = c;
    } else {
      slot.head = c;
    }
    slot.tail = c;
    slot.unread += c->capacity;
    ahead->changed.notify_all();
    if (!sink->handed && extract_ahead_hold.call) HoldFirstChunk(ahead, &slot, lock);
    sink->handed = true;
  }
  if (slot.passed) return false;
  if (slot.received == slot.size) {
    *out = sink->spare;
    *outSize = sizeof(sink->spare);
    return true;
  }
  if (!OpenChunk(sink, lock)) return false;
  *out = sink->open->data;
  *outSize = sink->open->capacity;
  return true;
}

// Decodes slot `index`, claimed by this thread, into chunks. True when all of its stated
// bytes were decoded and handed over.
bool DecodeSlot(ExtractAhead* ahead, size_t index, uint8_t* in,
                std::unique_lock<std::mutex>& lock) {
  Slot& slot = ahead->slots[index];
  ChunkSink sink = {ahead, index, false, nullptr, {}};
  uint8_t* out = sink.spare;
  size_t outSize = sizeof(sink.spare);
  if (slot.size > 0) {
    if (!OpenChunk(&sink, lock)) return false;
    out = sink.open->data;
    outSize = sink.open->capacity;
  }
  const uint64_t stated = slot.size;
  lock.unlock();
  int rv = decode_entry(ahead->archive, slot.entry, &stated, in, kExtractBufferSize, out, outSize,
                        {WriteToChunks, &sink});
  lock.lock();
  if (sink.open) {
    ahead->inFlight -= sink.open->capacity;
    free(sink.open);
  }
  return rv == UE_OK && slot.received == slot.size;
}

void* AheadThread(void* arg) {
  auto* ahead = static_cast<ExtractAhead*>(arg);
  auto* in = static_cast<uint8_t*>(malloc(kExtractBufferSize));
  std::unique_lock<std::mutex> lock(ahead->mutex);
  while (in) {
    while (ahead->next < ahead->count && ahead->slots[ahead->next].passed) ahead->next++;
    if (ahead->stopping || ahead->next == ahead->count) break;
    const size_t index = ahead->next;
    Slot& slot = ahead->slots[index];
    // Slots start strictly in plan order, each once there is room for its first chunk, so the
    // slot the caller waits for never waits behind later ones. Reading a size is two small
    // reads, done under the lock for that reason.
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
    const size_t first = slot.size < ahead->chunk ? slot.size : ahead->chunk;
    if (!HasRoom(ahead, index, first)) {
      ahead->changed.wait(lock);
      continue;
    }
    ahead->next++;
    slot.state = SlotState::kRunning;

    const bool decoded = DecodeSlot(ahead, index, in, lock);
    if (decoded && !slot.passed) {
      slot.state = SlotState::kDone;
    } else {
      // A failed entry is extracted again by the caller, which then sees the failure itself.
      FreeChunks(ahead, &slot);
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

}  // namespace

int extract_ahead_default_threads() {
  cpu_set_t set;
  int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  if (cores < 1) cores = 1;
  return cores < kAheadMaxThreads ? cores : kAheadMaxThreads;
}

ExtractAhead* extract_ahead_start(UpkArchive* archive, const UpkEntry* const* entries,
                                  size_t count, int threads, size_t budget, size_t chunk) {
  if (!archive || count == 0 || threads <= 0 || budget == 0 || chunk == 0) return nullptr;
  auto* ahead = new (std::nothrow) ExtractAhead;
  if (!ahead) return nullptr;
  ahead->archive = archive;
  ahead->slots = static_cast<Slot*>(calloc(count, sizeof(Slot)));
  ahead->threads = static_cast<pthread_t*>(calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
  ahead->count = count;
  ahead->next = 0;
  ahead->cursor = 0;
  ahead->current = count;
  ahead->budget = budget;
  ahead->chunk = chunk;
  ahead->inFlight = 0;
  ahead->stopping = false;
  ahead->threadCount = 0;
  ahead->liveThreads = 0;
  if (!ahead->slots || !ahead->threads) {
    extract_ahead_stop(ahead);
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    ahead->slots[i] = {entries[i], SlotState::kQueued, entries[i] == nullptr, false, false,
                       0, 0, 0, 0, nullptr, nullptr};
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

long extract_ahead_take(ExtractAhead* ahead, const UpkEntry* entry, bool whole) {
  std::lock_guard<std::mutex> lock(ahead->mutex);
  if (ahead->current < ahead->count) PassSlot(ahead, &ahead->slots[ahead->current]);
  ahead->current = ahead->count;
  size_t found = ahead->cursor;
  while (found < ahead->count && ahead->slots[found].entry != entry) found++;
  if (found == ahead->count) {
    ahead->changed.notify_all();
    return -1;
  }
  for (size_t i = ahead->cursor; i < found; ++i) PassSlot(ahead, &ahead->slots[i]);
  ahead->cursor = found + 1;
  ahead->current = found;
  Slot& slot = ahead->slots[found];
  slot.taken = true;
  slot.whole = whole;
  // The slot may now go on beyond the budget, and those before it have left it.
  ahead->changed.notify_all();
  return static_cast<long>(found);
}

int extract_ahead_read(ExtractAhead* ahead, long taken, uint8_t** data, size_t* size) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  const size_t index = static_cast<size_t>(taken);
  if (index != ahead->current) return -1;
  Slot& slot = ahead->slots[index];
  // Asking again means the chunks read before are written out: the test seam waits for it.
  slot.reads++;
  if (extract_ahead_hold.call) ahead->changed.notify_all();
  // Waiting is safe: every slot before this one is given up, so its turn comes as soon as the
  // threads get to it, and it never waits for room.
  ahead->changed.wait(lock, [&] {
    return (slot.head && !slot.whole) || slot.state == SlotState::kDone ||
           slot.state == SlotState::kLeft || ahead->liveThreads == 0;
  });
  if (slot.state == SlotState::kLeft ||
      (slot.state != SlotState::kDone && !(slot.head && !slot.whole))) {
    PassSlot(ahead, &slot);
    ahead->current = ahead->count;
    ahead->changed.notify_all();
    return -1;
  }
  if (Chunk* c = slot.head) {
    // From here the chunk is the caller's until it releases it; it still counts.
    slot.head = c->next;
    if (!slot.head) slot.tail = nullptr;
    slot.unread -= c->capacity;
    *data = c->data;
    *size = c->size;
    ahead->changed.notify_all();
    return 1;
  }
  slot.taken = false;
  slot.state = SlotState::kLeft;
  ahead->current = ahead->count;
  return 0;
}

void extract_ahead_drop(ExtractAhead* ahead, long taken) {
  std::lock_guard<std::mutex> lock(ahead->mutex);
  if (static_cast<size_t>(taken) != ahead->current) return;
  PassSlot(ahead, &ahead->slots[ahead->current]);
  ahead->current = ahead->count;
  ahead->changed.notify_all();
}

void extract_ahead_release(ExtractAhead* ahead, uint8_t* data) {
  Chunk* c = ChunkOf(data);
  const size_t capacity = c->capacity;
  free(c);
  std::lock_guard<std::mutex> lock(ahead->mutex);
  ahead->inFlight -= capacity;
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
  for (size_t i = 0; i < ahead->count; ++i) FreeChunks(ahead, &ahead->slots[i]);
  free(ahead->slots);
  free(ahead->threads);
  delete ahead;
}
