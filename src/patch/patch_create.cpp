#include "patch/patch_create.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "patch/patch.h"

namespace {

// A new-file suffix must beat the alignment we are already following by this many bytes
// before a fresh run starts; below that a control record costs more than it saves.
constexpr int64_t kMinGain = 8;

void PutBE32(std::string* out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(bytes, 4);
}

int64_t CommonPrefix(const unsigned char* a, int64_t aLen, const unsigned char* b, int64_t bLen) {
  const int64_t limit = aLen < bLen ? aLen : bLen;
  int64_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

struct Matcher {
  const unsigned char* old;
  int64_t oldSize;
  const saidx_t* sa;  // suffix array of old, oldSize entries

  // Longest prefix of `key` that occurs in old: its length, and in *pos where it starts.
  // Binary search over the sorted suffixes; the common prefix with both ends of the range is
  // shared by everything between them, so comparisons resume past it.
  int64_t Find(const unsigned char* key, int64_t keyLen, int64_t* pos) const {
    *pos = 0;
    if (oldSize == 0 || keyLen == 0) return 0;
    int64_t lo = 0, hi = oldSize - 1;
    int64_t lcpLo = CommonPrefix(old + sa[lo], oldSize - sa[lo], key, keyLen);
    int64_t lcpHi = CommonPrefix(old + sa[hi], oldSize - sa[hi], key, keyLen);
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      const int64_t skip = lcpLo < lcpHi ? lcpLo : lcpHi;
      const unsigned char* suffix = old + sa[mid];
      const int64_t suffixLen = oldSize - sa[mid];
      const int64_t lcp =
          skip + CommonPrefix(suffix + skip, suffixLen - skip, key + skip, keyLen - skip);
      // Equal up to the shorter one: the shorter suffix sorts first.
      const bool suffixBelow = lcp == keyLen ? false
                               : lcp == suffixLen ? true
                                                  : suffix[lcp] < key[lcp];
      if (suffixBelow) {
        lo = mid;
        lcpLo = lcp;
      } else {
        hi = mid;
        lcpHi = lcp;
      }
    }
    if (lcpLo >= lcpHi) {
      *pos = sa[lo];
      return lcpLo;
    }
    *pos = sa[hi];
    return lcpHi;
  }
};

// The three blocks of a patch as they grow.
struct Blocks {
  std::string control, diff, extra;
};

void AddRun(Blocks* b, const unsigned char* oldBytes, const unsigned char* newBytes,
            int64_t diffFrom, int64_t diffOld, int64_t diffCount, int64_t extraCount,
            int64_t seek) {
  PutBE32(&b->control, static_cast<uint32_t>(diffCount));
  PutBE32(&b->control, static_cast<uint32_t>(extraCount));
  PutBE32(&b->control, static_cast<uint32_t>(static_cast<int32_t>(seek)));
  for (int64_t i = 0; i < diffCount; ++i)
    b->diff.push_back(static_cast<char>(newBytes[diffFrom + i] - oldBytes[diffOld + i]));
  b->extra.append(reinterpret_cast<const char*>(newBytes) + diffFrom + diffCount,
                  static_cast<size_t>(extraCount));
}

// Scans the new file for exact matches in old and turns the stretch between two matches into
// one run: the previous match extended forward as far as mismatches stay rare, then extra
// bytes, then the next match extended backward the same way. The difference block therefore
// holds mostly zeros wherever code moved but kept its bytes, which is what compresses well.
void Diff(const Matcher& m, const unsigned char* nw, int64_t newSize, Blocks* out) {
  const unsigned char* old = m.old;
  const int64_t oldSize = m.oldSize;
  auto sameAt = [&](int64_t newPos, int64_t offset) {
    const int64_t o = newPos + offset;
    return o >= 0 && o < oldSize && old[o] == nw[newPos];
  };

  int64_t scan = 0, len = 0, pos = 0;
  int64_t lastScan = 0, lastPos = 0, lastOffset = 0;
  while (scan < newSize) {
    int64_t oldScore = 0;  // bytes of the current candidate that the last alignment matches
    int64_t scored = scan += len;
    for (; scan < newSize; ++scan) {
      len = m.Find(nw + scan, newSize - scan, &pos);
      for (; scored < scan + len; ++scored)
        if (sameAt(scored, lastOffset)) ++oldScore;
      // Either the match is just the alignment we follow (nothing to gain) or it clearly
      // beats it.
      if ((len == oldScore && len != 0) || len > oldScore + kMinGain) break;
      if (sameAt(scan, lastOffset)) --oldScore;
    }
    if (len == oldScore && scan != newSize) continue;

    // Forward extension of the previous match: keep the length with the best balance of
    // matching over mismatching bytes.
    int64_t lenF = 0;
    for (int64_t i = 0, same = 0, best = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == nw[lastScan + i]) ++same;
      ++i;
      if (same * 2 - i > best * 2 - lenF) {
        best = same;
        lenF = i;
      }
    }
    // Backward extension of the new match, by the same measure.
    int64_t lenB = 0;
    if (scan < newSize) {
      for (int64_t i = 1, same = 0, best = 0; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == nw[scan - i]) ++same;
        if (same * 2 - i > best * 2 - lenB) {
          best = same;
          lenB = i;
        }
      }
    }
    // Where the two extensions overlap, split them where the forward one stops paying off.
    if (lastScan + lenF > scan - lenB) {
      const int64_t overlap = (lastScan + lenF) - (scan - lenB);
      int64_t score = 0, bestScore = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (nw[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i]) ++score;
        if (nw[scan - lenB + i] == old[pos - lenB + i]) --score;
        if (score > bestScore) {
          bestScore = score;
          split = i + 1;
        }
      }
      lenF += split - overlap;
      lenB -= split;
    }

    const int64_t extraCount = (scan - lenB) - (lastScan + lenF);
    const int64_t seek = (pos - lenB) - (lastPos + lenF);
    AddRun(out, old, nw, lastScan, lastPos, lenF, extraCount, seek);
    lastScan = scan - lenB;
    lastPos = pos - lenB;
    lastOffset = pos - scan;
  }
}

}  // namespace

