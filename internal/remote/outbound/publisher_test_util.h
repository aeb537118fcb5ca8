#pragma once
// The in-process relay publish double of the publisher tests: Publish answers each event by a
// script (accepted with a durable receipt by default; retryable with a retry-after; terminal),
// may fail whole calls, answer fewer outcomes or swap two of them; it reports a connection state,
// the durable-receipt requirement and a negotiation with streams, and stages large retained
// checkpoints as real files in the outbox's "staged" folder. Every call is recorded.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/remote/outbound/publisher.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound::testutil {

namespace proto = plugin::proto;

class RelayPublishDouble final : public RemotePublishClient,
                                 public RemotePublishConnState,
                                 public RemoteOutboundRecoveryPolicy,
                                 public RemotePublishStagedCheckpointPolicy,
                                 public RemoteSyncObservationClient {
 public:
  std::string StagedDir;  // where staged files are written

  // The answer for one event: accepted with a receipt unless scripted otherwise.
  static proto::RemotePublishOutcome Committed(const proto::RemoteEvent& e, uint64_t position) {
    proto::RemotePublishOutcome o;
    o.EventID = e.EventID;
    o.Accepted = true;
    o.Durability = "committed";
    o.CommitCursor = "cursor-" + std::to_string(position);
    o.CommitPosition = position;
    o.StreamID = "stream-" + (e.NamespaceID.empty() ? std::string("account") : e.NamespaceID);
    o.StreamEpoch = "epoch-1";
    o.BodyDigest = base::Sha256Hex(e.Bytes.Bytes);
    o.EventIdentityDigest = base::Sha256Hex("identity:" + e.EventID);
    o.MetadataDigest = base::Sha256Hex("metadata:" + e.EventID);
    return o;
  }
  static proto::RemotePublishOutcome Retryable(base::Duration after) {
    proto::RemotePublishOutcome o;
    o.Retryable = true;
    o.RetryAfter = after;
    o.Error = "relay busy";
    return o;
  }
  static proto::RemotePublishOutcome Terminal() {
    proto::RemotePublishOutcome o;
    o.Error = "rejected";
    return o;
  }

  // Scripted answers by event ID, used once each in order; the event ID is filled in.
  void Script(const std::string& event_id, proto::RemotePublishOutcome o) {
    std::lock_guard l(mu_);
    script_[event_id].push_back(std::move(o));
  }
  void FailCalls(int n) {
    std::lock_guard l(mu_);
    fail_calls_ = n;
  }
  void SwapFirstTwo(int calls) {
    std::lock_guard l(mu_);
    swap_calls_ = calls;
  }
  void AnswerAtMost(size_t n) {
    std::lock_guard l(mu_);
    answer_at_most_ = n;
  }
  // Publish waits for the context to end and fails with its error.
  void HangUntilCancelled(bool on) {
    std::lock_guard l(mu_);
    hang_ = on;
  }
  void SetConnState(std::string s) {
    std::lock_guard l(mu_);
    conn_ = std::move(s);
  }
  void SetDurable(bool on) {
    std::lock_guard l(mu_);
    durable_ = on;
  }

  base::Result<proto::RemotePublishResult> Publish(
      const base::Context& ctx, const std::vector<proto::RemoteEvent>& events) override {
    std::unique_lock l(mu_);
    calls_.push_back(events);
    cv_.notify_all();
    if (hang_) {
      l.unlock();
      ctx.Wait();
      return std::unexpected(ctx.Err());
    }
    if (fail_calls_ != 0) {
      if (fail_calls_ > 0) --fail_calls_;
      return std::unexpected(base::NewError("daemon: remote plugin reconnecting"));
    }
    proto::RemotePublishResult r;
    for (const proto::RemoteEvent& e : events) {
      if (r.Outcomes.size() >= answer_at_most_) break;
      auto it = script_.find(e.EventID);
      proto::RemotePublishOutcome o;
      if (it != script_.end() && !it->second.empty()) {
        o = it->second.front();
        it->second.pop_front();
        o.EventID = e.EventID;
      } else {
        auto [pos, fresh] = positions_.emplace(e.EventID, positions_.size() + 1);
        o = Committed(e, pos->second);
      }
      r.Outcomes.push_back(std::move(o));
    }
    if (swap_calls_ > 0 && r.Outcomes.size() >= 2) {
      --swap_calls_;
      std::swap(r.Outcomes[0], r.Outcomes[1]);
    }
    return r;
  }
  std::string ConnState() override {
    std::lock_guard l(mu_);
    return conn_;
  }
  bool DurableReceiptRequired() override {
    std::lock_guard l(mu_);
    return durable_;
  }
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override {
    proto::RemoteNegotiateSyncV1Result r;
    r.Mode = DurableReceiptRequired() ? "delta_preferred" : "legacy";
    r.SelectedProtocol = 1;
    r.FeatureGateEnabled = r.Mode != "legacy";
    r.StreamID = "stream-ns-1";
    r.StreamEpoch = "epoch-1";
    r.Streams.push_back({"ns-1", "stream-ns-1", "epoch-1"});
    return r;
  }
  bool SupportsLargeRetainedCheckpoint(const proto::RemoteEvent&) override {
    return !StagedDir.empty();
  }
  base::Result<proto::RemoteEvent> PrepareLargeRetainedCheckpoint(
      const base::Context&, const proto::RemoteEvent& e) override {
    const std::string digest = base::Sha256Hex(e.Bytes.Bytes);
    torvelin::testing::WriteFileOrDie(base::filepath::Join({StagedDir, digest}), e.Bytes.Bytes);
    proto::RemoteEvent out = e;
    out.DaemonStagedPayloadV1 = proto::RemoteDaemonStagedPayloadV1{
        digest, static_cast<uint64_t>(e.Bytes.Bytes.size()), digest};
    out.Bytes.Bytes.clear();
    out.BodyDigest = digest;
    return out;
  }
  bool ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                          std::string_view sample) override {
    std::lock_guard l(mu_);
    observations_.push_back(std::string(metric) + " " + std::to_string(value) + " " +
                            std::string(unit) + " " + std::string(sample));
    return true;
  }

  std::vector<std::vector<proto::RemoteEvent>> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::string> Observations() {
    std::lock_guard l(mu_);
    return observations_;
  }
  // Waits (in real time, at most 10 s) until n calls were made.
  bool WaitForCalls(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<proto::RemotePublishOutcome>> script_;
  std::map<std::string, uint64_t> positions_;
  std::vector<std::vector<proto::RemoteEvent>> calls_;
  std::vector<std::string> observations_;
  int fail_calls_ = 0;  // negative: every call
  int swap_calls_ = 0;
  size_t answer_at_most_ = SIZE_MAX;
  bool hang_ = false;
  std::string conn_ = "connected";
  bool durable_ = false;
};

