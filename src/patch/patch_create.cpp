#include "patch/patch_create.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "patch/patch.h"

namespace {

// A new-file suffix must beat the alignment we are already following by this many bytes
// before a fresh run starts; below that a control record costs more than it saves.
constexpr int64_t kMinGain = 8;
// Other gains for small inputs. Which one gives the smallest compressed patch varies from
// file to file, and widely: on a rebuilt program a run kept a few bytes too long can follow
// a table at the wrong entry for kilobytes, or one cut too early drops it.
constexpr int64_t kVariantGains[] = {6, 16};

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

// A stretch of changed bytes amid long runs of unchanged ones costs the compressor more in the
// difference block, where the run of zeros must stop and start again around it, than as extra
// bytes behind a record of its own, unless the same change came before (a constant moved by
// the same amount, say), which the compressor then finds as a repeat. Such stretches leave
// the difference block: the run is cut around them, and the old file is skipped by as many.
constexpr int64_t kLoneZeros = 256;    // unchanged bytes on either side of a lone stretch
constexpr int64_t kLoneLongest = 64;   // longer stretches stay: their record costs little
constexpr uint32_t kLoneByteRepeats = 4;  // a single changed byte counts as seen from then on
constexpr size_t kSeenBits = size_t{1} << 23;

// Which stretches of changed bytes came before: single bytes counted by value, longer ones
// as bits of a hash table (a collision only keeps a stretch where it is).
struct SeenChanges {
  uint32_t byteCount[256] = {};
  std::vector<uint64_t> bits = std::vector<uint64_t>(kSeenBits / 64);

  // Records the stretch; true when it had not been seen before.
  bool Novel(const char* p, int64_t n) {
    if (n == 1) return byteCount[static_cast<unsigned char>(*p)]++ < kLoneByteRepeats;
    uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    for (int64_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3u;
    const size_t bit = static_cast<size_t>(h >> 40) & (kSeenBits - 1);
    const bool novel = !(bits[bit / 64] >> (bit % 64) & 1);
    bits[bit / 64] |= uint64_t{1} << (bit % 64);
    return novel;
  }
};

// The three blocks of a patch as they grow. The difference block is reserved to the new
// file's size up front and so never moves: `sink` may read its final bytes from another thread.
struct Blocks {
  std::string control, &diff, extra;
  SeenChanges seen;
  const DiffSink* sink;
  size_t reportAt;  // the final length that is next worth reporting

