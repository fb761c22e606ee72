#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/upk.h"
#include "common/raii.h"
#include "common/regular_file.h"
#include "common/sys.h"
#include "common/result.h"

namespace {

constexpr size_t kIndexEntryFixed = 12;  // offset, length, mode

void free_chains(UpkArchive* archive) {
  for (int i = 0; i < kUpkBucketCount; ++i) {
    UpkEntry* entry = archive->buckets[i];
    while (entry) {
      UpkEntry* next = entry->next;
      free(entry);
      entry = next;
    }
    archive->buckets[i] = nullptr;
    archive->tails[i] = nullptr;
  }
}

// Parses one index buffer into the chains. Entries are appended at each chain's tail, so a
// chain keeps index order and the first of several equal names wins a lookup. UE_OK,
// UE_ARCHIVE_FORMAT or UE_MEMORY.
int add_index_entries(UpkArchive* archive, const unsigned char* buf, size_t size) {
  size_t cursor = 0;
  for (uint32_t ordinal = 0;; ++ordinal) {
    // The smallest entry is 14 bytes: the three fields, a name of at least one byte and
    // its zero, so an index cannot end in a fragment or a nameless last entry.
    if (size - cursor <= kIndexEntryFixed + 1) return UE_ARCHIVE_FORMAT;
    const unsigned char* name = buf + cursor + kIndexEntryFixed;
    size_t room = size - cursor - kIndexEntryFixed;
    const void* end = memchr(name, 0, room);
    if (!end) return UE_ARCHIVE_FORMAT;
    size_t nameLength = static_cast<const unsigned char*>(end) - name;
    if (nameLength > INT32_MAX) return UE_ARCHIVE_FORMAT;

    auto* entry = static_cast<UpkEntry*>(malloc(sizeof(UpkEntry) + nameLength + 1));
    if (!entry) return UE_MEMORY;
    entry->next = nullptr;
    entry->offset = upk_get_be32(buf + cursor);
    entry->length = upk_get_be32(buf + cursor + 4);
    entry->mode = upk_get_be32(buf + cursor + 8);
    entry->ordinal = ordinal;
    memcpy(entry->name, name, nameLength + 1);

    unsigned bucket = upk_hash(entry->name);
    if (archive->tails[bucket])
      archive->tails[bucket]->next = entry;
    else
      archive->buckets[bucket] = entry;
    archive->tails[bucket] = entry;

    cursor += kIndexEntryFixed + nameLength + 1;
    if (cursor == size) return UE_OK;
  }
}

// Reads the whole index with one allocation and one read. A failed load discards whatever it
// added, so a later attempt starts from empty chains. UE_OK, UE_ARCHIVE_FORMAT, UE_READ or
// UE_MEMORY.
int upk_load_index(UpkArchive* archive) {
  FILE* stream = archive->stream;
  unsigned char magic[4];
  uint32_t indexOffset = 0;
  uint32_t indexLength = 0;
  if (fseeko(stream, 0, SEEK_SET) != 0 || fread(magic, 1, 4, stream) != 4 ||
      memcmp(magic, kUpkMagic, 4) != 0)
    return upk_stream_failure(stream);
  if (!upk_read_be32(stream, &indexOffset) || fseeko(stream, indexOffset, SEEK_SET) != 0 ||
      !upk_read_be32(stream, &indexLength) || indexLength == 0)
    return upk_stream_failure(stream);

  // The index length comes from the file: refuse one the file cannot hold before allocating.
  struct stat st;
  if (fstat(sys_fileno(stream), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) < uint64_t{indexOffset} + 4 + indexLength)
    return UE_ARCHIVE_FORMAT;

  MallocPtr<unsigned char> buf(static_cast<unsigned char*>(malloc(indexLength)));
  if (!buf) return UE_MEMORY;
  if (fread(buf.get(), 1, indexLength, stream) != indexLength) return upk_stream_failure(stream);

  if (int rv = add_index_entries(archive, buf.get(), indexLength); rv != UE_OK) {
    free_chains(archive);
    return rv;
  }
  return UE_OK;
}

int ensure_index(UpkArchive* archive) {
  if (archive->index_loaded) return UE_OK;
  if (int rv = upk_load_index(archive); rv != UE_OK) return rv;
  archive->index_loaded = 1;
  return UE_OK;
}

}  // namespace

const unsigned char kUpkMagic[4] = {'U', 'P', 'K', '1'};

uint32_t upk_get_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void upk_put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

bool upk_read_be32(FILE* stream, uint32_t* value) {
  unsigned char b[4];
  if (fread(b, 1, 4, stream) != 4) return false;
  *value = upk_get_be32(b);
  return true;
}

bool upk_write_be32(FILE* stream, uint32_t value) {
  unsigned char b[4];
  upk_put_be32(b, value);
  return fwrite(b, 1, 4, stream) == 4;
}

int upk_stream_failure(FILE* stream) {
  if (!ferror(stream)) return UE_ARCHIVE_FORMAT;
  if (errno == 0) errno = EIO;
  return UE_READ;
}

void upk_set_result(int* result, int code) {
  if (result) *result = code;
}

unsigned upk_hash(const char* name) {
  unsigned h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    h = (h * 37 + *p) % kUpkBucketCount;
  return h;
}

