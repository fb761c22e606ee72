#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/upk.h"
#include "common/result.h"
#include "test_support.h"
#include "upk_fixture.h"

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

using upk_fixture::Be32;
using upk_fixture::Quietly;

namespace {

std::string IndexEntry(uint32_t offset, uint32_t length, uint32_t mode, const std::string& name) {
  return Be32(offset) + Be32(length) + Be32(mode) + name + std::string(1, '\0');
}

// magic, index offset, `body`, then the index: its length and `index`.
std::string Assemble(const std::string& body, const std::string& index) {
  return "UPK1" + Be32(static_cast<uint32_t>(8 + body.size())) + body +
         Be32(static_cast<uint32_t>(index.size())) + index;
}

struct Item {
  std::string name;
  std::string data;
  uint32_t mode = 0644;
};

// Short-header archive: entry data from byte 8, in the order given, index last.
std::string ShortArchive(const std::vector<Item>& items) {
  std::string body, index;
  for (const Item& item : items) {
    index += IndexEntry(static_cast<uint32_t>(8 + body.size()),
                        static_cast<uint32_t>(item.data.size()), item.mode, item.name);
    body += item.data;
  }
  return Assemble(body, index);
}

// Opens a handle on `bytes` written to a file in `dir`.
struct ArchiveFile {
  explicit ArchiveFile(const std::string& bytes) {
    WriteFile(dir / "a.upk", bytes);
    archive = upk_open((dir / "a.upk").c_str());
  }
  ~ArchiveFile() { upk_close(archive); }
  std::string path() const { return dir / "a.upk"; }
  TempDir dir;
  UpkArchive* archive = nullptr;
};

std::string ReadWhole(UpkArchive* archive, const UpkEntry* entry, int32_t chunk) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (;;) {
    int32_t n = upk_read_entry(archive, entry, static_cast<int32_t>(out.size()), buf.data(), chunk);
    if (n <= 0) {
      EXPECT_EQ(0, n);
      return out;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

std::vector<std::string> VisitOrder(UpkArchive* archive, int* rv) {
  std::vector<std::string> names;
  *rv = upk_for_each_entry(
      archive,
      [](UpkArchive*, const UpkEntry* e, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(e->name);
        return 0;
      },
      &names);
  return names;
}

TEST(UpkHash, BucketsOfKnownNames) {
  struct Case {
    const char* name;
    unsigned bucket;
  };
  const Case kCases[] = {{"", 0},
                         {"a", 97},
                         {"b", 98},
                         {"ab", 103},
                         {"updatev3.manifest", 69},
                         {"updatev2.manifest", 192},
                         {"\xff", 255}};  // bytes count as unsigned
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bucket, upk_hash(c.name));
  }
}

TEST(UpkRead, LooksUpAndReadsEveryEntry) {
  const std::vector<Item> items = {{"updatev3.manifest", "manifest text", 0644},
                                   {"a", "lower", 0755},
                                   {"A", "upper", 0600},
                                   {"dir/sub/file.bin", testing_support::RandomBytes(10000, 3)},
                                   {"empty", ""}};
  ArchiveFile f(ShortArchive(items));
  ASSERT_NE(nullptr, f.archive);
  for (const Item& item : items) {
    SCOPED_TRACE(item.name);
    const UpkEntry* e = upk_find_entry(f.archive, item.name.c_str());
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(item.mode, e->mode);
    EXPECT_EQ(item.data.size(), e->length);
    EXPECT_EQ(item.data, ReadWhole(f.archive, e, 4096));
    EXPECT_EQ(item.data, ReadWhole(f.archive, e, 7));  // chunks that do not divide the length
  }
  EXPECT_EQ(nullptr, upk_find_entry(f.archive, "missing"));
  EXPECT_EQ(nullptr, upk_find_entry(f.archive, "dir"));
  EXPECT_EQ(nullptr, upk_find_entry(f.archive, "updatev3.manifest2"));
}

TEST(UpkRead, InterleavedReadsOfTwoEntries) {
  ArchiveFile f(ShortArchive({{"x", "0123456789"}, {"y", "abcdefghij"}}));
  const UpkEntry* x = upk_find_entry(f.archive, "x");
  const UpkEntry* y = upk_find_entry(f.archive, "y");
  ASSERT_TRUE(x && y);
  char buf[4];
  ASSERT_EQ(3, upk_read_entry(f.archive, x, 2, buf, 3));
  EXPECT_EQ("234", std::string(buf, 3));
  ASSERT_EQ(3, upk_read_entry(f.archive, y, 5, buf, 3));
  EXPECT_EQ("fgh", std::string(buf, 3));
  ASSERT_EQ(2, upk_read_entry(f.archive, x, 8, buf, 4));  // only what remains
  EXPECT_EQ("89", std::string(buf, 2));
}

TEST(UpkRead, EnumerationIsByBucketThenIndexOrder) {
  // "b" (98) before "a" (97) in the index; "a" twice; "A" (65) last.
  ArchiveFile f(ShortArchive({{"b", "1"}, {"a", "first"}, {"a", "second"}, {"A", "4"}}));
  int rv = 1;
  EXPECT_EQ((std::vector<std::string>{"A", "a", "a", "b"}), VisitOrder(f.archive, &rv));
  EXPECT_EQ(0, rv);

  const UpkEntry* a = upk_find_entry(f.archive, "a");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("first", ReadWhole(f.archive, a, 64));
  EXPECT_EQ(1u, a->ordinal);  // the index position survives the bucketing
  EXPECT_EQ(3u, upk_find_entry(f.archive, "A")->ordinal);

  // The visitor's first non-zero result stops the walk and is handed back.
  int visits = 0;
  rv = upk_for_each_entry(
      f.archive,
      [](UpkArchive*, const UpkEntry*, void* user) {
        return ++*static_cast<int*>(user) == 2 ? 42 : 0;
      },
      &visits);
  EXPECT_EQ(42, rv);
  EXPECT_EQ(2, visits);
}

TEST(UpkRead, ReadBoundaries) {
  // "far" points beyond the end of the file; "wrap" would reach byte 0 if offset + position
  // wrapped at 4 GiB.
  std::string index = IndexEntry(8, 5, 0644, "e") + IndexEntry(100000, 5, 0644, "far") +
                      IndexEntry(0xFFFFFFFEu, 8, 0644, "wrap") +
                      IndexEntry(8, 0x80000000u, 0644, "huge");
  ArchiveFile f(Assemble("hello", index));
  const UpkEntry* e = upk_find_entry(f.archive, "e");
  ASSERT_NE(nullptr, e);
  char buf[16];
  EXPECT_EQ(0, upk_read_entry(f.archive, e, 5, buf, 16));   // at the end
  EXPECT_EQ(-1, upk_read_entry(f.archive, e, 6, buf, 16));  // beyond it
  EXPECT_EQ(-1, upk_read_entry(f.archive, e, -1, buf, 16));
  EXPECT_EQ(-1, upk_read_entry(f.archive, e, 0, buf, -1));
  EXPECT_EQ(0, upk_read_entry(f.archive, e, 0, buf, 0));
  EXPECT_EQ(5, upk_read_entry(f.archive, e, 0, buf, 16));

  const UpkEntry* far = upk_find_entry(f.archive, "far");
  ASSERT_NE(nullptr, far);
  EXPECT_EQ(0, upk_read_entry(f.archive, far, 0, buf, 16));

  const UpkEntry* wrap = upk_find_entry(f.archive, "wrap");
  ASSERT_NE(nullptr, wrap);
  EXPECT_EQ(0, upk_read_entry(f.archive, wrap, 4, buf, 4));

  // Lengths of 2 GiB and more are negative as signed values and cannot be read.
  const UpkEntry* huge = upk_find_entry(f.archive, "huge");
  ASSERT_NE(nullptr, huge);
  EXPECT_EQ(-1, upk_read_entry(f.archive, huge, 0, buf, 16));
}

TEST(UpkRead, IndexEdgesThatLoad) {
  // An empty name loads while at least 14 bytes remain at its start; the index may end
  // exactly after the last name's zero byte.
  ArchiveFile f(Assemble("xy", IndexEntry(8, 1, 0644, "") + IndexEntry(9, 1, 0644, "z")));
  const UpkEntry* empty = upk_find_entry(f.archive, "");
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(8u, empty->offset);
  ASSERT_NE(nullptr, upk_find_entry(f.archive, "z"));
}

// Every archive below is hostile or damaged: lookups give null and enumeration fails, both with
// UE_ARCHIVE_FORMAT and quietly, and nothing reads outside the index buffer (the sanitizers
// watch that).
TEST(UpkRead, CorruptArchivesFailToLoad) {
  const std::string good = IndexEntry(8, 2, 0644, "name");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case kCases[] = {
      {"empty file", ""},
      {"magic only", "UPK1"},
      {"bad magic", "UPK2" + Assemble("ab", good).substr(4)},
      {"index offset beyond the file", "UPK1" + Be32(1000) + "ab" + Be32(18) + good},
      {"index length 0", Assemble("ab", "")},
      {"index length beyond the file", "UPK1" + Be32(10) + "ab" + Be32(0xFFFFFFFFu) + good},
      {"index length one past the file", "UPK1" + Be32(10) + "ab" + Be32(19) + good},
      {"index cut inside the length field", "UPK1" + Be32(10) + "ab" + std::string(2, '\0')},
      {"one byte after the last entry", Assemble("ab", good + "x")},
      {"13 bytes after the last entry", Assemble("ab", good + std::string(13, 'x'))},
      {"empty name as the last entry", Assemble("ab", good + IndexEntry(8, 1, 0, ""))},
      {"name without its zero byte", Assemble("ab", good.substr(0, good.size() - 1))},
      {"lone short entry", Assemble("ab", std::string(13, '\0'))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ArchiveFile f(c.bytes);
    ASSERT_NE(nullptr, f.archive);  // opening never looks at the content
    int rv = UE_OK;
    EXPECT_EQ(nullptr, Quietly([&] { return upk_find_entry(f.archive, "name", &rv); }));
    EXPECT_EQ(UE_ARCHIVE_FORMAT, rv);
    rv = UE_OK;
    EXPECT_TRUE(Quietly([&] { return VisitOrder(f.archive, &rv); }).empty());
    EXPECT_EQ(UE_ARCHIVE_FORMAT, rv);
    EXPECT_EQ(0, f.archive->index_loaded);
  }
}

TEST(UpkRead, FailedLoadIsRetriedOnTheNextLookup) {
  const std::string whole = ShortArchive({{"one", "1"}, {"two", "22"}});
  ArchiveFile f(whole.substr(0, whole.size() - 3));  // index cut short
  EXPECT_EQ(nullptr, upk_find_entry(f.archive, "one"));
  WriteFile(f.path(), whole);  // same inode, now complete
  const UpkEntry* two = upk_find_entry(f.archive, "two");
  ASSERT_NE(nullptr, two);
  EXPECT_EQ("22", ReadWhole(f.archive, two, 16));
  EXPECT_EQ(1u, two->ordinal);
  // The failed attempt left nothing behind: each name is there once.
  int rv = 0;
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), VisitOrder(f.archive, &rv));
  // A name that is not there is no failure.
  rv = UE_READ;
  EXPECT_EQ(nullptr, upk_find_entry(f.archive, "three", &rv));
  EXPECT_EQ(UE_OK, rv);
}

