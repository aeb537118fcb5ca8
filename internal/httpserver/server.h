#pragma once
// The HTTP/1.1 server: the one HTTP layer of the program, over Boost.Beast's message parser and
// serializer (which stay inside server.cpp, their headers being heavy).
//
// Every accepted connection is served on a task of its own, one request after another
// (keep-alive). Limits, all set here rather than taken from Beast:
//   - the request line and header fields together at most MaxHeaderBytes (431 beyond);
//   - ReadHeaderTimeout from a request's first byte to the end of its header, ReadTimeout to the
//     end of its body (408 and the connection closed when either passes mid-request);
//   - IdleTimeout for the next request on a kept-alive connection (closed silently);
//   - a body never larger than the handler asks for with ReadBody, and never above MaxBodyBytes;
//   - no write deadline of its own (a stream may stay open): a handler sets one for its
//     request with ResponseWriter::SetWriteDeadline; no compression.
// Requests without Host (HTTP/1.1), with two Host fields, with an unparsable target or with a
// transfer coding other than chunked are refused before any handler runs. An absolute-form target
// ("GET http://host:port/path") gives the request its authority as Host.
//
// While a handler runs, its socket is watched: the request's context ends when the client closes.
// Shutdown stops accepting, closes idle connections at once, gives active requests the grace
// period, then ends every request's context, cuts every socket and waits for every connection
// task: no handler runs after Shutdown returns.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/httpserver/listener.h"
#include "internal/httpserver/request.h"

namespace torvelin::httpserver {

// Serve after Shutdown began: "http: Server closed".
extern const base::Error ErrServerClosed;

struct ServerOptions {
  base::Duration ReadHeaderTimeout = std::chrono::seconds(5);
  base::Duration ReadTimeout = std::chrono::seconds(10);
  base::Duration IdleTimeout = std::chrono::seconds(60);
  size_t MaxHeaderBytes = 16384;
  // The largest body any handler may read, whatever it asks for.
  size_t MaxBodyBytes = 8 << 20;
  // Runs the read deadlines and the shutdown grace; must outlive the server.
  base::Clock* Clock = &base::RealClock();
  // Receives accept failures; must outlive the server.
  base::Logger* Logger = &base::DiscardLogger();
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down with no grace when Shutdown was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from listener until Shutdown (then ErrServerClosed) or a failure that is
  // not temporary (returned). May run for several listeners at once, each on its own thread.
  // The listener must outlive the call.
  [[nodiscard]] base::Error Serve(Listener& listener);
  // Serves one connection on the calling thread until it closes (tests, fuzzing).
  void ServeConn(std::unique_ptr<Conn> conn);
  // See the file comment. grace <= 0 cuts active requests at once. Later calls wait for the
  // first one to finish.
  void Shutdown(base::Duration grace);

  struct ConnState;  // one connection; server.cpp

 private:
  class Watcher;
  bool Track(const std::shared_ptr<ConnState>& c);
  void Untrack(const std::shared_ptr<ConnState>& c);
  // Marks c idle (true) or busy; false when the server is shutting down and c must close.
  bool SetIdle(ConnState& c, bool idle);
  void Run(const std::shared_ptr<ConnState>& c);

  const Handler handler_;
  const ServerOptions options_;
  std::unique_ptr<Watcher> watcher_;
  base::Context base_ctx_;  // parent of every request context; ends when active requests are cut
  std::function<void()> cut_requests_;

  base::Mutex mu_;
  base::CondVar cv_;  // a connection turned idle or left; Shutdown's grace ended
  bool shutting_down_ TV_GUARDED_BY(mu_) = false;
  bool cut_ TV_GUARDED_BY(mu_) = false;
  bool shut_down_ TV_GUARDED_BY(mu_) = false;
  bool grace_over_ TV_GUARDED_BY(mu_) = false;
  std::set<Listener*> listeners_ TV_GUARDED_BY(mu_);
  std::set<std::shared_ptr<ConnState>> conns_ TV_GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

}  // namespace torvelin::httpserver
