/*
 * Tests the patch engine stage by stage: the checksum, the header reader, the loader that checks
 * the source file, and the application of control records. Inputs are built in memory with the
 * fixture's big-endian helpers and put into temporary streams, so a malformed patch can be
 * described field by field. Most tests walk a table of named cases, and the loader's messages are
 * compared through a log opened just for that call. The later tests fill a header by hand and skip
 * the reader, which lets them reach checks in the application step that the reader's own checks
 * would otherwise forestall.
 */
#include "patch/patch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/result.h"
#include "log/update_log.h"
#include "patch_fixture.h"
#include "test_support.h"

using namespace patch_fixture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Only reinterprets the string's storage, so the pointer is good only while the string lives and
// is not changed.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The lines the primary log collects while `body` runs.
std::string LogOf(const std::function<void()>& body) {
  // The directory must outlive the read at the end, because the returned text is read before `dir`
  // is destroyed. The log is closed first so that its content is complete in the file. The primary
  // logger is shared by the whole process, so `body` must not open or close it itself.
  TempDir dir;
  PrimaryLogger().Open(dir.path().c_str(), "update.log");
  body();
  PrimaryLogger().Close();
  return ReadFile(dir / "update.log");
}

}  // namespace

// Pins the variant by its published check value for the digits 1 to 9. The empty input gives 0
// because the start value of all ones is inverted at the end with nothing folded in between.
TEST(Crc32Bzip2, KnownValues) {
  EXPECT_EQ(0xFC891918u, crc32_bzip2(Bytes("123456789"), 9));
  EXPECT_EQ(0u, crc32_bzip2(nullptr, 0));
  // Not the reflected CRC-32 of zip/zlib (0xCBF43926): the table must be MSB-first.
  EXPECT_NE(0xCBF43926u, crc32_bzip2(Bytes("123456789"), 9));
}

// The table-driven CRC, which folds eight bytes at a time, against the polynomial worked bit
// by bit: every length around the 8-byte step, from every start alignment.
TEST(Crc32Bzip2, MatchesBitwiseDefinitionAtEveryLengthAndAlignment) {
  auto bitwise = [](const unsigned char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
      // The byte enters at the top of the register and the loop shifts left, which is what makes
      // this the MSB-first form.
      crc ^= uint32_t{data[i]} << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
  };
  std::string bytes(64, '\0');
  unsigned x = 12345;
  // A fixed seed gives the same bytes in each run. Unsigned overflow wraps by definition, and the
  // shift by 16 takes the better mixed middle bits, as the low bits of such a generator repeat
  // after short periods.
  for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  for (size_t start = 0; start < 8; ++start) {
    // Size 0 is included, and the upper bound shrinks with the start: from start 7 the longest
    // piece is 57 bytes, ending exactly at the end of the buffer.
    for (size_t size = 0; start + size <= bytes.size(); ++size) {
      SCOPED_TRACE("start " + std::to_string(start) + ", size " + std::to_string(size));
      EXPECT_EQ(bitwise(Bytes(bytes) + start, size), crc32_bzip2(Bytes(bytes) + start, size));
    }
  }
}

