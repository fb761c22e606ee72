#include "xzenc.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "common/raii.h"

namespace {

constexpr uint32_t kPreset = 6;
constexpr size_t kChunk = 1 << 16;

// A difference block this large is searched less deep than the preset does: on a program of
// tens of MiB that takes a quarter less time for under 2 per cent more size.
constexpr uint64_t kShallowSparseSize = 16u << 20;
constexpr uint32_t kShallowSparseDepth = 24;


struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

// Where the bytes to compress come from: a buffer, or a file read in chunks.
struct Source {
  const uint8_t* data;
  size_t size;
  FILE* file;
  const std::string* name;  // for messages
  const size_t* cuts;       // a buffer's part boundaries (see XzEncodeBuffer)
  size_t cutCount;
  const XzPartKind* kinds;  // cutCount + 1 of them, or null

  size_t PartEnd(size_t part) const { return part < cutCount ? cuts[part] : size; }
  size_t PartSize(size_t part) const { return PartEnd(part) - (part ? cuts[part - 1] : 0); }
};

bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

std::string ErrnoText() { return strerror(errno); }

// Output buffer of XzQuickSize, which counts the bytes and drops them.
constexpr size_t kQuickChunk = 64u << 10;

bool WantsBcj(XzBcjRule rule, const unsigned char* head, size_t size) {
  switch (rule) {
    case kXzBcjNever:
      return false;
    case kXzBcjElf:
      return HasElfMagic(head, size);
    case kXzBcjX86Elf:
      return IsX86Elf(head, size);
  }
  return false;
}

// The LZMA2 options for an input of `inputSize` bytes at `strength` holding `kind`; false when
// liblzma lacks the preset.
bool LzmaOptions(uint64_t inputSize, XzStrength strength, XzPartKind kind,
                 lzma_options_lzma* lzma) {
  const uint32_t preset = strength == kXzForSize ? 9 | LZMA_PRESET_EXTREME : kPreset;
  if (lzma_lzma_preset(lzma, preset)) return false;
  if (strength == kXzForSize) lzma->pb = 0;
  // A dictionary larger than the input buys nothing; a small one keeps encoder set-up cheap
  // and the applier's decoder allocation small.
  if (inputSize < lzma->dict_size) {
    lzma->dict_size = static_cast<uint32_t>(std::max<uint64_t>(inputSize, LZMA_DICT_SIZE_MIN));
  }
  if (strength == kXzForSize && lzma->dict_size > kXzPatchDictMax)
    lzma->dict_size = kXzPatchDictMax;
  switch (kind) {
    case kXzPartAny:
      break;
    case kXzPartRecords:
      lzma->lc = 1, lzma->lp = 2, lzma->pb = 2;
      break;
    case kXzPartSparse:
      lzma->lc = 0, lzma->lp = 0, lzma->pb = 0;
      if (inputSize >= kShallowSparseSize) lzma->depth = kShallowSparseDepth;
      break;
    case kXzPartNewBytes:
      lzma->lc = 4, lzma->lp = 0, lzma->pb = 0;
      break;
  }
  return true;
}

// How a stream is split into blocks compressed side by side: into as many blocks of one length
// as fit kXzBlockDictionaries dictionaries each. Block boundaries depend on the input size and
// the dictionary alone, never on the machine, so an archive built anywhere comes out the same.
struct BlockPlan {
  uint64_t blockSize;  // 0: one block, made on the calling thread
  uint32_t threads;
};

BlockPlan PlanBlocks(uint64_t inputSize, uint32_t dictSize) {
  const uint64_t shortest =
      std::max<uint64_t>(uint64_t{dictSize} * kXzBlockDictionaries, kXzMinBlockSize);
  const uint64_t blocks = inputSize / shortest;
  if (blocks < 2) return {0, 1};
  const uint32_t cores = std::max<uint32_t>(lzma_cputhreads(), 1);
  // Blocks of one length, so that the threads finish together.
  return {(inputSize + blocks - 1) / blocks,
          static_cast<uint32_t>(std::min<uint64_t>(blocks, cores))};
}

// The filter chain: optionally x86 BCJ, then LZMA2 with `lzma`.
void MakeChain(bool x86, lzma_options_lzma* lzma, lzma_filter (&filters)[3]) {
  size_t n = 0;
  if (x86) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, lzma};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
}

