#pragma once
// Listening sockets and the connections they accept, as the server uses them. A wrapper (a
// connection cap, say) implements the same two interfaces over another listener.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::httpserver {

// Accept on a closed listener: "use of closed network connection".
extern const base::Error ErrListenerClosed;

class Conn {
 public:
  virtual ~Conn() = default;
  // The connected socket; the server reads and writes it and may shut it down, never closes it.
  virtual int Fd() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Closes the connection; later calls do nothing.
  virtual void Close() = 0;

  // What the server does with the connection, told to a listener that sheds connections under
  // load: kWaiting while it waits for a request or reads its header (a new connection starts so),
  // kServing from a complete header until the answer and its linger end.
  enum class Phase { kWaiting, kServing };
  virtual void SetPhase(Phase phase) { (void)phase; }
  // A handler vouches for the client (a request with a valid session): a shedding listener
  // closes such a connection only when no other will do.
  virtual void MarkTrusted() {}
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; ErrListenerClosed once Close was called. Other failures are
  // passed on (a temporary one, such as running out of descriptors, is for the caller to retry).
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Makes Accept return ErrListenerClosed, now and from then on, and stops listening. Safe from
  // any thread and more than once.
  virtual void Close() = 0;
};

// A listening TCP socket on one address (a literal IPv4 or IPv6 address, IPv6 without
// brackets and never answering IPv4), with SO_REUSEADDR (never SO_REUSEPORT, so no second socket
// of any user can share the port) and a listen queue of the system's maximum.
class TCPListener final : public Listener {
 public:
  // port 0 lets the system choose. Failures: "listen tcp <addr>:<port>: <step>: <errno text>",
  // wrapping the system error (base::Errno).
  static base::Result<std::unique_ptr<TCPListener>> Listen(std::string_view ip, int port);
  ~TCPListener() override;

  base::Result<std::unique_ptr<Conn>> Accept() override;
  void Close() override;
  // The bound port.
  int Port() const { return port_; }
  // "127.0.0.1:8080", "[::1]:8080".
  std::string Addr() const;
  bool IPv6() const { return v6_; }

 private:
  TCPListener(platform::UniqueFd fd, platform::UniqueFd wake, std::string ip, int port, bool v6)
      : fd_(std::move(fd)), wake_(std::move(wake)), ip_(std::move(ip)), port_(port), v6_(v6) {}

  platform::UniqueFd fd_;
  platform::UniqueFd wake_;  // an eventfd that Close makes readable
  const std::string ip_;
  const int port_;
  const bool v6_;
  std::atomic<bool> closed_{false};
};

// Whether an Accept failure is worth retrying after a pause (descriptors or memory running out,
// a connection aborted before it was taken).
bool TemporaryAcceptError(const base::Error& err);

}  // namespace torvelin::httpserver
