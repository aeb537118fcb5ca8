/*
 * Checks the body compressors and inflaters at their limits: the size threshold, the rule that a
 * result must be shorter, the bound on inflated size, and broken input. The helpers produce
 * incompressible bytes and long runs of zeros, which pack into small streams that inflate to very
 * large bodies. Most checks go through the version 3 functions, which pick gzip or Zstandard by
 * name; the legacy inflater is checked beside them because it cuts a long body where the others
 * refuse it.
 */
#include "internal/remote/wire/compress.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "internal/base/hash.h"
#include "internal/platform/file.h"
#include "internal/remote/wire/records.h"
#include "internal/securewire/errors.h"
#include "internal/targz/gzip.h"

namespace torvelin::remote::wire {
namespace {

using securewire::ErrMetadataMismatch;
using securewire::ErrResourceLimitExceeded;

// Random bytes do not shrink under either format, so a body of them has to come back raw.
std::string Random(size_t n) {
  auto b = base::RandomBytes(n);
  return std::string(b->begin(), b->end());
}

// n zero bytes in gzip or Zstandard, made a mebibyte at a time (the plain form is never held).
std::string GzipZeros(size_t n) {
  platform::StringWriter sink;
  targz::GzipWriter gz(sink, 1);
  EXPECT_FALSE(gz.Start());
  const std::string chunk(1 << 20, '\0');
  // The last write is cut to what is left: 100,000 bytes go in one short write, and 256 MiB plus
  // one byte in 256 full writes and one of a single byte.
  for (size_t done = 0; done < n; done += chunk.size()) {
    EXPECT_FALSE(gz.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), n - done))));
  }
  EXPECT_FALSE(gz.Finish());
  return sink.Str();
}

// With declare_size the frame header carries the body's length, which InflateZstd checks before it
// decodes. Without it, a body fed over several calls gives a frame of unknown size, and the bound
// is applied to the output as it grows.
std::string ZstdZeros(size_t n, bool declare_size = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (declare_size) {
    EXPECT_EQ(ZSTD_CCtx_setPledgedSrcSize(c, n), 0u);
  }
  const std::string chunk(1 << 20, '\0');
  std::string out(ZSTD_CStreamOutSize(), '\0'), frame;
  // The second condition lets the loop run once for n of 0, so that an empty frame is still
  // written; the break at the bottom then ends it, as done stays 0.
  for (size_t done = 0; done < n || done == 0;) {
    const size_t take = std::min(chunk.size(), n - done);
    done += take;
    ZSTD_inBuffer in{chunk.data(), take, 0};
    const ZSTD_EndDirective end = done == n ? ZSTD_e_end : ZSTD_e_continue;
    size_t left;
    // A chunk in the middle is finished once its input is taken. The last one must repeat until
    // the encoder reports nothing left to flush, or the frame would lack its end.
    do {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      left = ZSTD_compressStream2(c, &ob, &in, end);
      EXPECT_FALSE(ZSTD_isError(left));
      frame.append(out.data(), ob.pos);
    } while (end == ZSTD_e_end ? left != 0 : in.pos < in.size);
    if (n == 0) break;
  }
  ZSTD_freeCCtx(c);
  return frame;
}

