// The feed's signature file, checked against the reference signing tool in both directions.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "feed/feed.h"
#include "test_support.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::WriteFile;

const char kMinisign[] = "/usr/bin/minisign";
const std::string kText = "{\"format\": 1, \"product\": \"app\"}\n";

// Makes a fresh key pair for a test and wipes the secret half when the test ends. The checks are
// EXPECT because gtest's ASSERT macros cannot be used in a constructor.
struct KeyPair {
  SigningSecretKey secret;
  SigningPublicKey pub;
  KeyPair() {
    EXPECT_EQ(UE_OK, generate_signing_key(&secret));
    public_key_of(&secret, &pub);
  }
  ~KeyPair() { wipe_secret_key(&secret); }
};

// Most tests want just the result code, so index and comment default to null and are handed on as
// null. The signature goes in with its length, so an empty string is a valid input here.
int Verify(const std::string& text, const std::string& sig, const SigningPublicKey* keys,
           size_t count, size_t* index = nullptr, std::string* comment = nullptr) {
  return feed_verify(text.data(), text.size(), sig.data(), sig.size(), keys, count, index,
                     comment);
}

// EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. After a
// failed signing the test goes on with whatever is in sig.
std::string Sign(const std::string& text, const SigningSecretKey& key,
                 const std::string& comment) {
  std::string sig;
  EXPECT_EQ(UE_OK, feed_sign(text.data(), text.size(), key, comment, &sig));
  return sig;
}

// Line n of the signature, counted from 0, without its newline. For "a\nb\n" and n = 1, start
// becomes 2 and one character is taken: "b". The text must have more than n lines: when find()
// fails, npos + 1 wraps to 0 and the search starts over at the first line.
std::string Line(const std::string& sig, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
  return sig.substr(start, sig.find('\n', start) - start);
}

// Rebuilds the four lines with line n replaced and the others kept, so that a refusal can come
// from that one line alone.
std::string WithLine(const std::string& sig, int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += (i == n ? line : Line(sig, i)) + "\n";
  return out;
}

TEST(FeedSignature, OursIsAcceptedByTheReferenceTool) {
  KeyPair key;
  TempDir dir;
  std::string comment = feed_trusted_comment(1797422400, "feed.json", 7);
  EXPECT_EQ("timestamp:1797422400\tfile:feed.json\tserial:7", comment);
  WriteFile(dir / "feed.json", kText);
  WriteFile(dir / "feed.json.minisig", Sign(kText, key.secret, comment));
  ASSERT_EQ(UE_OK, write_public_key_file((dir / "key.pub").c_str(), &key.pub));

  // -H: the reference tool must find the prehashed kind, not fall back to the legacy one.
  ProgramResult r = RunProgram(kMinisign, {"-V", "-H", "-m", dir / "feed.json", "-p",
                                           dir / "key.pub"});
  EXPECT_EQ(0, r.exitCode) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Trusted comment: " + comment)) << r.out;

  // One added space under the old signature. The refusal shows that the acceptance above depended
  // on the signed bytes.
  WriteFile(dir / "feed.json", kText + " ");
  r = RunProgram(kMinisign, {"-V", "-m", dir / "feed.json", "-p", dir / "key.pub"});
  EXPECT_NE(0, r.exitCode) << r.out;
}

TEST(FeedSignature, TheReferenceToolsSignatureIsAccepted) {
  TempDir dir;
  // -W makes a key without a password, so the tool has nothing to prompt for.
  ProgramResult r = RunProgram(kMinisign, {"-G", "-W", "-p", dir / "key.pub", "-s",
                                           dir / "key.sec"});
  ASSERT_EQ(0, r.exitCode) << r.out << r.err;
  WriteFile(dir / "feed.json", kText);
  r = RunProgram(kMinisign, {"-S", "-s", dir / "key.sec", "-m", dir / "feed.json", "-t",
                             "serial:3"});
  ASSERT_EQ(0, r.exitCode) << r.out << r.err;

  SigningPublicKey keys[2];
  KeyPair other;
  // A key that did not sign comes first, so the search has to go past it and report index 1. The
  // start value 99 is no valid index and would show if index were never written.
  keys[0] = other.pub;
  size_t count = 0;
  ASSERT_EQ(UE_OK, read_public_keys((dir / "key.pub").c_str(), keys + 1, 1, &count));
  std::string sig = ReadFile(dir / "feed.json.minisig");
  size_t index = 99;
  std::string comment;
  EXPECT_EQ(UE_OK, Verify(kText, sig, keys, 2, &index, &comment));
  EXPECT_EQ(1u, index);
  EXPECT_EQ("serial:3", comment);

  unsigned char id[kKeyIdSize];
  // The id can be read from the signature without any key, and it must be the one in the public
  // key file.
  ASSERT_EQ(UE_OK, feed_signature_key_id(sig.data(), sig.size(), id));
  EXPECT_EQ(0, memcmp(id, keys[1].id, kKeyIdSize));

  // The reference tool's legacy kind signs the file itself: refused however valid it is.
  r = RunProgram(kMinisign, {"-S", "-l", "-s", dir / "key.sec", "-m", dir / "feed.json",
                             "-x", dir / "legacy.minisig"});
  ASSERT_EQ(0, r.exitCode) << r.out << r.err;
  EXPECT_EQ(UE_FEED_SIGNATURE, Verify(kText, ReadFile(dir / "legacy.minisig"), keys, 2));
}

