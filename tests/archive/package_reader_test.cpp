#include "archive/package_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/extract_ahead.h"
#include "archive/upk_create.h"
#include "common/result.h"
#include "log/update_log.h"
#include "test_support.h"

using testing_support::PermissionBits;
using testing_support::Exists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::XzCompress;

namespace {

struct Entry {
  std::string name;
  std::string data;  // stored as is
  mode_t mode = 0644;
};

// Builds an archive with the project's writer from one source file per entry.
std::string MakeArchive(const TempDir& dir, const std::vector<Entry>& entries,
                        const std::string& file = "update.upk") {
  std::vector<std::string> sources;
  std::vector<const char*> names, sourcePtrs;
  for (size_t i = 0; i < entries.size(); ++i) {
    sources.push_back(dir / ("source" + std::to_string(i)));
    WriteFile(sources.back(), entries[i].data, entries[i].mode);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    names.push_back(entries[i].name.c_str());
    sourcePtrs.push_back(sources[i].c_str());
  }
  UpkProductInfo info = {const_cast<char*>("product"), const_cast<char*>("1.0")};
  std::string path = dir / file;
  EXPECT_EQ(0, upk_create_archive_named(path.c_str(), static_cast<int>(entries.size()),
                                        names.data(), sourcePtrs.data(), &info));
  return path;
}

// Compressible text with noise, so both LZMA2 chunk kinds occur.
std::string Sample(size_t size) {
  std::string text;
  while (text.size() < size) text += "push ebp; mov ebp, esp; " + RandomBytes(5, text.size());
  text.resize(size);
  return text;
}

std::string Xz(const std::string& data, lzma_check check = LZMA_CHECK_CRC64,
               lzma_vli bcj = LZMA_VLI_UNKNOWN) {
  return XzCompress(data, check, bcj, 1, 1u << 20);
}

// One XZ stream of `data` (one block, CRC-32) whose index declares `declared` decoded bytes,
// truthfully or not.
std::string XzDeclaring(const std::string& data, lzma_vli declared) {
  lzma_stream_flags flags = {};
  flags.check = LZMA_CHECK_CRC32;
  uint8_t header[LZMA_STREAM_HEADER_SIZE];
  EXPECT_EQ(LZMA_OK, lzma_stream_header_encode(&flags, header));
  std::string out(reinterpret_cast<char*>(header), sizeof(header));

  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  options.dict_size = 1u << 20;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block = {};
  block.check = LZMA_CHECK_CRC32;
  block.filters = filters;
  std::vector<uint8_t> buffer(lzma_block_buffer_bound(data.size()));
  size_t used = 0;
  EXPECT_EQ(LZMA_OK, lzma_block_buffer_encode(&block, nullptr,
                                              reinterpret_cast<const uint8_t*>(data.data()),
                                              data.size(), buffer.data(), &used, buffer.size()));
  out.append(reinterpret_cast<char*>(buffer.data()), used);

  lzma_index* index = lzma_index_init(nullptr);
  EXPECT_EQ(LZMA_OK, lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), declared));
  buffer.assign(lzma_index_size(index), 0);
  used = 0;
  EXPECT_EQ(LZMA_OK, lzma_index_buffer_encode(index, buffer.data(), &used, buffer.size()));
  out.append(reinterpret_cast<char*>(buffer.data()), used);
  flags.backward_size = lzma_index_size(index);
  lzma_index_end(index, nullptr);
  EXPECT_EQ(LZMA_OK, lzma_stream_footer_encode(&flags, header));
  out.append(reinterpret_cast<char*>(header), sizeof(header));
  return out;
}

// A stream that records the size of every write it receives and takes at most `room` bytes
// in all. Unbuffered, so each fwrite of the reader arrives as one write.
struct Sink {
  std::vector<size_t> writes;
  std::string data;
  size_t room = SIZE_MAX;
  FILE* stream = nullptr;

