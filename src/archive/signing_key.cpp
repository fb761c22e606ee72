/*
 * Makes, stores and loads Ed25519 signing keys in minisign's file format, using libsodium. A key
 * is one base64 line whose decoded bytes have a fixed layout, with a comment line above it.
 * Reading goes from ReadKeyFd through ForEachLine and DecodeLine to a byte array that is checked
 * before the key is accepted; writing builds the same array and passes it through EncodeLine to
 * FinishFile. Secret keys add a checksum and, with a password, an XOR over the key part. libsodium
 * must be initialised first, which the functions that parse, generate or write keys do through
 * signing_init.
 */
#include "archive/signing_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/upk.h"
#include "common/raii.h"
#include "common/sys.h"
#include "common/result.h"

namespace {

constexpr unsigned char kAlgorithm[2] = {'E', 'd'};
constexpr unsigned char kKdfScrypt[2] = {'S', 'c'};
constexpr unsigned char kKdfNone[2] = {0, 0};
constexpr unsigned char kChecksumBlake2b[2] = {'B', '2'};
constexpr char kUntrustedComment[] = "untrusted comment:";

constexpr size_t kPublicKeyFileBytes = 2 + kKeyIdSize + kPublicKeyBytes;  // 42
constexpr size_t kSaltBytes = 32;
constexpr size_t kChecksumBytes = 32;
// The part of a secret key file that a password protects: key id, secret key, checksum.
constexpr size_t kProtectedBytes = kKeyIdSize + kSecretKeyBytes + kChecksumBytes;  // 104
constexpr size_t kSecretKeyFileBytes = 6 + kSaltBytes + 8 + 8 + kProtectedBytes;   // 158
// Offsets in the decoded secret key: 6 bytes of tags, the salt at 6 to 37, the two scrypt limits
// at 38 and 46, then the protected bytes at 54 to 157. Reader and writer share them, so changing
// one makes existing key files unreadable.
constexpr size_t kSaltAt = 6, kOpsAt = 38, kMemAt = 46, kProtectedAt = 54;

// What minisign writes; a file may ask for up to four times as much, no more, so that a damaged
// or hostile file cannot make the tool allocate without bound.
constexpr uint64_t kOpsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr uint64_t kMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

// Shifting fixes the byte order in the file whatever the machine's own is: 0x0102 is stored as 02
// 01 and six zero bytes.
void PutLe64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLe64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Decodes one line of standard base64 (with padding) into exactly `size` bytes.
bool DecodeLine(const char* line, size_t length, unsigned char* out, size_t size) {
  size_t got = 0;
  const char* end = nullptr;
  if (length == 0 || length > 4 * size) return false;
  if (sodium_base642bin(out, size, line, length, nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, libsodium stops at the first character it cannot use without reporting
  // an error, so text after the base64 is caught by comparing end. The test of got refuses input
  // that is too short.
  return got == size && end == line + length;
}

std::string EncodeLine(const unsigned char* bin, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bin, size, sodium_base64_VARIANT_ORIGINAL);
  // The macro's length includes a terminating zero, which must not end up in the file: 42 bytes
  // give 56 characters, and the buffer has 57.
  out.resize(strlen(out.c_str()));
  return out;
}

// Reads the whole file into *text (at most kMaxKeyFileSize bytes).
int ReadKeyFd(int fd, std::string* text) {
  // The buffer is one byte larger than the limit, so a file of exactly kMaxKeyFileSize bytes
  // passes while a longer one fills the extra byte and is refused below.
  text->assign(kMaxKeyFileSize + 1, '\0');
  size_t used = 0;
  int rv = UE_OK;
  while (used < text->size()) {
    ssize_t n = sys_read(fd, text->data() + used, text->size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rv = UE_READ;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (rv == UE_OK && used > kMaxKeyFileSize) rv = UE_KEY_MALFORMED;
  text->resize(used);
  return rv;
}

int ReadKeyFile(const char* path, std::string* text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UE_READ;
  int rv = ReadKeyFd(fd, text);
  // close may change errno, and callers should still see the reason the read failed.
  int saved = errno;
  close(fd);
  errno = saved;
  return rv;
}

// Splits `text` into lines without their CR or LF and without blanks at either end, and calls
// `visit(line, length)` for each; stops at the first false.
template <typename Visit>
bool ForEachLine(const char* text, size_t size, Visit visit) {
  // Works by size and needs no terminating zero. Empty lines are visited too, so each visitor
  // decides what a blank line means; a last line without a line end is visited as well.
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && text[end] != '\n' && text[end] != '\r') ++end;
    size_t first = at, last = end;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    if (!visit(text + first, last - first)) return false;
    // CR LF counts as one line end; otherwise the LF would produce an extra empty line, and
    // read_secret_key_file, which counts lines, would take that for the key. At the end of the
    // text this steps one past size, which ends the loop.
    at = end + (end + 1 < size && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
  }
  return true;
}

bool IsComment(const char* line, size_t length) {
  return length >= sizeof(kUntrustedComment) - 1 &&
         memcmp(line, kUntrustedComment, sizeof(kUntrustedComment) - 1) == 0;
}

// Covers the algorithm tag, key id and secret key, but not the salt or the limits, so the sum does
// not depend on the password. The scratch copy holds the secret key and is wiped.
void Checksum(const SigningSecretKey* key, unsigned char out[kChecksumBytes]) {
  unsigned char data[2 + kKeyIdSize + kSecretKeyBytes];
  memcpy(data, kAlgorithm, 2);
  memcpy(data + 2, key->id, kKeyIdSize);
  memcpy(data + 2 + kKeyIdSize, key->key, kSecretKeyBytes);
  crypto_generichash(out, kChecksumBytes, data, sizeof(data), nullptr, 0);
  sodium_memzero(data, sizeof(data));
}

// XORs the protected part of a secret key file with scrypt(password, salt).
bool ApplyPassword(unsigned char* file, const char* password) {
  // The same call encrypts and decrypts, as a second XOR with the same stream undoes the first.
  // Salt and limits are taken from the file bytes and must be in place beforehand. True does not
  // mean the password was right: a wrong one yields garbage that the checksum has to reveal.
  unsigned char stream[kProtectedBytes];
  uint64_t ops = GetLe64(file + kOpsAt);
  uint64_t mem = GetLe64(file + kMemAt);
  if (ops > 4 * kOpsLimit || mem > 4 * kMemLimit) return false;
  if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof(stream), password, strlen(password),
                                         file + kSaltAt, ops, static_cast<size_t>(mem)) != 0)
    return false;
  for (size_t i = 0; i < kProtectedBytes; ++i) file[kProtectedAt + i] ^= stream[i];
  sodium_memzero(stream, sizeof(stream));
  return true;
}

// Writes `text` to the open descriptor, makes it durable and closes it; false (descriptor
// closed, errno kept) on any failure.
bool FinishFile(int fd, const std::string& text) {
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // An earlier write or fsync error is restored after close; if close alone fails, its own errno
  // is left standing.
  int saved = errno;
  if (close(fd) != 0 && ok) return false;
  errno = saved;
  return ok;
}

}  // namespace

