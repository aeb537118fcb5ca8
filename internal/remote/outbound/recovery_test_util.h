#pragma once
// Shared fixture of the recovery tests: the real outbox, rescan markers, watermarks and
// obligations in a fresh folder, and builders of events and obligations under one complete
// security generation (access generation 3, access set 0x11..., security generation 4, barrier
// 0x22..., "namespace-key-v1" version 1).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/outbox_test_util.h"
#include "internal/remote/outbound/recovery.h"
#include "internal/remote/outbound/recovery_event_util.h"
#include "internal/remote/outbound/test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound::testutil {

inline void SetGeneration(plugin::proto::RemoteEvent& e, uint64_t key_version = 1) {
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(0x11);
  e.SecurityGeneration = 4;
  e.SecurityBarrierID.fill(0x22);
  e.KeyMode = "namespace-key-v1";
  e.KeyVersion = key_version;
}

inline remote::bridge::RemoteRecoveryGeneration Generation(uint64_t key_version = 1) {
  remote::bridge::RemoteRecoveryGeneration g;
  g.AccessGeneration = 3;
  g.AccessSetHash.fill(0x11);
  g.SecurityGeneration = 4;
  g.SecurityBarrierID.fill(0x22);
  g.KeyMode = "namespace-key-v1";
  g.KeyVersion = key_version;
  return g;
}

// A live event of ns-1/artifact-1 at sequence seq under the test generation.
inline plugin::proto::RemoteEvent SealedLive(const std::string& id, uint64_t seq,
                                             const std::string& ns = "ns-1") {
  plugin::proto::RemoteEvent e = LiveEvent(id, ns);
  e.Seq = seq;
  e.BranchID = "main";
  SetGeneration(e);
  return e;
}

// A local obligation of artifact in ns-1, verified for marker generation gen: its checkpoint
// "cp-<artifact>" of head "head-1" made from sequence 5, committed at position 11.
inline RemoteCheckpointObligationV1 VerifiedLocal(const std::string& artifact, uint64_t gen,
                                                  const std::string& scope = "ns-1") {
  RemoteCheckpointObligationV1 o = RequestObligation();
  ClearObligationRequest(o);
  o.ScopeID = scope;
  o.ArtifactID = artifact;
  o.BranchID = "main";
  o.Reason = "live-event-exceeds-transport-ceiling";
  Prepare(o);
  o.CheckpointGeneration =
      CheckpointGenerationForObligation(o.AccessGeneration, o.AccessSetHash, o.SecurityGeneration,
                                        o.SecurityBarrier, o.KeyMode, o.KeyVersion);
  o.CheckpointEventID = "cp-" + artifact;
  Commit(o, "verified");
  o.MarkerGeneration = gen;
  return o;
}

// The sync engine as the recovery source: it seals the head it holds for a branch as a retained
// checkpoint under the scope's current generation (refusing another requested alignment, and a
// stored generation that is no longer current), and hands the events it was given to a rebuild.
class EngineDouble {
 public:
  struct Head {
    std::string EventID;
    std::string Hash;  // lower-case hex
    uint64_t Sequence = 0;
  };
  std::map<std::string, Head> Heads;  // by artifact (branch "main")
  remote::bridge::RemoteRecoveryGeneration Current = Generation();
  size_t CheckpointBytes = 64;  // size of a sealed checkpoint
  int Materialized = 0;
  // What Rebuild emits and answers.
  std::vector<remote::bridge::OutboundEvent> Rebuilt;
  std::vector<remote::bridge::RemoteCheckpointObligation> RebuildObligations;
  std::vector<remote::bridge::RemoteRecoveryRequest> Requests;

  void SetHead(const std::string& artifact, const std::string& id, char hash, uint64_t seq) {
    Heads[artifact] = {id, std::string(64, hash), seq};
  }

