#pragma once
// The relay double of the recovery tests: the plug-in double's relay model (testing/fakeremote)
// answering "remote.fetch_parent_v1" and "remote.request_checkpoint_v1" in process, a stall
// switch that holds a call until its context ends, staged checkpoint files read from the relay's
// transfer folder, and an import double that follows parent chains.
//
// Device a publishes a chain of one artifact's events on the account stream (positions 1, 2, ...,
// event k with hash ChainHash(k) and parent ChainHash(k - 1)); device b receives deliveries of
// that stream, bound to its cursor, and recovers what it misses.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/plugin/proto/remote_methods.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inbound/checkpoint_recovery.h"
#include "internal/remote/inbound/test_util.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "testing/fakeremote/relay.h"

namespace torvelin::remote::inbound::testutil {

inline const std::string kPublisher = "device-a";
inline const std::string kReceiver = "device-b";
inline const std::string kRelayStream = fakeremote::StreamIDOf("");
inline const std::string kRelayEpoch = std::string(fakeremote::kStreamEpoch);

inline std::string ChainHash(uint64_t k) { return Digest("chain-" + std::to_string(k)); }

// The k-th event of the chain; body_bytes > 0 makes its sealed body exactly that many bytes.
inline proto::RemoteEvent ChainEvent(uint64_t k, size_t body_bytes = 0) {
  proto::RemoteEvent e = Event(1);
  e.ArtifactID = "artifact-1";
  e.EventID = "chain-event-" + std::to_string(k);
  e.EventHash = ChainHash(k);
  e.ParentHash = k <= 1 ? "" : ChainHash(k - 1);
  e.Seq = k;
  e.Bytes.Bytes = R"({"v":2,"n":)" + std::to_string(k) + "}";
  if (body_bytes == 1) {
    e.Bytes.Bytes = "1";
  } else if (body_bytes > 1) {
    // A JSON string of exactly body_bytes bytes (quotes included).
    e.Bytes.Bytes = "\"" + std::string(body_bytes - 2, 'a' + static_cast<char>(k % 26)) + "\"";
  }
  e.BodyDigest = Hex(e.Bytes.Bytes);
  return e;
}

// A checkpoint of the chain's artifact that covers the stream up to coverage and stands for the
// state whose head hash is alignment.
inline proto::RemoteEvent CheckpointEvent(uint64_t coverage, const std::string& alignment,
                                          const std::string& label = "checkpoint") {
  proto::RemoteEvent e = ChainEvent(1);
  e.EventID = label + "-event";
  e.EventHash = Digest(label);
  e.ParentHash.clear();
  e.Lane = std::string(proto::kLaneRetained);
  e.CheckpointCoverage = coverage;
  e.CheckpointAlignmentHash = alignment;
  e.CheckpointGeneration = remote::outbound::CheckpointGenerationForEvent(e);
  e.Bytes.Bytes = R"({"v":2,"checkpoint":")" + label + "\"}";
  e.BodyDigest = Hex(e.Bytes.Bytes);
  return e;
}

// The relay as gap recovery reaches it, over the relay model.
class RelayDouble final : public DurableGapRemote, public DurableGapStagedRemote {
 public:
  RelayDouble(const std::string& dir, fakeremote::Script script = {})
      : relay_(dir, std::move(script)) {}

  fakeremote::Relay& Model() { return relay_; }

  // Publishes events as device a.
  void Publish(const std::vector<proto::RemoteEvent>& events) {
    proto::RemotePublishParams p{events};
    auto out = relay_.Handle(kPublisher, proto::kRemotePublish.Name, *base::EncodeJson(p));
    ASSERT_TRUE(out) << out.error().Message();
  }
  void PublishChain(uint64_t from, uint64_t to, size_t body_bytes = 0) {
    std::vector<proto::RemoteEvent> events;
    for (uint64_t k = from; k <= to; ++k) events.push_back(ChainEvent(k, body_bytes));
    Publish(events);
  }

  // The delivery to device b of the stream's events at positions from to from + count - 1.
  proto::RemoteInboundDeliveryV2 Delivery(const std::string& id, uint64_t from, size_t count) {
    auto state = relay_.Snapshot();
    EXPECT_TRUE(state);
    proto::RemoteInboundDeliveryV2 d;
    d.DeliveryID = id;
    d.ProtocolVersion = 1;
    d.StreamID = kRelayStream;
    d.StreamEpoch = kRelayEpoch;
    d.PredecessorPosition = from - 1;
    d.PredecessorCursor = fakeremote::CursorOf(kRelayStream, from - 1);
    d.Position = from - 1 + count;
    d.Cursor = fakeremote::CursorOf(kRelayStream, d.Position);
    d.CursorDigest = Hex(d.Cursor);
    for (const auto& st : state->Streams) {
      if (st.StreamID != kRelayStream) continue;
      for (const auto& se : st.Events) {
        if (se.Position >= from && se.Position < from + count) d.Events.push_back(se.Event);
      }
    }
    if (count > 1) {
      d.BatchEventCount = static_cast<uint16_t>(count);
      d.BatchDigest = *proto::RemoteReplayBatchDigest(d);
    }
    return d;
  }

