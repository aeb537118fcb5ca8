#pragma once
// Classification of file-system nodes and the stat record the private file layer works with.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "internal/base/time.h"
#include "internal/platform/owner_access.h"

namespace torvelin::platform {

// What a node is, from the file type bits of st_mode.
enum class NodeKind {
  kRegular,
  kDirectory,
  kSymlink,
  kNamedPipe,
  kSocket,
  kDevice,     // character or block device
  kIrregular,  // a type this layer does not know
};

NodeKind KindOfMode(mode_t mode);
const char* KindName(NodeKind kind);

// A stat result (of a name without following a final link, or of an open fd).
struct FileInfo {
  std::string Name;  // the base name that was stat'ed ("." for a directory fd)
  std::int64_t Size = 0;
  std::int64_t MtimeNs = 0;  // modification time, nanoseconds since the Unix epoch
  NodeIdentity ID;

  base::Time ModTime() const { return base::Time::UnixNano(MtimeNs); }

  NodeKind Kind() const { return KindOfMode(ID.Mode); }
  bool IsDir() const { return Kind() == NodeKind::kDirectory; }
  bool IsSymlink() const { return Kind() == NodeKind::kSymlink; }
  bool IsRegular() const { return Kind() == NodeKind::kRegular; }
  // Any type besides a regular file (directory, link, pipe, socket, device, unknown).
  bool HasTypeBit() const { return Kind() != NodeKind::kRegular; }
  mode_t Perm() const { return ID.Mode & 07777; }
  bool SameNode(const FileInfo& other) const { return ID.SameNode(other.ID); }
};

FileInfo FileInfoFromStat(const struct stat& st, std::string name);

// fstat of an open fd; errors are PathError("stat", name, errno).
base::Result<FileInfo> StatFd(int fd, std::string_view name);
// lstat of an absolute or working-directory-relative path (a final link is not followed).
base::Result<FileInfo> Lstat(const std::string& path);

}  // namespace torvelin::platform
