#pragma once
// Test support (tests and benchmarks; never the program): remote publishers that keep every
// event handed to them. RecordingPublisher offers neither optional interface, so version 3 is
// never chosen and an oversized retained state is always marked; CapableRecordingPublisher also
// answers the capability query and the staged-transfer question as its switches say.

#include <atomic>
#include <cstddef>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/remote/bridge/providers.h"

namespace torvelin::remote::bridge::testutil {

class RecordingPublisher : public RemoteEventPublisher {
 public:
  // With keep_bytes false the envelopes are dropped and only their sizes kept (benchmarks).
  explicit RecordingPublisher(bool keep_bytes = true) : keep_bytes_(keep_bytes) {}

  void PublishOutbound(OutboundEvent event) override {
    const std::size_t size = event.Bytes.size();
    if (!keep_bytes_) event.Bytes.clear();
    base::MutexLock lock(mu_);
    sizes_.push_back(size);
    events_.push_back(std::move(event));
  }

  std::vector<OutboundEvent> Events() {
    base::MutexLock lock(mu_);
    return events_;
  }
  // The sealed size of each event, in order.
  std::vector<std::size_t> Sizes() {
    base::MutexLock lock(mu_);
    return sizes_;
  }
  std::size_t Count() {
    base::MutexLock lock(mu_);
    return events_.size();
  }
  void Clear() {
    base::MutexLock lock(mu_);
    events_.clear();
    sizes_.clear();
  }

 private:
  const bool keep_bytes_;
  base::Mutex mu_;
  std::vector<OutboundEvent> events_ TV_GUARDED_BY(mu_);
  std::vector<std::size_t> sizes_ TV_GUARDED_BY(mu_);
};

class CapableRecordingPublisher : public RecordingPublisher,
                                  public EnvelopeCapsPublisher,
                                  public LargeRetainedCheckpointPublisher {
 public:
  using RecordingPublisher::RecordingPublisher;

  bool EnvelopeV3Enabled(const base::Context&) override { return V3Enabled.load(); }
  bool SupportsLargeRetainedCheckpoint(const OutboundEvent&) override {
    ++LargeRetainedAsked;
    return LargeRetained.load();
  }

  std::atomic<bool> V3Enabled{false};
  std::atomic<bool> LargeRetained{false};
  std::atomic<int> LargeRetainedAsked{0};
};

}  // namespace torvelin::remote::bridge::testutil
