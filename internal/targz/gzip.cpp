/*
 * Streams gzip data through zlib in both directions with fixed-size buffers. The reader's Start
 * checks the first bytes without consuming them, then Read alternates between Fill, which tops up
 * the input, and inflate, which writes straight into the caller's buffer. The writer sends Write
 * and Finish through Pump, which drains deflate's output into the sink. Both sides need a
 * successful Start first, and both remember a failure so that later reads or writes return it
 * again.
 */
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
  explicit State(platform::Reader& s) : Src(s), In(kBufferBytes) {}

  platform::Reader& Src;
  std::vector<char> In;
  z_stream Zs{};
  bool Init = false;
  bool SrcEof = false;
  bool Done = false;
  Error Err;

  // Needs free room in In: with a full buffer the span would be empty, and the zero count would
  // pass for the end of the source. The callers keep to this by calling with fewer than 3 unread
  // bytes.
  Error Fill() {
    // Keep unread input, then top up.
    size_t keep = Zs.avail_in;
    // The unread bytes may overlap their new place at the front, hence memmove.
    if (keep > 0 && Zs.next_in != reinterpret_cast<Bytef*>(In.data())) {
      std::memmove(In.data(), Zs.next_in, keep);
    }
    TV_ASSIGN_OR_RETURN_ERR(size_t n,
                            Src.Read(std::span<char>(In.data() + keep, In.size() - keep)));
    if (n == 0) SrcEof = true;
    Zs.next_in = reinterpret_cast<Bytef*>(In.data());
    Zs.avail_in = static_cast<uInt>(keep + n);
    return {};
  }

  Result<size_t> Fail(Error e) {
    Err = std::move(e);
    return std::unexpected(Err);
  }
};

GzipReader::GzipReader(platform::Reader& src) : s_(std::make_unique<State>(src)) {}

GzipReader::~GzipReader() {
  if (s_->Init) inflateEnd(&s_->Zs);
}

Error GzipReader::Start() {
  State& s = *s_;
  while (s.Zs.avail_in < 3 && !s.SrcEof) TV_TRY_ERR(s.Fill());
  // No bytes at all is "EOF"; a source of one or two bytes falls through to the invalid header
  // below.
  if (s.Zs.avail_in == 0) return base::NewError("EOF");
  const auto* p = s.Zs.next_in;
  if (s.Zs.avail_in < 3 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
    return base::NewError("gzip: invalid header");
  }
  // 15 + 16 asks for the largest window and gzip framing only. The bytes checked above are still
  // in next_in, so inflate parses the header itself.
  if (inflateInit2(&s.Zs, 15 + 16) != Z_OK) return base::NewError("gzip: zlib init failed");
  s.Init = true;
  return {};
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  State& s = *s_;
  if (s.Err) return std::unexpected(s.Err);
  if (!s.Init) return s.Fail(base::NewError("gzip: reader not started"));
  if (s.Done || buf.empty()) return 0;
  while (true) {
    if (s.Zs.avail_in == 0 && !s.SrcEof) {
      if (Error err = s.Fill()) return s.Fail(err);
    }
    s.Zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    // avail_out is a 32-bit count, so a huge buffer is filled only in part per call.
    s.Zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    const uInt avail_before = s.Zs.avail_out;
    const uInt in_before = s.Zs.avail_in;
    int ret = inflate(&s.Zs, Z_NO_FLUSH);
    size_t produced = avail_before - s.Zs.avail_out;
    if (ret == Z_STREAM_END) {
      // A member has ended exactly at the end of the buffered input. One more Fill tells whether
      // the source is finished or another member follows.
      if (s.Zs.avail_in == 0 && !s.SrcEof) {
        if (Error err = s.Fill()) return s.Fail(err);
      }
      if (s.Zs.avail_in == 0 && s.SrcEof) {
        s.Done = true;
        return produced;
      }
      // The reset leaves next_in and avail_in alone, so decoding goes on at the byte after the
      // trailer; anything but a gzip header there fails as "incorrect header check".
      inflateReset(&s.Zs);  // another member follows
      if (produced > 0) return produced;
      // An empty member yields no bytes, and returning 0 would look like the end of the stream.
      continue;
    }
    // Z_BUF_ERROR is not fatal in zlib: it only says that this call could not advance. Output is
    // handed over first; a truncated stream is reported once nothing more comes out.
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      if (produced > 0) return produced;
      if (s.Zs.avail_in == 0 && s.SrcEof) return s.Fail(ErrUnexpectedEOF);
      if (ret == Z_BUF_ERROR && s.Zs.avail_in == in_before && s.Zs.avail_in != 0) {
        return s.Fail(base::NewError("gzip: no progress"));
      }
      continue;
    }
    std::string_view msg = s.Zs.msg != nullptr ? s.Zs.msg : "";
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
  State(platform::Writer& s, int l) : Sink(s), Level(l) {}

  platform::Writer& Sink;
  const int Level;
  z_stream Zs{};
  bool Started = false;
  std::string Out;
  Error Err;
};

