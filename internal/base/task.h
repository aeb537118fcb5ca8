#pragma once
// Concurrency building blocks: a group of tasks on their own threads, a bounded channel (a FIFO
// queue between threads), a weighted semaphore, a ticker and a once-only call. Every blocking
// call takes a Context and returns its error when it ends first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::base {

// ---- TaskGroup ---------------------------------------------------------------------------------

// Spawn() on a group that is closing: "task group closed".
extern const Error ErrTaskGroupClosed;

// Runs tasks on threads of their own and waits for them. Once Close is called no task starts
// any more; tasks already running go on. The destructor closes the group and waits, so it must
// not run on one of the group's own tasks.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread; ErrTaskGroupClosed once the group is closing. fn must not throw.
  [[nodiscard]] Error Spawn(std::function<void()> fn);
  // Refuses new tasks from now on.
  void Close();
  bool Closing() const;
  // Blocks until every task started so far has returned.
  void Wait();
  // The number of tasks that have not yet returned.
  size_t Running() const;

 private:
  struct Task {
    std::jthread Thread;
    bool Finished = false;
  };
  // Moves the threads of finished tasks out of tasks_ (with mu_ held) so they can be joined.
  std::list<Task> TakeFinishedLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  size_t running_ = 0;
  std::list<Task> tasks_;
};

// ---- Chan --------------------------------------------------------------------------------------

// Send on a closed channel, or Recv on a closed and drained one: "channel closed".
extern const Error ErrChanClosed;

// A bounded FIFO queue between threads. Copies are handles to one and the same channel.
template <class T>
class Chan {
 public:
  // capacity is the number of values the channel holds (at least 1).
  explicit Chan(size_t capacity) : s_(std::make_shared<State>()) {
    s_->Capacity = capacity == 0 ? 1 : capacity;
  }

  // Queues v unless the channel is full or closed; says whether it did.
  bool TrySend(T v) {
    std::lock_guard lock(s_->Mu);
    if (s_->Closed || s_->Queue.size() >= s_->Capacity) return false;
    s_->Queue.push_back(std::move(v));
    s_->Cv.notify_all();
    return true;
  }

  // Waits for room and queues v. ErrChanClosed when the channel is (or gets) closed first;
  // ctx.Err() when ctx ends first.
  [[nodiscard]] Error Send(const Context& ctx, T v) {
    DoneCallback on_done = ctx.OnDone([s = s_.get()] { s->Wake(); });
    std::unique_lock lock(s_->Mu);
    for (;;) {
      if (s_->Closed) return ErrChanClosed;
      if (ctx.Done()) return ctx.Err();
      if (s_->Queue.size() < s_->Capacity) {
        s_->Queue.push_back(std::move(v));
        s_->Cv.notify_all();
        return Error();
      }
      s_->Cv.wait(lock);
    }
  }

  // Takes the oldest value, if there is one.
  std::optional<T> TryRecv() {
    std::lock_guard lock(s_->Mu);
    if (s_->Queue.empty()) return std::nullopt;
    T v = std::move(s_->Queue.front());
    s_->Queue.pop_front();
    s_->Cv.notify_all();
    return v;
  }

  // Waits for a value. A closed channel still gives the values queued before Close, then
  // ErrChanClosed. ctx.Err() when ctx is done; cancellation is seen before queued values.
  Result<T> Recv(const Context& ctx) {
    DoneCallback on_done = ctx.OnDone([s = s_.get()] { s->Wake(); });
    std::unique_lock lock(s_->Mu);
    for (;;) {
      if (ctx.Done()) return std::unexpected(ctx.Err());
      if (!s_->Queue.empty()) {
        T v = std::move(s_->Queue.front());
        s_->Queue.pop_front();
        s_->Cv.notify_all();
        return v;
      }
      if (s_->Closed) return std::unexpected(ErrChanClosed);
      s_->Cv.wait(lock);
    }
  }

  // Closes the channel: senders fail, receivers drain what is queued. Closing twice does
  // nothing.
  void Close() {
    std::lock_guard lock(s_->Mu);
    s_->Closed = true;
    s_->Cv.notify_all();
  }

  size_t Len() const {
    std::lock_guard lock(s_->Mu);
    return s_->Queue.size();
  }
  size_t Cap() const { return s_->Capacity; }

 private:
  struct State {
    mutable std::mutex Mu;
    std::condition_variable Cv;
    std::deque<T> Queue;
    size_t Capacity = 1;
    bool Closed = false;

    void Wake() {
      std::lock_guard lock(Mu);
      Cv.notify_all();
    }
  };
  std::shared_ptr<State> s_;
};

// ---- Semaphore ---------------------------------------------------------------------------------

// A weighted semaphore of `size` units: Acquire(n) waits for n of them; waiters are served in
// arrival order, so a large request is not starved by small ones.
class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n units, waiting while they are not free or earlier waiters are queued. On ctx's end
  // returns ctx.Err() and takes nothing. A request above the size waits for ctx to end.
  [[nodiscard]] Error Acquire(const Context& ctx, int64_t n = 1);
  // Takes n units only when they are free and nobody waits.
  bool TryAcquire(int64_t n = 1);
  // Gives back n units.
  void Release(int64_t n = 1);
  // The number of Acquire calls waiting.
  size_t Waiters();

 private:
  struct Waiter {
    int64_t N;
    bool Granted = false;
  };
  void GrantLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  const int64_t size_;
  int64_t used_ = 0;
  std::list<Waiter> waiters_;
};

// ---- Ticker ------------------------------------------------------------------------------------

// Ticks every period on a clock. It holds at most one tick: ticks that fall due while one is
// still unclaimed are dropped, and the schedule keeps its phase (period, 2*period, ...).
class Ticker {
 public:
  // period must be positive; a non-positive period is taken as one nanosecond.
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick and returns the clock's time when it fell due; ctx.Err() when ctx is
  // done first. After Stop no tick comes any more.
  Result<Time> Wait(const Context& ctx);
  // Stops ticking; a tick not yet claimed is dropped.
  void Stop();

  struct State;  // implementation detail, shared with the timer callbacks

 private:
  std::shared_ptr<State> s_;
};

// ---- Once --------------------------------------------------------------------------------------

// Runs a function once: the first Do runs it, later calls wait until it has returned and then
// do nothing.
class Once {
 public:
  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& Done;
      ~MarkDone() { Done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(fn)();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace torvelin::base
