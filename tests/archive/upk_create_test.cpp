/*
 * Builds archives in temporary directories with the creation, refresh and extraction calls, then
 * checks the resulting bytes, modes, result codes and errno values. The helpers turn C++ strings
 * into the pointer arrays the C interface takes, and the tests read the archives back through the
 * lookup calls or compare them with bytes assembled by hand. The refresh tests share a fixture
 * holding a ready archive. The extraction tests share one with separate source and output
 * directories, because extraction writes relative to the current directory and the process has to
 * be moved there and back.
 */
#include "archive/upk_create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/product_info.h"
#include "common/result.h"
#include "test_support.h"
#include "upk_fixture.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

using upk_fixture::Be32;
using upk_fixture::Quietly;

namespace {

// Reads four bytes starting at `at` without a bounds check, so the caller must pass a position
// with at least four bytes after it.
uint32_t GetBe32(const std::string& bytes, size_t at) {
  return upk_get_be32(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

// The struct's fields are non-const, hence the casts. It only borrows the pointers: the strings
// must outlive it, and it must not go to upk_free_product_info, which is for structs filled by
// read_product_info_block. A null version is passed on unchanged.
UpkProductInfo Info(const char* id, const char* version) {
  return UpkProductInfo{const_cast<char*>(id), const_cast<char*>(version)};
}

// The paths serve both as the files to read and as the entry names. `raw` dies on return, but its
// pointers lead into the caller's strings, so a path handed back through `failed` stays valid as
// long as `paths` does.
int Create(const std::string& destination, const std::vector<std::string>& paths,
           const UpkProductInfo& info, const char** failed = nullptr) {
  std::vector<const char*> raw;
  for (const std::string& p : paths) raw.push_back(p.c_str());
  return upk_create_archive(destination.c_str(), static_cast<int>(raw.size()), raw.data(), &info,
                            failed);
}

// Stores the same source file under every given name. This allows entry names that could not, or
// should not, exist on disk, such as "../x" or one of 800001 bytes.
int CreateNamed(const std::string& destination, const std::vector<std::string>& names,
                const std::string& source) {
  std::vector<const char*> rawNames, rawSources;
  for (const std::string& n : names) {
    rawNames.push_back(n.c_str());
    rawSources.push_back(source.c_str());
  }
  UpkProductInfo info = Info("p", "1");
  return upk_create_archive_named(destination.c_str(), static_cast<int>(names.size()),
                                  rawNames.data(), rawSources.data(), &info);
}

// Runs `body` with the current directory set to `dir`.
template <typename F>
auto InDirectory(const std::string& dir, F body) {
  // The current directory belongs to the whole process, so it is saved here and restored before
  // returning. EXPECT is used because ASSERT needs a function returning void, and `body` must
  // return a value because its result is passed on.
  char previous[4096];
  EXPECT_NE(nullptr, getcwd(previous, sizeof(previous)));
  EXPECT_EQ(0, chdir(dir.c_str()));
  auto result = body();
  EXPECT_EQ(0, chdir(previous));
  return result;
}

// Pins the extended layout: a 24-byte header, a 104-byte block from 24 to 128, entry data from
// 128, then the index length and the index.
TEST(UpkCreate, OneFileLayoutByteForByte) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789", 0640);
  const std::string path = dir / "ten";
  ASSERT_EQ(0, Create(dir / "a.upk", {path}, Info("prod", "1.5")));

  // An index entry is offset, length, mode and zero-terminated name. The data starts at 128 and is
  // 10 bytes long, so the index section begins at 138.
  const std::string index = Be32(128) + Be32(10) + Be32(0640) + path + std::string(1, '\0');
  // The block size of 104 counts its own size and id fields. The two texts follow each other
  // directly, not in fixed slots, and zeros fill the rest.
  std::string block = Be32(104) + Be32(1) + "prod" + std::string(1, '\0') + "1.5";
  block.resize(104, '\0');
  // After the magic come the index offset, a zero, the total size, the signature count 0 and the
  // block count 1. The total is 138 bytes up to the index, 4 for its length field and the index
  // itself.
  const std::string expected =
      "UPK1" + Be32(138) + Be32(0) + Be32(static_cast<uint32_t>(138 + 4 + index.size())) + Be32(0) +
      Be32(1) + block + "0123456789" + Be32(static_cast<uint32_t>(index.size())) + index;
  EXPECT_EQ(expected, ReadFile(dir / "a.upk"));

  UpkProductInfo info;
  ASSERT_EQ(0, read_product_info_block((dir / "a.upk").c_str(), &info));
  EXPECT_STREQ("prod", info.product_id);
  EXPECT_STREQ("1.5", info.product_version);
  upk_free_product_info(&info);
}

TEST(UpkCreate, ManyFilesReadBack) {
  TempDir dir;
  // 12305 bytes, deliberately not a multiple of 4096, so a copy in blocks of that size has to
  // handle a short last piece.
  const std::string big = testing_support::RandomBytes(3 * 4096 + 17, 9);
  WriteFile(dir / "sub/big.bin", big, 0755);
  WriteFile(dir / "small", "s", 0600);
  WriteFile(dir / "empty", "", 0644);
  chmod((dir / "small").c_str(), 04600);  // set-id bits are not stored
  // Enough long names that the index outgrows its first 4 KiB.
  std::vector<std::string> paths = {dir / "sub/big.bin", dir / "small", dir / "empty",
                                    dir / "small"};
  const std::string longName = dir / (std::string(200, 'n'));
  WriteFile(longName, "long");
  for (int i = 0; i < 40; ++i) paths.push_back(longName);
  ASSERT_EQ(0, Create(dir / "a.upk", paths, Info("p", "1")));

  UpkArchive* archive = upk_open((dir / "a.upk").c_str());
  ASSERT_NE(nullptr, archive);
  struct Expect {
    std::string name;
    std::string data;
    uint32_t mode;
  };
  for (const Expect& e : {Expect{dir / "sub/big.bin", big, 0755}, Expect{dir / "small", "s", 0600},
                          Expect{dir / "empty", "", 0644}, Expect{longName, "long", 0644}}) {
    SCOPED_TRACE(e.name);
    const UpkEntry* entry = upk_find_entry(archive, e.name.c_str());
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(e.mode, entry->mode);
    // Sized from the stored length, so the read below must deliver exactly that many bytes; for
    // the empty entry the expected result is 0.
    std::string data(entry->length, '\0');
    ASSERT_EQ(static_cast<int32_t>(data.size()),
              upk_read_entry(archive, entry, 0, data.data(), static_cast<int32_t>(data.size())));
    EXPECT_EQ(e.data, data);
  }
  // A file listed twice is stored twice.
  int count = 0;
  ASSERT_EQ(0, upk_for_each_entry(
                   archive,
                   [](UpkArchive*, const UpkEntry*, void* user) {
                     ++*static_cast<int*>(user);
                     return 0;
                   },
                   &count));
  // Four paths from the initial list, with "small" in it twice, plus 40 times the long name.
  EXPECT_EQ(44, count);
  upk_close(archive);
}

// Each failure has its code, names the file it concerns, keeps the errno of a failed read or
// write for the caller's message, and prints nothing.
TEST(UpkCreate, FailuresLeaveNoDestination) {
  TempDir dir;
  WriteFile(dir / "f", "data");
  testing_support::MakeDirs(dir / "d");
  // The cases below keep only a pointer to this text, so it must outlive the table.
  const std::string id64(64, 'i');
  const std::string archive = dir / "a.upk";
  const std::string missing = dir / "missing";
  const std::string nowhere = dir / "no/such/dir.upk";
  struct Case {
    const char* what;
    std::string destination;
    std::vector<std::string> paths;
    UpkProductInfo info;
    int rv;
    // The destination for argument and write errors; the source path when a file is missing, is no
    // regular file or changes size.
    std::string failed;
    int err;  // errno after the call; 0: not looked at
  };
  const Case kCases[] = {
      {"no files", archive, {}, Info("p", "1"), UE_ARCHIVE_ARGUMENT, archive, 0},
      {"missing file", archive, {dir / "f", missing}, Info("p", "1"), UE_READ, missing, ENOENT},
      {"directory", archive, {dir / "d"}, Info("p", "1"), UE_ARCHIVE_NOT_A_FILE, dir / "d", 0},
      // /proc files claim size 0 and then deliver bytes.
      {"size changes while read", archive, {"/proc/self/status"}, Info("p", "1"),
       UE_ARCHIVE_FILE_CHANGED, "/proc/self/status", 0},
      {"id of 64 bytes", archive, {dir / "f"}, Info(id64.c_str(), "1"), UE_ARCHIVE_ARGUMENT,
       archive, 0},
      {"no version", archive, {dir / "f"}, Info("p", nullptr), UE_ARCHIVE_ARGUMENT, archive, 0},
      {"destination in no directory", nowhere, {dir / "f"}, Info("p", "1"), UE_WRITE, nowhere,
       ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // An older file at the destination must be gone after a failure too, so there is one to
    // remove. The case with no directory is left out because nothing can be written there.
    if (c.destination == archive) WriteFile(archive, "previous");
    const char* failed = nullptr;
    // Cleared so that an errno left by an earlier case cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(c.rv, Quietly([&] { return Create(c.destination, c.paths, c.info, &failed); }));
    if (c.err) {
      EXPECT_EQ(c.err, errno);
    }
    ASSERT_NE(nullptr, failed);
    EXPECT_EQ(c.failed, failed);
    EXPECT_FALSE(Exists(c.destination));
  }

  // Starts non-null to show that success resets it to null.
  const char* failed = archive.c_str();
  ASSERT_EQ(UE_OK, Create(archive, {dir / "f"}, Info("p", "1"), &failed));
  EXPECT_EQ(nullptr, failed);
}

TEST(UpkCreate, LargestTextsFillTheBlock) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  // 63 and 31 characters with a zero byte each make 64 + 32 = 96 bytes, which with the 8 bytes of
  // size and id fill the 104-byte block with no filler left. One more id byte is refused, as the
  // failure cases show.
  const std::string id(63, 'i'), version(31, 'v');
  ASSERT_EQ(0, Create(dir / "a.upk", {dir / "f"}, Info(id.c_str(), version.c_str())));
  const std::string bytes = ReadFile(dir / "a.upk");
  EXPECT_EQ(Be32(104) + Be32(1) + id + std::string(1, '\0') + version + std::string(1, '\0'),
            bytes.substr(24, 104));
  EXPECT_EQ("x", bytes.substr(128, 1));
}

TEST(UpkCreate, SizeLimitIsInclusive) {
  TempDir dir;
  const std::string name = dir / "big";
  // The index length field, three 32-bit fields, the name and its zero byte. A 20-byte name, for
  // example, takes 37 bytes.
  const uint64_t indexSize = 4 + 12 + name.size() + 1;
  // The largest data size that brings the archive exactly to the limit. One byte more must be
  // refused, and this size must succeed.
  const uint64_t fits = kUpkMaxArchiveSize - kUpkFirstDataOffset - indexSize;
  WriteFile(name, "");
  ASSERT_EQ(0, truncate(name.c_str(), static_cast<off_t>(fits + 1)));  // sparse
  EXPECT_EQ(UE_ARCHIVE_TOO_LARGE, Create(dir / "a.upk", {name}, Info("p", "1")));
  EXPECT_FALSE(Exists(dir / "a.upk"));

  ASSERT_EQ(0, truncate(name.c_str(), static_cast<off_t>(fits)));
  ASSERT_EQ(0, Create(dir / "a.upk", {name}, Info("p", "1")));
  struct stat st;
  ASSERT_EQ(0, stat((dir / "a.upk").c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(kUpkMaxArchiveSize), st.st_size);
}

// Starts each test with a one-entry archive whose product id is longer than the replacement used
// later, so leftovers of the old text would show.
class UpkRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "f", "payload");
    ASSERT_EQ(0, Create(path_, {dir_ / "f"}, Info("old-product", "1.0")));
  }
  // Expects `refresh` to fail with `rv`, quietly, and leave the archive as it was.
  void ExpectRefused(const UpkProductInfo& info, int rv) {
    const std::string before = ReadFile(path_);
    EXPECT_EQ(rv, Quietly([&] { return upk_refresh_product_info(path_.c_str(), &info); }));
    EXPECT_EQ(before, ReadFile(path_));
  }
  TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  std::string path_ = dir_ / "a.upk";
};

