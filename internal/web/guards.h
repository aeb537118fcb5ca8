#pragma once
// The guards in front of every request and every listening socket of the local web server: the
// host checks, the limit on requests without a session, the security headers and the connection
// cap. Outermost first the chain is: host check, unauthenticated limit, security headers, router;
// so an answer refused by one of the two outer guards carries no security headers.

#include <memory>
#include <string>

#include "internal/base/task.h"
#include "internal/httpserver/listener.h"
#include "internal/httpserver/request.h"
#include "internal/web/auth.h"

namespace torvelin::web {

inline constexpr int kUnauthenticatedSlots = 16;
inline constexpr int kConnectionSlots = 128;

// Admits requests whose Host (trimmed, lower-cased) is one of "localhost", "127.0.0.1", "::1",
// "[::1]" or those with ":<port>"; others get 421 "421 Misdirected Request".
httpserver::Middleware HostAllowlist(int port);
// Admits requests whose Host is exactly "<hostname>:<port>" (lower-cased), except "/healthz",
// which only HostAllowlist admits.
httpserver::Middleware InstanceHostAllowlist(std::string hostname, int port);
// Requests without a valid session (other than /healthz) each hold one of slots while they run;
// none free: 429 "too many requests" with Retry-After "1". A request with a valid session marks
// its connection trusted (see LimitedListener). slots must outlive the handler.
httpserver::Handler LimitUnauthenticated(httpserver::Handler next, SessionStore& sessions,
                                         base::Semaphore& slots);
// Sets the five security headers, then calls next.
httpserver::Handler CSP(httpserver::Handler next);

// A listener with at most `slots` (kConnectionSlots) connections open; a connection's slot comes
// back on its first Close. A client that arrives while every slot is taken is accepted and held
// until one frees, and room is made for it: the oldest connection that waits for a request or
// is reading one is shut down, one that never carried a valid session before any that did. A
// connection inside a handler is never shed, and one that turns idle while a client is held
// is shed then. So idle or slow clients without a session cannot keep a logged-in one out.
class LimitedListener final : public httpserver::Listener {
 public:
  explicit LimitedListener(httpserver::Listener& inner, int slots = kConnectionSlots);
  base::Result<std::unique_ptr<httpserver::Conn>> Accept() override;
  void Close() override;

  class Table;        // the open connections; guards.cpp
  class TrackedConn;  // one of them

 private:
  httpserver::Listener& inner_;
  std::shared_ptr<base::Semaphore> slots_;
  std::shared_ptr<Table> table_;
  base::Context ctx_;
  std::function<void()> cancel_;
};

}  // namespace torvelin::web