  // Everything before the run about to be added is final.
  void RunStarts() {
    if (sink && diff.size() >= reportAt) {
      sink->final(sink->context, diff.data(), diff.size());
      reportAt = diff.size() + std::max<size_t>(sink->step, 1);
    }
  }
};

void AddRecord(Blocks* b, int64_t diffCount, int64_t extraCount, int64_t seek) {
  PutBE32(&b->control, static_cast<uint32_t>(diffCount));
  PutBE32(&b->control, static_cast<uint32_t>(extraCount));
  PutBE32(&b->control, static_cast<uint32_t>(static_cast<int32_t>(seek)));
}

// Adds the run of `diffCount` bytes of new at diffFrom over old at diffOld, then `extraCount`
// extra bytes, then `seek`; lone novel stretches of changes inside it become extra bytes.
void AddRun(Blocks* b, const unsigned char* oldBytes, const unsigned char* newBytes,
            int64_t diffFrom, int64_t diffOld, int64_t diffCount, int64_t extraCount,
            int64_t seek) {
  b->RunStarts();
  const size_t start = b->diff.size();
  b->diff.resize(start + static_cast<size_t>(diffCount));
  char* d = b->diff.data() + start;
  for (int64_t i = 0; i < diffCount; ++i)
    d[i] = static_cast<char>(newBytes[diffFrom + i] - oldBytes[diffOld + i]);

  int64_t from = 0;             // run bytes not yet covered by a record
  int64_t kept = 0;             // difference bytes kept, moved to the front
  int64_t lastEnd = -kLoneZeros;  // end of the previous stretch; the run's start counts as far
  for (int64_t i = 0; i < diffCount;) {
    if (d[i] == 0) {
      ++i;
      continue;
    }
    int64_t end = i + 1;
    while (end < diffCount && d[end] != 0) ++end;
    int64_t next = end;  // the next changed byte, looked for no further than needed
    while (next < diffCount && next - end < kLoneZeros && d[next] == 0) ++next;
    const bool novel = b->seen.Novel(d + i, end - i);
    if (novel && end - i <= kLoneLongest && i - lastEnd >= kLoneZeros &&
        next - end >= kLoneZeros) {
      memmove(d + kept, d + from, static_cast<size_t>(i - from));
      kept += i - from;
      AddRecord(b, i - from, end - i, end - i);
      b->extra.append(reinterpret_cast<const char*>(newBytes) + diffFrom + i,
                      static_cast<size_t>(end - i));
      from = end;
    }
    lastEnd = end;
    i = end;
  }
  memmove(d + kept, d + from, static_cast<size_t>(diffCount - from));
  kept += diffCount - from;
  b->diff.resize(start + static_cast<size_t>(kept));
  AddRecord(b, diffCount - from, extraCount, seek);
  b->extra.append(reinterpret_cast<const char*>(newBytes) + diffFrom + diffCount,
                  static_cast<size_t>(extraCount));
}

// Scans the new file for exact matches in old and turns the stretch between two matches into
// one run: the previous match extended forward as far as mismatches stay rare, then extra
// bytes, then the next match extended backward the same way. The difference block therefore
// holds mostly zeros wherever code moved but kept its bytes, which is what compresses well.
void Diff(const Matcher& m, const unsigned char* nw, int64_t newSize, int64_t minGain,
          Blocks* out) {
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
      if ((len == oldScore && len != 0) || len > oldScore + minGain) break;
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

// The old file's suffix array, in *sa; false when the memory cannot be had.
bool SortOld(const std::string& oldData, std::unique_ptr<saidx_t[]>* sa) {
  const int64_t oldSize = static_cast<int64_t>(oldData.size());
  sa->reset(new (std::nothrow) saidx_t[oldSize ? oldSize : 1]);
  if (!*sa) return false;
  return !oldSize || divsufsort(reinterpret_cast<const unsigned char*>(oldData.data()),
                                sa->get(), static_cast<saidx_t>(oldSize)) == 0;
}

// Scans the new file at `minGain` into *blocks, whose difference block is reserved to the new
// file's size first.
void Scan(const std::string& oldData, const std::string& newData, const saidx_t* sa,
          int64_t minGain, Blocks* blocks) {
  blocks->diff.clear();
  blocks->diff.reserve(newData.size());
  Diff(Matcher{reinterpret_cast<const unsigned char*>(oldData.data()),
               static_cast<int64_t>(oldData.size()), sa},
       reinterpret_cast<const unsigned char*>(newData.data()),
       static_cast<int64_t>(newData.size()), minGain, blocks);
}

// The header and control block of the scanned `blocks` into parts->head, and their extra
// block moved to parts->extra; false when the control block is too long for the header.
bool Finish(const std::string& oldData, const std::string& newData, Blocks* blocks,
            PatchParts* parts) {
  if (blocks->control.size() > UINT32_MAX) return false;
  std::string& head = parts->head;
  head.clear();
  head.reserve(kPatchHeaderSize + blocks->control.size());
  head.append(kPatchMagic, sizeof(kPatchMagic));
  PutBE32(&head, static_cast<uint32_t>(oldData.size()));
  PutBE32(&head, crc32_bzip2(reinterpret_cast<const unsigned char*>(oldData.data()),
                             oldData.size()));
  PutBE32(&head, static_cast<uint32_t>(newData.size()));
  PutBE32(&head, static_cast<uint32_t>(blocks->control.size()));
  PutBE32(&head, static_cast<uint32_t>(blocks->diff.size()));
  PutBE32(&head, static_cast<uint32_t>(blocks->extra.size()));
  head.append(blocks->control);
  std::string().swap(blocks->control);
  parts->extra.swap(blocks->extra);
  return true;
}

// The patch the parts make, end to end.
void Join(const PatchParts& parts, std::string* patch) {
  patch->clear();
  patch->reserve(parts.head.size() + parts.diff.size() + parts.extra.size());
  patch->append(parts.head);
  patch->append(parts.diff);
  patch->append(parts.extra);
}

}  // namespace

bool MakePatchParts(const std::string& oldData, const std::string& newData, PatchParts* parts,
                    const DiffSink* sink) {
  parts->head.clear();
  parts->extra.clear();
  if (oldData.size() > kMaxPatchInput || newData.size() > kMaxPatchInput) return false;
  std::unique_ptr<saidx_t[]> sa;
  if (!SortOld(oldData, &sa)) return false;
  // A reader may hold on to a difference block reported earlier: it is emptied, never freed.
  Blocks blocks{{}, parts->diff, {}, {}, sink, 0};
  Scan(oldData, newData, sa.get(), kMinGain, &blocks);
  sa.reset();
  if (sink) sink->final(sink->context, parts->diff.data(), parts->diff.size());
  return Finish(oldData, newData, &blocks, parts);
}

bool MakePatch(const std::string& oldData, const std::string& newData, std::string* patch) {
  patch->clear();
  PatchParts parts;
  if (!MakePatchParts(oldData, newData, &parts, nullptr)) return false;
  Join(parts, patch);
  return true;
}

bool MakePatchVariants(const std::string& oldData, const std::string& newData,
                       const std::function<bool(const std::string& patch)>& take) {
  if (oldData.size() > kPatchVariantInput || newData.size() > kPatchVariantInput) {
    std::string patch;
    return MakePatch(oldData, newData, &patch) && take(patch);
  }
  std::unique_ptr<saidx_t[]> sa;
  if (!SortOld(oldData, &sa)) return false;
  std::string patch;
  for (int64_t gain : {kMinGain, kVariantGains[0], kVariantGains[1]}) {
    PatchParts parts;
    Blocks blocks{{}, parts.diff, {}, {}, nullptr, 0};
    Scan(oldData, newData, sa.get(), gain, &blocks);
    if (!Finish(oldData, newData, &blocks, &parts)) return false;
    Join(parts, &patch);
    if (!take(patch)) return false;
  }
  return true;
}

bool MakeCheapestPatch(const std::string& oldData, const std::string& newData,
                       const std::function<uint64_t(const std::string& patch)>& cost,
                       std::string* patch) {
  // A large patch is made once, never copied.
  if (oldData.size() > kPatchVariantInput || newData.size() > kPatchVariantInput)
    return MakePatch(oldData, newData, patch);
  patch->clear();
  uint64_t lowest = 0;
  bool rated = false;  // `lowest` is the kept patch's cost
  const bool made = MakePatchVariants(oldData, newData, [&](const std::string& variant) {
    // Variants often come out the same; one equal to the kept patch cannot beat it, and rating
    // costs more than making it.
    if (patch->empty()) {
      *patch = variant;
      return true;
    }
    if (variant == *patch) return true;
    if (!rated) {
      lowest = cost(*patch);
      rated = true;
    }
    const uint64_t c = cost(variant);
    if (c < lowest) {
      *patch = variant;
      lowest = c;
    }
    return true;
  });
  // A later variant that could not be made leaves no patch, as MakePatch leaves none.
  if (!made) patch->clear();
  return made;
}

void PatchBlockStarts(const std::string& patch, size_t* diffStart, size_t* extraStart) {
  PatchHeader header{};
  if (patch.size() >= kPatchHeaderSize)
    DecodePatchHeader(reinterpret_cast<const unsigned char*>(patch.data()), &header);
  // A header that claims more than the patch holds is clamped.
  const uint64_t diff = uint64_t{kPatchHeaderSize} + header.controlSize;
  *diffStart = static_cast<size_t>(std::min<uint64_t>(diff, patch.size()));
  *extraStart = static_cast<size_t>(std::min<uint64_t>(diff + header.diffSize, patch.size()));
}
