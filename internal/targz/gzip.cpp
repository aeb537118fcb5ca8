#include "internal/targz/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace torvelin::targz {

using base::Error;
using base::Result;

namespace {

// Bytes of compressed input read, and of compressed output produced, at a time.
constexpr size_t kBufferBytes = 256 * 1024;

}  // namespace

// ---- GzipReader ---------------------------------------------------------------------------------

struct GzipReader::State {
  explicit State(platform::Reader& s) : src(s), in(kBufferBytes) {}

  platform::Reader& src;
  std::vector<char> in;
  z_stream zs{};
  bool init = false;
  bool src_eof = false;
  bool done = false;
  Error err;

  Error Fill() {
    // Keep unread input, then top up.
    size_t keep = zs.avail_in;
    if (keep > 0 && zs.next_in != reinterpret_cast<Bytef*>(in.data())) {
      std::memmove(in.data(), zs.next_in, keep);
    }
    TV_ASSIGN_OR_RETURN_ERR(size_t n,
                            src.Read(std::span<char>(in.data() + keep, in.size() - keep)));
    if (n == 0) src_eof = true;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(keep + n);
    return {};
  }

  Result<size_t> Fail(Error e) {
    err = std::move(e);
    return std::unexpected(err);
  }
};

GzipReader::GzipReader(platform::Reader& src) : s_(std::make_unique<State>(src)) {}

GzipReader::~GzipReader() {
  if (s_->init) inflateEnd(&s_->zs);
}

Error GzipReader::Start() {
  State& s = *s_;
  while (s.zs.avail_in < 3 && !s.src_eof) TV_TRY_ERR(s.Fill());
  if (s.zs.avail_in == 0) return base::NewError("EOF");
  const auto* p = s.zs.next_in;
  if (s.zs.avail_in < 3 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
    return base::NewError("gzip: invalid header");
  }
  if (inflateInit2(&s.zs, 15 + 16) != Z_OK) return base::NewError("gzip: zlib init failed");
  s.init = true;
  return {};
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  State& s = *s_;
  if (s.err) return std::unexpected(s.err);
  if (!s.init) return s.Fail(base::NewError("gzip: reader not started"));
  if (s.done || buf.empty()) return 0;
  while (true) {
    if (s.zs.avail_in == 0 && !s.src_eof) {
      if (Error err = s.Fill()) return s.Fail(err);
    }
    s.zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    const uInt avail_before = s.zs.avail_out;
    const uInt in_before = s.zs.avail_in;
    int ret = inflate(&s.zs, Z_NO_FLUSH);
    size_t produced = avail_before - s.zs.avail_out;
    if (ret == Z_STREAM_END) {
      if (s.zs.avail_in == 0 && !s.src_eof) {
        if (Error err = s.Fill()) return s.Fail(err);
      }
      if (s.zs.avail_in == 0 && s.src_eof) {
        s.done = true;
        return produced;
      }
      inflateReset(&s.zs);  // another member follows
      if (produced > 0) return produced;
      continue;
    }
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      if (produced > 0) return produced;
      if (s.zs.avail_in == 0 && s.src_eof) return s.Fail(ErrUnexpectedEOF);
      if (ret == Z_BUF_ERROR && s.zs.avail_in == in_before && s.zs.avail_in != 0) {
        return s.Fail(base::NewError("gzip: no progress"));
      }
      continue;
    }
    std::string_view msg = s.zs.msg != nullptr ? s.zs.msg : "";
    if (msg == "incorrect header check" || msg == "unknown compression method") {
      return s.Fail(base::NewError("gzip: invalid header"));
    }
    if (msg == "incorrect data check" || msg == "incorrect length check") {
      return s.Fail(base::NewError("gzip: invalid checksum"));
    }
    return s.Fail(base::NewError("gzip: " + std::string(msg.empty() ? "invalid data" : msg)));
  }
}

// ---- GzipWriter ---------------------------------------------------------------------------------

struct GzipWriter::State {
  State(platform::Writer& s, int l) : sink(s), level(l) {}

  platform::Writer& sink;
  const int level;
  z_stream zs{};
  bool started = false;
  std::string out;
  Error err;
};

GzipWriter::GzipWriter(platform::Writer& sink, int level)
    : s_(std::make_unique<State>(sink, level)) {}

GzipWriter::~GzipWriter() {
  if (s_->started) deflateEnd(&s_->zs);
}

const Error& GzipWriter::err() const { return s_->err; }

void GzipWriter::Fail(Error err) {
  if (!s_->err) s_->err = std::move(err);
}

Error GzipWriter::Start() {
  State& s = *s_;
  s.zs = z_stream{};
  // 15 + 16: the largest window, with a gzip header and trailer instead of zlib's.
  if (deflateInit2(&s.zs, s.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return s.err = base::NewError("gzip: writer: deflateInit2 failed");
  }
  s.started = true;
  s.out.resize(kBufferBytes);
  return {};
}

Error GzipWriter::Write(std::string_view data) {
  // zlib counts input in 32-bit lengths.
  constexpr size_t kPiece = size_t{1} << 30;
  do {
    TV_TRY_ERR(Pump(data.substr(0, kPiece), false));
    data.remove_prefix(std::min(data.size(), kPiece));
  } while (!data.empty());
  return {};
}

Error GzipWriter::Finish() { return Pump({}, true); }

Error GzipWriter::Pump(std::string_view data, bool finish) {
  State& s = *s_;
  if (s.err) return s.err;
  if (!s.started) return s.err = base::NewError("gzip: writer not started");
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    s.zs.next_out = reinterpret_cast<Bytef*>(s.out.data());
    s.zs.avail_out = static_cast<uInt>(s.out.size());
    int rc = deflate(&s.zs, flush);
    if (rc == Z_STREAM_ERROR) return s.err = base::NewError("gzip: writer: stream error");
    size_t produced = s.out.size() - s.zs.avail_out;
    if (produced > 0) {
      if (Error e = s.sink.Write(std::string_view(s.out.data(), produced))) return s.err = e;
    }
    if (finish) {
      if (rc == Z_STREAM_END) return {};
      continue;
    }
    if (s.zs.avail_in == 0 && s.zs.avail_out != 0) return {};
  }
}

}  // namespace torvelin::targz
