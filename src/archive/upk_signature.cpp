/*
 * Reads, checks and rewrites the signature records at the front of an archive.
 * upk_read_signature_section turns the header into an UpkSignatureSection, and the digest and
 * export functions rely on its bounds, so it has to return UE_OK before they are called. Both of
 * those feed from ForEachCoveredChunk, which keeps the exported bytes and the hashed bytes
 * identical. Checking computes one digest and tries it against the records whose key id matches a
 * supplied key. Signing builds a new file with empty record slots, digests that file, fills the
 * slots and renames it into place.
 */
#include "archive/upk_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/raii.h"
#include "common/sys.h"
#include "common/result.h"

namespace {

constexpr unsigned char kPrehashed[2] = {'E', 'D'};
// Magic 4, index offset 4, total size 8 and record count 4 bytes put the first record at byte 20.
constexpr uint64_t kRecordsAt = 20;
constexpr size_t kChunk = 1 << 20;
constexpr size_t kIndexEntryFixed = 12;  // data offset, data length, mode

// Reads exactly `size` bytes at `offset`; false on a read error or an early end of file.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = sys_pread(fd, p, size, static_cast<off_t>(offset));
    // An interrupted read has transferred nothing, so the same range is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // pread leaves errno alone at end of file, so a value is set here for callers that report
      // UE_READ with errno.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The high word comes first, and it is widened before the shift because shifting a 32-bit value by
// 32 is undefined. Words 1 and 2 give 4294967298.
uint64_t GetBe64(const unsigned char* p) {
  return (uint64_t{upk_get_be32(p)} << 32) | upk_get_be32(p + 4);
}

// The buffers come from new[], so they must be released with delete[], not free().
struct FreeDeleter {
  void operator()(unsigned char* p) const { delete[] p; }
};
using Buffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// Calls `sink(bytes, size)` for the signed content in order: the first 16 bytes, then the
// rest of the archive after the records, in chunks. UE_READ when a read fails (errno set),
// UE_MEMORY without a buffer, UE_WRITE when `sink` says no.
template <typename Sink>
int ForEachCoveredChunk(int fd, const UpkSignatureSection& section, Sink sink) {
  unsigned char head[kUpkCoveredHeader];
  if (!ReadAt(fd, head, sizeof(head), 0)) return UE_READ;
  if (!sink(head, sizeof(head))) return UE_WRITE;
  // Relies on end not exceeding total_size, which a successful upk_read_signature_section
  // guarantees; otherwise this unsigned subtraction would wrap.
  const uint64_t rest = section.total_size - section.end;
  // A small archive gets a buffer of its own size, and the extra byte keeps the request above zero
  // when nothing follows the records.
  Buffer buffer(new (std::nothrow) unsigned char[rest < kChunk ? rest + 1 : kChunk]);
  if (!buffer) return UE_MEMORY;
  (void)posix_fadvise(fd, static_cast<off_t>(section.end),
                      static_cast<off_t>(section.total_size - section.end),
                      POSIX_FADV_SEQUENTIAL);
  // With end 102 and total size 3000000, the sink receives two chunks of 1048576 bytes and a last
  // one of 902746.
  for (uint64_t at = section.end; at < section.total_size;) {
    size_t n = section.total_size - at < kChunk ? static_cast<size_t>(section.total_size - at)
                                                : kChunk;
    if (!ReadAt(fd, buffer.get(), n, at)) return UE_READ;
    if (!sink(buffer.get(), n)) return UE_WRITE;
    at += n;
  }
  return UE_OK;
}

}  // namespace

