#include "internal/platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace torvelin::platform {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Error UniqueFd::Close() {
  if (fd_ < 0) return {};
  // close(2) releases the descriptor even when it reports an error (Linux), so never retry.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return base::SysError(errno);
  return {};
}

}  // namespace torvelin::platform