lzma_mt MtOptions(const BlockPlan& plan, const lzma_filter* filters) {
  lzma_mt mt{};
  mt.threads = plan.threads;
  mt.block_size = plan.blockSize;
  mt.filters = filters;
  mt.check = LZMA_CHECK_CRC64;
  return mt;
}

// A new file at `destination`, mode 0600, or null after setting *error.
UniqueFile CreateOutput(const std::string& destination, std::string* error) {
  int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Fail(error, "cannot create " + destination + ": " + ErrnoText());
    return nullptr;
  }
  UniqueFile out(fdopen(fd, "wb"));
  if (!out) {
    std::string reason = ErrnoText();
    close(fd);
    Fail(error, "cannot create " + destination + ": " + reason);
  }
  return out;
}

// XzQuickSize's chain: LZMA2 at preset 1 with `lzma`; false when liblzma lacks the preset.
bool QuickChain(lzma_options_lzma* lzma, lzma_filter (&filters)[3]) {
  if (lzma_lzma_preset(lzma, 1)) return false;
  MakeChain(false, lzma, filters);
  return true;
}

bool Encode(const Source& source, uint64_t inputSize, bool x86, XzStrength strength,
            const std::string& destination, uint64_t* compressedSize, std::string* error) {
  lzma_options_lzma lzma;
  if (!LzmaOptions(inputSize, strength, kXzPartAny, &lzma))
    return Fail(error, "XZ preset unavailable");
  // The split follows the whole input's options, so that it is the same with or without kinds.
  const BlockPlan plan = PlanBlocks(inputSize, lzma.dict_size);
  // A part of a kind of its own starts with its options; the chain points at `lzma` throughout.
  lzma_filter filters[3];
  MakeChain(x86, &lzma, filters);
  auto partOptions = [&](size_t part) {
    return LzmaOptions(source.PartSize(part), strength, source.kinds[part], &lzma);
  };
  if (source.kinds && !partOptions(0)) return Fail(error, "XZ preset unavailable");

  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_mt mt = MtOptions(plan, filters);
  const lzma_ret started = plan.blockSize ? lzma_stream_encoder_mt(&stream, &mt)
                                          : lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64);
  if (started != LZMA_OK)
    return Fail(error, "cannot start the XZ encoder for " + *source.name);
  std::unique_ptr<lzma_stream, LzmaEnd> streamGuard(&stream);

  // Several entries may be encoded at once on different threads: the buffers are per call.
  std::unique_ptr<uint8_t[]> inBuf(source.file ? new (std::nothrow) uint8_t[kChunk] : nullptr);
  std::unique_ptr<uint8_t[]> outBuf(new (std::nothrow) uint8_t[kChunk]);
  if ((source.file && !inBuf) || !outBuf)
    return Fail(error, "cannot start the XZ encoder for " + *source.name);

  UniqueFile out = CreateOutput(destination, error);
  if (!out) return false;

  // A buffer goes in part by part: each part but the last ends with a flush, which the
  // encoder reports done with LZMA_STREAM_END, then the next part follows. Split into blocks,
  // a part ends its block instead; the blocks before it need not be written out first.
  // Parts of kinds of their own end their blocks too, and the next block takes the new options.
  const lzma_action partEnd = plan.blockSize ? LZMA_FULL_BARRIER
                              : source.kinds ? LZMA_FULL_FLUSH
                                             : LZMA_SYNC_FLUSH;
  lzma_action action = LZMA_RUN;
  size_t part = 0;
  size_t partStart = 0;
  auto feedPart = [&] {
    const size_t end = source.PartEnd(part);
    stream.next_in = source.data + partStart;
    stream.avail_in = end - partStart;
    action = part < source.cutCount ? partEnd : LZMA_FINISH;
    partStart = end;
  };
  if (!source.file) feedPart();
  uint64_t written = 0;
  for (;;) {
    if (source.file && stream.avail_in == 0 && action == LZMA_RUN) {
      size_t got = fread(inBuf.get(), 1, kChunk, source.file);
      if (ferror(source.file))
        return Fail(error, "cannot read " + *source.name + ": " + ErrnoText());
      stream.next_in = inBuf.get();
      stream.avail_in = got;
      if (got == 0) action = LZMA_FINISH;
    }
    stream.next_out = outBuf.get();
    stream.avail_out = kChunk;
    lzma_ret ret = lzma_code(&stream, action);
    size_t produced = kChunk - stream.avail_out;
    if (produced > 0 && fwrite(outBuf.get(), 1, produced, out.get()) != produced)
      return Fail(error, "cannot write " + destination + ": " + ErrnoText());
    written += produced;
    if (ret == LZMA_STREAM_END && action == partEnd) {
      part++;
      if (source.kinds && (!partOptions(part) || lzma_filters_update(&stream, filters) != LZMA_OK))
        return Fail(error, "cannot set the XZ options of a part of " + *source.name);
      feedPart();
      continue;
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      return Fail(error, "XZ encoder failed on " + *source.name + " (code " +
                             std::to_string(static_cast<int>(ret)) + ")");
    }
  }
  // Buffered bytes reach the file only here, so a full disk may first show at the close.
  if (fclose(out.release()) != 0)
    return Fail(error, "cannot write " + destination + ": " + ErrnoText());
  if (compressedSize) *compressedSize = written;
  return true;
}

}  // namespace