// Fields are filled in as they are checked, so after any result but UE_OK the section may be only
// partly set and must not be used.
int upk_read_signature_section(int fd, UpkSignatureSection* section) {
  memset(section, 0, sizeof(*section));
  struct stat st;
  if (fstat(fd, &st) != 0) return UE_READ;
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kRecordsAt))
    return UE_SIG_BAD_SECTION;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

  unsigned char head[kRecordsAt];
  if (!ReadAt(fd, head, sizeof(head), 0)) return UE_READ;
  if (memcmp(head, kUpkMagic, 4) != 0) return UE_SIG_BAD_SECTION;
  section->index_offset = upk_get_be32(head + 4);
  const uint64_t indexOffset = section->index_offset;
  // Holds the index length and the first field of the first entry, its data offset.
  unsigned char indexHead[8];
  if (indexOffset + sizeof(indexHead) > fileSize) return UE_SIG_BAD_SECTION;
  if (!ReadAt(fd, indexHead, sizeof(indexHead), indexOffset)) return UE_READ;
  const uint32_t firstData = upk_get_be32(indexHead + 4);
  // This test has to come before bytes 8 to 19 are interpreted: when entry data starts at byte 8,
  // they are not a total size and a count.
  if (firstData == 8) return UE_SIG_MISSING;  // the short header has no section

  section->total_size = GetBe64(head + 8);
  // Bytes beyond the total size would be read by nobody and covered by no signature, and the
  // index must end the archive, so that every byte a reader uses is covered.
  if (section->total_size != fileSize || indexOffset + 4 + upk_get_be32(indexHead) != fileSize)
    return UE_SIG_BAD_SECTION;

  section->count = upk_get_be32(head + 16);
  // Bounds the loop below, which writes into the fixed array section->records.
  if (section->count > kUpkMaxSignatures) return UE_SIG_BAD_SECTION;
  uint64_t at = kRecordsAt;
  for (uint32_t i = 0; i < section->count; ++i) {
    unsigned char fields[8];
    // The first comparison keeps the subtraction from wrapping, for instance when the index offset
    // is below 20.
    if (at > indexOffset || indexOffset - at < sizeof(fields)) return UE_SIG_BAD_SECTION;
    if (!ReadAt(fd, fields, sizeof(fields), at)) return UE_READ;
    UpkSignatureRecord& r = section->records[i];
    r.field = upk_get_be32(fields);
    r.length = upk_get_be32(fields + 4);
    r.payload = at + sizeof(fields);
    // The check above left room for the two fields, so payload is at most indexOffset and the
    // subtraction cannot wrap. A 74-byte record at 20 has its payload at 28 and moves `at` to 102.
    if (r.length > indexOffset - r.payload) return UE_SIG_BAD_SECTION;
    at = r.payload + r.length;
  }
  // With a count of zero this stays 20, directly after the header.
  section->end = at;
  // Entry data and the index start after the records (and the additional blocks).
  if (firstData < section->end || indexOffset < section->end) return UE_SIG_BAD_SECTION;
  return UE_OK;
}

// Looks only at the record's form and its first 10 bytes; the signature itself is not verified.
// `id` is left unwritten when the result is false.
bool upk_signature_key_id(int fd, const UpkSignatureRecord& record,
                          unsigned char id[kKeyIdSize]) {
  unsigned char head[2 + kKeyIdSize];
  if (record.field != kUpkSignatureField || record.length != kUpkSignatureLength ||
      !ReadAt(fd, head, sizeof(head), record.payload) || memcmp(head, kPrehashed, 2) != 0)
    return false;
  memcpy(id, head + 2, kKeyIdSize);
  return true;
}

int upk_signed_content_digest(int fd, const UpkSignatureSection& section,
                              unsigned char digest[kUpkDigestSize]) {
  if (!signing_init()) return UE_KEY_CRYPTO;
  crypto_generichash_state state;
  // Unkeyed hash: the null key of length 0 makes the digest depend on the content alone.
  crypto_generichash_init(&state, nullptr, 0, kUpkDigestSize);
  int rv = ForEachCoveredChunk(fd, section, [&](const unsigned char* p, size_t n) {
    // Hashing piece by piece gives the same digest as one pass, so the chunk size has no effect on
    // signatures.
    crypto_generichash_update(&state, p, n);
    return true;
  });
  if (rv != UE_OK) return rv;
  crypto_generichash_final(&state, digest, kUpkDigestSize);
  return UE_OK;
}

int upk_write_signed_content(int fd, const UpkSignatureSection& section, FILE* out) {
  int rv = ForEachCoveredChunk(fd, section, [&](const unsigned char* p, size_t n) {
    return fwrite(p, 1, n, out) == n;
  });
  // fwrite may only have filled the stdio buffer, so a full disk can first show up at this flush.
  // The stream stays open for the caller.
  if (rv == UE_OK && fflush(out) != 0) rv = UE_WRITE;
  return rv;
}