// sodium_init returns 1 when it has already run, so repeated calls succeed.
bool signing_init() { return sodium_init() >= 0; }

void format_key_id(const unsigned char id[kKeyIdSize], char out[kKeyIdTextSize]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < kKeyIdSize; ++i) {
    // Bytes are printed last to first, as minisign shows the id as a little-endian number: 01 02
    // up to 08 gives 0807060504030201.
    unsigned char b = id[kKeyIdSize - 1 - i];
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  out[2 * kKeyIdSize] = '\0';
}

// One bad line fails the whole list, and count goes back to 0 even if keys already holds entries.
// Blank and comment lines may stand anywhere.
int parse_public_keys(const char* text, size_t size, SigningPublicKey* keys, size_t max,
                      size_t* count) {
  *count = 0;
  if (!signing_init()) return UE_KEY_CRYPTO;
  bool ok = ForEachLine(text, size, [&](const char* line, size_t length) {
    if (length == 0 || IsComment(line, length)) return true;
    unsigned char bin[kPublicKeyFileBytes];
    // The room check comes before anything is stored. With max 2, a third key makes the call fail
    // instead of being dropped silently.
    if (*count >= max || !DecodeLine(line, length, bin, sizeof(bin)) ||
        memcmp(bin, kAlgorithm, 2) != 0)
      return false;
    memcpy(keys[*count].id, bin + 2, kKeyIdSize);
    memcpy(keys[*count].key, bin + 2 + kKeyIdSize, kPublicKeyBytes);
    ++*count;
    return true;
  });
  if (!ok || *count == 0) {
    *count = 0;
    return UE_KEY_MALFORMED;
  }
  return UE_OK;
}

