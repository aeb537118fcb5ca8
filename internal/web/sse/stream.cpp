#include "internal/web/sse/stream.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace torvelin::web::sse {
namespace {

constexpr std::string_view kKeepAlive = ": keepalive\n\n";

// Wakes a queue every period, on a fixed schedule, until it is destroyed.
class PeriodicWake {
 public:
  PeriodicWake(base::Clock& clock, base::Duration period, std::shared_ptr<Queue> queue)
      : s_(std::make_shared<State>(clock, period, std::move(queue))) {
    Schedule(s_);
  }
  ~PeriodicWake() {
    std::lock_guard l(s_->Mu);
    s_->Stopped = true;
    if (s_->Pending) s_->Pending->Stop();
    s_->Pending.reset();
  }
  PeriodicWake(const PeriodicWake&) = delete;
  PeriodicWake& operator=(const PeriodicWake&) = delete;

 private:
  struct State {
    State(base::Clock& c, base::Duration p, std::shared_ptr<Queue> q)
        : Clock(c), Period(p), Target(std::move(q)) {}
    base::Clock& Clock;
    const base::Duration Period;
    const std::shared_ptr<Queue> Target;
    std::mutex Mu;
    bool Stopped = false;
    std::unique_ptr<base::Timer> Pending;
  };
  static void Schedule(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> weak = s;
    std::unique_ptr<base::Timer> t = s->Clock.AfterFunc(s->Period, [weak] {
      std::shared_ptr<State> self = weak.lock();
      if (!self) return;
      {
        std::lock_guard l(self->Mu);
        if (self->Stopped) return;
      }
      self->Target->Wake();
      Schedule(self);
    });
    std::lock_guard l(s->Mu);
    if (s->Stopped) {
      t->Stop();
      return;
    }
    s->Pending = std::move(t);
  }

  std::shared_ptr<State> s_;
};

// Writes data and flushes it within timeout, then lifts the deadline so that the wait for the
// next frame is not counted against it.
base::Error Send(httpserver::ResponseWriter& w, base::Duration timeout,
                 const std::function<base::Error()>& write) {
  if (base::Error err = w.SetWriteDeadline(timeout)) return err;
  if (base::Error err = write()) return err;
  if (base::Error err = w.Flush()) return err;
  return w.SetWriteDeadline(base::Duration::zero());
}

}  // namespace

base::Error WriteFrame(httpserver::ResponseWriter& w, const Event& ev) {
  const std::string_view data = ev.Body.empty() ? std::string_view("null") : ev.Body.Bytes;
  return w.Write(fmt::format("id: {}\nevent: {}\ndata: {}\n\n", ev.Seq, ev.Kind, data));
}

Stream::Stream(Bus& bus, StreamOptions options)
    : bus_(bus), opts_(options), connections_(options.Slots) {}

void Stream::Register(httpserver::Router& router) {
  router.Handle("GET /api/events/stream",
                [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeHTTP(w, r); });
}

void Stream::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // 1-2. A slot, given back however the handler ends.
  if (!connections_.TryAcquire()) {
    w.Headers().Set("Retry-After", "1");
    httpserver::PlainError(w, "too many streams", 429);
    return;
  }
  struct Slot {
    base::Semaphore& Slots;
    ~Slot() { Slots.Release(); }
  } slot{connections_};
  // The session's end, looked up before the answer starts: a session that ended between the
  // guard and here gets the guard's answer.
  base::Context session_ended;
  std::optional<base::Time> session_expires;
  if (opts_.Sessions != nullptr) {
    std::optional<std::string> cookie = r.CookieValue(kSessionCookie);
    std::optional<Session> session = cookie ? opts_.Sessions->Get(*cookie) : std::nullopt;
    if (!session) {
      httpserver::PlainError(w, "unauthorized", 401);
      return;
    }
    session_ended = opts_.Sessions->Lifetime(*cookie);
    session_expires = session->ExpiresAt;
  }
  // 3. Every writer of this server can flush part by part.
  // 4. The stream opens before any event arrives.
  httpserver::Header& h = w.Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache, no-transform");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  if (Send(w, opts_.WriteTimeout, [] { return base::Error(); })) return;
  // 5. The subscription, only now.
  auto queue = std::make_shared<Queue>(kStreamQueueCapacity);
  const uint64_t id = bus_.Subscribe(queue);
  struct Subscription {
    Bus& Subscribed;
    uint64_t ID;
    ~Subscription() { Subscribed.Unsubscribe(ID); }
  } subscription{bus_, id};
  // 6. The keepalive on its fixed period (stopped before the subscription ends).
  PeriodicWake ticker(*opts_.Clock, opts_.KeepAlive, queue);
  auto [ctx, cancel] = base::WithCancel(r.Ctx);
  base::DoneCallback on_closing;
  if (std::optional<base::Context> closing = opts_.Closing ? opts_.Closing() : std::nullopt) {
    on_closing = closing->OnDone(cancel);
  }
  base::DoneCallback on_session_end;
  std::function<void()> stop_expiry;
  if (session_expires) {
    on_session_end = session_ended.OnDone(cancel);
    auto [limited, stop] = base::WithDeadline(ctx, *opts_.Clock, *session_expires);
    ctx = limited;
    stop_expiry = stop;
  }
  struct StopExpiry {
    std::function<void()>& Stop;
    ~StopExpiry() {
      if (Stop) Stop();
    }
  } stop_expiry_at_end{stop_expiry};
  // 7.
  for (;;) {
    Queue::Next next = queue->Wait(ctx);
    if (std::holds_alternative<Queue::Done>(next)) return;
    base::Error err;
    if (const Event* ev = std::get_if<Event>(&next)) {
      err = Send(w, opts_.WriteTimeout, [&] { return WriteFrame(w, *ev); });
    } else {
      err = Send(w, opts_.WriteTimeout, [&] { return w.Write(kKeepAlive); });
    }
    if (err) return;
  }
}

}  // namespace torvelin::web::sse
