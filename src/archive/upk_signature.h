// Signatures of update archives: the signature section of the header, the content that a
// signature covers, signing an archive with up to 8 keys, and checking one against the keys an
// installation trusts. Everything works on an open descriptor with positioned reads, so a
// check and the extraction that follows it read the same file.
//
// Signature record: u32 field 1, u32 length 74, then "ED", the key id (8 bytes) and the
// Ed25519 signature (64 bytes) of the BLAKE2b-512 digest of the signed content: the same bytes
// as the first base64 line of a minisign signature of that content.
// Signed content: the archive's bytes 0 to 15 (magic, index offset, total size), then every
// byte from the end of the last signature record to the total size. The signature count and
// the records are left out, so all slots can be laid out before any key signs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/signing_key.h"
#include "archive/upk.h"

constexpr uint32_t kUpkSignatureField = 1;
constexpr uint32_t kUpkSignatureLength = 74;  // "ED", key id, Ed25519 signature
constexpr uint32_t kUpkSignatureRecordSize = 8 + kUpkSignatureLength;
constexpr uint64_t kUpkCoveredHeader = 16;      // magic, index offset, total size
constexpr size_t kUpkDigestSize = 64;           // BLAKE2b-512

struct UpkSignatureRecord {
  uint32_t field;
  uint32_t length;
  uint64_t payload;  // position of the record's bytes after its two fields
};

// The header fields that locate what a signature covers.
struct UpkSignatureSection {
  uint32_t index_offset;
  uint64_t total_size;
  uint32_t count;
  UpkSignatureRecord records[kUpkMaxSignatures];
  uint64_t end;  // first byte after the last record: where the covered rest begins
};

// Result codes of a check: UE_OK (a record verifies with a trusted key), UE_SIG_MISSING (no
// record of field 1), UE_SIG_UNKNOWN_KEY (the records are by keys not trusted),
// UE_SIG_MISMATCH (a trusted key's record does not verify: the archive was altered),
// UE_SIG_BAD_RECORD (a record of field 1 is not 74 bytes starting "ED"), UE_SIG_BAD_SECTION
// (not an archive with an extended header, more than 8 records, or records, index or total
// size that do not fit the file), UE_READ (a read failed; errno tells why) and UE_KEY_CRYPTO
// (libsodium cannot start).
struct UpkSignatureCheck {
  int status;                        // a result code
  unsigned char key_id[kKeyIdSize];  // the signer, the unknown key or the mismatching one
};

// Reads and checks the header of the archive open as `fd`: magic, total size equal to the
// file's size, an extended header (the first entry's data does not start at byte 8), at most 8
// records that end before the index, and an index that ends at the total size.
// UE_OK (the section is sound), UE_SIG_BAD_SECTION, UE_SIG_MISSING (short header: it cannot
// carry signatures) or UE_READ.
[[nodiscard]] int upk_read_signature_section(int fd, UpkSignatureSection* section);

// The key id of a record that has the signature form; false for any other record.
[[nodiscard]] bool upk_signature_key_id(int fd, const UpkSignatureRecord& record,
                                        unsigned char id[kKeyIdSize]);

// BLAKE2b-512 of the signed content. UE_OK, UE_READ when a read fails or the file ends early,
// UE_MEMORY, or UE_KEY_CRYPTO.
[[nodiscard]] int upk_signed_content_digest(int fd, const UpkSignatureSection& section,
                                            unsigned char digest[kUpkDigestSize]);

// Writes the signed content to `out`. UE_OK, UE_READ, UE_WRITE or UE_MEMORY.
[[nodiscard]] int upk_write_signed_content(int fd, const UpkSignatureSection& section,
                                           FILE* out);

// Checks the archive open as `fd` against `count` trusted keys: valid as soon as one record
// verifies with one of them. Otherwise the most telling failure: a bad signature by a trusted
// key, then an unknown key, then a malformed record, then no signature at all. The whole
// archive is read once, only when a record names a trusted key.
[[nodiscard]] UpkSignatureCheck upk_check_signatures(int fd, const SigningPublicKey* keys,
                                                     size_t count);

// Signs the archive at `path` with `count` keys (1 to 8), replacing any signatures it has:
// the records are laid out first, everything after them moves by the same distance (index
// offset, total size and every entry's data offset follow), then each key signs the same
// content. The new archive is written to a temporary file in the same directory and renamed
// over `path`, keeping its permission bits, so a failure leaves the original untouched.
// Returns UE_OK, or:
//   UE_READ                  the archive cannot be opened or read
//   UE_WRITE                 the temporary file cannot be created or written, or renamed
//                            over `path`
//   UE_ARCHIVE_SHORT_HEADER  the archive has the short header
//   UE_SIG_BAD_SECTION       its header or signature section is malformed
//   UE_ARCHIVE_FORMAT        its index is malformed or entry data lies outside the data area
//   UE_ARCHIVE_TOO_LARGE     the signed archive would outgrow 32-bit offsets
//   UE_ARCHIVE_ARGUMENT      not 1 to 8 keys
//   UE_MEMORY, UE_KEY_CRYPTO
[[nodiscard]] int upk_sign_archive(const char* path, const SigningSecretKey* keys, size_t count);
