#include "archive/upk_create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/raii.h"
#include "common/result.h"

namespace {

constexpr size_t kCopyChunk = 4096;
constexpr uint32_t kIndexGrowStep = 4096;


bool write_be64(FILE* stream, uint64_t v) {
  return upk_write_be32(stream, static_cast<uint32_t>(v >> 32)) &&
         upk_write_be32(stream, static_cast<uint32_t>(v));
}

// Copies the file at `path` to `dest`. With expected >= 0 exactly that many bytes must be
// there: a file that shrinks or grows during the copy would leave the index wrong.
// UE_OK, UE_READ, UE_WRITE or UE_ARCHIVE_FILE_CHANGED.
int copy_file(FILE* dest, const char* path, int64_t expected) {
  UniqueFile src(fopen(path, "rb"));
  if (!src) return UE_READ;
  char chunk[kCopyChunk];
  int64_t copied = 0;
  for (;;) {
    size_t want = kCopyChunk;
    if (expected >= 0 && static_cast<uint64_t>(expected - copied) < want)
      want = static_cast<size_t>(expected - copied);
    if (want == 0) break;
    size_t got = fread(chunk, 1, want, src.get());
    if (got == 0) break;
    if (fwrite(chunk, 1, got, dest) != got) return UE_WRITE;
    copied += static_cast<int64_t>(got);
  }
  // A read error looks like the end of the file to fread; never pass it off as a full copy.
  if (ferror(src.get())) return UE_READ;
  if (expected >= 0 && (copied != expected || fgetc(src.get()) != EOF))
    return UE_ARCHIVE_FILE_CHANGED;
  return UE_OK;
}

// Appends one index entry, growing the buffer in 4 KiB steps.
int add_index_entry(UpkIndexBuilder* builder, const char* name, uint32_t length, uint32_t mode) {
  const size_t nameSize = strlen(name) + 1;
  if (nameSize == 1) return UE_ARCHIVE_ARGUMENT;  // a nameless entry makes the index unreadable
  // Neither the entry nor the grown index can outgrow the archive limit, so the 32-bit
  // fields below cannot wrap.
  if (nameSize > kUpkMaxArchiveSize || uint64_t{builder->size} + 12 + nameSize > kUpkMaxArchiveSize)
    return UE_ARCHIVE_TOO_LARGE;
  const uint32_t entrySize = static_cast<uint32_t>(12 + nameSize);
  if (entrySize > builder->capacity - builder->size) {
    uint32_t capacity = ((builder->size + entrySize) & ~uint32_t{0xFFF}) + kIndexGrowStep;
    auto* grown = static_cast<unsigned char*>(realloc(builder->buffer, capacity));
    if (!grown) return UE_MEMORY;
    builder->buffer = grown;
    builder->capacity = capacity;
  }
  unsigned char* p = builder->buffer + builder->size;
  upk_put_be32(p, builder->next_data_offset);
  upk_put_be32(p + 4, length);
  upk_put_be32(p + 8, mode);
  memcpy(p + 12, name, nameSize);
  builder->size += entrySize;
  return UE_OK;
}

// Writes the archive to `stream`. On failure *failed names the source concerned, and stays
// null for a failure of the archive itself.
int write_archive(FILE* stream, UpkIndexBuilder* builder, int count, const char* const* names,
                  const char* const* sources, const UpkProductInfo* info, const char** failed) {
  // The index offset and total size are rewritten once everything else is in place.
  if (fwrite(kUpkMagic, 1, 4, stream) != 4 || !upk_write_be32(stream, 0) ||
      !write_be64(stream, 0) || !upk_write_be32(stream, 0) || !upk_write_be32(stream, 1))
    return UE_WRITE;
  builder->next_data_offset = 24;
  if (int rv = write_product_info_block(stream, builder, info); rv != UE_OK) return rv;

  for (int i = 0; i < count; ++i) {
    *failed = sources[i];
    struct stat st;
    if (stat(sources[i], &st) != 0) return UE_READ;
    if (!S_ISREG(st.st_mode)) return UE_ARCHIVE_NOT_A_FILE;
    // Refuse before copying anything that would take the archive past its limit.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kUpkMaxArchiveSize - builder->next_data_offset) return UE_ARCHIVE_TOO_LARGE;
    int rv = add_index_entry(builder, names[i], static_cast<uint32_t>(size), st.st_mode & 0777);
    if (rv != UE_OK) return rv;
    builder->next_data_offset += static_cast<uint32_t>(size);
    rv = copy_file(stream, sources[i], static_cast<int64_t>(size));
    if (rv != UE_OK) {
      if (rv == UE_WRITE) *failed = nullptr;  // the archive's write, not the source's
      return rv;
    }
  }
  *failed = nullptr;

  if (builder->size == 0) return UE_ARCHIVE_ARGUMENT;
  if (!upk_write_be32(stream, builder->size) ||
      fwrite(builder->buffer, 1, builder->size, stream) != builder->size)
    return UE_WRITE;
  off_t end = ftello(stream);
  if (end < 0) return UE_WRITE;
  if (static_cast<uint64_t>(end) > kUpkMaxArchiveSize) return UE_ARCHIVE_TOO_LARGE;

  const uint64_t total = uint64_t{builder->next_data_offset} + 4 + builder->size;
  if (fseeko(stream, 4, SEEK_SET) != 0 || !upk_write_be32(stream, builder->next_data_offset) ||
      !write_be64(stream, total))
    return UE_WRITE;
  return UE_OK;
}

}  // namespace

