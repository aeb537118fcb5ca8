#include "internal/base/task.h"

#include <algorithm>

namespace torvelin::base {

// ---- TaskGroup ---------------------------------------------------------------------------------

const Error ErrTaskGroupClosed = NewError("task group closed");

TaskGroup::~TaskGroup() {
  Close();
  Wait();
}

std::list<TaskGroup::Task> TaskGroup::TakeFinishedLocked() {
  std::list<Task> done;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->Finished) done.splice(done.end(), tasks_, it);
    it = next;
  }
  return done;
}

Error TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> finished;  // joined after the lock is released
  std::lock_guard lock(mu_);
  if (closing_) return ErrTaskGroupClosed;
  finished = TakeFinishedLocked();
  tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  ++running_;
  // The new thread touches its entry only under mu_, which is held until the entry is complete.
  it->Thread = std::jthread([this, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release what the task captured before it counts as finished
    std::lock_guard task_lock(mu_);
    it->Finished = true;
    --running_;
    cv_.notify_all();
  });
  return Error();
}

void TaskGroup::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

bool TaskGroup::Closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void TaskGroup::Wait() {
  std::list<Task> finished;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    finished = TakeFinishedLocked();
  }
  // finished's destructor joins the threads (each has returned from its task already).
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// ---- Chan --------------------------------------------------------------------------------------

const Error ErrChanClosed = NewError("channel closed");

// ---- Semaphore ---------------------------------------------------------------------------------

void Semaphore::GrantLocked() {
  // Serve waiters strictly in order: the front blocks those behind it until it fits.
  for (Waiter& w : waiters_) {
    if (w.Granted) continue;
    if (size_ - used_ < w.N) break;
    used_ += w.N;
    w.Granted = true;
  }
  cv_.notify_all();
}

Error Semaphore::Acquire(const Context& ctx, int64_t n) {
  if (ctx.Done()) return ctx.Err();
  DoneCallback on_done = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (waiters_.empty() && size_ - used_ >= n) {
    used_ += n;
    return Error();
  }
  auto it = waiters_.insert(waiters_.end(), Waiter{n});
  cv_.wait(lock, [&] { return it->Granted || ctx.Done(); });
  if (it->Granted) {
    waiters_.erase(it);
    return Error();
  }
  waiters_.erase(it);
  // Leaving the queue may let those behind proceed.
  GrantLocked();
  return ctx.Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || size_ - used_ < n) return false;
  used_ += n;
  return true;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
  GrantLocked();
}

size_t Semaphore::Waiters() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Waiter& w : waiters_) n += w.Granted ? 0 : 1;
  return n;
}

// ---- Ticker ------------------------------------------------------------------------------------

struct Ticker::State {
  std::mutex Mu;
  std::condition_variable Cv;
  Clock* TickClock = nullptr;
  Duration Period{};
  bool Stopped = false;
  std::optional<Time> Pending;  // the unclaimed tick
  std::unique_ptr<Timer> Armed;

  // Arms the timer for `when`. Called with mu held; the clock never calls back synchronously
  // here because `when` lies in the future.
  static void ArmLocked(const std::shared_ptr<State>& s, Time when) {
    const Duration d = std::max(when.Sub(s->TickClock->Now()), Duration(1));
    s->Armed = s->TickClock->AfterFunc(d, [weak = std::weak_ptr<State>(s), when] {
      if (auto self = weak.lock()) Fire(self, when);
    });
  }

  static void Fire(const std::shared_ptr<State>& s, Time when) {
    std::lock_guard lock(s->Mu);
    if (s->Stopped) return;
    const Time now = s->TickClock->Now();
    if (!s->Pending) {
      s->Pending = now;
      s->Cv.notify_all();
    }
    // The next tick after now on the original schedule; missed ones are skipped.
    const Duration late = std::max(now.Sub(when), Duration::zero());
    const int64_t periods = late / s->Period + 1;
    ArmLocked(s, when.Add(s->Period * periods));
  }
};

Ticker::Ticker(Clock& clock, Duration period) : s_(std::make_shared<State>()) {
  s_->TickClock = &clock;
  s_->Period = period > Duration::zero() ? period : Duration(1);
  std::lock_guard lock(s_->Mu);
  State::ArmLocked(s_, clock.Now().Add(s_->Period));
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(s_->Mu);
    s_->Stopped = true;
    s_->Pending.reset();
    timer = std::move(s_->Armed);
  }
  if (timer) timer->Stop();
}

Result<Time> Ticker::Wait(const Context& ctx) {
  DoneCallback on_done = ctx.OnDone([s = s_.get()] {
    std::lock_guard lock(s->Mu);
    s->Cv.notify_all();
  });
  std::unique_lock lock(s_->Mu);
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (s_->Pending) {
      const Time t = *s_->Pending;
      s_->Pending.reset();
      return t;
    }
    s_->Cv.wait(lock);
  }
}

}  // namespace torvelin::base
