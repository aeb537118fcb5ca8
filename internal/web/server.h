#pragma once
// The local web server: a loopback HTTP server with a fresh host name under ".localhost" for every
// run, the login routes, the guards, "/healthz", and behind the session and CSRF guards the
// protected API router that handler families fill before Start.
//
// Start binds 127.0.0.1 and ::1 on one port, writes portinfo.json (0600) into PortInfoDir, serves
// until its context ends, then stops accepting, gives active requests 5 s, cuts the rest and joins
// every task before it returns. IssueTokenURL, IssueBootstrapFile and Sessions().RevokeAll are
// the daemon's control-socket hooks.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/httpserver/listener.h"
#include "internal/httpserver/router.h"
#include "internal/web/auth.h"
#include "internal/web/guards.h"
#include "internal/web/portinfo.h"

namespace torvelin::web {

inline constexpr std::string_view kBootstrapDirName = "web-bootstrap";
// The largest request body any route may read (the login routes read at most kLoginBodyLimit).
inline constexpr size_t kAPIBodyLimit = 8 << 20;

struct Options {
  std::string Bind;  // "127.0.0.1" (the default) or "::1"
  int64_t Port = 0;  // 0: the system chooses
  std::string PortInfoDir;
  std::string Version;
  base::Duration SessionTTL{0};  // <= 0: 24 hours
  std::string SessionStorePath;  // a stale session file to delete
  base::Clock* Clock = &base::RealClock();
  base::Logger* Logger = &base::DiscardLogger();
};

struct Instance {
  std::string ID;        // 26 characters of a-z and 2-7
  std::string Hostname;  // "torvelin-<ID>.localhost"
};
base::Result<Instance> NewInstance();

// What an API handler family implements to add its routes to the protected router.
class HandlerRegistrar {
 public:
  virtual ~HandlerRegistrar() = default;
  virtual void Register(httpserver::Router& router) = 0;
};

// The two loopback listeners of one port; either may be absent, not both.
struct Listeners {
  std::unique_ptr<httpserver::TCPListener> V4;
  std::unique_ptr<httpserver::TCPListener> V6;
};
// Binds bind ("127.0.0.1" or "::1") first and the other loopback family on the same port. The
// second family may be missing only when its address is not available or the family is not
// supported; any other failure (the port held there by another process) fails the bind, and
// with port 0 a new port is tried, up to 8 times, so that a browser resolving the host name to
// the other family never reaches another program.
base::Result<Listeners> NewListener(std::string_view bind, int64_t port);

// Writes info as JSON indented by two spaces, no final line feed, mode 0600 (a zero StartedAt
// becomes now, UTC).
[[nodiscard]] base::Error WritePortInfo(const std::string& path, PortInfo info);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a handler family for the protected router; after Start has begun this aborts.
  void UseProtected(std::shared_ptr<HandlerRegistrar> registrar);
  // See the file comment. A second call returns "web: Server.Start called more than once".
  [[nodiscard]] base::Error Start(const base::Context& ctx);

  // "http://<hostname>:<port>", "" before the listeners are bound.
  std::string Origin() const;
  int Port() const { return port_.load(); }
  const Instance& Inst() const { return instance_; }
  SessionStore& Sessions() { return *sessions_; }
  TokenStore& Tokens() { return *tokens_; }

  // A one-time login URL "<origin>/?bootstrap=<token>".
  base::Result<std::string> IssueTokenURL();
  // The absolute path of a one-time login page that posts its token to the login-by-form route.
  base::Result<std::string> IssueBootstrapFile();

  friend base::Result<std::unique_ptr<Server>> NewServer(Options options);

 private:
  Server() = default;
  void RemoveBootstrapFile(const std::string& path);

  Options opts_;
  Instance instance_;
  std::unique_ptr<TokenStore> tokens_;
  std::unique_ptr<SessionStore> sessions_;
  LoginHandler login_;
  httpserver::Router mux_;
  httpserver::Router protected_mux_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<HandlerRegistrar>> protected_regs_ TV_GUARDED_BY(mu_);
  bool start_called_ TV_GUARDED_BY(mu_) = false;
  std::atomic<int> port_{0};
  base::Duration sweep_interval_ = std::chrono::seconds(60);
  base::Semaphore unauth_slots_{kUnauthenticatedSlots};
  base::TaskGroup cleanup_tasks_;  // retries of bootstrap file removals
};

// Builds the server without binding: "web: NewServer requires Options.PortInfoDir", "web:
// generate runtime origin: ...".
base::Result<std::unique_ptr<Server>> NewServer(Options options);

}  // namespace torvelin::web