// A file that cannot be opened is a code, with errno kept for the caller's message.
TEST(UpkRead, OpenFailuresAreQuietCodes) {
  TempDir dir;
  const std::string path = dir / "absent.upk";
  int rv = UE_OK;
  errno = 0;
  EXPECT_EQ(nullptr, Quietly([&] { return upk_open(path.c_str(), &rv); }));
  EXPECT_EQ(UE_READ, rv);
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, Quietly([&] { return upk_open(dir.path().c_str(), &rv); }));
  EXPECT_EQ(UE_ARCHIVE_NOT_A_FILE, rv);

  int flag = 0;
  errno = 0;
  EXPECT_EQ(UE_READ, Quietly([&] {
              return get_upk_file_info(path.c_str(), &flag, nullptr, nullptr, nullptr, nullptr);
            }));
  EXPECT_EQ(ENOENT, errno);
}

// Extended header with `signatures` (each {unused, length, bytes}) and an optional block
// section, then one entry "e".
std::string ExtendedArchive(const std::vector<std::string>& signatures, const std::string& blocks,
                            uint32_t declaredSignatures) {
  std::string header = Be32(declaredSignatures);
  for (const std::string& sig : signatures)
    header += Be32(0) + Be32(static_cast<uint32_t>(sig.size())) + sig;
  header += blocks;
  uint32_t dataOffset = static_cast<uint32_t>(16 + header.size());
  std::string body = std::string(8, '\0') + header + "data";  // total size left 0
  return Assemble(body, IndexEntry(dataOffset, 4, 0644, "e"));
}

