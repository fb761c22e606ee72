// The update builder's rules and messages: what a manifest cannot name, usage, determinism.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "archive/product_info.h"
#include "manifest/file_list.h"
#include "mkupdate.h"
#include "mkupdate_fixture.h"
#include "test_support.h"

namespace {

using mkupdate_fixture::ArchiveEntry;
using mkupdate_fixture::Lines;
using mkupdate_fixture::WithoutContent;
using mkupdate_fixture::RunProgram;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteFile;

struct PathCase {
  std::string path;
  bool isDir;
  bool supported;
};

TEST(MkupdatePathRules, OnlyPathsTheApplierCanHandle) {
  const PathCase kCases[] = {
      {"bin/app", false, true},
      {"name with  blanks\tand a tab", false, true},
      {"#not a comment", false, true},
      {"\xc3\xbcnicode/\xe2\x82\xac", false, true},
      {"updates/last-update.log", false, true},
      {"lib/updating", false, true},
      {"updatesX/0", false, true},
      {"lib/updatev3.manifest", false, true},
      {"say\"hi", false, false},
      {"two\nlines", false, false},
      {"carriage\rreturn", false, false},
      {"a..b", false, false},
      {"d/../x", true, false},
      {"x.kiv-backup", false, false},
      {"d/x.kiv-backup", true, false},
      {"x.kiv-new", false, false},
      {"d.kiv-new", true, false},
      {".kiv-update-journal", false, false},
      {".kiv-staged-complete", false, false},
      {".kiv-installed", true, false},
      {"d/.kiv-update-journal", false, true},
      {"x.kiv-newer", false, true},
      {"updating", true, false},
      {"updating/x", false, false},
      {"updatev3.manifest", false, false},
      {"updatev2.manifest", true, false},
      {"updatev3.files", false, false},
      {"lib/updatev3.files", false, true},
      {"Updated/bin", false, false},
      {"UPDATES/0/x", false, false},
      // The applier holds a relative path in 1024 bytes; a directory has its slash too.
      {std::string(1023, 'f'), false, true},
      {std::string(1024, 'f'), false, false},
      {std::string(1022, 'd'), true, true},
      {std::string(1023, 'd'), true, false},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(c.supported, UnsupportedPathReason(c.path, c.isDir) == nullptr);
  }
}

struct UnsupportedCase {
  const char* name;
  std::function<void(const std::string& oldRoot, const std::string& newRoot)> make;
  const char* message;   // expected in the error line
  const char* leftOut;   // must not appear in the manifest of a --skip-unsupported build
};

TEST(MkupdateUnsupported, StopsTheBuildOrIsLeftOutWithAWarning) {
  const UnsupportedCase kCases[] = {
      {"fifo", [](auto&, auto& n) { ASSERT_EQ(0, mkfifo((n + "/pipe").c_str(), 0644)); },
       "/pipe: named pipe (FIFO), a special file", "pipe"},
      {"link target with a line break",
       [](auto&, auto& n) { ASSERT_EQ(0, symlink("a\nb", (n + "/link").c_str())); },
       "/link: line break in the link's target", "link"},
      {"quote", [](auto&, auto& n) { WriteFile(n + "/say\"hi", "x"); }, "say\"hi", "say"},
      {"newline", [](auto&, auto& n) { WriteFile(n + "/two\nlines", "x"); }, "two\\nlines",
       "lines"},
      {"dots", [](auto&, auto& n) { WriteFile(n + "/a..b", "x"); }, "a..b", "a..b"},
      {"backup suffix", [](auto&, auto& n) { WriteFile(n + "/x.kiv-backup", "x"); },
       "x.kiv-backup", "kiv-backup"},
      {"new-content suffix", [](auto&, auto& n) { WriteFile(n + "/lib/a.so.kiv-new", "x"); },
       "a.so.kiv-new: a name ending in \".kiv-new\"", "kiv-new"},
      {"recovery record", [](auto&, auto& n) { WriteFile(n + "/.kiv-update-journal", "x"); },
       "/.kiv-update-journal: \".kiv-update-journal\" at the top is the applier's recovery record",
       "journal"},
      {"staged mark in the old tree",
       [](auto& o, auto&) { WriteFile(o + "/.kiv-staged-complete", ""); },
       "/.kiv-staged-complete: \".kiv-staged-complete\" at the top", "staged"},
      {"long path",
       [](auto&, auto& n) {
         std::string p = n;
         for (int i = 0; i < 5; ++i) p += "/" + std::string(210, 'a' + i);
         WriteFile(p + "/f", "x");
       },
       "path of 1024 bytes or more", "eeee"},
      {"scratch directory", [](auto&, auto& n) { WriteFile(n + "/updating/x", "x"); },
       "/updating: \"updating\"", "updating"},
      {"set-user-ID", [](auto&, auto& n) { WriteFile(n + "/suid", "x", 04755); },
       "/suid: set-user-ID", "suid"},
  };
  for (const UnsupportedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "old/keep", "kept\n");
    WriteFile(t / "new/keep", "kept, changed\n");
    c.make(t / "old", t / "new");
    std::string archive = t / "out/update.upk";
    MakeDirs(t / "out");

    auto failed = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o", archive});
    EXPECT_EQ(1, failed.exitCode);
    EXPECT_EQ(1u, Lines(failed.err).size()) << failed.err;
    EXPECT_NE(std::string::npos, failed.err.find(c.message)) << failed.err;
    EXPECT_TRUE(testing_support::Snapshot(t / "out").empty()) << "nothing left behind";

    auto skipped = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o", archive,
                                    "--skip-unsupported", "-q"});
    ASSERT_EQ(0, skipped.exitCode) << skipped.err;
    EXPECT_NE(std::string::npos, skipped.err.find("warning")) << skipped.err;
    EXPECT_NE(std::string::npos, skipped.err.find(c.message)) << skipped.err;
    bool found = false;
    std::string manifest = ArchiveEntry(archive, "updatev3.manifest", &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string::npos, manifest.find(c.leftOut)) << manifest;
    EXPECT_NE(std::string::npos, manifest.find("\"keep\"")) << manifest;
  }
}

