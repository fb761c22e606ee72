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
// once at the end of the stream. False when the data could not be taken.
struct DecodeSink {
  bool (*write)(void* user, const uint8_t* data, size_t count);
  void* user;
};

// Decodes the first XZ stream of `entry` through the caller's buffers (input read in chunks of
// at most inSize bytes), handing output to `sink`. The result codes of
// PackageReader::ExtractEntry, with UE_EXTRACT_WRITE when the sink refuses.
[[nodiscard]] int decode_entry(UpkArchive* archive, const UpkEntry* entry, uint8_t* in,
                               size_t inSize, uint8_t* out, size_t outSize, DecodeSink sink);

struct ExtractAhead;

// Starts decoding the entries `entries[0..count)` (null ones are passed over), expected to be
// asked for in that order, on `threads` threads, holding at most `budget` decoded bytes in
// memory at once. An entry larger than the budget, or whose decoded size its stream does not
// state, is left to the caller. The index must be loaded: the threads only read entry data.
// Returns null when there is nothing to do or no thread could be started.
[[nodiscard]] ExtractAhead* extract_ahead_start(UpkArchive* archive, const UpkEntry* const* entries,
                                                size_t count, int threads, size_t budget);

// Finds `entry` among the planned entries from the last one taken on (those passed over are
// dropped) and waits while it is being decoded. Returns its decoded bytes (from big_alloc, *size
// bytes) for the caller to write out and release with extract_ahead_release; or null when the
// entry was not planned there or was not decoded ahead, or decoding it failed: the caller then
// extracts it itself, with the result and the partial output that comes with it.
[[nodiscard]] uint8_t* extract_ahead_take(ExtractAhead* ahead, const UpkEntry* entry, size_t* size);

// Frees data that extract_ahead_take returned and returns its bytes to the budget.
void extract_ahead_release(ExtractAhead* ahead, uint8_t* data, size_t size);

// Stops the threads (an entry being decoded is finished first), frees whatever was decoded and
// not taken, and frees `ahead`. Accepts null.
void extract_ahead_stop(ExtractAhead* ahead);

// One thread per core the process may run on, at most kAheadMaxThreads.
int extract_ahead_default_threads();