  Sink() {
    cookie_io_functions_t io = {};
    io.write = [](void* cookie, const char* buf, size_t size) -> ssize_t {
      auto* self = static_cast<Sink*>(cookie);
      size_t take = std::min(size, self->room - self->data.size());
      self->writes.push_back(size);
      self->data.append(buf, take);
      return take == 0 && size > 0 ? -1 : static_cast<ssize_t>(take);
    };
    stream = fopencookie(this, "w", io);
    setvbuf(stream, nullptr, _IONBF, 0);
  }
  ~Sink() { fclose(stream); }
};

class PackageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = umask(022); }
  void TearDown() override {
    reader_.Close();
    reader_.inputBufferSize = kExtractBufferSize;
    reader_.outputBufferSize = kExtractBufferSize;
    umask(oldMask_);
  }
  // Opens an archive of `entries` in the reader.
  void OpenWith(const std::vector<Entry>& entries) {
    ASSERT_EQ(UE_OK, reader_.Open(MakeArchive(dir_, entries).c_str()));
  }

  TempDir dir_;
  PackageReader reader_;
  mode_t oldMask_ = 0;
};

TEST_F(PackageReaderTest, ExtractsEntriesOfEverySizeAroundTheBufferSize) {
  const size_t kSizes[] = {1, 1000, 262143, 262144, 262145, 700000};
  std::vector<Entry> entries;
  for (size_t size : kSizes)
    entries.push_back({"dir/e" + std::to_string(size), Xz(Sample(size), LZMA_CHECK_CRC32, LZMA_FILTER_X86)});
  OpenWith(entries);
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string out = dir_ / ("out" + std::to_string(size));
    EXPECT_EQ(UE_OK, reader_.ExtractToFile(("dir/e" + std::to_string(size)).c_str(), out.c_str()));
    EXPECT_TRUE(ReadFile(out) == Sample(size));
  }
}

TEST_F(PackageReaderTest, WritesWholeBuffersAndOnceAtTheEnd) {
  struct Case {
    size_t size;
    std::vector<size_t> writes;  // a final write of nothing does not reach the stream
  };
  const Case kCases[] = {
      {262144, {262144}},
      {600000, {262144, 262144, 600000 - 2 * 262144}},
      {10, {10}},
  };
  std::vector<Entry> entries;
  for (const auto& c : kCases) entries.push_back({std::to_string(c.size), Xz(Sample(c.size))});
  OpenWith(entries);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    Sink sink;
    ASSERT_EQ(UE_OK, reader_.ExtractToStream(std::to_string(c.size).c_str(), sink.stream));
    EXPECT_EQ(c.writes, sink.writes);
    EXPECT_TRUE(sink.data == Sample(c.size));
  }
}

TEST_F(PackageReaderTest, SmallBuffersStillExtract) {
  // The sizes in force after a failed large allocation.
  reader_.Close();
  reader_.inputBufferSize = kExtractBufferFallback;
  reader_.outputBufferSize = kExtractBufferFallback;
  const std::string data = RandomBytes(5000, 7);  // incompressible: several input reads too
  OpenWith({{"e", Xz(data)}});
  Sink sink;
  ASSERT_EQ(UE_OK, reader_.ExtractToStream("e", sink.stream));
  EXPECT_EQ((std::vector<size_t>{1024, 1024, 1024, 1024, 904}), sink.writes);
  EXPECT_TRUE(sink.data == data);
}

TEST_F(PackageReaderTest, TruncatedStreamFailsKeepingTheWholeBuffersWritten) {
  const std::string data = RandomBytes(700000, 3);
  const std::string stream = Xz(data);
  struct Cut {
    size_t at;
    size_t written;  // what filled whole output buffers before the cut
  };
  const Cut kCuts[] = {{6, 0},
                       {20, 0},
                       {stream.size() / 2, 262144},
                       {stream.size() - 30, 2 * 262144},
                       {stream.size() - 1, 2 * 262144}};
  std::vector<Entry> entries;
  for (const auto& cut : kCuts) entries.push_back({std::to_string(cut.at), stream.substr(0, cut.at)});
  OpenWith(entries);
  for (const auto& cut : kCuts) {
    SCOPED_TRACE(cut.at);
    std::string out = dir_ / "out";
    EXPECT_EQ(UE_XZ_DECODE, reader_.ExtractToFile(std::to_string(cut.at).c_str(), out.c_str()));
    std::string written = ReadFile(out);
    EXPECT_EQ(cut.written, written.size());
    EXPECT_TRUE(data.compare(0, written.size(), written) == 0);
  }
}

