// Canonical recovery of dirty scopes over the real stores and an engine double: when a pass runs
// at all, the stream and anchors it rebuilds from, re-sealed events appended and queued until a
// pass rebuilds nothing, refused re-seals and the engine's obligations turning the scope
// checkpoint-required, the parking of live events, and the generation rule of a stored obligation.

#include "internal/remote/outbound/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/remote/outbound/recovery_test_util.h"

namespace torvelin::remote::outbound {
namespace {

namespace proto = plugin::proto;
using testutil::Digest;
using testutil::SealedLive;

// Builds an event as the engine would re-seal it, live and under the complete test generation. The
// id reaches only EventID and the body, so events with different ids still share one EventHash,
// and a case that changes a single field breaks exactly one property.
remote::bridge::OutboundEvent Resealed(const std::string& id, uint64_t seq) {
  remote::bridge::OutboundEvent e;
  const remote::bridge::RemoteRecoveryGeneration g = testutil::Generation();
  e.AccessGeneration = g.AccessGeneration;
  e.AccessSetHash = g.AccessSetHash;
  e.SecurityGeneration = g.SecurityGeneration;
  e.SecurityBarrierID = g.SecurityBarrierID;
  e.KeyMode = g.KeyMode;
  e.KeyVersion = g.KeyVersion;
  e.NamespaceID = "ns-1";
  e.BranchID = "main";
  e.ArtifactID = "artifact-1";
  e.EventID = id;
  e.ParentHash = Digest('b');
  e.EventHash = Digest('c');
  e.Kind = "memory";
  e.Type = "update";
  e.Timestamp = base::Time::Unix(1704067200, 0);
  e.Bytes = R"({"ct":"resealed-)" + id + R"("})";
  e.Sequence = seq;
  e.Origin = "device-1";
  e.Lane = remote::bridge::kLaneLive;
  return e;
}

// Everything here is public because the captureless lambdas of the case tables edit the fixture
// from outside the class.
class RecoveryTest : public testutil::WiredRecoveryFixture {
 public:
  RecoveryTest() {
    // Replaces the base fixture's "delta_required", so the passes below show that the preferred
    // mode is enough for recovery.
    Negotiation.Mode = "delta_preferred";
    QueueFull = true;  // every entry waits in the outbox
  }
  CheckpointRecoveryDeps RecoveryDeps() { return WiredDeps(); }
  // Builds a new OutboundRecovery for every pass. What one pass leaves for the next must therefore
  // come from the stores or the fixture, not from the object.
  void Pass() { OutboundRecovery(RecoveryDeps()).RecoverDirtyOnce(base::Background()); }
  // Stream, epoch, security generation, barrier and key version agree with the test generation, so
  // the access generation alone decides whether the watermark can serve as an anchor.
  void WatermarkUnder(uint64_t access_generation, const std::string& artifact) {
    DurablePublishWatermark w = testutil::ValidWatermark();
    w.Key = {"stream-1", "epoch-1", artifact, "main"};
    w.RecipientFingerprint = Digest('1');
    w.AccessGeneration = access_generation;
    w.SecurityGeneration = 4;
    w.SecurityBarrier = Digest('2');
    w.KeyVersion = 1;
    ASSERT_TRUE(Marks.Advance(w).has_value());
  }
};

TEST_F(RecoveryTest, APassRunsOnlyInDurableDeltaModeWithASource) {
  // Edit receives both the fixture and the dependencies: some cases change state that the hooks
  // read, others remove a hook or a store.
  struct Case {
    const char* Name;
    void (*Edit)(RecoveryTest&, CheckpointRecoveryDeps&);
  };
  const Case cases[] = {
      {"no durable receipts", [](RecoveryTest& t, auto&) { t.Durable = false; }},
      {"mode durable_read", [](RecoveryTest& t, auto&) { t.Negotiation.Mode = "durable_read"; }},
      {"no recovery source", [](RecoveryTest&, auto& d) { d.RecoverySource = nullptr; }},
      {"no negotiation", [](RecoveryTest&, auto& d) { d.SyncNegotiation = nullptr; }},
      {"no watermark store", [](RecoveryTest&, auto& d) { d.Watermarks = nullptr; }},
  };
  // Dirtied once for all cases, which works because a pass that does not run leaves the marker as
  // it was.
  DirtyScope("ns-1", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Edits to the fixture outlive their case and must be undone here; the dependencies are built
    // afresh below, so a nulled one does not carry over.
    Durable = true;
    Negotiation.Mode = "delta_preferred";
    // The hooks capture the fixture and read Durable and Negotiation when called, so an edit made
    // after this line still takes effect.
    CheckpointRecoveryDeps d = RecoveryDeps();
    c.Edit(*this, d);
    OutboundRecovery(d).RecoverDirtyOnce(base::Background());
    EXPECT_TRUE(Engine.Requests.empty());
    // The scope must stay dirty when the pass is skipped, otherwise the need for recovery would be
    // lost.
    EXPECT_TRUE(Marker("ns-1").Dirty());
  }
}

TEST_F(RecoveryTest, TheScopeStreamAndItsAnchorsShapeTheRebuild) {
  // ns-1 under the listed stream; ns-2 listed without an epoch; no list: only the account scope.
  Negotiation.Streams.push_back({.NamespaceID = "ns-2", .StreamID = "stream-2"});
  DirtyScope("ns-1", false);
  DirtyScope("ns-2", false);
  WatermarkUnder(3, "artifact-1");  // the marker's generation: an anchor
  WatermarkUnder(9, "artifact-2");  // another access generation: not one
  Pass();
  // Two scopes are dirty but only one is asked for: the stream of ns-2 has no epoch.
  ASSERT_EQ(Engine.Requests.size(), 1u);
  const remote::bridge::RemoteRecoveryRequest& req = Engine.Requests[0];
  EXPECT_EQ(req.ScopeID, "ns-1");
  EXPECT_TRUE(req.Generation == testutil::Generation());
  // The target comes from the marker, which took it from the "mutation" event that DirtyScope
  // passes to the outbox.
  EXPECT_EQ(req.Target.EventID, "mutation");
  EXPECT_EQ(req.Target.EventHash, Digest('a'));
  ASSERT_EQ(req.Anchors.size(), 1u);
  EXPECT_EQ(req.Anchors[0].ArtifactID, "artifact-1");
  EXPECT_EQ(req.Anchors[0].CanonicalEventID, "event-1");
  EXPECT_FALSE(Marker("ns-1").Dirty());  // nothing to rebuild: complete
  EXPECT_TRUE(Marker("ns-2").Dirty());

  // With the list empty, the negotiation's own stream id and epoch serve the account scope alone,
  // so ns-2 stays dirty although a stream exists.
  Engine.Requests.clear();
  Negotiation.Streams.clear();
  Negotiation.StreamID = "stream-a";
  Negotiation.StreamEpoch = "epoch-a";
  // An empty namespace is kept under the scope name "account".
  DirtyScope("", false);
  Pass();
  ASSERT_EQ(Engine.Requests.size(), 1u);
  EXPECT_EQ(Engine.Requests[0].ScopeID, "account");
  EXPECT_TRUE(Marker("ns-2").Dirty());
}

TEST_F(RecoveryTest, RebuiltEventsAreAppendedAndTheNextEmptyPassCompletes) {
  // e1 and e2 are pending from the live road; the marker's own target, its branch left empty
  // and its hash in upper case, is appended as the exact event.
  Engine.Rebuilt = {Resealed("e1", 1), Resealed("e2", 2), Resealed("mutation", 3)};
  Engine.Rebuilt[2].BranchID.clear();
  Engine.Rebuilt[2].EventHash = std::string(64, 'A');
  // Stops before index 2, so "mutation" is not yet pending and has to be accepted as the marker's
  // target.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Box.AppendRecovered(testutil::ToRemote(Engine.Rebuilt[i]), true).has_value());
  }
  DirtyScope("ns-1", false);
  // Read after the two appends above, so the later comparison covers only what the pass itself
  // appends.
  const uint64_t gen = Marker("ns-1").MutationGeneration;
  Pass();
  // Three entries and not five: emitting e1 and e2 again adds no second copy.
  EXPECT_EQ(Pending(), (std::vector<std::string>{"e1", "e2", "mutation"}));
  // Events that were already pending are offered too. The queue double records each offer before
  // it refuses it, so a full queue still shows them here.
  EXPECT_EQ(OfferedIDs(), (std::vector<std::string>{"e1", "e2", "mutation"}));
  auto logged = Logs.Find("remote outbound canonical range re-enqueued");
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_NE(logged[0].Attr("events"), nullptr);
  EXPECT_EQ(*logged[0].Attr("events")->Get<int64_t>(), 3);
  // The engine double reports completion only when it rebuilt nothing and has no obligations.
  // Three rebuilt events therefore keep the scope dirty until a further pass.
  EXPECT_TRUE(Marker("ns-1").Dirty());
  EXPECT_EQ(Marker("ns-1").MutationGeneration, gen);  // recovered appends are no mutation

