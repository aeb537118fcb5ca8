#include "cmd/torvelintray/facility.h"

namespace torvelin::tray {

bool ClickHub::Deliver(ItemId item) {
  std::lock_guard lock(mu_);
  auto it = items_.find(item);
  if (it == items_.end() || it->second.waiting <= it->second.delivered) return false;
  ++it->second.delivered;
  cv_.notify_all();
  return true;
}

base::Error ClickHub::Wait(const base::Context& ctx, ItemId item) {
  base::DoneCallback on_done = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  Waiters& w = items_[item];
  ++w.waiting;
  cv_.wait(lock, [&] { return w.delivered > 0 || ctx.Done(); });
  --w.waiting;
  if (w.delivered > 0) {
    --w.delivered;
    return {};
  }
  return ctx.Err();
}

}  // namespace torvelin::tray