UpkSignatureCheck upk_check_signatures(int fd, const SigningPublicKey* keys, size_t count) {
  UpkSignatureCheck check = {UE_SIG_MISSING, {}};
  if (!signing_init()) {
    check.status = UE_KEY_CRYPTO;
    return check;
  }
  UpkSignatureSection section;
  int rv = upk_read_signature_section(fd, &section);
  if (rv != UE_OK) {
    check.status = rv;
    return check;
  }

  // How telling each failure is; the most telling one is reported.
  auto rank = [](int status) {
    switch (status) {
      case UE_SIG_MISMATCH: return 3;
      case UE_SIG_UNKNOWN_KEY: return 2;
      case UE_SIG_BAD_RECORD: return 1;
      default: return 0;
    }
  };
  auto note = [&](int status, const unsigned char* id) {
    // Only a strictly higher rank replaces the status, so the first of equal failures keeps its
    // key id. A malformed record followed by unknown keys A and B reports UE_SIG_UNKNOWN_KEY with
    // A's id.
    if (rank(status) <= rank(check.status)) return;
    check.status = status;
    if (id) memcpy(check.key_id, id, kKeyIdSize);
  };

  unsigned char digest[kUpkDigestSize];
  bool haveDigest = false;
  for (uint32_t i = 0; i < section.count; ++i) {
    const UpkSignatureRecord& record = section.records[i];
    if (record.field != kUpkSignatureField) continue;  // another kind of record
    unsigned char payload[kUpkSignatureLength];
    if (record.length != kUpkSignatureLength) {
      note(UE_SIG_BAD_RECORD, nullptr);
      continue;
    }
    if (!ReadAt(fd, payload, sizeof(payload), record.payload)) {
      check.status = UE_READ;
      return check;
    }
    if (memcmp(payload, kPrehashed, 2) != 0) {
      note(UE_SIG_BAD_RECORD, nullptr);
      continue;
    }
    const unsigned char* id = payload + 2;
    const unsigned char* signature = payload + 2 + kKeyIdSize;
    bool trusted = false;
    // The id only selects candidates. After a failed verification the loop goes on, so another key
    // with the same id still gets its turn.
    for (size_t k = 0; k < count; ++k) {
      if (memcmp(keys[k].id, id, kKeyIdSize) != 0) continue;
      trusted = true;
      // Hashing reads the whole covered content, so it waits for the first matching id and the
      // digest is reused for later records.
      if (!haveDigest) {
        if (upk_signed_content_digest(fd, section, digest) != 0) {
          check.status = UE_READ;
          return check;
        }
        haveDigest = true;
      }
      // The signed message is the 64-byte digest, not the archive bytes; libsodium returns 0 for a
      // valid signature.
      if (crypto_sign_verify_detached(signature, digest, kUpkDigestSize, keys[k].key) == 0) {
        check.status = UE_OK;
        memcpy(check.key_id, id, kKeyIdSize);
        return check;
      }
    }
    note(trusted ? UE_SIG_MISMATCH : UE_SIG_UNKNOWN_KEY, id);
  }
  return check;
}