bool HasElfMagic(const unsigned char* head, size_t size) {
  return size >= 4 && memcmp(head, "\177ELF", 4) == 0;
}

bool IsX86Elf(const unsigned char* head, size_t size) {
  if (size < kXzElfHeadSize || !HasElfMagic(head, size)) return false;
  // e_machine at offset 18, in the byte order that e_ident[EI_DATA] names (2: big-endian).
  unsigned machine = head[5] == 2 ? (head[18] << 8) | head[19] : head[18] | (head[19] << 8);
  return machine == 3 /* EM_386 */ || machine == 62 /* EM_X86_64 */;
}

bool XzEncodeBuffer(const void* data, size_t size, const std::string& destination, XzBcjRule rule,
                    uint64_t* compressedSize, std::string* error, XzStrength strength,
                    const size_t* cuts, size_t cutCount, const XzPartKind* kinds) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < cutCount; ++i) {
    if (cuts[i] > size || (i > 0 && cuts[i] < cuts[i - 1]))
      return Fail(error, "part boundaries out of order or past the end for " + destination);
  }
  const bool x86 = WantsBcj(rule, bytes, size);
  Source source{bytes, size, nullptr, &destination, x86 ? nullptr : cuts, x86 ? 0 : cutCount,
                x86 ? nullptr : kinds};
  return Encode(source, size, x86, strength, destination, compressedSize, error);
}

bool XzEncodePatch(const std::string& patch, size_t diffStart, size_t extraStart,
                   const std::string& destination, uint64_t* compressedSize, std::string* error) {
  const size_t cuts[] = {diffStart, extraStart};
  const XzPartKind kinds[] = {kXzPartRecords, kXzPartSparse, kXzPartNewBytes};
  return XzEncodeBuffer(patch.data(), patch.size(), destination, kXzBcjNever, compressedSize,
                        error, kXzForSize, cuts, 2,
                        patch.size() < kXzPatchOneBlockSize ? nullptr : kinds);
}

uint64_t XzQuickSize(const std::string& data) {
  lzma_options_lzma lzma;
  lzma_filter filters[3];
  if (!QuickChain(&lzma, filters)) return UINT64_MAX;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kQuickChunk]);
  if (!out) return UINT64_MAX;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return UINT64_MAX;
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  uint64_t total = 0;
  lzma_ret ret;
  do {
    stream.next_out = out.get();
    stream.avail_out = kQuickChunk;
    ret = lzma_code(&stream, LZMA_FINISH);
    total += kQuickChunk - stream.avail_out;
  } while (ret == LZMA_OK);
  lzma_end(&stream);
  return ret == LZMA_STREAM_END ? total : UINT64_MAX;
}

