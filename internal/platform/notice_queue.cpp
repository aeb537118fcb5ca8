/*
 * Reads batches of packed inotify records until EAGAIN reports an empty queue, so a blocking
 * descriptor would hang here.
 */
#include "internal/platform/notice_queue.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvelin::platform {

std::optional<std::vector<Notice>> DrainNotices(int fd) {
  std::vector<Notice> out;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out;
    if (n <= 0) return std::nullopt;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      // Records vary in length: len counts the name with its padding, so a 16-byte header with len
      // 16 moves on by 32.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // The name is NUL-padded to len.
      out.push_back(Notice{ev->wd, ev->mask, ev->len > 0 ? std::string(ev->name) : std::string()});
    }
  }
}

}  // namespace torvelin::platform
