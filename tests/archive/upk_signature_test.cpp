/*
 * Exercises the signing and checking of update archives and the key files behind them. Fixture
 * tests start from a newly built unsigned archive with two entries, sign it in place through Sign,
 * write altered copies of its bytes back to the same path and judge them through Check. Because
 * each signing rewrites the same file, tests keep a ReadFile copy of every state they need later.
 * The key file tests use no archive: they write keys to a temporary directory, vary the text and
 * read it back.
 */
#include "archive/upk_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/product_info.h"
#include "archive/signing_key.h"
#include "archive/upk_create.h"
#include "common/result.h"
#include "test_support.h"
#include "upk_fixture.h"

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using upk_fixture::Be32;
using upk_fixture::Quietly;

namespace {

// A small scrypt cost, so that protected keys are cheap to make and open in tests.
constexpr KdfCost kCheapKdf = {32768, 16777216};

// One signer. The public half is computed from the secret one, so its id matches the id that
// signatures made with the secret carry.
struct Key {
  SigningSecretKey secret;
  SigningPublicKey pub;
};

Key NewKey() {
  Key k;
  EXPECT_EQ(UE_OK, generate_signing_key(&k.secret));
  public_key_of(&k.secret, &k.pub);
  return k;
}

// An archive of two entries and the product-information block.
void MakeArchive(const TempDir& dir, const std::string& path) {
  WriteFile(dir / "src/a", "first entry bytes");
  WriteFile(dir / "src/b", std::string(300, 'b'));
  const char* names[] = {"a", "dir/b"};
  // The paths live in named strings because sources holds only their c_str() pointers, which must
  // stay valid until the archive is written. Entry names are independent of the paths: src/b is
  // stored as dir/b.
  std::string a = dir / "src/a", b = dir / "src/b";
  const char* sources[] = {a.c_str(), b.c_str()};
  char id[] = "app", version[] = "2.0";
  UpkProductInfo info{id, version};
  // A failed ASSERT leaves only this function, but gtest skips the test body once SetUp has
  // recorded a fatal failure.
  ASSERT_EQ(0, upk_create_archive_named(path.c_str(), 2, names, sources, &info));
}

// Signs in place with one record per key. An empty list passes a count of zero, which the argument
// tests rely on.
int Sign(const std::string& path, const std::vector<Key>& keys) {
  std::vector<SigningSecretKey> secrets;
  for (const Key& k : keys) secrets.push_back(k.secret);
  return upk_sign_archive(path.c_str(), secrets.data(), secrets.size());
}

// Only the public halves are handed over, so each call decides anew which signers count as known.
UpkSignatureCheck Check(const std::string& path, const std::vector<Key>& trusted) {
  std::vector<SigningPublicKey> keys;
  for (const Key& k : trusted) keys.push_back(k.pub);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  UpkSignatureCheck check = upk_check_signatures(fd, keys.data(), keys.size());
  close(fd);
  return check;
}

// Every entry's stored bytes, in index order.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> out;
  UpkArchive* archive = upk_open(path.c_str());
  EXPECT_NE(nullptr, archive);
  for (const char* name : {"a", "dir/b"}) {
    const UpkEntry* e = upk_find_entry(archive, name);
    EXPECT_NE(nullptr, e) << name;
    // Skipping a missing entry avoids a null dereference and leaves the result shorter, so a
    // comparison with the full list fails too.
    if (!e) continue;
    std::string data(e->length, '\0');
    EXPECT_EQ(static_cast<int32_t>(e->length),
              upk_read_entry(archive, e, 0, data.data(), static_cast<int32_t>(data.size())));
    out.push_back(data);
  }
  upk_close(archive);
  return out;
}

// Reads a big-endian field. In a signed archive, offset 4 holds the position of the index and
// offset 16 the number of signature records.
uint32_t At32(const std::string& bytes, size_t at) {
  return upk_get_be32(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

// Overwrites exactly four bytes, so the length and all later offsets stay as they were.
void Put32(std::string* bytes, size_t at, uint32_t value) { bytes->replace(at, 4, Be32(value)); }

class UpkSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signing_init());
    MakeArchive(dir_, path_);
  }
  // Members are initialised in declaration order, so dir_ must stay above path_, whose initialiser
  // uses it.
  TempDir dir_;
  std::string path_ = dir_ / "update.upk";
  Key publisher_ = NewKey();
  Key other_ = NewKey();
};