TEST(UpkFileInfo, HeaderForms) {
  const std::string blocks = Be32(2) + Be32(12) + Be32(7) + "abcd" + Be32(8) + Be32(1);
  struct Case {
    const char* what;
    std::string bytes;
    int rv, hasSig;
    uint32_t sigCount;
    int hasBlocks;
    uint32_t blocksOffset, blockCount;
  };
  const Case kCases[] = {
      {"no signatures, blocks", ExtendedArchive({}, blocks, 0), 0, 1, 0, 1, 24, 2},
      {"two signatures, no blocks", ExtendedArchive({"sig", "longer sig"}, "", 2), 0, 1, 2, 0, 0,
       0},
      {"one signature, blocks", ExtendedArchive({"s"}, blocks, 1), 0, 1, 1, 1, 24 + 9, 2},
      {"nine signatures", ExtendedArchive(std::vector<std::string>(9, "s"), "", 9),
       UE_ARCHIVE_FORMAT, 1, 9, -7, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "a.upk", c.bytes);
    int hasSig = -7, hasBlocks = -7;
    uint32_t sigCount = 0, offset = 0, count = 0;
    EXPECT_EQ(c.rv, get_upk_file_info((dir / "a.upk").c_str(), &hasSig, &sigCount, &hasBlocks,
                                      &offset, &count));
    EXPECT_EQ(c.hasSig, hasSig);
    EXPECT_EQ(c.sigCount, sigCount);
    EXPECT_EQ(c.hasBlocks, hasBlocks);
    EXPECT_EQ(c.blocksOffset, offset);
    EXPECT_EQ(c.blockCount, count);
  }
}

