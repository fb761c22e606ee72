// XZ encoding of archive entries for the tools that build update archives: each buffer or file
// becomes one XZ stream in a file of its own, of one block or, when large, of several made on
// every core. The streams are of the one kind the applier's decoder accepts: CRC-64 check,
// LZMA2 (preset 6, or stronger on request) with a dictionary no larger than the input needs,
// optionally the x86 BCJ filter in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Which inputs get the x86 BCJ filter, which turns relative branch targets into absolute ones
// so that repeated calls to one function compress well.
enum XzBcjRule {
  kXzBcjNever,
  kXzBcjElf,     // any input that begins with the ELF magic, whatever its machine
  kXzBcjX86Elf,  // ELF objects for x86 or x86-64 only
};

// What the encoder spends its time on. Entries for files decode fast at the default; patches
// are made once and downloaded by every user, so they are squeezed harder: preset 9 extreme,
// with no position bits, since most of a patch has no structure aligned to 2, 4 or 8 bytes
// (its control records, which do, get options of their own: see XzPartKind).
// A patch's dictionary stops at kXzPatchDictMax: its matches lie close by (the runs of its
// difference block, code moved a little), and a larger one found nothing more while the
// encoder's memory and time grew with it, and the applier's decoder memory too.
enum XzStrength {
  kXzDefault,  // preset 6
  kXzForSize,  // preset 9 extreme, pb=0, dictionary at most kXzPatchDictMax
};

constexpr uint32_t kXzPatchDictMax = 8u << 20;

// What a part of a buffer holds (see XzEncodeBuffer), for LZMA2 literal and position options
// that suit it; the dictionary follows the part's size, the rest the call's strength.
enum XzPartKind {
  kXzPartAny,       // the strength's own options
  kXzPartRecords,   // records of big-endian 32-bit fields, such as a patch's control block:
                    // positions modulo 4 (lp=2, pb=2), one byte of context (lc=1)
  kXzPartSparse,    // mostly zeros with scattered changed bytes, such as a patch's difference
                    // block: no literal context (lc=0), no position bits; from 16 MiB on
                    // searched less deep than the preset, for time
  kXzPartNewBytes,  // code and data as they are, such as a patch's extra block: four bits of
                    // context (lc=4), no position bits
};

// An input that holds at least two blocks of kXzBlockDictionaries dictionaries (and of
// kXzMinBlockSize) is split into blocks of one length, compressed side by side on one thread
// per core into one stream. Each block starts with an empty dictionary; at this length that
// costs about a thousandth of the size (a 35 MB patch: 0.12 per cent) and halves the time on
// two cores. With the dictionary no larger than the input, only inputs of four full
// dictionaries are split: 32 MiB at either strength.
constexpr uint32_t kXzBlockDictionaries = 2;
constexpr uint64_t kXzMinBlockSize = 1u << 20;

// Bytes of an input's start that the two tests below need to give their full answer.
constexpr size_t kXzElfHeadSize = 20;

// True when `head` (the first `size` bytes of an input) begins with the ELF magic.
bool HasElfMagic(const unsigned char* head, size_t size);

// True when `head` starts an ELF object whose machine is x86 or x86-64, read in the byte
// order the object's identification names.
bool IsX86Elf(const unsigned char* head, size_t size);

// Compresses `size` bytes at `data` into a new file at `destination` (created or truncated,
// mode 0600; the caller sets the final mode). On success stores the file's size in
// *compressedSize (when not null) and returns true. Otherwise sets *error to one line without
// program name or newline, for the caller to print under its own, and returns false; a
// partial `destination` may remain, which the caller removes.
//
// `cuts` (ascending offsets inside the data, `cutCount` of them) split the data into parts of
// different kinds, such as a patch's blocks. Each part ends its own LZMA2 chunks, so that a
// part that does not compress is stored as it is instead of costing more than its size;
// the dictionary carries on across parts, except in a stream of several blocks, where a part
// ends its block. With the x86 filter in front the cuts are not made: that filter cannot end
// a part early.
// `kinds`, when given, names what each of the cutCount + 1 parts holds; every part then ends
// its block and the next block gets the options of its kind (an empty part makes no block).
[[nodiscard]] bool XzEncodeBuffer(const void* data, size_t size, const std::string& destination,
                                  XzBcjRule rule, uint64_t* compressedSize, std::string* error,
                                  XzStrength strength = kXzDefault, const size_t* cuts = nullptr,
                                  size_t cutCount = 0, const XzPartKind* kinds = nullptr);

// Patches below this size are stored as one XZ block: three blocks' headers and index cost some
// 50 bytes more than one, which outweighs their options on a patch that small.
constexpr size_t kXzPatchOneBlockSize = 256u << 10;

