// The durable sync negotiation against a scripted plug-in, over real inbox and cursor stores:
// the safety gates, the terminal finalize recovery and the authoritative cursor handoff.

#include "internal/remote/assembly/sync_negotiation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/test_fixtures.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

using remote::inboundstore::testutil::CursorAt;
using remote::inboundstore::testutil::DurableAck;
using remote::inboundstore::testutil::kEpoch;
using remote::inboundstore::testutil::kIdentity;
using remote::inboundstore::testutil::kStream;
using torvelin::testing::TempDir;

// A plug-in whose negotiation reply is scripted and whose resume answers echo the requests (each
// answer then passes through Answer, when set).
class ScriptedPeer : public SyncNegotiationPeer, public MultiStreamResumer {
 public:
  base::Result<NegotiationResult> NegotiateSyncV1(
      const base::Context& ctx, const proto::RemoteNegotiateSyncV1Params& q) override {
    // Counted before the hang and failure branches, so a count of 0 proves that the daemon refused
    // without asking at all.
    ++Negotiations;
    Asked = q;
    if (Hang) {
      // Blocks the calling thread until the call's context ends, so a test using Hang must run the
      // negotiation on a thread of its own.
      ctx.Wait();
      return std::unexpected(ctx.Err());
    }
    if (Fail) return std::unexpected(Fail);
    NegotiationResult r = Reply;
    // Overwrites whatever evidence Reply carries, even with none. A test that scripts its own
    // evidence must turn EchoEvidence off first.
    if (EchoEvidence) r.PendingFinalizeEvidence = q.PendingFinalizeEvidence;
    return r;
  }
  base::Result<proto::RemoteResumeCursorV1Result> ResumeCursorV1(
      const base::Context&, const proto::RemoteResumeCursorV1Params& q) override {
    Resumed.push_back(q);
    return Echo(q);
  }
  base::Result<proto::RemoteResumeCursorsV1Result> ResumeCursorsV1(
      const base::Context&, std::vector<proto::RemoteResumeCursorV1Params> cursors) override {
    proto::RemoteResumeCursorsV1Result r;
    r.Accepted = true;
    for (const auto& q : cursors) {
      // Requests are recorded in the order received and are not cleared between runs, so a test
      // that looks at index 0 after a second run has to clear the list itself.
      Resumed.push_back(q);
      r.Cursors.push_back(Echo(q));
    }
    return r;
  }
  MultiStreamResumer* MultiStream() override { return Multi ? this : nullptr; }

  proto::RemoteResumeCursorV1Result Echo(const proto::RemoteResumeCursorV1Params& q) {
    proto::RemoteResumeCursorV1Result a;
    // Copies just the cursor part that request and answer share. Accepted belongs to the answer
    // and is set separately; Answer runs last so that it can spoil either.
    static_cast<proto::RemoteStreamCursorV1&>(a) = q;
    a.Accepted = true;
    if (Answer) Answer(a);
    return a;
  }

  NegotiationResult Reply;
  bool EchoEvidence = true;
  bool Multi = true;
  bool Hang = false;  // answer only when the call's context ends
  base::Error Fail;
  std::function<void(proto::RemoteResumeCursorV1Result&)> Answer;
  int Negotiations = 0;
  proto::RemoteNegotiateSyncV1Params Asked;
  std::vector<proto::RemoteResumeCursorV1Params> Resumed;
};

// Positional, in the order ManifestFlags declares its fields. A new flag there starts false here
// until another value is added.
ManifestFlags AllFlags() { return {true, true, true, true, true, true}; }

// Serves both as the relay's offer and as the expected DaemonCapabilities. The latter is compared
// as a whole vector, so the order must match the list built in NegotiateRemoteSyncV1.
const std::vector<std::string> kAllCaps = {
    "durable_cursor_resume_v1",     "durable_delta_sync_v1",
    "durable_multistream_v1",       "inbound_ack_v2",
    "inbound_finalize_v1",          "redaction_safe_replay_batch_v1",
    "staged_checkpoint_transfer_v1"};

// The limits equal those in GoodReply, which is the highest a descriptor may go: one more byte in
// MaxPageBytes is refused. Both cursors and CheckpointReady are set so that the strict checks pass
// as well.
proto::RemoteStreamDescriptorV1 Descriptor(std::string ns, std::string id) {
  proto::RemoteStreamDescriptorV1 d;
  d.NamespaceID = std::move(ns);
  d.StreamID = std::move(id);
  d.StreamEpoch = kEpoch;
  d.MaxEventBytes = 1 << 20;
  d.MaxPageEvents = 10;
  d.MaxPageBytes = 1 << 22;
  d.MinAvailableCursor = CursorAt(0);
  d.TipCursor = CursorAt(9);
  d.TipPosition = 9;
  d.CheckpointReady = true;
  return d;
}

