#pragma once
// gzip streams (RFC 1952) over zlib: a reader of one or more concatenated members and a writer of
// one member.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::targz {

// A body or stream that ended before its announced size.
inline const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");

// zlib's default compression level, and its fastest.
inline constexpr int kDefaultCompression = -1;
inline constexpr int kBestSpeed = 1;

// Decompresses a gzip stream. Members that follow the first are read on as one stream; bytes
// after the last member that do not form a gzip header are an error ("gzip: invalid header").
// CRC and length trailers are checked. The stream's end is reported only once the source has
// ended too, so a reader that reads this one to its end has read its source to the end.
class GzipReader final : public platform::Reader {
 public:
  explicit GzipReader(platform::Reader& src);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the start of the first member's header ("EOF" on empty input).
  [[nodiscard]] base::Error Start();
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Compresses what is written into one gzip member on sink: no file name, no comment, no
// modification time in its header. Compressed bytes go to the sink as they come out.
class GzipWriter final : public platform::Writer {
 public:
  explicit GzipWriter(platform::Writer& sink, int level = kDefaultCompression);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Must be called once before the first Write.
  [[nodiscard]] base::Error Start();
  base::Error Write(std::string_view data) override;
  // Writes the rest of the compressed stream and its trailer.
  [[nodiscard]] base::Error Finish();
  // The first failure of the writer or its sink, if any; every later call returns it.
  const base::Error& Err() const;
  // Makes err (when no failure came first) the writer's failure: nothing more reaches the sink.
  void Fail(base::Error err);

 private:
  base::Error Pump(std::string_view data, bool finish);

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace torvelin::targz