TEST_F(UpkSignature, SignedArchiveVerifiesAndKeepsEveryEntry) {
  const std::vector<std::string> before = Entries(path_);
  // Set before signing, so that the permission check below shows the signed file keeping the mode
  // of the unsigned one.
  chmod(path_.c_str(), 0640);
  ASSERT_EQ(0, Sign(path_, {publisher_, other_}));

  // Both slots sign the same content; either key alone is enough.
  for (const Key& k : {publisher_, other_}) {
    UpkSignatureCheck check = Check(path_, {k});
    EXPECT_EQ(UE_OK, check.status);
    EXPECT_EQ(0, memcmp(k.pub.id, check.key_id, kKeyIdSize));
  }
  // The entries moved behind the two records and still read back whole.
  EXPECT_EQ(before, Entries(path_));
  std::string bytes = ReadFile(path_);
  EXPECT_EQ(2u, At32(bytes, 16));
  EXPECT_EQ(0640u, testing_support::PermissionBits(path_));
  UpkProductInfo info{nullptr, nullptr};
  ASSERT_EQ(0, read_product_info_block(path_.c_str(), &info));
  EXPECT_STREQ("2.0", info.product_version);
  upk_free_product_info(&info);
  // A signed archive cannot have its product information rewritten.
  char id[] = "x", version[] = "9";
  UpkProductInfo fresh{id, version};
  EXPECT_NE(0, upk_refresh_product_info(path_.c_str(), &fresh));

  // Signing again replaces the signatures: the old key is no longer among them.
  ASSERT_EQ(0, Sign(path_, {other_}));
  EXPECT_EQ(1u, At32(ReadFile(path_), 16));
  // A record is still present, but by a key outside the trusted list, hence this status and not
  // UE_SIG_MISSING.
  EXPECT_EQ(UE_SIG_UNKNOWN_KEY, Check(path_, {publisher_}).status);
  EXPECT_EQ(UE_OK, Check(path_, {other_}).status);
  EXPECT_EQ(before, Entries(path_));
}

// One flipped byte anywhere outside the signature section fails the check; inside it (the
// count and the records) it must not turn into a valid signature either.
TEST_F(UpkSignature, EveryByteIsCovered) {
  ASSERT_EQ(0, Sign(path_, {publisher_}));
  const std::string signedBytes = ReadFile(path_);
  for (size_t at = 0; at < signedBytes.size(); ++at) {
    std::string bytes = signedBytes;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    WriteFile(path_, bytes);
    UpkSignatureCheck check = Check(path_, {publisher_});
    ASSERT_NE(UE_OK, check.status) << "byte " << at;
    // Past the header fields the structure still holds, so only the signature can tell.
    if (at >= 20 + kUpkSignatureRecordSize && at < At32(signedBytes, 4)) {
      EXPECT_EQ(UE_SIG_MISMATCH, check.status) << "byte " << at;
    }
  }
}

