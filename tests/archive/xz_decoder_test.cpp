/*
 * Checks the XZ decoder against streams made by liblzma: which checks, filters and dictionary
 * sizes it takes, where it stops, and how it reports damage. Encoder helpers produce a stream,
 * some tests then patch bytes and recompute the CRC over them so that only the intended field is
 * wrong, and Decode runs the result through a new decoder in pieces. The returned Decoded holds
 * the last status, the output so far and the input taken, which the tests compare with the source
 * data. The last test calls the decoder directly, because Decode stops at the first error or end.
 */
#include "archive/xz_decoder.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "test_support.h"

using testing_support::RandomBytes;
using testing_support::XzCompress;

namespace {

constexpr uint32_t kLimit = 64u << 20;
constexpr uint32_t kSmallDict = 64u << 10;  // keeps the many decoders of a test cheap

std::string Xz(const std::string& data, lzma_check check = LZMA_CHECK_CRC64,
               lzma_vli bcj = LZMA_VLI_UNKNOWN) {
  return XzCompress(data, check, bcj, 1, kSmallDict);
}

// Mostly compressible bytes with some noise, so LZMA2 writes both kinds of chunks.
std::string Sample(size_t size) {
  std::string text;
  while (text.size() < size) text += "mov eax, [ebx+4]; call 0x401000; " + RandomBytes(7, text.size());
  text.resize(size);
  return text;
}

// out and consumed are filled in after a failure too, so a test can see how far the decoder got
// before it refused the stream.
struct Decoded {
  int result;
  bool ended;       // the decoder verified the footer
  std::string out;
  size_t consumed;  // input bytes the decoder took
};

// The stream was decoded to its end without a failure.
bool Ended(const Decoded& d) { return d.result == UE_OK && d.ended; }

// Runs a decoder over `stream` the way an extraction does: input handed over in pieces of
// `inChunk` bytes once the previous piece is used up, output drained whenever full.
Decoded Decode(const std::string& stream, size_t inChunk = 4096, size_t outChunk = 4096,
               uint32_t limit = kLimit) {
  XzDecoder* decoder = xz_decoder_create(limit);
  EXPECT_NE(nullptr, decoder);
  std::vector<uint8_t> out(outChunk);
  // Both input positions start at 0, which counts as a used-up piece and makes the first pass of
  // the loop load the first one.
  XzBuffer b = {reinterpret_cast<const uint8_t*>(stream.data()), 0, 0, out.data(), 0, outChunk};
  Decoded d = {UE_OK, false, "", 0};
  size_t fed = 0;
  // Bounded: a decoder that neither progresses nor fails would otherwise spin forever.
  for (size_t calls = 0; calls < 4 * stream.size() + 100000; ++calls) {
    // Once the whole stream has been fed, the decoder is still run, now with empty input. That is
    // how a cut stream shows itself: the decoder has to answer UE_XZ_TRUNCATED instead of waiting
    // for more.
    if (b.in_pos == b.in_size && fed < stream.size()) {
      size_t take = std::min(inChunk, stream.size() - fed);
      b.in = reinterpret_cast<const uint8_t*>(stream.data()) + fed;
      b.in_pos = 0;
      b.in_size = take;
      fed += take;
    }
    d.result = xz_decoder_run(decoder, &b, &d.ended);
    // Output is collected before the status is looked at, so bytes written by a call that fails
    // are kept as well.
    d.out.append(reinterpret_cast<char*>(out.data()), b.out_pos);
    b.out_pos = 0;
    if (d.result != UE_OK || d.ended) break;
  }
  // Input handed over but not read is taken off again. If 100 bytes were fed in one piece and the
  // decoder stopped at in_pos 92, consumed is 100 - (100 - 92) = 92.
  d.consumed = fed - (b.in_size - b.in_pos);
  xz_decoder_destroy(decoder);
  return d;
}

std::string Encode(const std::string& data, lzma_check check, std::vector<lzma_filter> chain) {
  // liblzma finds the end of a filter chain by this entry. The chain is taken by value, so the
  // caller's list stays without it.
  chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
  std::string out(lzma_stream_buffer_bound(data.size()) + 1024, '\0');
  size_t pos = 0;
  lzma_ret ret = lzma_stream_buffer_encode(
      chain.data(), check, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
      reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  EXPECT_EQ(LZMA_OK, ret);
  out.resize(pos);
  return out;
}

// One stream holding `data` in several blocks, one per `blockSize` bytes, whose headers carry
// no sizes (the streaming encoder's form).
std::string EncodeBlocks(const std::string& data, size_t blockSize, lzma_vli bcj) {
  lzma_options_lzma lzma2;
  lzma_lzma_preset(&lzma2, 1);
  // Set after the preset, which fills in every option including a dictionary size of its own.
  lzma2.dict_size = kSmallDict;
  lzma_filter chain[3] = {{LZMA_VLI_UNKNOWN, nullptr}};
  int n = 0;
  if (bcj != LZMA_VLI_UNKNOWN) chain[n++] = {bcj, nullptr};
  chain[n++] = {LZMA_FILTER_LZMA2, &lzma2};
  chain[n] = {LZMA_VLI_UNKNOWN, nullptr};
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(LZMA_OK, lzma_stream_encoder(&strm, chain, LZMA_CHECK_CRC32));
  std::string out(lzma_stream_buffer_bound(data.size()) + 4096, '\0');
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  // The full flush closes a block, and LZMA_FINISH closes the last one and writes the index and
  // footer. For 5000 bytes in blocks of 2000, the passes take 2000, 2000 and 1000, the third being
  // last because 4000 + 2000 >= 5000. With <= in the condition, empty data still gets one pass and
  // so a complete stream.
  for (size_t pos = 0; pos <= data.size(); pos += blockSize) {
    bool last = pos + blockSize >= data.size();
    strm.next_in = reinterpret_cast<const uint8_t*>(data.data()) + pos;
    strm.avail_in = std::min(blockSize, data.size() - pos);
    lzma_ret ret;
    do ret = lzma_code(&strm, last ? LZMA_FINISH : LZMA_FULL_FLUSH);
    while (ret == LZMA_OK);
    EXPECT_EQ(LZMA_STREAM_END, ret);  // a finished flush ends like the stream does
    if (last) break;
  }
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  return out;
}

// One stream holding `data` in blocks of `blockSize` bytes made on two threads, whose headers
// carry the block's sizes (the multi-threaded encoder's form).
std::string EncodeOnThreads(const std::string& data, size_t blockSize, lzma_check check,
                            lzma_vli bcj) {
  lzma_options_lzma lzma2;
  lzma_lzma_preset(&lzma2, 1);
  lzma2.dict_size = kSmallDict;
  lzma_filter chain[3];
  int n = 0;
  if (bcj != LZMA_VLI_UNKNOWN) chain[n++] = {bcj, nullptr};
  chain[n++] = {LZMA_FILTER_LZMA2, &lzma2};
  chain[n] = {LZMA_VLI_UNKNOWN, nullptr};
  // Zeroed because liblzma expects unused fields to be 0; a timeout of 0 lets lzma_code block for
  // as long as it needs.
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = blockSize;
  mt.filters = chain;
  mt.check = check;
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(LZMA_OK, lzma_stream_encoder_mt(&strm, &mt));
  std::string out(lzma_stream_buffer_bound(data.size()) + 4096, '\0');
  // All input is given at once and the encoder does the cutting: 70000 bytes in blocks of 16384
  // make four full blocks and one of 4464.
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  lzma_ret ret;
  do ret = lzma_code(&strm, LZMA_FINISH);
  while (ret == LZMA_OK);
  EXPECT_EQ(LZMA_STREAM_END, ret);
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  return out;
}

// Returns the position after a variable-length integer, in which a set high bit means that another
// byte follows. The value 300 is stored as 0xAC 0x02, so from position 14 the result is 16. The
// caller must start on an integer that ends within the string.
size_t SkipVli(const std::string& s, size_t pos) {
  while (static_cast<uint8_t>(s[pos]) & 0x80) ++pos;
  return pos + 1;
}

// Writes the low byte first, the order XZ uses for its CRC fields, and leaves the length of the
// string alone.
void PutLe32(std::string* s, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[pos + i] = static_cast<char>(v >> (8 * i));
}

// Rewrites the LZMA2 dictionary byte in one block header (the first, or the one `block` places
// further, found through the sizes the headers carry) of a single-filter stream with a
// CRC-32 check, and reseals the header's CRC, leaving the compressed data as it was.
std::string WithDictProp(std::string stream, uint8_t prop, int block = 0) {
  size_t start = LZMA_STREAM_HEADER_SIZE;
  for (;;) {
    const size_t size = lzma_block_header_size_decode(static_cast<uint8_t>(stream[start]));
    // The low two bits hold the number of filters minus one; 0x40 and 0x80 tell whether the
    // compressed and uncompressed sizes are present, in that order.
    const uint8_t flags = static_cast<uint8_t>(stream[start + 1]);
    EXPECT_EQ(0, flags & 3) << "expects a single filter";
    size_t pos = start + 2;
    if (block > 0) {
      EXPECT_TRUE(flags & 0x40) << "expects the compressed size in the header";
      lzma_vli compressed = 0;
      size_t in = pos;
      EXPECT_EQ(LZMA_OK, lzma_vli_decode(&compressed, nullptr,
                                         reinterpret_cast<const uint8_t*>(stream.data()), &in,
                                         stream.size()));
      // Steps over the header, the data padded to a multiple of four and the 4-byte CRC-32 check.
      // With 13 compressed bytes the padded size is (13 + 3) & ~3 = 16. A larger check would make
      // this land in the wrong place.
      start += size + ((compressed + 3) & ~lzma_vli{3}) + 4;
      --block;
      continue;
    }
    if (flags & 0x40) pos = SkipVli(stream, pos);
    if (flags & 0x80) pos = SkipVli(stream, pos);
    EXPECT_EQ(LZMA_FILTER_LZMA2, static_cast<uint8_t>(stream[pos]));
    EXPECT_EQ(1, stream[pos + 1]);
    // The format encodes the size as (2 | (prop & 1)) << (prop / 2 + 11): 28 gives 2 << 25, or 64
    // MiB, and 29 gives 3 << 25, or 96 MiB. The value 40 means 4 GiB - 1, and anything above it is
    // invalid.
    stream[pos + 2] = static_cast<char>(prop);
    // The last four bytes of a block header are the CRC of all bytes before them. Without the new
    // value, the decoder would report damage and not judge the dictionary size.
    PutLe32(&stream, start + size - 4,
            lzma_crc32(reinterpret_cast<const uint8_t*>(stream.data()) + start, size - 4, 0));
    return stream;
  }
}

// make turns the shared sample into the stream under test. Any expected value other than UE_OK
// also means no end and no output.
struct AcceptCase {
  const char* name;
  std::function<std::string(const std::string&)> make;
  int expected;
};

TEST(XzDecoder, AcceptsOnlyTheSupportedChecksFiltersAndDictionaries) {
  const std::string data = Sample(70000);
  // The lambdas below capture these option structs by reference and run later, in the loop, so the
  // structs must live as long as kCases is used.
  lzma_options_lzma lzma2;
  lzma_lzma_preset(&lzma2, 1);
  lzma2.dict_size = kSmallDict;
  lzma_options_delta delta = {};
  delta.type = LZMA_DELTA_TYPE_BYTE;
  delta.dist = 4;
  lzma_options_bcj shifted = {};
  // A non-zero offset is written into the filter's properties in the block header, while the null
  // options of the other x86 cases leave those properties empty.
  shifted.start_offset = 16;
  const AcceptCase kCases[] = {
      {"check none", [](const std::string& d) { return Xz(d, LZMA_CHECK_NONE); },
       UE_OK},
      {"check crc32", [](const std::string& d) { return Xz(d, LZMA_CHECK_CRC32); },
       UE_OK},
      {"check crc64", [](const std::string& d) { return Xz(d, LZMA_CHECK_CRC64); },
       UE_OK},
      {"check sha256", [](const std::string& d) { return Xz(d, LZMA_CHECK_SHA256); },
       UE_XZ_OPTIONS},
      {"x86 + lzma2",
       [](const std::string& d) { return Xz(d, LZMA_CHECK_CRC64, LZMA_FILTER_X86); },
       UE_OK},
      {"arm + lzma2",
       [](const std::string& d) { return Xz(d, LZMA_CHECK_CRC64, LZMA_FILTER_ARM); },
       UE_XZ_OPTIONS},
      {"armthumb + lzma2",
       [](const std::string& d) {
         return Xz(d, LZMA_CHECK_CRC64, LZMA_FILTER_ARMTHUMB);
       },
       UE_XZ_OPTIONS},
      {"delta + lzma2",
       [&](const std::string& d) {
         return Encode(d, LZMA_CHECK_CRC64, {{LZMA_FILTER_DELTA, &delta}, {LZMA_FILTER_LZMA2, &lzma2}});
       },
       UE_XZ_OPTIONS},
      {"x86 + x86 + lzma2",
       [&](const std::string& d) {
         return Encode(d, LZMA_CHECK_CRC64,
                       {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_X86, nullptr},
                        {LZMA_FILTER_LZMA2, &lzma2}});
       },
       UE_XZ_OPTIONS},
      {"x86 with a start offset + lzma2",
       [&](const std::string& d) {
         return Encode(d, LZMA_CHECK_CRC64, {{LZMA_FILTER_X86, &shifted}, {LZMA_FILTER_LZMA2, &lzma2}});
       },
       UE_XZ_OPTIONS},
      {"several blocks, x86", [](const std::string& d) { return EncodeBlocks(d, 20000, LZMA_FILTER_X86); },
       UE_OK},
      // The multi-threaded encoder's blocks state their sizes; every block header is checked.
      {"blocks made on threads",
       [](const std::string& d) { return EncodeOnThreads(d, 16384, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN); },
       UE_OK},
      {"blocks made on threads, x86",
       [](const std::string& d) { return EncodeOnThreads(d, 16384, LZMA_CHECK_CRC64, LZMA_FILTER_X86); },
       UE_OK},
      {"blocks made on threads, check sha256",
       [](const std::string& d) { return EncodeOnThreads(d, 16384, LZMA_CHECK_SHA256, LZMA_VLI_UNKNOWN); },
       UE_XZ_OPTIONS},
      {"blocks made on threads, arm",
       [](const std::string& d) { return EncodeOnThreads(d, 16384, LZMA_CHECK_CRC64, LZMA_FILTER_ARM); },
       UE_XZ_OPTIONS},

      // 64 MiB is exactly the limit; the next sizes a header can state are refused.
      {"dictionary 64 MiB",
       [](const std::string& d) { return XzCompress(d, LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, 0, kLimit); },
       UE_OK},
      {"dictionary 64 MiB + 1 (stated as 96 MiB)",
       [](const std::string& d) { return WithDictProp(Xz(d, LZMA_CHECK_CRC32), 29); },
       UE_XZ_DICT_LIMIT},
      {"dictionary 4 GiB - 1",
       [](const std::string& d) { return WithDictProp(Xz(d, LZMA_CHECK_CRC32), 40); },
       UE_XZ_DICT_LIMIT},
      {"dictionary byte out of range",
       [](const std::string& d) { return WithDictProp(Xz(d, LZMA_CHECK_CRC32), 41); },
       UE_XZ_OPTIONS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.make(data));
    EXPECT_EQ(c.expected, d.result);
    EXPECT_EQ(c.expected == UE_OK, d.ended);
    // A refused stream must yield nothing at all, as the refusal belongs to the header, before any
    // data. Comparing inside EXPECT_TRUE keeps a failure from printing 70000 bytes.
    EXPECT_TRUE(d.out == (c.expected == UE_OK ? data : std::string()));
  }

  // A dictionary over the limit in a later block is refused there, after the blocks before it.
  const std::string lateDict =
      WithDictProp(EncodeOnThreads(data, 16384, LZMA_CHECK_CRC32, LZMA_VLI_UNKNOWN), 29, 2);
  // Block 2 is the third one, so the two blocks before it, 32768 bytes, must still come out.
  Decoded d = Decode(lateDict);
  EXPECT_EQ(UE_XZ_DICT_LIMIT, d.result);
  EXPECT_TRUE(d.out == data.substr(0, 2 * 16384));
}

TEST(XzDecoder, DictionaryAtTheLimitStillDecodesWithALowerLimitRefused) {
  // The same stream against a limit one byte below what it states.
  std::string stream = XzCompress("abc", LZMA_CHECK_CRC64, LZMA_VLI_UNKNOWN, 0, 1u << 20);
  // The limit is inclusive: 1048576 is accepted and 1048575 refused. What counts is the size the
  // header states, although three bytes of data need far less.
  EXPECT_TRUE(Ended(Decode(stream, 4096, 4096, 1u << 20)));
  EXPECT_EQ(UE_XZ_DICT_LIMIT, Decode(stream, 4096, 4096, (1u << 20) - 1).result);
}

TEST(XzDecoder, ResultDoesNotDependOnHowInputAndOutputAreSplit) {
  const std::string data = Sample(30000);
  const std::string stream = EncodeBlocks(data, 7000, LZMA_FILTER_X86);
  // The pairs starve one side or the other: single bytes in, single bytes out, or pieces that line
  // up with neither the blocks nor the four-byte units of the format.
  const size_t kSplits[][2] = {{1, 1}, {1, 65536}, {13, 7}, {65536, 1}, {4, 4096}};
  for (const auto& s : kSplits) {
    SCOPED_TRACE(std::to_string(s[0]) + " in / " + std::to_string(s[1]) + " out");
    Decoded d = Decode(stream, s[0], s[1]);
    EXPECT_TRUE(Ended(d));
    EXPECT_TRUE(d.out == data);
    EXPECT_EQ(stream.size(), d.consumed);
  }
}

TEST(XzDecoder, EmptyStreamEndsWithNoOutput) {
  Decoded d = Decode(Xz(""));
  EXPECT_TRUE(Ended(d));
  EXPECT_EQ("", d.out);
}

TEST(XzDecoder, StopsAtTheFirstStreamsFooter) {
  const std::string first = Xz("first stream");
  const std::string kTails[] = {
      std::string(8, '\0'),                  // stream padding
      Xz("second stream"),           // a concatenated stream
      "garbage that is no XZ at all",
  };
  for (const auto& tail : kTails) {
    // The input piece is larger than the stream and its tail together, so both arrive in one
    // buffer and the decoder itself must leave the tail unread.
    Decoded d = Decode(first + tail, 1 << 16);
    EXPECT_TRUE(Ended(d));
    EXPECT_EQ("first stream", d.out);
    EXPECT_EQ(first.size(), d.consumed);
  }
}

TEST(XzDecoder, EveryTruncationIsABufferErrorNeverAnEnd) {
  // Cuts land in the stream header, the block header, the data, the check, the index and the
  // footer; none of them may end the stream or spin.
  const std::string stream = EncodeBlocks(Sample(5000), 2000, LZMA_VLI_UNKNOWN);
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Decoded d = Decode(stream.substr(0, cut), 64, 512);
    // A decoder that kept returning UE_OK without an end would run into the call bound in Decode
    // and fail here.
    EXPECT_EQ(UE_XZ_TRUNCATED, d.result);
  }
}

