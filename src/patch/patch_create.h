// The patch generator: finds where a new file reuses the old one and writes a patch that the
// patch engine turns back into the new file. Matching runs on a suffix array of the old file, so
// a rebuilt program yields a difference block of mostly zeros that compresses to little.
#pragma once

#include <cstddef>
#include <string>

// Largest old or new file a patch can describe: source seeks are signed 32-bit values.
constexpr size_t kMaxPatchInput = 0x7FFFFFFF;

// Replaces *patch with a patch that turns `oldData` into `newData`. The result depends only on
// the two inputs. Returns false (leaving *patch empty) when an input is longer than
// kMaxPatchInput or the working memory cannot be had.
[[nodiscard]] bool MakePatch(const std::string& oldData, const std::string& newData,
                             std::string* patch);

// Where the extra block of `patch` (as MakePatch writes it) starts, by its header: the bytes
// that are new in the file, which a compressor may treat apart from the rest. Never beyond
// the patch's end; patch.size() when it is too short to hold a header.
size_t PatchExtraBlockStart(const std::string& patch);