TEST_F(UpkSignature, RefusedSections) {
  std::string unsigned_ = ReadFile(path_);
  ASSERT_EQ(0, Sign(path_, {publisher_}));
  const std::string one = ReadFile(path_);
  // Eight records are the most that signing accepts, and a repeated key takes a record each time.
  std::vector<Key> eight(8, publisher_);
  ASSERT_EQ(0, Sign(path_, eight));
  const std::string full = ReadFile(path_);

  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // A record starts at byte 20 with a 4-byte field type, followed by a 4-byte length at 24 and the
  // signature bytes from 28. Each patch below hits one of these, or the count at 16.
  std::string truncated = one;
  Put32(&truncated, 24, 40);  // the record claims 40 of its 74 bytes
  std::string nine = full;
  Put32(&nine, 16, 9);
  std::string beyond = one;
  Put32(&beyond, 24, 0x7fffffff);
  std::string otherField = one;
  Put32(&otherField, 20, 2);
  std::string notPrehashed = one;
  notPrehashed[28 + 1] = 'd';
  std::string appended = one + "x";
  // Here the header is only 8 bytes long, so the index sits at 8 + 3 = 11, right after "abc". It
  // states 14 bytes: offset 8, length 3 and mode 0644 take 12, the name with its NUL takes 2. The
  // explicit length 2 keeps that NUL in the string.
  std::string shortHeader = "UPK1" + Be32(8 + 3) + "abc" + Be32(14) + Be32(8) + Be32(3) +
                            Be32(0644) + std::string("a\0", 2);
  const Case kCases[] = {
      {"unsigned", unsigned_, UE_SIG_MISSING},
      {"short header", shortHeader, UE_SIG_MISSING},
      {"truncated record", truncated, UE_SIG_BAD_RECORD},
      {"nine records", nine, UE_SIG_BAD_SECTION},
      {"record beyond the index", beyond, UE_SIG_BAD_SECTION},
      {"record of another field", otherField, UE_SIG_MISSING},
      {"legacy signature form", notPrehashed, UE_SIG_BAD_RECORD},
      {"byte after the total size", appended, UE_SIG_BAD_SECTION},
      {"not an archive", std::string(64, 'x'), UE_SIG_BAD_SECTION},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.bytes);
    EXPECT_EQ(c.status, Check(path_, {publisher_}).status);
  }

  // Signed by a key that is not trusted: reported with its id.
  WriteFile(path_, one);
  UpkSignatureCheck check = Check(path_, {other_});
  EXPECT_EQ(UE_SIG_UNKNOWN_KEY, check.status);
  EXPECT_EQ(0, memcmp(publisher_.pub.id, check.key_id, kKeyIdSize));
  // A bad signature by a trusted key outweighs another record by an unknown key.
  ASSERT_EQ(0, Sign(path_, {other_, publisher_}));
  std::string mixed = ReadFile(path_);
  // The last byte is signed content, so both signatures break. other_ is unknown to this check,
  // yet the mismatch under publisher_ decides the status.
  mixed[mixed.size() - 1] ^= 1;
  WriteFile(path_, mixed);
  EXPECT_EQ(UE_SIG_MISMATCH, Check(path_, {publisher_}).status);
}

TEST_F(UpkSignature, FailedSigningLeavesTheArchiveAlone) {
  std::vector<Key> nine(9, publisher_);
  std::string original = ReadFile(path_);
  EXPECT_EQ(UE_ARCHIVE_ARGUMENT, Quietly([&] { return Sign(path_, nine); }));
  EXPECT_EQ(UE_ARCHIVE_ARGUMENT, Quietly([&] { return Sign(path_, {}); }));
  // Entry data that a signature would not cover: the second entry points into the header.
  std::string outside = original;
  size_t index = At32(original, 4);
  // Skips the index's 4-byte length and the 14 bytes of the first entry (12 of fields, 2 for "a"
  // and its NUL) to reach the second entry's offset. From offset 10, its 300 bytes would run over
  // the signature section at byte 16, which the signed content leaves out.
  Put32(&outside, index + 4 + 14, 10);
  WriteFile(path_, outside);
  EXPECT_EQ(UE_ARCHIVE_FORMAT, Quietly([&] { return Sign(path_, {publisher_}); }));
  EXPECT_EQ(outside, ReadFile(path_));
  // A short-header archive has no room for signatures.
  std::string shortHeader = "UPK1" + Be32(11) + "abc" + Be32(14) + Be32(8) + Be32(3) +
                            Be32(0644) + std::string("a\0", 2);
  WriteFile(path_, shortHeader);
  EXPECT_EQ(UE_ARCHIVE_SHORT_HEADER, Quietly([&] { return Sign(path_, {publisher_}); }));
  EXPECT_EQ(shortHeader, ReadFile(path_));
  WriteFile(path_, "not an archive");
  EXPECT_EQ(UE_SIG_BAD_SECTION, Quietly([&] { return Sign(path_, {publisher_}); }));
  errno = 0;
  EXPECT_EQ(UE_READ, Quietly([&] { return Sign(dir_ / "absent.upk", {publisher_}); }));
  EXPECT_EQ(ENOENT, errno);
  // No temporary file stays behind.
  EXPECT_EQ(0, system(("test $(ls -A " + dir_.path() + " | wc -l) -eq 2").c_str()));
}

