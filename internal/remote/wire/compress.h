#pragma once
// Body compression of the envelopes. A body is compressed only above 4,096 bytes and kept
// compressed only when that is strictly shorter; receivers inflate at most 256 MiB, reading one
// byte past the bound to tell a body of exactly 256 MiB from a larger one.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::remote::wire {

// gzip levels of the sealed bodies: the default on the live lane, the best on the retained lane.
inline constexpr int kGzipDefaultLevel = 6;
inline constexpr int kGzipBestLevel = 9;
// Zstandard levels of version 3.
inline constexpr int kZstdLiveLevel = 3;
inline constexpr int kZstdRetainedLevel = 9;
// The decoder's memory bound: one byte above the largest inflated body.
inline constexpr size_t kZstdDecoderMemoryLimit = (256u << 20) + 1;

struct CompressedBody {
  std::string Bytes;
  bool Compressed = false;
};

// body gzip-compressed at level when it is longer than 4,096 bytes and the result is strictly
// shorter; otherwise (a compressor failure included) body unchanged.
CompressedBody MaybeCompressBody(std::string body, int level);

struct EncodedBody {
  std::string Bytes;
  std::string_view Encoding;  // "raw", "gzip" or "zstd"
};

// The version 3 compressor: format "gzip" or "zstd" at level, under the same rules; any other
// format, a short body or a result that is not shorter gives "raw".
EncodedBody MaybeCompressBodyV3(std::string body, std::string_view format, int level);

// The inflate rule of the signed envelopes: a gzip stream (one or more members) inflated to at
// most 256 MiB. An error of the stream's header is returned as the reader gave it; a longer body,
// or one that fails to inflate after its header, is "security: resource limit exceeded".
base::Result<std::string> InflateGzip(std::string_view data);

// The inflate rule of the legacy envelope: the body is cut at 256 MiB without an error (and then
// fails as JSON); a bad header is "syncd: open compressed envelope: <cause>", a failure to
// inflate before the cut "syncd: decompress envelope body: <cause>".
base::Result<std::string> InflateLegacyGzip(std::string_view data);

// A Zstandard stream (one or more frames) inflated to at most 256 MiB with one thread and the
// decoder memory bound; every failure, a frame that asks for a larger window or declares a larger
// size included (refused before anything is allocated for it), is "security: resource limit
// exceeded".
base::Result<std::string> InflateZstd(std::string_view data);

// The version 3 inflater: "raw" as it is, "gzip" and "zstd" as above, any other name "security:
// metadata mismatch".
base::Result<std::string> DecompressBodyV3(std::string_view body, std::string_view encoding);

}  // namespace torvelin::remote::wire
