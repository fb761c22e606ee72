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

enum UpkSignatureStatus : int {
  kUpkSignatureValid = 0,  // a record verifies with a trusted key (key_id says which)
  kUpkNoSignature,         // the header has no signature record of field 1
  kUpkUnknownKey,          // the records are by keys not trusted (key_id: the first of them)
  kUpkBadSignature,        // a trusted key's record does not verify: the archive was altered
  kUpkMalformedRecord,     // a record of field 1 is not 74 bytes starting "ED"
  kUpkMalformedSection,    // not an archive with an extended header, more than 8 records, or
                           // records, index or total size that do not fit the file
  kUpkReadFailed,          // a read failed (errno tells why)
};

struct UpkSignatureCheck {
  int status;
  unsigned char key_id[kKeyIdSize];  // the signer, or the unknown key; zero otherwise
};

// The text the updater logs for a failed check: "no signature", "signed by an unknown key
// <id>", "signature does not match the archive", ...
const char* upk_signature_status_text(int status);

// Reads and checks the header of the archive open as `fd`: magic, total size equal to the
// file's size, an extended header (the first entry's data does not start at byte 8), at most 8
// records that end before the index, and an index that ends at the total size.
// kUpkSignatureValid (the section is sound), kUpkMalformedSection, kUpkNoSignature (short
// header: it cannot carry signatures) or kUpkReadFailed.
[[nodiscard]] int upk_read_signature_section(int fd, UpkSignatureSection* section);

// The key id of a record that has the signature form; false for any other record.
[[nodiscard]] bool upk_signature_key_id(int fd, const UpkSignatureRecord& record,
                                        unsigned char id[kKeyIdSize]);

// BLAKE2b-512 of the signed content. 0, or -1 when a read fails or the file ends early.
[[nodiscard]] int upk_signed_content_digest(int fd, const UpkSignatureSection& section,
                                            unsigned char digest[kUpkDigestSize]);

// Writes the signed content to `out`. 0, or -1 when a read or write fails.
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
// Returns 0, or -1 after an "ERROR: ..." line on standard error: the archive cannot be read,
// has the short header, a malformed section or index, entry data outside the data area, or
// the new file cannot be written.
[[nodiscard]] int upk_sign_archive(const char* path, const SigningSecretKey* keys, size_t count);