uint64_t XzQuickMemory() {
  lzma_options_lzma lzma;
  lzma_filter filters[3];
  if (!QuickChain(&lzma, filters)) return UINT64_MAX;
  const uint64_t encoder = lzma_raw_encoder_memusage(filters);
  return encoder == UINT64_MAX ? UINT64_MAX : encoder + kQuickChunk;
}

bool XzEncodeFile(const std::string& sourcePath, const std::string& destination, XzBcjRule rule,
                  uint64_t* compressedSize, std::string* error) {
  UniqueFile in(fopen(sourcePath.c_str(), "rb"));
  struct stat st;
  if (!in || fstat(fileno(in.get()), &st) != 0)
    return Fail(error, "cannot read " + sourcePath + ": " + ErrnoText());
  unsigned char head[kXzElfHeadSize];
  size_t got = fread(head, 1, sizeof(head), in.get());
  if (ferror(in.get()) || fseek(in.get(), 0, SEEK_SET) != 0)
    return Fail(error, "cannot read " + sourcePath + ": " + ErrnoText());
  Source source{nullptr, 0, in.get(), &sourcePath, nullptr, 0, nullptr};
  return Encode(source, static_cast<uint64_t>(st.st_size), WantsBcj(rule, head, got), kXzDefault,
                destination, compressedSize, error);
}

uint64_t XzEncodeMemory(uint64_t inputSize, XzStrength strength) {
  lzma_options_lzma lzma;
  if (!LzmaOptions(inputSize, strength, kXzPartAny, &lzma)) return UINT64_MAX;
  // The branch filter's state is a few bytes; the chain without it needs the same. A large input
  // is split into blocks compressed side by side, each thread with an encoder of its own.
  lzma_filter filters[3];
  MakeChain(false, &lzma, filters);
  const BlockPlan plan = PlanBlocks(inputSize, lzma.dict_size);
  uint64_t encoder;
  if (plan.blockSize) {
    const lzma_mt mt = MtOptions(plan, filters);
    encoder = lzma_stream_encoder_mt_memusage(&mt);
  } else {
    encoder = lzma_raw_encoder_memusage(filters);
  }
  if (encoder == UINT64_MAX) return UINT64_MAX;
  return encoder + 2 * kChunk + BUFSIZ;
}

// --- A patch compressed while it is made ------------------------------------------------------

namespace {

// One XZ block made in memory: header, compressed data, padding and check.
struct BlockBytes {
  std::string bytes;
  lzma_vli unpadded = 0, uncompressed = 0;
};

// Encodes one block with `lzma` into *out, taking its input from `next(&data, &size, &last)`
// until it says the input is complete; `next` returns false to abandon the block. The encoder
// codes the same bytes however its input arrives in steps.
template <typename Next>
bool EncodeBlock(lzma_options_lzma lzma, Next&& next, BlockBytes* out, std::string* error) {
  lzma_filter filters[3];
  MakeChain(false, &lzma, filters);
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_block_encoder(&stream, &block) != LZMA_OK)
    return Fail(error, "cannot start the XZ encoder for a patch");
  std::unique_ptr<lzma_stream, LzmaEnd> streamGuard(&stream);

  std::string& data = out->bytes;
  size_t used = 0;
  for (bool last = false; !last;) {
    const uint8_t* in = nullptr;
    size_t size = 0;
    if (!next(&in, &size, &last)) return false;
    stream.next_in = in;
    stream.avail_in = size;
    const lzma_action action = last ? LZMA_FINISH : LZMA_RUN;
    for (;;) {
      if (data.size() - used < kChunk) data.resize(data.size() + std::max(kChunk, data.size() / 2));
      stream.next_out = reinterpret_cast<uint8_t*>(data.data()) + used;
      stream.avail_out = data.size() - used;
      const lzma_ret ret = lzma_code(&stream, action);
      used = data.size() - stream.avail_out;
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK) {
        return Fail(error, "XZ encoder failed on a patch (code " +
                               std::to_string(static_cast<int>(ret)) + ")");
      }
      if (action == LZMA_RUN && stream.avail_in == 0 && stream.avail_out > 0) break;
    }
  }
  data.resize(used);
  // The sizes are known now, so the header states them, as in a stream made side by side.
  uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
  if (lzma_block_header_size(&block) != LZMA_OK ||
      lzma_block_header_encode(&block, header) != LZMA_OK)
    return Fail(error, "cannot write the XZ block header of a patch");
  data.insert(0, reinterpret_cast<const char*>(header), block.header_size);
  out->unpadded = lzma_block_unpadded_size(&block);
  out->uncompressed = block.uncompressed_size;
  return true;
}