// What the seam of the decoding threads does in the test below: for the entry "damaged", cuts
// the archive file at `cut` (unless 0) once the first piece of it is in its file.
struct HoldAt {
  std::string archive;
  off_t cut = 0;
  bool held = false;  // the first piece of "damaged" was written before it went on

  static void Call(void* user, const UpkEntry* entry) {
    auto* self = static_cast<HoldAt*>(user);
    if (strcmp(entry->name, "damaged") != 0) return;
    self->held = true;
    if (self->cut > 0) {
      EXPECT_EQ(0, truncate(self->archive.c_str(), self->cut));
    }
  }
};

// The stored bytes of `stream` with the last byte of its block's check flipped (a stream of
// one block: the check sits right before the index).
std::string WithBadCheck(std::string stream) {
  lzma_stream_flags flags;
  EXPECT_EQ(LZMA_OK, lzma_stream_footer_decode(
                         &flags, reinterpret_cast<const uint8_t*>(stream.data()) + stream.size() -
                                     LZMA_STREAM_HEADER_SIZE));
  stream[stream.size() - LZMA_STREAM_HEADER_SIZE - flags.backward_size - 1] ^= 1;
  return stream;
}

// Entries decoded ahead reach a file piece by piece while the rest is decoded. One whose
// decoding fails after a piece of it was written starts over, so the file and the result are
// those of an extraction in the calling thread, wherever the damage lies: the threads are held
// until the first piece is written, then meet the damage.
TEST_F(PackageReaderTest, PiecesDecodedAheadLeaveTheFileOfAnExtractionInTheCallingThread) {
  const std::string text = Sample(700000), noise = RandomBytes(700000, 5);
  std::string corrupt = Xz(text);
  corrupt[corrupt.size() / 3] ^= 0x55;  // inside the compressed data
  struct Damage {
    const char* what;
    const std::string& data;
    std::string stored;
    bool cut;  // the archive ends half-way through the entry
    int result;
  };
  const Damage kDamages[] = {
      {"corrupt half-way", text, corrupt, false, UE_XZ_DECODE},
      {"check mismatch at the end", noise, WithBadCheck(Xz(noise)), false, UE_XZ_DECODE},
      {"index states fewer bytes", text, XzDeclaring(text, text.size() - 1000), false,
       UE_XZ_SIZE},
      {"index states more bytes", text, XzDeclaring(text, text.size() + 1000), false,
       UE_XZ_DECODE},
      {"archive cut short", noise, Xz(noise), true, UE_READ},  // read in several calls
  };
  const char* names[] = {"good", "damaged", "after"};
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    std::string without;
    for (int threads : {0, 2}) {
      SCOPED_TRACE(threads);
      // Stored after the others, so that cutting it short leaves them whole.
      const std::string archive =
          MakeArchive(dir_, {{"good", Xz(d.data)}, {"after", Xz("after")}, {"damaged", d.stored}});
      ASSERT_EQ(UE_OK, reader_.Open(archive.c_str()));
      const UpkEntry* entry = upk_find_entry(reader_.archive, "damaged");
      ASSERT_NE(nullptr, entry);
      HoldAt hold;
      hold.archive = archive;
      if (d.cut) hold.cut = static_cast<off_t>(entry->offset + entry->length / 2);
      if (threads > 0) extract_ahead_hold = {HoldAt::Call, &hold};
      reader_.aheadThreads = threads;
      reader_.aheadChunk = 4096;
      reader_.aheadBudget = 1u << 20;  // holds one entry whole, not two
      reader_.StartAhead(names, 3);
      reader_.extractedAhead = 0;
      const std::string good = dir_ / "good", bad = dir_ / "bad", after = dir_ / "after";
      EXPECT_EQ(UE_OK, reader_.ExtractToFile("good", good.c_str()));
      if (threads == 0 && d.cut) {
        ASSERT_EQ(0, truncate(archive.c_str(), hold.cut));
      }
      EXPECT_EQ(d.result, reader_.ExtractToFile("damaged", bad.c_str()));
      EXPECT_EQ(UE_OK, reader_.ExtractToFile("after", after.c_str()));
      reader_.StopAhead();
      extract_ahead_hold = {nullptr, nullptr};
      EXPECT_TRUE(ReadFile(good) == d.data);
      EXPECT_EQ("after", ReadFile(after));
      const std::string written = ReadFile(bad);
      EXPECT_EQ(0u, written.size() % kExtractBufferSize);
      EXPECT_TRUE(d.data.compare(0, written.size(), written) == 0);
      if (threads == 0) {
        without = written;
      } else {
        EXPECT_TRUE(hold.held) << "no piece of the entry was written before the damage";
        EXPECT_EQ(without.size(), written.size());
        EXPECT_EQ(2u, reader_.extractedAhead);
      }
      reader_.Close();
    }
  }
}

