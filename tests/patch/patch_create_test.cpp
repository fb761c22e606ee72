#include "patch/patch_create.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/result.h"
#include "patch_fixture.h"
#include "test_support.h"

using patch_fixture::ApplyInMemory;
using testing_support::RandomBytes;

namespace {

// `base` with a few local edits: bytes changed, a block inserted, a block removed.
std::string Edited(const std::string& base, uint32_t seed) {
  std::string out = base;
  if (out.size() < 4096) return out + "tail";
  out[out.size() / 3] ^= 0x5A;
  out.insert(out.size() / 2, RandomBytes(300, seed));
  out.erase(out.size() - 2000, 500);
  return out;
}

// A new file whose short stretch is found only far away in the old one: whether it starts a
// run of its own depends on the gain a fresh match needs.
struct DistantShortMatch {
  std::string head = RandomBytes(3000, 11), tail = RandomBytes(3000, 12);
  std::string far = RandomBytes(7, 13);
  std::string oldData = head + RandomBytes(7, 14) + tail + RandomBytes(2000, 15) + far +
                        RandomBytes(2000, 16);
  std::string newData = head + far + tail;
};

}  // namespace

TEST(MakePatch, RoundTrips) {
  const std::string random = RandomBytes(200000, 1);
  struct Case {
    const char* name;
    std::string oldData;
    std::string newData;
  };
  const Case cases[] = {
      {"both empty", "", ""},
      {"from empty", "", "new content"},
      {"to empty", "old content", ""},
      {"identical", random, random},
      {"local edits", random, Edited(random, 2)},
      {"unrelated", RandomBytes(5000, 3), RandomBytes(7000, 4)},
      {"repetitive", std::string(100000, '\0'), std::string(50000, '\0') + "x" +
                                                    std::string(60000, '\0')},
      {"reordered halves", random, random.substr(100000) + random.substr(0, 100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch;
    ASSERT_TRUE(MakePatch(c.oldData, c.newData, &patch));
    std::string rebuilt;
    ASSERT_EQ(UE_OK, ApplyInMemory(c.oldData, patch, &rebuilt));
    EXPECT_TRUE(rebuilt == c.newData) << "rebuilt " << rebuilt.size() << " bytes, expected "
                                      << c.newData.size();
    std::string again;
    ASSERT_TRUE(MakePatch(c.oldData, c.newData, &again));
    EXPECT_TRUE(again == patch) << "output is not deterministic";
  }
}

TEST(MakePatch, PatchOnlyFitsItsSource) {
  const std::string oldData = RandomBytes(10000, 5);
  std::string patch;
  ASSERT_TRUE(MakePatch(oldData, Edited(oldData, 6), &patch));
  std::string out;
  EXPECT_EQ(UE_SOURCE_SIZE, ApplyInMemory(oldData + "x", patch, &out));
  std::string changed = oldData;
  changed[1234] ^= 1;
  EXPECT_EQ(UE_SOURCE_CRC, ApplyInMemory(changed, patch, &out));
}

// Content that moved but kept its bytes must come out as copies from the source, not as
// extra bytes: only what was really inserted may land in the extra block, and the difference
// block must be nearly all zeros.
TEST(MakePatch, ReusesMovedContent) {
  const std::string oldData = RandomBytes(200000, 7);
  std::string newData = Edited(oldData, 8);  // 1 byte flipped, 300 inserted, 500 removed
  // A program rebuilt with shifted addresses: one byte in every 64 changed.
  std::string shifted = oldData.substr(0, 50000);
  for (size_t i = 0; i < shifted.size(); i += 64) shifted[i] = static_cast<char>(shifted[i] + 4);
  newData += shifted;

  std::string patch;
  ASSERT_TRUE(MakePatch(oldData, newData, &patch));
  FILE* f = patch_fixture::StreamOf(patch);
  PatchHeader header;
  ASSERT_EQ(UE_OK, ReadPatchHeader(f, &header));
  fclose(f);
  EXPECT_LE(header.extraSize, 400u);
  const std::string diff = patch.substr(kPatchHeaderSize + header.controlSize, header.diffSize);
  size_t nonZero = 0;
  for (char c : diff) nonZero += c != 0;
  EXPECT_LE(nonZero, 50000u / 64 + 10);
  EXPECT_LE(header.controlSize, 12u * 10);
}

// The blocks' starts follow the header of the patch itself, and stay inside a patch whose
// header claims more than it holds.
TEST(MakePatch, BlockStartsFollowTheHeader) {
  const std::string oldData = RandomBytes(50000, 9);
  std::string patch;
  ASSERT_TRUE(MakePatch(oldData, Edited(oldData, 10), &patch));
  FILE* f = patch_fixture::StreamOf(patch);
  PatchHeader header;
  ASSERT_EQ(UE_OK, ReadPatchHeader(f, &header));
  fclose(f);
  ASSERT_GT(header.extraSize, 0u);
  size_t diffStart = 0, extraStart = 0;
  PatchBlockStarts(patch, &diffStart, &extraStart);
  EXPECT_EQ(kPatchHeaderSize + header.controlSize, diffStart);
  EXPECT_EQ(patch.size() - header.extraSize, extraStart);

  const std::string cut = patch.substr(0, kPatchHeaderSize + header.controlSize + 10);
  PatchBlockStarts(cut, &diffStart, &extraStart);
  EXPECT_EQ(kPatchHeaderSize + header.controlSize, diffStart);
  EXPECT_EQ(cut.size(), extraStart);
  PatchBlockStarts("UPDIFF10", &diffStart, &extraStart);
  EXPECT_EQ(8u, diffStart);
  EXPECT_EQ(8u, extraStart);
}

// A short stretch of changes alone amid unchanged bytes goes to the extra block, the run cut
// around it; the same change met again, or changes close together, stay in the difference
// block, where the compressor finds them as repeats or as one stretch.
TEST(MakePatch, LoneNovelChangesBecomeExtraBytes) {
  const std::string oldData = RandomBytes(300000, 12);
  std::string newData = oldData;
  auto add = [&](size_t at, std::initializer_list<int> deltas) {
    for (int d : deltas) newData[at] = static_cast<char>(newData[at] + d), ++at;
  };
  for (int k = 0; k < 10; ++k) add(10000 + k * 5000, {k + 1, 2 * k + 7, 3 * k + 11});  // lone
  for (int k = 0; k < 20; ++k) add(100000 + k * 3000, {4, 4});  // only the first is new
  add(200000, {0x33});  // two single changes 100 bytes apart: neither is alone
  add(200100, {0x35});

  std::string patch;
  ASSERT_TRUE(MakePatch(oldData, newData, &patch));
  std::string rebuilt;
  ASSERT_EQ(UE_OK, ApplyInMemory(oldData, patch, &rebuilt));
  EXPECT_TRUE(rebuilt == newData);
  FILE* f = patch_fixture::StreamOf(patch);
  PatchHeader header;
  ASSERT_EQ(UE_OK, ReadPatchHeader(f, &header));
  fclose(f);
  EXPECT_EQ(10u * 3 + 2, header.extraSize);
  EXPECT_EQ(12u * (1 + 11), header.controlSize);
  const std::string diff = patch.substr(kPatchHeaderSize + header.controlSize, header.diffSize);
  size_t nonZero = 0;
  for (char c : diff) nonZero += c != 0;
  EXPECT_EQ(19u * 2 + 2, nonZero);
  EXPECT_EQ(newData.size() - header.extraSize, header.diffSize);
}

// Each variant turns the old file into the new one, MakePatch's comes first, and they are the
// same from run to run. A short stretch found far away in the old file starts a run of its own
// or not depending on the gain a fresh match needs; inputs above the variant size get
// MakePatch's patch alone; a caller that refuses a patch stops the variants.
TEST(MakePatch, VariantsRoundTrip) {
  const DistantShortMatch m;
  const std::string &oldData = m.oldData, &newData = m.newData, &tail = m.tail;
  const std::string big = RandomBytes(kPatchVariantInput + 1, 17);
  struct Case {
    const char* name;
    const std::string& oldData;
    std::string newData;
    size_t variants;
  };
  const Case cases[] = {
      {"a distant short match", oldData, newData, 3},
      {"local edits", tail, Edited(tail + tail, 18), 3},
      {"above the variant size", big, Edited(big, 19), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> patches;
    ASSERT_TRUE(MakePatchVariants(c.oldData, c.newData, [&](const std::string& patch) {
      patches.push_back(patch);
      return true;
    }));
    ASSERT_EQ(c.variants, patches.size());
    std::string single;
    ASSERT_TRUE(MakePatch(c.oldData, c.newData, &single));
    EXPECT_TRUE(single == patches[0]);
    for (size_t i = 0; i < patches.size(); ++i) {
      SCOPED_TRACE(i);
      std::string rebuilt;
      ASSERT_EQ(UE_OK, ApplyInMemory(c.oldData, patches[i], &rebuilt));
      EXPECT_TRUE(rebuilt == c.newData);
    }
    std::vector<std::string> again;
    ASSERT_TRUE(MakePatchVariants(c.oldData, c.newData, [&](const std::string& patch) {
      again.push_back(patch);
      return true;
    }));
    EXPECT_TRUE(again == patches) << "variants are not deterministic";
    if (c.variants > 1 && c.newData == newData) {
      EXPECT_FALSE(patches[0] == patches[1]) << "the lower gain starts no run of its own at the stretch";
      EXPECT_TRUE(patches[0] == patches[2]) << "the higher gain starts a run there";
    }
  }
  int calls = 0;
  EXPECT_FALSE(MakePatchVariants(oldData, newData, [&](const std::string&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(1, calls);
}

// The cheapest variant is the one the cost rates lowest, the first of equals; above the variant
// size the cost is never asked and the patch is MakePatch's.
TEST(MakePatch, CheapestVariantIsTheLowestRatedFirstOfEquals) {
  const DistantShortMatch m;
  const std::string &oldData = m.oldData, &newData = m.newData;
  std::vector<std::string> variants;
  ASSERT_TRUE(MakePatchVariants(oldData, newData, [&](const std::string& patch) {
    variants.push_back(patch);
    return true;
  }));
  ASSERT_EQ(3u, variants.size());
  ASSERT_FALSE(variants[0] == variants[1]);

  std::string patch;
  ASSERT_TRUE(MakeCheapestPatch(oldData, newData,
                                [&](const std::string& p) { return p == variants[1] ? 1u : 2u; },
                                &patch));
  EXPECT_TRUE(patch == variants[1]);
  // The second and third variants tie; the third equals the first, so the tie shows.
  ASSERT_TRUE(variants[0] == variants[2]);
  int rated = 0;
  ASSERT_TRUE(MakeCheapestPatch(oldData, newData,
                                [&](const std::string&) { return ++rated == 1 ? 2u : 1u; },
                                &patch));
  EXPECT_TRUE(patch == variants[1]);

  const std::string big = RandomBytes(kPatchVariantInput + 1, 17);
  const std::string edited = Edited(big, 19);
  int calls = 0;
  ASSERT_TRUE(MakeCheapestPatch(big, edited,
                                [&](const std::string&) { return static_cast<uint64_t>(++calls); },
                                &patch));
  EXPECT_EQ(0, calls);
  std::string single;
  ASSERT_TRUE(MakePatch(big, edited, &single));
  EXPECT_TRUE(patch == single);
}
