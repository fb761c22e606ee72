/*
 * Checks an INI reader through files written into temporary directories: which bytes form headers,
 * keys and values, how long values are cut, and which failures count as read errors rather than
 * parse errors. A table of small texts drives most of the format checks through ReadWindowStrings,
 * which looks for Title and Info under [Strings]. Separate tests cover long values, files that
 * cannot be read, and LoadIniStrings with keys and a section chosen by the caller. Output buffers
 * whose contents matter after a failure or a short value are filled with 'X' first, so that
 * leftovers show up.
 */
#include "ui/strings_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/result.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;
using namespace std::string_literals;

struct WindowCase {
  const char* name;
  // A std::string rather than a C string, so that a case can carry a NUL and the bytes after it
  // into the file; its literal then needs the s suffix, or it would be cut at the NUL.
  std::string text;
  int expected;
  const char* title;  // checked only when expected is UE_OK
  const char* info;
};

// UE_OK needs both Title and Info, possibly from different [Strings] sections. Blanks are dropped
// before a key but not around "=": "Title = Update" defines the key "Title " with a trailing
// blank, so Title is missing and the result is UE_PARSE.
const WindowCase kWindowCases[] = {
    {"plain", "[Strings]\nTitle=Update\nInfo=Please wait\n", UE_OK, "Update", "Please wait"},
    {"crlf", "[Strings]\r\nTitle=Update\r\nInfo=Please wait\r\n", UE_OK, "Update", "Please wait"},
    {"cr and blank lines", "\n\n[Strings]\r\r\rTitle=Update\n\n\r\nInfo=Please wait", UE_OK,
     "Update", "Please wait"},
    {"blanks around = belong to key and value", "[Strings]\nTitle = Update\nInfo=x\n", UE_PARSE,
     "", ""},
    {"blanks kept in value", "[Strings]\nTitle = Update\nTitle=  Up \t\nInfo=a=b=c\n", UE_OK,
     "  Up \t", "a=b=c"},
    {"empty value counts", "[Strings]\nTitle=\nInfo=x\n", UE_OK, "", "x"},
    {"leading = skipped", "[Strings]\n==Title=x\nInfo=y\n", UE_OK, "x", "y"},
    {"leading blanks skipped", "[Strings]\n \tTitle=x\n\t Info=y\n", UE_OK, "x", "y"},
    {"key case matters", "[Strings]\ntitle=x\nInfo=y\n", UE_PARSE, "", ""},
    {"section case matters", "[strings]\nTitle=x\nInfo=y\n", UE_PARSE, "", ""},
    {"header without ]", "[Strings\nTitle=x\nInfo=y\n", UE_OK, "x", "y"},
    {"blanks after ]", "[Strings] \t\nTitle=x\nInfo=y\n", UE_OK, "x", "y"},
    {"indented header", "  [Strings]\nTitle=x\nInfo=y\n", UE_OK, "x", "y"},
    {"text after ]", "[Strings] ;note\nTitle=x\nInfo=y\n", UE_PARSE, "", ""},
    {"second ]", "[Strings]]\nTitle=x\nInfo=y\n", UE_PARSE, "", ""},
    {"empty name", "[]Strings]\nTitle=x\nInfo=y\n", UE_PARSE, "", ""},
    {"invalid header ends section", "[Strings]\nTitle=x\n[]\nInfo=y\n", UE_PARSE, "", ""},
    {"other section ends it", "[Strings]\nTitle=x\n[Other]\nInfo=y\n", UE_PARSE, "", ""},
    {"keys before first header", "Title=x\nInfo=y\n[Strings]\nTitle=z\n", UE_PARSE, "", ""},
    {"comments", "[Strings]\n;Title=x\n#Info=y\nTitle=a\nInfo=b\n#Title=c\n", UE_OK, "a", "b"},
    {"indented # is a key", "[Strings]\n  #Title=x\nInfo=y\n", UE_PARSE, "", ""},
    {"indented ; is a key", "[Strings]\n  ;Title=x\nTitle=a\nInfo=y\n", UE_OK, "a", "y"},
    {"title twice, no info", "[Strings]\nTitle=one\nTitle=two\n", UE_PARSE, "", ""},
    {"last definition wins", "[Strings]\nTitle=one\nTitle=two\nInfo=i\n", UE_OK, "two", "i"},
    {"two wanted sections", "[Strings]\nTitle=t\n[Other]\nInfo=no\n[Strings]\nInfo=i\n", UE_OK,
     "t", "i"},
    {"NUL ends the text", "[Strings]\nTitle=t\nInfo=i\0\nInfo=j\n"s, UE_OK, "t", "i"},
    // A wanted key without "=" has no value: it defines nothing and overwrites nothing.
    {"bare key", "[Strings]\nTitle\nInfo=i\n", UE_PARSE, "", ""},
    {"key after =", "[Strings]\n=Title\nInfo=i\n", UE_PARSE, "", ""},
    {"bare key keeps earlier", "[Strings]\nTitle=t\nTitle\n=Title\nInfo=i\n", UE_OK, "t", "i"},
    {"lone =", "[Strings]\n=\nTitle=t\nInfo=i\n", UE_OK, "t", "i"},
};

