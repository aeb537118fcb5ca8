#pragma once
// Framing of the plug-in protocol: one message is one line, the compact JSON text of the message
// followed by a single line feed. Compact JSON never holds a raw line feed (string contents are
// escaped), so a line is always a whole message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::plugin::proto {

// The largest frame, in bytes: a written frame (without its line feed) and a read line (with its
// line feed) must each fit.
inline constexpr size_t kMaxFrameBytes = 64u << 20;  // 67,108,864
// The read buffer's first size; it doubles as lines need it, up to kMaxFrameBytes.
inline constexpr size_t kInitialFrameBuffer = 64u << 10;

// An incoming line that does not fit in kMaxFrameBytes with its line feed.
extern const base::Error ErrFrameTooLong;  // "bufio.Scanner: token too long"
// Write of a frame longer than kMaxFrameBytes.
extern const base::Error ErrFrameTooLarge;  // "proto: JSON-RPC frame exceeds 67108864 bytes"

// Splits the plug-in's standard output into frames. A carriage return right before a line feed
// is dropped; a last line without a line feed is still a frame; an empty line is an empty frame
// (which no JSON decoder accepts). Not safe for concurrent use.
class FrameReader {
 public:
  explicit FrameReader(platform::Reader& reader) : reader_(reader) {}

  // The next frame as a string the caller owns, or nullopt at the end of the stream. A read
  // failure or a line over the limit (ErrFrameTooLong) ends reading for good: every later call
  // returns the same error.
  base::Result<std::optional<std::string>> Read();

 private:
  platform::Reader& reader_;
  std::string buf_;
  size_t start_ = 0;  // first byte of buf_ not yet handed out
  size_t scan_ = 0;   // where the search for the next line feed resumes
  size_t end_ = 0;    // end of the bytes read into buf_
  bool eof_ = false;
  base::Error err_;
};

// Writes frames to the plug-in's standard input. It holds no lock: callers that write from
// several tasks serialise their writes.
class FrameWriter {
 public:
  explicit FrameWriter(platform::Writer& writer) : writer_(writer) {}

  // Writes the frame and then, in a second write, its line feed; returns the first failure. A
  // frame over kMaxFrameBytes is refused with ErrFrameTooLarge before anything is written, and
  // the stream stays usable.
  [[nodiscard]] base::Error Write(std::string_view frame);

 private:
  platform::Writer& writer_;
};

}  // namespace torvelin::plugin::proto