UpkArchive* upk_open(const char* path, int* result) {
  // Never a FIFO or a device: the reader seeks, and opening one could wait forever.
  bool notRegular = false;
  FILE* stream = OpenRegularFile(path, &notRegular);
  if (!stream) {
    upk_set_result(result, notRegular ? UE_ARCHIVE_NOT_A_FILE : UE_READ);
    return nullptr;
  }
  return upk_open_stream(stream, result);
}

UpkArchive* upk_open_stream(FILE* stream, int* result) {
  auto* archive = static_cast<UpkArchive*>(calloc(1, sizeof(UpkArchive)));
  if (!archive) {
    fclose(stream);
    upk_set_result(result, UE_MEMORY);
    return nullptr;
  }
  archive->stream = stream;
  upk_set_result(result, UE_OK);
  return archive;
}

void upk_close(UpkArchive* archive) {
  if (!archive) return;
  if (archive->stream) fclose(archive->stream);
  free_chains(archive);
  free(archive);
}

const UpkEntry* upk_find_entry(UpkArchive* archive, const char* name, int* result) {
  const int rv = ensure_index(archive);
  upk_set_result(result, rv);
  if (rv != UE_OK) return nullptr;
  for (const UpkEntry* e = archive->buckets[upk_hash(name)]; e; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

int upk_for_each_entry(UpkArchive* archive, UpkEntryVisitor visit, void* user_data) {
  if (int rv = ensure_index(archive); rv != UE_OK) return rv;
  for (int i = 0; i < kUpkBucketCount; ++i) {
    for (const UpkEntry* e = archive->buckets[i]; e; e = e->next) {
      int rv = visit(archive, e, user_data);
      if (rv != 0) return rv;
    }
  }
  return 0;
}

int32_t upk_read_entry(UpkArchive* archive, const UpkEntry* entry, int32_t position, void* buffer,
                       int32_t size) {
  // The length is compared as a signed value, so entries of 2 GiB or more cannot be read.
  const int32_t length = static_cast<int32_t>(entry->length);
  if (position < 0 || size < 0) return -1;
  if (position == length) return 0;
  if (length < position) return -1;
  int32_t count = size < length - position ? size : length - position;
  // 64-bit, so an offset near 4 GiB reads past the end of the file instead of wrapping to its
  // start.
  off_t where = static_cast<off_t>(entry->offset) + position;
  // pread leaves the descriptor's position alone, so several threads may read entries of one
  // archive at once.
  int fd = sys_fileno(archive->stream);
  auto* out = static_cast<unsigned char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t got = sys_pread(fd, out + done, static_cast<size_t>(count - done), where + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? done : -1;
    if (got == 0) break;
    done += static_cast<int32_t>(got);
  }
  return done;
}

int get_upk_file_info(const char* path, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count) {
  FILE* stream = sys_fopen(path, "rb");
  if (!stream) return UE_READ;
  int rv = get_upk_file_info_from_stream(stream, has_signature_block, signature_count,
                                         has_additional_blocks, additional_blocks_offset,
                                         additional_block_count);
  int saved = errno;
  fclose(stream);
  errno = saved;
  return rv;
}

int get_upk_file_info_from_stream(FILE* stream, int* has_signature_block, uint32_t* signature_count,
                                  int* has_additional_blocks, uint32_t* additional_blocks_offset,
                                  uint32_t* additional_block_count) {
  if (!has_signature_block && !has_additional_blocks) return UE_ARCHIVE_ARGUMENT;

  uint32_t indexOffset = 0;
  if (fseeko(stream, 4, SEEK_SET) != 0 || !upk_read_be32(stream, &indexOffset))
    return upk_stream_failure(stream);
  if (signature_count &&
      (fseeko(stream, 16, SEEK_SET) != 0 || !upk_read_be32(stream, signature_count)))
    return upk_stream_failure(stream);

  // F: where the first entry's data starts. 8 means the short header.
  uint32_t firstData = 0;
  if (fseeko(stream, off_t{indexOffset} + 4, SEEK_SET) != 0 || !upk_read_be32(stream, &firstData))
    return upk_stream_failure(stream);
  if (has_signature_block) *has_signature_block = firstData != 8 ? 1 : 0;
  if (!has_additional_blocks) return UE_OK;

  uint32_t count = 0;
  if (fseeko(stream, 16, SEEK_SET) != 0 || !upk_read_be32(stream, &count) ||
      count > kUpkMaxSignatures)
    return upk_stream_failure(stream);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (fseeko(stream, 4, SEEK_CUR) != 0 || !upk_read_be32(stream, &length) ||
        fseeko(stream, length, SEEK_CUR) != 0)
      return upk_stream_failure(stream);
  }
  off_t position = ftello(stream);
  if (position < 0) return UE_READ;
  if (position == off_t{firstData}) {
    *has_additional_blocks = 0;
    return UE_OK;
  }
  // Archive positions are 32-bit; signatures that run past 4 GiB cannot be followed by blocks.
  if (position + 4 > off_t{UINT32_MAX}) return UE_ARCHIVE_FORMAT;
  *has_additional_blocks = 1;
  // The first block follows the 4-byte block count, whether or not the count is read.
  if (additional_block_count && !upk_read_be32(stream, additional_block_count))
    return upk_stream_failure(stream);
  if (additional_blocks_offset) *additional_blocks_offset = static_cast<uint32_t>(position + 4);
  return UE_OK;
}