  base::Result<remote::bridge::RemoteCheckpointMaterialization> Materialize(
      const remote::bridge::RemoteCheckpointMaterializeRequest& req) {
    ++Materialized;
    auto it = Heads.find(req.ArtifactID);
    if (it == Heads.end() || req.Coverage == 0) {
      return std::unexpected(remote::bridge::ErrRemoteCheckpointUnavailable);
    }
    const Head& h = it->second;
    if (!req.ExpectedAlignmentHash.empty() && base::ToLower(req.ExpectedAlignmentHash) != h.Hash) {
      return std::unexpected(remote::bridge::ErrRemoteCheckpointUnavailable);
    }
    if (req.Generation.Valid() && !(req.Generation == Current)) {
      return std::unexpected(remote::bridge::ErrRemoteCheckpointGenerationSuperseded);
    }
    remote::bridge::OutboundEvent e;
    e.AccessGeneration = Current.AccessGeneration;
    e.AccessSetHash = Current.AccessSetHash;
    e.SecurityGeneration = Current.SecurityGeneration;
    e.SecurityBarrierID = Current.SecurityBarrierID;
    e.KeyMode = Current.KeyMode;
    e.KeyVersion = Current.KeyVersion;
    e.CheckpointCoverage = req.Coverage;
    e.CheckpointGeneration = *remote::bridge::RemoteCheckpointGenerationDigest(Current);
    e.NamespaceID = req.ScopeID == "account" ? "" : req.ScopeID;
    e.BranchID = "main";
    e.ArtifactID = req.ArtifactID;
    e.EventID = "cp-" + h.EventID;
    e.CheckpointAlignmentHash = h.Hash;
    e.EventHash = h.Hash;
    e.Kind = "memory";
    e.Type = "checkpoint";
    e.Timestamp = base::Time::Unix(1704067200, 0);
    e.Bytes = "{\"ct\":\"" + std::string(CheckpointBytes, 'x') + "\"}";
    e.Sequence = h.Sequence;
    e.Origin = "device-1";
    e.Lane = remote::bridge::kLaneRetained;
    return remote::bridge::RemoteCheckpointMaterialization{e, h.EventID, h.Hash, Current};
  }

  remote::bridge::RemoteRecoveryRun Rebuild(const remote::bridge::RemoteRecoveryRequest& req,
                                            const remote::bridge::RemoteRecoveryEmit& emit) {
    Requests.push_back(req);
    remote::bridge::RemoteRecoveryRun run;
    for (const remote::bridge::OutboundEvent& e : Rebuilt) {
      if (base::Error err = emit(e)) {
        run.Err = err;
        return run;
      }
      ++run.Result.Rebuilt;
    }
    run.Result.Obligations = RebuildObligations;
    run.Result.Complete = run.Result.Rebuilt == 0 && RebuildObligations.empty();
    return run;
  }

  RecoverySourceOps Ops() {
    return {[this](const base::Context&, const remote::bridge::RemoteRecoveryRequest& req,
                   const remote::bridge::RemoteRecoveryEmit& emit) { return Rebuild(req, emit); },
            [this](const base::Context&,
                   const remote::bridge::RemoteCheckpointMaterializeRequest& req) {
              return Materialize(req);
            }};
  }
};

// The relay's durable receipt of a checkpoint event at position.
inline plugin::proto::RemotePublishOutcome Receipt(const plugin::proto::RemoteEvent& e,
                                                   uint64_t position) {
  plugin::proto::RemotePublishOutcome r;
  r.EventID = e.EventID;
  r.Accepted = true;
  r.Durability = "committed";
  r.CommitCursor = "cursor-" + std::to_string(position);
  r.CommitPosition = position;
  r.StreamID = "stream-1";
  r.StreamEpoch = "epoch-1";
  r.BodyDigest = e.BodyDigest;
  r.EventIdentityDigest = std::string(64, 'd');
  r.MetadataDigest = std::string(64, 'e');
  return r;
}

