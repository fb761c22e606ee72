/*
 * Checks how versions are compared, how the product id and version are read from an archive, how
 * they are verified before an update, and how installed records and manifests are parsed.
 * Malformed archives are put together byte by byte with Block, InfoData and ArchiveWithBlocks,
 * while the verification tests mostly go through the real creator and a PackageReader. The tables
 * pair an input with an exact result code, and the loops name the failing row through
 * SCOPED_TRACE. On success the id and version strings belong to the caller, so the loops release
 * them with upk_free_product_info.
 */
#include "archive/product_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/package_reader.h"
#include "archive/upk_create.h"
#include "common/result.h"
#include "test_support.h"
#include "upk_fixture.h"

using testing_support::TempDir;
using testing_support::WriteFile;

using upk_fixture::Be32;
using upk_fixture::Quietly;

namespace {

// The size field counts its own eight header bytes as well as the data: Block(7, "skip me") states
// 8 + 7 = 15.
std::string Block(uint32_t id, const std::string& data) {
  return Be32(static_cast<uint32_t>(8 + data.size())) + Be32(id) + data;
}

// A product-information block's data: id, version and zero filler up to `dataSize`.
std::string InfoData(const std::string& id, const std::string& version, size_t dataSize = 96) {
  // The longest accepted texts fill the default size exactly: 63 + 1 + 31 + 1 = 96. The resize
  // would cut longer data, so the rows with one byte too many in a single text keep the other text
  // short and stay at 96, which leaves the text length as the only thing wrong.
  std::string data = id + '\0' + version + '\0';
  data.resize(dataSize, '\0');
  return data;
}

// Extended header without signatures, then `blockSection` (count and blocks, or nothing),
// one entry and the index.
std::string ArchiveWithBlocks(const std::string& blockSection) {
  // The entry data starts after the magic (4), the index offset (4), the 12 zero bytes and the
  // block section, so at 20 when that section is empty.
  const uint32_t dataOffset = static_cast<uint32_t>(20 + blockSection.size());
  // The last four of the twelve zero bytes are the signature count of 0; the block count, if there
  // is one, follows them at byte 20.
  std::string body = std::string(12, '\0') + blockSection + "x";
  // Offset, length, mode and the NUL-terminated name, 14 bytes here. The size written ahead of the
  // index must match, which is why it is taken from the string.
  std::string index = Be32(dataOffset) + Be32(1) + Be32(0644) + "e" + std::string(1, '\0');
  // The index offset counts from the start of the file, hence the 8 for the magic and the offset
  // field itself.
  return "UPK1" + Be32(static_cast<uint32_t>(8 + body.size())) + body +
         Be32(static_cast<uint32_t>(index.size())) + index;
}

// `expected` is exactly -1, 0 or 1 for `a` against `b`, not just a value of that sign.
struct VersionCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(CompareVersions, Table) {
  // Parts compare as numbers, so 1.10 is above 1.9, and an absent part equals 0. Text after a
  // number ranks the part below the bare number: 1.0a comes before 1.0. A "+" means the
  // pre-release of the next number, so 1.0+ equals 1.1pre and stays below 1.1. A "*" outranks
  // ordinary numbers.
  const VersionCase kCases[] = {
      {"1.0", "1.0.0", 0},
      {"1.0", "1", 0},
      {"1.", "1", 0},
      {"1.10", "1.9", 1},
      {"10", "9", 1},
      {"1.0", "1.0a", 1},
      {"1.0a", "1.0b", -1},
      {"1.0a", "1.0ab", -1},
      {"1.0a1", "1.0a2", -1},
      {"2.0b1", "2.0a9", 1},
      {"1.0pre1", "1.0", -1},
      {"1.0+", "1.1pre", 0},
      {"1.0+", "1.1", -1},
      {"1.0+", "1.1pre1", -1},
      {"1.1pre", "1.1pre0", 0},
      {"1.0alpha", "1.0beta", -1},
      {"1.0a1b", "1.0a1", -1},
      {"1.0a1b", "1.0a1c", -1},
      {"*", "999", 1},
      {"1.*", "1.99", 1},
      {"1..2", "1.0.2", 0},
      {"1.-1", "1.0", -1},
      {"1.0.0.0.1", "1", 1},
      {"", "0", 0},
      {"abc", "0", -1},
      // Numbers beyond 32 bits saturate instead of wrapping into small or negative values.
      {"4294967297", "2", 1},
      {"99999999999", "2147483647", 0},
      {"2147483647+", "*", -1},
      // Text bytes compare as signed values.
      {"1.0\xe9", "1.0a", -1},
  };
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.expected, CompareVersions(c.a, c.b));
    // Swapping the arguments must flip the sign, so one row covers both directions and an
    // asymmetric rule shows up at once.
    EXPECT_EQ(-c.expected, CompareVersions(c.b, c.a));
  }
}

