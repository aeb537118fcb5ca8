/*
 * Reads the header line of a file as JSON. The file is opened first and checked through its
 * descriptor, then read in blocks until a line with text is complete, and that line alone is
 * parsed.
 */
#include "internal/adapter/first_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/text.h"

namespace torvelin::adapter {

namespace {

std::optional<std::string> FirstNonEmptyLine(int fd, size_t max_bytes) {
  std::string line;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    // At the end of the file a last line without a newline still counts, unless it is blank.
    if (n == 0) {
      if (base::TrimSpace(line).empty()) return std::nullopt;
      return line;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!base::TrimSpace(line).empty()) return line;
        line.clear();
        continue;
      }
      line.push_back(buf[i]);
      // The limit applies to each line, blank ones included: with max_bytes 4, abcd passes and
      // abcde gives nullopt.
      if (line.size() > max_bytes) return std::nullopt;
    }
  }
}

}  // namespace

std::optional<base::JsonValue> FirstLineObject(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK so that a FIFO put in the file's place is refused below instead of waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> line;
  // The open descriptor is examined, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) line = FirstNonEmptyLine(fd, max_bytes);
  ::close(fd);
  if (!line) return std::nullopt;
  auto v = base::ParseJson(*line);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

std::string StringMember(const base::JsonValue& obj, std::string_view key) {
  const base::JsonValue* v = obj.Find(key);
  return v != nullptr ? v->AsString() : std::string();
}

}  // namespace torvelin::adapter