TEST(FeedSignature, RefusesEveryChange) {
  KeyPair key, other;
  std::string sig = Sign(kText, key.secret, "serial:1");
  ASSERT_EQ(UE_OK, Verify(kText, sig, &key.pub, 1));

  // The other key under the signer's id: the id is known, the signature does not verify.
  SigningPublicKey impostor = other.pub;
  memcpy(impostor.id, key.pub.id, kKeyIdSize);

  // The second line with "Ed" in place of "ED": a legacy signature of the same bytes.
  unsigned char bin[74];
  // A minisign signature line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64
  // for the signature. Only the second byte changes below, so id and signature stay as they were.
  // Encoded again it takes 100 characters and a terminator.
  size_t got = 0;
  std::string line1 = Line(sig, 1);
  ASSERT_EQ(0, sodium_base642bin(bin, sizeof(bin), line1.data(), line1.size(), nullptr, &got,
                                 nullptr, sodium_base64_VARIANT_ORIGINAL));
  bin[1] = 'd';
  char legacy[200];
  sodium_bin2base64(legacy, sizeof(legacy), bin, sizeof(bin), sodium_base64_VARIANT_ORIGINAL);

  std::string changed = kText;
  // Turns the "m" of "format" into "l" and leaves the length as it was.
  changed[5] ^= 1;
  struct Case {
    const char* what;
    std::string text, sig;
    const SigningPublicKey* key;
    int expected;
  };
  // The untrusted comment is covered by no signature, so changing it is accepted; the trusted one
  // is signed. For "three lines", rfind starts before the final newline and so finds the one that
  // ends line three.
  const Case cases[] = {
      {"a changed byte", changed, sig, &key.pub, UE_FEED_SIGNATURE},
      {"a byte added", kText + "\n", sig, &key.pub, UE_FEED_SIGNATURE},
      {"another key", kText, sig, &other.pub, UE_FEED_UNKNOWN_KEY},
      {"another key of the same id", kText, sig, &impostor, UE_FEED_SIGNATURE},
      {"legacy kind", kText, WithLine(sig, 1, legacy), &key.pub, UE_FEED_SIGNATURE},
      {"changed trusted comment", kText, WithLine(sig, 2, "trusted comment: serial:9"),
       &key.pub, UE_FEED_SIGNATURE},
      {"changed untrusted comment", kText, WithLine(sig, 0, "untrusted comment: anything"),
       &key.pub, UE_OK},
      {"three lines", kText, sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), &key.pub,
       UE_FEED_SIGNATURE},
      {"a fifth line", kText, sig + "x\n", &key.pub, UE_FEED_SIGNATURE},
      {"no comment prefix", kText, WithLine(sig, 2, "serial:1"), &key.pub, UE_FEED_SIGNATURE},
      {"not base64", kText, WithLine(sig, 3, "!!!!"), &key.pub, UE_FEED_SIGNATURE},
      {"empty", kText, "", &key.pub, UE_FEED_SIGNATURE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Verify(c.text, c.sig, c.key, 1)) << c.what;

  std::string out;
  // The comment has one line of the file to itself. A newline in it would push the signature that
  // follows out of its place.
  EXPECT_EQ(UE_FEED_SIGNATURE,
            feed_sign(kText.data(), kText.size(), key.secret, "two\nlines", &out));
}

}  // namespace