TEST(ParseVersionPart, FieldsAndInPlaceSplit) {
  // A writable array, not a literal, because the parser ends a part by overwriting its "." with
  // NUL.
  char text[] = "2b3c.7+x.";
  VersionPart part;
  char* next = ParseVersionPart(text, &part);
  EXPECT_EQ(2, part.number);
  ASSERT_NE(nullptr, part.text);
  EXPECT_STREQ("b3c", part.text);  // the "." became the part's end
  // Only the length marks where the text stops: the pointer still reads "b3c", of which one byte
  // is the text, 3 the second number and "c" the rest.
  EXPECT_EQ(1, part.text_length);
  EXPECT_EQ(3, part.second_number);
  EXPECT_STREQ("c", part.rest);
  ASSERT_EQ(text + 5, next);

  // The second part is "7+x": the "+" turns 7 into 8 with the text "pre", and the "x" behind it is
  // dropped, so no rest remains.
  next = ParseVersionPart(next, &part);
  EXPECT_EQ(8, part.number);
  EXPECT_STREQ("pre", part.text);
  EXPECT_EQ(3, part.text_length);
  EXPECT_EQ(nullptr, part.rest);
  EXPECT_EQ(nullptr, next);  // a trailing "." starts no further part

  // A null input is valid and resets the part, clearing the 8 and "pre" of the call before. A
  // caller can thus go on past the end of the shorter version.
  EXPECT_EQ(nullptr, ParseVersionPart(nullptr, &part));
  EXPECT_EQ(0, part.number);
  EXPECT_EQ(nullptr, part.text);
}