// A block of `size` bytes at `data`, all at hand, of `kind`.
bool EncodeWholeBlock(const std::string& data, XzPartKind kind, BlockBytes* out,
                      std::string* error) {
  lzma_options_lzma lzma;
  if (!LzmaOptions(data.size(), kXzForSize, kind, &lzma))
    return Fail(error, "XZ preset unavailable");
  auto all = [&](const uint8_t** in, size_t* size, bool* last) {
    *in = reinterpret_cast<const uint8_t*>(data.data());
    *size = data.size();
    *last = true;
    return true;
  };
  return EncodeBlock(lzma, all, out, error);
}

// A piece's options: those of a large difference block, whatever the piece's length, so that
// they are known before its end is.
bool PieceOptions(uint64_t pieceSize, lzma_options_lzma* lzma) {
  return LzmaOptions(std::max(pieceSize, kShallowSparseSize), kXzForSize, kXzPartSparse, lzma);
}

}  // namespace

// The tasks: the pieces of the difference block, then the extra block and the header with the
// control block. During the scan the first thread takes the pieces in order, each once its
// first byte is final; when the scan ended every thread takes what is left, the longest first.
struct XzDiffStream {
  XzDiffStreamOptions options;
  std::mutex lock;
  std::condition_variable changed;  // more bytes final, the scan's end, or a stop
  const uint8_t* diff = nullptr;
  size_t published = 0;  // final bytes at `diff`; the whole block once `ended`
  bool ended = false;
  bool stopped = false;  // by a failure (`error` says which) or by XzDiffStreamEnd
  std::string error;
  size_t nextPiece = 0;
  std::vector<size_t> left;  // the tasks left at the scan's end, longest first
  size_t nextLeft = 0;
  const std::string* head = nullptr;
  const std::string* extra = nullptr;
  std::vector<std::unique_ptr<BlockBytes>> pieces;
  BlockBytes headBlock, extraBlock;
  std::vector<std::thread> threads;  // the first one runs from the start
};

