// Signing through the tools: upk keygen, sign, verify -P, signed-content and mkupdate --sign,
// and round trips with the real minisign in both directions.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/signing_key.h"
#include "archive/upk.h"
#include "test_support.h"
#include "upk_runner.h"

using testing_support::PermissionBits;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

using Result = testing_support::ProgramResult;


// Runs a shell command line (for minisign, which reads passwords from standard input).
Result Shell(const std::string& line) { return testing_support::RunProgram("/bin/sh", {"-c", line}); }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The second line of a key or signature file, base64-decoded.
std::string SecondLineBytes(const std::string& file) {
  std::string text = ReadFile(file);
  size_t start = text.find('\n') + 1;
  std::string line = text.substr(start, text.find('\n', start) - start);
  std::string bin(line.size(), '\0');
  size_t size = 0;
  EXPECT_EQ(0, sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(),
                                 line.data(), line.size(), nullptr, &size, nullptr,
                                 sodium_base64_VARIANT_ORIGINAL))
      << file;
  bin.resize(size);
  return bin;
}

// Sets an environment variable for the programs the test starts, and unsets it after.
struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

class UpkSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    ASSERT_TRUE(signing_init());
    // A small update: the applier adds one file.
    WriteFile(dir_ / "src/updatev3.manifest", "add \"a.txt\"\n");
    WriteFile(dir_ / "src/a.txt", "alpha v2");
    ASSERT_EQ(0, Upk({"create", "--xz", "-p", "app", "-v", "2", "-C", dir_ / "src", archive_,
                      "updatev3.manifest", "a.txt"})
                     .exitCode);
  }

  std::string KeyId(const std::string& publicKeyFile) {
    std::string bytes = SecondLineBytes(publicKeyFile);
    char id[kKeyIdTextSize];
    format_key_id(reinterpret_cast<const unsigned char*>(bytes.data()) + 2, id);
    return id;
  }

  // Applies the archive with a copy of the updater that trusts `keys` (a file's text).
  Result ApplyTrusting(const std::string& keys) {
    const std::string program = dir_ / "bin/updater";
    testing_support::MakeDirs(dir_ / "bin");
    WriteFile(program, ReadFile(std::string(UPD_BIN_DIR) + "/updater"), 0755);
    WriteFile(program + ".keys", keys);
    testing_support::MakeDirs(dir_ / "patch");
    WriteFile(dir_ / "patch/update.upk", ReadFile(archive_));
    WriteFile(dir_ / "app/a.txt", "alpha v1");
    Result r = testing_support::RunProgram(program, {dir_ / "patch", dir_ / "app", dir_ / "work"});
    EXPECT_EQ(0, r.exitCode) << ReadFile(dir_ / "patch/update.log");
    EXPECT_EQ("succeeded\n", ReadFile(dir_ / "patch/update.status"));
    EXPECT_EQ("alpha v2", ReadFile(dir_ / "app/a.txt"));
    return r;
  }

  TempDir dir_;
  std::string archive_ = dir_ / "a.upk";
};

