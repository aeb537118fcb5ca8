#pragma once
// A node's stamp: the parts of its stat that any change to the node moves. A write moves the
// size or the modification time; a rename over it, a new link, an unlink of a link, a chmod or a
// chown move the status-change time, which no caller can set back. A node whose stamp is the one
// recorded earlier has therefore not been changed since (reads and access times aside).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::platform {

struct NodeStamp {
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::uint64_t Nlink = 0;
  std::uint32_t Mode = 0;
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  std::int64_t Size = 0;
  std::int64_t MtimeNs = 0;  // nanoseconds since the Unix epoch
  std::int64_t CtimeNs = 0;

  bool IsDir() const { return S_ISDIR(Mode); }
  friend bool operator==(const NodeStamp&, const NodeStamp&) = default;
};

// The stamp of the open fd itself.
base::Result<NodeStamp> StampFd(int fd);
// The stamp of name, one entry of the directory dirfd, without following a final link.
base::Result<NodeStamp> StampAt(int dirfd, std::string_view name);

}  // namespace torvelin::platform