class RecoveryFixture : public ::testing::Test {
 public:
  RecoveryFixture() {
    Box.Root = Dir.Join("outbox");
    Box.Clock = &TestClock;
    EXPECT_FALSE(Box.Init());
    Rescan.Root = Box.Root + "/rescan-markers";
    Marks.Root = Dir.Join("publish-watermarks");
    Marks.Now = &TestClock;
    EXPECT_FALSE(Marks.Init());
    ObligationsStore.Root = Box.Root + "/checkpoint-obligations";
    ObligationsStore.Now = &TestClock;
    EXPECT_FALSE(ObligationsStore.Init());
  }

  // The stores only; a test adds the hooks it needs.
  CheckpointRecoveryDeps Deps() {
    CheckpointRecoveryDeps d;
    d.Box = &Box;
    d.Rescan = &Rescan;
    d.Watermarks = &Marks;
    d.Obligations = &ObligationsStore;
    d.Logger = &Logs;
    d.ToRemoteEvent = ToRemote;
    return d;
  }

  // Marks ns scope dirty (as a crash inside an append would) and gives it the checkpoint bit
  // when checkpoint is set; the marker's mutation generation.
  uint64_t DirtyScope(const std::string& ns, bool checkpoint) {
    EXPECT_FALSE(Box.RequireCanonicalRecovery(SealedLive("mutation", 1, ns)));
    if (checkpoint) {
      EXPECT_FALSE(Rescan.RequireCheckpoint(ns));
    }
    return Marker(ns).MutationGeneration;
  }
  RemoteRescanMarkerV1 Marker(const std::string& scope) {
    auto snap = Rescan.Snapshot(scope);
    EXPECT_TRUE(snap && snap->Found);
    return snap ? snap->Marker : RemoteRescanMarkerV1{};
  }
  std::map<std::string, RemoteRescanMarkerV1> DirtyMarkers() {
    std::map<std::string, RemoteRescanMarkerV1> out;
    auto list = Rescan.ListDirty();
    EXPECT_TRUE(list.has_value());
    if (list) {
      for (const RemoteRescanSnapshot& s : *list) out[s.Marker.ScopeID] = s.Marker;
    }
    return out;
  }
  std::vector<RemoteCheckpointObligationV1> Obligations() {
    auto list = ObligationsStore.List();
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<RemoteCheckpointObligationV1>{};
  }
  void PutOrDie(const RemoteCheckpointObligationV1& o) {
    base::Error err = ObligationsStore.Put(o);
    ASSERT_FALSE(err) << err.Message();
  }
  std::vector<std::string> Pending() {
    std::vector<std::string> out;
    auto list = Box.List();
    EXPECT_TRUE(list.has_value());
    if (list) {
      for (const OutboxEntry& e : *list) out.push_back(e.Event.EventID);
    }
    return out;
  }
  void AppendOrDie(const plugin::proto::RemoteEvent& e) {
    base::Error err = Box.Append(e);
    ASSERT_FALSE(err) << err.Message();
  }

  torvelin::testing::TempDir Dir;
  base::FakeClock TestClock;
  base::CapturingLogger Logs;
  Outbox Box;
  RemoteMutationCoordinator Rescan;
  DurablePublishWatermarkStore Marks;
  RemoteCheckpointObligationStore ObligationsStore;
};

// The stores wired to the engine double, an active durable delta negotiation listing the stream
// of ns-1, and doubles of the publisher's queue, wake and notifier. Public: table cases set it up.
class WiredRecoveryFixture : public RecoveryFixture {
 public:
  WiredRecoveryFixture() {
    Negotiation.SelectedProtocol = 1;
    Negotiation.FeatureGateEnabled = true;
    Negotiation.Mode = "delta_required";
    Negotiation.Streams = {
        {.NamespaceID = "ns-1", .StreamID = "stream-1", .StreamEpoch = "epoch-1"}};
    Engine.SetHead("artifact-1", "head-1", 'a', 5);
  }