TEST_F(UpkRefreshTest, ReplacesOnlyTheBlock) {
  const std::string before = ReadFile(path_);
  UpkProductInfo info = Info("new", "2.0b1");
  ASSERT_EQ(0, upk_refresh_product_info(path_.c_str(), &info));
  const std::string after = ReadFile(path_);
  ASSERT_EQ(before.size(), after.size());
  // Bytes 0 to 23 are the header and 24 to 127 the block; the data and index from 128 on must not
  // move, since the index holds absolute offsets.
  EXPECT_EQ(before.substr(0, 24), after.substr(0, 24));
  EXPECT_EQ(before.substr(128), after.substr(128));
  UpkProductInfo read;
  ASSERT_EQ(0, read_product_info_block(path_.c_str(), &read));
  EXPECT_STREQ("new", read.product_id);
  EXPECT_STREQ("2.0b1", read.product_version);
  upk_free_product_info(&read);
  // No stale bytes of the longer old id remain in the filler.
  EXPECT_EQ(std::string(104 - 10 - 3 - 5, '\0'), after.substr(24 + 8 + 4 + 6, 86));
}

TEST_F(UpkRefreshTest, Refusals) {
  const std::string bytes = ReadFile(path_);

  ExpectRefused(Info(std::string(64, 'i').c_str(), "1"), UE_ARCHIVE_ARGUMENT);

  // A block of another size cannot be replaced in place.
  std::string resized = bytes;
  // Byte 24 holds the block's size field and byte 28 its id, so each of these two edits changes
  // one field and leaves the rest of the archive intact.
  resized.replace(24, 4, Be32(96));
  WriteFile(path_, resized);
  ExpectRefused(Info("p", "1"), UE_ARCHIVE_BLOCK_SIZE);

  std::string otherId = bytes;
  otherId.replace(28, 4, Be32(2));
  WriteFile(path_, otherId);
  ExpectRefused(Info("p", "1"), UE_PRODUCT_INFO_MISSING);

  // One signature record of 12 bytes between the header and the block section.
  std::string block = Be32(104) + Be32(1) + "p" + std::string(1, '\0') + "1";
  block.resize(104, '\0');
  // The header with its signature ends at 32, the block count at 36 and the block at 140. The 7
  // payload bytes then reach 147, which is the index offset given at the start.
  const std::string signedArchive = "UPK1" + Be32(147) + Be32(0) + Be32(0) + Be32(1) + Be32(0) +
                                    Be32(4) + "sign" + Be32(1) + block + "payload" + Be32(14) +
                                    Be32(140) + Be32(7) + Be32(0644) + "e" + std::string(1, '\0');
  WriteFile(path_, signedArchive);
  ExpectRefused(Info("p", "1"), UE_ARCHIVE_SIGNED);

  WriteFile(path_, "UPK1");
  ExpectRefused(Info("p", "1"), UE_ARCHIVE_FORMAT);

  // Short header: bytes 16 on are entry data, which must not be taken for blocks.
  // Entry data from byte 8 that looks like a signature count of 0, a block count of 1 and a
  // 104-byte block with id 1 at 24, which would reach over the index.
  const std::string shortHeader = "UPK1" + Be32(32) + "AAAAAAAA" + Be32(0) + Be32(1) + Be32(104) +
                                  Be32(1) + Be32(14) + Be32(8) + Be32(24) + Be32(0644) + "e" +
                                  std::string(1, '\0');
  WriteFile(path_, shortHeader);
  ExpectRefused(Info("p", "1"), UE_PRODUCT_INFO_MISSING);

  std::remove(path_.c_str());
  errno = 0;
  EXPECT_EQ(UE_READ, Quietly([&] { return upk_refresh_product_info(path_.c_str(), nullptr); }));
  EXPECT_EQ(ENOENT, errno);
}

