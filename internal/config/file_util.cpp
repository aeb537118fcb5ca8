/*
 * Reads whole files and creates directory trees, turning failed system calls into errors that name
 * the operation and path.
 */
#include "internal/config/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvelin::config {

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is retried.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(base::PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Error MkdirAll(const std::string& dir, mode_t perm) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  // Create the parent first (trailing separators skipped, as in "a/b/").
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  // For "a/b/" end is 3, the slash is found at 1 and the parent is "a"; without the skip it would
  // be "a/b", the same directory again.
  size_t slash = dir.rfind('/', end - 1);
  // The recursion ends at a relative name without a slash or just below the root.
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAll(dir.substr(0, slash), perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    int e = errno;
    // Lost a race with another creator, or the path ends in "." or "..".
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", dir, e);
  }
  return {};
}

}  // namespace torvelin::config