TEST(ProductInfo, ReadsBlocks) {
  const std::string id63(63, 'i');
  const std::string ver31(31, 'v');
  constexpr int kMissing = UE_PRODUCT_INFO_MISSING;
  struct Case {
    const char* what;
    std::string blocks;  // the block section: count, then blocks
    int rv;
    const char* id;
    const char* version;
  };
  // The failing rows hold one defect apiece. A stated size of 4 cannot even cover the 8-byte block
  // header, and a stated 104 (8 + 96) runs past the end of the file. The count is only an upper
  // limit: with 0 the block that follows is ignored, and with 0xFFFFFFFF the search still has to
  // end when the blocks do.
  const Case kCases[] = {
      {"largest texts", Be32(1) + Block(1, InfoData(id63, ver31)), 0, id63.c_str(), ver31.c_str()},
      {"short block", Be32(1) + Block(1, std::string("p\0", 2)), 0, "p", ""},
      {"other block first", Be32(2) + Block(7, "skip me") + Block(1, InfoData("p", "2")), 0, "p",
       "2"},
      {"first of two", Be32(2) + Block(1, InfoData("p", "1")) + Block(1, InfoData("q", "2")), 0,
       "p", "1"},
      {"id of 64 bytes", Be32(1) + Block(1, InfoData(id63 + "i", "1")), kMissing, nullptr, nullptr},
      {"version of 32 bytes", Be32(1) + Block(1, InfoData("p", ver31 + "v")), kMissing, nullptr,
       nullptr},
      {"data of 97 bytes", Be32(1) + Block(1, InfoData("p", "1", 97)), kMissing, nullptr, nullptr},
      {"empty data", Be32(1) + Block(1, ""), kMissing, nullptr, nullptr},
      {"block size below its header", Be32(1) + Be32(4) + Be32(1) + InfoData("p", "1"), kMissing,
       nullptr, nullptr},
      {"no block with id 1", Be32(1) + Block(2, InfoData("p", "1")), kMissing, nullptr, nullptr},
      {"block count 0", Be32(0) + Block(1, InfoData("p", "1")), kMissing, nullptr, nullptr},
      {"huge count, one block", Be32(0xFFFFFFFFu) + Block(2, "x"), kMissing, nullptr, nullptr},
      {"block cut short", Be32(1) + Be32(104) + Be32(1) + "p", kMissing, nullptr, nullptr},
      {"no block section", "", kMissing, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "a.upk", ArchiveWithBlocks(c.blocks));
    char stale[] = "stale";  // a failed read must not leave earlier values behind
    // Both members point into a stack array, so the reader has to overwrite them without freeing
    // them.
    UpkProductInfo info = {stale, stale};
    // Fatal on a mismatch, since the checks below depend on which of the two outcomes occurred.
    ASSERT_EQ(c.rv,
              Quietly([&] { return read_product_info_block((dir / "a.upk").c_str(), &info); }));
    if (c.rv == UE_OK) {
      EXPECT_STREQ(c.id, info.product_id);
      EXPECT_STREQ(c.version, info.product_version);
      upk_free_product_info(&info);
    } else {
      EXPECT_EQ(nullptr, info.product_id);
      EXPECT_EQ(nullptr, info.product_version);
    }
  }

  // Short header: entry data from byte 8 that reads like a signature count of 0, a block count
  // of 1 and a product-information block is not taken for one.
  const std::string data =
      std::string(8, 'd') + Be32(0) + Be32(1) + Block(1, InfoData("fake", "9"));
  // The entry offset of 8 is what makes the header short. The 120 data bytes place the false
  // signature count at byte 16, the block count at 20 and the block at 24, just where an extended
  // header has them.
  const std::string index = Be32(8) + Be32(static_cast<uint32_t>(data.size())) + Be32(0644) +
                            "e" + std::string(1, '\0');
  TempDir dir;
  WriteFile(dir / "short.upk", "UPK1" + Be32(static_cast<uint32_t>(8 + data.size())) + data +
                                   Be32(static_cast<uint32_t>(index.size())) + index);
  UpkProductInfo info;
  EXPECT_EQ(kMissing, read_product_info_block((dir / "short.upk").c_str(), &info));
  EXPECT_EQ(nullptr, info.product_id);
}

TEST(ProductInfo, OpenFailureIsAQuietCode) {
  TempDir dir;
  UpkProductInfo info;
  // Cleared first so that ENOENT can only come from the call below, whose errno has to survive
  // until the check.
  errno = 0;
  EXPECT_EQ(UE_READ,
            Quietly([&] { return read_product_info_block((dir / "none.upk").c_str(), &info); }));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, info.product_id);
}

// Runs VerifyProductInfo on archives from the real creator. OpenArchive may be called repeatedly
// within a test: it rewrites the same files and opens the result in the same reader.
class VerifyProductInfoTest : public ::testing::Test {
 protected:
  // Opens an archive made by the creator with product `id` at `version`.
  void OpenArchive(const char* id, const char* version) {
    WriteFile(dir_ / "payload", "data");
    // Kept in a named string because `paths` holds only a pointer into it.
    std::string payload = dir_ / "payload";
    const char* paths[] = {payload.c_str()};
    UpkProductInfo info = {const_cast<char*>(id), const_cast<char*>(version)};
    ASSERT_EQ(0, upk_create_archive((dir_ / "a.upk").c_str(), 1, paths, &info));
    ASSERT_EQ(UE_OK, reader_.Open((dir_ / "a.upk").c_str()));
  }
  // Members are destroyed in reverse order, so the reader goes before the directory that holds its
  // archive.
  TempDir dir_;
  PackageReader reader_;
};

