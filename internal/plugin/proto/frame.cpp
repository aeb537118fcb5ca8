/*
 * Cuts a byte stream into lines and writes frames back out as lines. The reader keeps one buffer
 * with start_ <= scan_ <= end_: bytes from start_ on are not yet handed out, and those between
 * start_ and scan_ are known to hold no line feed. Read searches, then refills, until it has a
 * frame, the end or an error.
 */
#include "internal/plugin/proto/frame.h"

#include <algorithm>
#include <cstring>

namespace torvelin::plugin::proto {

const base::Error ErrFrameTooLong = base::NewError("bufio.Scanner: token too long");
const base::Error ErrFrameTooLarge =
    base::NewError("proto: JSON-RPC frame exceeds " + std::to_string(kMaxFrameBytes) + " bytes");

base::Result<std::optional<std::string>> FrameReader::Read() {
  while (!err_) {
    if (const void* lf = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
      const size_t at = static_cast<const char*>(lf) - buf_.data();
      if (at + 1 - start_ > kMaxFrameBytes) break;
      size_t len = at - start_;
      if (len > 0 && buf_[at - 1] == '\r') --len;
      std::string frame(buf_, start_, len);
      start_ = scan_ = at + 1;
      return frame;
    }
    scan_ = end_;
    if (eof_) {
      if (start_ == end_) return std::nullopt;
      size_t len = end_ - start_;
      if (buf_[end_ - 1] == '\r') --len;
      std::string frame(buf_, start_, len);
      start_ = scan_ = end_;
      return frame;
    }
    // The unfinished line must still leave room for its line feed.
    if (end_ - start_ >= kMaxFrameBytes) break;
    // Move the unfinished line to the front (once per read, so the scan stays linear) and grow
    // the buffer when it is full.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      buf_.resize(buf_.empty() ? kInitialFrameBuffer : std::min(buf_.size() * 2, kMaxFrameBytes));
    }
    // The span is never empty: an unfinished line at the limit has already left the loop, and a
    // full buffer has just grown. A count of 0 can therefore be taken as the end of the stream.
    auto n = reader_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
      break;
    }
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
  // Leaving the loop without an error means the line was too long. Storing that in err_ keeps
  // later calls out of the loop.
  if (!err_) err_ = ErrFrameTooLong;
  return std::unexpected(err_);
}

base::Error FrameWriter::Write(std::string_view frame) {
  if (frame.size() > kMaxFrameBytes) return ErrFrameTooLarge;
  TV_TRY_ERR(writer_.Write(frame));
  return writer_.Write("\n");
}

}  // namespace torvelin::plugin::proto
