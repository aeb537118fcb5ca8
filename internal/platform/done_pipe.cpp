/*
 * Turns the end of a context into one byte in a non-blocking pipe, whose read end a poll loop can
 * watch.
 */
#include "internal/platform/done_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace torvelin::platform {

DonePipe::DonePipe(const base::Context& ctx) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = UniqueFd(fds[0]);
  write_ = UniqueFd(fds[1]);
  on_done_ = ctx.OnDone([fd = write_.get()] {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });
}

}  // namespace torvelin::platform
