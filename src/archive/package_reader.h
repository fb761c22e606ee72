// The package reader owns the update archive of the process and turns its XZ-compressed
// entries back into files or into streams the caller has opened. It reports through result
// codes only; its callers write the log lines.
//
// Extraction streams through two buffers of the reader, so memory stays at the two buffers
// plus the dictionary of the entry being decoded, whatever the entry's size. Readers share
// nothing, so two of them may extract at the same time; one reader extracts one entry at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/upk.h"

// Largest LZMA2 dictionary an entry may ask for (64 MiB).
constexpr uint32_t kPackageDictLimit = 67108864;
constexpr size_t kExtractBufferSize = 262144;   // each buffer's normal size
constexpr size_t kExtractBufferFallback = 1024;  // used for good once the normal size failed
constexpr int kAheadMaxThreads = 8;               // threads decoding entries ahead, at most
constexpr size_t kAheadBudget = 64u << 20;        // decoded bytes held in memory ahead, at most
constexpr size_t kAheadChunk = 1u << 20;          // pieces an entry decoded ahead is handed over in
// LZMA2 turns one stored byte into at most about 7000 (its range coder cannot spend less than
// about 0.3 bits on a longest match); an entry decoding to more than this many times its length
// is no honest stream, whatever it declares.
constexpr uint64_t kXzMaxExpansion = 16384;

// The decoded size that the XZ stream of `entry` states in its index, read as xz -l reads it,
// when the stream fills the entry exactly. False when that cannot be told: no XZ stream, an
// index over 1 MiB or malformed, or one that would take more memory than its size allows.
[[nodiscard]] bool xz_entry_stated_size(UpkArchive* archive, const UpkEntry* entry,
                                        uint64_t* size);

struct ExtractAhead;

struct PackageReader {
  UpkArchive* archive = nullptr;  // owned; null while no archive is open

  // Compressed bytes read from the entry, and decompressed bytes waiting to be written. They
  // are allocated by Open when absent and freed by Close. When a buffer cannot be had at its
  // size, its size drops to kExtractBufferFallback for the rest of the reader's life.
  uint8_t* inputBuffer = nullptr;
  size_t inputBufferSize = kExtractBufferSize;
  uint8_t* outputBuffer = nullptr;
  size_t outputBufferSize = kExtractBufferSize;

  // Entries being decoded ahead (StartAhead), or null.
  ExtractAhead* ahead = nullptr;
  // Threads for StartAhead: -1 for one per core (at most kAheadMaxThreads), 0 for none.
  int aheadThreads = -1;
  size_t aheadBudget = kAheadBudget;
  size_t aheadChunk = kAheadChunk;
  size_t extractedAhead = 0;  // entries written from memory decoded ahead, counted for tests

  PackageReader() = default;
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;
  ~PackageReader() { Close(); }

  // Opens the archive at `path`, closing an open one first (which frees and reallocates the
  // buffers). Nothing in the file is read yet: a file that is not an archive opens and its
  // first extraction fails with UE_READ.
  //   UE_OK
  //   UE_ARCHIVE_MEMORY  a buffer could be allocated at neither size; no archive is open and
  //                      a buffer allocated before stays
  //   UE_READ            the file cannot be opened or is not a regular file; no archive is
  //                      open, the buffers stay allocated. *why (when given) receives the
  //                      code of upk_open, which tells the two apart, and errno is kept
  [[nodiscard]] int Open(const char* path, int* why = nullptr);

  // The same for the file open as `fd` for reading (a regular file), which the reader owns
  // from here on whatever the result: it is closed with the archive, or at once on failure.
  // Every later read of the archive reads that file and nothing else.
  //   UE_OK, UE_ARCHIVE_MEMORY (as Open), or UE_READ (*why: the code of upk_open_stream)
  [[nodiscard]] int OpenDescriptor(int fd, int* why = nullptr);

  // Closes the archive if one is open (stopping the decoding ahead first), then frees both
  // buffers if present. Safe to repeat.
  void Close();

