#pragma once
// Line-by-line reading of a byte source with a bound on the length of one line. Every reader of
// line-oriented outside input (repository configs, session indexes, transcript first lines) goes
// through this one scanner: the work is linear in the input, whatever its line lengths.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::platform {

// A line longer than the scanner's bound.
extern const base::Error ErrLineTooLong;  // "bufio.Scanner: token too long"

class LineScanner {
 public:
  // Lines of up to max_line bytes (without their line feed) are given; a longer one fails.
  LineScanner(Reader& reader, size_t max_line) : reader_(reader), max_line_(max_line) {}

  // The next line without its line feed (a carriage return before it is kept), or nullopt at the
  // end of the input; a last line without a line feed is given too. The view stays valid until
  // the next call. A read error or ErrLineTooLong ends the scan: later calls repeat it.
  base::Result<std::optional<std::string_view>> Next();

 private:
  Reader& reader_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;  // first byte of buf_ not yet given out
  size_t scan_ = 0;   // where the search for the next line feed resumes
  bool eof_ = false;
  base::Error err_;
  static constexpr size_t kFirstChunk = 4 * 1024;
  static constexpr size_t kMaxChunk = 64 * 1024;
  size_t chunk_ = kFirstChunk;  // the size of the next read
};

}  // namespace torvelin::platform
