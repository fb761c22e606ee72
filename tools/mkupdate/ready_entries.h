// Ready-made entries: the compressed entries of complete update archives a publisher already
// has, which a build copies instead of compressing a file again when one decodes to exactly it.
// Every candidate is decoded with the applier's own reader and limits and compared byte for
// byte, so an archive that is damaged, foreign or of other content costs time, never a bad entry.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ReadyEntries;

struct ReadyEntriesCloser {
  void operator()(ReadyEntries* ready) const;
};
using ReadyEntriesPtr = std::unique_ptr<ReadyEntries, ReadyEntriesCloser>;

// Opens the archives at `paths`, the first the most preferred. One that is not a readable
// update archive, or a second name of one opened already, is passed over (with a note on
// standard error unless `quiet`). Null when none remains or memory is short.
ReadyEntriesPtr ready_entries_open(const std::vector<std::string>& paths, bool quiet);

// The archives, by their position among those opened, that hold an entry named `name` with
// the permission bits `mode & 0777` whose stream states `size` decoded bytes and fills the
// entry exactly: the checks that cost no decoding. Safe on several threads at once.
std::vector<size_t> ready_entries_candidates(ReadyEntries* ready, const std::string& name,
                                             mode_t mode, uint64_t size);

// Memory a check takes at most beside the caller's: the largest dictionary the applier accepts
// and the reader's two buffers.
uint64_t ready_entries_check_memory();

enum class ReadyResult {
  kTaken,   // the entry's stored bytes are at `staged`
  kNone,    // no candidate decodes to the file: compress it
  kFailed,  // `staged` could not be written; a "mkupdate: " line has been written
};

// Decodes the entry `name` of each archive of `candidates` in turn and, at the first whose
// output equals the file at `source` (of `size` bytes) byte for byte, writes its stored bytes
// to the new file `staged` with the permission bits `mode & 0777` (*storedSize: their count).
// Safe on several threads at once.
ReadyResult ready_entries_take(ReadyEntries* ready, const std::vector<size_t>& candidates,
                               const std::string& name, const std::string& source,
                               uint64_t size, mode_t mode, const std::string& staged,
                               uint64_t* storedSize);

// How many entries ready_entries_take has handed out.
size_t ready_entries_taken(const ReadyEntries* ready);