int write_product_info_block(FILE* stream, UpkIndexBuilder* builder, const UpkProductInfo* info) {
  if (!stream || !info || !info->product_id || !info->product_version) return UE_ARCHIVE_ARGUMENT;
  const size_t idLength = strlen(info->product_id);
  const size_t versionLength = strlen(info->product_version);
  if (idLength > kProductIdMax || versionLength > kProductVersionMax) return UE_ARCHIVE_ARGUMENT;
  if (builder) builder->next_data_offset += kProductInfoBlockSize;

  unsigned char block[kProductInfoBlockSize] = {};
  upk_put_be32(block, kProductInfoBlockSize);
  upk_put_be32(block + 4, kProductInfoBlockId);
  memcpy(block + 8, info->product_id, idLength + 1);
  memcpy(block + 8 + idLength + 1, info->product_version, versionLength + 1);
  return fwrite(block, 1, sizeof(block), stream) == sizeof(block) ? UE_OK : UE_WRITE;
}

int upk_concat_file(FILE* stream, const char* path) { return copy_file(stream, path, -1); }

int upk_create_archive(const char* destination, int count, const char* const* paths,
                       const UpkProductInfo* info, const char** failed_path) {
  return upk_create_archive_named(destination, count, paths, paths, info, failed_path);
}

int upk_create_archive_named(const char* destination, int count, const char* const* names,
                             const char* const* sources, const UpkProductInfo* info,
                             const char** failed_path) {
  if (failed_path) *failed_path = destination;
  FILE* stream = fopen(destination, "wb");
  if (!stream) return UE_WRITE;
  UpkIndexBuilder builder = {};
  int rv = UE_ARCHIVE_ARGUMENT;
  const char* failed = nullptr;
  if (count >= 1 && names && sources)
    rv = write_archive(stream, &builder, count, names, sources, info, &failed);
  free(builder.buffer);
  // The final flush happens in fclose; an archive that did not reach the disk is a failure.
  if (fclose(stream) != 0 && rv == UE_OK) rv = UE_WRITE;
  if (rv != UE_OK) {
    const int saved = errno;  // the caller reports the errno of the failure, not of remove
    remove(destination);
    errno = saved;
  }
  if (failed_path) *failed_path = rv == UE_OK ? nullptr : failed ? failed : destination;
  return rv;
}