TEST_F(UpkSigning, KeygenSignVerify) {
  const std::string pub = dir_ / "k.pub", key = dir_ / "k.key";
  Result made = Upk({"keygen", "-W", "-p", pub, "-s", key});
  ASSERT_EQ(0, made.exitCode) << made.err;
  const std::string id = KeyId(pub);
  EXPECT_EQ("key id " + id + "\n", made.out);
  EXPECT_EQ(0600u, PermissionBits(key));

  // The secret key is never overwritten without -f.
  const std::string keyText = ReadFile(key);
  Result again = Upk({"keygen", "-W", "-p", dir_ / "other.pub", "-s", key});
  EXPECT_EQ(1, again.exitCode);
  EXPECT_NE(std::string::npos, again.err.find("exists already")) << again.err;
  EXPECT_EQ(keyText, ReadFile(key));
  // The documented spelling; the cases above use the old -p.
  ASSERT_EQ(0, Upk({"keygen", "-W", "-f", "--public-key-file", dir_ / "other.pub", "-s",
                    dir_ / "other.key"}).exitCode);
  const std::string otherId = KeyId(dir_ / "other.pub");

  const std::string unsignedBytes = ReadFile(archive_);
  Result none = Upk({"verify", "-P", pub, archive_});
  EXPECT_EQ(1, none.exitCode);
  EXPECT_EQ("upk: " + archive_ + ": no signature\n", none.err);

  ASSERT_EQ(0, Upk({"sign", "-s", key, archive_}).exitCode);
  Result ok = Upk({"verify", "-P", dir_ / "other.pub", "-P", pub, archive_});
  EXPECT_EQ(0, ok.exitCode) << ok.err;
  EXPECT_EQ("signed by key " + id + "\n", ok.out);
  // With -c the product checks follow, on the same archive.
  Result downgrade = Upk({"verify", "-P", pub, "-c", "3", archive_});
  EXPECT_EQ(1, downgrade.exitCode);
  EXPECT_EQ("upk: " + archive_ + ": the installed version is newer than the archive's\n",
            downgrade.err);

  Result unknown = Upk({"verify", "-P", dir_ / "other.pub", archive_});
  EXPECT_EQ(1, unknown.exitCode);
  EXPECT_EQ("upk: " + archive_ + ": signed by an unknown key " + id + "\n", unknown.err);

  Result info = Upk({"info", archive_});
  EXPECT_NE(std::string::npos, info.out.find("signatures: 1\nsignature: key " + id + "\n"))
      << info.out;
  Result list = Upk({"list", archive_});
  EXPECT_EQ(0u, list.out.find("signature " + id + "\n")) << list.out;
  EXPECT_EQ(1, Upk({"refresh", "-p", "app", "-v", "3", archive_}).exitCode);

  // Two keys at once; then a failed signing leaves the archive as it was.
  ASSERT_EQ(0, Upk({"sign", "-s", key, "-s", dir_ / "other.key", archive_}).exitCode);
  EXPECT_EQ("signed by key " + otherId + "\n",
            Upk({"verify", "-P", dir_ / "other.pub", archive_}).out);
  const std::string signedBytes = ReadFile(archive_);
  EXPECT_EQ(1, Upk({"sign", "-s", key, "-s", dir_ / "absent.key", archive_}).exitCode);
  EXPECT_EQ(signedBytes, ReadFile(archive_));

  std::string altered = signedBytes;
  altered[altered.size() - 30] ^= 0x04;
  WriteFile(archive_, altered);
  Result bad = Upk({"verify", "-P", pub, archive_});
  EXPECT_EQ(1, bad.exitCode);
  EXPECT_EQ("upk: " + archive_ + ": signature does not match the archive\n", bad.err);
}

TEST_F(UpkSigning, MkupdateSigns) {
  const std::string pub = dir_ / "k.pub", key = dir_ / "k.key";
  ASSERT_EQ(0, Upk({"keygen", "-W", "-p", pub, "-s", key}).exitCode);
  WriteFile(dir_ / "new/a.txt", "alpha v2");
  const std::string mkupdate = std::string(UPD_BIN_DIR) + "/mkupdate";
  Result built = testing_support::RunProgram(
      mkupdate, {"--complete", "--to", dir_ / "new", "-o", dir_ / "u.upk", "-q", "--sign", key});
  ASSERT_EQ(0, built.exitCode) << built.err;
  Result ok = Upk({"verify", "-P", pub, dir_ / "u.upk"});
  EXPECT_EQ(0, ok.exitCode) << ok.err;
  EXPECT_EQ("signed by key " + KeyId(pub) + "\n", ok.out);

  // A key that cannot be loaded stops the build before anything is written.
  Result refused = testing_support::RunProgram(
      mkupdate, {"--complete", "--to", dir_ / "new", "-o", dir_ / "v.upk", "--sign", pub});
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_EQ("mkupdate: cannot read the secret key " + pub +
                ": the file is not a key file of the expected kind\n",
            refused.err);
  EXPECT_FALSE(testing_support::Exists(dir_ / "v.upk"));
}

// ---- With the real minisign ----

// A key pair made by minisign signs with upk, and the updater accepts the archive.
TEST_F(UpkSigning, MinisignKeySignsWithUpk) {
  const std::string pub = dir_ / "m.pub", key = dir_ / "m.key";
  Result made = Shell("minisign -G -W -p " + Quoted(pub) + " -s " + Quoted(key));
  ASSERT_EQ(0, made.exitCode) << made.err;
  ASSERT_EQ(0, Upk({"sign", "-s", key, archive_}).exitCode);
  EXPECT_EQ("signed by key " + KeyId(pub) + "\n", Upk({"verify", "-P", pub, archive_}).out);
  ApplyTrusting(ReadFile(pub));
}