TEST_F(VerifyProductInfoTest, AcceptedIds) {
  // Comma, space and tab all separate ids, and the list uses each of them.
  const char* kList = "alpha, beta\tgamma";
  struct Case {
    const char* id;
    const char* list;
    int expected;
  };
  // An id must equal a whole item, so "alph" does not pass for "alpha". A null or empty list
  // accepts any id, but an empty id does not match a list that has items; the extra commas in the
  // last row add no empty items.
  const Case kCases[] = {
      {"alpha", kList, UE_OK},
      {"beta", kList, UE_OK},
      {"gamma", kList, UE_OK},
      {"alph", kList, UE_PRODUCT_ID_MISMATCH},
      {"", kList, UE_PRODUCT_ID_MISMATCH},
      {"anything", nullptr, UE_OK},
      {"anything", "", UE_OK},
      {"beta", ",,, beta,,", UE_OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    OpenArchive(c.id, "1.0");
    // The current version equals the archive's, so the id alone decides the result.
    EXPECT_EQ(c.expected, VerifyProductInfo(reader_, c.list, "1.0"));
  }
}

TEST_F(VerifyProductInfoTest, ListIsCutAt511Bytes) {
  OpenArchive("target", "1.0");
  // 505 commas and the six letters of "target" make 511 bytes, the longest list that is still read
  // whole.
  std::string list(505, ',');
  EXPECT_EQ(UE_OK, VerifyProductInfo(reader_, (list + "target").c_str(), "1.0"));  // 511
  // With one more comma the list has 512 bytes; the cut removes the final "t", and the "targe"
  // left over matches nothing.
  list += ',';
  EXPECT_EQ(UE_PRODUCT_ID_MISMATCH, VerifyProductInfo(reader_, (list + "target").c_str(), "1.0"));
  // 506 + 4 = 510 bytes, so nothing is cut here: a shorter item in the list does not match a
  // longer id either.
  EXPECT_EQ(UE_PRODUCT_ID_MISMATCH,
            VerifyProductInfo(reader_, (std::string(506, ',') + "targ").c_str(), "1.0"));
}

TEST_F(VerifyProductInfoTest, Versions) {
  struct Case {
    const char* current;
    const char* archive;
    int expected;
  };
  // Equal versions pass, so the same update can be applied again. A pre-release ranks below its
  // release, which makes 3.6.13pre to 3.6.13 an upgrade.
  const Case kCases[] = {
      {"3.6.13", "3.6.13", UE_OK},
      {"3.6.13", "3.6.12", UE_VERSION_DOWNGRADE},
      {"3.6.13pre", "3.6.13", UE_OK},
      {"3.6.12", "3.6.13", UE_OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.current) + " to " + c.archive);
    OpenArchive("p", c.archive);
    // The null list switches the id check off and leaves only the version comparison.
    EXPECT_EQ(c.expected, VerifyProductInfo(reader_, nullptr, c.current));
  }
}

TEST_F(VerifyProductInfoTest, ReaderStates) {
  // Nothing has been opened yet, so this must run before the Open below. A reader without an
  // archive has its own code, distinct from an open archive that lacks product information.
  EXPECT_EQ(UE_ARCHIVE_NOT_OPEN, VerifyProductInfo(reader_, nullptr, "1"));
  EXPECT_EQ(UE_ARCHIVE_NOT_OPEN, CheckArchiveOpen(reader_));

  // An extended header without a block section carries no product information.
  WriteFile(dir_ / "bare.upk", ArchiveWithBlocks(""));
  ASSERT_EQ(UE_OK, reader_.Open((dir_ / "bare.upk").c_str()));
  EXPECT_EQ(UE_OK, CheckArchiveOpen(reader_));
  EXPECT_EQ(UE_PRODUCT_INFO_MISSING, VerifyProductInfo(reader_, nullptr, "1"));
}

}  // namespace

