#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace torvelin::base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace internal {

// The done state of one cancellable context, shared by the context values derived from it
// without a cancellation of their own.
class DoneState {
 public:
  DoneState() = default;
  DoneState(const DoneState&) = delete;
  DoneState& operator=(const DoneState&) = delete;

  ~DoneState() {
    // No one can cancel this state any more: release the parent's callback and the timer.
    if (parent_ && parent_sub_ != 0) parent_->Unsubscribe(parent_sub_);
  }

  bool IsDone() const { return done_.load(std::memory_order_acquire); }

  Error Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Registers fn; returns its id, or 0 after running fn at once because the state is done.
  uint64_t Subscribe(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        const uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Removes callback id. When that callback is running on another thread, waits for it to end.
  void Unsubscribe(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    const auto self = std::this_thread::get_id();
    cv_.wait(lock, [&] { return running_id_ != id || running_thread_ == self; });
  }

  // The first call marks the state done with err and runs the callbacks, one at a time, on the
  // calling thread; later calls do nothing.
  void Cancel(const Error& err) {
    std::unique_ptr<Timer> timer;
    std::shared_ptr<DoneState> parent;
    uint64_t parent_sub = 0;
    {
      std::lock_guard lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      done_.store(true, std::memory_order_release);
      timer = std::move(timer_);
      parent = parent_;
      parent_sub = std::exchange(parent_sub_, 0);
    }
    cv_.notify_all();
    if (timer) timer->Stop();
    // A cancelled child needs no word from its parent any more.
    if (parent && parent_sub != 0) parent->Unsubscribe(parent_sub);
    std::unique_lock lock(mu_);
    while (!callbacks_.empty()) {
      auto it = callbacks_.begin();
      running_id_ = it->first;
      running_thread_ = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      callbacks_.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running_id_ = 0;
      cv_.notify_all();
    }
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed); });
  }

  // Links this (new) state under parent: parent's cancellation cancels this state with the
  // parent's error.
  void LinkParent(const std::shared_ptr<DoneState>& parent,
                  const std::shared_ptr<DoneState>& self) {
    DoneState* raw_parent = parent.get();  // alive while it runs its callbacks
    std::weak_ptr<DoneState> weak = self;
    {
      std::lock_guard lock(mu_);
      parent_ = parent;
    }
    const uint64_t id = parent->Subscribe([raw_parent, weak] {
      if (auto s = weak.lock()) s->Cancel(raw_parent->Err());
    });
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) parent_sub_ = id;
  }

  // Keeps the deadline timer; stops it instead when the state is already done.
  void SetTimer(std::unique_ptr<Timer> timer) {
    {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        timer_ = std::move(timer);
        return;
      }
    }
    timer->Stop();
  }

  std::optional<Time> Deadline;  // set before the state is shared

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  std::shared_ptr<DoneState> parent_;
  uint64_t parent_sub_ = 0;
  std::unique_ptr<Timer> timer_;
};

struct ContextNode {
  std::shared_ptr<const ContextNode> Parent;
  std::shared_ptr<DoneState> State;  // nearest cancellable state; null: never done
  const void* Key = nullptr;         // set on value nodes
  std::shared_ptr<const void> Value;
};

}  // namespace internal

using internal::ContextNode;
using internal::DoneState;

void DoneCallback::Reset() {
  if (state_ && id_ != 0) state_->Unsubscribe(id_);
  state_.reset();
  id_ = 0;
}

bool Context::Done() const { return node_ && node_->State && node_->State->IsDone(); }

Error Context::Err() const {
  if (!node_ || !node_->State) return Error();
  return node_->State->Err();
}

std::optional<Time> Context::Deadline() const {
  if (!node_ || !node_->State) return std::nullopt;
  return node_->State->Deadline;
}

void Context::Wait() const {
  if (!node_ || !node_->State) {
    std::promise<void> never;
    never.get_future().wait();
    return;
  }
  node_->State->Wait();
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->State) return DoneCallback();
  const uint64_t id = node_->State->Subscribe(std::move(fn));
  if (id == 0) return DoneCallback();
  return DoneCallback(node_->State, id);
}

Context Context::WithValueImpl(const Context& parent, const void* key,
                               std::shared_ptr<const void> value) {
  Context c;
  c.node_ = std::make_shared<const ContextNode>(ContextNode{
      parent.node_, parent.node_ ? parent.node_->State : nullptr, key, std::move(value)});
  return c;
}

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->Parent.get()) {
    if (n->Key == key) return n->Value.get();
  }
  return nullptr;
}

namespace {

std::shared_ptr<DoneState> NewCancellable(const std::shared_ptr<const ContextNode>& parent,
                                          std::optional<Time> deadline) {
  auto state = std::make_shared<DoneState>();
  state->Deadline = deadline;
  if (parent && parent->State) state->LinkParent(parent->State, state);
  return state;
}

std::function<void()> CancelFunc(const std::shared_ptr<DoneState>& state) {
  return [weak = std::weak_ptr<DoneState>(state)] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto state = NewCancellable(parent.node_, parent.Deadline());
  Context c;
  c.node_ = std::make_shared<const ContextNode>(ContextNode{parent.node_, state, nullptr, nullptr});
  return {c, CancelFunc(state)};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock& clock,
                                                       Time deadline) {
  if (std::optional<Time> current = parent.Deadline(); current && !deadline.Before(*current)) {
    return WithCancel(parent);  // the parent's earlier deadline governs
  }
  auto state = NewCancellable(parent.node_, deadline);
  Context c;
  c.node_ = std::make_shared<const ContextNode>(ContextNode{parent.node_, state, nullptr, nullptr});
  const Duration left = deadline.Sub(clock.Now());
  if (left <= Duration::zero()) {
    state->Cancel(ErrDeadlineExceeded);
  } else if (!state->IsDone()) {
    state->SetTimer(clock.AfterFunc(left, [weak = std::weak_ptr<DoneState>(state)] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
    }));
  }
  return {c, CancelFunc(state)};
}

}  // namespace torvelin::base
