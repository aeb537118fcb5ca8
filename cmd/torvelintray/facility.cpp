#include "cmd/torvelintray/facility.h"

namespace torvelin::tray {

bool ClickHub::Deliver(ItemId item) {
  std::lock_guard lock(mu_);
  auto it = items_.find(item);
  if (it == items_.end() || it->second.Waiting <= it->second.Delivered) return false;
  ++it->second.Delivered;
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
  ++w.Waiting;
  cv_.wait(lock, [&] { return w.Delivered > 0 || ctx.Done(); });
  --w.Waiting;
  if (w.Delivered > 0) {
    --w.Delivered;
    return {};
  }
  return ctx.Err();
}

}  // namespace torvelin::tray
