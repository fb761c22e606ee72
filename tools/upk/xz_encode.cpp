/*
 * Compresses one file into an .xz stream with liblzma, reporting failures on standard error and
 * returning false. Input is read in chunks, run through the encoder and written whenever the
 * output buffer fills or the stream ends. A false return can leave a truncated or partial
 * destination behind.
 */
#include "xz_encode.h"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kPreset = 6;
constexpr size_t kChunk = 65536;

struct Fclose {
  void operator()(FILE* f) const { fclose(f); }
};
struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

bool StartsWithElf(FILE* in) {
  unsigned char head[4] = {};
  size_t n = fread(head, 1, sizeof(head), in);
  // The encoder reads from the same handle, so the probed bytes must be put back in front of it.
  rewind(in);
  // A file shorter than 4 bytes gives n < 4 and never matches. The literal is split because E is a
  // hex digit and would be absorbed into the \x7f escape.
  return n == 4 && memcmp(head,
                          "\x7f"
                          "ELF",
                          4) == 0;
}

}  // namespace

bool XzEncodeFile(const char* source, const char* destination, bool x86_for_elf) {
  std::unique_ptr<FILE, Fclose> in(fopen(source, "rb"));
  if (!in) {
    fprintf(stderr, "upk: cannot open %s: %s\n", source, strerror(errno));
    return false;
  }
  // Mode 0600 applies only when the file is created; an existing one is truncated and keeps its
  // permissions.
  int fd = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* rawOut = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!rawOut) {
    fprintf(stderr, "upk: cannot create %s: %s\n", destination, strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  std::unique_ptr<FILE, Fclose> out(rawOut);

  lzma_options_lzma lzma;
  if (lzma_lzma_preset(&lzma, kPreset)) {
    fprintf(stderr, "upk: XZ preset %u unavailable\n", kPreset);
    return false;
  }
  // Room for the optional x86 filter, LZMA2, which must come last, and the terminator.
  lzma_filter filters[3];
  size_t n = 0;
  if (x86_for_elf && StartsWithElf(in.get())) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lzma};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64) != LZMA_OK) {
    fprintf(stderr, "upk: cannot start the XZ encoder for %s\n", source);
    return false;
  }
  // Frees only the encoder's internal memory, as the stream itself is on the stack.
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&stream);

  // Static buffers keep 128 KiB off the stack, but concurrent calls would share them.
  static uint8_t inBuf[kChunk];
  static uint8_t outBuf[kChunk];
  lzma_action action = LZMA_RUN;
  stream.next_out = outBuf;
  stream.avail_out = sizeof(outBuf);
  for (;;) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      stream.next_in = inBuf;
      stream.avail_in = fread(inBuf, 1, sizeof(inBuf), in.get());
      if (ferror(in.get())) {
        fprintf(stderr, "upk: cannot read %s\n", source);
        return false;
      }
      // A file of exactly 65536 bytes may not report its end until the next read returns 0;
      // LZMA_FINISH then goes out with no input. Once set, it stays set and reading stops.
      if (feof(in.get())) action = LZMA_FINISH;
    }
    lzma_ret ret = lzma_code(&stream, action);
    if (stream.avail_out == 0 || ret == LZMA_STREAM_END) {
      // With 65000 bytes still free, 536 were produced.
      size_t produced = sizeof(outBuf) - stream.avail_out;
      if (fwrite(outBuf, 1, produced, out.get()) != produced) {
        fprintf(stderr, "upk: cannot write %s\n", destination);
        return false;
      }
      stream.next_out = outBuf;
      stream.avail_out = sizeof(outBuf);
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      fprintf(stderr, "upk: XZ encoder failed on %s (%d)\n", source, static_cast<int>(ret));
      return false;
    }
  }
  // Closed by hand because buffered data may fail to write only now, and the deleter ignores
  // fclose's result.
  if (fclose(out.release()) != 0) {
    fprintf(stderr, "upk: cannot write %s\n", destination);
    return false;
  }
  return true;
}