  // Starts decoding the entries `names[0..count)` of the open archive ahead on worker
  // threads, in that order, into memory of at most aheadBudget bytes in pieces of at most
  // aheadChunk; a null name or one without an entry is passed over. ExtractToFile and
  // ExtractToStream then write an entry decoded ahead from memory (a file piece by piece while
  // the rest is decoded, started over should decoding fail) and extract every other one
  // themselves, so their results, their output and the order of their calls are the same as
  // without this; only the time differs.
  // Entries should be asked for in the order given: one asked for out of order is extracted
  // in the calling thread, and those planned before it are dropped. Without an archive, a
  // thread or any entry it does nothing. Stops a previous plan first.
  void StartAhead(const char* const* names, size_t count);

  // Stops the decoding ahead and frees what was decoded and not used. Safe to repeat.
  void StopAhead();

  // Decodes entry `name` into `destination`, created (or truncated, keeping its permission
  // bits) with the entry's permission bits less the umask. Set-id and sticky bits stored in
  // the archive are never applied. On failure a partly written destination stays in place.
  //   UE_OK
  //   UE_READ            no archive open, no such entry, or the index cannot be loaded;
  //                      the destination is not touched
  //   UE_WRITE           the destination cannot be created or wrapped in a stream (a file
  //                      created before the wrapping failed stays, empty)
  //   UE_EXTRACT_WRITE   as ExtractEntry, and also when the final flush of the destination
  //                      fails, so a short file is never reported as complete
  //   and every code of ExtractEntry
  [[nodiscard]] int ExtractToFile(const char* name, const char* destination);

  // The same with the destination named by `leaf` in the directory `dirFd` (AT_FDCWD for the
  // current one), never through a link there (O_NOFOLLOW). With `exclusive` the destination
  // must not exist yet: something in its place is a failure (UE_WRITE), never overwritten.
  [[nodiscard]] int ExtractToFileAt(const char* name, int dirFd, const char* leaf, bool exclusive);

  // Whether the open file is an update archive whose index can be read: false for a file with
  // another magic, one cut short, or one whose index lies outside it (or when none is open).
  [[nodiscard]] bool IsArchive();

  // Decodes entry `name` into `stream` from its current position. The stream stays open,
  // positioned after the last byte written, neither flushed nor rewound.
  //   UE_OK, UE_READ (as ExtractToFile; nothing written), or a code of ExtractEntry
  [[nodiscard]] int ExtractToStream(const char* name, FILE* stream);

  // Decodes the first XZ stream of `entry` into `stream`; bytes after that stream's end are
  // ignored. Output reaches the stream in whole output buffers and once more at the end of the
  // stream; on failure what was written stays written.
  //   UE_OK
  // The output is bounded before decoding starts: by the decoded size the XZ index at the end
  // of the entry declares, when the entry is exactly one stream, and always by the entry's
  // length times kXzMaxExpansion. Decoding stops before a byte beyond the bound is written.
  //   UE_EMPTY_ENTRY     the entry's length is 0; nothing written
  //   UE_XZ_SIZE         the index declares more than the length allows (nothing decoded or
  //                      written), or the data decodes to more than the bound
  //   UE_READ            the entry cannot be read (seek failure, or the file ends early)
  //   UE_EXTRACT_WRITE   the stream accepted fewer bytes than written
  //   UE_XZ_DECODE       the decoder could not be created, or the data is corrupt,
  //                      truncated, of an unsupported check or filter chain, or asks for a
  //                      dictionary above kPackageDictLimit or one that cannot be allocated
  // Entries of 2 GiB or more are not read at all and end in UE_XZ_DECODE.
  [[nodiscard]] int ExtractEntry(const UpkEntry* entry, FILE* stream);

 private:
  // Closes an open archive and makes sure both buffers exist; false when one cannot be had.
  [[nodiscard]] bool Prepare();

  // Decodes `entry` into the new file `fd` (-1: it could not be created, UE_WRITE) and closes
  // it; the results of ExtractToFile.
  [[nodiscard]] int ExtractToDescriptor(const UpkEntry* entry, int fd);
};