  Engine.Rebuilt.clear();
  Pass();
  EXPECT_FALSE(Marker("ns-1").Dirty());
  EXPECT_EQ(Logs.Find("remote outbound canonical recovery complete").size(), 1u);
}

TEST_F(RecoveryTest, ARefusedReSealBecomesACheckpointObligation) {
  struct Case {
    const char* Name;
    void (*Edit)(remote::bridge::OutboundEvent&);
    const char* Reason;
  };
  const Case cases[] = {
      {"retained lane", [](auto& e) { e.Lane = remote::bridge::kLaneRetained; },
       "exact-seal-authority-unavailable"},
      {"oversized", [](auto& e) { e.Bytes.assign(4194400, 'x'); },
       "exact-seal-authority-unavailable"},
      {"another generation", [](auto& e) { e.KeyVersion = 2; }, "exact-seal-authority-unavailable"},
      {"not the target and never pending", [](auto&) {}, "exact-seal-authority-unavailable"},
  };
  // The branch was committed before (under another access generation, so it is no anchor): the
  // relay may hold an earlier seal of any of its events.
  WatermarkUnder(9, "artifact-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(ObligationsStore.Root);
    ASSERT_FALSE(ObligationsStore.Init());
    Notified.clear();
    DirtyScope("ns-1", false);
    remote::bridge::OutboundEvent e = Resealed("stranger", 4);
    c.Edit(e);
    Engine.Rebuilt = {e};
    Pass();
    auto list = Obligations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Reason, c.Reason);
    EXPECT_EQ(list[0].HeadEventID, "stranger");
    EXPECT_EQ(list[0].HeadEventHash, Digest('c'));
    EXPECT_EQ(list[0].AccessSetHash, Digest('1'));  // the request's generation
    EXPECT_NE(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
    ASSERT_EQ(Notified.size(), 1u);
    EXPECT_NE(Notified[0].find(R"("head_event_id":"stranger")"), std::string::npos);
    EXPECT_EQ(Logs.Find("remote outbound canonical recovery remains pending").size() > 0, true);

    // The scope is fulfilment's now: the next pass leaves it.
    const size_t asked = Engine.Requests.size();
    Pass();
    EXPECT_EQ(Engine.Requests.size(), asked);
    ASSERT_TRUE(Rescan.SatisfyCheckpoint("ns-1", Marker("ns-1").MutationGeneration).has_value());
    ASSERT_TRUE(Rescan.CompleteRecovery("ns-1", Marker("ns-1").MutationGeneration).has_value());
  }
}

TEST_F(RecoveryTest, AReSealOfABranchTheRelayNeverCommittedIsItsFirstSeal) {
  // artifact-1 was imported before this device could publish: none of its events reached the
  // outbox and no watermark names it. Its re-seals go out as they are, where a checkpoint of it
  // could never be made for want of coverage.
  WatermarkUnder(3, "artifact-2");
  DirtyScope("ns-1", false);
  Engine.Rebuilt = {Resealed("imported", 1), Resealed("edited", 2)};
  Pass();
  EXPECT_TRUE(Obligations().empty());
  EXPECT_EQ(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
  EXPECT_EQ(Pending(), (std::vector<std::string>{"imported", "edited"}));
  EXPECT_EQ(OfferedIDs(), (std::vector<std::string>{"imported", "edited"}));
  EXPECT_TRUE(Logs.Find("remote outbound canonical recovery remains pending").empty());
  EXPECT_EQ(Logs.Find("remote outbound canonical range re-enqueued").size(), 1u);

  // A second pass takes the pending copies, sealing nothing again.
  Offered.clear();
  Engine.Rebuilt[0].Bytes = R"({"ct":"another-seal"})";
  Pass();
  ASSERT_EQ(Offered.size(), 2u);
  EXPECT_EQ(Offered[0].Bytes.Bytes, R"({"ct":"resealed-imported"})");
}

TEST_F(RecoveryTest, TheEnginesObligationsAndAProjectRefusal) {
  DirtyScope("ns-1", false);
  // ScopeID is left empty and the head hash is in upper case: the stored record must take its
  // scope from the marker and hold the hash in lower case.
  remote::bridge::RemoteCheckpointObligation ob;
  ob.ArtifactID = "artifact-1";
  ob.BranchID = "main";
  ob.HeadEventID = "head-1";
  ob.HeadEventHash = Digest('A');
  ob.Generation = testutil::Generation();
  ob.Reason = remote::bridge::kReasonAnchorCompactedOrMissing;
  Engine.RebuildObligations = {ob};
  Pass();
  auto list = Obligations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ScopeID, "ns-1");  // the marker's
  EXPECT_EQ(list[0].HeadEventHash, Digest('a'));
  EXPECT_NE(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
  EXPECT_EQ(Notified.size(), 1u);

  // A project no longer authorised stops the rebuild; nothing is recorded.
  DirtyScope("ns-2", false);
  // The epoch is needed here; without it ns-2 would be passed over and the authorization check
  // would not be reached.
  Negotiation.Streams.push_back({.NamespaceID = "ns-2", .StreamID = "s2", .StreamEpoch = "e2"});
  Engine.RebuildObligations.clear();
  remote::bridge::OutboundEvent e = Resealed("e9", 9);
  // Resealed writes ns-1, so the event has to be moved into the scope being rebuilt.
  e.NamespaceID = "ns-2";
  Engine.Rebuilt = {e};
  Authorized = false;
  Pass();
  // The one obligation is still that of ns-1. Unlike a refused re-seal, lost authorization leaves
  // no obligation and no checkpoint flag, and the scope stays dirty for a later pass.
  EXPECT_EQ(Obligations().size(), 1u);
  EXPECT_EQ(Marker("ns-2").ReasonFlags & kRescanReasonCheckpoint, 0u);
  EXPECT_TRUE(Marker("ns-2").Dirty());
  bool logged = false;
  // Searches all entries with this message, as the earlier pass may have logged it with another
  // error or with none.
  for (const auto& entry : Logs.Find("remote outbound canonical recovery remains pending")) {
    const base::Error* err = entry.Attr("err") ? entry.Attr("err")->Get<base::Error>() : nullptr;
    logged = logged ||
             (err && err->Message() == "remote outbound recovery: project authorization changed");
  }
  EXPECT_TRUE(logged);
}

TEST_F(RecoveryTest, ParkingALiveEventStoresItsObligationUnderItsScope) {
  proto::RemoteEvent e = SealedLive("big", 4, "");
  OutboundRecovery rec(RecoveryDeps());
  // No scope was dirtied beforehand, so the marker checked below, with its checkpoint flag, is the
  // work of this call.
  ASSERT_FALSE(rec.ParkLiveForCheckpoint(kReasonLiveExceedsCeiling, e));
  auto list = Obligations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ScopeID, "account");
  EXPECT_EQ(list[0].HeadEventID, "big");
  EXPECT_EQ(list[0].KeyVersion, 1u);
  const RemoteRescanMarkerV1 m = Marker("account");
  EXPECT_TRUE(m.Dirty());
  EXPECT_NE(m.ReasonFlags & kRescanReasonCheckpoint, 0u);
  EXPECT_EQ(Notified.size(), 1u);
  EXPECT_EQ(Wakes, 1);

  // A failure after the reservation still wakes recovery.
  CheckpointRecoveryDeps d = RecoveryDeps();
  d.Obligations = nullptr;
  EXPECT_EQ(OutboundRecovery(d).ParkLiveForCheckpoint("r", SealedLive("b2", 5)).Message(),
            "remote outbound recovery: checkpoint obligation store unavailable");
  EXPECT_EQ(Wakes, 2);
  // Obligations is still null as well, so this message also shows that the outbox is checked
  // first.
  d.Box = nullptr;
  EXPECT_EQ(OutboundRecovery(d).ParkLiveForCheckpoint("r", e).Message(),
            "remote outbound recovery: durable outbox unavailable");
}

TEST_F(RecoveryTest, AStoredObligationHasNoGenerationOrAComplete) {
  OutboundRecovery rec(RecoveryDeps());
  // Generation keeps its defaults, which counts as having none: the obligation is accepted and its
  // generation fields stay zero or empty.
  remote::bridge::RemoteCheckpointObligation ob;
  ob.ScopeID = "ns-1";
  ob.ArtifactID = "artifact-1";
  ob.BranchID = "main";
  ob.Reason = "terminal-outbox-state";
  ASSERT_FALSE(rec.PersistCheckpointObligation(ob));
  auto list = Obligations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].AccessGeneration, 0u);
  EXPECT_TRUE(list[0].AccessSetHash.empty());
  EXPECT_TRUE(list[0].KeyMode.empty());

  // A different artifact would make a second record, so the unchanged count below proves that the
  // refused obligation was not written.
  ob.ArtifactID = "artifact-2";
  ob.Generation = testutil::Generation();
  ob.Generation.KeyVersion = 0;  // namespace keys count from 1
  EXPECT_EQ(rec.PersistCheckpointObligation(ob).Message(),
            "remote outbound recovery: invalid checkpoint generation");
  EXPECT_EQ(Obligations().size(), 1u);
}

}  // namespace
}  // namespace torvelin::remote::outbound
