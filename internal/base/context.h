#pragma once
// Contexts: cancellation, deadlines and request-scoped values, passed by value along a call chain.
//
// A Context is a cheap handle. The background context is never done. A context made by
// WithCancel or WithDeadline is done when its cancel function is called, its deadline passes or
// its parent is done, whichever comes first; it stays done. Children never outlive the
// cancellation of their parent, and a parent keeps no reference to a child that is gone.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::base {

// Err() of a context whose cancel function was called: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

namespace internal {
class DoneState;
struct ContextNode;
}  // namespace internal

// A callback registered with Context::OnDone. Destroying it (or Reset) unregisters the callback:
// once that returns, the callback will not run, and a call already running on another thread has
// finished (so the callback may use objects that die right after). Called from inside the
// callback itself it does not wait.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::shared_ptr<internal::DoneState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ~DoneCallback() { Reset(); }
  DoneCallback(DoneCallback&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  DoneCallback& operator=(DoneCallback&& o) noexcept {
    if (this != &o) {
      Reset();
      state_ = std::move(o.state_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

  void Reset();

 private:
  std::shared_ptr<internal::DoneState> state_;
  uint64_t id_ = 0;
};

// The key of a typed context value. Keys are compared by identity: declare each one once, as a
// static or inline variable.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context() = default;

  // Whether the context is done (cancelled or past its deadline).
  bool Done() const;
  // Empty while not done; then ErrCanceled or ErrDeadlineExceeded, never changing again.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Time> Deadline() const;

  // Blocks until the context is done. On a context that can never be done, blocks forever.
  void Wait() const;

  // Runs fn once when the context becomes done: at once on the calling thread when it already
  // is, else on the thread that cancels it. fn must be quick and must not block; it must not
  // take a lock that is held while OnDone is called or while its DoneCallback is reset.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // The value stored under key by this context or its nearest ancestor that has one; null when
  // none has.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock& clock,
                                                                Time deadline);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  static Context WithValueImpl(const Context& parent, const void* key,
                               std::shared_ptr<const void> value);
  const void* FindValue(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

inline Context Background() { return Context(); }

// A child that is done when cancel is called or the parent is done. Calling cancel more than
// once, or after the context is gone, does nothing. Call cancel when the work is finished:
// it releases the child's hold on the parent at once.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

// A child that is also done, with ErrDeadlineExceeded, once `clock` reaches deadline. The clock
// must outlive the context.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock& clock,
                                                       Time deadline);
inline std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock& clock,
                                                             Duration timeout) {
  return WithDeadline(parent, clock, clock.Now().Add(timeout));
}

// A child carrying value under key; done, deadline and other values come from the parent.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace torvelin::base