// A reply that passes every gate, with the default stream and n-1 namespaces listed.
NegotiationResult GoodReply(std::string mode = "delta_preferred", size_t n = 2) {
  NegotiationResult r;
  r.SelectedProtocol = 1;
  r.Mode = std::move(mode);
  r.ServerCapabilities = kAllCaps;
  r.AllActiveDevicesCapable = r.CheckpointReady = r.FeatureGateEnabled = true;
  r.StreamID = kStream;
  r.StreamEpoch = kEpoch;
  r.MaxEventBytes = 1 << 20;
  r.MaxPageEvents = 10;
  r.MaxPageBytes = 1 << 22;
  for (size_t i = 0; i < n; ++i) {
    std::string ns = std::to_string(i);
    // Pads the number to three digits so that byte order follows numeric order: 2 gives "ns-002"
    // and 10 gives "ns-010". Unpadded, "ns-10" would sort before "ns-2" and the descriptor check
    // would refuse the list.
    ns = "ns-" + std::string(3 - std::min<size_t>(3, ns.size()), '0') + ns;
    // Index 0 is the default stream, with an empty namespace and the reply's own stream ID. With n
    // = 0 the loop adds nothing, which leads to the single-stream handoff.
    r.Streams.push_back(i == 0 ? Descriptor("", kStream) : Descriptor(ns, "stream-" + ns));
  }
  return r;
}

// A fixed epoch for admitting deliveries. No assertion in these tests looks at its values.
securityepoch::SecurityEpoch Epoch() {
  securityepoch::SecurityEpoch e;
  e.CoordinatorGeneration = 1;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(7);
  e.BarrierID.fill(9);
  e.KeyMode = "recipient-wrap-v2";
  return e;
}

// Runs the real stores in a temporary directory under a fake clock, with only the plug-in
// scripted. Unless a test changes them, the daemon's side and the peer's reply pass every gate, so
// each test alters just the condition it is about.
class SyncNegotiationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    side_.Inbox = &inbox_;
    side_.Cursors = &cursors_;
    side_.DeviceID = kIdentity;
    side_.SignedEnvelopes = true;
    peer_.Reply = GoodReply();
  }
  // Uses the fixture's current peer_ and side_, so a repeated call sees the stores as the earlier
  // one left them, including a repaired cursor.
  Negotiated Run(const ManifestFlags& m = AllFlags()) {
    return NegotiateRemoteSyncV1(base::Background(), clock_, peer_, m, side_);
  }
  // Admits and completes the durable delivery at position pred+1; the cursor is left where a
  // stop before its advance leaves it.
  proto::RemoteInboundAckV2 Complete(uint64_t pred) {
    // The name follows the position: pred 0 gives "delivery-1" at position 1.
    auto d = remote::inboundstore::testutil::Durable("delivery-" + std::to_string(pred + 1), pred);
    auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
    EXPECT_TRUE(a) << a.error().Message();
    const auto ack = DurableAck(d);
    // Completion names the input hash that admission returned. CompleteDurable gives back an
    // error, so false means success.
    EXPECT_FALSE(inbox_.CompleteDurable(d.DeliveryID, a->Admission.InputSHA256, ack));
    return ack;
  }
  // A failed load turns into a default state, so position 0 here stands for "nothing stored" as
  // well as for a failure.
  remote::inboundstore::DurableCursorState Cursor() {
    auto s = cursors_.Load({kIdentity, kStream, kEpoch});
    return s ? *s : remote::inboundstore::DurableCursorState{};
  }

  // Declared before the stores because members are initialised in declaration order, and the
  // stores take their paths and the clock from these two. Destruction runs the other way, so the
  // directory goes last.
  TempDir tmp_;
  base::FakeClock clock_;
  remote::inboundstore::InboundInbox inbox_{tmp_.Join("inbox-v2"), clock_};
  remote::inboundstore::DurableCursorStore cursors_{tmp_.Join("durable-cursors")};
  DurableSide side_;
  ScriptedPeer peer_;
};

