/*
 * Runs the upk command through Upk() and judges it by exit status, exact output and the files it
 * leaves. Each test writes its inputs into the fixture's directory, packs them into one archive
 * path, then reads that archive back with other commands or extracts it into a fresh directory.
 * The statuses checked are 0 for success, 1 for an operation that fails or a check that says no,
 * and 2 for a bad command line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/upk.h"
#include "test_support.h"
#include "upk_runner.h"

using testing_support::PermissionBits;
using testing_support::Exists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

using Result = testing_support::ProgramResult;


// GoogleTest builds a new fixture for each test, so no archive is carried from one to the next.
// Within a test the path is reused, which is why repeated creations pass -f.
class UpkToolTest : public ::testing::Test {
 protected:
  // The mode checks need a known umask: 022 takes no bit away from the modes used here, such as
  // 0644 or 0751.
  void SetUp() override { umask(022); }
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string archive_ = dir_ / "a.upk";
};

TEST_F(UpkToolTest, XzRoundTripKeepsBytesAndModes) {
  struct File {
    std::string name;
    std::string data;
    mode_t mode;
  };
  // Each entry covers a case of its own: data that spills 37856 bytes past the first 262144, an
  // empty file, a program in a nested folder, and a mode other than the usual 0644 and 0755.
  const std::vector<File> files = {
      // Larger than one 256 KiB extraction buffer.
      {"big.bin", RandomBytes(300000, 1), 0644},
      {"lib/empty", "", 0600},
      {"lib/deep/tool", ReadFile("/bin/true"), 0755},
      {"notes.txt", std::string(5000, 'z'), 0751},
  };
  std::vector<std::string> names;
  for (const File& f : files) {
    // Files are written under src but named without it, since create looks names up relative to
    // its -C directory.
    WriteFile(dir_ / ("src/" + f.name), f.data, f.mode);
    names.push_back(f.name);
  }
  for (const char* xz : {"--xz", "--xz=x86"}) {
    SCOPED_TRACE(xz);
    // The second pass finds the first pass's archive at the same path, so -f is needed.
    std::vector<std::string> args = {"create", "-f", "-p",         "app", "-v",
                                     "2.0",    "-C", dir_ / "src", xz,    archive_};
    args.insert(args.end(), names.begin(), names.end());
    Result created = Upk(args);
    ASSERT_EQ(0, created.exitCode) << created.err;

    // A new directory for each pass, so that files left by the first cannot satisfy the checks of
    // the second. The folder x inside it does not exist yet; extract has to make it.
    TempDir out;
    Result extracted = Upk({"extract", "-C", out / "x", archive_});
    ASSERT_EQ(0, extracted.exitCode) << extracted.err;
    for (const File& f : files) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.data, ReadFile(out / ("x/" + f.name)));
      EXPECT_EQ(f.mode, PermissionBits(out / ("x/" + f.name)));
    }
  }
}

TEST_F(UpkToolTest, X86FilterOnlyForElf) {
  WriteFile(dir_ / "elf", ReadFile("/bin/true"));
  WriteFile(dir_ / "text", std::string(3000, 't'));
  // Packs both files with the given option and returns their bytes as the archive stores them, the
  // ELF file first. It uses EXPECT because the ASSERT macros return without a value, which a
  // lambda returning a pair cannot do.
  auto stored = [&](const char* xz) {
    EXPECT_EQ(0, Upk({"create", "-f", "-C", dir_.path(), xz, archive_, "elf", "text"}).exitCode);
    TempDir raw;
    EXPECT_EQ(0, Upk({"extract", "--raw", "-C", raw.path(), archive_}).exitCode);
    return std::make_pair(ReadFile(raw / "elf"), ReadFile(raw / "text"));
  };
  auto plain = stored("--xz");
  auto x86 = stored("--xz=x86");
  // The filter changes what is stored for the ELF file but not for the text. The equality also
  // needs compression to give the same bytes on both runs.
  EXPECT_NE(plain.first, x86.first);
  EXPECT_EQ(plain.second, x86.second);
}

TEST_F(UpkToolTest, ListAndInfo) {
  WriteFile(dir_ / "b", "0123456789", 0640);
  WriteFile(dir_ / "a", "x", 0755);
  // The names go in as b, a, against alphabetical order, so the listing shows which order it
  // follows.
  ASSERT_EQ(0, Upk({"create", "-C", dir_.path(), "-p", "prod", archive_, "b", "a"}).exitCode);

  // Index order, not the bucket order of enumeration ("a" hashes before "b").
  Result list = Upk({"list", archive_});
  EXPECT_EQ(0, list.exitCode);
  // Each line holds the octal mode, the size in bytes and the name.
  EXPECT_EQ("640 10 b\n755 1 a\n", list.out);

  Result info = Upk({"info", archive_});
  EXPECT_EQ(0, info.exitCode);
  // Only -p was given at creation, so the version shows as 0.
  EXPECT_EQ(
      "header: extended\nsignatures: 0\nadditional blocks: 1 at offset 24\n"
      "product id: prod\nproduct version: 0\nentries: 2\n",
      info.out);

  // Without --xz the bytes are stored as they are.
  TempDir raw;
  // A name after the archive limits extraction to that entry, so a must not appear.
  ASSERT_EQ(0, Upk({"extract", "--raw", "-C", raw.path(), archive_, "b"}).exitCode);
  EXPECT_EQ("0123456789", ReadFile(raw / "b"));
  EXPECT_FALSE(Exists(raw / "a"));
}

TEST_F(UpkToolTest, RefreshAndVerify) {
  WriteFile(dir_ / "f", "data");
  ASSERT_EQ(0,
            Upk({"create", "--xz", "-p", "app", "-v", "3.6.13", "-C", dir_.path(), archive_, "f"})
                .exitCode);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The archive holds product app at version 3.6.13, and -c gives the installed version: an equal
  // or older one passes, 3.6.14 fails. The -p list is split at commas, blanks are ignored, and ids
  // must match whole, so apps does not match app. That case uses version 1, which would pass,
  // leaving the product as the only cause.
  const Case kCases[] = {
      {{"-c", "3.6.13"}, 0, ""},
      {{"-p", "other, app", "-c", "3.6.12"}, 0, ""},
      {{"-p", "other,apps", "-c", "1"}, 1,
       "upk: " + archive_ + ": the archive is for another product\n"},
      {{"-c", "3.6.14"}, 1,
       "upk: " + archive_ + ": the installed version is newer than the archive's\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(archive_);
    Result r = Upk(args);
    EXPECT_EQ(c.status, r.exitCode) << c.args.back();
    EXPECT_EQ(c.err, r.err);
  }

  const std::string before = ReadFile(archive_);
  // The documented spelling and the old one of the first release set the same field.
  ASSERT_EQ(0, Upk({"refresh", "-p", "app", "--product-version", "5.0", archive_}).exitCode);
  // 5.1 is newer than the 5.0 just recorded, so this fails only if the long option took effect.
  EXPECT_EQ(1, Upk({"verify", "-c", "5.1", archive_}).exitCode);
  ASSERT_EQ(0, Upk({"refresh", "-p", "app", "-v", "4.0", archive_}).exitCode);
  // The same installed version was refused while the archive said 3.6.13; at 4.0 it passes.
  EXPECT_EQ(0, Upk({"verify", "-c", "3.6.14", archive_}).exitCode);
  EXPECT_EQ(1, Upk({"verify", "-c", "4.1", archive_}).exitCode);
  const std::string after = ReadFile(archive_);
  // A refresh may change only the first 128 bytes; entries and index after them stay identical.
  EXPECT_EQ(before.substr(128), after.substr(128));

  WriteFile(dir_ / "none.upk", "UPK1");
  Result missing = Upk({"verify", "-c", "1", dir_ / "none.upk"});
  EXPECT_EQ(1, missing.exitCode);
  EXPECT_EQ("upk: " + (dir_ / "none.upk") + ": the archive has no readable product information\n",
            missing.err);
}

TEST_F(UpkToolTest, ExtractRefusesNamesOutsideTheDirectory) {
  WriteFile(dir_ / "src/x", "evil");
  // The inner sub must exist for the second name to resolve: from src/sub, both ../x and
  // sub/../../x lead to src/x, so create finds a real file and stores the unsafe name.
  testing_support::MakeDirs(dir_ / "src/sub/sub");
  for (const char* name : {"../x", "sub/../../x"}) {
    for (const char* mode : {"--raw", "decoded"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      ASSERT_EQ(0, Upk({"create", "-f", "-C", dir_ / "src/sub", archive_, name}).exitCode);
      TempDir out;
      // Two levels deep, so that an escaping entry would land at in/x, still inside the temporary
      // directory where the checks can see it.
      std::vector<std::string> args = {"extract", "-C", out / "in/deeper"};
      // The word decoded is only a label for the trace; that mode is the absence of --raw.
      if (std::string(mode) == "--raw") args.push_back(mode);
      args.push_back(archive_);
      Result r = Upk(args);
      EXPECT_EQ(1, r.exitCode);
      EXPECT_NE(std::string::npos, r.err.find("upk: refusing unsafe entry name")) << r.err;
      EXPECT_FALSE(Exists(out / "in/x"));
      EXPECT_FALSE(Exists(out / "x"));
    }
  }
}

TEST_F(UpkToolTest, UsageAndFailures) {
  WriteFile(dir_ / "f", "data");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;  // the message's start; empty: no message
  };
  // Status 2 cases are settled from the arguments alone: those naming archive_ get a usage message
  // although no such file exists. Byte positions in the control character messages count from 1,
  // so in "app\r" the offending byte is 4.
  const Case kCases[] = {
      {{}, 2, "upk: missing command"},
      {{"frob"}, 2, "upk: unknown command frob"},
      {{"list"}, 2, "upk: missing arguments"},
      {{"list", "a", "b"}, 2, "upk: too many arguments"},
      {{"create", archive_}, 2, "upk: missing arguments"},
      {{"create", "-p"}, 2, "upk: option -p needs a value"},
      {{"create", "--raw", archive_, dir_ / "f"}, 2, "upk: unknown option --raw"},
      {{"extract", "--xz", archive_}, 2, "upk: unknown option --xz"},
      {{"create", "-p", std::string(64, 'i'), archive_, dir_ / "f"}, 2, "upk: product id"},
      {{"refresh", "-p", "x", archive_}, 2,
       "upk: -p ID and --product-version VERSION are required"},
      // An id or version the applier would record and could not read back.
      {{"create", "-p", "app\r", archive_, dir_ / "f"}, 2,
       "upk: --product-id holds a control character (byte 4 is 0x0d)"},
      {{"create", "--product-version", "1.0\x7f", archive_, dir_ / "f"}, 2,
       "upk: --product-version holds a control character (byte 4 is 0x7f)"},
      {{"refresh", "-p", "x\ty", "--product-version", "2", archive_}, 2,
       "upk: --product-id holds a control character"},
      {{"refresh", "-p", "x", "--product-version", "2\n", archive_}, 2,
       "upk: --product-version holds a control character"},
      {{"verify", archive_}, 2, "upk: -c or -P is required"},
      {{"keygen", "-W", "-s", dir_ / "k"}, 2,
       "upk: --public-key-file PUBLIC and one -s SECRET are required"},
      {{"sign", archive_}, 2, "upk: -s SECRET is required"},
      {{"list", dir_ / "absent"}, 1,
       "upk: cannot open " + (dir_ / "absent") + ": No such file or directory\n"},
      {{"list", dir_ / "f"}, 1,
       "upk: cannot read the index of " + (dir_ / "f") + ": not an update archive, or its "
       "header or index is cut short or malformed\n"},
      {{"cat", dir_ / "f", "x"}, 1, "upk: cannot read the index of " + (dir_ / "f") + ": "},
      {{"extract", dir_.path()}, 1, "upk: cannot open " + dir_.path() + ": "},
      {{"info", dir_ / "f"}, 1, "upk: cannot read the header of " + (dir_ / "f") + ": not an "},
      {{"refresh", "-p", "x", "-v", "1", dir_ / "f"}, 1,
       "upk: cannot refresh " + (dir_ / "f") + ": not an update archive"},
      {{"create", archive_, dir_ / "f", dir_ / "absent"}, 1,
       "upk: cannot create " + archive_ + ": " + (dir_ / "absent") +
           ": No such file or directory\n"},
      {{"create", archive_, dir_.path()}, 1,
       "upk: cannot create " + archive_ + ": " + dir_.path() + ": not a regular file\n"},
      {{"create", "--xz", archive_, dir_ / "absent"}, 1, "upk: cannot read"},
      {{"sign", "-s", dir_ / "absent.key", archive_}, 1,
       "upk: cannot read the secret key " + (dir_ / "absent.key") +
           ": No such file or directory\n"},
  };
  for (const Case& c : kCases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Result r = Upk(c.args);
    EXPECT_EQ(c.status, r.exitCode);
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    // Where the expected text ends in a newline, the checks below make it the whole message.
    EXPECT_EQ(0u, r.err.rfind(c.errStart, 0)) << r.err;
    // Must stop here when empty, since back() on an empty string is undefined.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ('\n', r.err.back());
    // One line per problem: nothing of the archive library's own comes before it.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_FALSE(Exists(archive_));  // a failed creation leaves nothing
  }

  for (const char* command : {"create", "list", "extract", "cat", "info", "test", "check",
                              "refresh", "verify", "explain", "keygen", "sign",
                              "signed-content", "feed"}) {
    Result help = Upk({command, "--help"});
    EXPECT_EQ(0, help.exitCode);
    // Help goes to standard output and names the command asked about, so a generic usage text
    // would fail.
    EXPECT_EQ(0u, help.out.rfind(std::string("Usage: upk ") + command, 0)) << help.out;
  }
  EXPECT_EQ(0, Upk({"--help"}).exitCode);
}

// An existing archive is kept unless -f is given, and the refusal comes before any work.
TEST_F(UpkToolTest, CreateKeepsAnExistingArchiveAndWarnsAboutRawEntries) {
  WriteFile(dir_ / "f", "data");
  WriteFile(archive_, "precious");
  Result r = Upk({"create", "--xz", archive_, dir_ / "f"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("upk: " + archive_ + " exists; -f overwrites it\n", r.err);
  EXPECT_EQ("precious", ReadFile(archive_));

  // A directory as the destination gets its own message, not the advice to use -f.
  r = Upk({"create", "--xz", dir_.path(), dir_ / "f"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("is a directory")) << r.err;

  // Options may also follow the archive name; -C here still applies to f.
  r = Upk({"create", "-f", "--xz", archive_, "-C", dir_.path(), "f"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", r.err);
  // The same command without --xz still succeeds, but warns on standard error, so scripts cannot
  // take any output there for a failure.
  r = Upk({"create", "-f", archive_, "-C", dir_.path(), "f"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("upk: warning: without --xz the entries are stored raw; the updater applies only "
            "XZ-compressed entries\n",
            r.err);
}

}  // namespace