// The checkpoint machinery as the publisher sees it: records what it was asked to park.
class RecordingDrain final : public PublisherDrain {
 public:
  void DrainOnce(const base::Context&) override {
    std::lock_guard l(Mu);
    ++Drains;
  }
  base::Error HandleCheckpointNeededV1(
      const proto::RemoteCheckpointNeededV1Notification& n) override {
    std::lock_guard l(Mu);
    Requests.push_back(n.RequestID);
    return {};
  }
  base::Error ParkLiveForCheckpoint(std::string_view reason,
                                    const proto::RemoteEvent& event) override {
    std::lock_guard l(Mu);
    Parked.push_back(std::string(reason) + ":" + event.EventID);
    return {};
  }

  std::mutex Mu;
  int Drains = 0;
  std::vector<std::string> Requests;
  std::vector<std::string> Parked;
};

// A complete security generation of a namespace key.
inline void CompleteGeneration(proto::RemoteEvent& e) {
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(0x11);
  e.SecurityBarrierID.fill(0x22);
  e.SecurityGeneration = 4;
  e.KeyMode = "namespace-key-v1";
  e.KeyVersion = 1;
}

// The engine's form of a live event of artifact `artifact` with `pad` bytes of sealed content.
inline remote::bridge::OutboundEvent Outbound(const std::string& id, const std::string& artifact,
                                              size_t pad = 16, const std::string& lane = "live",
                                              const std::string& ns = "ns-1") {
  remote::bridge::OutboundEvent e;
  e.NamespaceID = ns;
  e.ArtifactID = artifact;
  e.EventID = id;
  e.EventHash = std::string(64, 'a');
  e.ParentHash = std::string(64, 'b');
  e.Kind = "memory";
  e.Type = "update";
  e.Timestamp = base::Time::Unix(1704067200, 0);
  e.Bytes = R"({"ct":")" + std::string(pad, 'x') + R"("})";
  e.Sequence = 1;
  e.Origin = "device-1";
  e.Lane = lane;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(0x11);
  e.SecurityBarrierID.fill(0x22);
  e.SecurityGeneration = 4;
  e.KeyMode = "namespace-key-v1";
  e.KeyVersion = 1;
  return e;
}

// The padding that gives Outbound(id, artifact, pad) exactly `bytes` of transport size.
inline size_t PadFor(const std::string& id, const std::string& artifact, int64_t bytes,
                     const std::string& lane = "live", const std::string& ns = "ns-1") {
  const int64_t base = RemoteEventApproxBytes(ToRemoteEvent(Outbound(id, artifact, 0, lane, ns)));
  return static_cast<size_t>(bytes - base);
}

}  // namespace torvelin::remote::outbound::testutil
