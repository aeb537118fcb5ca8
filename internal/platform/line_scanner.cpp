#include "internal/platform/line_scanner.h"

#include <algorithm>

namespace torvelin::platform {

const base::Error ErrLineTooLong = base::NewError("bufio.Scanner: token too long");

base::Result<std::optional<std::string_view>> LineScanner::Next() {
  while (!err_) {
    const size_t lf = buf_.find('\n', scan_);
    if (lf != std::string::npos) {
      if (lf - start_ > max_line_) break;
      std::string_view line(buf_.data() + start_, lf - start_);
      start_ = scan_ = lf + 1;
      return line;
    }
    if (buf_.size() - start_ > max_line_) break;
    if (eof_) {
      if (start_ == buf_.size()) return std::nullopt;
      std::string_view line(buf_.data() + start_, buf_.size() - start_);
      start_ = scan_ = buf_.size();
      return line;
    }
    // Drop what was given out before reading more: only the unfinished line is moved, once per
    // read, so the whole scan stays linear.
    buf_.erase(0, start_);
    start_ = 0;
    scan_ = buf_.size();
    const size_t old = buf_.size();
    const size_t chunk = chunk_;
    // Reads start small, so that a caller after the first line or two reads little more than
    // them, and double up to kMaxChunk for a scan of the whole input.
    chunk_ = std::min(chunk_ * 2, kMaxChunk);
    buf_.resize(old + chunk);
    auto n = reader_.Read(std::span<char>(buf_.data() + old, chunk));
    if (!n) {
      buf_.resize(old);
      err_ = n.error();
      break;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
  if (!err_) err_ = ErrLineTooLong;
  return std::unexpected(err_);
}

}  // namespace torvelin::platform