TEST_F(UpkSignature, SignedContentIsWhatTheSignatureCovers) {
  ASSERT_EQ(0, Sign(path_, {publisher_, other_}));
  std::string bytes = ReadFile(path_);
  int fd = open(path_.c_str(), O_RDONLY);
  UpkSignatureSection section;
  ASSERT_EQ(UE_OK, upk_read_signature_section(fd, &section));
  EXPECT_EQ(20u + 2 * kUpkSignatureRecordSize, section.end);
  std::string out = dir_ / "content";
  FILE* f = fopen(out.c_str(), "wb");
  ASSERT_EQ(0, upk_write_signed_content(fd, section, f));
  // Closing flushes the buffered output, so it has to come before the file is read back.
  fclose(f);
  close(fd);
  // The count at byte 16 and the records are the only bytes left out, since a signature cannot
  // cover itself.
  EXPECT_EQ(bytes.substr(0, 16) + bytes.substr(section.end), ReadFile(out));
}

// ---- Key files ----

TEST(SigningKeyFiles, PublicKeyTexts) {
  ASSERT_TRUE(signing_init());
  Key a = NewKey(), b = NewKey();
  TempDir dir;
  ASSERT_EQ(UE_OK, write_public_key_file((dir / "a.pub").c_str(), &a.pub));
  ASSERT_EQ(UE_OK, write_public_key_file((dir / "b.pub").c_str(), &b.pub));
  const std::string fileA = ReadFile(dir / "a.pub"), fileB = ReadFile(dir / "b.pub");
  char id[kKeyIdTextSize];
  format_key_id(a.pub.id, id);
  EXPECT_EQ(0u, fileA.find(std::string("untrusted comment: minisign public key ") + id + "\n"));
  const std::string bareA = fileA.substr(fileA.find('\n') + 1);
  const std::string bareB = fileB.substr(fileB.find('\n') + 1);
  std::string crlf = fileA;
  // After the insertion at holds the carriage return and at + 1 the newline, so stepping by 2
  // moves past both. In "ab\ncd" the newline at 2 moves to 3 and the search resumes at 4; a
  // smaller step would find the same newline again without end.
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  std::string otherAlgorithm = "Ex" + bareA.substr(2);

  struct Case {
    const char* name;
    std::string text;
    int status;
    size_t count;
  };
  const Case kCases[] = {
      {"one key file", fileA, UE_OK, 1},
      {"two files concatenated", fileA + fileB, UE_OK, 2},
      {"bare lines", bareA + "\n" + bareB, UE_OK, 2},
      {"carriage returns and blank lines", crlf + "\r\n\n  " + bareB, UE_OK, 2},
      {"empty", "", UE_KEY_MALFORMED, 0},
      {"comments only", "untrusted comment: nothing\n", UE_KEY_MALFORMED, 0},
      {"garbled", "untrusted comment: x\nnot base64 at all\n", UE_KEY_MALFORMED, 0},
      {"a key and a garbled line", fileA + "RWQ=\n", UE_KEY_MALFORMED, 0},
      {"cut short", fileA.substr(0, fileA.size() - 6), UE_KEY_MALFORMED, 0},
      {"secret key file", "untrusted comment: x\n" + std::string(208, 'A') + "\n", UE_KEY_MALFORMED,
       0},
      {"wrong algorithm", otherAlgorithm, UE_KEY_MALFORMED, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SigningPublicKey keys[4];
    // A value no case expects, so a parser that leaves count unset on failure is noticed.
    size_t count = 99;
    EXPECT_EQ(c.status, parse_public_keys(c.text.data(), c.text.size(), keys, 4, &count));
    EXPECT_EQ(c.count, count);
    if (c.count > 0) {
      EXPECT_EQ(0, memcmp(&a.pub, &keys[0], sizeof(a.pub)));
    }
  }
  SigningPublicKey one[1];
  size_t count = 0;
  std::string two = fileA + fileB;
  // Two keys with room for one must be an error, not a silent drop of the second key.
  EXPECT_EQ(UE_KEY_MALFORMED, parse_public_keys(two.data(), two.size(), one, 1, &count));
  EXPECT_EQ(UE_READ, read_public_keys((dir / "missing").c_str(), one, 1, &count));
}

TEST(SigningKeyFiles, SecretKeyRoundTrips) {
  ASSERT_TRUE(signing_init());
  Key key = NewKey();
  TempDir dir;
  const std::string plain = dir / "plain.key", locked = dir / "locked.key";
  // With the mask cleared, the 0600 found below can only come from the writer itself, not from the
  // environment of the test run.
  mode_t old = umask(0);
  ASSERT_EQ(UE_OK, write_secret_key_file(plain.c_str(), &key.secret, nullptr, false));
  ASSERT_EQ(UE_OK, write_secret_key_file(locked.c_str(), &key.secret, "pw", false, &kCheapKdf));
  umask(old);
  EXPECT_EQ(0600u, testing_support::PermissionBits(plain));
  EXPECT_EQ(0600u, testing_support::PermissionBits(locked));

  SigningSecretKey read;
  EXPECT_EQ(UE_OK, read_secret_key_file(plain.c_str(), nullptr, &read));
  EXPECT_EQ(0, memcmp(&key.secret, &read, sizeof(read)));
  EXPECT_EQ(UE_KEY_NEEDS_PASSWORD, read_secret_key_file(locked.c_str(), nullptr, &read));
  EXPECT_EQ(UE_KEY_WRONG_PASSWORD, read_secret_key_file(locked.c_str(), "pW", &read));
  ASSERT_EQ(UE_OK, read_secret_key_file(locked.c_str(), "pw", &read));
  EXPECT_EQ(0, memcmp(&key.secret, &read, sizeof(read)));

  // An existing key is never overwritten without asking; with -f it is replaced whole.
  const std::string before = ReadFile(plain);
  Key other = NewKey();
  EXPECT_EQ(UE_KEY_EXISTS, write_secret_key_file(plain.c_str(), &other.secret, nullptr, false));
  EXPECT_EQ(before, ReadFile(plain));
  // The link leads to an existing key, so writing through it must be refused as well and leave the
  // target unchanged.
  ASSERT_EQ(0, symlink(plain.c_str(), (dir / "link.key").c_str()));
  EXPECT_EQ(UE_KEY_EXISTS,
            write_secret_key_file((dir / "link.key").c_str(), &other.secret, nullptr, false));
  EXPECT_EQ(before, ReadFile(plain));
  ASSERT_EQ(UE_OK, write_secret_key_file(plain.c_str(), &other.secret, nullptr, true));
  EXPECT_EQ(0600u, testing_support::PermissionBits(plain));
  ASSERT_EQ(UE_OK, read_secret_key_file(plain.c_str(), nullptr, &read));
  EXPECT_EQ(0, memcmp(&other.secret, &read, sizeof(read)));

  // A damaged key is refused, whichever half was hit.
  std::string text = ReadFile(plain);
  size_t line = text.find('\n') + 1;
  // Base64 packs three bytes into four characters, so these offsets land near bytes 60, 112 and
  // 150 of the decoded key.
  for (size_t at : {line + 80, line + 150, line + 200}) {
    std::string damaged = text;
    // The swap always changes the character yet stays within the base64 alphabet, so the refusal
    // has to come from the decoded contents.
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    WriteFile(dir / "damaged.key", damaged);
    EXPECT_EQ(UE_KEY_MALFORMED, read_secret_key_file((dir / "damaged.key").c_str(), nullptr, &read))
        << "char " << at - line;
  }
}

}  // namespace
