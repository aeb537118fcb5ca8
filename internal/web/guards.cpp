#include "internal/web/guards.h"

#include <fmt/format.h>

#include <atomic>

#include "internal/base/text.h"

namespace torvelin::web {
namespace {

std::string RequestHost(const httpserver::Request& r) {
  return base::ToLower(base::TrimSpace(r.Host));
}

bool InLoopbackSet(const std::string& host, int port) {
  for (std::string_view h : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
    if (host == h) return true;
  }
  for (std::string_view h : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host == fmt::format("{}:{}", h, port)) return true;
  }
  return false;
}

void Misdirected(httpserver::ResponseWriter& w) {
  httpserver::PlainError(w, "421 Misdirected Request", 421);
}

class LimitedConn final : public httpserver::Conn {
 public:
  LimitedConn(std::unique_ptr<httpserver::Conn> inner, std::shared_ptr<base::Semaphore> slots)
      : inner_(std::move(inner)), slots_(std::move(slots)) {}
  ~LimitedConn() override { Close(); }
  int Fd() const override { return inner_->Fd(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  void Close() override {
    if (closed_.exchange(true)) return;
    inner_->Close();
    slots_->Release();
  }

 private:
  std::unique_ptr<httpserver::Conn> inner_;
  std::shared_ptr<base::Semaphore> slots_;
  std::atomic<bool> closed_{false};
};

}  // namespace

httpserver::Middleware HostAllowlist(int port) {
  return [port](httpserver::Handler next) -> httpserver::Handler {
    return [port, next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (!InLoopbackSet(RequestHost(r), port)) {
        Misdirected(w);
        return;
      }
      next(w, r);
    };
  };
}

httpserver::Middleware InstanceHostAllowlist(std::string hostname, int port) {
  const std::string want = base::ToLower(fmt::format("{}:{}", hostname, port));
  return [want, port](httpserver::Handler next) -> httpserver::Handler {
    return [want, port, next = std::move(next)](httpserver::ResponseWriter& w,
                                                httpserver::Request& r) {
      const std::string host = RequestHost(r);
      const bool ok = r.Path == "/healthz" ? InLoopbackSet(host, port) : host == want;
      if (!ok) {
        Misdirected(w);
        return;
      }
      next(w, r);
    };
  };
}

httpserver::Handler LimitUnauthenticated(httpserver::Handler next, SessionStore& sessions,
                                         base::Semaphore& slots) {
  return [next = std::move(next), &sessions, &slots](httpserver::ResponseWriter& w,
                                                     httpserver::Request& r) {
    if (r.Path == "/healthz" || SessionFromCookie(r, sessions)) {
      next(w, r);
      return;
    }
    if (!slots.TryAcquire()) {
      w.Headers().Set("Retry-After", "1");
      httpserver::PlainError(w, "too many requests", 429);
      return;
    }
    struct Give {
      base::Semaphore& S;
      ~Give() { S.Release(); }
    } give{slots};
    next(w, r);
  };
}

httpserver::Handler CSP(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    httpserver::Header& h = w.Headers();
    h.Set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src "
          "'self'; img-src 'self' data:; font-src 'self'; object-src 'none'; frame-ancestors "
          "'none'; base-uri 'self'; form-action 'self'");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Cross-Origin-Resource-Policy", "same-origin");
    h.Set("X-Frame-Options", "DENY");
    next(w, r);
  };
}

LimitedListener::LimitedListener(httpserver::Listener& inner, int slots)
    : inner_(inner), slots_(std::make_shared<base::Semaphore>(slots)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

base::Result<std::unique_ptr<httpserver::Conn>> LimitedListener::Accept() {
  if (slots_->Acquire(ctx_)) return std::unexpected(httpserver::ErrListenerClosed);
  auto c = inner_.Accept();
  if (!c) {
    slots_->Release();
    return std::unexpected(c.error());
  }
  return std::unique_ptr<httpserver::Conn>(new LimitedConn(std::move(*c), slots_));
}

void LimitedListener::Close() {
  cancel_();
  inner_.Close();
}

}  // namespace torvelin::web
