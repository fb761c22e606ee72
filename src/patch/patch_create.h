// The patch generator: finds where a new file reuses the old one and writes a patch that the
// patch engine turns back into the new file. Matching runs on a suffix array of the old file, so
// a rebuilt program yields a difference block of mostly zeros that compresses to little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Largest old or new file a patch can describe: source seeks are signed 32-bit values.
constexpr size_t kMaxPatchInput = 0x7FFFFFFF;

// Replaces *patch with a patch that turns `oldData` into `newData`. The result depends only on
// the two inputs. Returns false (leaving *patch empty) when an input is longer than
// kMaxPatchInput or the working memory cannot be had.
[[nodiscard]] bool MakePatch(const std::string& oldData, const std::string& newData,
                             std::string* patch);

// Inputs up to this size get several patches from MakePatchVariants.
constexpr size_t kPatchVariantInput = 1u << 20;

// Calls `take` with each of several patches that turn `oldData` into `newData`, made with
// different choices of where runs start, when neither input is longer than
// kPatchVariantInput; otherwise with MakePatch's patch alone. MakePatch's patch comes first,
// the others in a fixed order, so a caller that keeps the first of the smallest by some
// measure gets a result that depends only on the inputs. Each patch lives only during its call.
// Returns false when MakePatch would, or as soon as `take` returns false.
[[nodiscard]] bool MakePatchVariants(const std::string& oldData, const std::string& newData,
                                     const std::function<bool(const std::string& patch)>& take);

// The patch of MakePatchVariants that `cost` rates lowest, the first of equals, in *patch;
// above kPatchVariantInput simply MakePatch's, which `cost` never sees, and `cost` is not asked
// either while every variant equals the first. `cost` stands in for what the patch will take
// once compressed, and must be cheap beside that. False, leaving *patch empty, when MakePatch
// would fail.
[[nodiscard]] bool MakeCheapestPatch(const std::string& oldData, const std::string& newData,
                                     const std::function<uint64_t(const std::string& patch)>& cost,
                                     std::string* patch);

// A patch in three pieces that MakePatch lays end to end: the header with the control block,
// the difference block and the extra block.
struct PatchParts {
  std::string head, diff, extra;
};

// Told, on the generating thread, that the first `size` bytes of the difference block at
// `diff` are final: the generator writes only past them from then on, and the buffer stays
// where it is for as long as the PatchParts holding it lives unchanged, so another thread may
// read those bytes meanwhile. Called each time the final length has grown by at least `step`
// bytes, and once more with the whole block when the scan ends.
struct DiffSink {
  void (*final)(void* context, const char* diff, size_t size);
  void* context;
  size_t step;
};

// MakePatch, leaving the patch in *parts, whose difference block is reported to `sink` (may be
// null) as it grows. The bytes are those of MakePatch. On failure *parts is left empty except
// perhaps for a difference block already reported, which stays where it is.
[[nodiscard]] bool MakePatchParts(const std::string& oldData, const std::string& newData,
                                  PatchParts* parts, const DiffSink* sink);

// Where the difference and the extra blocks of `patch` (as MakePatch writes it) start, by its
// header, so that a compressor may treat each block apart. Never beyond the patch's end; both
// are patch.size() when it is too short to hold a header.
void PatchBlockStarts(const std::string& patch, size_t* diffStart, size_t* extraStart);
