#pragma once
// The publisher's two bounded queues behind one mutex, so that the pump can wait on both, on a
// timer of the publisher's clock and on the end of its context at once. Offers never wait.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/remote/outbound/publisher.h"

namespace torvelin::remote::outbound {

// Runs the crash tests' step hook (publisher.h) at a named durable step.
void PublisherStep(std::string_view step);

class RemotePublishAdapter::Queues {
 public:
  explicit Queues(size_t capacity) : s_(std::make_shared<State>()) { s_->Capacity = capacity; }

  bool TryOffer(PublishQueueSource source, plugin::proto::RemoteEvent event) {
    std::lock_guard l(s_->Mu);
    std::deque<plugin::proto::RemoteEvent>& q = s_->Of(source);
    if (q.size() >= s_->Capacity) return false;
    q.push_back(std::move(event));
    s_->Cv.notify_all();
    return true;
  }

  std::optional<plugin::proto::RemoteEvent> TryTake(PublishQueueSource source) {
    std::lock_guard l(s_->Mu);
    return s_->PopLocked(source);
  }

  bool Idle() {
    std::lock_guard l(s_->Mu);
    return s_->Live.empty() && s_->Resume.empty();
  }

  enum class Woke { kEvent, kTimer, kDone };
  struct Took {
    Woke Why = Woke::kDone;
    PublishQueueSource Source = PublishQueueSource::kLive;
    plugin::proto::RemoteEvent Event;
  };
  // Waits for an event (of `only` when given; the live queue is looked at first), for the clock
  // to reach deadline (when given) or for ctx to end. Queued events win over a due timer.
  Took Wait(const base::Context& ctx, base::Clock& clock, std::optional<base::Time> deadline,
            std::optional<PublishQueueSource> only) {
    auto fired = std::make_shared<bool>(false);
    std::unique_ptr<base::Timer> timer;
    if (deadline) {
      timer = clock.AfterFunc(deadline->Sub(clock.Now()), [s = s_, fired] {
        std::lock_guard l(s->Mu);
        *fired = true;
        s->Cv.notify_all();
      });
    }
    base::DoneCallback on_done = ctx.OnDone([s = s_] {
      std::lock_guard l(s->Mu);
      s->Cv.notify_all();
    });
    Took out;
    {
      std::unique_lock l(s_->Mu);
      for (;;) {
        if (ctx.Done()) break;
        bool got = false;
        for (PublishQueueSource src : {PublishQueueSource::kLive, PublishQueueSource::kResume}) {
          if (only && *only != src) continue;
          if (auto ev = s_->PopLocked(src)) {
            out = {Woke::kEvent, src, std::move(*ev)};
            got = true;
            break;
          }
        }
        if (got) break;
        if (*fired) {
          out.Why = Woke::kTimer;
          break;
        }
        s_->Cv.wait(l);
      }
    }
    on_done.Reset();
    if (timer) timer->Stop();
    return out;
  }

  // A one-slot wake-up: raising it twice before a wait counts once.
  class Signal {
   public:
    void Raise() {
      std::lock_guard l(mu_);
      raised_ = true;
      cv_.notify_all();
    }
    // True once raised (the slot is emptied); false when ctx ends first.
    bool Wait(const base::Context& ctx) {
      base::DoneCallback on_done = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      bool ok = false;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return raised_ || ctx.Done(); });
        ok = !ctx.Done();
        raised_ = false;
      }
      on_done.Reset();
      return ok;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
  };

 private:
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    std::deque<plugin::proto::RemoteEvent> Live;
    std::deque<plugin::proto::RemoteEvent> Resume;
    size_t Capacity = 1;

    std::deque<plugin::proto::RemoteEvent>& Of(PublishQueueSource s) {
      return s == PublishQueueSource::kLive ? Live : Resume;
    }
    std::optional<plugin::proto::RemoteEvent> PopLocked(PublishQueueSource s) {
      std::deque<plugin::proto::RemoteEvent>& q = Of(s);
      if (q.empty()) return std::nullopt;
      plugin::proto::RemoteEvent ev = std::move(q.front());
      q.pop_front();
      return ev;
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace torvelin::remote::outbound