class UpkExtractTest : public ::testing::Test {
 protected:
  // `archive` is opened after the change of directory, so a relative path would be looked up in
  // the output directory.
  int ExtractIn(const std::string& archive) {
    return InDirectory(out_.path(), [&] { return upk_extract_all(archive.c_str()); });
  }
  TempDir dir_;
  TempDir out_;
};

TEST_F(UpkExtractTest, WritesStoredBytesWithDirectoriesAndModes) {
  WriteFile(dir_ / "src/d/e/f", "deep", 0751);
  WriteFile(dir_ / "src/g", "top", 0600);
  // Entry names relative to src, read from there.
  ASSERT_EQ(0, InDirectory(dir_ / "src", [&] {
              return Create(dir_ / "a.upk", {"d/e/f", "g"}, Info("p", "1"));
            }));
  // Directories and files get their modes less the umask, not in spite of it.
  const mode_t mask = umask(027);
  ASSERT_EQ(0, ExtractIn(dir_ / "a.upk"));
  umask(mask);
  EXPECT_EQ("deep", ReadFile(out_ / "d/e/f"));
  EXPECT_EQ("top", ReadFile(out_ / "g"));
  struct stat st;
  for (const char* d : {"d", "d/e"}) {
    SCOPED_TRACE(d);
    ASSERT_EQ(0, stat((out_ / d).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0750u, st.st_mode & 07777);
  }
  ASSERT_EQ(0, stat((out_ / "d/e/f").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((out_ / "g").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(UpkExtractTest, NamesNeverLeaveTheDirectory) {
  WriteFile(dir_ / "src", "evil");
  struct Case {
    const char* name;
    int rv;
    const char* written;
  };
  // Only a whole ".." component is refused, even in "a/..", which would not climb out; dots inside
  // a longer component are ordinary characters.
  const Case kCases[] = {
      {"../x", UE_ARCHIVE_UNSAFE_NAME, nullptr}, {"/x", UE_ARCHIVE_UNSAFE_NAME, nullptr},
      {"a/../../x", UE_ARCHIVE_UNSAFE_NAME, nullptr}, {"..", UE_ARCHIVE_UNSAFE_NAME, nullptr},
      {"a/..", UE_ARCHIVE_UNSAFE_NAME, nullptr}, {"a//../x", UE_ARCHIVE_UNSAFE_NAME, nullptr},
      {"..x", UE_OK, "..x"}, {"a..b/c", UE_OK, "a..b/c"}, {"./y", UE_OK, "y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    // Extracting one level down makes "../x" land at out/x, inside the temporary directory, where
    // the check below can see it.
    testing_support::MakeDirs(out / "in");
    ASSERT_EQ(0, CreateNamed(dir_ / "a.upk", {c.name}, dir_ / "src"));
    EXPECT_EQ(c.rv, Quietly([&] {
                return InDirectory(out / "in",
                                   [&] { return upk_extract_all((dir_ / "a.upk").c_str()); });
              }));
    EXPECT_FALSE(Exists(out / "x"));
    EXPECT_FALSE(Exists("/x"));
    if (c.written) {
      EXPECT_EQ("evil", ReadFile(out / (std::string("in/") + c.written)));
    }
  }
}

TEST_F(UpkExtractTest, DoesNotFollowALinkInPlace) {
  WriteFile(dir_ / "src", "evil");
  WriteFile(dir_ / "outside", "keep");
  ASSERT_EQ(0, symlink((dir_ / "outside").c_str(), (out_ / "g").c_str()));
  ASSERT_EQ(0, CreateNamed(dir_ / "a.upk", {"g"}, dir_ / "src"));
  errno = 0;
  EXPECT_EQ(UE_WRITE, Quietly([&] { return ExtractIn(dir_ / "a.upk"); }));
  // ELOOP is what open reports when O_NOFOLLOW meets a symbolic link, which tells this refusal
  // from other write errors.
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ("keep", ReadFile(dir_ / "outside"));
}

TEST_F(UpkExtractTest, DamagedEntries) {
  WriteFile(dir_ / "src", "0123456789");
  ASSERT_EQ(0, CreateNamed(dir_ / "a.upk", {"e"}, dir_ / "src"));
  const std::string bytes = ReadFile(dir_ / "a.upk");
  // The header field at byte 4 gives the start of the index section. From there the length field
  // is at +0 and the first entry's offset at +4, length at +8 and mode at +12.
  const uint32_t index = GetBe32(bytes, 4);

  // Set-id bits from the archive are dropped.
  std::string setuid = bytes;
  setuid.replace(index + 12, 4, Be32(04755));
  WriteFile(dir_ / "a.upk", setuid);
  ASSERT_EQ(0, ExtractIn(dir_ / "a.upk"));
  struct stat st;
  ASSERT_EQ(0, stat((out_ / "e").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 07000);

  // An entry longer than the file holds is not passed off as extracted.
  std::string tooLong = bytes;
  tooLong.replace(index + 8, 4, Be32(100000));
  WriteFile(dir_ / "a.upk", tooLong);
  EXPECT_EQ(UE_ARCHIVE_FORMAT, Quietly([&] { return ExtractIn(dir_ / "a.upk"); }));

  errno = 0;
  EXPECT_EQ(UE_READ, Quietly([&] { return ExtractIn(dir_ / "absent.upk"); }));
  EXPECT_EQ(ENOENT, errno);
  WriteFile(dir_ / "bad.upk", "not an archive");
  EXPECT_EQ(UE_ARCHIVE_FORMAT, Quietly([&] { return ExtractIn(dir_ / "bad.upk"); }));
  EXPECT_EQ(UE_ARCHIVE_NOT_A_FILE, Quietly([&] { return ExtractIn(dir_.path()); }));
}

TEST_F(UpkExtractTest, NameOfManyComponentsFailsWithoutExhaustingTheStack) {
  WriteFile(dir_ / "src", "x");
  std::string name;
  // 400000 directory levels, so handling that recursed once per component would need as many stack
  // frames.
  for (int i = 0; i < 400000; ++i) name += "a/";
  name += "f";
  ASSERT_EQ(0, CreateNamed(dir_ / "a.upk", {name}, dir_ / "src"));
  // A file in the way of the first directory keeps the run short: every mkdir fails at once.
  WriteFile(out_ / "a", "in the way");
  EXPECT_EQ(UE_WRITE, Quietly([&] { return ExtractIn(dir_ / "a.upk"); }));
}

TEST(MakeParentDirs, CreatesEachLevelAndRestoresThePath) {
  TempDir dir;
  std::string path = dir / "a/b/c";
  // make_parent_dirs takes a modifiable string, so it gets a writable copy with its own zero byte.
  std::vector<char> text(path.begin(), path.end());
  text.push_back('\0');
  EXPECT_EQ(0, make_parent_dirs(text.data()));
  // The comparison stops at the first zero byte, so a slash left overwritten with one would show
  // up as a shorter path.
  EXPECT_EQ(path, std::string(text.data()));
  struct stat st;
  EXPECT_EQ(0, stat((dir / "a/b").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The last component is taken as the file's name and must not be created as a directory.
  EXPECT_FALSE(Exists(dir / "a/b/c"));
  EXPECT_EQ(0, make_parent_dirs(text.data()));  // existing directories are fine
}

}  // namespace