TEST(MkupdateCommandLine, UsageErrorsAndFailures) {
  TempDir t;
  WriteFile(t / "old/a", "a");
  WriteFile(t / "new/a", "a");
  std::string o = t / "u.upk";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case kCases[] = {
      {{}, 2},
      {{"--from", t / "old", "-o", o}, 2},
      {{"--to", t / "new", "-o", o}, 2},
      {{"--from", t / "old", "--to", t / "new"}, 2},
      {{"--from", t / "old", "--to", t / "new", "-o"}, 2},
      {{"--from", t / "old", "--to", t / "new", "-o", o, "--fast"}, 2},
      {{"--complete", "--to", t / "new", "-o", o, "-p", std::string(64, 'p')}, 2},
      {{"--complete", "--to", t / "new", "-o", o, "--product-version", std::string(32, '1')}, 2},
      {{"--complete", "--to", t / "new", "-o", o, "-v", "1.0"}, 2},  // -v is --verbose now
      {{"--complete", "--to", t / "new", "-o", t.path()}, 1},
      {{"--from", t / "old", "--to", t / "missing", "-o", o}, 1},
      {{"--from", t / "old", "--to", t / "new", "-o", t / "no/such/dir/u.upk"}, 1},
      // Nothing to do: the applier would refuse a manifest without actions.
      {{"--from", t / "old", "--to", t / "new", "-o", o}, 1},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = RunProgram("mkupdate", c.args);
    EXPECT_EQ(c.exitCode, r.exitCode);
    EXPECT_EQ(1u, Lines(r.err).size()) << r.err;
    EXPECT_EQ(0, r.err.compare(0, 10, "mkupdate: ")) << r.err;
    EXPECT_FALSE(testing_support::Exists(o));
  }
  auto help = RunProgram("mkupdate", {"--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_EQ(0, help.out.compare(0, 16, "Usage: mkupdate ")) << help.out;
}

// An id or version with a control character (a CR from a file with CRLF line ends) would reach
// the applier's installed record, which it could not read back: refused where it is given,
// naming the option, before anything is read or written.
TEST(MkupdateCommandLine, ControlCharactersInIdsAndVersionsAreRefused) {
  TempDir t;
  WriteFile(t / "old/a", "a");
  WriteFile(t / "new/a", "changed");
  MakeDirs(t / "out");
  const std::vector<std::string> build = {"--from", t / "old", "--to", t / "new", "-o",
                                          t / "out/u.upk"};
  const std::vector<std::string> release = {"release", "--to", t / "new", "-o", t / "out",
                                            "--sign", t / "absent.key"};
  struct Case {
    const std::vector<std::string>& base;
    std::vector<std::string> more;
    const char* option;
  };
  const Case kCases[] = {
      {build, {"-p", "app\r"}, "--product-id"},
      {build, {"--product-version", "1.0\r"}, "--product-version"},
      {build, {"--product-version", "1.0\x7f"}, "--product-version"},
      {build, {"--from-version", "1\t"}, "--from-version"},
      {release, {"--version", "2", "-p", "a\x01pp"}, "--product-id"},
      {release, {"--version", "2\r"}, "--version"},
      {release, {"--version", "2", "--from", "1\r=" + t / "old"}, "--from"},
      {release, {"--version", "2", "--minimum-version", "1\x1b"}, "--minimum-version"},
      {{"release", "-o", t / "out", "--sign", t / "absent.key"}, {"--withdraw", "1\n"},
       "--withdraw"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = c.base;
    args.insert(args.end(), c.more.begin(), c.more.end());
    SCOPED_TRACE(c.option);
    auto r = RunProgram("mkupdate", args);
    EXPECT_EQ(2, r.exitCode);
    EXPECT_EQ(1u, Lines(r.err).size()) << r.err;
    EXPECT_EQ(0u, r.err.find(std::string("mkupdate: ") + c.option +
                             " holds a control character (byte "))
        << r.err;
    EXPECT_TRUE(testing_support::Snapshot(t / "out").empty());
  }
}

// Without --product-version every archive says version 0, so an installation that has one
// takes any other for already applied: the build warns, and still succeeds.
TEST(MkupdateCommandLine, WarnsWhenNoProductVersionIsGiven) {
  TempDir t;
  WriteFile(t / "old/a", "a");
  WriteFile(t / "new/a", "changed");
  auto build = [&](const std::string& output, std::vector<std::string> more) {
    std::vector<std::string> args = {"--from", t / "old", "--to", t / "new", "-q", "-o", output};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram("mkupdate", args);
  };
  auto r = build(t / "unversioned.upk", {});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(1u, Lines(r.err).size()) << r.err;
  EXPECT_EQ(0u, r.err.find("mkupdate: warning: no --product-version: ")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("give each release its own version\n")) << r.err;
  EXPECT_TRUE(testing_support::Exists(t / "unversioned.upk"));

  r = build(t / "versioned.upk", {"--product-version", "2"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.err);
}

// The output is checked before any work; an existing one is replaced only with -f, and the
// product version has its long option now that -v means more output.
TEST(MkupdateCommandLine, OutputIsCheckedFirstAndReplacedOnlyWithForce) {
  TempDir t;
  WriteFile(t / "old/a", "a");
  WriteFile(t / "new/a", "changed");
  WriteFile(t / "new/b", "b");
  WriteFile(t / "u.upk", "precious");
  std::vector<std::string> args = {"--from", t / "old", "--to", t / "new", "-o", t / "u.upk"};
  auto r = RunProgram("mkupdate", args);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("mkupdate: " + (t / "u.upk") + " exists; -f overwrites it\n", r.err);
  EXPECT_EQ("precious", testing_support::ReadFile(t / "u.upk"));

  args.insert(args.end(), {"-f", "-v", "--product-version", "2.5"});
  r = RunProgram("mkupdate", args);
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("mkupdate: file b (new, mode 0644)\n")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("mkupdate: wrote ")) << r.err;
  auto info = testing_support::RunProgram(std::string(UPD_BIN_DIR) + "/upk", {"info", t / "u.upk"});
  EXPECT_NE(std::string::npos, info.out.find("product version: 2.5\n")) << info.out;

  auto version = RunProgram("mkupdate", {"--version"});
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ(0u, version.out.rfind("mkupdate ", 0)) << version.out;
}

// Stopped by SIGTERM or SIGINT while it works, mkupdate removes its work directory and leaves
// no archive. Standard error is a pipe of one page that nobody reads: the -v lines, one per
// file, fill it and stall the build while the work directory exists, so the signal always
// arrives mid-build, however fast the machine.
TEST(MkupdateSignals, ASignalRemovesTheWorkDirectory) {
  TempDir t;
  for (int i = 0; i < 1500; ++i) {
    WriteFile(t / ("new/some/longer/directory/name/file-" + std::to_string(i) + ".txt"), "x");
  }
  MakeDirs(t / "out");
  const std::string program = std::string(UPD_BIN_DIR) + "/mkupdate";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(program.c_str(), "mkupdate", "--complete", "--to", (t / "new").c_str(), "-o",
            (t / "out/u.upk").c_str(), "-v", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    auto workDirs = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(t / "out"))
        n += e.path().filename().string().rfind(".mkupdate.", 0) == 0;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (workDirs() == 0 && std::chrono::steady_clock::now() < deadline) usleep(20 * 1000);
    ASSERT_EQ(1, workDirs()) << "no work directory appeared";
    ASSERT_EQ(0, kill(pid, sig));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(0, workDirs());
    EXPECT_FALSE(testing_support::Exists(t / "out/u.upk"));
  }
}

// The manifest and precomplete texts line for line: keywords, quoted arguments, the "type"
// line first, removals before patches and adds, directories with their trailing slash and
// deepest first. The applier would read several wrong forms (an unquoted path, a missing
// "type" line) without complaint, so only the text itself shows them.
TEST(MkupdateOutput, ManifestLinesAreExact) {
  TempDir t;
  std::string lines, changed;
  for (int i = 0; i < 5000; ++i) {
    lines += std::to_string(i) + "\n";
    changed += (i == 2500 ? "changed" : std::to_string(i)) + "\n";
  }
  WriteFile(t / "old/big.txt", lines);
  WriteFile(t / "new/big.txt", changed);
  WriteFile(t / "old/d/e/f", "f");
  WriteFile(t / "old/gone", "gone");
  WriteFile(t / "old/x/keep", "k");
  WriteFile(t / "new/keep", "k");
  WriteFile(t / "old/x/y/z", "z");
  WriteFile(t / "new/empty", "");
  WriteFile(t / "new/n/a b", "blank");
  WriteFile(t / "new/n/new", "n");

  const std::string removals =
      "remove \"d/e/f\"\nremove \"gone\"\nremove \"x/keep\"\nremove \"x/y/z\"\n";
  const std::string adds = "add \"empty\"\nadd \"keep\"\nadd \"n/a b\"\nadd \"n/new\"\n";
  const std::string rmdirs = "rmdir \"x/y/\"\nrmdir \"x/\"\nrmdir \"d/e/\"\nrmdir \"d/\"\n";
  struct Case {
    bool complete;
    std::string manifest;
    std::string precomplete;  // empty: the update ships none
  };
  const Case kCases[] = {
      {false,
       "type \"partial\"\n" + removals + "patch \"big.txt.patch\" \"big.txt\"\n" + adds + rmdirs,
       ""},
      {true, "type \"complete\"\n" + removals + "add \"big.txt\"\n" + adds +
                 "add \"precomplete\"\n" + rmdirs,
       "remove \"big.txt\"\nremove \"empty\"\nremove \"keep\"\nremove \"n/a b\"\n"
       "remove \"n/new\"\nremove \"precomplete\"\nrmdir \"n/\"\n"},
  };
  std::vector<std::string> contents;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.complete ? "complete" : "partial");
    std::string archive = t / (c.complete ? "c.upk" : "p.upk");
    std::vector<std::string> args = {"--from", t / "old", "--to", t / "new", "-o", archive, "-q"};
    if (c.complete) args.push_back("--complete");
    auto r = RunProgram("mkupdate", args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    bool found = false;
    const std::string manifest = ArchiveEntry(archive, "updatev3.manifest", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(c.manifest, WithoutContent(manifest));
    contents.push_back(ManifestContentId(manifest.c_str()));
    EXPECT_EQ(c.precomplete, ArchiveEntry(archive, "precomplete", &found));
    EXPECT_EQ(c.complete, found);
    ArchiveEntry(archive, "updatev3.files", &found);
    EXPECT_EQ(c.complete, found);
  }
  // Both name the content of the new tree: the SHA-256 of the list the complete one carries.
  bool found = false;
  const std::string list = ArchiveEntry(t / "c.upk", "updatev3.files", &found);
  ASSERT_EQ(2u, contents.size());
  EXPECT_EQ(Sha256Hex(list.data(), list.size()), contents[0]);
  EXPECT_EQ(contents[0], contents[1]);
}

// The list a first installer ships is the one a complete update of the same tree ships, and
// an existing one is replaced only with -f.
TEST(MkupdateOutput, WritePrecompleteWritesTheListOfACompleteUpdate) {
  TempDir t;
  WriteFile(t / "tree/bin/app", "app", 0755);
  WriteFile(t / "tree/lib/deep/x.so", "x");
  WriteFile(t / "tree/readme", "r");
  const std::string list = t / "tree/precomplete";
  auto r = RunProgram("mkupdate", {"--write-precomplete", t / "tree"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  const std::string expected =
      "remove \"bin/app\"\nremove \"lib/deep/x.so\"\nremove \"readme\"\n"
      "remove \"precomplete\"\nrmdir \"lib/deep/\"\nrmdir \"lib/\"\nrmdir \"bin/\"\n";
  EXPECT_EQ(expected, testing_support::ReadFile(list));

  r = RunProgram("mkupdate", {"--complete", "--to", t / "tree", "-o", t / "c.upk", "-q"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  bool found = false;
  EXPECT_EQ(expected, ArchiveEntry(t / "c.upk", "precomplete", &found));

  WriteFile(list, "kept");
  r = RunProgram("mkupdate", {"--write-precomplete", t / "tree"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("kept", testing_support::ReadFile(list));
  r = RunProgram("mkupdate", {"--write-precomplete", t / "tree", "-f"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(expected, testing_support::ReadFile(list));
  r = RunProgram("mkupdate", {"--write-precomplete", t / "missing"});
  EXPECT_EQ(1, r.exitCode);
}

TEST(MkupdateOutput, SameTreesGiveTheSameArchive) {
  TempDir t;
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i);
    std::string data = testing_support::RandomBytes(3000 + i * 700, i);
    WriteFile(t / ("old/d" + std::to_string(i % 3) + "/" + name), data);
    if (i % 4) data[i * 100] ^= 0x5a;
    WriteFile(t / ("new/d" + std::to_string(i % 4) + "/" + name), data, i % 2 ? 0755 : 0644);
  }
  auto first = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o", t / "1.upk",
                                       "--product-version", "1"});
  auto second = RunProgram("mkupdate", {"--from", t / "old", "--to", t / "new", "-o", t / "2.upk",
                                        "-q", "--product-version", "1"});
  ASSERT_EQ(0, first.exitCode) << first.err;
  ASSERT_EQ(0, second.exitCode) << second.err;
  EXPECT_NE(std::string::npos, first.err.find("mkupdate: wrote ")) << first.err;
  EXPECT_EQ("", second.err) << "-q keeps standard error quiet";
  std::string a = testing_support::ReadFile(t / "1.upk");
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == testing_support::ReadFile(t / "2.upk"));
}

}  // namespace

namespace {

// An ELF header that names the machine `machine` (little-endian, 64-bit).
std::string ElfFile(uint16_t machine) {
  std::string elf = "\x7f" "ELF\x02\x01\x01";
  elf.resize(64, '\0');
  elf[18] = static_cast<char>(machine & 0xff);
  elf[19] = static_cast<char>(machine >> 8);
  return elf + testing_support::RandomBytes(2000, machine);
}

TEST(MkupdateOutput, EveryEntryIsOneXzStreamTheApplierDecodes) {
  // Stream flags at byte 7 name the check; the first block header (byte 12 on) gives the
  // number of filters in its flags byte and then the first filter's id.
  struct Case {
    const char* name;
    std::string content;
    uint8_t filters;   // filter count less one
    uint8_t firstId;   // 0x04 x86 BCJ, 0x21 LZMA2
  };
  const Case kCases[] = {
      {"x86-64 program", ElfFile(62), 1, 0x04},
      {"i386 library", ElfFile(3), 1, 0x04},
      {"arm64 program", ElfFile(183), 0, 0x21},
      {"text", "not a program\n", 0, 0x21},
  };
  TempDir t;
  MakeDirs(t / "new");
  for (const Case& c : kCases) WriteFile(t / ("new/" + std::string(c.name)), c.content);
  std::string archive = t / "u.upk";
  auto r = RunProgram("mkupdate", {"--complete", "--to", t / "new", "-o", archive, "-q"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string stored = mkupdate_fixture::StoredEntry(archive, c.name);
    ASSERT_GT(stored.size(), 15u);
    EXPECT_EQ(0, stored.compare(0, 6, "\xfd" "7zXZ\0", 6));
    EXPECT_EQ(0x04, stored[7]) << "CRC-64 check";
    EXPECT_EQ(c.filters, stored[13] & 0x03);
    EXPECT_EQ(c.firstId, static_cast<uint8_t>(stored[14]));
    bool found = false;
    EXPECT_EQ(c.content, ArchiveEntry(archive, c.name, &found));
    EXPECT_TRUE(found);
  }
}

}  // namespace
