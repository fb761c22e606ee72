// Decoding of archive entries ahead of their use, on worker threads, into memory. The package
// reader hands out a decoded entry when its caller asks for it and extracts in the calling
// thread whenever an entry was not decoded ahead, so results never depend on the threads.
//
// Internal to the archive library: the package reader is its only user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/upk.h"

// Writes out what a decoding step has produced: called whenever the output buffer is full and
// once at the end of the stream. It may hand the decoder another buffer to fill next through
// *out and *outSize (never of size 0). False when the data could not be taken.
struct DecodeSink {
  bool (*write)(void* user, uint8_t** out, size_t* outSize, size_t count);
  void* user;
};

// Decodes the first XZ stream of `entry` through the caller's buffers (input read in chunks of
// at most inSize bytes), handing output to `sink`. `stated`, when not null, is the decoded size
// the stream states, read before by xz_entry_stated_size; null reads it here. The result codes
// of PackageReader::ExtractEntry, with UE_EXTRACT_WRITE when the sink refuses.
[[nodiscard]] int decode_entry(UpkArchive* archive, const UpkEntry* entry, const uint64_t* stated,
                               uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                               DecodeSink sink);

struct ExtractAhead;

// Starts decoding the entries `entries[0..count)` (null ones are passed over), expected to be
// asked for in that order, on `threads` threads, holding at most `budget` decoded bytes in
// memory at once (beyond that only what extract_ahead_read allows the entry being read). Each
// entry is decoded into chunks of at most `chunk` bytes, handed over as they fill, so a large
// entry never holds room it has not filled yet. An entry larger than the budget, or whose
// decoded size its stream does not state, is left to the caller. The index must be loaded: the
// threads only read entry data. Returns null when there is nothing to do or no thread could be
// started.
[[nodiscard]] ExtractAhead* extract_ahead_start(UpkArchive* archive, const UpkEntry* const* entries,
                                                size_t count, int threads, size_t budget,
                                                size_t chunk);

// Finds `entry` among the planned entries from the last one taken on (those passed over, and
// the one taken before, are dropped) and makes it the one being read. Returns its handle for
// extract_ahead_read, or -1 when it was not planned there. With `whole`, its chunks are handed
// over only once all of it is decoded, and until then it may hold all of it beyond the budget.
[[nodiscard]] long extract_ahead_take(ExtractAhead* ahead, const UpkEntry* entry, bool whole);

// The next chunk of the entry taken as `taken`, waiting while it is being decoded: 1 with
// *data (*size bytes) for the caller to write out and release with extract_ahead_release; 0
// once every chunk was read and the entry is complete; -1 when it was not decoded ahead or
// decoding it failed (the chunks read so far are then all there is): the caller extracts it
// itself, with the result and the partial output that comes with it.
[[nodiscard]] int extract_ahead_read(ExtractAhead* ahead, long taken, uint8_t** data,
                                     size_t* size);

// Gives up reading the entry taken as `taken`: what is left of it is dropped.
void extract_ahead_drop(ExtractAhead* ahead, long taken);

// Frees a chunk that extract_ahead_read returned and returns its bytes to the budget.
void extract_ahead_release(ExtractAhead* ahead, uint8_t* data);

// Stops the threads (one decoding an entry stops at its next chunk), frees whatever was decoded and
// not taken, and frees `ahead`. Accepts null.
void extract_ahead_stop(ExtractAhead* ahead);

// One thread per core the process may run on, at most kAheadMaxThreads.
int extract_ahead_default_threads();

// Test seam, null in production. While `call` is set, a thread that has handed over the first
// piece of an entry holds until the caller has written that piece out (it asks for the next
// one) and then calls `call` on that thread before decoding on; it goes on without the call
// when the caller gives the entry up or wants it whole, or the threads stop. A test so gets a
// piece of an entry into its file before the rest of the entry fails, and may make it fail
// there. Set it before extract_ahead_start and clear it after extract_ahead_stop.
struct ExtractAheadHold {
  void (*call)(void* user, const UpkEntry* entry);
  void* user;
};
extern ExtractAheadHold extract_ahead_hold;