namespace {

// Compresses piece `index` into *out, taking in its bytes as they become final.
bool EncodePiece(XzDiffStream* s, size_t index, BlockBytes* out, std::string* error) {
  lzma_options_lzma lzma;
  if (!PieceOptions(s->options.pieceSize, &lzma)) return Fail(error, "XZ preset unavailable");
  const size_t end = (index + 1) * s->options.pieceSize;
  size_t pos = index * s->options.pieceSize;
  auto next = [&](const uint8_t** in, size_t* size, bool* last) {
    if (s->options.beforeStep) s->options.beforeStep(s->options.context);
    std::unique_lock<std::mutex> held(s->lock);
    s->changed.wait(held, [&] { return s->stopped || s->ended || s->published > pos; });
    if (s->stopped) return false;
    const size_t until = std::min(s->published, end);
    *in = s->diff + pos;
    *size = until - pos;
    *last = until == end || s->ended;
    pos = until;
    return true;
  };
  return EncodeBlock(lzma, next, out, error);
}

constexpr size_t kExtraTask = SIZE_MAX - 1, kHeadTask = SIZE_MAX;

// Time per byte, relative: sparse difference bytes are coded fastest, new bytes slowest.
constexpr uint64_t kPieceWeight = 2, kExtraWeight = 5, kHeadWeight = 3;

// Lists what is left once the scan ended, the longest first, so that the threads end together.
void PlanLeft(XzDiffStream* s) {
  const uint64_t piece = s->options.pieceSize;
  const size_t pieceCount = (s->published + piece - 1) / piece;
  while (s->pieces.size() < pieceCount) s->pieces.push_back(std::make_unique<BlockBytes>());
  std::vector<std::pair<uint64_t, size_t>> costs;  // cost, task
  for (size_t i = s->nextPiece; i < pieceCount; ++i)
    costs.push_back({kPieceWeight * std::min<uint64_t>(piece, s->published - i * piece), i});
  if (!s->extra->empty()) costs.push_back({kExtraWeight * s->extra->size(), kExtraTask});
  costs.push_back({kHeadWeight * s->head->size(), kHeadTask});
  std::stable_sort(costs.begin(), costs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& cost : costs) s->left.push_back(cost.second);
}

void StreamWorker(XzDiffStream* s) {
  const uint64_t piece = s->options.pieceSize;
  std::unique_lock<std::mutex> held(s->lock);
  for (;;) {
    s->changed.wait(held,
                    [&] { return s->stopped || s->ended || s->published > s->nextPiece * piece; });
    if (s->stopped) return;
    size_t task;
    if (!s->ended) {
      task = s->nextPiece++;
      while (s->pieces.size() <= task) s->pieces.push_back(std::make_unique<BlockBytes>());
    } else if (s->nextLeft < s->left.size()) {
      task = s->left[s->nextLeft++];
    } else {
      return;
    }
    BlockBytes* out = task == kExtraTask  ? &s->extraBlock
                      : task == kHeadTask ? &s->headBlock
                                          : s->pieces[task].get();
    held.unlock();
    std::string error;
    const bool done = task == kExtraTask ? EncodeWholeBlock(*s->extra, kXzPartNewBytes, out, &error)
                      : task == kHeadTask ? EncodeWholeBlock(*s->head, kXzPartRecords, out, &error)
                                          : EncodePiece(s, task, out, &error);
    held.lock();
    if (!done && !s->stopped) {
      s->stopped = true;
      s->error = error;
      s->changed.notify_all();
    }
  }
}

// Starts one more compressing thread; false when the system gives none.
bool AddWorker(XzDiffStream* s) {
  try {
    s->threads.emplace_back(StreamWorker, s);
    return true;
  } catch (const std::exception&) {  // std::system_error, or no memory for the handle
    return false;
  }
}

void JoinAll(XzDiffStream* s) {
  for (std::thread& t : s->threads) t.join();
  s->threads.clear();
}

bool WriteAll(FILE* out, const void* data, size_t size, uint64_t* written) {
  *written += size;
  return fwrite(data, 1, size, out) == size;
}

// The stream: header, the blocks in order, index, footer.
bool WriteStream(const std::vector<const BlockBytes*>& blocks, const std::string& destination,
                 uint64_t* compressedSize, std::string* error) {
  lzma_index* index = lzma_index_init(nullptr);
  if (!index) return Fail(error, "cannot index the XZ stream of " + destination);
  std::unique_ptr<lzma_index, void (*)(lzma_index*)> indexGuard(
      index, [](lzma_index* i) { lzma_index_end(i, nullptr); });
  for (const BlockBytes* block : blocks) {
    if (lzma_index_append(index, nullptr, block->unpadded, block->uncompressed) != LZMA_OK)
      return Fail(error, "cannot index the XZ stream of " + destination);
  }
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  flags.backward_size = lzma_index_size(index);
  uint8_t header[LZMA_STREAM_HEADER_SIZE], footer[LZMA_STREAM_HEADER_SIZE];
  std::string indexBytes(flags.backward_size, '\0');
  size_t indexUsed = 0;
  if (lzma_stream_header_encode(&flags, header) != LZMA_OK ||
      lzma_index_buffer_encode(index, reinterpret_cast<uint8_t*>(indexBytes.data()), &indexUsed,
                               indexBytes.size()) != LZMA_OK ||
      lzma_stream_footer_encode(&flags, footer) != LZMA_OK)
    return Fail(error, "cannot index the XZ stream of " + destination);

  UniqueFile out = CreateOutput(destination, error);
  if (!out) return false;
  uint64_t written = 0;
  bool ok = WriteAll(out.get(), header, sizeof(header), &written);
  for (const BlockBytes* block : blocks)
    ok = ok && WriteAll(out.get(), block->bytes.data(), block->bytes.size(), &written);
  ok = ok && WriteAll(out.get(), indexBytes.data(), indexUsed, &written) &&
       WriteAll(out.get(), footer, sizeof(footer), &written);
  // Buffered bytes reach the file only at the close, so a full disk may first show there.
  if (fclose(out.release()) != 0 || !ok)
    return Fail(error, "cannot write " + destination + ": " + ErrnoText());
  if (compressedSize) *compressedSize = written;
  return true;
}

}  // namespace

