#pragma once
// Time sources. Every component with a timeout, a window or a schedule takes a Clock, so that
// tests drive time with a FakeClock instead of sleeping.

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::base {

class Context;

// A pending call made by Clock::AfterFunc. Destroying the handle stops the timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call. Returns false when the call has already been made (or is being made);
  // it does not wait for a running call to finish.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual Time Now() = 0;

  // Calls fn once, after d has elapsed on this clock (d <= 0: as soon as possible). fn runs on a
  // thread of the clock (the real clock's timer thread, or the thread that advances a fake
  // clock); it must be quick and must not block. The clock must outlive the timer's use.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Waits for d on this clock. Returns ctx.Err() when ctx ends first (or had already ended).
  [[nodiscard]] Error Sleep(const Context& ctx, Duration d);

  // Time elapsed since t, by this clock.
  Duration Since(const Time& t) { return Now().Sub(t); }
};

// The system clock: Now() reads the wall clock; timers wait on the monotonic clock. One shared
// instance that lives as long as the process.
Clock& RealClock();

// A clock that stands still until a test advances it. Timers fire inside Advance, on the calling
// thread, in deadline order, with Now() set to each timer's deadline while it runs.
class FakeClock : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(Time start = Time::Unix(1704067200, 0));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() override;
  // A timer with d <= 0 fires at once, on the calling thread, before AfterFunc returns.
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d (d < 0 is treated as 0), firing every timer that falls due,
  // including timers that the fired calls arm within the window.
  void Advance(Duration d);
  // Sets the time. Moving forward fires due timers as Advance does; moving backward fires none.
  void Set(Time t);

  // The number of armed timers.
  size_t PendingTimers();
  // Blocks until at least n timers are armed: lets a test wait until another thread has started
  // to sleep or wait before it advances the clock.
  void BlockUntilTimers(size_t n);

  struct State;  // implementation detail, shared with the timers

 private:
  std::shared_ptr<State> state_;
};

}  // namespace torvelin::base