// A signature made by minisign over the signed content fits the slot that upk laid out.
TEST_F(UpkSigning, MinisignSignatureFitsTheSlot) {
  const std::string pub = dir_ / "m.pub", key = dir_ / "m.key";
  ASSERT_EQ(0, Shell("minisign -G -W -p " + Quoted(pub) + " -s " + Quoted(key)).exitCode);
  ASSERT_EQ(0, Upk({"keygen", "-W", "-p", dir_ / "u.pub", "-s", dir_ / "u.key"}).exitCode);
  ASSERT_EQ(0, Upk({"sign", "-s", dir_ / "u.key", archive_}).exitCode);

  Result content = Upk({"signed-content", archive_});
  ASSERT_EQ(0, content.exitCode) << content.err;
  WriteFile(dir_ / "content", content.out);
  Result sig = Shell("minisign -S -s " + Quoted(key) + " -m " + Quoted(dir_ / "content"));
  ASSERT_EQ(0, sig.exitCode) << sig.err;
  const std::string record = SecondLineBytes(dir_ / "content.minisig");
  ASSERT_EQ(74u, record.size());

  // The one record's payload starts at byte 28: header (20), field and length (8).
  std::string bytes = ReadFile(archive_);
  bytes.replace(28, record.size(), record);
  WriteFile(archive_, bytes);
  EXPECT_EQ("signed by key " + KeyId(pub) + "\n", Upk({"verify", "-P", pub, archive_}).out);
  EXPECT_EQ(1, Upk({"verify", "-P", dir_ / "u.pub", archive_}).exitCode);
  ApplyTrusting(ReadFile(pub));
}

// A key made by upk keygen works with minisign: minisign's signature of the signed content
// is, byte for byte, the record upk wrote, and minisign -V accepts it.
TEST_F(UpkSigning, UpkKeyWorksWithMinisign) {
  const std::string pub = dir_ / "u.pub", key = dir_ / "u.key";
  ASSERT_EQ(0, Upk({"keygen", "-W", "-p", pub, "-s", key}).exitCode);
  ASSERT_EQ(0, Upk({"sign", "-s", key, archive_}).exitCode);
  WriteFile(dir_ / "content", Upk({"signed-content", archive_}).out);
  Result sig = Shell("minisign -S -s " + Quoted(key) + " -m " + Quoted(dir_ / "content"));
  ASSERT_EQ(0, sig.exitCode) << sig.err;
  EXPECT_EQ(ReadFile(archive_).substr(28, 74), SecondLineBytes(dir_ / "content.minisig"));
  Result verified = Shell("minisign -V -p " + Quoted(pub) + " -m " + Quoted(dir_ / "content"));
  EXPECT_EQ(0, verified.exitCode) << verified.err;

  // The same for a password-protected key (written here at a small scrypt cost, which the
  // file records): minisign opens it with the password.
  SigningSecretKey secret;
  ASSERT_EQ(UE_OK, read_secret_key_file(key.c_str(), nullptr, &secret));
  const KdfCost cheap = {32768, 16777216};
  ASSERT_EQ(UE_OK, write_secret_key_file((dir_ / "p.key").c_str(), &secret, "pw", false, &cheap));
  wipe_secret_key(&secret);
  Result protectedSig = Shell("echo pw | minisign -S -s " + Quoted(dir_ / "p.key") + " -m " +
                              Quoted(dir_ / "content") + " -x " + Quoted(dir_ / "p.minisig"));
  ASSERT_EQ(0, protectedSig.exitCode) << protectedSig.err;
  EXPECT_EQ(ReadFile(archive_).substr(28, 74), SecondLineBytes(dir_ / "p.minisig"));
}

// A password-protected key made by minisign (scrypt at minisign's own cost: this test takes
// a few seconds of CPU) signs with upk given the password.
TEST_F(UpkSigning, ProtectedMinisignKey) {
  const std::string pub = dir_ / "m.pub", key = dir_ / "m.key";
  Result made = Shell("printf 'pw\\npw\\n' | minisign -G -p " + Quoted(pub) + " -s " + Quoted(key));
  ASSERT_EQ(0, made.exitCode) << made.err;
  {
    ScopedEnv password("UPK_PASSWORD", "pw");
    Result signedOk = Upk({"sign", "-s", key, archive_});
    ASSERT_EQ(0, signedOk.exitCode) << signedOk.err;
  }
  EXPECT_EQ("signed by key " + KeyId(pub) + "\n", Upk({"verify", "-P", pub, archive_}).out);
}

}  // namespace
