/*
 * Decompresses a gzip stream pulled from another reader in chunks of up to 64 KiB, handing out
 * bytes as they are produced. The input buffer and the zlib state carry over between calls, so
 * input left after the header check or after one member feeds the next inflate call.
 */
#include "internal/tcf/core/compacted_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace torvelin::tcf {

namespace {
constexpr std::size_t kInputBufferBytes = 64 * 1024;
}  // namespace

CompactedReader::CompactedReader(platform::Reader& src) : src_(src), in_(kInputBufferBytes, '\0') {}

CompactedReader::~CompactedReader() {
  if (initialized_) inflateEnd(&zs_);
}

base::Error CompactedReader::Init() {
  std::memset(&zs_, 0, sizeof zs_);
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper, not a zlib one.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return base::NewError("gzip: cannot start");
  initialized_ = true;
  return {};
}

base::Error CompactedReader::Start() {
  TV_TRY_ERR(Init());
  if (inflateGetHeader(&zs_, &head_) != Z_OK) return base::NewError("gzip: cannot start");
  // No output space: inflate consumes only the header.
  char unused = 0;
  std::int64_t consumed = 0;
  while (head_.done == 0) {
    if (zs_.avail_in == 0) {
      TV_TRY_ERR(Fill());
      if (zs_.avail_in == 0) return base::NewError(consumed == 0 ? "EOF" : "unexpected EOF");
    }
    uInt before = zs_.avail_in;
    // inflate refuses a null output pointer even with no space offered, hence the dummy byte.
    zs_.next_out = reinterpret_cast<Bytef*>(&unused);
    zs_.avail_out = 0;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    consumed += before - zs_.avail_in;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return base::NewError("gzip: invalid header");
    if (head_.done == 0 && zs_.avail_in != 0) return base::NewError("gzip: invalid header");
  }
  return {};
}

base::Result<size_t> CompactedReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (!initialized_) TV_TRY(Init());
  for (;;) {
    if (done_) return 0;
    if (zs_.avail_in == 0 && !src_eof_) TV_TRY(Fill());
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    // avail_out is narrower than size_t: uncapped, a 4 GiB buffer would wrap to 0.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    uInt avail_before = zs_.avail_out;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = avail_before - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      // Another member may follow; anything else after the trailer is damage.
      if (zs_.avail_in == 0 && !src_eof_) TV_TRY(Fill());
      if (zs_.avail_in == 0) {
        done_ = true;
      } else if (inflateReset(&zs_) != Z_OK) {
        return std::unexpected(base::NewError("gzip: invalid header"));
      }
    } else if (ret == Z_BUF_ERROR) {
      // Tested only once inflate makes no progress, so output zlib still holds is delivered before
      // the truncation is reported.
      if (zs_.avail_in == 0 && src_eof_) {
        return std::unexpected(base::NewError("unexpected EOF"));
      }
    } else if (ret != Z_OK) {
      return std::unexpected(
          base::Errorf("gzip: {}", zs_.msg != nullptr ? zs_.msg : "corrupt input"));
    }
    // A return of 0 means the end, so a pass that yields nothing, such as one over a header, loops
    // again.
    if (produced > 0) return produced;
  }
}

// Call only with avail_in at 0: the buffer is overwritten from its start, and unread input would
// be lost.
base::Error CompactedReader::Fill() {
  auto n = src_.Read(std::span<char>(in_.data(), in_.size()));
  if (!n) return n.error();
  if (*n == 0) src_eof_ = true;
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(*n);
  return {};
}

}  // namespace torvelin::tcf
