/*
 * Turns raw stat results into FileInfo records and names the kinds of node for messages. StatFd
 * and Lstat differ in how they reach the node, but both fill the record through FileInfoFromStat.
 * Only StatFd goes through the replaceable Sys() calls, so a test that installs its own SysCalls
 * does not affect Lstat.
 */
#include "internal/platform/node.h"

#include <cerrno>

#include "internal/platform/sys_calls.h"

namespace torvelin::platform {

NodeKind KindOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return NodeKind::kRegular;
    case S_IFDIR:
      return NodeKind::kDirectory;
    case S_IFLNK:
      return NodeKind::kSymlink;
    case S_IFIFO:
      return NodeKind::kNamedPipe;
    case S_IFSOCK:
      return NodeKind::kSocket;
    case S_IFCHR:
    case S_IFBLK:
      return NodeKind::kDevice;
    default:
      return NodeKind::kIrregular;
  }
}

const char* KindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kRegular:
      return "regular file";
    case NodeKind::kDirectory:
      return "directory";
    case NodeKind::kSymlink:
      return "symlink";
    case NodeKind::kNamedPipe:
      return "named pipe";
    case NodeKind::kSocket:
      return "socket";
    case NodeKind::kDevice:
      return "device";
    case NodeKind::kIrregular:
      // Without a default label a compiler can warn when a new kind has no case; a value outside
      // the enum also ends at the text below.
      break;
  }
  return "irregular node";
}

FileInfo FileInfoFromStat(const struct stat& st, std::string name) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = static_cast<std::int64_t>(st.st_size);
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  info.MtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.ID = IdentityFromStat(st);
  return info;
}

base::Result<FileInfo> StatFd(int fd, std::string_view name) {
  struct stat st;
  if (Sys()->Fstat(fd, &st) != 0) return std::unexpected(base::PathError("stat", name, errno));
  return FileInfoFromStat(st, std::string(name));
}

base::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(base::PathError("lstat", path, errno));
  // Only the last component is kept: "/a/b" is recorded as "b", and a path without a slash stays
  // whole.
  auto slash = path.find_last_of('/');
  return FileInfoFromStat(st, slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace torvelin::platform