TEST(XzDecoder, EveryFlippedByteIsDetected) {
  // Headers, data, index and footer are all covered by a CRC or by the check.
  const std::string stream = EncodeBlocks(Sample(3000), 1500, LZMA_FILTER_X86);
  for (size_t i = 0; i < stream.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = stream;
    bad[i] ^= 0x10;
    // Only success is ruled out, since the kind of error depends on which part the flipped bit
    // falls in.
    EXPECT_NE(UE_OK, Decode(bad).result);
  }
}

TEST(XzDecoder, CorruptStructuresGiveTheirErrors) {
  const std::string good = Xz(Sample(4000));
  // Stream header and footer have the same size, 12 bytes. The footer starts with its CRC,
  // followed by the backward size at 4, the stream flags at 8 and the closing magic at 10.
  const size_t footer = good.size() - LZMA_STREAM_HEADER_SIZE;
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    int expected;
  };
  // In the junk case, a size byte of 0xff states a block header of (255 + 1) * 4 = 1024 bytes. The
  // 1100 bytes of junk fill it completely, so the answer must be a data error and not a
  // truncation.
  const Case kCases[] = {
      {"not an xz stream", [](std::string* s) { (*s)[0] = 'X'; }, UE_XZ_FORMAT},
      {"stream header crc", [](std::string* s) { (*s)[8] ^= 1; }, UE_XZ_DATA},
      {"reserved stream flags",
       [](std::string* s) {
         (*s)[6] = 0x01;  // a bit that no decoder knows
         // The header CRC at byte 8 covers just the two flag bytes at 6, and it is checked for
         // real in the case above. Resealing it leaves the unknown flag as the only thing to
         // object to.
         PutLe32(s, 8, lzma_crc32(reinterpret_cast<const uint8_t*>(s->data()) + 6, 2, 0));
       },
       UE_XZ_OPTIONS},
      {"largest block header, all junk",
       [](std::string* s) { s->replace(12, 1, std::string(1, '\xff') + std::string(1100, '\x5a')); },
       UE_XZ_DATA},
      {"index record altered", [&](std::string* s) { (*s)[footer - 6] ^= 1; }, UE_XZ_DATA},
      {"footer backward size altered, crc resealed",
       [&](std::string* s) {
         (*s)[footer + 4] ^= 1;
         PutLe32(s, footer, lzma_crc32(reinterpret_cast<const uint8_t*>(s->data()) + footer + 4, 6, 0));
       },
       UE_XZ_DATA},
      {"footer check type differs from header, crc resealed",
       [&](std::string* s) {
         (*s)[footer + 9] = LZMA_CHECK_CRC32;
         // This CRC covers the six bytes of backward size and flags, so the footer is valid by
         // itself and only a comparison with the stream header shows the difference.
         PutLe32(s, footer, lzma_crc32(reinterpret_cast<const uint8_t*>(s->data()) + footer + 4, 6, 0));
       },
       UE_XZ_DATA},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(&bad);
    EXPECT_EQ(c.expected, Decode(bad).result);
  }
}

