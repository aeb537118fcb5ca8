/*
 * Exercises binding, advancing, restart repair and acknowledgement mapping with deliveries built
 * by shared helpers. The table tests start from a delivery that passes and change it just enough
 * to hit one rule, bringing dependent fields such as digests along where an earlier check would
 * otherwise refuse first. The cursor tests run against real stores in a temporary folder and
 * follow one stream as its cursor is created, moved, kept or refused. Errors convert to true, so
 * an expected success is written as ASSERT_FALSE.
 */
#include "internal/remote/inbound/cursor_binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/remote/inbound/test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT
using proto::RemoteInboundDeliveryV2;
using proto::RemoteNegotiateSyncV1Result;
using Outcome = ImportOutcome;

// Recomputes the batch digest after a change to the events, so that only the rule under test
// fails.
void Rebatch(RemoteInboundDeliveryV2& d) {
  // A failed ASSERT leaves only this helper, not the calling test, and the delivery then keeps its
  // old digest.
  auto digest = proto::RemoteReplayBatchDigest(d);
  ASSERT_TRUE(digest) << digest.error().Message();
  d.BatchDigest = *digest;
}

// Change receives a delivery, a negotiation and a device ID that bind as they are, and edits them
// in place before the call.
struct BindCase {
  std::string Name;
  // The number of events the delivery is built with, and also the span expected of a case that
  // binds; such a case must not add or remove events.
  int Events;
  std::function<void(RemoteInboundDeliveryV2&, RemoteNegotiateSyncV1Result&, std::string&)> Change;
  bool Bound;  // false: refused
};

