/*
 * Wraps the descriptor calls so that a failure comes back as an error naming the file, and builds
 * two whole-input readers on top of the Reader interface. The File methods test the descriptor
 * before the system call, so use after Close yields base::ErrClosed. ReadAll and ReadLimited call
 * Read until it returns 0, which means the end only because they pass a non-empty buffer.
 */
#include "internal/platform/file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace torvelin::platform {

base::Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

base::Result<size_t> File::Read(std::span<char> buf) {
  if (!fd_.Valid()) return std::unexpected(base::ErrClosed);
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(base::PathError("read", name_, errno));
  }
}

base::Error File::Write(std::string_view data) {
  if (!fd_.Valid()) return base::ErrClosed;
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", name_, errno);
    }
    // A short write leaves the tail for the next round: 4 bytes taken of 10 leave 6. After an
    // error, the bytes already taken stay written.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::int64_t> File::Seek(std::int64_t offset, int whence) {
  if (!fd_.Valid()) return std::unexpected(base::ErrClosed);
  off_t pos = ::lseek(fd_.get(), offset, whence);
  if (pos < 0) return std::unexpected(base::PathError("seek", name_, errno));
  return static_cast<std::int64_t>(pos);
}

base::Result<FileInfo> File::Stat() const {
  if (!fd_.Valid()) return std::unexpected(base::ErrClosed);
  return StatFd(fd_.get(), name_);
}

base::Error File::Sync() {
  if (!fd_.Valid()) return base::ErrClosed;
  if (::fsync(fd_.get()) != 0) return base::PathError("sync", name_, errno);
  return {};
}

base::Error File::Close() {
  if (!fd_.Valid()) return base::ErrClosed;
  if (base::Error err = fd_.Close()) return base::Errorf("close {}: {}", name_, base::W(err));
  return {};
}

base::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    TV_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

base::Result<std::string> ReadLimited(Reader& r, std::int64_t limit) {
  // The extra byte is the proof of an overlong input: with limit 10, an input of 50 bytes returns
  // 11. A limit of -5 gives 1.
  const std::int64_t want_total = std::max<std::int64_t>(limit, 0) + 1;
  std::string out;
  char buf[65536];
  while (static_cast<std::int64_t>(out.size()) < want_total) {
    // The request shrinks to what is still wanted, so r is never asked for more than limit + 1
    // bytes in total.
    const std::int64_t want =
        std::min<std::int64_t>(sizeof buf, want_total - static_cast<std::int64_t>(out.size()));
    TV_ASSIGN_OR_RETURN(size_t n, r.Read(std::span<char>(buf, static_cast<size_t>(want))));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace torvelin::platform
