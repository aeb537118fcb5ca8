/*
 * Joins a cancellable child of the given context to a signal watch, so that a watched signal
 * cancels what Ctx() returns.
 */
#include "cmd/torvelin/signal_context.h"

#include <functional>

#include "internal/platform/signal_watch.h"

namespace torvelin::cli {

struct SignalContext::Impl {
  std::function<void()> Cancel;
  // Declared after Cancel, so the function is in place before a signal can call it.
  platform::SignalWatch Watch;

  explicit Impl(std::function<void()> c) : Cancel(std::move(c)), Watch([this](int) { Cancel(); }) {}
};

SignalContext::SignalContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  impl_ = new Impl(cancel);
}

SignalContext::~SignalContext() {
  // The watch stops first because its handler reaches Cancel through impl_, which is deleted
  // below.
  impl_->Watch.Stop();
  impl_->Cancel();
  delete impl_;
}

}  // namespace torvelin::cli