// One case per binding rule, and the deliveries that pass.
TEST(BindDurableInboundCursorTest, EveryRuleRefusesAndValidDeliveriesBind) {
  using D = RemoteInboundDeliveryV2&;
  using N = RemoteNegotiateSyncV1Result&;
  // Each name is printed when its case fails, which is the only way to tell the rows apart in the
  // output.
  const std::vector<BindCase> cases = {
      {"one event", 1, [](D, N, std::string&) {}, true},
      {"a batch of two", 2, [](D, N, std::string&) {}, true},
      {"a batch of sixteen", 16, [](D, N, std::string&) {}, true},
      {"listed stream with multistream", 1,
       [](D, N n, std::string&) {
         // The entry has to match the events' namespace as well as stream and epoch. The
         // capability is added along with it because a non-empty list demands it.
         n.Streams.push_back({.NamespaceID = "", .StreamID = kStream, .StreamEpoch = kEpoch});
         n.ServerCapabilities.emplace_back(proto::kCapabilityDurableMultistreamV1);
       },
       true},
      {"delta_preferred", 1, [](D, N n, std::string&) { n.Mode = "delta_preferred"; }, true},
      {"protocol 2", 1, [](D d, N, std::string&) { d.ProtocolVersion = 2; }, false},
      {"no events", 1, [](D d, N, std::string&) { d.Events.clear(); }, false},
      {"17 events", 16,
       [](D d, N, std::string&) {
         // Count and position follow the extra event, so neither of them is the reason for the
         // refusal. The limit of 16 is checked before the batch digest, which can therefore stay
         // as it was.
         d.Events.push_back(d.Events.back());
         d.BatchEventCount = 17;
         d.Position += 1;
       },
       false},
      {"empty device", 1, [](D, N, std::string& dev) { dev.clear(); }, false},
      {"device with a space", 1, [](D, N, std::string& dev) { dev = "device a"; }, false},
      {"stream of 513 bytes", 1,
       [](D d, N n, std::string&) { n.StreamID = d.StreamID = std::string(513, 's'); }, false},
      {"empty epoch", 1, [](D d, N n, std::string&) { n.StreamEpoch = d.StreamEpoch = ""; }, false},
      {"non-ASCII cursor", 1,
       [](D d, N, std::string&) {
         // The last two bytes lie outside ASCII. The digest is recomputed for the new text, which
         // leaves the printable check as the rule that fails.
         d.Cursor = "cur-\xc3\xa9";
         d.CursorDigest = Hex(d.Cursor);
       },
       false},
      {"cursor of 4097 bytes", 1,
       [](D d, N, std::string&) {
         // One byte above kMaxCursorBytes, again with a matching digest so that the length
         // decides.
         d.Cursor = std::string(4097, 'c');
         d.CursorDigest = Hex(d.Cursor);
       },
       false},
      {"position 0", 1, [](D d, N, std::string&) { d.Position = 0; }, false},
      {"upper-case digest of the right cursor", 1,
       [](D d, N, std::string&) {
         // The digest still names the right 32 bytes; only its spelling changes, and the binding
         // accepts lower case alone.
         for (char& c : d.CursorDigest) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"digest of another cursor", 1,
       [](D d, N, std::string&) { d.CursorDigest = Hex("cur-other"); }, false},
      {"protocol not selected", 1, [](D, N n, std::string&) { n.SelectedProtocol = 0; }, false},
      {"feature gate off", 1, [](D, N n, std::string&) { n.FeatureGateEnabled = false; }, false},
      {"another negotiated stream", 1, [](D, N n, std::string&) { n.StreamID = "stream-2"; },
       false},
      {"another negotiated epoch", 1, [](D, N n, std::string&) { n.StreamEpoch = "epoch-2"; },
       false},
      {"listed streams without it", 1,
       [](D, N n, std::string&) {
         // Stream and epoch are right and only the namespace differs. The negotiation's own stream
         // still matches too, which shows that a list takes its place.
         n.Streams.push_back({.NamespaceID = "ns", .StreamID = kStream, .StreamEpoch = kEpoch});
         n.ServerCapabilities.emplace_back(proto::kCapabilityDurableMultistreamV1);
       },
       false},
      {"listed streams without multistream", 1,
       [](D, N n, std::string&) {
         // The same entry as in the case that binds, but without the capability that goes with a
         // list.
         n.Streams.push_back({.NamespaceID = "", .StreamID = kStream, .StreamEpoch = kEpoch});
       },
       false},
      {"no inbound_finalize_v1", 1,
       [](D, N n, std::string&) { std::erase(n.ServerCapabilities, "inbound_finalize_v1"); },
       false},
      {"no inbound_ack_v2", 1,
       [](D, N n, std::string&) { std::erase(n.ServerCapabilities, "inbound_ack_v2"); }, false},
      {"no durable_delta_sync_v1", 1,
       [](D, N n, std::string&) { std::erase(n.ServerCapabilities, "durable_delta_sync_v1"); },
       false},
      {"one event with a batch count", 1, [](D d, N, std::string&) { d.BatchEventCount = 1; },
       false},
      {"one event with a batch digest", 1,
       [](D d, N, std::string&) { d.BatchDigest = Digest("b"); }, false},
      {"batch with a staged checkpoint", 2,
       [](D d, N, std::string&) { d.StagedCheckpoint.emplace(); }, false},
      {"batch count differs", 2, [](D d, N, std::string&) { d.BatchEventCount = 3; }, false},
      {"batch digest upper-case", 2,
       [](D d, N, std::string&) {
         for (char& c : d.BatchDigest) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"batch digest of other events", 2,
       [](D d, N, std::string&) { d.Events[1].EventID = "event-changed"; }, false},
      {"batch without redaction-safe replay", 2,
       [](D, N n, std::string&) {
         std::erase(n.ServerCapabilities, "redaction_safe_replay_batch_v1");
       },
       false},
      {"batch of two key versions", 2,
       [](D d, N, std::string&) {
         // The batch digest is made to match the changed event, so the refusal comes from the
         // scope comparison. The case of other events above leaves the digest stale on purpose.
         d.Events[1].KeyVersion = 4;
         Rebatch(d);
       },
       false},
      {"batch of two namespaces", 2,
       [](D d, N, std::string&) {
         d.Events[1].NamespaceID = "ns";
         Rebatch(d);
       },
       false},
      {"batch of two access generations", 2,
       [](D d, N, std::string&) {
         // The access generation is part of the scope too: events of one batch may not straddle a
         // change of it.
         d.Events[1].AccessGeneration = 4;
         Rebatch(d);
       },
       false},
      {"mode shadow", 1, [](D, N n, std::string&) { n.Mode = "shadow"; }, false},
      {"mode legacy", 1, [](D, N n, std::string&) { n.Mode = "legacy"; }, false},
      {"position past predecessor + count", 1,
       [](D d, N, std::string&) {
         // Position becomes 6 while predecessor 4 plus one event gives 5. Cursor and digest move
         // along, so the adjacency rule is what refuses.
         d.Position += 1;
         d.Cursor = CursorAt(d.Position);
         d.CursorDigest = Hex(d.Cursor);
       },
       false},
      {"predecessor cursor equal to the cursor", 1,
       [](D d, N, std::string&) { d.PredecessorCursor = d.Cursor; }, false},
      {"empty predecessor cursor", 1, [](D d, N, std::string&) { d.PredecessorCursor.clear(); },
       false},
      {"predecessor position overflowing", 2,
       [](D d, N, std::string&) {
         // UINT64_MAX plus 2 events wraps to 1, exactly the position set here, so only the
         // overflow test can refuse this delivery.
         d.PredecessorPosition = UINT64_MAX;
         d.Position = 1;
         Rebatch(d);
       },
       false},
  };
  for (const BindCase& c : cases) {
    // Built afresh for every case, so no change leaks into the next one. The predecessor is
    // position 4, which puts the delivery's own position at 4 plus its number of events.
    RemoteInboundDeliveryV2 d = Durable("delivery-1", 4, c.Events);
    RemoteNegotiateSyncV1Result n = Negotiation();
    std::string device = kIdentity;
    c.Change(d, n, device);
    auto got = BindDurableInboundCursor(device, n, d);
    // Every refusal must carry the same message, whichever rule caused it.
    if (!c.Bound) {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Message(), "remote: invalid durable inbound metadata") << c.Name;
      continue;
    }
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
    ASSERT_TRUE(got->has_value()) << c.Name;
    // The first dereference opens the result, the second the optional; both were asserted just
    // above.
    const DurableInboundCursorBinding& b = **got;
    EXPECT_EQ(b.Key, (remote::inboundstore::DurableCursorKey{kIdentity, kStream, kEpoch}))
        << c.Name;
    // Written out from position 4 and not read from the delivery, which also checks the digest
    // that the binding computes for the predecessor.
    EXPECT_EQ(b.Predecessor,
              (remote::inboundstore::DurableCursorState{CursorAt(4), Hex(CursorAt(4)), 4, 0}));
    EXPECT_EQ(b.Next,
              (remote::inboundstore::DurableCursorState{d.Cursor, d.CursorDigest, d.Position, 0}));
    EXPECT_EQ(b.Span, c.Events) << c.Name;
  }
}

// The result has two levels here: success with no value means "not durable", while an error means
// durable but refused.
TEST(BindDurableInboundCursorTest, OnlyAFullyEmptyDeliveryIsNotDurable) {
  RemoteInboundDeliveryV2 plain = Plain("plain-1");
  auto none = BindDurableInboundCursor(kIdentity, Negotiation(), plain);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Any one durable member makes it durable, and alone it cannot bind.
  plain.Position = 1;
  EXPECT_FALSE(BindDurableInboundCursor(kIdentity, Negotiation(), plain));
  // Set back so that the batch count is the one durable field left for the next check.
  plain.Position = 0;
  plain.BatchEventCount = 1;
  EXPECT_FALSE(BindDurableInboundCursor(kIdentity, Negotiation(), plain));
}

// Covers one character too few, one too many, and the right length with a last character that is
// not hex.
TEST(ValidDurableInboundDigestTest, OnlyLowerCaseHexOf32Bytes) {
  EXPECT_TRUE(ValidDurableInboundDigest(std::string(64, 'a')));
  EXPECT_FALSE(ValidDurableInboundDigest(std::string(64, 'A')));
  EXPECT_FALSE(ValidDurableInboundDigest(std::string(63, 'a')));
  EXPECT_FALSE(ValidDurableInboundDigest(std::string(65, 'a')));
  EXPECT_FALSE(ValidDurableInboundDigest(std::string(63, 'a') + "g"));
}

class CursorTest : public ::testing::Test {
 protected:
  // The delivery must bind under the fixture's negotiation, because the value is taken out right
  // after the check.
  DurableInboundCursorBinding Bind(const RemoteInboundDeliveryV2& d) {
    auto b = BindDurableInboundCursor(kIdentity, Negotiation(), d);
    EXPECT_TRUE(b && b->has_value());
    return **b;
  }
  // The same key that Bind produces, so the tests can load the cursor without going through a
  // binding.
  const remote::inboundstore::DurableCursorKey key_{kIdentity, kStream, kEpoch};
  // Members are initialised in the order they are declared: both stores build their paths from
  // this folder and the inbox is handed the clock, so these two have to stay above them.
  torvelin::testing::TempDir tmp_;
  base::FakeClock clock_;
  remote::inboundstore::DurableCursorStore cursors_{tmp_.Join("durable-cursors")};
  remote::inboundstore::InboundInbox inbox_{tmp_.Join("inbox-v2"), clock_};
};

// From each stored cursor, which advance the binding makes.
TEST_F(CursorTest, AdvanceCreatesMovesKeepsOrRefuses) {
  const auto first = Bind(Durable("d-first", 0, 2));  // positions 0 -> 2
  const auto second = Bind(Durable("d-second", 2));   // 2 -> 3
  // Its span is 1 but its position is 3, so the advance does not take it for the start of the
  // stream and the store stays empty for the next step.
  EXPECT_TRUE(base::Is(AdvanceDurableInboundCursor(&cursors_, &second),
                       remote::inboundstore::ErrDurableCursorConflict))
      << "no cursor and not the stream's first delivery";
  ASSERT_FALSE(AdvanceDurableInboundCursor(&cursors_, &first));
  EXPECT_EQ(cursors_.Load(key_)->Revision, 1u);
  ASSERT_FALSE(AdvanceDurableInboundCursor(&cursors_, &first)) << "already there";
  EXPECT_EQ(cursors_.Load(key_)->Revision, 1u) << "nothing written";
  ASSERT_FALSE(AdvanceDurableInboundCursor(&cursors_, &second));
  // Revision 2 counts two writes, the creation and this move; the repeated advance in between
  // added none.
  EXPECT_EQ(*cursors_.Load(key_),
            (remote::inboundstore::DurableCursorState{CursorAt(3), Hex(CursorAt(3)), 3, 2}));
  // The stored place is neither this delivery's predecessor nor its next, and 3 is not inside 5 to
  // 6, so the seed path does not apply either.
  const auto missed = Bind(Durable("d-missed", 5));  // predecessor 5, cursor stands at 3
  EXPECT_TRUE(base::Is(AdvanceDurableInboundCursor(&cursors_, &missed),
                       remote::inboundstore::ErrDurableCursorConflict));
  // This delivery ends at 2 and the cursor stands at 3; an old delivery that arrives again must
  // not pull it back.
  EXPECT_TRUE(base::Is(AdvanceDurableInboundCursor(&cursors_, &first),
                       remote::inboundstore::ErrDurableCursorConflict))
      << "a cursor past the delivery does not move back";
  EXPECT_EQ(cursors_.Load(key_)->Position, 3u);
  EXPECT_TRUE(base::Is(AdvanceDurableInboundCursor(nullptr, &first),
                       remote::inboundstore::ErrInvalidDurableCursorState));
  EXPECT_TRUE(base::Is(AdvanceDurableInboundCursor(&cursors_, nullptr),
                       remote::inboundstore::ErrInvalidDurableCursorState));
}

// Completes a durable delivery in the inbox without moving its cursor (a crash in between).
void CompleteOnly(remote::inboundstore::InboundInbox& inbox, const RemoteInboundDeliveryV2& d) {
  // The completion has to name the input hash that admission returned, so the two calls belong
  // together.
  auto a = inbox.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_FALSE(inbox.CompleteDurable(d.DeliveryID, a->Admission.InputSHA256, DurableAck(d)));
}

// Follows one stream through a failed repair, a successful one, a call that is skipped, and a
// fresh repair object.
TEST_F(CursorTest, RestartRepairMovesCursorsOnceAndRetriesAfterAFailure) {
  CompleteOnly(inbox_, Durable("d-1", 0));  // the stream's first: creates the cursor at 1
  CompleteOnly(inbox_, Durable("d-2", 1));  // then moves it to 2
  const std::string dir = tmp_.Join("durable-cursors");
  // A cursor folder that cannot be used fails the repair, which then runs again.
  torvelin::testing::WriteFileOrDie(dir, "not a folder");
  DurableInboundRestartRepair repair;
  // True means an error here. The completion flag stays unset, which the later successful call on
  // the same object depends on.
  EXPECT_TRUE(repair.Ensure(&inbox_, &cursors_));
  // Refused before the flag is looked at, so a null store is an error whether or not the repair
  // has run.
  EXPECT_TRUE(base::Is(repair.Ensure(nullptr, &cursors_),
                       remote::inboundstore::ErrInvalidDurableCursorState));
  std::filesystem::remove(dir);
  ASSERT_FALSE(repair.Ensure(&inbox_, &cursors_));
  EXPECT_EQ(cursors_.Load(key_)->Position, 2u);
  // Once complete it does not look again.
  CompleteOnly(inbox_, Durable("d-3", 2));
  // Succeeds without reading the inbox: the cursor stays at 2 although a completed record up to 3
  // is waiting.
  ASSERT_FALSE(repair.Ensure(&inbox_, &cursors_));
  EXPECT_EQ(cursors_.Load(key_)->Position, 2u);
  // A new object stands for the next process: its flag starts unset, so it picks up the third
  // record and moves the cursor to 3.
  DurableInboundRestartRepair next_run;
  ASSERT_FALSE(next_run.Ensure(&inbox_, &cursors_));
  EXPECT_EQ(cursors_.Load(key_)->Position, 3u);
}

// A recorded acknowledgement is answered again only when every condition holds.
TEST(DurableCachedAckSafeTest, EveryConditionIsRequired) {
  using D = RemoteInboundDeliveryV2&;
  using A = proto::RemoteInboundAckV2&;
  // Each change is applied to a copy of a delivery and an acknowledgement that pass together, so
  // the one change accounts for the refusal.
  const std::vector<std::pair<std::string, std::function<void(D, A)>>> unsafe = {
      {"another delivery id", [](D, A a) { a.DeliveryID = "other"; }},
      {"another next cursor", [](D, A a) { a.NextCursor = "cur-9"; }},
      {"another next digest", [](D, A a) { a.NextCursorDigest = Digest("x"); }},
      {"another next position", [](D, A a) { a.NextPosition += 1; }},
      {"one outcome fewer", [](D, A a) { a.Outcomes.pop_back(); }},
      {"no outcomes for no events",
       [](D d, A a) {
         // Both lists are emptied so that their sizes still agree at 0, which leaves the test for
         // empty outcomes to refuse.
         d.Events.clear();
         a.Outcomes.clear();
       }},
      {"no evidence", [](D, A a) { a.FinalizeEvidence.reset(); }},
      {"evidence of another stream", [](D, A a) { a.FinalizeEvidence->StreamID = "stream-2"; }},
      {"evidence of another position", [](D, A a) { a.FinalizeEvidence->Position += 1; }},
      {"evidence of another batch digest",
       [](D, A a) { a.FinalizeEvidence->BatchDigest = Digest("x"); }},
      {"evidence that fails its check", [](D, A a) { a.FinalizeEvidence->FinalizeKind = "x"; }},
      {"an outcome retryable", [](D, A a) { a.Outcomes[1].Disposition = "retryable"; }},
      {"an outcome quarantined", [](D, A a) { a.Outcomes[0].Disposition = "quarantined"; }},
      {"outcomes out of order", [](D, A a) { std::swap(a.Outcomes[0], a.Outcomes[1]); }},
  };
  // Two events are needed, as some changes touch the second outcome or swap the two.
  const RemoteInboundDeliveryV2 base_delivery = Durable("delivery-1", 4, 2);
  // The unchanged pair must pass first; otherwise every refusal below would prove nothing.
  EXPECT_TRUE(DurableCachedAckSafe(base_delivery, DurableAck(base_delivery)));
  for (const auto& [name, change] : unsafe) {
    RemoteInboundDeliveryV2 d = base_delivery;
    proto::RemoteInboundAckV2 ack = DurableAck(d);
    change(d, ack);
    EXPECT_FALSE(DurableCachedAckSafe(d, ack)) << name;
  }
  const RemoteInboundDeliveryV2 single = Durable("delivery-2", 4);
  proto::RemoteInboundAckV2 ack = DurableAck(single);
  ack.Outcomes[0].ReasonCode = "anything";
  EXPECT_TRUE(DurableCachedAckSafe(single, ack)) << "the reason is not looked at";
}

struct Mapped {
  std::string Disposition;
  std::string Reason;
};

// Every import outcome in both modes. Missing parent asks for a non-durable delivery again too:
// accepted, the relay would drop an event that never reached the store.
TEST(InboundV2AckFromResultsTest, MapsEveryOutcomeInBothModes) {
  // One import outcome with what it maps to in each mode, and whether the delivery then counts as
  // complete.
  struct Row {
    // A plain integer, so that rows can also hold 6 and -1, which fall to the default case. The
    // rows depend on the numeric values of ImportOutcome, so renumbering it means changing them.
    int Value;
    Mapped Durable;
    bool DurableComplete;
    Mapped Plain;
    bool PlainComplete;
  };
  const std::vector<Row> rows = {
      {0, {"accepted", "durable"}, true, {"accepted", "durable"}, true},
      {1, {"accepted", "durable"}, true, {"accepted", "durable"}, true},
      {2, {"accepted", "authenticated-noop"}, true, {"accepted", "durable"}, true},
      {3,
       {"retryable", "authenticated-input-rejected"},
       false,
       {"quarantined", "authenticated-input-rejected"},
       true},
      {4,
       {"retryable", "local-state-unavailable"},
       false,
       {"retryable", "local-state-unavailable"},
       false},
      {5, {"retryable", "missing-parent"}, false, {"retryable", "missing-parent"}, false},
      {6, {"retryable", "upgrade-required"}, false, {"retryable", "upgrade-required"}, false},
      {-1, {"retryable", "upgrade-required"}, false, {"retryable", "upgrade-required"}, false},
  };
  for (const Row& r : rows) {
    for (bool durable : {true, false}) {
      const RemoteInboundDeliveryV2 d =
          durable ? Durable("delivery-1", 4, 2) : Plain("delivery-1", 2);
      // The tested outcome comes second, behind one that is applied. That checks the index as
      // well, and shows that a single retryable event is enough to make the delivery incomplete.
      const auto got =
          InboundV2AckFromResults({Outcome::kApplied, static_cast<Outcome>(r.Value)}, durable, d);
      const Mapped& want = durable ? r.Durable : r.Plain;
      // Asserted and not merely expected, because the lines below index both outcomes.
      ASSERT_EQ(got.Ack.Outcomes.size(), 2u);
      EXPECT_EQ(got.Ack.DeliveryID, "delivery-1");
      EXPECT_EQ(got.Ack.Outcomes[0].Disposition, "accepted");
      EXPECT_EQ(got.Ack.Outcomes[1].Index, 1u);
      EXPECT_EQ(got.Ack.Outcomes[1].Disposition, want.Disposition) << r.Value << durable;
      EXPECT_EQ(got.Ack.Outcomes[1].ReasonCode, want.Reason) << r.Value << durable;
      EXPECT_EQ(got.Complete, durable ? r.DurableComplete : r.PlainComplete) << r.Value << durable;
      // The mapping leaves the next cursor and the evidence unset in both modes, even when the
      // delivery is complete.
      EXPECT_TRUE(got.Ack.NextCursor.empty() && !got.Ack.FinalizeEvidence);
    }
  }
  // Fewer outcomes than events never complete.
  EXPECT_FALSE(InboundV2AckFromResults({Outcome::kApplied}, true, Durable("d", 4, 2)).Complete);
  // With no outcomes the loop does not run at all, so the comparison of 0 outcomes with 1 event
  // alone gives false.
  EXPECT_FALSE(InboundV2AckFromResults({}, false, Plain("d", 1)).Complete);
}

}  // namespace
}  // namespace torvelin::remote::inbound
