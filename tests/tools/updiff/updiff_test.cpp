/*
 * Drives the built updiff program through a shell and judges it from outside, by exit status, the
 * text on its two output streams and the files it leaves. A helper runs one command line inside a
 * test's own temporary directory and hands back an outcome that the tests compare with what they
 * expect. Tests that apply a patch first make it with an earlier run in the same directory, so
 * those runs must stay in order. Status 0 stands for success, 1 for a failed operation and 2 for
 * wrong usage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

using testing_support::Exists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Runs build/updiff with `args` (already shell-quoted where needed) after the shell
// commands in `setup`.
Outcome Updiff(const TempDir& dir, const std::string& args, const std::string& setup = "") {
  // The setup runs in the same shell before the program, so a limit or trap set there also holds
  // for updiff.
  const std::string cmd = setup + std::string(UPD_BIN_DIR) + "/updiff " + args + " >" +
                          (dir / ".out") + " 2>" + (dir / ".err");
  const int raw = std::system(cmd.c_str());
  // A command that did not exit normally gives -1, which matches no status the tests expect.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir / ".out"), ReadFile(dir / ".err")};
}

// Counts newline characters, so an unterminated last line is left out: "a\nb" gives 1.
int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

TEST(Updiff, MakesAndAppliesAPatch) {
  TempDir dir;
  const std::string oldData = RandomBytes(100000, 1);
  // The first 40000 bytes keep their offsets and the other 60000 move up by 8, so the match has to
  // be found again after the insertion.
  const std::string newData = oldData.substr(0, 40000) + "inserted" + oldData.substr(40000);
  WriteFile(dir / "old", oldData);
  WriteFile(dir / "new", newData);

  // The space inside each name literal separates the arguments, as / binds tighter than +.
  Outcome r = Updiff(dir, dir / "old " + dir / "new " + dir / "p");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  const std::string patch = ReadFile(dir / "p");
  EXPECT_EQ("UPDIFF10", patch.substr(0, 8));
  // Stops the test before bytes 28 to 31 of a shorter patch are read.
  ASSERT_GE(patch.size(), 32u);
  // Going through unsigned char prevents sign extension, which would turn 0x80 into 0xFFFFFF80 and
  // spoil the OR below.
  const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(patch[i])); };
  // Big-endian: bytes 0, 0, 0, 8 give 8, the length of "inserted".
  const uint32_t extraSize = byte(28) << 24 | byte(29) << 16 | byte(30) << 8 | byte(31);
  EXPECT_LE(extraSize, 8u) << "only the insertion belongs in the extra block";

  r = Updiff(dir, dir / "old " + dir / "new " + dir / "p2");
  EXPECT_TRUE(patch == ReadFile(dir / "p2")) << "output is not deterministic";

  r = Updiff(dir, "--apply " + dir / "old " + dir / "p " + dir / "rebuilt");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(newData == ReadFile(dir / "rebuilt"));
}

TEST(Updiff, UsageAndHelp) {
  TempDir dir;
  struct Case {
    const char* args;
    int status;
  };
  const Case cases[] = {
      {"", 2}, {"a b", 2}, {"a b c d", 2}, {"--bogus a b", 2}, {"--apply a b", 2}, {"--help", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = Updiff(dir, c.args);
    EXPECT_EQ(c.status, r.status);
    // Wrong usage must explain itself on stderr, while requested help belongs on stdout.
    EXPECT_NE(std::string::npos, (c.status ? r.err : r.out).find("usage: updiff"));
  }
}

// Every failure is exit status 1 with exactly one line on stderr, and no output file is left.
TEST(Updiff, FailuresAreOneLineAndLeaveNoOutput) {
  TempDir dir;
  WriteFile(dir / "old", "old contents");
  WriteFile(dir / "other", "other contents");
  WriteFile(dir / "notpatch", std::string(40, 'x'));
  WriteFile(dir / "large", RandomBytes(5000, 2));
  ASSERT_EQ(0, Updiff(dir, dir / "old " + dir / "other " + dir / "p").status);
  // Made before any file size limit applies, so that the later case fails on writing the 5000
  // rebuilt bytes.
  ASSERT_EQ(0, Updiff(dir, dir / "old " + dir / "large " + dir / "plarge").status);
  // truncate needs an existing file, so an empty one is created first.
  WriteFile(dir / "big", "");
  // 0x80000000 is 2147483648, so the largest accepted size is 2147483647.
  ASSERT_EQ(0, truncate((dir / "big").c_str(), 0x80000000LL));  // sparse, one byte over the limit
  // Files may grow to 1 KiB only; the signal is ignored so that the write itself fails.
  const std::string smallDisk = "ulimit -f 1; trap '' XFSZ; ";

  struct Case {
    const char* name;
    std::string args;
    // Must repeat the last operand of args, since its absence is checked after the run.
    std::string output;
    std::string message;
    std::string setup;
  };
  const Case cases[] = {
      {"missing old", dir / "nothing " + dir / "old " + dir / "q", dir / "q",
       "No such file or directory", ""},
      {"old too large", dir / "big " + dir / "old " + dir / "q", dir / "q", "too large", ""},
      {"new too large", dir / "old " + dir / "big " + dir / "q", dir / "q", "too large", ""},
      {"patch cannot be written", dir / "old " + dir / "large " + dir / "q", dir / "q",
       "too large", smallDisk},
      {"not a patch", "--apply " + dir / "old " + dir / "notpatch " + dir / "n", dir / "n",
       "not a valid patch", ""},
      {"wrong source", "--apply " + dir / "other " + dir / "p " + dir / "n", dir / "n",
       "wrong size", ""},
      {"new file cannot be written", "--apply " + dir / "old " + dir / "plarge " + dir / "n",
       dir / "n", "cannot write", smallDisk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Updiff(dir, c.args, c.setup);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1, Lines(r.err)) << r.err;
    // Position 0 means the message starts with the program's name.
    EXPECT_EQ(0u, r.err.find("updiff: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_FALSE(Exists(c.output));
  }

  // Writing the new file over the patch being applied would destroy the patch.
  const std::string patch = ReadFile(dir / "p");
  Outcome r = Updiff(dir, "--apply " + dir / "old " + dir / "p " + dir / "p");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("is the patch itself")) << r.err;
  EXPECT_TRUE(patch == ReadFile(dir / "p")) << "the patch was changed";
}

// A failed write must not remove an output that is not an ordinary file.
TEST(Updiff, FailedWriteKeepsADeviceOutput) {
  TempDir dir;
  WriteFile(dir / "old", "old contents");
  WriteFile(dir / "new", "new contents");
  ASSERT_EQ(0, Updiff(dir, dir / "old " + dir / "new " + dir / "p").status);
  // A private node for the always-full device, so that a fault cannot harm the real one.
  if (mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot create a device node here";
  Outcome r = Updiff(dir, "--apply " + dir / "old " + dir / "p " + dir / "full");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot write")) << r.err;
  struct stat st;
  // Fails if the node was removed; the mode check below catches an ordinary file put in its place.
  ASSERT_EQ(0, stat((dir / "full").c_str(), &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}
