#include "xzenc.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/xz_decoder.h"
#include "common/result.h"
#include "test_support.h"
#include "xz_reading.h"

namespace {

using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using xz_reading::BlockInfo;
using xz_reading::Blocks;
using xz_reading::BlockSizes;
using xz_reading::Chain;
using xz_reading::ChainAt;
using xz_reading::Decode;

// An ELF identification and header start: byte order (1 little, 2 big) and e_machine written
// in that order, followed by `bodySize` bytes of code-like filler.
std::string Elf(unsigned char byteOrder, unsigned machine, size_t bodySize) {
  std::string s = "\177ELF";
  s += '\x02';  // 64-bit
  s += static_cast<char>(byteOrder);
  s.resize(18, '\0');
  unsigned char lo = machine & 0xff, hi = machine >> 8;
  s += static_cast<char>(byteOrder == 2 ? hi : lo);
  s += static_cast<char>(byteOrder == 2 ? lo : hi);
  std::string body = RandomBytes(bodySize, 7);
  // Relative calls give the branch filter something to convert.
  for (size_t i = 0; i + 5 <= body.size(); i += 64) body[i] = '\xe8';
  return s + body;
}

// The first block's.
Chain ChainOf(const std::string& xz) { return ChainAt(xz, LZMA_STREAM_HEADER_SIZE); }

TEST(XzEncTest, ElfDetection) {
  struct Case {
    const char* name;
    std::string head;
    bool elf;
    bool x86;
  };
  const Case kCases[] = {
      {"x86-64", Elf(1, 62, 0), true, true},
      {"i386", Elf(1, 3, 0), true, true},
      {"arm", Elf(1, 40, 0), true, false},
      {"big-endian, machine 62", Elf(2, 62, 0), true, true},
      // 62 read in the wrong byte order.
      {"big-endian, machine 0x3e00", Elf(2, 0x3e00, 0), true, false},
      {"magic only", std::string("\177ELF\x02\x01\x01", 7), true, false},
      {"three magic bytes", std::string("\177EL"), false, false},
      {"text", "#!/bin/sh\necho not a program here\n", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const unsigned char* head = reinterpret_cast<const unsigned char*>(c.head.data());
    EXPECT_EQ(c.elf, HasElfMagic(head, c.head.size()));
    EXPECT_EQ(c.x86, IsX86Elf(head, c.head.size()));
  }
}

// Each rule picks the chain, the dictionary follows the input's size, and the buffer and file
// forms write the same stream, which the applier's decoder reads back with a dictionary limit
// no larger than the input needs.
TEST(XzEncTest, ChainPerInputKindAndRoundTrip) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    XzBcjRule rule;
    bool bcj;
    uint32_t dict;  // as declared: LZMA2 rounds up to 2^n or 3 * 2^(n-1)
  };
  const std::string x86 = Elf(1, 62, 300000);  // several read chunks
  const std::string arm = Elf(1, 40, 1000);
  const Case kCases[] = {
      {"x86 ELF, never", x86, kXzBcjNever, false, 393216},
      {"x86 ELF, any ELF", x86, kXzBcjElf, true, 393216},
      {"x86 ELF, x86 only", x86, kXzBcjX86Elf, true, 393216},
      {"ARM ELF, any ELF", arm, kXzBcjElf, true, 4096},
      {"ARM ELF, x86 only", arm, kXzBcjX86Elf, false, 4096},
      {"text, any ELF", "hello, world\n", kXzBcjElf, false, 4096},
      {"larger than the preset's dictionary", std::string((8u << 20) + 1, 'a'), kXzBcjX86Elf, false,
       8u << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string source = dir / "source", fromBuffer = dir / "buffer.xz", fromFile = dir / "file.xz",
                error;
    WriteFile(source, c.data);
    uint64_t bufferSize = 0, fileSize = 0;
    ASSERT_TRUE(
        XzEncodeBuffer(c.data.data(), c.data.size(), fromBuffer, c.rule, &bufferSize, &error))
        << error;
    ASSERT_TRUE(XzEncodeFile(source, fromFile, c.rule, &fileSize, &error)) << error;
    std::string xz = ReadFile(fromBuffer);
    EXPECT_EQ(xz, ReadFile(fromFile));
    EXPECT_EQ(xz.size(), bufferSize);
    EXPECT_EQ(xz.size(), fileSize);
    struct stat st;
    ASSERT_EQ(0, stat(fromFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    Chain chain = ChainOf(xz);
    EXPECT_EQ(c.bcj, chain.bcj);
    EXPECT_EQ(c.dict, chain.dict);
    std::string decoded;
    EXPECT_TRUE(Decode(xz, c.dict, &decoded));
    EXPECT_TRUE(decoded == c.data);
  }

  // Squeezed for size (patches), the dictionary follows the input up to 8 MiB and no further:
  // the applier's decoder needs no more than that for any patch.
  for (size_t size : {size_t{300000}, size_t{(8u << 20) + 4096}, size_t{20} << 20}) {
    SCOPED_TRACE(size);
    // Like a patch: a few changed bytes, then a long run of equal ones.
    std::string data = RandomBytes(4096, 3);
    data.resize(size, '\0');
    std::string xz, decoded, error;
    ASSERT_TRUE(XzEncodeBuffer(data.data(), data.size(), dir / "patch.xz", kXzBcjNever, nullptr,
                               &error, kXzForSize))
        << error;
    xz = ReadFile(dir / "patch.xz");
    const uint32_t dict = ChainOf(xz).dict;
    EXPECT_LE(dict, kXzPatchDictMax);
    EXPECT_GE(uint64_t{dict}, std::min<uint64_t>(size, kXzPatchDictMax));
    EXPECT_TRUE(Decode(xz, dict, &decoded));
    EXPECT_TRUE(decoded == data);
  }

  // An empty input is a stream without blocks, which decodes to nothing.
  std::string empty = dir / "empty", xzEmpty = dir / "empty.xz", error, decoded;
  WriteFile(empty, "");
  ASSERT_TRUE(XzEncodeFile(empty, xzEmpty, kXzBcjElf, nullptr, &error)) << error;
  EXPECT_TRUE(Decode(ReadFile(xzEmpty), 4096, &decoded));
  EXPECT_EQ("", decoded);
}

// A patch-like buffer: a long run of zeros, random bytes (which no compressor shrinks), and
// zeros again. Cut at the random part's ends, that part is stored as it is, while the parts
// around it still compress to almost nothing; every way of cutting decodes to the input.
TEST(XzEncTest, CutsStoreAPartThatDoesNotCompressAsItIs) {
  TempDir dir;
  const size_t zeros = 1 << 20, random = 96 << 10;
  std::string data(zeros, '\0');
  data += RandomBytes(random, 11);
  data.append(zeros, '\0');
  struct Case {
    const char* what;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {"no cuts", {}},
      {"around the random part", {zeros, zeros + random}},
      {"empty parts at both ends and in the middle", {0, zeros, zeros, data.size()}},
  };
  uint64_t uncut = 0, cut = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error, decoded;
    uint64_t stored = 0;
    ASSERT_TRUE(XzEncodeBuffer(data.data(), data.size(), dir / "p.xz", kXzBcjNever, &stored,
                               &error, kXzForSize, c.cuts.data(), c.cuts.size()))
        << error;
    const std::string xz = ReadFile(dir / "p.xz");
    EXPECT_EQ(xz.size(), stored);
    EXPECT_TRUE(Decode(xz, kXzPatchDictMax, &decoded));
    EXPECT_TRUE(decoded == data);
    if (c.cuts.empty()) uncut = stored;
    if (c.cuts.size() == 2) cut = stored;
  }
  // Stored chunks cost 3 bytes per 64 KiB; LZMA literals for random bytes cost a few percent.
  EXPECT_LT(cut, random + 512);
  EXPECT_LT(cut + 1024, uncut);

  const std::vector<size_t> refused[] = {{zeros + random, zeros}, {zeros, data.size() + 1}};
  for (const std::vector<size_t>& cuts : refused) {
    std::string error;
    EXPECT_FALSE(XzEncodeBuffer(data.data(), data.size(), dir / "p.xz", kXzBcjNever, nullptr,
                                &error, kXzForSize, cuts.data(), cuts.size()));
    EXPECT_NE(std::string::npos, error.find("p.xz")) << error;
  }
}

// Four dictionaries of input and more are split into blocks made side by side: the buffer and
// file forms still write the same stream, a cut still ends where it is asked to, and the
// applier's decoder reads every block with the dictionary of one. Smaller inputs stay one
// block.
TEST(XzEncTest, LargeInputsBecomeSeveralBlocks) {
  TempDir dir;
  // Patch-like: random bytes at both ends of a long run of zeros, cheap to compress.
  const size_t size = (40u << 20) + 12345, random = 64 << 10;
  std::string data = RandomBytes(random, 21);
  data.resize(size - random, '\0');
  data += RandomBytes(random, 22);
  const size_t cut = size - random;

  struct Case {
    const char* name;
    size_t size;
    XzStrength strength;
    bool withCut;
    size_t blocks;  // at least
  };
  const Case kCases[] = {
      {"patch, cut before the random end", size, kXzForSize, true, 3},
      {"file", size, kXzDefault, false, 2},
      {"just under four dictionaries", (32u << 20) - 1, kXzDefault, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string input = data.substr(0, c.size);
    std::string error, decoded;
    uint64_t stored = 0;
    ASSERT_TRUE(XzEncodeBuffer(input.data(), input.size(), dir / "big.xz", kXzBcjX86Elf, &stored,
                               &error, c.strength, c.withCut ? &cut : nullptr, c.withCut ? 1 : 0))
        << error;
    const std::string xz = ReadFile(dir / "big.xz");
    EXPECT_EQ(xz.size(), stored);
    const std::vector<uint64_t> blocks = BlockSizes(xz);
    if (c.blocks == 1) {
      EXPECT_EQ(1u, blocks.size());
    } else {
      EXPECT_GE(blocks.size(), c.blocks);
      // One length for all but the last, and never longer than half the input.
      for (size_t i = 0; i + 1 < blocks.size() && !c.withCut; ++i) EXPECT_EQ(blocks[0], blocks[i]);
      for (uint64_t b : blocks) EXPECT_LE(b, (input.size() + 1) / 2);
    }
    if (c.withCut) {
      // The cut ends a block: the blocks before it add up to it.
      uint64_t sum = 0;
      for (size_t i = 0; i + 1 < blocks.size(); ++i) sum += blocks[i];
      EXPECT_EQ(cut, sum);
      EXPECT_LT(stored, 2 * random + 8192);
    }
    EXPECT_EQ(8u << 20, ChainOf(xz).dict);
    EXPECT_TRUE(Decode(xz, 8u << 20, &decoded));
    EXPECT_TRUE(decoded == input);
    if (c.strength == kXzDefault) {
      WriteFile(dir / "big", input);
      ASSERT_TRUE(XzEncodeFile(dir / "big", dir / "file.xz", kXzBcjX86Elf, nullptr, &error))
          << error;
      EXPECT_TRUE(ReadFile(dir / "file.xz") == xz);
    }
  }

  // The memory figure follows the same plan: a split input needs its blocks' buffers on top
  // of the encoder, a small input far less than a large one.
  for (XzStrength strength : {kXzDefault, kXzForSize}) {
    const uint64_t small = XzEncodeMemory(1 << 20, strength);
    const uint64_t whole = XzEncodeMemory((32u << 20) - 1, strength);
    const uint64_t split = XzEncodeMemory(size, strength);
    EXPECT_LT(small, whole);
    EXPECT_GE(split, whole + (16u << 20));
    EXPECT_NE(UINT64_MAX, split);
  }
}

// A patch's blocks as the generator lays them out: header and control records of small
// big-endian numbers, a difference block of zeros with a changed byte here and there, and new
// bytes.
struct PatchLike {
  std::string data;
  size_t diffStart, extraStart;
};

PatchLike MakePatchLike(size_t records, size_t diffSize, size_t extraSize) {
  PatchLike p;
  p.data = "UPDIFF10" + std::string(24, '\x01');
  const std::string numbers = RandomBytes(records * 12, 31);
  for (size_t i = 0; i < numbers.size(); ++i) p.data += i % 4 < 2 ? '\0' : numbers[i];
  p.diffStart = p.data.size();
  std::string diff(diffSize, '\0');
  for (size_t i = 0; i < diffSize; i += 997) diff[i] = static_cast<char>(i % 251 + 1);
  p.data += diff;
  p.extraStart = p.data.size();
  // Compressible, so that its block starts with an LZMA chunk rather than a stored one.
  const std::string piece = RandomBytes(4096, 32);
  while (p.data.size() < p.extraStart + extraSize) p.data += piece;
  p.data.resize(p.extraStart + extraSize);
  return p;
}

// How a patch entry is laid out: blocks of their kinds, or the whole patch in one block with
// the strength's own options.
enum class Layout { kPerKind, kOneBlock, kOther };

// The layout of `xz` holding `p`; every block's dictionary is checked on the way.
Layout LayoutOf(const std::string& xz, const PatchLike& p) {
  const std::vector<BlockInfo> blocks = Blocks(xz);
  if (blocks.empty()) return Layout::kOther;
  for (const BlockInfo& b : blocks) {
    const Chain chain = ChainAt(xz, b.offset);
    EXPECT_LE(chain.dict, kXzPatchDictMax);
    EXPECT_GE(uint64_t{chain.dict}, std::min<uint64_t>(b.size, kXzPatchDictMax));
  }
  if (blocks.size() == 1) {
    const Chain c = ChainAt(xz, blocks[0].offset);
    return !c.bcj && c.lc == 3 && c.lp == 0 && c.pb == 0 ? Layout::kOneBlock : Layout::kOther;
  }
  // The header and control block, one or more difference blocks, then the extra block if any.
  const bool hasExtra = p.extraStart < p.data.size();
  const Chain control = ChainAt(xz, blocks[0].offset);
  if (blocks[0].size != p.diffStart || control.bcj || control.lc != 1 || control.lp != 2 ||
      control.pb != 2)
    return Layout::kOther;
  uint64_t diffBytes = 0;
  for (size_t i = 1; i + (hasExtra ? 1 : 0) < blocks.size(); ++i) {
    const Chain c = ChainAt(xz, blocks[i].offset);
    if (c.bcj || c.lc != 0 || c.lp != 0 || c.pb != 0) return Layout::kOther;
    diffBytes += blocks[i].size;
  }
  if (diffBytes != p.extraStart - p.diffStart) return Layout::kOther;
  if (!hasExtra) return Layout::kPerKind;
  const Chain extra = ChainAt(xz, blocks.back().offset);
  if (extra.bcj || extra.lc != 4 || extra.lp != 0 || extra.pb != 0) return Layout::kOther;
  return Layout::kPerKind;
}

// A patch entry below the one-block size is one block with the strength's own options, any
// other in blocks of their kinds. The applier's decoder reads every one back within the patch
// dictionary limit, also when a large patch is split into blocks made side by side.
TEST(XzEncTest, PatchEntriesTakeTheLayoutOfTheirSize) {
  TempDir dir;
  struct Case {
    const char* name;
    size_t records, diffSize, extraSize;
    Layout expected;
  };
  const size_t small = kXzPatchOneBlockSize - 30000;  // with the records and extra bytes, below it
  const Case kCases[] = {
      {"tiny", 4, 3000, 200, Layout::kOneBlock},
      {"just below the one-block size", 1000, small, 8000, Layout::kOneBlock},
      {"just above it", 1000, kXzPatchOneBlockSize, 8000, Layout::kPerKind},
      {"no extra bytes", 200, 300000, 0, Layout::kPerKind},
      {"large", 1000, (5u << 20) + 3, 70000, Layout::kPerKind},
      {"large: the difference block split", 1000, (40u << 20) + 5, 70000, Layout::kPerKind},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PatchLike p = MakePatchLike(c.records, c.diffSize, c.extraSize);
    std::string error, decoded;
    uint64_t stored = 0;
    ASSERT_TRUE(XzEncodePatch(p.data, p.diffStart, p.extraStart, dir / "p.xz", &stored, &error))
        << error;
    const std::string xz = ReadFile(dir / "p.xz");
    EXPECT_EQ(xz.size(), stored);
    EXPECT_EQ(c.expected, LayoutOf(xz, p));
    EXPECT_TRUE(Decode(xz, kXzPatchDictMax, &decoded));
    EXPECT_TRUE(decoded == p.data);
  }
}

TEST(XzEncTest, FailuresNameThePathAndReason) {
  TempDir dir;
  WriteFile(dir / "small", "data");
  const std::string large = RandomBytes(1 << 20, 5);
  WriteFile(dir / "large", large);
  // A private node for the always-full device, so that a fault cannot harm the real one.
  std::string full = dir / "full";
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot create a device node here";

  struct Case {
    const char* name;
    std::string source;  // empty: encode `large` from memory
    std::string destination;
    std::string error;
  };
  const Case kCases[] = {
      {"missing source", dir / "absent", dir / "out",
       "cannot read " + dir / "absent" + ": No such file or directory"},
      {"source is a directory", dir.path(), dir / "out",
       "cannot read " + dir.path() + ": Is a directory"},
      {"destination folder missing", dir / "small", dir / "no/out",
       "cannot create " + dir / "no/out" + ": No such file or directory"},
      // Written only by the final flush.
      {"disk full at the close", dir / "small", full,
       "cannot write " + full + ": No space left on device"},
      {"disk full while writing", dir / "large", full,
       "cannot write " + full + ": No space left on device"},
      {"disk full, from memory", "", full, "cannot write " + full + ": No space left on device"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    uint64_t size = 12345;
    bool ok = c.source.empty() ? XzEncodeBuffer(large.data(), large.size(), c.destination,
                                                kXzBcjElf, &size, &error)
                               : XzEncodeFile(c.source, c.destination, kXzBcjElf, &size, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(12345u, size);
  }
}

}  // namespace
