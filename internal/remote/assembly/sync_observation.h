#pragma once
// Sync observations: a few health figures of the durable sync reported to the relay (a quarantined
// delivery, the age of the oldest outbox entry, ...). Each is one observation with a sample ID, a
// keyed digest (the device's sample key) of the figures and of a subject text that never leaves
// the device. They are best effort: a bounded queue with one worker delivers them one at a time,
// retrying a failed delivery with a doubling wait, and drops a sample with a warning when the
// queue is full or its attempts are spent. While an inbound delivery or finalize request is being
// answered nothing is sent (the inbound barrier), so observations never hold up an answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/plugin/proto/observation.h"

namespace torvelin::remote::assembly {

inline constexpr size_t kSyncObservationQueueCapacity = 256;
inline constexpr base::Duration kSyncObservationCallTimeout = std::chrono::seconds(3);
inline constexpr base::Duration kSyncObservationRetryInitial = std::chrono::milliseconds(250);
inline constexpr base::Duration kSyncObservationRetryMaximum = std::chrono::seconds(5);
inline constexpr int kSyncObservationMaxAttempts = 16;

class SyncObservationQueue {
 public:
  // One delivery: accepted, or the failure.
  using Send = std::function<base::Result<bool>(
      const base::Context& ctx, const plugin::proto::RemoteSyncObservationV1Params&)>;
  // A warning with the attribute "metric".
  using Warn = std::function<void(std::string_view message, const std::string& metric)>;

  // The retry waits run on clock; each attempt is bounded by kSyncObservationCallTimeout of real
  // time.
  SyncObservationQueue(Send send, Warn warn, base::Clock& clock);

  // Queues a valid observation without waiting; false (and a warning when full) otherwise.
  bool Enqueue(const plugin::proto::RemoteSyncObservationV1Params& params);
  // The worker: until ctx ends.
  void Run(const base::Context& ctx);

  // The inbound barrier: an inbound request began, its answer was written, the connection ended.
  void BeginInbound();
  void EndInbound();
  void ResetInbound();
  int64_t InboundRequests() const { return inbound_.load(); }

 private:
  struct Item {
    plugin::proto::RemoteSyncObservationV1Params Params;
    int Attempts = 0;
  };
  // False when ctx ended first.
  bool WaitInboundResponse(const base::Context& ctx);
  bool Deliver(const base::Context& ctx, Item& item);
  void Warning(std::string_view message, const std::string& metric);

  Send send_;
  Warn warn_;
  base::Clock& clock_;
  base::Chan<Item> items_{kSyncObservationQueueCapacity};
  base::Chan<bool> wake_{1};
  std::atomic<int64_t> inbound_{0};
};

// The retry wait after the given number of attempts (at least 1): 250 ms doubling, at most 5 s.
base::Duration SyncObservationRetryDelay(int attempts);

}  // namespace torvelin::remote::assembly