TEST_F(PackageReaderTest, OnlyTheFirstStreamOfAnEntryCounts) {
  const std::string first = Xz("the first stream");
  OpenWith({{"padding", first + std::string(12, '\0')},
            {"second", first + Xz("a second stream")},
            {"garbage", first + "\xfd" "7zXZ and then nonsense"}});
  for (const char* name : {"padding", "second", "garbage"}) {
    SCOPED_TRACE(name);
    std::string out = dir_ / name;
    EXPECT_EQ(UE_OK, reader_.ExtractToFile(name, out.c_str()));
    EXPECT_EQ("the first stream", ReadFile(out));
  }
}

TEST_F(PackageReaderTest, RefusedAndCorruptStreamsAreDecodeErrors) {
  std::string corrupt = Xz(Sample(5000));
  corrupt[corrupt.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string stream;
    int expected;
  };
  const Case kCases[] = {
      {"sha256", Xz("x", LZMA_CHECK_SHA256), UE_XZ_DECODE},
      {"arm", Xz("x", LZMA_CHECK_CRC64, LZMA_FILTER_ARM), UE_XZ_DECODE},
      {"corrupt", corrupt, UE_XZ_DECODE},
      {"not xz", "plain text, not compressed", UE_XZ_DECODE},
      {"dict64", XzCompress("x", LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, 0, kPackageDictLimit), UE_OK},
  };
  std::vector<Entry> entries;
  for (const auto& c : kCases) entries.push_back({c.name, c.stream});
  OpenWith(entries);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    EXPECT_EQ(c.expected, reader_.ExtractToStream(c.name, sink.stream));
  }
}

// The decoded size an entry's index declares bounds what reaches the destination: a stream
// that decodes to more is cut off there, not followed to its end (or to a full disk).
TEST_F(PackageReaderTest, DecodedSizeIsBoundedByTheDeclaredSize) {
  const uint64_t MiB = 1u << 20;
  struct Case {
    const char* name;
    size_t size;        // bytes the stream really decodes to (zeros)
    uint64_t declared;  // what its index says
    int expected;
    uint64_t most;      // most bytes the destination may receive
  };
  const Case kCases[] = {
      {"declares the truth", MiB, MiB, UE_OK, MiB},
      {"decodes to eight times what it declares", 8 * MiB, MiB, UE_XZ_SIZE, MiB},
      {"declares more than it decodes", MiB, 2 * MiB, UE_XZ_DECODE, MiB},
      {"declares more than its length can hold", 1024, uint64_t{1} << 50, UE_XZ_SIZE, 0},
  };
  std::vector<Entry> entries;
  for (const auto& c : kCases)
    entries.push_back({c.name, XzDeclaring(std::string(c.size, '\0'), c.declared)});
  OpenWith(entries);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    EXPECT_EQ(c.expected, reader_.ExtractToStream(c.name, sink.stream));
    EXPECT_LE(sink.data.size(), c.most);
    if (c.expected == UE_OK) {
      EXPECT_EQ(c.size, sink.data.size());
    }
  }
}