bool MakePatch(const std::string& oldData, const std::string& newData, std::string* patch) {
  patch->clear();
  if (oldData.size() > kMaxPatchInput || newData.size() > kMaxPatchInput) return false;
  const auto* oldBytes = reinterpret_cast<const unsigned char*>(oldData.data());
  const auto* newBytes = reinterpret_cast<const unsigned char*>(newData.data());
  const int64_t oldSize = static_cast<int64_t>(oldData.size());

  std::unique_ptr<saidx_t[]> sa(new (std::nothrow) saidx_t[oldSize ? oldSize : 1]);
  if (!sa) return false;
  if (oldSize && divsufsort(oldBytes, sa.get(), static_cast<saidx_t>(oldSize)) != 0) return false;

  Blocks blocks;
  blocks.diff.reserve(newData.size());
  Diff(Matcher{oldBytes, oldSize, sa.get()}, newBytes, static_cast<int64_t>(newData.size()),
       &blocks);
  sa.reset();
  if (blocks.control.size() > UINT32_MAX) return false;

  patch->reserve(kPatchHeaderSize + blocks.control.size() + blocks.diff.size() +
                 blocks.extra.size());
  patch->append(kPatchMagic, sizeof(kPatchMagic));
  PutBE32(patch, static_cast<uint32_t>(oldData.size()));
  PutBE32(patch, crc32_bzip2(oldBytes, oldData.size()));
  PutBE32(patch, static_cast<uint32_t>(newData.size()));
  PutBE32(patch, static_cast<uint32_t>(blocks.control.size()));
  PutBE32(patch, static_cast<uint32_t>(blocks.diff.size()));
  PutBE32(patch, static_cast<uint32_t>(blocks.extra.size()));
  patch->append(blocks.control);
  patch->append(blocks.diff);
  patch->append(blocks.extra);
  return true;
}

size_t PatchExtraBlockStart(const std::string& patch) {
  if (patch.size() < kPatchHeaderSize) return patch.size();
  PatchHeader header;
  DecodePatchHeader(reinterpret_cast<const unsigned char*>(patch.data()), &header);
  // A header that claims more than the patch holds is clamped.
  const uint64_t start = uint64_t{kPatchHeaderSize} + header.controlSize + header.diffSize;
  return static_cast<size_t>(std::min<uint64_t>(start, patch.size()));
}
