// Writing side of the archive library: creates an archive from a list of files, rewrites the
// product-information block of an unsigned archive in place, and writes an archive's stored
// entries out as files. Entries are stored exactly as the files are; compressing them first
// is the caller's business.
//
// A new archive is: extended header (signature count 0, one additional block), the 104-byte
// product-information block at byte 24, the files' bytes back to back from byte 128 in list
// order, then the index. These operations return result codes and print nothing; with
// UE_READ and UE_WRITE errno tells why.
//
// Calling it from a tool: an entry's name is the path exactly as passed to
// upk_create_archive, so pass paths relative to the directory the entries should be relative
// to (after a chdir there, with the destination given as an absolute path). To keep the
// process's directory, use upk_create_archive_named, which reads each entry's bytes from a
// separate source path.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/product_info.h"
#include "archive/upk.h"

constexpr uint64_t kUpkMaxArchiveSize = 524288000;  // 500 MiB, inclusive
constexpr uint32_t kUpkFirstDataOffset = 128;       // 24 header bytes + the 104-byte block

// The index of an archive under construction, encoded exactly as in the file. Start it
// zeroed; buffer is malloc'ed and owned by whoever holds the builder.
struct UpkIndexBuilder {
  unsigned char* buffer;
  uint32_t size;              // bytes used
  uint32_t capacity;          // bytes allocated
  uint32_t next_data_offset;  // where the next entry's data will start
};

// Creates `destination` (replacing a file of that name) from the `count` files `paths`, each
// stored under its path as given, with the mode bits (& 0777) of the file it names (links
// are followed). `info` supplies the product-information block. Returns UE_OK, or:
//   UE_WRITE                 the destination cannot be created, written or flushed
//   UE_READ                  a file cannot be examined, opened or read
//   UE_ARCHIVE_NOT_A_FILE    a file is not a regular file
//   UE_ARCHIVE_FILE_CHANGED  a file changes size while it is copied
//   UE_ARCHIVE_TOO_LARGE     the archive would exceed kUpkMaxArchiveSize
//   UE_ARCHIVE_ARGUMENT      count < 1, an empty name, `info` or one of its texts missing or too
//                            long
//   UE_MEMORY                the index cannot grow
// *failed_path (when given) receives the file the failure concerns: the file of the entry
// being stored, else the destination; null on success. On failure a destination that was
// created is removed.
[[nodiscard]] int upk_create_archive(const char* destination, int count, const char* const* paths,
                                     const UpkProductInfo* info,
                                     const char** failed_path = nullptr);

// As upk_create_archive, but entry i is named names[i] and its bytes and mode come from
// sources[i]; *failed_path names a source path.
[[nodiscard]] int upk_create_archive_named(const char* destination, int count,
                                           const char* const* names, const char* const* sources,
                                           const UpkProductInfo* info,
                                           const char** failed_path = nullptr);

// Writes the 104-byte product-information block at the stream's position and, when
// `builder` is given, advances its next_data_offset by 104. Returns UE_ARCHIVE_ARGUMENT
// without writing when the stream, the record or a text is missing, the id is longer than 63
// or the version longer than 31 bytes; UE_WRITE when a write fails; else UE_OK.
[[nodiscard]] int write_product_info_block(FILE* stream, UpkIndexBuilder* builder,
                                           const UpkProductInfo* info);

// Appends the whole file at `path` to `stream`. Returns UE_OK, UE_READ when the file cannot be
// opened or read, or UE_WRITE when a chunk cannot be written whole.
[[nodiscard]] int upk_concat_file(FILE* stream, const char* path);

// Overwrites the product-information block of the archive at `path` with one built from
// `info`; no other byte changes. Nothing is written before the block to replace has been
// found. Returns UE_OK, or:
//   UE_READ, UE_ARCHIVE_FORMAT  the header cannot be read (get_upk_file_info), or the block
//                               walk runs off the file
//   UE_ARCHIVE_SIGNED           the archive is signed
//   UE_PRODUCT_INFO_MISSING     the short header, or no block with id 1
//   UE_ARCHIVE_BLOCK_SIZE       that block is not 104 bytes long (another size cannot be
//                               replaced in place)
//   UE_WRITE                    the file cannot be opened for update, or a write fails
//   UE_ARCHIVE_ARGUMENT         as write_product_info_block
[[nodiscard]] int upk_refresh_product_info(const char* path, const UpkProductInfo* info);

// Writes the stored bytes of every entry of the archive at `path` below the current
// directory, in enumeration order. Returns UE_OK, or the code of upk_open, of loading the
// index or of upk_test_callback for the entry where the run stopped.
[[nodiscard]] int upk_extract_all(const char* path);

// UpkEntryVisitor that writes `entry`'s stored bytes to the file named by the entry, relative
// to the current directory, creating parent directories (0755 less the umask) and the file
// with the entry's permission bits (& 0777). Returns UE_OK, or:
//   UE_ARCHIVE_UNSAFE_NAME  the name is empty, absolute or has a ".." component; nothing is
//                           written
//   UE_WRITE                the file cannot be created (a symbolic link in its place is not
//                           followed) or written
//   UE_READ                 the entry cannot be read
//   UE_ARCHIVE_FORMAT       the archive file ends inside the entry
//   UE_MEMORY
[[nodiscard]] int upk_test_callback(UpkArchive* archive, const UpkEntry* entry, void* user_data);

// False for a name that could reach outside the directory it is extracted to: empty,
// absolute, or with a ".." component.
[[nodiscard]] bool upk_entry_name_is_safe(const char* name);

// Creates the parent directories of the relative `path` ("a/b/c" creates "a", then "a/b")
// with mode 0755, ignoring failures (an existing directory is the normal case). The text is
// modified while it runs and restored before it returns. Always returns 0.
int make_parent_dirs(char* path);
