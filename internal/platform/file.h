#pragma once
// An open file handed out by the private file layer: owns its fd, reads and writes it, and
// reports failures as base::PathError values labelled with the file's name.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/node.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::platform {

// A byte source: Read fills some of buf and returns the count; 0 means the end of the input (for
// a non-empty buf).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads from a string the caller keeps alive.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// A byte sink: each Write writes all of its data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  [[nodiscard]] virtual base::Error Write(std::string_view data) = 0;
};

// Collects everything written into a string.
class StringWriter : public Writer {
 public:
  base::Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  const std::string& Str() const { return out_; }

 private:
  std::string out_;
};

class File : public Reader, public Writer {
 public:
  File() = default;
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.get(); }
  // The name the file was opened with (for error texts); not re-resolved by any method.
  const std::string& Name() const { return name_; }

  base::Result<size_t> Read(std::span<char> buf) override;
  // Writes all of data (looping over short writes).
  base::Error Write(std::string_view data) override;
  // lseek; whence is SEEK_SET, SEEK_CUR or SEEK_END.
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence);
  base::Result<FileInfo> Stat() const;
  base::Error Sync();
  // Closes the fd. A second Close returns base::ErrClosed, as every other method does then.
  base::Error Close();
  // Gives up the fd without closing it.
  UniqueFd Release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  std::string name_;
};

// Reads r to its end.
base::Result<std::string> ReadAll(Reader& r);

// Reads r to its end or until limit + 1 bytes are in hand, and returns what it read: a result
// longer than limit proves the input longer than limit without reading it whole (the caller
// reports that in its own words). A negative limit counts as 0.
base::Result<std::string> ReadLimited(Reader& r, std::int64_t limit);

}  // namespace torvelin::platform