TEST(XzDecoder, AnErrorIsStickyAndCallsAfterTheEndDoNothing) {
  const std::string stream = Xz("payload");
  std::vector<uint8_t> out(64);
  XzDecoder* decoder = xz_decoder_create(kLimit);
  ASSERT_NE(nullptr, decoder);
  XzBuffer b = {reinterpret_cast<const uint8_t*>(stream.data()), 0, stream.size(), out.data(), 0,
                out.size()};
  bool ended = false;
  EXPECT_EQ(UE_OK, xz_decoder_run(decoder, &b, &ended));
  EXPECT_TRUE(ended);
  // Reset so that the second call has to report the end again by itself.
  ended = false;
  EXPECT_EQ(UE_OK, xz_decoder_run(decoder, &b, &ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(7u, b.out_pos);
  xz_decoder_destroy(decoder);

  decoder = xz_decoder_create(kLimit);
  ASSERT_NE(nullptr, decoder);
  std::string bad = stream;
  bad[0] = 'X';
  b = {reinterpret_cast<const uint8_t*>(bad.data()), 0, bad.size(), out.data(), 0, out.size()};
  EXPECT_EQ(UE_XZ_FORMAT, xz_decoder_run(decoder, &b, &ended));
  b.in_pos = 0;
  // b.in points into bad, so this repairs the very bytes the decoder would read again. The error
  // must come from the state it kept, not from the input.
  bad[0] = stream[0];
  EXPECT_EQ(UE_XZ_FORMAT, xz_decoder_run(decoder, &b, &ended));
  // ended was still true from the first half of the test, so the failing calls must have cleared
  // it.
  EXPECT_FALSE(ended);
  xz_decoder_destroy(decoder);
}

}  // namespace
