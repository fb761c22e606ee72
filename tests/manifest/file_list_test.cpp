// The file list of a version: its text round-trips through the parser whatever the paths and
// link targets hold, malformed lists are refused, and an installation is compared with it
// entry by entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/result.h"
#include "manifest/file_list.h"
#include "test_support.h"

namespace {

using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kDigestA = Sha256Hex("a", 1);

FileListEntry File(const std::string& path, mode_t mode, const std::string& data) {
  FileListEntry e;
  e.kind = 'f';
  e.path = path;
  e.mode = mode;
  e.size = data.size();
  e.digest = Sha256Hex(data.data(), data.size());
  return e;
}

FileListEntry Link(const std::string& path, const std::string& target) {
  FileListEntry e;
  e.kind = 'l';
  e.path = path;
  e.target = target;
  return e;
}

FileListEntry Dir(const std::string& path, mode_t mode) {
  FileListEntry e;
  e.kind = 'd';
  e.path = path;
  e.mode = mode;
  return e;
}

TEST(FileList, FormatSortsAndParsesBack) {
  // Blanks in paths and targets, and a target that looks like a path and a length.
  std::vector<FileListEntry> entries = {
      File("z last", 0755, "x"),       Link("a link", "2 x y"), Dir("dir with blank", 0700),
      File("dir with blank/f", 0644, ""), Link("a.b", "../a link"),
  };
  const std::string text = FormatFileList(entries);
  EXPECT_EQ(0u, text.find("kiv-files 1\nl 5 2 x y a link\nl 9 ../a link a.b\nd 0700 dir with blank/\n"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("f 0755 1 " + Sha256Hex("x", 1) + " z last\n")) << text;
  std::vector<FileListEntry> parsed;
  ASSERT_EQ(UE_OK, ParseFileList(text, &parsed));
  ASSERT_EQ(entries.size(), parsed.size());
  EXPECT_EQ(text, FormatFileList(parsed));
  EXPECT_EQ("a link", parsed[0].path);
  EXPECT_EQ("2 x y", parsed[0].target);
  EXPECT_EQ("dir with blank", parsed[2].path);
  EXPECT_EQ(0700u, parsed[2].mode);
  EXPECT_EQ(0u, parsed[3].size);
}

TEST(FileList, MalformedListsAreRefused) {
  const std::string f = "f 0644 1 " + kDigestA + " ";
  const char* kBad[] = {
      "",
      "kiv-files 2\n",
      "kiv-files 1",                                  // no line end
      "x\nkiv-files 1\n",                              // the header is not first
      "kiv-files 1\nq 0644 a\n",                       // unknown kind
      "kiv-files 1\nd 0644 a\n",                       // a directory without its slash
      "kiv-files 1\nd 644 a/\n",                       // three digits
      "kiv-files 1\nd 0648 a/\n",                      // not octal
      "kiv-files 1\nl 5 abc a\n",                      // target runs past the line
      "kiv-files 1\nl 0  a\n",                         // empty target
      "kiv-files 1\nf 0644 1 abc a\n",                 // short digest
      "kiv-files 1\nf 0644 x 0 a\n",                   // size not a number
  };
  std::vector<FileListEntry> entries;
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UE_PARSE, ParseFileList(text, &entries));
  }
  const std::string kBadPaths[] = {
      "kiv-files 1\n" + f + "\n",                     // empty path
      "kiv-files 1\n" + f + "/abs\n",
      "kiv-files 1\n" + f + "a/../b\n",
      "kiv-files 1\n" + f + "b\n" + f + "a\n",        // out of order
      "kiv-files 1\n" + f + "a\n" + f + "a\n",        // twice
      "kiv-files 1\n" + f + "a\n\n",                  // an empty line
  };
  for (const std::string& text : kBadPaths) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UE_PARSE, ParseFileList(text, &entries));
  }
}

// Each kind of damage is drift in exactly the entry it hits; what the list does not name, and
// the write bits a umask takes, are not.
TEST(FileList, DriftNamesEachEntryThatDiffers) {
  TempDir t;
  const std::string root = t.path();
  MakeDirs(root + "/bin");
  WriteFile(root + "/bin/app", "program", 0755);
  WriteFile(root + "/data", "data");
  ASSERT_EQ(0, symlink("bin/app", (root + "/run").c_str()));
  MakeDirs(root + "/empty", 0700);
  std::vector<FileListEntry> list = {Dir("bin", 0755), File("bin/app", 0775, "program"),
                                     File("data", 0644, "data"), Link("run", "bin/app"),
                                     Dir("empty", 0700)};
  {
    std::vector<FileListEntry> parsed;
    ASSERT_EQ(UE_OK, ParseFileList(FormatFileList(list), &parsed));
    list = parsed;
  }
  // 0775 listed, 0755 installed: the group write bit is the umask's to take.
  WriteFile(root + "/extra", "not listed");
  EXPECT_EQ(std::vector<std::string>{}, FileListDrift(root, list));

  struct Case {
    const char* name;
    const char* command;  // run in the installation; undone by the next case's fresh copy
    const char* differs;
  } kCases[] = {
      {"missing file", "rm data", "data"},
      {"same size, other bytes", "printf DATA > data", "data"},
      {"other size", "printf data2 > data", "data"},
      {"lost its execute bit", "chmod 0644 bin/app", "bin/app"},
      {"file became a link", "rm data && ln -s bin/app data", "data"},
      {"link retargeted", "rm run && ln -s bin/../bin/app run", "run"},
      {"link became a file", "rm run && cp bin/app run", "run"},
      {"directory mode", "chmod 0755 empty", "empty"},
      {"directory removed", "rmdir empty", "empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    const std::string command = "cp -a '" + root + "/.' '" + copy.path() + "' && cd '" +
                                copy.path() + "' && " + c.command;
    ASSERT_EQ(0, system(command.c_str()));
    EXPECT_EQ(std::vector<std::string>{c.differs}, FileListDrift(copy.path(), list));
  }
}

}  // namespace
