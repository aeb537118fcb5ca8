/*
 * Delivers queued samples through a send function, holding back while a count of inbound requests
 * is above zero. Enqueue puts items on a bounded channel; Run takes one, waits for the count to
 * reach zero and makes an attempt. A failed item goes to the back of the same channel and carries
 * its attempt count with it.
 */
#include "internal/remote/assembly/sync_observation.h"

#include <utility>

namespace torvelin::remote::assembly {

base::Duration SyncObservationRetryDelay(int attempts) {
  base::Duration d = kSyncObservationRetryInitial;
  // Five attempts give four doublings, 4 s; for a sixth, 4 s is already above half the maximum, so
  // 5 s is returned.
  for (int i = 1; i < attempts; ++i) {
    // Stops before passing the maximum, so nothing overflows however many attempts.
    if (d > kSyncObservationRetryMaximum / 2) return kSyncObservationRetryMaximum;
    d *= 2;
  }
  return std::min(d, kSyncObservationRetryMaximum);
}

SyncObservationQueue::SyncObservationQueue(Send send, Warn warn, base::Clock& clock)
    : send_(std::move(send)), warn_(std::move(warn)), clock_(clock) {}

void SyncObservationQueue::Warning(std::string_view message, const std::string& metric) {
  if (warn_) warn_(message, metric);
}

bool SyncObservationQueue::Enqueue(const plugin::proto::RemoteSyncObservationV1Params& params) {
  if (params.Validate()) return false;
  if (items_.TrySend(Item{params, 0})) return true;
  Warning("remote sync observation queue saturated; sample omitted", params.Metric);
  return false;
}

void SyncObservationQueue::BeginInbound() {
  inbound_.fetch_add(1);
  (void)wake_.TrySend(true);
}

void SyncObservationQueue::EndInbound() {
  int64_t n = inbound_.load();
  // A failed exchange reloads n, so the zero check is repeated and a surplus end, such as one
  // after a reset, cannot take the count below zero.
  while (n > 0 && !inbound_.compare_exchange_weak(n, n - 1)) {
  }
  (void)wake_.TrySend(true);
}

void SyncObservationQueue::ResetInbound() {
  inbound_.store(0);
  (void)wake_.TrySend(true);
}

bool SyncObservationQueue::WaitInboundResponse(const base::Context& ctx) {
  // wake_ holds one token, which may be stale or stand for several changes, so the count is read
  // again after each receive.
  while (inbound_.load() != 0) {
    if (!wake_.Recv(ctx)) return false;
  }
  return !ctx.Done();
}

bool SyncObservationQueue::Deliver(const base::Context& ctx, Item& item) {
  ++item.Attempts;
  auto [call_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kSyncObservationCallTimeout);
  base::Result<bool> accepted = send_(call_ctx, item.Params);
  cancel();
  return accepted.has_value() && *accepted;
}

void SyncObservationQueue::Run(const base::Context& ctx) {
  for (;;) {
    // 1.
    base::Result<Item> next = items_.Recv(ctx);
    if (!next) return;
    Item item = std::move(*next);
    // 2.
    if (!WaitInboundResponse(ctx)) return;
    // 3.
    if (Deliver(ctx, item)) continue;
    // 4, 5.
    if (item.Attempts >= kSyncObservationMaxAttempts) {
      Warning("remote sync observation retry budget exhausted; sample omitted", item.Params.Metric);
      continue;
    }
    if (clock_.Sleep(ctx, SyncObservationRetryDelay(item.Attempts))) return;
    if (ctx.Done()) return;
    // Copied first because the item is moved away below and the warning still needs its metric.
    const std::string metric = item.Params.Metric;
    if (!items_.TrySend(std::move(item))) {
      Warning("remote sync observation retry queue saturated; sample omitted", metric);
    }
  }
}

}  // namespace torvelin::remote::assembly