int read_public_keys(const char* path, SigningPublicKey* keys, size_t max, size_t* count) {
  *count = 0;
  std::string text;
  int rv = ReadKeyFile(path, &text);
  if (rv != UE_OK) return rv;
  return parse_public_keys(text.data(), text.size(), keys, max, count);
}

// Reads from the descriptor's current position and leaves it open.
int read_public_keys_fd(int fd, SigningPublicKey* keys, size_t max, size_t* count) {
  *count = 0;
  std::string text;
  int rv = ReadKeyFd(fd, &text);
  if (rv != UE_OK) return rv;
  return parse_public_keys(text.data(), text.size(), keys, max, count);
}

int generate_signing_key(SigningSecretKey* key) {
  if (!signing_init()) return UE_KEY_CRYPTO;
  unsigned char pk[kPublicKeyBytes];
  if (crypto_sign_keypair(pk, key->key) != 0) return UE_KEY_CRYPTO;
  // The id is random and not derived from the key, so it has to be stored with both halves for
  // them to be matched. The public key in pk can be dropped, since public_key_of gets it from the
  // secret key.
  randombytes_buf(key->id, kKeyIdSize);
  return UE_OK;
}

void public_key_of(const SigningSecretKey* key, SigningPublicKey* out) {
  memcpy(out->id, key->id, kKeyIdSize);
  // libsodium's secret key is the seed followed by the public key.
  memcpy(out->key, key->key + (kSecretKeyBytes - kPublicKeyBytes), kPublicKeyBytes);
}

int write_public_key_file(const char* path, const SigningPublicKey* key) {
  if (!signing_init()) return UE_KEY_CRYPTO;
  unsigned char bin[kPublicKeyFileBytes];
  memcpy(bin, kAlgorithm, 2);
  memcpy(bin + 2, key->id, kKeyIdSize);
  memcpy(bin + 2 + kKeyIdSize, key->key, kPublicKeyBytes);
  char id[kKeyIdTextSize];
  format_key_id(key->id, id);
  std::string text = std::string(kUntrustedComment) + " minisign public key " + id + "\n" +
                     EncodeLine(bin, sizeof(bin)) + "\n";
  // An existing file is overwritten in place. Unlike a secret key, this content can be produced
  // again with public_key_of.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return UE_WRITE;
  return FinishFile(fd, text) ? UE_OK : UE_WRITE;
}

int write_secret_key_file(const char* path, const SigningSecretKey* key, const char* password,
                          bool overwrite, const KdfCost* cost) {
  if (!signing_init()) return UE_KEY_CRYPTO;
  // Without a password the salt and both limits keep these zeros.
  unsigned char file[kSecretKeyFileBytes] = {};
  memcpy(file, kAlgorithm, 2);
  memcpy(file + 2, password ? kKdfScrypt : kKdfNone, 2);
  memcpy(file + 4, kChecksumBlake2b, 2);
  memcpy(file + kProtectedAt, key->id, kKeyIdSize);
  memcpy(file + kProtectedAt + kKeyIdSize, key->key, kSecretKeyBytes);
  // The checksum lies inside the protected part, so it must be written before ApplyPassword runs
  // over it.
  Checksum(key, file + kProtectedAt + kKeyIdSize + kSecretKeyBytes);
  if (password) {
    randombytes_buf(file + kSaltAt, kSaltBytes);
    // ApplyPassword reads these fields back from the array and applies the reader's ceiling, so a
    // cost above four times the default fails here and never yields a file that could not be
    // opened again.
    PutLe64(file + kOpsAt, cost ? cost->opslimit : kOpsLimit);
    PutLe64(file + kMemAt, cost ? cost->memlimit : kMemLimit);
    if (!ApplyPassword(file, password)) {
      sodium_memzero(file, sizeof(file));
      return UE_KEY_CRYPTO;
    }
  }
  std::string text = std::string(kUntrustedComment) +
                     (password ? " minisign encrypted secret key\n" : " minisign secret key\n") +
                     EncodeLine(file, sizeof(file)) + "\n";
  sodium_memzero(file, sizeof(file));

  int rv = UE_OK;
  if (!overwrite) {
    // O_EXCL: an existing key, or a link planted in its place, is never written through.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      rv = errno == EEXIST ? UE_KEY_EXISTS : UE_WRITE;
    } else if (fchmod(fd, 0600) != 0 || !FinishFile(fd, text)) {
      // fchmod: the umask must not leave the key readable to others, nor make it unreadable.
      int saved = errno;
      // Reached only after O_EXCL has created the file, so this removes the half-written new file
      // and never an older key.
      unlink(path);
      errno = saved;
      rv = UE_WRITE;
    }
  } else {
    // The temporary file sits beside the target, because rename replaces a file atomically only
    // within one file system. Until then the old key stays intact, so a failed write does not lose
    // it.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
      rv = UE_WRITE;
    } else if (!FinishFile(fd, text) || rename(temp.c_str(), path) != 0) {
      int saved = errno;
      unlink(temp.c_str());
      errno = saved;
      rv = UE_WRITE;
    }
  }
  sodium_memzero(text.data(), text.size());
  return rv;
}