bool XzDiffStreamPays(uint64_t newSize) { return newSize >= 2 * kXzDiffPieceSize; }

unsigned XzDiffStreamThreads(unsigned threads) {
  return threads ? threads : std::max<uint32_t>(lzma_cputhreads(), 1);
}

XzDiffStream* XzDiffStreamStart(const XzDiffStreamOptions& options) {
  if (options.pieceSize == 0) return nullptr;
  XzDiffStream* s = new (std::nothrow) XzDiffStream;
  if (!s) return nullptr;
  s->options = options;
  if (!AddWorker(s)) {
    delete s;
    return nullptr;
  }
  return s;
}

void XzDiffStreamFinal(void* stream, const char* diff, size_t size) {
  XzDiffStream* s = static_cast<XzDiffStream*>(stream);
  std::lock_guard<std::mutex> held(s->lock);
  s->diff = reinterpret_cast<const uint8_t*>(diff);
  s->published = size;
  s->changed.notify_all();
}

bool XzDiffStreamFinish(XzDiffStream* s, const std::string& head, const std::string& diff,
                        const std::string& extra, const std::string& destination,
                        uint64_t* compressedSize, std::string* error) {
  {
    std::lock_guard<std::mutex> held(s->lock);
    // Bytes already read must be where the whole block is.
    if (s->published &&
        (s->diff != reinterpret_cast<const uint8_t*>(diff.data()) || s->published > diff.size())) {
      s->stopped = true;
      s->error = "the difference block of " + destination + " moved while it was compressed";
    }
    s->diff = reinterpret_cast<const uint8_t*>(diff.data());
    s->published = diff.size();
    s->ended = true;
    s->head = &head;
    s->extra = &extra;
    PlanLeft(s);
    s->changed.notify_all();
  }
  const unsigned threads = XzDiffStreamThreads(s->options.threads);
  // Short of threads, those running take on the rest.
  for (unsigned i = 1; i < threads; ++i)
    if (!AddWorker(s)) break;
  JoinAll(s);
  if (s->stopped) return Fail(error, s->error + " (" + destination + ")");

  std::vector<const BlockBytes*> blocks = {&s->headBlock};
  for (const auto& piece : s->pieces) blocks.push_back(piece.get());
  if (!extra.empty()) blocks.push_back(&s->extraBlock);
  return WriteStream(blocks, destination, compressedSize, error);
}

void XzDiffStreamEnd(XzDiffStream* s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> held(s->lock);
    s->stopped = true;
    s->changed.notify_all();
  }
  JoinAll(s);
  delete s;
}

uint64_t XzDiffStreamMemory(unsigned threads, uint64_t patchSize) {
  lzma_options_lzma lzma;
  if (!PieceOptions(kXzDiffPieceSize, &lzma)) return UINT64_MAX;
  lzma_filter filters[3];
  MakeChain(false, &lzma, filters);
  const uint64_t encoder = lzma_raw_encoder_memusage(filters);
  if (encoder == UINT64_MAX) return UINT64_MAX;
  // Each encoder's output grows by half again at a time; all blocks are held to the end.
  return uint64_t{XzDiffStreamThreads(threads)} * (encoder + 2 * kChunk) + patchSize * 3 / 2 +
         kChunk;
}
