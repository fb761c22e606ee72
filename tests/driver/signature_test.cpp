// The updater with a trusted-keys file next to it: only archives signed by one of the keys
// apply, every refusal happens before the installation changes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/signing_key.h"
#include "archive/upk_signature.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using updater_fixture::Entry;
using updater_fixture::InstallUpdaterAt;
using updater_fixture::RunOptions;
using updater_fixture::RunResult;
using updater_fixture::RunUpdater;
using updater_fixture::Snapshot;
using updater_fixture::WriteArchive;

namespace {

struct Key {
  SigningSecretKey secret;
  SigningPublicKey pub;
  std::string id;
};

Key NewKey() {
  Key k;
  EXPECT_EQ(UE_OK, generate_signing_key(&k.secret));
  public_key_of(&k.secret, &k.pub);
  char text[kKeyIdTextSize];
  format_key_id(k.pub.id, text);
  k.id = text;
  return k;
}

uint32_t At32(const std::string& bytes, size_t at) {
  return upk_get_be32(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

class SignedUpdate : public ::testing::Test {
 protected:
  TempDir dir;
  std::string patch = dir / "patch";
  std::string install = dir / "app";
  std::string work = dir / "work";
  std::string program = dir / "bin/updater";
  std::string keysFile = program + ".keys";
  std::string archive = patch + "/update.upk";
  Key publisher = NewKey();
  Key stranger = NewKey();

  void SetUp() override {
    ASSERT_TRUE(signing_init());
    // The keys file must be writable by its owner alone; the files the tests write are so.
    umask(022);
    WriteFile(install + "/a.txt", "alpha v1");
    WriteFile(install + "/old.txt", "obsolete");
    MakeDirs(patch);
    InstallUpdaterAt(program);
    ASSERT_EQ(UE_OK, write_public_key_file(keysFile.c_str(), &publisher.pub));
  }

  void WriteUpdate(const std::vector<const Key*>& signers) {
    const std::vector<Entry> entries = {
        {"updatev3.manifest", "add \"a.txt\"\nremove \"old.txt\"\n"}, {"a.txt", "alpha v2"}};
    WriteArchive(archive, entries);
    std::vector<SigningSecretKey> keys;
    for (const Key* k : signers) keys.push_back(k->secret);
    if (!keys.empty()) {
      ASSERT_EQ(0, upk_sign_archive(archive.c_str(), keys.data(), keys.size()));
    }
  }

  RunResult Run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {patch, install, work};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.program = program;
    return RunUpdater(args, options);
  }
  std::string Status() { return ReadFile(patch + "/update.status"); }
  std::string Log() { return ReadFile(patch + "/update.log"); }
  bool Logged(const std::string& line) { return Log().find(line + "\n") != std::string::npos; }
};

TEST_F(SignedUpdate, SignedArchiveApplies) {
  WriteUpdate({&stranger, &publisher});
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("succeeded\n", Status());
  EXPECT_EQ("alpha v2", ReadFile(install + "/a.txt"));
  EXPECT_TRUE(Logged("SIGNATURE verified, key " + publisher.id)) << Log();

  // Several trusted keys, as files concatenated or bare lines: any one of them is enough.
  std::string publisherFile = ReadFile(keysFile);
  ASSERT_EQ(UE_OK, write_public_key_file(keysFile.c_str(), &stranger.pub));
  std::string strangerLine = ReadFile(keysFile).substr(ReadFile(keysFile).find('\n') + 1);
  WriteFile(keysFile, strangerLine + publisherFile);
  WriteUpdate({&publisher});
  WriteFile(install + "/old.txt", "obsolete");
  EXPECT_EQ(0, Run({"-1"}).exitCode) << Log();
  EXPECT_EQ("applied\n", Status());
  EXPECT_EQ("alpha v2", ReadFile(work + "/a.txt"));

  // Without a keys file a signed archive applies like any other. The installation is put back
  // by hand, the record of the version it held included.
  unlink(keysFile.c_str());
  unlink((install + "/.kiv-installed").c_str());
  WriteFile(install + "/a.txt", "alpha v1");
  WriteFile(install + "/old.txt", "obsolete");
  EXPECT_EQ(0, Run().exitCode) << Log();
  EXPECT_EQ("alpha v2", ReadFile(install + "/a.txt"));
  EXPECT_FALSE(Logged("SIGNATURE verified, key " + publisher.id));
}

TEST_F(SignedUpdate, RefusedArchivesChangeNothing) {
  WriteUpdate({&publisher});
  const std::string good = ReadFile(archive);
  const uint32_t index = At32(good, 4);
  const uint32_t firstData = At32(good, index + 4);
  auto flip = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  auto put32 = [&](std::string bytes, size_t at, uint32_t value) {
    upk_put_be32(reinterpret_cast<unsigned char*>(bytes.data() + at), value);
    return bytes;
  };
  WriteUpdate({});
  const std::string unsigned_ = ReadFile(archive);
  WriteUpdate({&stranger});
  const std::string byStranger = ReadFile(archive);
  std::vector<const Key*> eight(8, &publisher);
  WriteUpdate(eight);
  const std::string nine = put32(ReadFile(archive), 16, 9);

  struct Case {
    const char* what;
    std::string bytes;
    std::string logLine;
  };
  const std::string kMismatch = "VerifyArchiveSignature: signature does not match the archive";
  const Case kCases[] = {
      {"unsigned", unsigned_, "VerifyArchiveSignature: no signature"},
      {"signed by another key", byStranger,
       "VerifyArchiveSignature: signed by an unknown key " + stranger.id},
      {"product block altered", flip(20 + kUpkSignatureRecordSize + 4 + 8), kMismatch},
      {"entry data altered", flip(firstData + 3), kMismatch},
      {"index entry mode altered", flip(index + 4 + 10), kMismatch},
      {"index name altered", flip(good.size() - 2), kMismatch},
      {"index offset altered", put32(good, 4, index + 1),
       "VerifyArchiveSignature: malformed archive header or signature section"},
      {"truncated record", put32(good, 24, 40),
       "VerifyArchiveSignature: malformed signature record"},
      {"nine records", nine,
       "VerifyArchiveSignature: malformed archive header or signature section"},
  };
  const auto before = Snapshot(install);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteFile(archive, c.bytes);
    RunResult r = Run();
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("failed: 90\n", Status());
    EXPECT_TRUE(Logged(c.logLine)) << Log();
    EXPECT_TRUE(Logged("failed: 90"));
    EXPECT_EQ(std::string::npos, Log().find("EXECUTE")) << Log();
    EXPECT_EQ(before, Snapshot(install));
    EXPECT_FALSE(Exists(work + "/updating"));
  }

  // A staged update checks too, before it copies anything.
  WriteFile(archive, unsigned_);
  EXPECT_EQ(1, Run({"-1"}).exitCode);
  EXPECT_EQ("failed: 90\n", Status());
  EXPECT_FALSE(Exists(work));
  EXPECT_EQ(before, Snapshot(install));
}

TEST_F(SignedUpdate, UnusableKeysFileRefusesEveryArchive) {
  WriteUpdate({&publisher});
  const auto before = Snapshot(install);
  const std::string validKeys = ReadFile(keysFile);
  enum class Kind { kText, kDirectory, kFifo };
  struct Case {
    const char* what;
    Kind kind;
    std::string text;
    mode_t mode;  // of a text file
    uid_t owner;  // of a text file; 0 leaves it as written
    std::string logLine;
    std::string reason;  // after the keys file's path in the closing line
  };
  const std::string kNoKey = "LoadTrustedKeys: no valid key in the trusted keys file " + keysFile;
  const std::string kNotRegular =
      "LoadTrustedKeys: the trusted keys file " + keysFile + " is not a regular file";
  const std::string kNoKeyReason = "holds no valid key, or a line that is no key";
  const std::string kOthersWrite =
      "LoadTrustedKeys: the trusted keys file " + keysFile + " may be written by other users";
  const Case kCases[] = {
      {"empty", Kind::kText, "", 0644, 0, kNoKey, kNoKeyReason},
      {"comment only", Kind::kText, "untrusted comment: minisign public key 0\n", 0644, 0,
       kNoKey, kNoKeyReason},
      {"garbled", Kind::kText, "untrusted comment: x\nRWQ not a key\n", 0644, 0, kNoKey,
       kNoKeyReason},
      {"a valid key and a garbled line", Kind::kText, validKeys + "garbage\n", 0644, 0, kNoKey,
       kNoKeyReason},
      {"a directory", Kind::kDirectory, "", 0, 0, kNotRegular, "not a regular file"},
      {"a FIFO without a writer", Kind::kFifo, "", 0, 0, kNotRegular, "not a regular file"},
      {"valid keys the group may write", Kind::kText, validKeys, 0664, 0,
       kOthersWrite + " (mode 664)", "mode 664: others may write it"},
      {"valid keys anyone may write", Kind::kText, validKeys, 0646, 0,
       kOthersWrite + " (mode 646)", "mode 646: others may write it"},
      {"valid keys of another user", Kind::kText, validKeys, 0644, 65534,
       "LoadTrustedKeys: the trusted keys file " + keysFile +
           " belongs to user 65534, neither root nor the owner of the program",
       "owned by user 65534, neither root nor the program's owner"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testing_support::RemoveTree(keysFile);
    if (c.kind == Kind::kDirectory) {
      MakeDirs(keysFile);
    } else if (c.kind == Kind::kFifo) {
      ASSERT_EQ(0, mkfifo(keysFile.c_str(), 0644));
    } else {
      WriteFile(keysFile, c.text);
      ASSERT_EQ(0, chmod(keysFile.c_str(), c.mode));
      if (c.owner != 0 && chown(keysFile.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
        ADD_FAILURE() << "cannot give the keys file to user " << c.owner
                      << " (the test suite runs as root)";
        continue;
      }
    }
    RunResult r = Run();
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("failed: 91\n", Status());
    EXPECT_NE(std::string::npos, Log().find(c.logLine)) << Log();
    // Whoever started the run reads which file was refused, and why, in the closing line.
    EXPECT_NE(std::string::npos, r.stderrText.find("(code 91): " + keysFile + ": " + c.reason +
                                                   "; see "))
        << r.stderrText;
    EXPECT_EQ(before, Snapshot(install));
  }
}

TEST_F(SignedUpdate, ReplaceRequestAppliesNoArchiveAndChecksNothing) {
  WriteFile(keysFile, "garbage\n");
  WriteFile(install + "/updated/a.txt", "staged");
  WriteFile(install + "/updated/.kiv-staged-complete", "");  // a finished staged copy
  RunResult r = Run({"0/replace"});
  EXPECT_EQ(0, r.exitCode) << Log();
  EXPECT_EQ("succeeded\n", Status());
  EXPECT_EQ("staged", ReadFile(install + "/a.txt"));
}

}  // namespace