  // A negotiation of the relay's account stream.
  static proto::RemoteNegotiateSyncV1Result Negotiated() {
    proto::RemoteNegotiateSyncV1Result n = Negotiation();
    n.StreamID = kRelayStream;
    n.StreamEpoch = kRelayEpoch;
    return n;
  }

  bool Stall = false;  // every call waits until its context ends
  std::function<void(std::string_view method)> BeforeCall;
  std::vector<std::string> FetchedHashes;
  std::vector<proto::RemoteRequestCheckpointV1Params> CheckpointRequests;
  std::vector<std::string> Completed;  // staged files removed

  base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context& ctx, const proto::RemoteFetchParentV1Params& p) override {
    FetchedHashes.push_back(p.EventHash);
    return Call<proto::RemoteFetchParentV1Result>(ctx, proto::kRemoteFetchParentV1.Name, p);
  }
  base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& p) override {
    CheckpointRequests.push_back(p);
    return Call<proto::RemoteRequestCheckpointV1Result>(ctx, proto::kRemoteRequestCheckpointV1.Name,
                                                        p);
  }
  // The staged body from the relay's transfer folder.
  base::Result<proto::RemoteRecoveryEventV1> HydrateRecoveryStagedCheckpoint(
      const base::Context&, const proto::RemoteRecoveryEventV1& record) override {
    std::ifstream in(relay_.StagedPath(record.StagedCheckpoint->TransferID), std::ios::binary);
    if (!in)
      return std::unexpected(base::NewError("daemon: staged recovery authority unavailable"));
    proto::RemoteRecoveryEventV1 out = record;
    out.Event.Bytes.Bytes.assign(std::istreambuf_iterator<char>(in), {});
    return out;
  }
  base::Error CompleteRecoveryStagedCheckpoint(const proto::RemoteRecoveryEventV1& r) override {
    Completed.push_back(r.StagedCheckpoint->TransferID);
    std::filesystem::remove(relay_.StagedPath(r.StagedCheckpoint->TransferID));
    return {};
  }

 private:
  template <class R, class P>
  base::Result<R> Call(const base::Context& ctx, std::string_view method, const P& params) {
    if (BeforeCall) BeforeCall(method);
    if (Stall) {
      ctx.Wait();
      return std::unexpected(ctx.Err());
    }
    TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(params));
    TV_ASSIGN_OR_RETURN(std::string answer, relay_.Handle(kReceiver, method, json));
    R r;
    TV_TRY(base::DecodeJson(answer, &r));
    return r;
  }

  fakeremote::Relay relay_;
};

// The canonical store as gap recovery sees it: an event applies when its parent is known (or it
// has none), a checkpoint makes its alignment hash known, and a scripted event answers its
// scripted outcome.
class ChainImporter {
 public:
  std::set<std::string> Known;
  std::map<std::string, ImportOutcome> Scripted;  // by event hash
  std::vector<std::vector<std::string>> Calls;    // the event hashes of each call
  // Set: every hash that becomes known is appended to this file, and Load reads them back (the
  // store outlives a killed process).
  std::string Journal;
  std::function<void(const proto::RemoteEvent&)> AfterImport;

  void Load() {
    std::ifstream in(Journal);
    for (std::string line; std::getline(in, line);) Known.insert(line);
  }

  std::vector<ImportOutcome> Import(const std::vector<proto::RemoteEvent>& events) {
    std::vector<ImportOutcome> out;
    auto& call = Calls.emplace_back();
    for (const proto::RemoteEvent& e : events) {
      call.push_back(e.EventHash);
      if (auto it = Scripted.find(e.EventHash); it != Scripted.end()) {
        out.push_back(it->second);
      } else if (Known.contains(e.EventHash)) {
        out.push_back(ImportOutcome::kAlreadyPresent);
      } else if (e.CheckpointCoverage != 0 || e.ParentHash.empty() ||
                 Known.contains(e.ParentHash)) {
        Learn(e.EventHash);
        if (!e.CheckpointAlignmentHash.empty()) Learn(e.CheckpointAlignmentHash);
        out.push_back(ImportOutcome::kApplied);
      } else {
        out.push_back(ImportOutcome::kMissingParent);
      }
      if (AfterImport) AfterImport(e);
    }
    return out;
  }
  void Learn(const std::string& hash) {
    Known.insert(hash);
    if (Journal.empty()) return;
    std::ofstream out(Journal, std::ios::app);
    out << hash << "\n";
  }
  InboundImportFunction Fn() {
    return [this](const std::vector<proto::RemoteEvent>& e) { return Import(e); };
  }
};

}  // namespace torvelin::remote::inbound::testutil
