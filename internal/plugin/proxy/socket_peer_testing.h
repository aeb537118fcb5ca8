#pragma once
// For tests: a proxy stream over one end of a socket pair, and the plug-in's side of it as a
// script that reads the proxy's frames and writes frames of its own.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/unique_fd.h"
#include "internal/plugin/proxy/stream.h"

namespace torvelin::plugin::proxy {

// Close shuts the socket down, which wakes a blocked Read (end of stream) and fails later writes.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(base::SysError(errno));
    }
  }
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SysError(errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  platform::UniqueFd fd_;
};

// The plug-in's end.
class SocketPeer {
 public:
  // The proxy's stream; the peer keeps the other end.
  std::shared_ptr<SocketStream> Stream() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    fd_ = platform::UniqueFd(fds[1]);
    return std::make_shared<SocketStream>(fds[0]);
  }
  // Writes raw bytes (a frame needs its own line feed).
  bool WriteRaw(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Send(std::string_view frame) { return WriteRaw(std::string(frame) + "\n"); }
  // The next line the proxy wrote, without its line feed; "" at the end of the stream.
  std::string ReadLine() {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Ends the plug-in's output (the proxy sees the end of the stream).
  void CloseOutput() { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  platform::UniqueFd fd_;
  std::string buf_;
};

}  // namespace torvelin::plugin::proxy