int read_secret_key_file(const char* path, const char* password, SigningSecretKey* key) {
  if (!signing_init()) return UE_KEY_CRYPTO;
  std::string text;
  int rv = ReadKeyFile(path, &text);
  unsigned char file[kSecretKeyFileBytes];
  // The first line is the comment, the second the key; nothing but blank lines may follow.
  int line = 0;
  if (rv == UE_OK) {
    // Starts as malformed, so a file that ends after its comment line is refused; a decoded second
    // line turns it into UE_OK, and further text turns it back.
    rv = UE_KEY_MALFORMED;
    ForEachLine(text.data(), text.size(), [&](const char* s, size_t length) {
      ++line;
      if (line == 1) return IsComment(s, length);
      if (line == 2) {
        if (!DecodeLine(s, length, file, sizeof(file))) return false;
        rv = UE_OK;
        return true;
      }
      if (length == 0) return true;
      rv = UE_KEY_MALFORMED;
      return false;
    });
  }
  sodium_memzero(text.data(), text.size());
  if (rv != UE_OK) {
    sodium_memzero(file, sizeof(file));
    return rv;
  }

  // The tags are checked before the password is used, so an unknown format is not reported as a
  // password problem. A password given for an unprotected key is ignored.
  const bool isProtected = memcmp(file + 2, kKdfScrypt, 2) == 0;
  if (memcmp(file, kAlgorithm, 2) != 0 || memcmp(file + 4, kChecksumBlake2b, 2) != 0 ||
      (!isProtected && memcmp(file + 2, kKdfNone, 2) != 0)) {
    rv = UE_KEY_MALFORMED;
  } else if (isProtected && !password) {
    rv = UE_KEY_NEEDS_PASSWORD;
  } else if (isProtected && !ApplyPassword(file, password)) {
    rv = UE_KEY_CRYPTO;
  }
  if (rv == UE_OK) {
    // The caller's key is filled before it has been verified, because Checksum works on that
    // struct; a failure below wipes it again.
    memcpy(key->id, file + kProtectedAt, kKeyIdSize);
    memcpy(key->key, file + kProtectedAt + kKeyIdSize, kSecretKeyBytes);
    const unsigned char* stored = file + kProtectedAt + kKeyIdSize + kSecretKeyBytes;
    unsigned char sum[kChecksumBytes];
    Checksum(key, sum);
    // minisign leaves the checksum of an unprotected key zero.
    bool sumOk = sodium_memcmp(sum, stored, kChecksumBytes) == 0 ||
                 (!isProtected && sodium_is_zero(stored, kChecksumBytes));
    sodium_memzero(sum, sizeof(sum));
    // Whatever the checksum says, the key's public half must be the one its seed gives.
    unsigned char pk[kPublicKeyBytes], derived[kSecretKeyBytes];
    // The first 32 bytes of the secret key are the seed. Deriving the pair again and comparing all
    // 64 bytes catches a public half that does not belong to it, which a zero checksum would let
    // through.
    bool pairOk = crypto_sign_seed_keypair(pk, derived, key->key) == 0 &&
                  sodium_memcmp(derived, key->key, kSecretKeyBytes) == 0;
    sodium_memzero(derived, sizeof(derived));
    // A wrong password and damaged protected bytes look the same here, and both are reported as a
    // wrong password.
    if (!sumOk) {
      rv = isProtected ? UE_KEY_WRONG_PASSWORD : UE_KEY_MALFORMED;
    } else if (!pairOk) {
      rv = UE_KEY_MALFORMED;
    }
    if (rv != UE_OK) wipe_secret_key(key);
  }
  sodium_memzero(file, sizeof(file));
  return rv;
}

// Clears the id as well as the key. sodium_memzero is used because a compiler may drop a plain
// memset on memory that is not read again.
void wipe_secret_key(SigningSecretKey* key) { sodium_memzero(key, sizeof(*key)); }
