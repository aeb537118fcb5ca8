/*
 * Decides which requests and connections are served. Host checks answer 421 to unexpected names,
 * requests without a session compete for a limited number of slots, and CSP adds security headers.
 * Below them LimitedListener caps open connections: when its slots run out, it shuts down waiting
 * connections to make room for the client just accepted. The two levels meet in MarkTrusted, which
 * a request with a session calls on its connection so that it is shed last.
 */
#include "internal/web/guards.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <list>
#include <mutex>

#include "internal/base/text.h"

namespace torvelin::web {
namespace {

std::string RequestHost(const httpserver::Request& r) {
  return base::ToLower(base::TrimSpace(r.Host));
}

// Expects a host already lowercased by RequestHost. With port 8080, "localhost" and
// "localhost:8080" pass and "localhost:9090" does not; an IPv6 address with a port needs its
// brackets.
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

}  // namespace

// The open connections of one listener in the order they were accepted, and the clients held
// for a slot. Every field of a LimitedConn below is guarded by Mu too.
class LimitedListener::Table {
 public:
  std::mutex Mu;
  // Not owned; each connection adds itself on construction and leaves in Close.
  std::list<TrackedConn*> Conns;
  int Held = 0;      // accepted clients waiting for a slot
  int Shedding = 0;  // connections shut down for them that have not closed yet

  // Sheds connections until every held client has one on its way out (or none can go).
  void MakeRoom();
};

// Takes over a slot that Accept has already acquired and gives it back on Close. Sharing the
// semaphore and table lets a connection outlive its listener.
class LimitedListener::TrackedConn final : public httpserver::Conn {
 public:
  TrackedConn(std::unique_ptr<httpserver::Conn> inner, std::shared_ptr<base::Semaphore> slots,
              std::shared_ptr<LimitedListener::Table> table)
      : inner_(std::move(inner)), slots_(std::move(slots)), table_(std::move(table)) {
    std::lock_guard l(table_->Mu);
    at_ = table_->Conns.insert(table_->Conns.end(), this);
  }
  ~TrackedConn() override { Close(); }
  int Fd() const override { return inner_->Fd(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  void Close() override {
    {
      std::lock_guard l(table_->Mu);
      if (closed_) return;
      closed_ = true;
      table_->Conns.erase(at_);
      if (shed_) --table_->Shedding;
      inner_->Close();  // under the lock: a shed never shuts down a descriptor that was reused
    }
    // closed_ lets only the first Close get here; a second release would raise the limit.
    slots_->Release();
  }
  void SetPhase(Phase phase) override {
    {
      std::lock_guard l(table_->Mu);
      waiting_ = phase == Phase::kWaiting;
    }
    // MakeRoom locks Mu itself, so the block above must end first. If every connection was busy
    // when a client was held, this call is what finds it room later.
    if (phase == Phase::kWaiting) table_->MakeRoom();
  }
  void MarkTrusted() override {
    std::lock_guard l(table_->Mu);
    trusted_ = true;
  }

  // With the table's lock held.
  bool Sheddable(bool trusted) const { return waiting_ && !shed_ && trusted_ == trusted; }
  // Needs the table's lock. The connection stays listed and keeps its slot until its owner calls
  // Close, so MakeRoom can go on iterating.
  void Shed() {
    shed_ = true;
    ++table_->Shedding;
    ::shutdown(inner_->Fd(), SHUT_RDWR);
  }

 private:
  std::unique_ptr<httpserver::Conn> inner_;
  std::shared_ptr<base::Semaphore> slots_;
  std::shared_ptr<LimitedListener::Table> table_;
  std::list<TrackedConn*>::iterator at_;
  bool closed_ = false;
  bool waiting_ = true;
  bool trusted_ = false;
  bool shed_ = false;
};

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
      // For /healthz the loopback names replace the instance name, they do not add to it.
      // Elsewhere the port is required.
      const bool ok = r.Path == "/healthz" ? InLoopbackSet(host, port) : host == want;
      if (!ok) {
        Misdirected(w);
        return;
      }
      next(w, r);
    };
  };
}

// Keeps references to sessions and slots, so both must outlive the handler.
httpserver::Handler LimitUnauthenticated(httpserver::Handler next, SessionStore& sessions,
                                         base::Semaphore& slots) {
  return [next = std::move(next), &sessions, &slots](httpserver::ResponseWriter& w,
                                                     httpserver::Request& r) {
    if (r.Path == "/healthz") {
      next(w, r);
      return;
    }
    if (SessionFromCookie(r, sessions)) {
      if (r.Connection != nullptr) r.Connection->MarkTrusted();
      next(w, r);
      return;
    }
    if (!slots.TryAcquire()) {
      w.Headers().Set("Retry-After", "1");
      httpserver::PlainError(w, "too many requests", 429);
      return;
    }
    // The destructor returns the slot even if next throws.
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

// Goes through untrusted connections first, then trusted ones, oldest first. With Held 2 and
// Shedding 1, it sheds one more and stops.
void LimitedListener::Table::MakeRoom() {
  std::lock_guard l(Mu);
  for (bool trusted : {false, true}) {
    for (TrackedConn* c : Conns) {
      if (Held <= Shedding) return;
      if (c->Sheddable(trusted)) c->Shed();
    }
  }
}

LimitedListener::LimitedListener(httpserver::Listener& inner, int slots)
    : inner_(inner),
      slots_(std::make_shared<base::Semaphore>(slots)),
      table_(std::make_shared<Table>()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

base::Result<std::unique_ptr<httpserver::Conn>> LimitedListener::Accept() {
  if (ctx_.Done()) return std::unexpected(httpserver::ErrListenerClosed);
  auto c = inner_.Accept();
  if (!c) return std::unexpected(c.error());
  if (!slots_->TryAcquire()) {
    {
      std::lock_guard l(table_->Mu);
      // Counted before MakeRoom, which otherwise would see no one to make room for.
      ++table_->Held;
    }
    table_->MakeRoom();
    // Waits until some connection closes, or until Close cancels ctx_.
    base::Error err = slots_->Acquire(ctx_);
    {
      std::lock_guard l(table_->Mu);
      --table_->Held;
    }
    if (err) {
      (*c)->Close();
      return std::unexpected(httpserver::ErrListenerClosed);
    }
  }
  // The slot now belongs to the TrackedConn.
  return std::unique_ptr<httpserver::Conn>(new TrackedConn(std::move(*c), slots_, table_));
}

void LimitedListener::Close() {
  // Wakes an Accept waiting for a slot, which is not inside the inner listener at that point.
  cancel_();
  inner_.Close();
}

}  // namespace torvelin::web