TEST(Compress, OnlyBodiesOverTheThresholdThatShrinkAreCompressed) {
  // Exactly the threshold, which still counts as short; one more byte makes the body eligible.
  const std::string text(kCompressionThreshold, 'a');
  struct Case {
    const char* Name;
    std::string Body;
    std::string_view Format;
    std::string_view Want;
  } cases[] = {
      {"gzip, at the threshold", text, kBodyEncodingGzip, kBodyEncodingRaw},
      {"gzip, one byte over", text + "a", kBodyEncodingGzip, kBodyEncodingGzip},
      {"gzip, incompressible", Random(kCompressionThreshold + 1), kBodyEncodingGzip,
       kBodyEncodingRaw},
      {"zstd, at the threshold", text, kBodyEncodingZstd, kBodyEncodingRaw},
      {"zstd, one byte over", text + "a", kBodyEncodingZstd, kBodyEncodingZstd},
      {"zstd, incompressible", Random(kCompressionThreshold + 1), kBodyEncodingZstd,
       kBodyEncodingRaw},
      {"another format", text + "a", "lz4", kBodyEncodingRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const EncodedBody got = MaybeCompressBodyV3(c.Body, c.Format, c.Format == "zstd" ? 3 : 6);
    EXPECT_EQ(got.Encoding, c.Want);
    if (c.Want == kBodyEncodingRaw) {
      EXPECT_EQ(got.Bytes, c.Body);
    } else {
      EXPECT_LT(got.Bytes.size(), c.Body.size());
      EXPECT_EQ(DecompressBodyV3(got.Bytes, got.Encoding).value(), c.Body);
    }
    // The older gzip function must make the same choice as the version 3 one.
    if (c.Format == kBodyEncodingGzip) {
      const CompressedBody v2 = MaybeCompressBody(c.Body, 6);
      EXPECT_EQ(v2.Compressed, c.Want == kBodyEncodingGzip);
    }
  }
  // An unknown name is an error when inflating, whereas the compressor falls back to raw.
  EXPECT_EQ(DecompressBodyV3("x", "lz4").error(), ErrMetadataMismatch);
}

// Bodies of exactly the bound open; one more byte is refused, by both inflaters.
TEST(Compress, InflatingStopsOneBytePastTheBound) {
  for (const bool zstd : {false, true}) {
    for (const size_t n : {kMaxInflatedBodyBytes, kMaxInflatedBodyBytes + 1}) {
      SCOPED_TRACE(std::string(zstd ? "zstd " : "gzip ") + std::to_string(n));
      // Only the packed form is built here; the inflated body exists once the inflater makes it.
      const std::string packed = zstd ? ZstdZeros(n) : GzipZeros(n);
      auto got = DecompressBodyV3(packed, zstd ? kBodyEncodingZstd : kBodyEncodingGzip);
      if (n == kMaxInflatedBodyBytes) {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(got->size(), n);
      } else {
        EXPECT_EQ(got.error(), ErrResourceLimitExceeded);
      }
    }
  }
  // A frame that does not say its size is bounded as it inflates.
  EXPECT_EQ(InflateZstd(ZstdZeros(kMaxInflatedBodyBytes + 1, false)).error(),
            ErrResourceLimitExceeded);
  // The legacy rule cuts instead.
  auto cut = InflateLegacyGzip(GzipZeros(kMaxInflatedBodyBytes + 1));
  // The legacy loop stops when the output reaches the bound, so the extra byte is dropped and no
  // error is given.
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_EQ(cut->size(), kMaxInflatedBodyBytes);
}

TEST(Compress, BrokenStreams) {
  const std::string gz = GzipZeros(100000);
  std::string gz_damaged = gz;
  // The gzip trailer is eight bytes, the CRC first and then the length. The header and the data
  // stay intact, so the failure comes after the header.
  gz_damaged[gz.size() - 8] ^= 0x55;  // its CRC
  const std::string z = ZstdZeros(100000);
  std::string z_damaged = z;
  z_damaged[z.size() / 2] ^= 0x55;
  // Frame headers: magic, descriptor, window descriptor or content size; then one last raw block
  // of three bytes. A window of 2^28 bytes is the most the decoder's memory bound allows.
  const auto framed = [](char window) {
    // The lengths are given because the text holds zero bytes, at which a plain C string would
    // end. The literal is split before "abc" because those letters are hexadecimal digits and
    // would otherwise be read as part of the escape.
    return std::string("\x28\xb5\x2f\xfd\x00", 5) + window +
           std::string(
               "\x19\x00\x00"
               "abc",
               6);
  };
  const std::string huge_window = framed('\x98');  // a window of 2^29 bytes
  // The same frame at the largest allowed window opens, so the refusal of huge_window is due to
  // its window alone.
  EXPECT_EQ(DecompressBodyV3(framed('\x90'), kBodyEncodingZstd).value(), "abc");
  const std::string huge_size("\x28\xb5\x2f\xfd\xe0\x00\x00\x00\x00\x00\x01\x00\x00", 13);
  // For gzip the message shows where it failed: a bad header keeps the reader's own error, and a
  // later failure becomes the resource limit. Zstandard failures all give the resource limit.
  struct Case {
    const char* Name;
    std::string Data;
    std::string_view Encoding;
    const char* Want;
  } cases[] = {
      {"gzip: empty", "", kBodyEncodingGzip, "EOF"},
      {"gzip: not gzip", "hello", kBodyEncodingGzip, "gzip: invalid header"},
      {"gzip: damaged", gz_damaged, kBodyEncodingGzip, "security: resource limit exceeded"},
      {"gzip: cut short", gz.substr(0, gz.size() - 9), kBodyEncodingGzip,
       "security: resource limit exceeded"},
      {"zstd: not zstd", "hello", kBodyEncodingZstd, "security: resource limit exceeded"},
      {"zstd: damaged", z_damaged, kBodyEncodingZstd, "security: resource limit exceeded"},
      {"zstd: cut short", z.substr(0, z.size() - 3), kBodyEncodingZstd,
       "security: resource limit exceeded"},
      {"zstd: a window over the bound", huge_window, kBodyEncodingZstd,
       "security: resource limit exceeded"},
      {"zstd: a declared size over the bound", huge_size, kBodyEncodingZstd,
       "security: resource limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecompressBodyV3(c.Data, c.Encoding);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Want);
  }
  EXPECT_EQ(InflateLegacyGzip("hello").error().Message(),
            "syncd: open compressed envelope: gzip: invalid header");
  // Finding the prefix at position 0 means the message starts with it; the reader's exact wording
  // after "gzip: " is left open.
  EXPECT_EQ(InflateLegacyGzip(gz_damaged)
                .error()
                .Message()
                .rfind("syncd: decompress envelope body: gzip: ", 0),
            0u);
}

}  // namespace
}  // namespace torvelin::remote::wire
