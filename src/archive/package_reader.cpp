#include "archive/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "archive/extract_ahead.h"
#include "common/raii.h"
#include "common/result.h"
#include "common/sys.h"


namespace {

// Allocates *buffer at *size unless it exists; a failed attempt drops the size to the
// fallback for good and tries once more.
bool EnsureBuffer(uint8_t** buffer, size_t* size) {
  if (*buffer) return true;
  *buffer = static_cast<uint8_t*>(malloc(*size));
  if (*buffer) return true;
  *size = kExtractBufferFallback;
  *buffer = static_cast<uint8_t*>(malloc(*size));
  return *buffer != nullptr;
}

void FreeBuffer(uint8_t** buffer) {
  free(*buffer);
  *buffer = nullptr;
}

// Writes out[0..count) and tells whether the stream took all of it.
bool WriteToStream(FILE* stream, const uint8_t* out, size_t count) {
  return fwrite(out, 1, count, stream) == count;
}

// The sink of an extraction into a stream: the buffer stays the reader's.
bool SinkToStream(void* stream, uint8_t** out, size_t*, size_t count) {
  return WriteToStream(static_cast<FILE*>(stream), *out, count);
}

}  // namespace

int PackageReader::Open(const char* path, int* why) {
  if (!Prepare()) return UE_ARCHIVE_MEMORY;
  archive = upk_open(path, why);
  if (!archive) return UE_READ;
  return UE_OK;
}

int PackageReader::OpenDescriptor(int fd, int* why) {
  if (!Prepare()) {
    sys_close(fd);
    return UE_ARCHIVE_MEMORY;
  }
  FILE* stream = sys_fdopen(fd, "rb");
  if (!stream) {
    int err = errno;
    sys_close(fd);
    errno = err;
    if (why) *why = UE_READ;
    return UE_READ;
  }
  archive = upk_open_stream(stream, why);
  return archive ? UE_OK : UE_READ;
}

bool PackageReader::Prepare() {
  if (archive) Close();
  return EnsureBuffer(&inputBuffer, &inputBufferSize) &&
         EnsureBuffer(&outputBuffer, &outputBufferSize);
}

void PackageReader::Close() {
  StopAhead();
  if (archive) {
    upk_close(archive);
    archive = nullptr;
  }
  FreeBuffer(&inputBuffer);
  FreeBuffer(&outputBuffer);
}

int PackageReader::ExtractToFile(const char* name, const char* destination) {
  if (!archive) return UE_READ;
  const UpkEntry* entry = upk_find_entry(archive, name);
  if (!entry) return UE_READ;

  // Only permission bits: an archive must not be able to plant set-id files.
  int fd =
      sys_open(destination, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(entry->mode & 0777));
  return ExtractToDescriptor(entry, fd);
}

int PackageReader::ExtractToFileAt(const char* name, int dirFd, const char* leaf,
                                   bool exclusive) {
  if (!archive) return UE_READ;
  const UpkEntry* entry = upk_find_entry(archive, name);
  if (!entry) return UE_READ;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = sys_openat(dirFd, leaf, flags, static_cast<mode_t>(entry->mode & 0777));
  return ExtractToDescriptor(entry, fd);
}

bool PackageReader::IsArchive() {
  if (!archive) return false;
  // Any entry at all proves the index was read; the visitor stops at the first.
  return upk_for_each_entry(archive, [](UpkArchive*, const UpkEntry*, void*) { return 1; },
                            nullptr) == 1;
}

int PackageReader::ExtractToDescriptor(const UpkEntry* entry, int fd) {
  const long taken = ahead ? extract_ahead_take(ahead, entry, false) : -1;
  if (fd < 0) {
    if (taken >= 0) extract_ahead_drop(ahead, taken);
    return UE_WRITE;
  }
  if (taken >= 0) {
    // The chunks go out as they are decoded, while the threads decode the rest.
    size_t written = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    int got;
    while ((got = extract_ahead_read(ahead, taken, &data, &size)) > 0) {
      const bool ok = WriteAll(fd, data, size);
      extract_ahead_release(ahead, data);
      written += size;
      if (!ok) {
        extract_ahead_drop(ahead, taken);
        sys_close(fd);
        return UE_EXTRACT_WRITE;
      }
    }
    if (got == 0) {
      extractedAhead++;
      start_writeback(fd);
      return sys_close(fd) == 0 ? UE_OK : UE_EXTRACT_WRITE;
    }
    // Not decoded ahead after all: the file starts over, as if nothing had been written.
    if (written > 0 && (lseek(fd, 0, SEEK_SET) != 0 || sys_ftruncate(fd, 0) != 0)) {
      sys_close(fd);
      return UE_EXTRACT_WRITE;
    }
  }
  FILE* stream = sys_fdopen(fd, "wb");
  if (!stream) {
    sys_close(fd);
    return UE_WRITE;
  }
  int rv = ExtractEntry(entry, stream);
  // The last partial buffer may still sit in the stream; losing it must not pass as success.
  // A failed flush drops that buffer, so the close after it may well report nothing.
  const bool flushed = fflush(stream) == 0;
  if (flushed) start_writeback(fd);
  if ((fclose(stream) != 0 || !flushed) && rv == UE_OK) rv = UE_EXTRACT_WRITE;
  return rv;
}

int PackageReader::ExtractToStream(const char* name, FILE* stream) {
  if (!archive) return UE_READ;
  const UpkEntry* entry = upk_find_entry(archive, name);
  if (!entry) return UE_READ;
  // Whole: a stream cannot be started over, so nothing reaches it before the entry is known
  // to decode.
  const long taken = ahead ? extract_ahead_take(ahead, entry, true) : -1;
  if (taken < 0) return ExtractEntry(entry, stream);
  uint8_t* data = nullptr;
  size_t size = 0;
  int got;
  bool ok = true;
  while ((got = extract_ahead_read(ahead, taken, &data, &size)) > 0) {
    ok = ok && WriteToStream(stream, data, size);
    extract_ahead_release(ahead, data);
  }
  if (got < 0) return ExtractEntry(entry, stream);
  extractedAhead++;
  return ok ? UE_OK : UE_EXTRACT_WRITE;
}

void PackageReader::StartAhead(const char* const* names, size_t count) {
  StopAhead();
  int threads = aheadThreads < 0 ? extract_ahead_default_threads() : aheadThreads;
  if (!archive || threads == 0 || count == 0) return;
  // The lookups load the index here, before any thread reads the archive.
  const UpkEntry** entries = static_cast<const UpkEntry**>(calloc(count, sizeof(UpkEntry*)));
  if (!entries) return;
  for (size_t i = 0; i < count; ++i) entries[i] = names[i] ? upk_find_entry(archive, names[i]) : nullptr;
  ahead = extract_ahead_start(archive, entries, count, threads, aheadBudget, aheadChunk);
  free(entries);
}

void PackageReader::StopAhead() {
  extract_ahead_stop(ahead);
  ahead = nullptr;
}

int PackageReader::ExtractEntry(const UpkEntry* entry, FILE* stream) {
  if (!archive || !inputBuffer || !outputBuffer) return UE_READ;
  return decode_entry(archive, entry, nullptr, inputBuffer, inputBufferSize, outputBuffer,
                      outputBufferSize, {SinkToStream, stream});
}
