// Ed25519 signing keys in minisign's file formats: the public keys an installation trusts and
// the secret key a publisher signs with, optionally protected by a password through scrypt.
// All cryptography is libsodium's; secret material is wiped as soon as it is no longer needed.
//
// Public key file: "untrusted comment: ..." and one base64 line of "Ed", the key id (8 bytes)
// and the Ed25519 public key (32 bytes).
// Secret key file: "untrusted comment: ..." and one base64 line of 158 bytes:
//   0 "Ed"   2 KDF "Sc" (scrypt) or two zero bytes (unprotected)   4 checksum kind "B2"
//   6 salt (32)   38 scrypt opslimit (u64 little-endian)   46 scrypt memlimit (u64 LE)
//   54 key id (8), 62 secret key (64: seed and public key), 126 checksum (32)
// The last 104 bytes are XORed with scrypt(password, salt) when protected. The checksum is
// BLAKE2b-256 of "Ed" || key id || secret key (an unprotected file may leave it zero).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"  // the codes every function here returns

constexpr size_t kKeyIdSize = 8;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSecretKeyBytes = 64;
constexpr size_t kKeyIdTextSize = 17;  // 16 hex digits and a NUL
// A trusted-keys file holds at most this many keys and this many bytes.
constexpr size_t kMaxTrustedKeys = 64;
constexpr size_t kMaxKeyFileSize = 65536;

struct SigningPublicKey {
  unsigned char id[kKeyIdSize];
  unsigned char key[kPublicKeyBytes];
};

// Wipe with wipe_secret_key when done.
struct SigningSecretKey {
  unsigned char id[kKeyIdSize];
  unsigned char key[kSecretKeyBytes];
};

// Every function that can fail returns a result code (common/result.h): UE_OK; UE_READ when a
// file cannot be opened or read and UE_WRITE when one cannot be created or written (errno
// tells why); UE_KEY_CRYPTO when libsodium cannot start or scrypt fails; and the UE_KEY_*
// codes named below.

// Starts libsodium; false when it cannot start. Every function below calls it.
[[nodiscard]] bool signing_init();

// The key id as minisign shows it: 16 upper-case hex digits of the little-endian number.
void format_key_id(const unsigned char id[kKeyIdSize], char out[kKeyIdTextSize]);

// Public keys from text: lines starting with "untrusted comment:" and blank lines are
// skipped; every other line must be the base64 of an "Ed" public key. Stores at most `max`
// keys and their number in *count. UE_KEY_MALFORMED when a line is anything else, when there
// is no key at all or more than `max`.
[[nodiscard]] int parse_public_keys(const char* text, size_t size, SigningPublicKey* keys,
                                    size_t max, size_t* count);

// parse_public_keys over the file at `path` (at most kMaxKeyFileSize bytes, else malformed).
[[nodiscard]] int read_public_keys(const char* path, SigningPublicKey* keys, size_t max,
                                   size_t* count);
// The same over what remains to be read from the open descriptor `fd` (left open).
[[nodiscard]] int read_public_keys_fd(int fd, SigningPublicKey* keys, size_t max, size_t* count);

// A new key pair with a random key id.
[[nodiscard]] int generate_signing_key(SigningSecretKey* key);

void public_key_of(const SigningSecretKey* key, SigningPublicKey* out);

// Writes the public key file at `path` (created or replaced, mode 0644 less the umask).
[[nodiscard]] int write_public_key_file(const char* path, const SigningPublicKey* key);

// The cost of scrypt for a protected key: minisign's (opslimit 2^25, memlimit 1 GiB) unless
// given. A reader takes the cost from the file, up to four times minisign's.
struct KdfCost {
  uint64_t opslimit;
  uint64_t memlimit;
};

// Writes the secret key file at `path` with mode 0600, protected by `password` (null: not
// protected) at `cost` (null: minisign's). Without `overwrite` an existing file is never
// touched (UE_KEY_EXISTS); with it, the new file replaces the old one by a rename, so a
// failure keeps the old one.
[[nodiscard]] int write_secret_key_file(const char* path, const SigningSecretKey* key,
                                        const char* password, bool overwrite,
                                        const KdfCost* cost = nullptr);

// Reads the secret key file at `path`. A protected key needs `password`
// (UE_KEY_NEEDS_PASSWORD when it is null); UE_KEY_WRONG_PASSWORD when the checksum does not
// match, UE_KEY_MALFORMED when the file is not a secret Ed25519 key or its halves do not belong
// together. Whatever happens, no secret stays behind in memory except in *key on success.
[[nodiscard]] int read_secret_key_file(const char* path, const char* password,
                                       SigningSecretKey* key);

void wipe_secret_key(SigningSecretKey* key);