// The header is 32 bytes: an 8-byte magic and six 4-byte fields. A shorter file is a read failure
// whatever its magic says; from 32 bytes on, a wrong magic or sizes that do not add up are header
// failures.
TEST(ReadPatchHeader, ChecksLengthMagicAndFileSize) {
  struct Case {
    const char* name;
    std::string file;
    int expected;
  };
  const std::string body12(12, 'x');
  // The file must be exactly 32 bytes plus the three block sizes. With a 12-byte control block
  // that is 44, so 45 and 43 are both refused. The new size may be at most difference plus extra:
  // with 5 and 7, 12 passes and 13 does not.
  const Case cases[] = {
      {"empty file", "", UE_READ},
      {"31 bytes", RawHeader("UPDIFF10", 0, 0, 0, 0, 0, 0).substr(0, 31), UE_READ},
      {"31 bytes, wrong magic", std::string(31, 'Z'), UE_READ},
      {"exact, no blocks", RawHeader("UPDIFF10", 0, 0, 0, 0, 0, 0), UE_OK},
      {"exact with blocks", RawHeader("UPDIFF10", 0, 0, 0, 12, 0, 0) + body12, UE_OK},
      {"last magic char differs", RawHeader("UPDIFF11", 0, 0, 0, 12, 0, 0) + body12,
       UE_PATCH_HEADER},
      {"one byte longer", RawHeader("UPDIFF10", 0, 0, 0, 12, 0, 0) + body12 + "y",
       UE_PATCH_HEADER},
      {"one byte shorter", RawHeader("UPDIFF10", 0, 0, 0, 12, 0, 0) + body12.substr(1),
       UE_PATCH_HEADER},
      // 32 + 0xFFFFFFF0 + 0x10 + 0 wraps to 32 in 32-bit arithmetic.
      {"block sizes wrap in 32 bits", RawHeader("UPDIFF10", 0, 0, 0, 0xFFFFFFF0u, 0x10, 0),
       UE_PATCH_HEADER},
      {"block sizes at maximum", RawHeader("UPDIFF10", 0, 0, 0, ~0u, ~0u, ~0u), UE_PATCH_HEADER},
      // The new size may reserve disk space, so it must be one the blocks can deliver.
      {"new size of exactly the difference and extra blocks",
       RawHeader("UPDIFF10", 0, 0, 12, 0, 5, 7) + body12, UE_OK},
      {"new size one beyond the blocks", RawHeader("UPDIFF10", 0, 0, 13, 0, 5, 7) + body12,
       UE_PATCH_HEADER},
      {"new size absurd", RawHeader("UPDIFF10", 0, 0, ~0u, 12, 0, 0) + body12, UE_PATCH_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = StreamOf(c.file);
    ASSERT_NE(nullptr, f);
    PatchHeader header;
    EXPECT_EQ(c.expected, ReadPatchHeader(f, &header));
    fclose(f);
  }
}

TEST(ReadPatchHeader, FieldsAreBigEndian) {
  // Fields use different byte values so that a swapped order or a mixed-up field shows. The body
  // is 0x0102 + 0x0304 = 0x0406 bytes, and the new size 0x0405 stays within that, so the header
  // passes the size checks.
  FILE* f = StreamOf(RawHeader("UPDIFF10", 1, 0x01020304, 0x0405, 0, 0x0102, 0x0304) +
                     std::string(0x0406, 'x'));
  PatchHeader header;
  ASSERT_EQ(UE_OK, ReadPatchHeader(f, &header));
  EXPECT_EQ(1u, header.sourceSize);
  EXPECT_EQ(0x01020304u, header.sourceCrc);
  EXPECT_EQ(0x0405u, header.newSize);
  EXPECT_EQ(0x0102u, header.diffSize);
  EXPECT_EQ(0x0304u, header.extraSize);
  EXPECT_EQ(0, memcmp("UPDIFF10", header.magic, 8));
  fclose(f);
}

// A file exactly 4 GiB longer than its blocks matches them only modulo 2^32.
TEST(ReadPatchHeader, FileLongerByFourGiBIsRejected) {
  TempDir dir;
  WriteFile(dir / "p", RawHeader("UPDIFF10", 0, 0, 0, 0, 0, 0));
  // The low 32 bits of this length are 32, just what a header without blocks asks for, so only a
  // comparison in wider arithmetic can tell the two apart.
  ASSERT_EQ(0, truncate((dir / "p").c_str(), (1LL << 32) + 32));  // sparse
  FILE* f = fopen((dir / "p").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  PatchHeader header;
  EXPECT_EQ(UE_PATCH_HEADER, ReadPatchHeader(f, &header));
  fclose(f);
}

// The size is compared before the checksum, so a longer file reports only its size. The expected
// log is the whole text, and a match must log nothing.
TEST(LoadSourceFile, VerifiesSizeAndCrcAndLogsMismatches) {
  const std::string content = "abc";
  const uint32_t crc = crc32_bzip2(Bytes(content), content.size());
  struct Case {
    const char* name;
    std::string installed;
    uint32_t sourceSize;
    uint32_t sourceCrc;
    int expected;
    std::string log;
  };
  // The checksums appear in the log as signed 32-bit numbers, hence the casts; a value with its
  // top bit set is expected with a minus sign.
  const Case cases[] = {
      {"match", content, 3, crc, UE_OK, ""},
      {"one byte longer", content + "d", 3, crc, UE_SOURCE_SIZE,
       "LoadSourceFile: destination file size 4 does not match expected size 3\n"},
      {"one byte changed", "abd", 3, crc, UE_SOURCE_CRC,
       "LoadSourceFile: destination file crc " +
           std::to_string(static_cast<int32_t>(crc32_bzip2(Bytes("abd"), 3))) +
           " does not match expected crc " + std::to_string(static_cast<int32_t>(crc)) + "\n"},
      {"empty file, empty source", "", 0, 0, UE_OK, ""},
      {"empty file, nonzero crc", "", 0, 1, UE_SOURCE_CRC,
       "LoadSourceFile: destination file crc 0 does not match expected crc 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchHeader header = {};
    header.sourceSize = c.sourceSize;
    header.sourceCrc = c.sourceCrc;
    FILE* f = StreamOf(c.installed);
    unsigned char* data = nullptr;
    int rv = -1;
    // The call runs inside LogOf, so `rv` and `data` are set by the time the checks below look at
    // them.
    EXPECT_EQ(c.log, LogOf([&] { rv = LoadSourceFile(f, &header, "dir/file", &data); }));
    EXPECT_EQ(c.expected, rv);
    if (c.expected == UE_SOURCE_SIZE) {
      EXPECT_EQ(nullptr, data) << "allocated before the size was known to match";
    } else {
      ASSERT_NE(nullptr, data) << "an empty source is not a memory failure";
      EXPECT_EQ(0, memcmp(c.installed.data(), data, c.sourceSize));
    }
    big_free(data);
    fclose(f);
  }
}

// A file of several megabytes is read and summed in pieces: the sum must cover every piece,
// the last one short, and a change in any of them must show.
TEST(LoadSourceFile, LargeFileIsCheckedWhole) {
  // This is 2.5 MiB plus 77 bytes, 2621517 in all, so it is no whole multiple of a power-of-two
  // piece.
  std::string content((5u << 20) / 2 + 77, '\0');
  unsigned x = 7;
  for (char& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  PatchHeader header = {};
  header.sourceSize = static_cast<uint32_t>(content.size());
  header.sourceCrc = crc32_bzip2(Bytes(content), content.size());
  // npos stands for the unchanged file. The others flip a bit in the first byte, in one just past
  // the first MiB (offset 1048581) and in the last byte.
  for (size_t changed : {std::string::npos, size_t{0}, (size_t{1} << 20) + 5, content.size() - 1}) {
    SCOPED_TRACE(changed);
    std::string installed = content;
    if (changed != std::string::npos) installed[changed] ^= 1;
    FILE* f = StreamOf(installed);
    unsigned char* data = nullptr;
    int rv = -1;
    (void)LogOf([&] { rv = LoadSourceFile(f, &header, "big", &data); });
    EXPECT_EQ(changed == std::string::npos ? UE_OK : UE_SOURCE_CRC, rv);
    ASSERT_NE(nullptr, data);
    // The loaded bytes are those of the installed file, changed byte included, even when the
    // checksum is refused.
    EXPECT_EQ(0, memcmp(installed.data(), data, installed.size()));
    big_free(data);
    fclose(f);
  }
}

// Sizes beyond 31 bits are logged in full, not cut to an int that may equal the other size.
TEST(LoadSourceFile, SizeMismatchLogsFullSizes) {
  struct Case {
    long long fileSize;
    uint32_t sourceSize;
    const char* log;
  };
  // 4294967299 cut to 32 bits is 3, the expected size itself, so the message would contradict
  // itself. 2147483648 as a signed 32-bit number would come out negative.
  const Case cases[] = {
      {(1LL << 32) + 3, 3,
       "LoadSourceFile: destination file size 4294967299 does not match expected size 3\n"},
      {3, 0x80000000u,
       "LoadSourceFile: destination file size 3 does not match expected size 2147483648\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, ftruncate(fileno(f), c.fileSize));  // sparse
    PatchHeader header = {};
    header.sourceSize = c.sourceSize;
    unsigned char* data = nullptr;
    int rv = -1;
    EXPECT_EQ(c.log, LogOf([&] { rv = LoadSourceFile(f, &header, "big", &data); }));
    EXPECT_EQ(UE_SOURCE_SIZE, rv);
    EXPECT_EQ(nullptr, data);
    fclose(f);
  }
}

TEST(LoadSourceFile, UnreadableStreamIsAReadFailure) {
  TempDir dir;
  WriteFile(dir / "f", "abc");
  // Append mode is write-only: the length can still be found, so the size check passes and the
  // failure comes from the read.
  FILE* f = fopen((dir / "f").c_str(), "ab");  // right size, but cannot be read
  ASSERT_NE(nullptr, f);
  PatchHeader header = {};
  header.sourceSize = 3;
  unsigned char* data = nullptr;
  int rv = -1;
  EXPECT_EQ("LoadSourceFile: error reading destination file: dir/file\n",
            LogOf([&] { rv = LoadSourceFile(f, &header, "dir/file", &data); }));
  EXPECT_EQ(UE_READ, rv);
  EXPECT_NE(nullptr, data) << "the block belongs to the caller even on failure";
  big_free(data);
  fclose(f);
}

// Control records against a fixed source, difference and extra block; `output` is what the
// output stream holds afterwards, including what was written before a rejection.
TEST(ApplyPatch, RunsAndHostileControlRecords) {
  const std::string source = "ABCDEFGH";
  // The explicit length keeps the two zero bytes; without it the string would end at the first of
  // them. Ones turn A into B, zeros copy the source byte.
  const std::string diff = std::string("\x01\x01\x00\x00", 4);
  const std::string extra = "xyz";
  struct Case {
    const char* name;
    std::vector<Control> records;
    uint32_t newSize;
    int expected;
    std::string output;
  };
  // In the negative seek case the first run adds 1 to A and B, giving BC, and leaves the source
  // position at 2. The seek of -2 returns it to 0, and the zeros left in the difference block copy
  // A and B. Position 8, the end of the source, is allowed as long as no difference byte is then
  // taken. Output before a rejection stays: with extra one past its block, BC is already written.
  const Case cases[] = {
      {"diff then extra", {{2, 3, 0}}, 5, UE_OK, "BCxyz"},
      {"seek forward", {{1, 0, 3}, {1, 0, 0}}, 2, UE_OK, "BF"},
      {"negative seek reuses source bytes", {{2, 0, -2}, {2, 0, 0}}, 4, UE_OK, "BCAB"},
      {"seek to exactly the end, then an empty run", {{0, 0, 8}, {0, 1, 0}}, 1, UE_OK, "x"},
      {"no records, empty output", {}, 0, UE_OK, ""},
      {"seek to the end, then a diff byte", {{0, 0, 8}, {1, 0, 0}}, 1, UE_PATCH_HEADER, ""},
      {"diff past the source", {{0, 0, 7}, {2, 0, 0}}, 2, UE_PATCH_HEADER, ""},
      {"diff one past the diff block", {{5, 0, 0}}, 5, UE_PATCH_HEADER, ""},
      {"diff count wraps 32 bits", {{1, 0, 0}, {0xFFFFFFFFu, 0, 0}}, 0, UE_PATCH_HEADER, "B"},
      {"extra one past the extra block", {{2, 4, 0}}, 6, UE_PATCH_HEADER, "BC"},
      {"extra count wraps 32 bits", {{0, 1, 0}, {0, 0xFFFFFFFFu, 0}}, 0, UE_PATCH_HEADER, "x"},
      {"seek below the start", {{1, 0, -2}}, 1, UE_PATCH_HEADER, "B"},
      {"seek far below the start", {{0, 0, INT32_MIN}}, 0, UE_PATCH_HEADER, ""},
      {"seek past the end", {{0, 0, 9}}, 0, UE_PATCH_HEADER, ""},
      {"runs shorter than newSize", {{2, 0, 0}}, 3, UE_PATCH_HEADER, "BC"},
      {"runs longer than newSize", {{2, 1, 0}}, 2, UE_PATCH_HEADER, "BCx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string control = Records(c.records);
    PatchHeader header = {};
    header.sourceSize = source.size();
    header.newSize = c.newSize;
    header.controlSize = control.size();
    header.diffSize = diff.size();
    header.extraSize = extra.size();
    // No header bytes precede the blocks, since ApplyPatch takes the header as a struct and reads
    // the blocks from where the stream stands.
    FILE* patch = StreamOf(control + diff + extra);
    FILE* out = tmpfile();
    EXPECT_EQ(c.expected, ApplyPatch(&header, patch, Bytes(source), out));
    EXPECT_EQ(c.output, Contents(out));
    fclose(patch);
    fclose(out);
  }
}

// The one good record asks for a single extra byte, matching the new size of 1, so each failure
// comes from the block sizes or from the missing data.
TEST(ApplyPatch, BlockFailures) {
  const std::string source = "ABCD";
  struct Case {
    const char* name;
    uint32_t controlSize;
    std::string body;  // what follows the header in the stream
    int expected;
  };
  const std::string oneRecord = Records({{0, 1, 0}});
  // A record is 12 bytes, so 13 and 11 are refused as header errors. 0xFFFFFFF0 is a multiple of
  // 12 and passes that check, which leaves the stream's real length to refuse it.
  const Case cases[] = {
      {"control block not whole records", 13, oneRecord + "x", UE_PATCH_HEADER},
      {"a lone partial record", 11, oneRecord.substr(0, 11), UE_PATCH_HEADER},
      {"blocks end early", 12, oneRecord, UE_READ},
      // Sizes far beyond the stream are refused before any memory is taken for them.
      {"blocks claim far more than the stream holds", 0xFFFFFFF0u, oneRecord + "x", UE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchHeader header = {};
    header.sourceSize = source.size();
    header.newSize = 1;
    header.controlSize = c.controlSize;
    header.extraSize = 1;
    FILE* patch = StreamOf(c.body);
    FILE* out = tmpfile();
    EXPECT_EQ(c.expected, ApplyPatch(&header, patch, Bytes(source), out));
    EXPECT_EQ("", Contents(out)) << "nothing may be written for a malformed block";
    fclose(patch);
    fclose(out);
  }
}

// An output that takes `room` bytes and then refuses every further write, as a disk that
// fills up part-way does.
struct FillingOutput {
  size_t room;
  std::string taken;
};

// The stream keeps a pointer to `sink`, so the sink must outlive it, closing included.
FILE* OpenFillingOutput(FillingOutput* sink) {
  cookie_io_functions_t io = {};
  io.write = [](void* cookie, const char* buf, size_t size) -> ssize_t {
    auto* s = static_cast<FillingOutput*>(cookie);
    // `taken` grows by at most what is left, so the subtraction cannot wrap. With room 50 a write
    // of 100 takes 50, and the next finds nothing left.
    const size_t n = std::min(size, s->room - s->taken.size());
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    s->taken.append(buf, n);
    return static_cast<ssize_t>(n);
  };
  return fopencookie(sink, "w", io);
}

// The result is checked before the stream is closed, so ApplyPatch itself must push out buffered
// bytes and notice the failure, not leave it to fclose.
TEST(ApplyPatch, OutputThatFillsUpIsAWriteFailure) {
  struct Case {
    const char* name;
    uint32_t size;  // bytes the patch produces, all from the extra block
    size_t room;    // bytes the output takes before it fails
  };
  const Case cases[] = {
      // Fits the stdio buffer: the failure shows only when the buffer goes out at the end.
      {"small output, nothing fits", 100, 0},
      {"small output, half fits", 100, 50},
      // Larger than the buffer: the failure shows during the run's own write.
      {"large output, fails part-way", 1u << 20, 300000},
      {"large output, one byte short", 1u << 20, (1u << 20) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string extra(c.size, 'e');
    const std::string control = Records({{0, c.size, 0}});
    PatchHeader header = {};
    header.newSize = c.size;
    header.controlSize = control.size();
    header.extraSize = c.size;
    FILE* patch = StreamOf(control + extra);
    FillingOutput sink{c.room, ""};
    FILE* out = OpenFillingOutput(&sink);
    ASSERT_NE(nullptr, out);
    // No source is needed: the source and difference sizes are zero and the single record takes
    // only extra bytes.
    EXPECT_EQ(UE_PATCH_WRITE, ApplyPatch(&header, patch, nullptr, out));
    // The output took all it had room for before the failure was reported.
    EXPECT_EQ(c.room, sink.taken.size());
    fclose(out);
    fclose(patch);
  }
}
