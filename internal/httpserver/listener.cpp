/*
 * Opens a listening TCP socket and hands out its connections until it is closed. Listen creates
 * the socket together with an eventfd; Accept sleeps in poll on both, so that Close, called from
 * another thread, can end the wait by writing to the eventfd. They share the flag closed_, which
 * Close sets before it wakes anyone and Accept checks before and after polling. Each accepted
 * descriptor passes to a TCPConn that owns it, and TemporaryAcceptError sorts Accept's failures
 * for a caller that wants to retry.
 */
#include "internal/httpserver/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace torvelin::httpserver {
namespace {

class TCPConn final : public Conn {
 public:
  TCPConn(platform::UniqueFd fd, std::string remote)
      : fd_(std::move(fd)), remote_(std::move(remote)) {}
  int Fd() const override { return fd_.get(); }
  std::string RemoteAddr() const override { return remote_; }
  void Close() override { fd_.Reset(); }

 private:
  platform::UniqueFd fd_;
  std::string remote_;
};

std::string HostPort(std::string_view ip, bool v6, int port) {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::string PeerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return HostPort(buf, false, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return HostPort(buf, true, ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

const base::Error ErrListenerClosed = base::NewError("use of closed network connection");

base::Result<std::unique_ptr<TCPListener>> TCPListener::Listen(std::string_view ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v6 = false;
  const std::string ip_text(ip);
  // Captures v6 by reference, so a message formed after the address was parsed puts brackets
  // around IPv6. errno comes in as an argument and is thus read before formatting could overwrite
  // it.
  auto fail = [&](std::string_view step, int err) {
    return std::unexpected(base::Errorf("listen tcp {}: {}: {}", HostPort(ip, v6, port), step,
                                        base::W(base::SysError(err))));
  };
  // Checked before the cast to uint16_t, which would turn 65616 into 80.
  if (port < 0 || port > 65535) {
    return std::unexpected(base::Errorf("listen tcp {}: invalid port", HostPort(ip, false, port)));
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip_text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip_text.c_str(), &a6->sin6_addr) == 1) {
    v6 = true;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(
        base::Errorf("listen tcp {}: not an IP address", HostPort(ip, false, port)));
  }
  platform::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failure here is fatal, unlike one of SO_REUSEADDR above: without this option the socket
  // could also take IPv4 connections.
  if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return fail("setsockopt", errno);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  // Asks the kernel for the port, since it replaces a requested port 0 by one of its choice.
  // Port() and Addr() report this value.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return fail("getsockname", errno);
  }
  int bound_port = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Nothing reads this eventfd, so after Close has written to it, it stays readable and wakes each
  // Accept that polls it. EFD_NONBLOCK keeps that write from blocking.
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return fail("eventfd", errno);
  return std::unique_ptr<TCPListener>(
      new TCPListener(std::move(fd), std::move(wake), ip_text, bound_port, v6));
}

// Close only shuts the socket down; the descriptors go with the members afterwards, so no Accept
// may still be running when the listener is destroyed.
TCPListener::~TCPListener() { Close(); }

std::string TCPListener::Addr() const { return HostPort(ip_, v6_, port_); }

base::Result<std::unique_ptr<Conn>> TCPListener::Accept() {
  for (;;) {
    if (closed_.load()) return std::unexpected(ErrListenerClosed);
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          base::Errorf("accept tcp {}: {}", Addr(), base::W(base::SysError(errno))));
    }
    // Tested before the listening socket, since the shutdown in Close can make that one report
    // events as well.
    if (closed_.load() || (fds[1].revents & POLLIN) != 0) return std::unexpected(ErrListenerClosed);
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &plen,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(
          base::Errorf("accept tcp {}: {}", Addr(), base::W(base::SysError(errno))));
    }
    // Accepted non-blocking so that a connection that vanished between poll and accept cannot
    // hold the loop; the connection itself is used blocking.
    int flags = ::fcntl(c, F_GETFL);
    ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Conn>(new TCPConn(platform::UniqueFd(c), PeerText(peer)));
  }
}

void TCPListener::Close() {
  // exchange lets just the first caller through, and it sets the flag before the wake-up so that a
  // woken Accept finds it set.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Stops the kernel from completing new handshakes; the descriptor itself is closed with the
  // listener, when no Accept can be using it any more.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool TemporaryAcceptError(const base::Error& err) {
  // Accept wraps the Errno in a message of its own, so it has to be looked up inside the error.
  const base::Errno* e = base::As<base::Errno>(err);
  if (e == nullptr) return false;
  switch (e->Value) {
    // With EMFILE or ENFILE the connection stays queued and poll reports it again immediately, so
    // a retry without a pause would spin.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace torvelin::httpserver