TEST(ReadWindowStrings, ParsesTheFormat) {
  TempDir dir;
  const std::string path = dir / "updater.ini";
  for (const WindowCase& c : kWindowCases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    WindowStrings strings;
    // Leaves no zero byte in the struct, so a terminator found below must have been written by the
    // call.
    memset(&strings, 'X', sizeof strings);
    ASSERT_EQ(c.expected, ReadWindowStrings(path.c_str(), &strings));
    // Whatever the result, both fields are terminated strings.
    EXPECT_NE(nullptr, memchr(strings.title, 0, sizeof strings.title));
    EXPECT_NE(nullptr, memchr(strings.info, 0, sizeof strings.info));
    if (c.expected == UE_OK) {
      EXPECT_STREQ(c.title, strings.title);
      EXPECT_STREQ(c.info, strings.info);
    }
  }
}

// The two lengths sit on either side of the limit: 700 bytes lose their last 101, while exactly
// 599 come back whole. A long value is shortened and still gives UE_OK.
TEST(ReadWindowStrings, CutsLongValuesTo599Bytes) {
  TempDir dir;
  const std::string path = dir / "updater.ini";
  const std::string title(700, 't');
  const std::string info(599, 'i');
  WriteFile(path, "[Strings]\nTitle=" + title + "\nInfo=" + info + "\n");
  WindowStrings strings;
  ASSERT_EQ(UE_OK, ReadWindowStrings(path.c_str(), &strings));
  EXPECT_EQ(title.substr(0, 599), strings.title);
  EXPECT_EQ(info, strings.info);
}

// An empty file and a directory give UE_READ like a missing file, whereas a readable text lacking
// the keys gives UE_PARSE.
TEST(ReadWindowStrings, UnreadableFilesAreReadErrors) {
  TempDir dir;
  WindowStrings strings;
  EXPECT_EQ(UE_READ, ReadWindowStrings((dir / "missing.ini").c_str(), &strings));
  WriteFile(dir / "empty.ini", "");
  EXPECT_EQ(UE_READ, ReadWindowStrings((dir / "empty.ini").c_str(), &strings));
  EXPECT_EQ(UE_READ, ReadWindowStrings(dir.path().c_str(), &strings));

  const std::string locked = dir / "locked.ini";
  WriteFile(locked, "[Strings]\nTitle=t\nInfo=i\n", 0);
  // Root can read a file whatever its mode bits say, so the check has to run without privileges to
  // see the refusal.
  EXPECT_EQ(0, testing_support::RunUnprivileged([&] {
              WindowStrings s;
              return ReadWindowStrings(locked.c_str(), &s) == UE_READ ? 0 : 1;
            }));

  // Far more than memory: refused before any attempt to allocate it.
  const std::string huge = dir / "huge.ini";
  WriteFile(huge, "[Strings]\nTitle=t\nInfo=i\n");
  // Growing the file leaves its valid text at the start, so only the size can cause the error. The
  // added range is a hole that takes no disk space; file systems that cannot hold such a length
  // skip the check.
  if (truncate(huge.c_str(), 1LL << 40) != 0) GTEST_SKIP() << "no sparse 1 TiB file here";
  EXPECT_EQ(UE_READ, ReadWindowStrings(huge.c_str(), &strings));
}

TEST(LoadIniStrings, ReadsAnyKeysOfANamedSection) {
  TempDir dir;
  const std::string path = dir / "app.ini";
  // The file lists C before A and B, so values must follow the order of the keys array, not of the
  // file; "A=wrong" shows that other sections are passed over.
  WriteFile(path, "[Strings]\nA=wrong\n[Labels]\nC=3\nA=1\nB=2\n");
  const char* const keys[] = {"A", "B", "C"};
  char values[3][kIniValueSize];
  memset(values, 'X', sizeof values);
  ASSERT_EQ(UE_OK, LoadIniStrings(path.c_str(), keys, values, 3, "Labels"));
  EXPECT_STREQ("1", values[0]);
  EXPECT_STREQ("2", values[1]);
  EXPECT_STREQ("3", values[2]);

  // A key that is not found leaves an empty slot, not what the caller had there.
  const char* const missing[] = {"A", "D"};
  memset(values, 'X', sizeof values);
  // One missing key makes the whole call UE_PARSE, yet the value found for A is still delivered.
  EXPECT_EQ(UE_PARSE, LoadIniStrings(path.c_str(), missing, values, 2, "Labels"));
  EXPECT_STREQ("1", values[0]);
  EXPECT_STREQ("", values[1]);

  // Counts of zero and above kMaxIniKeys are refused. The arrays have three entries, so the second
  // call relies on the count being checked before they are indexed.
  EXPECT_EQ(UE_PARSE, LoadIniStrings(path.c_str(), keys, values, 0, "Labels"));
  EXPECT_EQ(UE_PARSE, LoadIniStrings(path.c_str(), keys, values, kMaxIniKeys + 1, "Labels"));
}

}  // namespace
