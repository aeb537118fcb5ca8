/*
 * Hands menu clicks from the thread that reports them to threads blocked in a wait. A waiter
 * registers a receiver on its own stack, sleeps on the shared cv_, and unregisters under mu_
 * before returning, so receivers_ holds no dead pointer.
 */
#include "cmd/torvelintray/facility.h"

#include <algorithm>

namespace torvelin::tray {

const base::Error ErrPromptCancelled = base::NewError("prompt cancelled");

bool ClickHub::Deliver(ItemId item) {
  std::lock_guard lock(mu_);
  for (Receiver* r : receivers_) {
    if (r->Got == 0 && r->Items.contains(item)) {
      r->Got = item;
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

base::Error ClickHub::Wait(const base::Context& ctx, ItemId item) {
  const ItemId items[] = {item};
  base::Result<ItemId> got = WaitAny(ctx, items);
  return got ? base::Error() : got.error();
}

base::Result<ItemId> ClickHub::WaitAny(const base::Context& ctx, std::span<const ItemId> items) {
  base::DoneCallback on_done = ctx.OnDone([this] {
    // Taking mu_ keeps this notify from falling between a waiter's check and its sleep, where it
    // would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  Receiver me{std::set<ItemId>(items.begin(), items.end())};
  std::unique_lock lock(mu_);
  receivers_.push_back(&me);
  cv_.wait(lock, [&] { return me.Got != 0 || ctx.Done(); });
  receivers_.remove(&me);
  // A click handed over as ctx ended is still taken: it found its receiver.
  if (me.Got != 0) return me.Got;
  return std::unexpected(ctx.Err());
}

}  // namespace torvelin::tray
