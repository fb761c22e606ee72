// Reading library for update archives: opens an archive, loads its index lazily into a small
// hash table, looks entries up by name, enumerates them and reads their stored bytes.
// It stores and returns bytes only; decompressing entry data is the package reader's business.
//
// Archive layout (every integer big-endian, offsets absolute, no alignment):
//   0   "UPK1"
//   4   u32 index offset
//   8   u64 total size            (extended header only; nobody checks it)
//   16  u32 signature count       (extended header only)
//   20  signatures: {u32 unused, u32 length, length bytes} each
//       additional blocks: u32 count, then {u32 size incl. header, u32 id, data} each
//   ... entry data ...
//   index offset: u32 index length, then entries {u32 offset, u32 length, u32 mode, name\0}
// An archive whose first entry's data starts at byte 8 has the short header (magic and index
// offset only).
//
// Failures are reported as result codes (common/result.h), or as null with the code through an
// optional out-parameter where a pointer is returned; the library never prints. With UE_READ
// and UE_WRITE errno tells the caller why.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/result.h"  // the codes every function here returns

constexpr int kUpkBucketCount = 256;
constexpr uint32_t kUpkMaxSignatures = 8;

// One index entry. Record and name share one allocation owned by the archive handle; it
// lives until upk_close and callers never free it.
struct UpkEntry {
  UpkEntry* next;    // next entry of the same bucket chain, in index order
  uint32_t offset;   // absolute position of the stored bytes
  uint32_t length;   // number of stored bytes
  uint32_t mode;     // the mode field as stored (the creator writes permission bits only)
  uint32_t ordinal;  // position in the index, from 0: enumeration is by bucket, not index order
  char name[];       // zero-terminated
};

struct UpkArchive {
  FILE* stream;                        // opened "rb", owned by the handle
  UpkEntry* buckets[kUpkBucketCount];  // chain heads
  int index_loaded;                    // 1 once the index was loaded successfully
  UpkEntry* tails[kUpkBucketCount];    // chain tails, so appending stays O(1)
};

// Visitor for upk_for_each_entry: a non-zero result stops the enumeration and is returned.
using UpkEntryVisitor = int (*)(UpkArchive* archive, const UpkEntry* entry, void* user_data);

// Bucket of a name: h = (h * 37 + byte) mod 256 over its bytes as unsigned values.
unsigned upk_hash(const char* name);

// Opens `path` for reading and returns a new handle with an empty table, or null. Nothing in
// the file is read or checked here, so a file that is not an archive opens too. *result (when
// given) receives UE_OK, UE_READ (the file cannot be opened), UE_ARCHIVE_NOT_A_FILE (a FIFO,
// device or directory; never opened for reading) or UE_MEMORY. The caller releases the handle
// with upk_close.
[[nodiscard]] UpkArchive* upk_open(const char* path, int* result = nullptr);

// The same over `stream`, open for reading on a regular file, which the handle owns from here
// on, also when null is returned (the stream is closed then). *result receives UE_OK or
// UE_MEMORY.
[[nodiscard]] UpkArchive* upk_open_stream(FILE* stream, int* result = nullptr);

// Closes the stream and frees every entry and the handle. Accepts null.
void upk_close(UpkArchive* archive);

// The first entry in index order whose name equals `name` byte for byte, or null. Loads the
// index on first use. *result (when given) receives UE_OK, also when there is no such entry,
// or why the index cannot be loaded: UE_ARCHIVE_FORMAT (bad magic, truncated or malformed
// index), UE_READ or UE_MEMORY.
[[nodiscard]] const UpkEntry* upk_find_entry(UpkArchive* archive, const char* name,
                                             int* result = nullptr);

// Calls `visit` for every entry, bucket 0 to 255 and each chain in index order. Returns UE_OK
// when all were visited, the visitor's first non-zero result (enumeration stops there), or
// the code of upk_find_entry when the index cannot be loaded.
[[nodiscard]] int upk_for_each_entry(UpkArchive* archive, UpkEntryVisitor visit, void* user_data);

// Reads up to `size` stored bytes of `entry`, starting `position` bytes into its data, into
// `buffer`. Returns the number of bytes read (fewer when the entry or the file ends), 0 when
// `position` equals the entry's length, and -1 when `position` lies beyond it, `position` or
// `size` is negative, or the file cannot be read there (a byte count, as pread's). Reads never
// move the stream's position and may run on several threads at once, once the index is loaded.
[[nodiscard]] int32_t upk_read_entry(UpkArchive* archive, const UpkEntry* entry, int32_t position,
                                     void* buffer, int32_t size);

// Header information of the archive at `path`: opens it read-only and returns the result of
// get_upk_file_info_from_stream, or UE_READ when it cannot be opened.
[[nodiscard]] int get_upk_file_info(const char* path, int* has_signature_block,
                                    uint32_t* signature_count, int* has_additional_blocks,
                                    uint32_t* additional_blocks_offset,
                                    uint32_t* additional_block_count);

// Works on an open stream and moves its position. Every output may be null, but at least one
// of `has_signature_block` and `has_additional_blocks` must be given.
//   has_signature_block:      1 when the first entry's data does not start at byte 8
//   signature_count:          the field at byte 16
//   has_additional_blocks:    1 when the first entry's data does not start right after the
//                             last signature
//   additional_blocks_offset: position of the first block (after the block count)
//   additional_block_count:   the block count
// Outputs not reached keep their values. The additional-block walk reads byte 16 onward as an
// extended header even for a short-header archive; callers that care test the signature flag.
// Returns UE_OK; UE_ARCHIVE_ARGUMENT when neither flag is requested; UE_ARCHIVE_FORMAT when
// the file ends early, a seek fails or the signature count exceeds 8; UE_READ when a read
// fails.
[[nodiscard]] int get_upk_file_info_from_stream(FILE* stream, int* has_signature_block,
                                                uint32_t* signature_count,
                                                int* has_additional_blocks,
                                                uint32_t* additional_blocks_offset,
                                                uint32_t* additional_block_count);

// Helpers shared by the archive library's readers and writers.
extern const unsigned char kUpkMagic[4];  // "UPK1"
uint32_t upk_get_be32(const unsigned char* p);
void upk_put_be32(unsigned char* p, uint32_t value);
// Reads or writes one big-endian 32-bit integer; false when the stream falls short.
[[nodiscard]] bool upk_read_be32(FILE* stream, uint32_t* value);
[[nodiscard]] bool upk_write_be32(FILE* stream, uint32_t value);
// Why a read or seek on `stream` fell short: UE_READ after a read error (errno set),
// otherwise UE_ARCHIVE_FORMAT (the file ends early).
[[nodiscard]] int upk_stream_failure(FILE* stream);
// Stores `code` in *result when `result` is given.
void upk_set_result(int* result, int code);