TEST_F(PackageReaderTest, EmptyEntryCreatesOrTruncatesTheDestination) {
  OpenWith({{"empty", ""}});
  std::string fresh = dir_ / "fresh";
  std::string existing = dir_ / "existing";
  WriteFile(existing, "old content", 0600);
  EXPECT_EQ(UE_EMPTY_ENTRY, reader_.ExtractToFile("empty", fresh.c_str()));
  EXPECT_EQ(UE_EMPTY_ENTRY, reader_.ExtractToFile("empty", existing.c_str()));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_EQ("", ReadFile(fresh));
  EXPECT_EQ("", ReadFile(existing));
  Sink sink;
  EXPECT_EQ(UE_EMPTY_ENTRY, reader_.ExtractToStream("empty", sink.stream));
  EXPECT_TRUE(sink.writes.empty());
}

TEST_F(PackageReaderTest, DestinationGetsTheEntrysPermissionBitsOnly) {
  struct Case {
    mode_t stored;
    mode_t expected;  // under umask 022
  };
  const Case kCases[] = {{0755, 0755}, {0700, 0700}, {0640, 0640}, {0666, 0644},
                         {04755, 0755}, {06777, 0755}, {01777, 0755}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    MakeArchive(dir, {{"e", Xz("data")}});
    // The writer keeps only permission bits, so the special ones are put into the index here.
    std::string bytes = ReadFile(dir / "update.upk");
    uint32_t indexOffset = upk_get_be32(reinterpret_cast<const unsigned char*>(bytes.data()) + 4);
    upk_put_be32(reinterpret_cast<unsigned char*>(bytes.data()) + indexOffset + 12, c.stored);
    WriteFile(dir / "update.upk", bytes);
    ASSERT_EQ(UE_OK, reader_.Open((dir / "update.upk").c_str()));
    EXPECT_EQ(UE_OK, reader_.ExtractToFile("e", (dir / "out").c_str()));
    EXPECT_EQ(c.expected, PermissionBits(dir / "out"));
    reader_.Close();
  }
}

TEST_F(PackageReaderTest, ExistingDestinationIsTruncatedAndKeepsItsMode) {
  OpenWith({{"e", Xz("new"), 0755}});
  std::string out = dir_ / "out";
  WriteFile(out, std::string(5000, 'o'), 0600);
  EXPECT_EQ(UE_OK, reader_.ExtractToFile("e", out.c_str()));
  EXPECT_EQ("new", ReadFile(out));
  EXPECT_EQ(0600u, PermissionBits(out));
}

TEST_F(PackageReaderTest, DestinationThatTakesLessIsAWriteError) {
  OpenWith({{"small", Xz("fits in the stream's own buffer")}, {"large", Xz(Sample(600000))}});
  Sink sink;
  sink.room = 300000;
  EXPECT_EQ(UE_EXTRACT_WRITE, reader_.ExtractToStream("large", sink.stream));
  EXPECT_EQ((std::vector<size_t>{262144, 262144}), sink.writes);

  EXPECT_EQ(UE_WRITE, reader_.ExtractToFile("small", (dir_ / "missing/dir/out").c_str()));

  // A private node for the always-full device, so that a fault cannot harm the real one.
  std::string full = dir_ / "full";
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot create a device node here";
  // A small file is written only by the final flush when the destination is closed.
  EXPECT_EQ(UE_EXTRACT_WRITE, reader_.ExtractToFile("small", full.c_str()));
  EXPECT_EQ(UE_EXTRACT_WRITE, reader_.ExtractToFile("large", full.c_str()));
}

