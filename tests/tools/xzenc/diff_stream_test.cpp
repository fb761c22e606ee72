// A patch whose difference block is compressed while the generator makes it: the entry decodes
// with the applier's decoder and applies, and its bytes are the same whatever the compressing
// threads' timing or number.
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../patch/patch_fixture.h"
#include "patch/patch_create.h"
#include "test_support.h"
#include "xz_reading.h"
#include "xzenc.h"

namespace {

using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using xz_reading::BlockSizes;

// Code-like old bytes (a small alphabet) and a new version made of pieces of it, a few KiB
// each, taken from near where they were or moved, with a changed byte here and there and now
// and then new bytes between them: many runs, so that the scan reports often.
struct Pair {
  std::string oldData, newData;
};

Pair Evolved(size_t size, uint32_t seed) {
  Pair p;
  const std::string noise = RandomBytes(size, seed);
  p.oldData.resize(size);
  for (size_t i = 0; i < size; ++i)
    p.oldData[i] = static_cast<char>(noise[i] % 16 + (i % 4096 < 2048 ? 0x40 : 0x90));
  const std::string choices = RandomBytes(size / 256, seed + 1);
  size_t from = 0;
  for (size_t k = 0; k + 4 < choices.size() && p.newData.size() < size; k += 4) {
    const auto pick = [&](size_t i) { return static_cast<unsigned char>(choices[k + i]); };
    const size_t length = 512 + pick(0) * 16;
    if (pick(1) < 40) from = (from + pick(2) * 997) % (size - length);  // moved code
    std::string piece = p.oldData.substr(from, std::min(length, size - from));
    for (size_t i = pick(3); i < piece.size(); i += 300) piece[i] = static_cast<char>(piece[i] + 1);
    p.newData += piece;
    if (pick(2) < 20) p.newData += RandomBytes(64 + pick(3), static_cast<uint32_t>(seed + k));
    from += piece.size() + 3;
    if (from + 512 >= size) from = 0;
  }
  return p;
}

// How the compressing threads are disturbed.
enum class Timing { kFree, kSlowed, kHeld };

struct Disturbance {
  Timing timing;
  unsigned threads;
  size_t feedStep;  // the generator's report step
  bool slowScan;    // the generator pauses at each report, so that pieces arrive bit by bit
};

struct HookState {
  Timing timing;
  bool slowScan;
  XzDiffStream* stream;
  std::atomic<bool> released{false};
};

void Reported(void* context, const char* diff, size_t size) {
  auto* state = static_cast<HookState*>(context);
  XzDiffStreamFinal(state->stream, diff, size);
  if (state->slowScan) usleep(4000);
}

void BeforeStep(void* context) {
  auto* state = static_cast<HookState*>(context);
  if (state->timing == Timing::kSlowed) usleep(3000);
  // Held: nothing is compressed until the scan has ended.
  while (state->timing == Timing::kHeld && !state->released.load()) usleep(1000);
}

// Makes the patch of `pair` with its difference block compressed in pieces of `pieceSize`,
// into `destination`; the raw patch goes to *patch. False (after a test failure) on error.
bool MakeStreamed(const Pair& pair, uint64_t pieceSize, const Disturbance& run,
                  const std::string& destination, std::string* patch) {
  HookState state;
  state.timing = run.timing;
  state.slowScan = run.slowScan;
  XzDiffStreamOptions options;
  options.pieceSize = pieceSize;
  options.threads = run.threads;
  options.beforeStep = BeforeStep;
  options.context = &state;
  PatchParts parts;
  XzDiffStreamPtr stream(XzDiffStreamStart(options));
  if (!stream) {
    ADD_FAILURE() << "no stream";
    return false;
  }
  state.stream = stream.get();
  const DiffSink sink{Reported, &state, run.feedStep};
  const bool made = MakePatchParts(pair.oldData, pair.newData, &parts, &sink);
  // Released on every path: a held thread must not keep the stream's end waiting.
  state.released.store(true);
  if (!made) {
    ADD_FAILURE() << "no patch";
    return false;
  }
  std::string error;
  uint64_t stored = 0;
  if (!XzDiffStreamFinish(stream.get(), parts.head, parts.diff, parts.extra, destination, &stored,
                          &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  EXPECT_EQ(stored, ReadFile(destination).size());
  *patch = parts.head + parts.diff + parts.extra;
  return true;
}

// The entry is the patch MakePatch makes, in blocks of the header and control block, the
// pieces and the extra block; the applier's decoder reads it within the patch dictionary and
// the engine turns the old file into the new one with it. However the compressing threads are
// slowed or held back until the scan's end, however many take part and however finely the
// scan reports, the entry's bytes are the same.
TEST(DiffStream, EntryAppliesAndDependsOnThePatchAlone) {
  TempDir dir;
  constexpr uint64_t kPiece = 128 << 10;
  const Pair pair = Evolved(1200000, 3);
  std::string plain;
  ASSERT_TRUE(MakePatch(pair.oldData, pair.newData, &plain));

  const Disturbance kRuns[] = {
      {Timing::kFree, 2, 1 << 20, false}, {Timing::kFree, 2, 4096, true},
      {Timing::kSlowed, 1, 4096, true},   {Timing::kSlowed, 3, 64 << 10, false},
      {Timing::kHeld, 2, 4096, true},     {Timing::kHeld, 1, 1 << 20, false},
  };
  std::string first;
  for (size_t i = 0; i < std::size(kRuns); ++i) {
    SCOPED_TRACE(i);
    std::string patch;
    const std::string path = dir / ("p" + std::to_string(i) + ".xz");
    ASSERT_TRUE(MakeStreamed(pair, kPiece, kRuns[i], path, &patch));
    EXPECT_TRUE(patch == plain);
    const std::string xz = ReadFile(path);
    if (i > 0) {
      EXPECT_TRUE(xz == first) << "entry differs: " << xz.size() << " vs " << first.size();
      continue;
    }
    first = xz;
    std::string decoded, rebuilt;
    ASSERT_TRUE(xz_reading::Decode(xz, kXzPatchDictMax, &decoded));
    ASSERT_TRUE(decoded == plain);
    ASSERT_EQ(0, patch_fixture::ApplyInMemory(pair.oldData, decoded, &rebuilt));
    EXPECT_TRUE(rebuilt == pair.newData);

    size_t diffStart, extraStart;
    PatchBlockStarts(plain, &diffStart, &extraStart);
    const uint64_t diffSize = extraStart - diffStart, extraSize = plain.size() - extraStart;
    ASSERT_GT(diffSize, 4 * kPiece);
    ASSERT_GT(extraSize, 0u);
    std::vector<uint64_t> expected = {diffStart};
    for (uint64_t at = 0; at < diffSize; at += kPiece)
      expected.push_back(std::min(kPiece, diffSize - at));
    expected.push_back(extraSize);
    EXPECT_EQ(expected, BlockSizes(xz));
    // Every piece has the patch dictionary, also the short last one, and the options of a
    // difference block.
    const std::vector<xz_reading::BlockInfo> blocks = xz_reading::Blocks(xz);
    for (size_t b = 1; b + 1 < blocks.size(); ++b) {
      const xz_reading::Chain chain = xz_reading::ChainAt(xz, blocks[b].offset);
      EXPECT_EQ(kXzPatchDictMax, chain.dict);
      EXPECT_EQ(0u, chain.lc + chain.lp + chain.pb);
    }
  }
}

// The edges of the block layout: no difference block at all (an empty old file), a difference
// block of exactly whole pieces and no extra block, each decoding back to the patch.
TEST(DiffStream, EmptyBlocksMakeNoBlocks) {
  TempDir dir;
  constexpr uint64_t kPiece = 16 << 10;
  const std::string old = RandomBytes(4 * kPiece, 9);
  // Changes too close together to leave the difference block: one run of the whole file.
  std::string touched = old;
  for (size_t i = 0; i < touched.size(); i += 100) touched[i] = static_cast<char>(touched[i] + 1);
  struct Case {
    const char* name;
    Pair pair;
    uint64_t diffSize, extraSize;
  };
  const Case kCases[] = {
      {"nothing old", {"", old}, 0, old.size()},
      {"whole pieces, no extra", {old, touched}, old.size(), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string patch, decoded;
    ASSERT_TRUE(
        MakeStreamed(c.pair, kPiece, {Timing::kFree, 2, 4096, false}, dir / "p.xz", &patch));
    const std::string xz = ReadFile(dir / "p.xz");
    size_t diffStart, extraStart;
    PatchBlockStarts(patch, &diffStart, &extraStart);
    ASSERT_EQ(c.diffSize, extraStart - diffStart);
    ASSERT_EQ(c.extraSize, patch.size() - extraStart);
    const size_t pieces = c.diffSize / kPiece;
    EXPECT_EQ(1 + pieces + (c.extraSize ? 1 : 0), BlockSizes(xz).size());
    ASSERT_TRUE(xz_reading::Decode(xz, kXzPatchDictMax, &decoded));
    EXPECT_TRUE(decoded == patch);
  }
}

// A stream given up during the scan stops its thread, which waited for bytes, at once; a
// destination that cannot be created fails the finish with its path.
TEST(DiffStream, AbandonedAndFailingStreams) {
  TempDir dir;
  const Pair pair = Evolved(300000, 5);
  {
    XzDiffStreamOptions options;
    options.pieceSize = 64 << 10;
    XzDiffStreamPtr stream(XzDiffStreamStart(options));
    ASSERT_TRUE(stream);
    XzDiffStreamFinal(stream.get(), pair.newData.data(), 70000);
    stream.reset();
  }
  std::string patch;
  PatchParts parts;
  XzDiffStreamPtr stream(XzDiffStreamStart());
  ASSERT_TRUE(stream);
  const DiffSink sink{XzDiffStreamFinal, stream.get(), 4096};
  ASSERT_TRUE(MakePatchParts(pair.oldData, pair.newData, &parts, &sink));
  std::string error;
  const std::string missing = dir / "no/such/dir/p.xz";
  EXPECT_FALSE(XzDiffStreamFinish(stream.get(), parts.head, parts.diff, parts.extra, missing,
                                  nullptr, &error));
  EXPECT_NE(std::string::npos, error.find(missing)) << error;
}

}  // namespace