  CheckpointRecoveryDeps WiredDeps() {
    CheckpointRecoveryDeps d = Deps();
    d.DurableDeltaMode = [this] { return Durable; };
    d.DurableReceiptRequired = [this] { return Durable; };
    d.SyncNegotiation = [this] { return Negotiation; };
    d.RecoverySource = [this] { return Engine.Ops(); };
    d.OfferQueue = [this](const plugin::proto::RemoteEvent& e) {
      Offered.push_back(e);
      return !QueueFull;
    };
    d.QueuesBusy = [this] { return Busy; };
    d.WakeRecovery = [this] { ++Wakes; };
    d.IsProjectAuthorized = [this](const plugin::proto::RemoteEvent&) { return Authorized; };
    d.Notify = [this](const std::string& kind, const base::JsonValue& fields) {
      Notified.push_back(kind + " " + *base::EncodeJson(fields));
    };
    return d;
  }
  base::Result<bool> Settle(const plugin::proto::RemoteEvent& e, uint64_t position) {
    return OutboundRecovery(WiredDeps()).PersistCheckpointReceipt(e, Receipt(e, position));
  }

  // A relay request for artifact-1/main at coverage 10 and alignment head-1's hash.
  RemoteCheckpointObligationV1 Request() {
    RemoteCheckpointObligationV1 o = RequestObligation();
    o.HeadEventID.clear();
    o.BranchID = "main";
    o.AccessSetHash = Digest('1');
    o.SecurityBarrier = Digest('2');
    o.RequestCheckpointGeneration =
        CheckpointGenerationForObligation(3, Digest('1'), 4, Digest('2'), "namespace-key-v1", 1);
    return o;
  }
  // A local obligation of artifact-1/main (a parked live event).
  RemoteCheckpointObligationV1 Local() {
    RemoteCheckpointObligationV1 o;
    o.ScopeID = "ns-1";
    o.ArtifactID = "artifact-1";
    o.BranchID = "main";
    o.Kind = "memory";
    o.HeadEventID = "head-1";
    o.HeadEventHash = Digest('a');
    o.Reason = std::string(kReasonLiveExceedsCeiling);
    SetObligationGeneration(o, Generation());
    return o;
  }
  void WatermarkAt(uint64_t position, const std::string& artifact = "artifact-1") {
    DurablePublishWatermark w = ValidWatermark();
    w.Key = {"stream-1", "epoch-1", artifact, "main"};
    w.Position = position;
    w.RecipientFingerprint = Digest('1');
    w.AccessGeneration = 3;
    w.SecurityGeneration = 4;
    w.SecurityBarrier = Digest('2');
    w.KeyVersion = 1;
    ASSERT_TRUE(Marks.Advance(w).has_value());
  }
  RemoteCheckpointObligationV1 Only() {
    auto list = Obligations();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? RemoteCheckpointObligationV1{} : list[0];
  }
  // The checkpoint event the outbox holds.
  plugin::proto::RemoteEvent PendingCheckpoint() {
    auto list = Box.List();
    EXPECT_TRUE(list.has_value());
    for (const OutboxEntry& e : list ? *list : std::vector<OutboxEntry>{}) {
      if (e.Event.Lane == "retained") return e.Event;
    }
    ADD_FAILURE() << "no checkpoint pending";
    return {};
  }
  std::vector<std::string> OfferedIDs() const {
    std::vector<std::string> out;
    for (const plugin::proto::RemoteEvent& e : Offered) out.push_back(e.EventID);
    return out;
  }

  EngineDouble Engine;
  plugin::proto::RemoteNegotiateSyncV1Result Negotiation;
  bool Durable = true;
  bool Busy = false;
  bool QueueFull = false;
  bool Authorized = true;
  int Wakes = 0;
  std::vector<plugin::proto::RemoteEvent> Offered;
  std::vector<std::string> Notified;
};

}  // namespace torvelin::remote::outbound::testutil