// The plain success path: no obligation and no stored cursor, so what reaches the peer is the
// daemon's offer and nothing else.
TEST_F(SyncNegotiationTest, TheRequestOffersTheDaemonsCapabilities) {
  Negotiated n = Run();
  ASSERT_FALSE(n.Err) << n.Err.Message();
  EXPECT_EQ(n.Result.Mode, "delta_preferred");
  EXPECT_EQ(peer_.Asked.ProtocolMin, 1);
  EXPECT_EQ(peer_.Asked.ProtocolMax, 1);
  EXPECT_EQ(peer_.Asked.DaemonCapabilities, kAllCaps);
  EXPECT_EQ(peer_.Asked.RequestedMaximumMode, "delta_preferred");
  EXPECT_FALSE(peer_.Asked.PendingFinalizeEvidence);
  // Both streams handed over at once, neither with a cursor yet.
  ASSERT_EQ(peer_.Resumed.size(), 2u);
  for (const auto& q : peer_.Resumed) {
    EXPECT_TRUE(q.Authoritative);
    EXPECT_FALSE(q.CursorPresent);
    EXPECT_TRUE(q.Cursor.empty() && q.CursorDigest.empty() && q.Position == 0);
  }
}

TEST_F(SyncNegotiationTest, RepliesOutsideTheSafetyGatesFallBack) {
  const std::string gate = "durable sync safety gate unavailable";
  struct Case {
    const char* Name;
    std::function<void(NegotiationResult&)> Mutate;
    std::string Mode;
    std::string Reason;
    std::string Err;  // empty: none
  };
  // Replaces only the descriptor list, leaving the reply's limits and default stream as they were,
  // so that the length alone decides the case.
  auto streams = [](size_t n) {
    return [n](NegotiationResult& r) { r.Streams = GoodReply("", n).Streams; };
  };
  // Err is matched as a substring: the short "rejected" is enough for the replies that offer a
  // mode and fail a gate, while the mode cases spell out the full text to pin the quoting. A plain
  // "legacy" reply and the accepted modes expect no error.
  const std::vector<Case> cases = {
      {"legacy", [](auto& r) { r.Mode = "legacy"; }, "legacy", gate, ""},
      {"shadow", [](auto& r) { r.Mode = "shadow"; }, "shadow", "", ""},
      {"durable_read", [](auto& r) { r.Mode = "durable_read"; }, "durable_read", "", ""},
      {"delta_preferred", [](auto&) {}, "delta_preferred", "", ""},
      {"delta_required", [](auto& r) { r.Mode = "delta_required"; }, "legacy", gate,
       R"(remote durable sync mode "delta_required" rejected by daemon safety gates)"},
      {"unknown mode", [](auto& r) { r.Mode = "turbo"; }, "legacy", gate,
       R"(remote durable sync mode "turbo" rejected by daemon safety gates)"},
      {"empty mode", [](auto& r) { r.Mode = ""; }, "legacy", gate,
       R"(remote durable sync mode "" rejected by daemon safety gates)"},
      {"protocol 0", [](auto& r) { r.SelectedProtocol = 0; }, "legacy", gate, "rejected"},
      {"protocol 2", [](auto& r) { r.SelectedProtocol = 2; }, "legacy", gate, "rejected"},
      {"gate off", [](auto& r) { r.FeatureGateEnabled = false; }, "legacy", gate, "rejected"},
      {"no inbound_ack_v2", [](auto& r) { std::erase(r.ServerCapabilities, "inbound_ack_v2"); },
       "legacy", gate, "rejected"},
      {"no staged transfer",
       [](auto& r) { std::erase(r.ServerCapabilities, "staged_checkpoint_transfer_v1"); }, "legacy",
       gate, "rejected"},
      {"not all devices capable", [](auto& r) { r.AllActiveDevicesCapable = false; }, "legacy",
       gate, "rejected"},
      {"no default stream", [](auto& r) { r.StreamID.clear(); }, "legacy", gate, "rejected"},
      {"zero page limit", [](auto& r) { r.MaxPageEvents = 0; }, "legacy", gate, "rejected"},
      {"durable_read without streams",
       [](auto& r) {
         r.Mode = "durable_read";
         // The strict descriptor check refuses an empty list, so durable_read fails here while
         // shadow, in the next case, does without one.
         r.Streams.clear();
       },
       "legacy", gate, "rejected"},
      {"shadow without streams",
       [](auto& r) {
         r.Mode = "shadow";
         r.Streams.clear();
       },
       "shadow", "", ""},
      {"one descriptor", streams(1), "delta_preferred", "", ""},
      {"128 descriptors", streams(128), "delta_preferred", "", ""},
      {"129 descriptors", streams(129), "legacy", gate, "rejected"},
      {"shadow with 129 descriptors",
       [&](auto& r) {
         streams(129)(r);
         // Shadow skips the cutover checks but not the descriptor check: a list that is present
         // must be valid in every mode.
         r.Mode = "shadow";
       },
       "legacy", gate, "rejected"},
      {"repeated namespace",
       [](auto& r) {
         r.Streams.push_back(r.Streams.back());
         // A new stream ID keeps the duplicate-ID rule out of the way, so that the repeated
         // namespace is what gets refused.
         r.Streams.back().StreamID = "stream-again";
       },
       "legacy", gate, "rejected"},
      {"unordered namespaces",
       [](auto& r) { r.Streams.push_back(Descriptor("ns-000", "stream-first")); }, "legacy", gate,
       "rejected"},
      {"repeated stream id",
       [](auto& r) { r.Streams.push_back(Descriptor("ns-zzz", r.Streams[1].StreamID)); }, "legacy",
       gate, "rejected"},
      {"namespaced first descriptor", [](auto& r) { r.Streams[0].NamespaceID = "ns-"; }, "legacy",
       gate, "rejected"},
      {"tip position without tip cursor",
       [](auto& r) {
         // Shadow avoids the strict rule about missing cursors. The refusal then comes from
         // TipPosition, still 9 beside an empty tip cursor.
         r.Mode = "shadow";
         r.Streams[1].TipCursor.clear();
       },
       "legacy", gate, "rejected"},
      {"descriptor limit above the reply's",
       [](auto& r) { r.Streams[1].MaxPageBytes = r.MaxPageBytes + 1; }, "legacy", gate, "rejected"},
      {"descriptor without min cursor in durable mode",
       [](auto& r) { r.Streams[1].MinAvailableCursor.clear(); }, "legacy", gate, "rejected"},
      {"space in a stream id", [](auto& r) { r.Streams[1].StreamID = "stream 2"; }, "legacy", gate,
       "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh reply for each case, since the mutations would otherwise add up.
    peer_.Reply = GoodReply();
    c.Mutate(peer_.Reply);
    Negotiated n = Run();
    EXPECT_EQ(n.Result.Mode, c.Mode);
    EXPECT_EQ(n.Result.Reason, c.Reason);
    if (c.Mode == "legacy") {
      // A fallback must not carry over anything the relay claimed, not even its protocol number or
      // capabilities.
      EXPECT_EQ(n.Result.SelectedProtocol, 0);
      EXPECT_TRUE(n.Result.Streams.empty() && n.Result.ServerCapabilities.empty());
    }
    if (c.Err.empty()) {
      EXPECT_FALSE(n.Err) << n.Err.Message();
    } else {
      ASSERT_TRUE(n.Err);
      EXPECT_NE(n.Err.Message().find(c.Err), std::string::npos) << n.Err.Message();
    }
  }
  // The same reply to a plug-in that did not sign the multistream capability.
  ManifestFlags m = AllFlags();
  // Shadow would be accepted without the cutover flags, so the refusal can only come from the rule
  // that a descriptor list needs the signed multistream capability.
  m.Multistream = false;
  peer_.Reply = GoodReply("shadow");
  EXPECT_EQ(Run(m).Result.Reason, gate);
}

TEST_F(SyncNegotiationTest, NoRequestWithoutTheSignedCapabilityOrSignedEnvelopes) {
  ManifestFlags m = AllFlags();
  m.DurableDeltaSync = false;
  Negotiated n = Run(m);
  EXPECT_EQ(n.Result.Reason, "signed durable capability unavailable");
  EXPECT_FALSE(n.Err);
  // The second run goes back to all flags, so the manifest check passes and the envelope rule is
  // the one that answers.
  side_.SignedEnvelopes = false;
  n = Run();
  EXPECT_EQ(n.Result.Mode, "legacy");
  EXPECT_EQ(n.Result.Reason, "durable sync requires signed envelopes");
  EXPECT_FALSE(n.Err);
  // Both refusals come before the request is built, so the plug-in is not asked in either run.
  EXPECT_EQ(peer_.Negotiations, 0);
}

TEST_F(SyncNegotiationTest, AFailedCallFallsBackWithItsError) {
  peer_.Fail = base::NewError("context deadline exceeded");
  Negotiated n = Run();
  EXPECT_EQ(n.Result.Reason, "runtime negotiation unavailable");
  // Without an obligation the peer's error is handed on as it is, not wrapped in the recovery
  // error.
  EXPECT_EQ(n.Err, peer_.Fail);
  // With an obligation the recovery is blocked.
  (void)Complete(0);
  n = Run();
  EXPECT_EQ(n.Result.Reason, "terminal-finalize-recovery-blocked");
  // The sentinel must stay findable through the wrapping, while the message below also keeps the
  // detail and the peer's own text.
  EXPECT_TRUE(base::Is(n.Err, ErrPendingFinalizeRecoveryBlocked));
  EXPECT_EQ(n.Err.Message(),
            "daemon: pending inbound finalize recovery blocked: fresh server negotiation "
            "unavailable: context deadline exceeded");
}

TEST_F(SyncNegotiationTest, ACallUnansweredForTenSecondsTimesOut) {
  peer_.Hang = true;
  Negotiated n;
  // The call blocks in the hanging peer, so it needs its own thread while this one moves the
  // clock.
  std::thread call([&] { n = Run(); });
  // Waits until the timeout is registered. Advancing earlier would let the fake time pass before
  // the timer exists, and the call might then never end.
  clock_.BlockUntilTimers(1);
  clock_.Advance(std::chrono::seconds(9));
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // still waiting
  // 9 s + 1 s reaches the ten-second limit exactly, which is enough for the timer to fire.
  clock_.Advance(std::chrono::seconds(1));
  // The other thread writes n, so it may be read only after the join.
  call.join();
  EXPECT_EQ(n.Result.Mode, "legacy");
  EXPECT_EQ(n.Result.Reason, "runtime negotiation unavailable");
  EXPECT_TRUE(base::Is(n.Err, base::ErrDeadlineExceeded)) << n.Err.Message();
}

// Follows one obligation through a whole recovery: the completion exists but the cursor is behind,
// the negotiation moves the cursor from 0 to 1, offers the evidence and repeats it in the handoff.
// Once finalised, the evidence disappears and the cursor stays.
TEST_F(SyncNegotiationTest, AnObligationLeftBeforeTheCursorAdvanceIsRepairedAndOffered) {
  const auto ack = Complete(0);
  ASSERT_EQ(Cursor().Position, 0u);  // the stop came before the advance
  Negotiated n = Run();
  ASSERT_FALSE(n.Err) << n.Err.Message();
  EXPECT_EQ(n.Result.Mode, "delta_preferred");
  EXPECT_EQ(Cursor().Position, 1u);
  EXPECT_EQ(Cursor().Cursor, CursorAt(1));
  ASSERT_TRUE(peer_.Asked.PendingFinalizeEvidence);
  EXPECT_TRUE(remote::inboundstore::SameFinalizeEvidence(*peer_.Asked.PendingFinalizeEvidence,
                                                         *ack.FinalizeEvidence));
  // The default stream's handoff carries the cursor and the exact evidence.
  ASSERT_EQ(peer_.Resumed.size(), 2u);
  // Requests follow the descriptor order, so index 0 is the default stream, the one the completion
  // belongs to.
  const auto& q = peer_.Resumed[0];
  EXPECT_TRUE(q.CursorPresent);
  EXPECT_EQ(q.Cursor, CursorAt(1));
  EXPECT_EQ(q.CursorDigest, base::Sha256Hex(CursorAt(1)));
  EXPECT_EQ(q.Position, 1u);
  ASSERT_TRUE(q.PendingFinalizeEvidence);
  EXPECT_TRUE(remote::inboundstore::SameFinalizeEvidence(*q.PendingFinalizeEvidence,
                                                         *ack.FinalizeEvidence));
  // Evidence travels only with its own stream; the namespace stream is handed over without any.
  EXPECT_FALSE(peer_.Resumed[1].PendingFinalizeEvidence);

  // Finalised: nothing is offered any more, and the cursor alone is handed over.
  ASSERT_TRUE(inbox_.MarkInboundFinalized(*ack.FinalizeEvidence));
  // Drops the first run's requests; otherwise index 0 below would still show the old evidence.
  peer_.Resumed.clear();
  n = Run();
  ASSERT_FALSE(n.Err) << n.Err.Message();
  EXPECT_FALSE(peer_.Asked.PendingFinalizeEvidence);
  EXPECT_TRUE(peer_.Resumed[0].CursorPresent);
  EXPECT_FALSE(peer_.Resumed[0].PendingFinalizeEvidence);
}

// One unfinalised completion stays in the inbox for all cases, so each run starts with the same
// obligation. Every refusal must give legacy, the fixed reason and an error that wraps the
// recovery sentinel.
TEST_F(SyncNegotiationTest, TerminalRecoveryRefusals) {
  const auto ack = Complete(0);
  struct Case {
    const char* Name;
    std::function<void()> Arrange;
    std::string Reason;
    std::string Detail;
  };
  // "Stream not negotiated" renames the reply's stream and its first descriptor together; changing
  // one alone would break the descriptor check instead of testing the evidence's stream. The two
  // relay cases share a detail text and differ in reason: a missing capability against a stream
  // that does not match.
  const std::vector<Case> cases = {
      {"no echo", [&] { peer_.EchoEvidence = false; }, "terminal-finalize-recovery-state-invalid",
       "replacement plugin did not echo exact daemon terminal evidence"},
      {"another device", [&] { side_.DeviceID = "device-z"; },
       "terminal-finalize-recovery-state-invalid", "terminal obligation device identity mismatch"},
      {"manifest without finalize",
       [&] {
         peer_.Reply = GoodReply();  // the flags are changed in the call below
       },
       "terminal-finalize-recovery-capability-unavailable",
       "signed plugin recovery capability unavailable"},
      {"relay without finalize",
       [&] { std::erase(peer_.Reply.ServerCapabilities, "inbound_finalize_v1"); },
       "terminal-finalize-recovery-capability-unavailable",
       "fresh server authority does not match terminal stream epoch"},
      {"stream not negotiated",
       [&] { peer_.Reply.StreamID = peer_.Reply.Streams[0].StreamID = "stream-other"; },
       "terminal-finalize-recovery-blocked",
       "fresh server authority does not match terminal stream epoch"},
      {"peer answers another cursor", [&] { peer_.Answer = [](auto& a) { a.Position += 1; }; },
       "terminal-finalize-recovery-state-invalid",
       "replacement plugin did not confirm exact multistream terminal evidence: remote plugin did "
       "not atomically install exact daemon cursor set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Replaces the whole peer, which resets EchoEvidence and Answer along with the recorded
    // requests. DeviceID lives in side_ and is put back separately, before Arrange runs.
    peer_ = ScriptedPeer();
    peer_.Reply = GoodReply();
    side_.DeviceID = kIdentity;
    c.Arrange();
    ManifestFlags m = AllFlags();
    // The flags are local to this loop and Arrange cannot reach them, so this case is picked out
    // by name.
    if (std::string(c.Name) == "manifest without finalize") m.Finalize = false;
    Negotiated n = Run(m);
    EXPECT_EQ(n.Result.Mode, "legacy");
    EXPECT_EQ(n.Result.Reason, c.Reason);
    ASSERT_TRUE(n.Err);
    EXPECT_TRUE(base::Is(n.Err, ErrPendingFinalizeRecoveryBlocked));
    EXPECT_EQ(n.Err.Message(), "daemon: pending inbound finalize recovery blocked: " + c.Detail);
  }

  // A second completion not finalised either.
  auto d2 = remote::inboundstore::testutil::Durable("delivery-2", 1);
  // Predecessor 1 makes this the delivery right after the first one. With both completed and
  // neither finalised, there is no single obligation to offer.
  auto a2 = inbox_.AdmitDurable(kIdentity, d2, Epoch());
  ASSERT_TRUE(a2);
  ASSERT_FALSE(inbox_.CompleteDurable(d2.DeliveryID, a2->Admission.InputSHA256, DurableAck(d2)));
  peer_ = ScriptedPeer();
  peer_.Reply = GoodReply();
  Negotiated n = Run();
  EXPECT_EQ(n.Result.Reason, "terminal-finalize-recovery-state-invalid");
  EXPECT_EQ(n.Err.Message(),
            "daemon: pending inbound finalize recovery blocked: multiple unfinalized terminal "
            "obligations");
  // The refusal comes while reading the daemon's own records, before the plug-in is contacted.
  EXPECT_EQ(peer_.Negotiations, 0);
  (void)ack;
}

// Covers evidence that comes from the plug-in while the daemon has nothing pending. It must match
// a completion already finalised and sit exactly at the daemon's cursor.
TEST_F(SyncNegotiationTest, APluginProposalIsTakenOnlyForAFinalisedCompletionAtTheCursor) {
  const auto ack = Complete(0);
  // Moves the cursor to position 1 by hand, since the first check below calls the validator
  // directly and does not go through the negotiation's repair.
  ASSERT_TRUE(cursors_.RepairFromCompletedDurable(*inbox_.CompletedDurable()->begin()));
  const Evidence evidence = *ack.FinalizeEvidence;
  // With echoing on, the peer would overwrite the scripted proposal with the request's empty
  // evidence.
  peer_.EchoEvidence = false;
  peer_.Reply.PendingFinalizeEvidence = evidence;

  // Completed but not finalised: no proposal can stand for it.
  peer_.Reply.SelectedProtocol = 1;
  // Called directly because a full run would treat the unfinalised completion as the daemon's own
  // obligation and never reach the proposal check.
  auto early = ValidatedFinalizedPluginProposal(side_, peer_.Reply);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(),
            "daemon: pending inbound finalize recovery blocked: plugin terminal proposal is not "
            "exact already-finalized evidence");
  Negotiated n;

  // Finalised at the current cursor: taken, and handed back with the cursor.
  ASSERT_TRUE(inbox_.MarkInboundFinalized(evidence));
  peer_.Resumed.clear();
  n = Run();
  ASSERT_FALSE(n.Err) << n.Err.Message();
  EXPECT_EQ(n.Result.Mode, "delta_preferred");
  // The accepted proposal is attached to the default stream's request just as a daemon obligation
  // would be.
  ASSERT_TRUE(peer_.Resumed[0].PendingFinalizeEvidence);
  EXPECT_TRUE(remote::inboundstore::SameFinalizeEvidence(*peer_.Resumed[0].PendingFinalizeEvidence,
                                                         evidence));

  // One event off the daemon's cursor.
  Evidence off = evidence;
  // Position 2 against the daemon's cursor at 1: being one event ahead is enough to be refused.
  off.Position += 1;
  peer_.Reply.PendingFinalizeEvidence = off;
  n = Run();
  EXPECT_EQ(n.Result.Reason, "terminal-finalize-recovery-state-invalid");
  EXPECT_EQ(n.Err.Message(),
            "daemon: pending inbound finalize recovery blocked: plugin terminal proposal is not "
            "daemon current cursor");
  // A proposal to a plug-in that did not sign the recovery capabilities.
  peer_.Reply.PendingFinalizeEvidence = evidence;
  ManifestFlags m = AllFlags();
  // The evidence itself is valid again, so the refusal comes from the missing flag, which is
  // tested before the proposal is examined.
  m.CursorResume = false;
  n = Run(m);
  EXPECT_EQ(n.Result.Reason, "terminal-finalize-recovery-capability-unavailable");
}

// Walks the handoff through its outcomes on one fixture. Shadow keeps its mode and only reports a
// bad handoff, while a durable mode falls back to legacy; later steps rely on the stores and the
// peer as earlier ones left them.
TEST_F(SyncNegotiationTest, CursorHandoffOfOneAndThreeStreams) {
  // One stream (no list): in "shadow" a wrong answer keeps the mode and reports the error.
  ASSERT_TRUE(cursors_.CompareAndSwap({kIdentity, kStream, kEpoch}, std::nullopt,
                                      {CursorAt(1), base::Sha256Hex(CursorAt(1)), 1, 0}));
  // A list of length 0 selects the single-stream handoff, and shadow is the mode that accepts a
  // reply without descriptors.
  peer_.Reply = GoodReply("shadow", 0);
  Negotiated n = Run();
  // The stored cursor has no completion behind it and is no checkpoint seed.
  EXPECT_EQ(n.Result.Mode, "shadow");
  EXPECT_EQ(n.Err, remote::inboundstore::ErrFinalizeEvidenceNotFound);
  // The cursor could not be backed by evidence, so no resume request was sent.
  EXPECT_TRUE(peer_.Resumed.empty());

  // A completion behind the cursor; the plug-in echoes it exactly.
  TempDir other;
  // A second store, because the first already holds the cursor that was written without a
  // completion. It is a local that side_ points to, so the side must not be used after this test
  // body ends.
  remote::inboundstore::DurableCursorStore fresh(other.Join("cursors"));
  side_.Cursors = &fresh;
  (void)Complete(0);
  ASSERT_TRUE(inbox_.MarkInboundFinalized(
      *DurableAck(remote::inboundstore::testutil::Durable("delivery-1", 0)).FinalizeEvidence));
  // Brings the new store to position 1 from the completion itself, so this time the cursor has
  // evidence behind it.
  ASSERT_TRUE(fresh.RepairFromCompletedDurable(*inbox_.CompletedDurable()->begin()));
  n = Run();
  ASSERT_FALSE(n.Err) << n.Err.Message();
  ASSERT_EQ(peer_.Resumed.size(), 1u);
  EXPECT_EQ(peer_.Resumed[0].Position, 1u);
  // Spoils the digest alone; cursor, position and stream still match, which shows that the echo is
  // compared field by field and not by position only.
  peer_.Answer = [](auto& a) { a.CursorDigest = std::string(64, '0'); };
  n = Run();
  EXPECT_EQ(n.Result.Mode, "shadow");
  EXPECT_EQ(n.Err.Message(), "remote plugin did not install exact daemon cursor");
  peer_.Reply.Mode = "durable_read";
  peer_.Reply.Streams = GoodReply("", 1).Streams;
  // MultiStream() now returns null. A list with a single descriptor still needs the atomic resume,
  // so the run ends before the spoiled answer could matter.
  peer_.Multi = false;
  n = Run();
  EXPECT_EQ(n.Result.Reason, "atomic multistream cursor handoff unavailable");

  // Three streams, one answered at another position: the whole set is refused.
  peer_ = ScriptedPeer();
  peer_.Reply = GoodReply("durable_read", 3);
  peer_.Answer = [](auto& a) {
    // Only the last of the three answers is wrong: 3 where the daemon, with no cursor for that
    // stream, sent 0.
    if (a.StreamID == "stream-ns-002") a.Position = 3;
  };
  n = Run();
  EXPECT_EQ(n.Result.Mode, "legacy");
  EXPECT_EQ(n.Result.Reason, "authoritative multistream cursor handoff unavailable");
  EXPECT_EQ(n.Err.Message(), "remote plugin did not atomically install exact daemon cursor set");
  // All three requests went out in one call, so the refusal covers the set and not just the stream
  // that differed.
  ASSERT_EQ(peer_.Resumed.size(), 3u);
  EXPECT_EQ(peer_.Resumed[0].Position, 1u);
  // Only the default stream has a stored cursor; the namespace streams are handed over as having
  // none.
  EXPECT_FALSE(peer_.Resumed[1].CursorPresent);
  // In "shadow" the mode stays and the error is reported.
  peer_.Reply.Mode = "shadow";
  n = Run();
  EXPECT_EQ(n.Result.Mode, "shadow");
  EXPECT_EQ(n.Err.Message(), "remote plugin did not atomically install exact daemon cursor set");
  // Answered exactly: accepted.
  peer_.Answer = nullptr;
  // Same stores and same three streams as the refused run, so the exact answers alone make the
  // difference.
  peer_.Reply.Mode = "delta_preferred";
  n = Run();
  EXPECT_FALSE(n.Err) << n.Err.Message();
  EXPECT_EQ(n.Result.Mode, "delta_preferred");
}

// Checks the list comparison without a negotiation around it. An exact echo passes first, and then
// each refusal changes one thing in a fresh copy of it.
TEST(ResumeAnswerCheckTest, ListRefusals) {
  // Both requests carry no cursor, which is a valid state: the answers must then show none either.
  std::vector<proto::RemoteResumeCursorV1Params> q(2);
  for (size_t i = 0; i < q.size(); ++i) {
    q[i].Authoritative = true;
    q[i].StreamID = "s" + std::to_string(i);
    q[i].StreamEpoch = "e";
  }
  auto echo = [&] {
    std::vector<proto::RemoteResumeCursorV1Result> a(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      static_cast<proto::RemoteStreamCursorV1&>(a[i]) = q[i];
      a[i].Accepted = true;
    }
    return a;
  };
  EXPECT_TRUE(ValidAuthoritativeResumeCursorsResult(q, true, echo()));
  // Exact answers do not help when the set as a whole was not accepted.
  EXPECT_FALSE(ValidAuthoritativeResumeCursorsResult(q, false, echo()));
  auto shorter = echo();
  shorter.pop_back();
  EXPECT_FALSE(ValidAuthoritativeResumeCursorsResult(q, true, shorter));
  auto repeated = echo();
  // The second answer now names the first stream, so the count still fits but one requested stream
  // has no answer.
  repeated[1].StreamID = repeated[0].StreamID;
  EXPECT_FALSE(ValidAuthoritativeResumeCursorsResult(q, true, repeated));
  auto cursor = echo();
  cursor[0].Cursor = "cur-1";  // a cursor where the daemon has none
  EXPECT_FALSE(ValidAuthoritativeResumeCursorsResult(q, true, cursor));
  // An empty set is refused even when accepted, so success cannot be claimed for a handoff that
  // covered no stream.
  EXPECT_FALSE(ValidAuthoritativeResumeCursorsResult({}, true, {}));
}

}  // namespace
}  // namespace torvelin::remote::assembly