int upk_refresh_product_info(const char* path, const UpkProductInfo* info) {
  int hasSignature = 0;
  uint32_t signatureCount = 0;
  int hasBlocks = 0;
  uint32_t blocksOffset = 0;
  uint32_t blockCount = 0;
  if (int rv = get_upk_file_info(path, &hasSignature, &signatureCount, &hasBlocks, &blocksOffset,
                                 &blockCount);
      rv != UE_OK)
    return rv;
  if (hasSignature && signatureCount != 0) return UE_ARCHIVE_SIGNED;
  // A short header has no block section: what the walk would take for blocks is entry data.
  if (!hasSignature || !hasBlocks) blockCount = 0;

  FILE* raw = fopen(path, "r+b");
  if (!raw) return UE_WRITE;
  UniqueFile stream(raw);
  if (blockCount != 0 && fseeko(raw, blocksOffset, SEEK_SET) != 0) return UE_ARCHIVE_FORMAT;
  for (uint32_t i = 0; i < blockCount; ++i) {
    off_t start = ftello(raw);
    uint32_t size = 0;
    uint32_t id = 0;
    if (start < 0 || !upk_read_be32(raw, &size) || !upk_read_be32(raw, &id))
      return upk_stream_failure(raw);
    if (id == kProductInfoBlockId) {
      // Another size cannot be replaced in place without leaving stale bytes behind the new
      // block or overwriting what follows it.
      if (size != kProductInfoBlockSize) return UE_ARCHIVE_BLOCK_SIZE;
      if (fseeko(raw, start, SEEK_SET) != 0) return UE_READ;
      if (int rv = write_product_info_block(raw, nullptr, info); rv != UE_OK) return rv;
      return fclose(stream.release()) == 0 ? UE_OK : UE_WRITE;
    }
    if (size < 8 || fseeko(raw, size - 8, SEEK_CUR) != 0) return UE_ARCHIVE_FORMAT;
  }
  return UE_PRODUCT_INFO_MISSING;
}

bool upk_entry_name_is_safe(const char* name) {
  if (name[0] == '\0' || name[0] == '/') return false;
  for (const char* p = name;;) {
    const char* slash = strchr(p, '/');
    size_t length = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!slash) return true;
    p = slash + 1;
  }
}

int make_parent_dirs(char* path) {
  // Outermost first, one prefix per "/". A loop rather than recursion on the shortened path:
  // an entry name from an archive may hold a million "/" and must not exhaust the stack.
  for (char* slash = strchr(path, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    mkdir(path, 0755);
    *slash = '/';
  }
  return 0;
}

int upk_test_callback(UpkArchive* archive, const UpkEntry* entry, void* /*user_data*/) {
  // Entry names come from the archive: never let one reach outside the current directory.
  if (!upk_entry_name_is_safe(entry->name)) return UE_ARCHIVE_UNSAFE_NAME;

  const size_t nameSize = strlen(entry->name) + 1;
  std::unique_ptr<char[]> name(new (std::nothrow) char[nameSize]);
  if (!name) return UE_MEMORY;
  memcpy(name.get(), entry->name, nameSize);
  make_parent_dirs(name.get());

  // Only permission bits: set-id bits from an archive are never applied.
  int fd =
      open(name.get(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, entry->mode & 0777);
  if (fd < 0) return UE_WRITE;
  FILE* raw = fdopen(fd, "wb");
  if (!raw) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return UE_WRITE;
  }
  UniqueFile out(raw);
  char chunk[kCopyChunk];
  int32_t position = 0;
  for (;;) {
    int32_t n = upk_read_entry(archive, entry, position, chunk, kCopyChunk);
    if (n < 0) return UE_READ;
    if (n == 0) break;
    if (fwrite(chunk, 1, static_cast<size_t>(n), raw) != static_cast<size_t>(n)) return UE_WRITE;
    position += n;
  }
  // A read of 0 before the entry's end means the archive file is cut short.
  if (static_cast<uint32_t>(position) != entry->length) return UE_ARCHIVE_FORMAT;
  return fclose(out.release()) == 0 ? UE_OK : UE_WRITE;
}

int upk_extract_all(const char* path) {
  int rv = UE_OK;
  UpkArchive* archive = upk_open(path, &rv);
  if (!archive) return rv;
  rv = upk_for_each_entry(archive, upk_test_callback, nullptr);
  upk_close(archive);
  return rv;
}
