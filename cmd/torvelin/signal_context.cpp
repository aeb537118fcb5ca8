#include "cmd/torvelin/signal_context.h"

#include <functional>

#include "internal/platform/signal_watch.h"

namespace torvelin::cli {

struct SignalContext::Impl {
  std::function<void()> cancel;
  platform::SignalWatch watch;

  explicit Impl(std::function<void()> c) : cancel(std::move(c)), watch([this](int) { cancel(); }) {}
};

SignalContext::SignalContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  impl_ = new Impl(cancel);
}

SignalContext::~SignalContext() {
  impl_->watch.Stop();
  impl_->cancel();
  delete impl_;
}

}  // namespace torvelin::cli
