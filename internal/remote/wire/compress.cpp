#include "internal/remote/wire/compress.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/platform/file.h"
#include "internal/remote/wire/records.h"
#include "internal/securewire/errors.h"
#include "internal/targz/gzip.h"

namespace torvelin::remote::wire {

namespace {

// The largest window a frame may ask for: 2^28 bytes, so that the window stays within the
// decoder's memory bound.
constexpr int kZstdWindowLogMax = 28;
// Inflated bytes taken from a decoder at a time.
constexpr size_t kInflateChunk = 256 * 1024;

base::Result<std::string> ResourceLimit() {
  return std::unexpected(securewire::ErrResourceLimitExceeded);
}

// The size a gzip stream says it inflates to (its last member's trailer), never more than cap: a
// hint for the output buffer, whose pages are touched only as they fill.
size_t GzipSizeHint(std::string_view data, size_t cap) {
  if (data.size() < 18) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data() + data.size() - 4);
  const uint32_t isize = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  return std::min<size_t>(isize, cap);
}

// A gzip stream inflated to at most want bytes; a failure of its header, and one after it, are
// turned into the caller's errors.
base::Result<std::string> InflateGzipUpTo(std::string_view data, size_t want,
                                          const std::function<base::Error(base::Error)>& header,
                                          const std::function<base::Error(base::Error)>& read) {
  platform::StringReader src(data);
  targz::GzipReader gz(src);
  if (base::Error err = gz.Start()) return std::unexpected(header(err));
  std::string out;
  out.reserve(GzipSizeHint(data, want));
  std::array<char, kInflateChunk> buf;
  while (out.size() < want) {
    auto n = gz.Read(std::span<char>(buf.data(), std::min(buf.size(), want - out.size())));
    if (!n) return std::unexpected(read(n.error()));
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

struct ZstdCCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// body in one Zstandard frame, or nothing when the encoder fails or the frame would not be
// strictly shorter. The output starts at half the body's length.
std::optional<std::string> CompressZstd(const std::string& body, int level) {
  std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 0)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), body.size()))) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(body.size() / 2);
  std::array<char, kInflateChunk> buf;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  while (true) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    const size_t remaining = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return std::nullopt;
    out.append(buf.data(), ob.pos);
    if (out.size() >= body.size()) return std::nullopt;
    if (remaining == 0) return out;
  }
}

}  // namespace

CompressedBody MaybeCompressBody(std::string body, int level) {
  if (body.size() <= kCompressionThreshold) return {std::move(body), false};
  platform::StringWriter sink;
  targz::GzipWriter gz(sink, level);
  if (gz.Start() || gz.Write(body) || gz.Finish() || sink.Str().size() >= body.size()) {
    return {std::move(body), false};
  }
  return {sink.Str(), true};
}

EncodedBody MaybeCompressBodyV3(std::string body, std::string_view format, int level) {
  if (body.size() <= kCompressionThreshold ||
      (format != kBodyEncodingGzip && format != kBodyEncodingZstd)) {
    return {std::move(body), kBodyEncodingRaw};
  }
  if (format == kBodyEncodingGzip) {
    CompressedBody c = MaybeCompressBody(std::move(body), level);
    return {std::move(c.Bytes), c.Compressed ? kBodyEncodingGzip : kBodyEncodingRaw};
  }
  std::optional<std::string> z = CompressZstd(body, level);
  if (!z) return {std::move(body), kBodyEncodingRaw};
  return {std::move(*z), kBodyEncodingZstd};
}

base::Result<std::string> InflateGzip(std::string_view data) {
  // One byte past the bound tells a body of exactly 256 MiB from a longer one.
  auto out = InflateGzipUpTo(
      data, kMaxInflatedBodyBytes + 1, [](base::Error e) { return e; },
      [](base::Error) { return securewire::ErrResourceLimitExceeded; });
  if (out && out->size() > kMaxInflatedBodyBytes) return ResourceLimit();
  return out;
}

base::Result<std::string> InflateLegacyGzip(std::string_view data) {
  return InflateGzipUpTo(
      data, kMaxInflatedBodyBytes,
      [](base::Error e) { return base::Errorf("syncd: open compressed envelope: {}", base::W(e)); },
      [](base::Error e) {
        return base::Errorf("syncd: decompress envelope body: {}", base::W(e));
      });
}

base::Result<std::string> InflateZstd(std::string_view data) {
  std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
    return ResourceLimit();
  }
  std::string out;
  // A first frame that declares its size is taken at its word for the output buffer, and refused
  // at once when that size is over the bound.
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > kMaxInflatedBodyBytes) return ResourceLimit();
    out.reserve(static_cast<size_t>(declared));
  }
  std::array<char, kInflateChunk> buf;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t pending = 0;  // non-zero while a frame is not complete
  while (true) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    pending = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(pending)) return ResourceLimit();
    if (ob.pos > kMaxInflatedBodyBytes - out.size()) return ResourceLimit();
    out.append(buf.data(), ob.pos);
    // Done once every input byte is in and the last frame is complete, or nothing more comes out
    // (the decoder may still give output after it has taken the last input byte).
    if (in.pos == in.size && (pending == 0 || ob.pos == 0)) break;
  }
  if (pending != 0) return ResourceLimit();  // the stream ended inside a frame
  return out;
}

base::Result<std::string> DecompressBodyV3(std::string_view body, std::string_view encoding) {
  if (encoding == kBodyEncodingRaw) return std::string(body);
  if (encoding == kBodyEncodingGzip) return InflateGzip(body);
  if (encoding == kBodyEncodingZstd) return InflateZstd(body);
  return std::unexpected(securewire::ErrMetadataMismatch);
}

}  // namespace torvelin::remote::wire
