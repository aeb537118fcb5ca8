/*
 * Takes a node's stamp from an open descriptor or from a directory entry. Both ways go through
 * Sys(), so a test can substitute the stat result, and both fill the stamp in StampOf, which keeps
 * them comparable.
 */
#include "internal/platform/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "internal/platform/sys_calls.h"

namespace torvelin::platform {

namespace {

NodeStamp StampOf(const struct stat& st) {
  NodeStamp s;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Nlink = st.st_nlink;
  s.Mode = st.st_mode;
  s.Uid = st.st_uid;
  s.Gid = st.st_gid;
  s.Size = st.st_size;
  // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
  s.MtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.CtimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

base::Result<NodeStamp> StampFd(int fd) {
  struct stat st;
  if (Sys()->Fstat(fd, &st) != 0) return std::unexpected(base::PathError("stat", ".", errno));
  return StampOf(st);
}

base::Result<NodeStamp> StampAt(int dirfd, std::string_view name) {
  // A string_view need not end in a null byte, which the call requires.
  const std::string n(name);
  struct stat st;
  if (Sys()->Fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::PathError("lstat", n, errno));
  }
  return StampOf(st);
}

}  // namespace torvelin::platform
