#pragma once
// The reader of a compacted archive (events/.compacted/<kinds>/<id>.jsonl.gz): a gzip stream of
// one member or several in a row, decompressed as it is read. Its output is event lines; callers
// split them with EventLineScanner.

#include <zlib.h>

#include <cstddef>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::tcf {

// Anything after a member that does not start another, and an input that ends inside a member,
// are errors ("unexpected EOF"; "gzip: <zlib's message>" for damaged data).
class CompactedReader : public platform::Reader {
 public:
  explicit CompactedReader(platform::Reader& src);
  ~CompactedReader() override;
  CompactedReader(const CompactedReader&) = delete;
  CompactedReader& operator=(const CompactedReader&) = delete;

  // Reads the first member's header, so that damage there is told apart from damage further on:
  // "EOF" for an empty input, "unexpected EOF" for one that ends inside the header, "gzip:
  // invalid header" otherwise. Optional: without it the first Read starts the stream, and a bad
  // header fails that Read.
  [[nodiscard]] base::Error Start();

  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  base::Error Init();
  base::Error Fill();

  platform::Reader& src_;
  std::string in_;
  z_stream zs_{};
  gz_header head_{};  // filled by zlib while the first member's header is read
  bool initialized_ = false;
  bool src_eof_ = false;
  bool done_ = false;
};

}  // namespace torvelin::tcf