// A patch as archives store it: at kXzForSize, its header and control block, its difference
// block and its extra block (starting at `diffStart` and `extraStart`, as PatchBlockStarts
// finds them) each in a block of its own, of kXzPartRecords, kXzPartSparse and
// kXzPartNewBytes; below kXzPatchOneBlockSize one block at the strength's own options.
// Otherwise as XzEncodeBuffer.
[[nodiscard]] bool XzEncodePatch(const std::string& patch, size_t diffStart, size_t extraStart,
                                 const std::string& destination, uint64_t* compressedSize,
                                 std::string* error);

// The same for the file at `source`, read in chunks and never held whole.
//
// Both take the bytes of memory that XzEncodeMemory gives for the input's size, most of it
// once per thread when the input is split into blocks.
[[nodiscard]] bool XzEncodeFile(const std::string& source, const std::string& destination,
                                XzBcjRule rule, uint64_t* compressedSize, std::string* error);

// Memory one call of XzEncodeBuffer or XzEncodeFile at `strength` takes for an input of
// `inputSize` bytes, beyond the input buffer itself: the encoder as liblzma counts it (with
// every thread it starts for that size on this machine) and the call's own buffers.
// UINT64_MAX when liblzma cannot tell.
uint64_t XzEncodeMemory(uint64_t inputSize, XzStrength strength);

// The size of `data` compressed by LZMA2 at preset 1, in memory: a quick stand-in for its
// compressed size when choosing between candidates, at a small part of kXzForSize's time.
// UINT64_MAX when the encoder fails.
uint64_t XzQuickSize(const std::string& data);

// Memory one call of XzQuickSize takes. UINT64_MAX when liblzma cannot tell.
uint64_t XzQuickMemory();

// --- A patch compressed while it is made ------------------------------------------------------
//
// The difference block of a large patch (about the new file's size) is compressed in pieces of
// a fixed length while the generator still writes it, on a thread of its own; once the scan
// ends, the rest of the block, the header with the control block and the extra block are
// compressed side by side on every core, and the stream is written: the header and control
// block, the pieces in order and the extra block, each an XZ block of the options XzEncodePatch
// gives its kind. Every piece has the patch dictionary (also a short last one) and starts
// empty; piece boundaries are offsets in the difference block, so the bytes depend on the
// patch alone, never on how far the scan had got or on the number of cores.

// A piece is one patch dictionary: long enough that restarting costs little (about a tenth of a
// per cent each), short enough that the pieces left at the scan's end share the cores well.
constexpr uint64_t kXzDiffPieceSize = kXzPatchDictMax;

// True when the patch to a new file of `newSize` bytes gains from it: its difference block
// (about that size) takes at least two pieces. Smaller patches go to XzEncodePatch.
bool XzDiffStreamPays(uint64_t newSize);

struct XzDiffStreamOptions {
  uint64_t pieceSize = kXzDiffPieceSize;
  unsigned threads = 0;  // encoders once the scan ended; 0: one per core
  // Called on a compressing thread before it takes in more of a piece; tests slow or hold the
  // thread with it.
  void (*beforeStep)(void* context) = nullptr;
  void* context = nullptr;
};

struct XzDiffStream;

// Starts the compressing thread, which waits for final bytes. Null when the thread or its
// memory cannot be had.
XzDiffStream* XzDiffStreamStart(const XzDiffStreamOptions& options = {});

// Tells `stream` (an XzDiffStream) that the first `size` bytes of the difference block at
// `diff` are final; it reads them from there. Fits DiffSink::final.
void XzDiffStreamFinal(void* stream, const char* diff, size_t size);

// Once the scan ended: compresses what is left and writes the patch `head`, `diff` (the whole
// difference block, at the address reported) and `extra` as one stream into a new file at
// `destination` (as XzEncodeBuffer does, mode 0600). Returns true and stores the file's size
// in *compressedSize, or sets *error (as XzEncodeBuffer does) and returns false; a partial
// file may remain. Either way the threads have ended when it returns.
[[nodiscard]] bool XzDiffStreamFinish(XzDiffStream* stream, const std::string& head,
                                      const std::string& diff, const std::string& extra,
                                      const std::string& destination, uint64_t* compressedSize,
                                      std::string* error);

// Stops the threads (at once, when the stream was not finished) and frees the stream. After
// it nothing reads the difference block any more. Accepts null.
void XzDiffStreamEnd(XzDiffStream* stream);

struct XzDiffStreamDelete {
  void operator()(XzDiffStream* stream) const { XzDiffStreamEnd(stream); }
};
using XzDiffStreamPtr = std::unique_ptr<XzDiffStream, XzDiffStreamDelete>;

// Memory a stream takes beyond the patch itself while `threads` encoders run (1 during the
// scan, every core after it), for a patch of at most `patchSize` bytes, whose compressed
// blocks are held until the stream is written. UINT64_MAX when liblzma cannot tell.
uint64_t XzDiffStreamMemory(unsigned threads, uint64_t patchSize);

// The encoders a stream runs once the scan ended, given options.threads.
unsigned XzDiffStreamThreads(unsigned threads);
