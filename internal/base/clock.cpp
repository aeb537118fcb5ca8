/*
 * Runs delayed calls on two clocks and builds a cancellable sleep on top of them. Both clocks keep
 * pending calls in a map sorted by deadline and then arming order, guarded by a mutex, and take an
 * entry out before running it unlocked. The real clock has a background thread that waits for the
 * first entry, while the fake clock runs due entries on the thread that moves its time. Sleep
 * works with either, since it needs only AfterFunc and a context callback that wake the same
 * waiter.
 */
#include "internal/base/clock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/base/context.h"

namespace torvelin::base {

Error Clock::Sleep(const Context& ctx, Duration d) {
  // Tested before the duration, so an ended context reports its error even when d is zero or
  // negative.
  if (ctx.Done()) return ctx.Err();
  if (d <= Duration::zero()) return Error();
  struct Waiter {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Woken = false;
  };
  // Shared with both callbacks because Timer::Stop does not wait for a running call: wake may
  // still be using the mutex after Sleep has returned.
  auto w = std::make_shared<Waiter>();
  auto wake = [w] {
    {
      std::lock_guard lock(w->Mu);
      w->Woken = true;
    }
    w->Cv.notify_all();
  };
  DoneCallback on_done = ctx.OnDone(wake);
  std::unique_ptr<Timer> timer = AfterFunc(d, wake);
  {
    std::unique_lock lock(w->Mu);
    // The predicate covers a wake that came before the wait, such as OnDone running it at once
    // because ctx ended after the first check.
    w->Cv.wait(lock, [&] { return w->Woken; });
  }
  return ctx.Err();  // empty unless ctx ended first
}

// ---- Real clock --------------------------------------------------------------------------------

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Timers of the real clock: a map ordered by (deadline, sequence) served by one thread.
class RealClockImpl final : public Clock {
 public:
  Time Now() override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return Time::UnixNano(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    const SteadyTime when = std::chrono::steady_clock::now() + std::max(d, Duration::zero());
    std::lock_guard lock(mu_);
    // The sequence number keeps keys unique, so timers with equal deadlines fire in arming order
    // and Stop erases only its own entry.
    const Key key{when, next_seq_++};
    // Worked out before the insert. Only a new first entry has to wake the thread; otherwise it is
    // already due to wake early enough.
    const bool earliest = timers_.empty() || key < timers_.begin()->first;
    timers_.emplace(key, std::move(fn));
    if (!thread_.joinable()) {
      // Started by the first timer. The new thread blocks on mu_ until this method returns, then
      // finds the entry in the map.
      thread_ = std::jthread([this] { Loop(); });
    } else if (earliest) {
      cv_.notify_one();
    }
    return std::make_unique<RealTimer>(this, key);
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;

  class RealTimer final : public Timer {
   public:
    RealTimer(RealClockImpl* clock, Key key) : clock_(clock), key_(key) {}
    ~RealTimer() override { Stop(); }
    bool Stop() override {
      std::lock_guard lock(clock_->mu_);
      // Loop erases an entry before calling it, so nothing is left to erase once the call has
      // begun.
      return clock_->timers_.erase(key_) > 0;
    }

   private:
    RealClockImpl* clock_;
    Key key_;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        // Each wait is followed by a fresh look at the map, which covers spurious wakeups, stopped
        // timers and a newly armed earlier one.
        continue;
      }
      auto it = timers_.begin();
      // A copy: the entry may be stopped (erased) while this thread waits.
      const SteadyTime when = it->first.first;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      timers_.erase(it);
      // Unlocked so that fn can arm or stop timers on this clock without deadlocking on mu_.
      lock.unlock();
      fn();
      // Destroys the captures before relocking: one of them may own a Timer, whose destructor
      // takes mu_.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> timers_;
  uint64_t next_seq_ = 0;
  std::jthread thread_;  // runs for the life of the process
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers may be armed or fire while static objects are being torn down.
  static RealClockImpl* const kClock = new RealClockImpl();
  return *kClock;
}

// ---- Fake clock --------------------------------------------------------------------------------

struct FakeClock::State {
  // Deadline (Unix seconds, nanoseconds) and arming order.
  using Key = std::tuple<int64_t, int32_t, uint64_t>;

  std::mutex Mu;
  std::condition_variable Cv;  // signalled when a timer is armed
  Time Now;
  std::map<Key, std::function<void()>> Timers;
  uint64_t NextSeq = 0;

  // Fires, one at a time and without the lock, the earliest timer due at or before target.
  // Returns false when none is due.
  bool FireNext(const Time& target) {
    std::unique_lock lock(Mu);
    if (Timers.empty()) return false;
    auto it = Timers.begin();
    const Time when = Time::Unix(std::get<0>(it->first), std::get<1>(it->first));
    if (when.After(target)) return false;
    // Now only moves forward here; a timer whose deadline is already behind Now runs without
    // turning time back.
    if (when.After(Now)) Now = when;
    std::function<void()> fn = std::move(it->second);
    Timers.erase(it);
    lock.unlock();
    fn();
    return true;
  }
};

namespace {

// Holds the state weakly, so a handle that outlives its FakeClock finds nothing to stop and
// returns false.
class FakeTimer final : public Timer {
 public:
  FakeTimer(std::weak_ptr<FakeClock::State> state, FakeClock::State::Key key)
      : state_(std::move(state)), key_(key) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    auto s = state_.lock();
    if (!s) return false;
    std::lock_guard lock(s->Mu);
    return s->Timers.erase(key_) > 0;
  }

 private:
  std::weak_ptr<FakeClock::State> state_;
  FakeClock::State::Key key_;
};

class FiredTimer final : public Timer {
 public:
  bool Stop() override { return false; }
};

}  // namespace

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) { state_->Now = start; }

FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard lock(state_->Mu);
  return state_->Now;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  // Runs fn before taking the lock, so fn may use the clock. Such a timer never enters the map and
  // is not counted by PendingTimers or BlockUntilTimers.
  if (d <= Duration::zero()) {
    fn();
    return std::make_unique<FiredTimer>();
  }
  std::lock_guard lock(state_->Mu);
  const Time when = state_->Now.Add(d);
  const State::Key key{when.UnixSeconds(), when.Nanosecond(), state_->NextSeq++};
  state_->Timers.emplace(key, std::move(fn));
  state_->Cv.notify_all();
  return std::make_unique<FakeTimer>(state_, key);
}

void FakeClock::Advance(Duration d) {
  // Fixed once, before anything fires. With Advance(5s), a call fired at 1s that arms a 1s timer
  // sees it fire at 2s, while a 10s timer armed there is due at 11s and stays pending.
  Time target = Now().Add(std::max(d, Duration::zero()));
  while (state_->FireNext(target)) {
  }
  std::lock_guard lock(state_->Mu);
  // Keeps the later time if a fired call has itself moved the clock beyond target.
  if (target.After(state_->Now)) state_->Now = target;
}

void FakeClock::Set(Time t) {
  if (t.After(Now())) {
    while (state_->FireNext(t)) {
    }
  }
  std::lock_guard lock(state_->Mu);
  // Assigned unconditionally, so time can go back. Deadlines are absolute and stay put: a timer
  // due at 130s is 90s away after Set to 40s.
  state_->Now = t;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(state_->Mu);
  return state_->Timers.size();
}

void FakeClock::BlockUntilTimers(size_t n) {
  std::unique_lock lock(state_->Mu);
  state_->Cv.wait(lock, [&] { return state_->Timers.size() >= n; });
}

}  // namespace torvelin::base