TEST_F(PackageReaderTest, UnreadableEntriesAndArchivesAreReadErrors) {
  OpenWith({{"e", Xz("data")}});
  std::string out = dir_ / "out";
  EXPECT_EQ(UE_READ, reader_.ExtractToFile("missing", out.c_str()));
  EXPECT_FALSE(Exists(out));
  Sink sink;
  EXPECT_EQ(UE_READ, reader_.ExtractToStream("E", sink.stream));

  // Entry data beyond the end of the file.
  std::string bytes = ReadFile(dir_ / "update.upk");
  uint32_t indexOffset = upk_get_be32(reinterpret_cast<const unsigned char*>(bytes.data()) + 4);
  upk_put_be32(reinterpret_cast<unsigned char*>(bytes.data()) + indexOffset + 4, 0x7fff0000);
  WriteFile(dir_ / "beyond.upk", bytes);
  ASSERT_EQ(UE_OK, reader_.Open((dir_ / "beyond.upk").c_str()));
  EXPECT_EQ(UE_READ, reader_.ExtractToFile("e", out.c_str()));

  // A length of 2 GiB or more is never read and cannot end the stream.
  upk_put_be32(reinterpret_cast<unsigned char*>(bytes.data()) + indexOffset + 4, kUpkFirstDataOffset);
  upk_put_be32(reinterpret_cast<unsigned char*>(bytes.data()) + indexOffset + 8, 0x80000000);
  WriteFile(dir_ / "huge.upk", bytes);
  ASSERT_EQ(UE_OK, reader_.Open((dir_ / "huge.upk").c_str()));
  EXPECT_EQ(UE_XZ_DECODE, reader_.ExtractToStream("e", sink.stream));
  EXPECT_TRUE(sink.writes.empty());

  // Not an archive at all: opens, then fails at the lookup.
  WriteFile(dir_ / "junk.upk", "JUNK and more junk");
  ASSERT_EQ(UE_OK, reader_.Open((dir_ / "junk.upk").c_str()));
  EXPECT_EQ(UE_READ, reader_.ExtractToStream("e", sink.stream));

  EXPECT_EQ(UE_READ, reader_.Open((dir_ / "no such file").c_str()));
  EXPECT_EQ(nullptr, reader_.archive);
  EXPECT_EQ(UE_READ, reader_.ExtractToStream("e", sink.stream));
}

TEST_F(PackageReaderTest, OpenReplacesTheArchiveAndCloseFreesEverything) {
  TempDir other;
  std::string first = MakeArchive(dir_, {{"a", Xz("from first")}});
  std::string second = MakeArchive(other, {{"b", Xz("from second")}});
  ASSERT_EQ(UE_OK, reader_.Open(first.c_str()));
  ASSERT_EQ(UE_OK, reader_.Open(second.c_str()));
  Sink sink;
  EXPECT_EQ(UE_READ, reader_.ExtractToStream("a", sink.stream));
  EXPECT_EQ(UE_OK, reader_.ExtractToStream("b", sink.stream));
  EXPECT_EQ("from second", sink.data);

  reader_.Close();
  EXPECT_EQ(nullptr, reader_.archive);
  EXPECT_EQ(nullptr, reader_.inputBuffer);
  EXPECT_EQ(nullptr, reader_.outputBuffer);
  reader_.Close();
  EXPECT_EQ(UE_READ, reader_.ExtractToStream("b", sink.stream));

  // A failed open keeps the buffers; the close that follows frees them.
  EXPECT_EQ(UE_READ, reader_.Open((dir_ / "absent").c_str()));
  EXPECT_NE(nullptr, reader_.inputBuffer);
  reader_.Close();
  EXPECT_EQ(nullptr, reader_.inputBuffer);
}

TEST_F(PackageReaderTest, ClosingOneReaderLeavesAnotherExtracting) {
  // Each reader owns its buffers: a close elsewhere must not free the ones in use here.
  const std::string data = RandomBytes(600000, 5);
  OpenWith({{"e", Xz(data)}});
  PackageReader other;
  ASSERT_EQ(UE_OK, other.Open(MakeArchive(dir_, {{"e", Xz("other")}}, "other.upk").c_str()));
  other.Close();
  Sink sink;
  ASSERT_EQ(UE_OK, reader_.ExtractToStream("e", sink.stream));
  EXPECT_TRUE(sink.data == data);
}

}  // namespace