GzipWriter::GzipWriter(platform::Writer& sink, int level)
    : s_(std::make_unique<State>(sink, level)) {}

GzipWriter::~GzipWriter() {
  if (s_->Started) deflateEnd(&s_->Zs);
}

const Error& GzipWriter::Err() const { return s_->Err; }

void GzipWriter::Fail(Error err) {
  // The first failure is kept, since later ones are often just its consequences.
  if (!s_->Err) s_->Err = std::move(err);
}

Error GzipWriter::Start() {
  State& s = *s_;
  s.Zs = z_stream{};
  // 15 + 16: the largest window, with a gzip header and trailer instead of zlib's.
  if (deflateInit2(&s.Zs, s.Level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return s.Err = base::NewError("gzip: writer: deflateInit2 failed");
  }
  s.Started = true;
  s.Out.resize(kBufferBytes);
  return {};
}

Error GzipWriter::Write(std::string_view data) {
  // zlib counts input in 32-bit lengths.
  constexpr size_t kPiece = size_t{1} << 30;
  // The body runs once even for empty data, so a stored failure or a missing Start is still
  // reported. Data of 2.5 GiB takes three turns: 1, 1 and 0.5 GiB.
  do {
    TV_TRY_ERR(Pump(data.substr(0, kPiece), false));
    data.remove_prefix(std::min(data.size(), kPiece));
  } while (!data.empty());
  return {};
}

Error GzipWriter::Finish() { return Pump({}, true); }

Error GzipWriter::Pump(std::string_view data, bool finish) {
  State& s = *s_;
  if (s.Err) return s.Err;
  if (!s.Started) return s.Err = base::NewError("gzip: writer not started");
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  // zlib declares next_in without const, but deflate does not write through it.
  s.Zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.Zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    s.Zs.next_out = reinterpret_cast<Bytef*>(s.Out.data());
    s.Zs.avail_out = static_cast<uInt>(s.Out.size());
    int rc = deflate(&s.Zs, flush);
    if (rc == Z_STREAM_ERROR) return s.Err = base::NewError("gzip: writer: stream error");
    size_t produced = s.Out.size() - s.Zs.avail_out;
    if (produced > 0) {
      if (Error e = s.Sink.Write(std::string_view(s.Out.data(), produced))) return s.Err = e;
    }
    // Z_FINISH must be repeated with fresh output space until Z_STREAM_END; stopping earlier would
    // cut off the trailer.
    if (finish) {
      if (rc == Z_STREAM_END) return {};
      continue;
    }
    // Consumed input is not enough: a full output buffer may mean that more is pending, so the
    // loop runs again until deflate leaves room unused.
    if (s.Zs.avail_in == 0 && s.Zs.avail_out != 0) return {};
  }
}

}  // namespace torvelin::targz