TEST(UpkFileInfo, OutputsAreOptional) {
  TempDir dir;
  WriteFile(dir / "short.upk", ShortArchive({{"e", "data"}}));
  int hasSig = -7;
  EXPECT_EQ(0, get_upk_file_info((dir / "short.upk").c_str(), &hasSig, nullptr, nullptr, nullptr,
                                 nullptr));
  EXPECT_EQ(0, hasSig);

  const std::string blocks = Be32(1) + Be32(8) + Be32(1);
  WriteFile(dir / "a.upk", ExtendedArchive({}, blocks, 0));
  FILE* stream = fopen((dir / "a.upk").c_str(), "rb");
  ASSERT_NE(nullptr, stream);
  int hasBlocks = 0;
  uint32_t offset = 0, count = 0;
  EXPECT_EQ(UE_ARCHIVE_ARGUMENT,
            get_upk_file_info_from_stream(stream, nullptr, nullptr, nullptr, &offset, &count));
  // Without the count, the offset still names the first block, after the count field.
  EXPECT_EQ(0,
            get_upk_file_info_from_stream(stream, nullptr, nullptr, &hasBlocks, &offset, nullptr));
  EXPECT_EQ(1, hasBlocks);
  EXPECT_EQ(24u, offset);
  // With the count the stream is left on the first block.
  EXPECT_EQ(0,
            get_upk_file_info_from_stream(stream, nullptr, nullptr, &hasBlocks, nullptr, &count));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(24, ftell(stream));
  fclose(stream);

  // A file too short for the header fails instead of reporting garbage.
  WriteFile(dir / "b.upk", "UPK1");
  EXPECT_EQ(UE_ARCHIVE_FORMAT, Quietly([&] {
              return get_upk_file_info((dir / "b.upk").c_str(), &hasSig, nullptr, nullptr,
                                       nullptr, nullptr);
            }));
}

}  // namespace
