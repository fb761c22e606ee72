#include "archive/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "archive/xz_decoder.h"
#include "common/result.h"

PackageReader gPackage;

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
bool WriteAll(FILE* stream, const uint8_t* out, size_t count) {
  return fwrite(out, 1, count, stream) == count;
}

}  // namespace

int PackageReader::Open(const char* path) {
  if (archive) Close();
  if (!EnsureBuffer(&inputBuffer, &inputBufferSize)) return UE_ARCHIVE_MEMORY;
  if (!EnsureBuffer(&outputBuffer, &outputBufferSize)) return UE_ARCHIVE_MEMORY;
  archive = upk_open(path);
  if (!archive) return UE_READ;
  return UE_OK;
}

void PackageReader::Close() {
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
  int fd = creat(destination, static_cast<mode_t>(entry->mode & 0777));
  if (fd < 0) return UE_WRITE;
  FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    return UE_WRITE;
  }
  int rv = ExtractEntry(entry, stream);
  // The last partial buffer may still sit in the stream; losing it must not pass as success.
  if (fclose(stream) != 0 && rv == UE_OK) rv = UE_EXTRACT_WRITE;
  return rv;
}

int PackageReader::ExtractToStream(const char* name, FILE* stream) {
  if (!archive) return UE_READ;
  const UpkEntry* entry = upk_find_entry(archive, name);
  if (!entry) return UE_READ;
  return ExtractEntry(entry, stream);
}

int PackageReader::ExtractEntry(const UpkEntry* entry, FILE* stream) {
  if (!archive || !inputBuffer || !outputBuffer) return UE_READ;
  XzDecoder* decoder = xz_decoder_create(kPackageDictLimit);
  if (!decoder) return UE_XZ_DECODE;

  XzBuffer b = {inputBuffer, 0, 0, outputBuffer, 0, outputBufferSize};
  // Counted as signed 32-bit like the reading library's positions: an entry of 2 GiB or more
  // has a negative length, is never read, and fails in the decoder for lack of input.
  const int32_t length = static_cast<int32_t>(entry->length);
  const int32_t chunk = inputBufferSize > INT32_MAX ? INT32_MAX
                                                     : static_cast<int32_t>(inputBufferSize);
  int32_t consumed = 0;
  int rv;
  for (;;) {
    if (length == 0) {
      rv = UE_EMPTY_ENTRY;
      break;
    }
    if (consumed < length && b.in_pos == b.in_size) {
      int32_t got = upk_read_entry(archive, entry, consumed, inputBuffer, chunk);
      if (got <= 0) {
        rv = UE_READ;
        break;
      }
      b.in_pos = 0;
      b.in_size = static_cast<size_t>(got);
      consumed += got;  // the library never returns more than length - consumed
    }

    XzResult result = xz_decoder_run(decoder, &b);

    if (b.out_pos == outputBufferSize) {
      if (!WriteAll(stream, outputBuffer, b.out_pos)) {
        rv = UE_EXTRACT_WRITE;
        break;
      }
      b.out_pos = 0;
    }
    if (result == kXzOk) continue;
    if (result == kXzStreamEnd) {
      rv = WriteAll(stream, outputBuffer, b.out_pos) ? UE_OK : UE_EXTRACT_WRITE;
      break;
    }
    rv = UE_XZ_DECODE;
    break;
  }
  xz_decoder_destroy(decoder);
  return rv;
}
