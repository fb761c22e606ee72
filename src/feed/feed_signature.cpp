// The feed's detached signature file, four lines:
//   untrusted comment: <text>
//   base64("ED" || key id (8) || Ed25519 signature (64) of BLAKE2b-512(file))
//   trusted comment: <text>
//   base64(Ed25519 signature (64) of (the signature above || the trusted comment text))
// The second signature binds the trusted comment to the first. Only the prehashed kind "ED" is
// accepted; the legacy "Ed", which signs the file itself, is refused.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "feed/feed.h"

namespace {

// Writes and checks the detached signature of a feed's text, and encodes public keys for the
// feed's list of next keys. Signing hashes the text, signs the hash, then signs that signature
// joined to the trusted comment. Verifying parses the four lines into a Minisig, rebuilds the same
// two messages and wants both signatures to hold under one key. Hash and GlobalMessage serve both
// directions, so the signed and the checked bytes are built alike.
constexpr char kUntrusted[] = "untrusted comment:";
constexpr char kTrusted[] = "trusted comment: ";
constexpr unsigned char kPrehashed[2] = {'E', 'D'};
// What a public key line starts with, and also the legacy signature kind refused here.
constexpr unsigned char kEd25519[2] = {'E', 'd'};
constexpr size_t kHashBytes = crypto_generichash_BYTES_MAX;  // 64
constexpr size_t kSigBytes = crypto_sign_BYTES;              // 64
constexpr size_t kSigLineBytes = 2 + kKeyIdSize + kSigBytes;  // 74

std::string Base64(const unsigned char* bin, size_t size) {
  // The encoded length counts the terminating NUL: 74 bytes need 100 characters and a buffer of
  // 101. The resize below cuts the NUL off again.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bin, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(strlen(out.c_str()));
  return out;
}

// Decodes one base64 line into exactly `size` bytes.
bool Unbase64(const std::string& line, unsigned char* out, size_t size) {
  size_t got = 0;
  const char* end = nullptr;
  // Base64 takes about 4 characters for 3 bytes, so 4 * size leaves ample room for a valid line
  // and turns away oversized ones before decoding.
  if (line.empty() || line.size() > 4 * size) return false;
  if (sodium_base642bin(out, size, line.data(), line.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success. Only comparing `end` with the end of the line catches trailing text, and `got`
  // catches a line that decodes too short.
  return got == size && end == line.data() + line.size();
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// The parts of a signature file.
struct Minisig {
  unsigned char algorithm[2];
  unsigned char keyId[kKeyIdSize];
  unsigned char signature[kSigBytes];
  std::string trustedComment;
  unsigned char globalSignature[kSigBytes];
};

// Splits the file into lines (LF or CRLF); four lines, then nothing but blank ones.
bool ParseMinisig(const char* text, size_t size, Minisig* out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < size) {
    const char* nl = static_cast<const char*>(memchr(text + at, '\n', size - at));
    size_t end = nl ? static_cast<size_t>(nl - text) : size;
    std::string line(text + at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // For a last line without a newline this lands one past `size`, which ends the loop.
    at = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !StartsWith(lines[0], kUntrusted) || !StartsWith(lines[2], kTrusted))
    return false;
  unsigned char bin[kSigLineBytes];
  // The global signature is decoded straight into `*out`, so after a failure `*out` may be partly
  // filled and must not be used.
  if (!Unbase64(lines[1], bin, sizeof(bin)) ||
      !Unbase64(lines[3], out->globalSignature, kSigBytes))
    return false;
  memcpy(out->algorithm, bin, 2);
  memcpy(out->keyId, bin + 2, kKeyIdSize);
  memcpy(out->signature, bin + 2 + kKeyIdSize, kSigBytes);
  // Only the prefix with its one space is cut. Whatever follows is kept byte for byte, because the
  // second signature covers exactly that text.
  out->trustedComment = lines[2].substr(strlen(kTrusted));
  return true;
}

void Hash(const char* text, size_t size, unsigned char hash[kHashBytes]) {
  crypto_generichash(hash, kHashBytes, reinterpret_cast<const unsigned char*>(text), size,
                     nullptr, 0);
}

std::vector<unsigned char> GlobalMessage(const unsigned char signature[kSigBytes],
                                         const std::string& trustedComment) {
  // Sized once and filled by copies: g++ 12 at -O2 misjudges the bounds of an insert here.
  std::vector<unsigned char> message(kSigBytes + trustedComment.size());
  memcpy(message.data(), signature, kSigBytes);
  if (!trustedComment.empty())
    memcpy(message.data() + kSigBytes, trustedComment.data(), trustedComment.size());
  return message;
}

}  // namespace

std::string feed_trusted_comment(time_t now, const std::string& fileName, uint64_t serial) {
  return "timestamp:" + std::to_string(static_cast<long long>(now)) + "\tfile:" + fileName +
         "\tserial:" + std::to_string(serial);
}

int feed_sign(const char* text, size_t size, const SigningSecretKey& key,
              const std::string& trustedComment, std::string* minisig) {
  // A line break would end the comment's line early and the file would no longer parse as four
  // lines. Even a lone CR at the end would be stripped by ParseMinisig, and the comment would then
  // differ from the signed one.
  if (trustedComment.find_first_of("\r\n") != std::string::npos) return UE_FEED_SIGNATURE;
  if (!signing_init()) return UE_KEY_CRYPTO;
  unsigned char hash[kHashBytes];
  Hash(text, size, hash);
  unsigned char line[kSigLineBytes];
  memcpy(line, kPrehashed, 2);
  memcpy(line + 2, key.id, kKeyIdSize);
  // Points into `line`, so signing fills its last 64 bytes in place. GlobalMessage must come after
  // that, since it reads the finished signature from there.
  unsigned char* signature = line + 2 + kKeyIdSize;
  if (crypto_sign_detached(signature, nullptr, hash, sizeof(hash), key.key) != 0)
    return UE_KEY_CRYPTO;
  std::vector<unsigned char> message = GlobalMessage(signature, trustedComment);
  unsigned char global[kSigBytes];
  if (crypto_sign_detached(global, nullptr, message.data(), message.size(), key.key) != 0)
    return UE_KEY_CRYPTO;
  char id[kKeyIdTextSize];
  format_key_id(key.id, id);
  *minisig = std::string(kUntrusted) + " signature from secret key " + id + "\n" +
             Base64(line, sizeof(line)) + "\n" + kTrusted + trustedComment + "\n" +
             Base64(global, sizeof(global)) + "\n";
  return UE_OK;
}

// Reads the key id a signature file names, without checking any signature. The id is thus only the
// file's own claim, and feed_verify is what ties it to a key.
int feed_signature_key_id(const char* minisig, size_t minisigSize,
                          unsigned char id[kKeyIdSize]) {
  if (!signing_init()) return UE_KEY_CRYPTO;
  Minisig sig;
  if (minisigSize > kFeedMaxSignatureSize || !ParseMinisig(minisig, minisigSize, &sig))
    return UE_FEED_SIGNATURE;
  memcpy(id, sig.keyId, kKeyIdSize);
  return UE_OK;
}

int feed_verify(const char* text, size_t size, const char* minisig, size_t minisigSize,
                const SigningPublicKey* keys, size_t count, size_t* signerIndex,
                std::string* trustedComment) {
  if (!signing_init()) return UE_KEY_CRYPTO;
  Minisig sig;
  if (minisigSize > kFeedMaxSignatureSize || !ParseMinisig(minisig, minisigSize, &sig))
    return UE_FEED_SIGNATURE;
  if (memcmp(sig.algorithm, kPrehashed, 2) != 0) return UE_FEED_SIGNATURE;  // kEd25519 too
  unsigned char hash[kHashBytes];
  Hash(text, size, hash);
  std::vector<unsigned char> message = GlobalMessage(sig.signature, sig.trustedComment);
  // Separates the two failures: no key with this id gives UE_FEED_UNKNOWN_KEY, as does an empty
  // key list, while a matching id whose signatures do not hold gives UE_FEED_SIGNATURE.
  bool known = false;
  for (size_t i = 0; i < count; ++i) {
    if (memcmp(keys[i].id, sig.keyId, kKeyIdSize) != 0) continue;
    known = true;
    // Both signatures must hold under the same key. A failure moves on instead of returning,
    // because another key in the list may carry the same id.
    if (crypto_sign_verify_detached(sig.signature, hash, sizeof(hash), keys[i].key) != 0 ||
        crypto_sign_verify_detached(sig.globalSignature, message.data(), message.size(),
                                    keys[i].key) != 0)
      continue;
    // Both outputs are optional and are written only after both checks passed, so on failure the
    // caller's values stay untouched.
    if (signerIndex) *signerIndex = i;
    if (trustedComment) *trustedComment = sig.trustedComment;
    return UE_OK;
  }
  return known ? UE_FEED_SIGNATURE : UE_FEED_UNKNOWN_KEY;
}

void feed_set_next_keys(Feed* feed, const SigningPublicKey* keys, size_t count) {
  // The list is replaced, not extended, so a count of 0 leaves it empty.
  feed->nextKeys.clear();
  for (size_t i = 0; i < count; ++i) {
    // Laid out like the first signature line, as two kind bytes, the key id and then the payload,
    // but marked "Ed" and carrying the public key.
    unsigned char bin[2 + kKeyIdSize + kPublicKeyBytes];
    memcpy(bin, kEd25519, 2);
    memcpy(bin + 2, keys[i].id, kKeyIdSize);
    memcpy(bin + 2 + kKeyIdSize, keys[i].key, kPublicKeyBytes);
    feed->nextKeys.push_back(Base64(bin, sizeof(bin)));
  }
}