namespace {

TEST(InstalledRecord, ParseTable) {
  const std::string id63(63, 'i'), version31(31, 'v');
  // 16 + 48 = 64 characters, the exact length of a content id.
  const std::string content = "0123456789abcdef" + std::string(48, 'e');
  // A record needs exactly one product and one version line, neither of them empty; a repeat is
  // refused even with the same value. Unknown lines are skipped, but a CR counts as a control
  // character, so CRLF files fail. The content line is optional, and its default here is the empty
  // string the parser reports when there is none.
  struct Case {
    std::string text;
    int rv;
    const char* id;
    const char* version;
    std::string content = "";
  } kCases[] = {
      {"product app\nversion 1.2\n", UE_OK, "app", "1.2"},
      {"version 1.2\nproduct app", UE_OK, "app", "1.2"},  // any order, last LF optional
      {"# note\nproduct a b\nchannel beta\nversion 3\n", UE_OK, "a b", "3"},  // others skipped
      {"product " + id63 + "\nversion " + version31 + "\n", UE_OK, id63.c_str(), version31.c_str()},
      {"product " + id63 + "i\nversion 1\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"product app\nversion " + version31 + "v\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"product app\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"version 1\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"product app\nproduct app\nversion 1\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"product \nversion 1\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"product app\r\nversion 1\r\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"", UE_INSTALLED_RECORD, nullptr, nullptr},
      // The content id of what was applied, once, as 64 lower-case hex digits.
      {"content " + content + "\nproduct app\nversion 1\n", UE_OK, "app", "1", content},
      {"product app\nversion 1\ncontent " + content.substr(1) + "\n", UE_INSTALLED_RECORD,
       nullptr, nullptr},
      {"product app\nversion 1\ncontent " + std::string(64, 'A') + "\n", UE_INSTALLED_RECORD,
       nullptr, nullptr},
      {"product app\nversion 1\ncontent " + content + "\ncontent " + content + "\n",
       UE_INSTALLED_RECORD, nullptr, nullptr},
      // No control character in an id or a version: none could be written back.
      {"product a\tb\nversion 1\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"product app\nversion 1\x7f\n", UE_INSTALLED_RECORD, nullptr, nullptr},
      {"product app\nversion 1\x01\n", UE_INSTALLED_RECORD, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    UpkProductInfo info;
    // A marker value, so that a record without a content line passes only if the parser itself
    // empties the string.
    std::string got = "unset";
    ASSERT_EQ(c.rv, ParseInstalledRecord(c.text.c_str(), &info, &got));
    if (c.rv != UE_OK) {
      EXPECT_EQ(nullptr, info.product_id);
      // A failed parse leaves a null id, so there is nothing to compare or write back.
      continue;
    }
    EXPECT_STREQ(c.id, info.product_id);
    EXPECT_STREQ(c.version, info.product_version);
    EXPECT_EQ(c.content, got);
    // What is written reads back the same.
    UpkProductInfo again;
    std::string gotAgain;
    // The comparison is by value and not by text, because skipped lines such as "channel beta" and
    // the original line order are not carried over.
    ASSERT_EQ(UE_OK, ParseInstalledRecord(FormatInstalledRecord(info.product_id,
                                                                info.product_version, got)
                                              .c_str(),
                                          &again, &gotAgain));
    EXPECT_STREQ(c.id, again.product_id);
    EXPECT_EQ(c.content, gotAgain);
    // Both results own their strings and are released separately.
    upk_free_product_info(&again);
    upk_free_product_info(&info);
  }
}

TEST(InstalledRecord, FromVersionOfAManifest) {
  EXPECT_EQ("1.2", ManifestFromVersion("type \"partial\"\n# from-version 1.2\nadd \"a\"\n"));
  // The first matching line wins, and the CR of a CRLF line end is not part of the version.
  EXPECT_EQ("1.2", ManifestFromVersion("# from-version 1.2\r\n# from-version 9\r\n"));
  EXPECT_EQ("", ManifestFromVersion("type \"partial\"\nadd \"a\"\n"));
  // Only at the start of a line, and only a version that could be one.
  EXPECT_EQ("", ManifestFromVersion("add \"# from-version 1\"\n"));
  EXPECT_EQ("", ManifestFromVersion("# from-version \n"));
  // 32 characters are one more than a version may have; the result is empty, not a version cut to
  // 31.
  EXPECT_EQ("", ManifestFromVersion(("# from-version " + std::string(32, '1') + "\n").c_str()));
}

TEST(InstalledRecord, ContentIdOfAManifest) {
  const std::string id(64, 'a');
  EXPECT_EQ(id, ManifestContentId(("type \"partial\"\n# content " + id + "\nadd \"a\"\n").c_str()));
  // A content line with an unusable value does not end the search: "x" is passed over and the id
  // on the next line is found.
  EXPECT_EQ(id, ManifestContentId(("# content x\r\n# content " + id + "\r\n").c_str()));
  // 65 digits are refused outright, not cut to the first 64.
  EXPECT_EQ("", ManifestContentId(("# content " + id + "a\n").c_str()));
  EXPECT_EQ("", ManifestContentId(("# content " + std::string(64, 'A') + "\n").c_str()));
  EXPECT_EQ("", ManifestContentId("add \"a\"\n"));
}

}  // namespace