int upk_sign_archive(const char* path, const SigningSecretKey* keys, size_t count) {
  if (count < 1 || count > kUpkMaxSignatures) return UE_ARCHIVE_ARGUMENT;
  if (!signing_init()) return UE_KEY_CRYPTO;
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return UE_READ;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } inCloser{in};

  UpkSignatureSection old;
  int rv = upk_read_signature_section(in, &old);
  if (rv == UE_SIG_MISSING) return UE_ARCHIVE_SHORT_HEADER;
  if (rv != UE_OK) return rv;
  struct stat st;
  if (fstat(in, &st) != 0) return UE_READ;

  // Everything after the records moves by the same distance; so do the absolute offsets.
  const uint64_t newEnd = kRecordsAt + count * uint64_t{kUpkSignatureRecordSize};
  // Negative when the new records take less space than the old ones. Going from one 82-byte record
  // to two moves the end from 102 to 184, a delta of 82; the reverse gives -82.
  const int64_t delta = static_cast<int64_t>(newEnd) - static_cast<int64_t>(old.end);
  const uint64_t newIndexOffset = old.index_offset + delta;
  const uint64_t newTotal = old.total_size + delta;
  if (newIndexOffset > UINT32_MAX) return UE_ARCHIVE_TOO_LARGE;

  const uint32_t indexLength = static_cast<uint32_t>(old.total_size - old.index_offset - 4);
  // The 4 extra bytes hold the index's own length field, which is written back unchanged because
  // moving offsets does not alter the index size.
  Buffer index(new (std::nothrow) unsigned char[indexLength + size_t{4}]);
  if (!index) return UE_MEMORY;
  if (!ReadAt(in, index.get(), indexLength + size_t{4}, old.index_offset)) return UE_READ;
  // Walk the index as the reader does, refusing data outside the area between the header and
  // the index: a signature must cover every byte an entry is read from.
  for (size_t cursor = 4; cursor < indexLength + size_t{4};) {
    unsigned char* e = index.get() + cursor;
    size_t room = indexLength + size_t{4} - cursor;
    const void* zero = room > kIndexEntryFixed + 1
                           ? memchr(e + kIndexEntryFixed, 0, room - kIndexEntryFixed)
                           : nullptr;
    uint32_t offset = upk_get_be32(e), length = upk_get_be32(e + 4);
    if (!zero || offset < old.end || offset > old.index_offset ||
        length > old.index_offset - offset)
      return UE_ARCHIVE_FORMAT;
    // Cannot overflow 32 bits: the offset is at most the old index offset, and that plus delta was
    // checked above.
    upk_put_be32(e, static_cast<uint32_t>(offset + delta));
    cursor = static_cast<const unsigned char*>(zero) - index.get() + 1;
  }

  // Staying in the same directory keeps the later rename within one file system, where it replaces
  // the target atomically.
  std::string temp = std::string(path) + ".XXXXXX";
  int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return UE_WRITE;
  // Removes the temporary file, keeping the errno of the failure for the caller.
  auto fail = [&](int code) {
    const int saved = errno;
    close(out);
    unlink(temp.c_str());
    errno = saved;
    return code;
  };

  // Header and empty slots, the untouched middle, then the index with its offsets moved.
  unsigned char head[kRecordsAt];
  memcpy(head, kUpkMagic, 4);
  upk_put_be32(head + 4, static_cast<uint32_t>(newIndexOffset));
  upk_put_be32(head + 8, static_cast<uint32_t>(newTotal >> 32));
  upk_put_be32(head + 12, static_cast<uint32_t>(newTotal));
  upk_put_be32(head + 16, static_cast<uint32_t>(count));
  if (!WriteAll(out, head, sizeof(head))) return fail(UE_WRITE);
  // The key id and signature bytes stay zero for now. Records lie outside the signed content, so
  // filling them later does not change the digest.
  unsigned char slot[kUpkSignatureRecordSize] = {};
  upk_put_be32(slot, kUpkSignatureField);
  upk_put_be32(slot + 4, kUpkSignatureLength);
  for (size_t i = 0; i < count; ++i)
    if (!WriteAll(out, slot, sizeof(slot))) return fail(UE_WRITE);
  {
    Buffer buffer(new (std::nothrow) unsigned char[kChunk]);
    if (!buffer) return fail(UE_MEMORY);
    // Copies everything between the old records and the index, including any additional blocks,
    // byte for byte.
    for (uint64_t at = old.end; at < old.index_offset;) {
      size_t n = old.index_offset - at < kChunk ? static_cast<size_t>(old.index_offset - at)
                                                : kChunk;
      if (!ReadAt(in, buffer.get(), n, at)) return fail(UE_READ);
      if (!WriteAll(out, buffer.get(), n)) return fail(UE_WRITE);
      at += n;
    }
  }
  if (!WriteAll(out, index.get(), indexLength + size_t{4})) return fail(UE_WRITE);

  // Every key signs the content of the file as written, read back through the checker's own
  // section reader, so what is signed is exactly what a check will digest.
  UpkSignatureSection fresh;
  unsigned char digest[kUpkDigestSize];
  if (upk_read_signature_section(out, &fresh) != UE_OK || fresh.end != newEnd)
    return fail(UE_ARCHIVE_FORMAT);
  if (int digested = upk_signed_content_digest(out, fresh, digest); digested != UE_OK)
    return fail(digested);
  for (size_t i = 0; i < count; ++i) {
    unsigned char payload[kUpkSignatureLength];
    memcpy(payload, kPrehashed, 2);
    memcpy(payload + 2, keys[i].id, kKeyIdSize);
    crypto_sign_detached(payload + 2 + kKeyIdSize, nullptr, digest, sizeof(digest), keys[i].key);
    // Writes at the slot's recorded position; a short write counts as a failure.
    if (pwrite(out, payload, sizeof(payload), static_cast<off_t>(fresh.records[i].payload)) !=
        static_cast<ssize_t>(sizeof(payload)))
      return fail(UE_WRITE);
  }
  // mkostemp creates the file with owner-only access, so the original permission bits are
  // restored. The fsync comes before the rename so that the new name does not point at data still
  // unwritten.
  if (fchmod(out, st.st_mode & 0777) != 0 || fsync(out) != 0) return fail(UE_WRITE);
  // `fail` is not used here because it would close the descriptor a second time.
  if (close(out) != 0 || rename(temp.c_str(), path) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return UE_WRITE;
  }
  return UE_OK;
}
