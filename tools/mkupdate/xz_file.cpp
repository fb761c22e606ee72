/*
 * Turns a memory buffer or a file into one XZ stream written to a path. The two compress functions
 * wrap their input in a Source, check its first bytes for x86 machine code and pass both to a
 * shared encoder, which picks the filter chain, creates the output and loops until the stream
 * ends. The input size they pass only limits the dictionary; how much is encoded follows from the
 * buffer's length or from where reading ends. The compressed size is stored only after the output
 * has closed without error.
 */
#include "xz_file.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kPreset = 6;
constexpr size_t kChunk = 1 << 16;

struct Fclose {
  void operator()(FILE* f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, Fclose>;

// Frees what the encoder allocated inside the stream; the struct itself is a local of Encode, so
// it is not deleted.
struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

// Where the bytes to compress come from: a buffer, or a stream read in chunks.
struct Source {
  // Exactly one of data and file is non-null, and Encode branches on which.
  const std::string* data;
  FILE* file;
  const char* name;  // for messages
};

bool Encode(const Source& source, uint64_t inputSize, bool x86, const std::string& path,
            uint64_t* compressedSize) {
  lzma_options_lzma lzma;
  if (lzma_lzma_preset(&lzma, kPreset)) {
    fprintf(stderr, "mkupdate: XZ preset unavailable\n");
    return false;
  }
  // A dictionary larger than the input buys nothing; a small one keeps encoder set-up cheap
  // and the applier's decoder allocation small.
  if (inputSize < lzma.dict_size) {
    // A 100-byte input gets liblzma's minimum of 4096 bytes, a 1 MiB input gets 1 MiB. The cast
    // cannot truncate, since inputSize is below a 32-bit value here.
    lzma.dict_size = static_cast<uint32_t>(std::max<uint64_t>(inputSize, LZMA_DICT_SIZE_MIN));
  }
  lzma_filter filters[3];
  size_t n = 0;
  if (x86) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lzma};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64) != LZMA_OK) {
    fprintf(stderr, "mkupdate: cannot start the XZ encoder for %s\n", source.name);
    return false;
  }
  std::unique_ptr<lzma_stream, LzmaEnd> streamGuard(&stream);

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "mkupdate: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  UniqueFile out(fdopen(fd, "wb"));
  if (!out) {
    close(fd);
    fprintf(stderr, "mkupdate: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }

  // Static to keep 128 KiB off the stack, and per thread so that concurrent calls do not share
  // them.
  static thread_local uint8_t inBuf[kChunk];
  static thread_local uint8_t outBuf[kChunk];
  lzma_action action = LZMA_RUN;
  if (source.data) {
    stream.next_in = reinterpret_cast<const uint8_t*>(source.data->data());
    stream.avail_in = source.data->size();
    action = LZMA_FINISH;
  }
  uint64_t written = 0;
  for (;;) {
    // A 100000-byte file arrives as 65536, 34464 and 0 bytes. The empty read switches to
    // LZMA_FINISH, which liblzma then expects on every further call, so reading stops there.
    if (source.file && stream.avail_in == 0 && action == LZMA_RUN) {
      size_t got = fread(inBuf, 1, sizeof(inBuf), source.file);
      if (ferror(source.file)) {
        fprintf(stderr, "mkupdate: cannot read %s: %s\n", source.name, strerror(errno));
        return false;
      }
      stream.next_in = inBuf;
      stream.avail_in = got;
      if (got == 0) action = LZMA_FINISH;
    }
    stream.next_out = outBuf;
    stream.avail_out = sizeof(outBuf);
    lzma_ret ret = lzma_code(&stream, action);
    size_t produced = sizeof(outBuf) - stream.avail_out;
    // The call that returns LZMA_STREAM_END can also produce bytes, so output is written before
    // ret is examined.
    if (produced > 0 && fwrite(outBuf, 1, produced, out.get()) != produced) {
      fprintf(stderr, "mkupdate: cannot write %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    written += produced;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      fprintf(stderr, "mkupdate: XZ encoder failed on %s (code %d)\n", source.name,
              static_cast<int>(ret));
      return false;
    }
  }
  // Closing by hand reveals errors that appear only when buffered bytes are flushed; releasing
  // first keeps the guard from closing the file twice.
  FILE* raw = out.release();
  if (fclose(raw) != 0) {
    fprintf(stderr, "mkupdate: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  *compressedSize = written;
  return true;
}

}  // namespace

bool IsX86Elf(const unsigned char* head, size_t size) {
  // The last byte used is at offset 19, hence 20. The literal is split because the E would
  // otherwise count as another hex digit of the escape.
  if (size < 20 || memcmp(head, "\x7f" "ELF", 4) != 0) return false;
  // e_machine at offset 18, in the byte order that e_ident[EI_DATA] names.
  unsigned machine = head[5] == 2 ? (head[18] << 8) | head[19] : head[18] | (head[19] << 8);
  return machine == 3 /* EM_386 */ || machine == 62 /* EM_X86_64 */;
}

bool XzCompressBuffer(const std::string& data, const std::string& path,
                      uint64_t* compressedSize) {
  bool x86 = IsX86Elf(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  Source source{&data, nullptr, path.c_str()};
  return Encode(source, data.size(), x86, path, compressedSize);
}

bool XzCompressFile(const std::string& sourcePath, const std::string& path,
                    uint64_t* compressedSize) {
  UniqueFile in(fopen(sourcePath.c_str(), "rb"));
  struct stat st;
  if (!in || fstat(fileno(in.get()), &st) != 0) {
    fprintf(stderr, "mkupdate: cannot read %s: %s\n", sourcePath.c_str(), strerror(errno));
    return false;
  }
  unsigned char head[20];
  size_t got = fread(head, 1, sizeof(head), in.get());
  // Without the rewind the encoder would miss the bytes just read.
  if (ferror(in.get()) || fseek(in.get(), 0, SEEK_SET) != 0) {
    fprintf(stderr, "mkupdate: cannot read %s: %s\n", sourcePath.c_str(), strerror(errno));
    return false;
  }
  Source source{nullptr, in.get(), sourcePath.c_str()};
  return Encode(source, static_cast<uint64_t>(st.st_size), IsX86Elf(head, got), path,
                compressedSize);
}
