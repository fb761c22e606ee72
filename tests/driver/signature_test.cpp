// The updater with a trusted-keys file next to it: only archives signed by one of the keys
// apply, every refusal happens before the installation changes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/signing_key.h"
#include "archive/upk_signature.h"
#include "driver/driver.h"
#include "log/update_log.h"
#include "test_support.h"
#include "updater_fixture.h"

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::RemoveTree;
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

constexpr char kStrace[] = "/usr/bin/strace";

// Polls `done` every millisecond for up to five minutes: the events the tests wait for come
// from another process, at its own pace.
template <typename Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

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

  RunResult Run(std::vector<std::string> extra = {}, RunOptions options = {}) {
    std::vector<std::string> args = {patch, install, work};
    args.insert(args.end(), extra.begin(), extra.end());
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
  enum class Kind { kText, kDirectory, kFifo, kDanglingLink };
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
      // A link whose target went is a keys file that cannot be read, not "no keys file".
      {"a link to nothing", Kind::kDanglingLink, "", 0, 0,
       "LoadTrustedKeys: the trusted keys file " + keysFile +
           " is a symbolic link to nothing (" + dir / "gone.keys" + ")",
       "a symbolic link to nothing"},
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
    } else if (c.kind == Kind::kDanglingLink) {
      ASSERT_EQ(0, symlink((dir / "gone.keys").c_str(), keysFile.c_str()));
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

// An updater whose own file was deleted or replaced after it started cannot tell where its keys
// file lies ("<program> (deleted).keys" is nobody's): it refuses every archive. The process
// the updater waits for swaps the file while the updater waits, before it looks for its keys.
TEST_F(SignedUpdate, ProgramReplacedWhileRunningRefusesEveryArchive) {
  WriteUpdate({});
  const auto before = Snapshot(install);
  const std::string binary = ReadFile(UPD_BIN_DIR "/updater");
  struct Case {
    const char* what;
    bool replace;  // by another file of the same program, else deleted
  };
  for (const Case c : {Case{"deleted", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.child = [&] {
      if (!WaitFor([&] { return ReadFile(patch + "/update.status") == "applying"; })) return;
      if (c.replace) {
        WriteFile(program + ".new", binary, 0755);
        (void)rename((program + ".new").c_str(), program.c_str());
      } else {
        (void)unlink(program.c_str());
      }
    };
    RunResult r = Run({"{child}"}, options);
    EXPECT_EQ(1, r.exitCode) << Log();
    EXPECT_EQ("failed: 91\n", Status());
    EXPECT_TRUE(Logged("LoadTrustedKeys: the program file " + program +
                       " was deleted or replaced after it started; which keys it trusts cannot "
                       "be told"))
        << Log();
    EXPECT_EQ(before, Snapshot(install));
    unlink(program.c_str());
    InstallUpdaterAt(program);
  }
}

// What the run verifies is what it installs. Whoever may write the archive changes it once the
// signature was checked, in place (an entry overwritten by another XZ stream of the same
// length) or by renaming another file over it: the tracer stops the run as it makes its
// scratch directory, after the check and before the first entry is read, the change is made,
// and the run goes on. The signed content is installed either way.
TEST_F(SignedUpdate, ArchiveChangedAfterTheCheckIsNotApplied) {
  ASSERT_EQ(0, access(kStrace, X_OK)) << "the tracer is a build dependency";
  WriteUpdate({&publisher});
  const std::string signedBytes = ReadFile(archive);
  // Compressed as the archive writer of the tests compresses.
  auto xz = [](const std::string& data) {
    return testing_support::XzCompress(data, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, 0);
  };
  const std::string original = xz("alpha v2");
  const std::string foreign = xz("evil v2!");
  ASSERT_EQ(original.size(), foreign.size());
  const size_t at = signedBytes.find(original);
  ASSERT_NE(std::string::npos, at);
  std::string changed = signedBytes;
  changed.replace(at, foreign.size(), foreign);

  struct Case {
    const char* what;
    bool inPlace;  // else renamed over
  };
  for (const Case c : {Case{"rewritten in place", true}, Case{"renamed over", false}}) {
    SCOPED_TRACE(c.what);
    WriteFile(install + "/a.txt", "alpha v1");
    WriteFile(install + "/old.txt", "obsolete");
    (void)unlink((install + "/.kiv-installed").c_str());  // the previous case's record
    WriteFile(archive, signedBytes);
    const std::string changedMark = dir / "changed";
    RemoveTree(changedMark);
    RunOptions options;
    options.setEnv = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run traced
    // -D keeps the updater the process that forked the child below, so the child knows it.
    options.wrapper = {kStrace, "-D", "-qq", "-o", "/dev/null", "-P", work + "/updating",
                       "-e", "trace=mkdir,mkdirat", "-e", "inject=mkdir,mkdirat:signal=SIGSTOP"};
    options.child = [&] {
      // The updater is alive: it stops at the scratch directory and only this resumes it.
      const pid_t updater = getppid();
      const int handle = static_cast<int>(syscall(SYS_pidfd_open, updater, 0));
      // The stop was asked for as the directory was made: no code of the updater runs between
      // that call and the stop.
      if (WaitFor([&] { return Exists(work + "/updating"); })) {
        if (c.inPlace) {
          int fd = open(archive.c_str(), O_WRONLY);
          if (fd >= 0 && pwrite(fd, foreign.data(), foreign.size(), static_cast<off_t>(at)) ==
                             static_cast<ssize_t>(foreign.size()))
            WriteFile(changedMark, "");
          if (fd >= 0) close(fd);
        } else {
          WriteFile(patch + "/other.upk", changed);
          if (rename((patch + "/other.upk").c_str(), archive.c_str()) == 0)
            WriteFile(changedMark, "");
        }
      }
      // Resumed until it ends, however late the stop itself comes. Without a process handle,
      // its end shows as this process's new parent.
      pollfd ended = {handle, POLLIN, 0};
      (void)WaitFor([&] {
        if (handle < 0) {
          (void)kill(updater, SIGCONT);
          usleep(10 * 1000);
          return getppid() != updater;
        }
        (void)syscall(SYS_pidfd_send_signal, handle, SIGCONT, nullptr, 0);
        return poll(&ended, 1, 10) != 0;
      });
    };
    RunResult r = Run({}, options);
    ASSERT_TRUE(Exists(changedMark)) << "the archive was not changed during the run";
    EXPECT_TRUE(changed == ReadFile(archive)) << "the archive is not the changed one";
    EXPECT_EQ(0, r.exitCode) << Log();
    EXPECT_EQ("succeeded\n", Status());
    EXPECT_TRUE(Logged("SIGNATURE verified, key " + publisher.id)) << Log();
    EXPECT_EQ("alpha v2", ReadFile(install + "/a.txt"));
    EXPECT_FALSE(Exists(install + "/old.txt"));
  }
}

// The private copy in each of its places holds the archive as it was verified, whatever is
// written into the archive's file afterwards, and leaves no name behind in the working
// directory.
TEST_F(SignedUpdate, VerifiedCopyIsWhatTheReaderReads) {
  WriteUpdate({&publisher});
  const std::string signedBytes = ReadFile(archive);
  TrustedKeys trusted{true, 1, {publisher.pub}};
  struct Case {
    const char* what;
    off_t inMemoryLimit;
    const char* logLine;
  };
  const Case kCases[] = {
      {"in memory", kArchiveCopyInMemory, "in memory"},
      {"in the working directory", 0, "in the working directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteFile(archive, signedBytes);
    RemoveTree(work);
    MakeDirs(work);
    PrimaryLogger().Open(patch.c_str(), "copy.log");
    PackageReader package;
    ASSERT_EQ(UE_OK, package.Open(archive.c_str()));
    ASSERT_EQ(UE_OK, VerifyArchiveCopy(&package, work.c_str(), trusted, c.inMemoryLimit));
    // Every byte of the archive's file overwritten, the reader still sees the signed ones.
    {
      std::string zeros(signedBytes.size(), '\0');
      FILE* f = fopen(archive.c_str(), "r+b");
      ASSERT_NE(nullptr, f);
      EXPECT_EQ(zeros.size(), fwrite(zeros.data(), 1, zeros.size(), f));
      fclose(f);
    }
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(UE_OK, package.ExtractToStream("a.txt", out));
    fclose(out);
    EXPECT_EQ("alpha v2", std::string(text, size));
    free(text);
    package.Close();
    PrimaryLogger().Close();
    const std::string log = ReadFile(patch + "/copy.log");
    EXPECT_NE(std::string::npos, log.find("ARCHIVE COPY " + std::to_string(signedBytes.size()) +
                                          " bytes " + c.logLine + "\n"))
        << log;
    EXPECT_TRUE(Snapshot(work).empty());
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
