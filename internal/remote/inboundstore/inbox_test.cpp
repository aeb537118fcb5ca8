/*
 * Runs the inbox against a temporary directory with a fake clock and takes deliveries through
 * admit, complete and, for durable ones, the native finalize mark. A completion needs the input
 * digest that the admission returned, and a mark needs the evidence of the completed
 * acknowledgement, so the tests keep both from one step to the next. Several tests compare the raw
 * bytes of the record file before and after a call to show that a repeated or refused operation
 * wrote nothing. Others replace record files directly to test the reading rules, or pass completed
 * records to the cursor store to prune and repair.
 */
#include "internal/remote/inboundstore/inbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/test_util.h"

namespace torvelin::remote::inboundstore {
namespace {

using namespace testutil;  // NOLINT
using proto::RemoteInboundDeliveryV2;

securityepoch::SecurityEpoch Epoch() {
  securityepoch::SecurityEpoch e;
  e.CoordinatorGeneration = 1;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(7);
  e.BarrierID.fill(9);
  e.KeyMode = "recipient-wrap-v2";
  return e;
}

// The members are initialized in declaration order: tmp_ and clock_ must stay above inbox_, which
// uses both in its initializer and keeps a pointer to the clock. The directory name appears in
// Dir() and again in the initializer of inbox_; if the two differ, FileOf() points to files that
// the inbox never wrote.
class InboxTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Join("inbox-v2"); }
  std::string FileOf(const std::string& id) const { return Dir() + "/" + InboxName(id); }
  std::string Read(const std::string& id) const {
    return torvelin::testing::ReadFileOrDie(FileOf(id));
  }
  // Replaces a record file behind the inbox's back. The mode is set explicitly, so it does not
  // depend on the umask of the test run.
  void Write(const std::string& id, const std::string& data) const {
    torvelin::testing::WriteFileOrDie(FileOf(id), data);
    ASSERT_EQ(::chmod(FileOf(id).c_str(), 0600), 0);
  }
  // Admits, completes and marks a durable delivery as finalized.
  void Finalized(const RemoteInboundDeliveryV2& d) {
    // A failed ASSERT here leaves only this helper, and the calling test goes on. DurableAck(d) is
    // built twice, so the mark matches the completion only as long as the same delivery yields the
    // same evidence.
    auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_FALSE(inbox_.CompleteDurable(d.DeliveryID, a->Admission.InputSHA256, DurableAck(d)));
    auto marked = inbox_.MarkInboundFinalized(*DurableAck(d).FinalizeEvidence);
    ASSERT_TRUE(marked) << marked.error().Message();
  }

  torvelin::testing::TempDir tmp_;
  base::FakeClock clock_;
  InboundInbox inbox_{tmp_.Join("inbox-v2"), clock_};
  DurableCursorStore cursors_{tmp_.Join("durable-cursors")};
};

TEST_F(InboxTest, DurableDeliveryLifecycleAndRedelivery) {
  const auto d = Durable("delivery-1", 4);
  auto first = inbox_.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->Ack);
  // The second argument of Durable is the predecessor position: 4 plus one event gives position 5.
  EXPECT_EQ(first->Admission.DurablePosition, 5u);
  EXPECT_EQ(first->Admission.DurableBodyDigest, Hex(d.Events[0].Bytes.Bytes));
  EXPECT_EQ(RunOracle("inbox " + FileOf("delivery-1") + " delivery-1"), "ok");

  // A redelivery while pending: the stored admission, no acknowledgement, nothing written.
  const std::string pending = Read("delivery-1");
  // With the clock moved, a record written again with a new creation time would differ in its
  // bytes, so the comparison below also catches a rewrite with otherwise equal content.
  clock_.Advance(std::chrono::seconds(5));
  auto again = inbox_.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Ack);
  EXPECT_EQ(again->Admission, first->Admission);
  EXPECT_EQ(Read("delivery-1"), pending);
  EXPECT_EQ(*inbox_.PendingIDs(), std::vector<std::string>{"delivery-1"});

  const auto ack = DurableAck(d);
  ASSERT_FALSE(inbox_.CompleteDurable("delivery-1", first->Admission.InputSHA256, ack));
  EXPECT_EQ(RunOracle("inbox " + FileOf("delivery-1") + " delivery-1"), "ok");
  // After completion the same call answers from the record: the acknowledgement is now set and the
  // delivery is no longer listed as pending.
  auto answered = inbox_.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_TRUE(answered && answered->Ack);
  EXPECT_EQ(answered->Ack->NextPosition, 5u);
  EXPECT_TRUE(inbox_.PendingIDs()->empty());
  // A durable delivery is completed once; a plain completion of it would drop its evidence.
  EXPECT_TRUE(base::Is(inbox_.CompleteDurable("delivery-1", first->Admission.InputSHA256, ack),
                       err_metadata_mismatch));
  // The evidence is taken out because a plain completion that carries evidence is refused for that
  // alone. Without it, the refusal shows that the durable record itself cannot be completed
  // plainly.
  auto plain_ack = ack;
  plain_ack.FinalizeEvidence.reset();
  EXPECT_TRUE(base::Is(inbox_.Complete("delivery-1", first->Admission.InputSHA256, plain_ack),
                       err_metadata_mismatch));

  // Marked: version 2, and a second mark writes nothing.
  EXPECT_FALSE(*inbox_.PrepareInboundFinalize(*ack.FinalizeEvidence));
  // False means that this call wrote the mark, true that it was already there.
  // PrepareInboundFinalize reports the same state without writing, so it is false before the mark
  // and true after it.
  EXPECT_FALSE(*inbox_.MarkInboundFinalized(*ack.FinalizeEvidence));
  const std::string marked = Read("delivery-1");
  EXPECT_NE(marked.find("{\"version\":2,"), std::string::npos);
  EXPECT_TRUE(*inbox_.MarkInboundFinalized(*ack.FinalizeEvidence));
  EXPECT_TRUE(*inbox_.PrepareInboundFinalize(*ack.FinalizeEvidence));
  EXPECT_EQ(Read("delivery-1"), marked);
  EXPECT_EQ(RunOracle("inbox " + FileOf("delivery-1") + " delivery-1"), "ok");
  // Being finalized already is no shortcut: evidence that differs in one field from the recorded
  // one is an error and not "already there".
  auto other = *ack.FinalizeEvidence;
  other.Sequence += 1;
  EXPECT_TRUE(base::Is(inbox_.MarkInboundFinalized(other).error(), err_metadata_mismatch));
  EXPECT_TRUE(base::Is(inbox_.Complete("delivery-1", first->Admission.InputSHA256, plain_ack),
                       err_metadata_mismatch));
}

TEST_F(InboxTest, SameIdentifierOtherContentIsRefused) {
  const auto d = Durable("delivery-1", 0);
  ASSERT_TRUE(inbox_.AdmitDurable(kIdentity, d, Epoch()));
  auto changed = d;
  // Only the event's sequence number differs from the recorded delivery. The body digest is set
  // from the unchanged bytes, so it still agrees with them.
  changed.Events[0].Seq += 1;
  changed.Events[0].BodyDigest = Hex(changed.Events[0].Bytes.Bytes);
  EXPECT_TRUE(
      base::Is(inbox_.AdmitDurable(kIdentity, changed, Epoch()).error(), err_metadata_mismatch));
  // The record is bound to more than the delivery content: another remote identity is refused, and
  // so is the plain path for a delivery that was admitted as durable.
  EXPECT_TRUE(base::Is(inbox_.AdmitDurable("device-z", d, Epoch()).error(), err_metadata_mismatch));
  EXPECT_TRUE(base::Is(inbox_.Admit(d, Epoch()).error(), err_metadata_mismatch));
}

TEST_F(InboxTest, AdmissionRefusals) {
  // Takes the delivery by value, so a change for one case does not leak into base1 or base2, which
  // several cases share.
  auto with = [](RemoteInboundDeliveryV2 d, auto&& change) {
    change(d);
    return d;
  };
  const auto base1 = Durable("d", 0);
  const auto base2 = Durable("d", 0, 2);
  // The event limits are tested on both sides: 100 plain events pass and 101 fail, 16 durable
  // events pass and 17 fail. In "position off", one event after predecessor 0 must end at position
  // 1, so 2 is refused.
  struct Case {
    const char* Name;
    RemoteInboundDeliveryV2 D;
    bool Durable;
    const base::Error* Want;  // nullptr: admitted
  } cases[] = {
      {"101 events", Plain("p", 101), false, &err_metadata_mismatch},
      {"100 events", Plain("p", 100), false, nullptr},
      {"no events", Plain("p", 0), false, &err_metadata_mismatch},
      {"empty cursor", with(Plain("p"), [](auto& d) { d.Cursor = ""; }), false,
       &err_metadata_mismatch},
      {"4097-byte cursor", with(Plain("p"), [](auto& d) { d.Cursor = std::string(4097, 'c'); }),
       false, &err_metadata_mismatch},
      {"key versions differ", with(Plain("p", 2), [](auto& d) { d.Events[1].KeyVersion = 1; }),
       false, &err_metadata_mismatch},
      {"empty namespace beside account",
       with(Plain("p", 2), [](auto& d) { d.Events[1].NamespaceID = "account"; }), false, nullptr},
      {"257-byte id", with(Plain("p"), [](auto& d) { d.DeliveryID = std::string(257, 'i'); }),
       false, &err_unsafe_identifier},
      {"id with space", with(Plain("p"), [](auto& d) { d.DeliveryID = "a b"; }), false,
       &err_unsafe_identifier},
      {"non-ASCII id", with(Plain("p"), [](auto& d) { d.DeliveryID = "caf\xc3\xa9"; }), false,
       &err_unsafe_identifier},
      {"17 durable events", Durable("d", 0, 17), true, &err_metadata_mismatch},
      {"16 durable events", Durable("d", 0, 16), true, nullptr},
      {"protocol 2", with(base1, [](auto& d) { d.ProtocolVersion = 2; }), true,
       &err_metadata_mismatch},
      {"position off", with(base1, [](auto& d) { d.Position = 2; }), true, &err_metadata_mismatch},
      {"equal cursors", with(base1, [](auto& d) { d.PredecessorCursor = d.Cursor; }), true,
       &err_metadata_mismatch},
      {"single with batch count", with(base1, [](auto& d) { d.BatchEventCount = 1; }), true,
       &err_metadata_mismatch},
      {"batch digest wrong", with(base2, [](auto& d) { d.BatchDigest = Digest("x"); }), true,
       &err_metadata_mismatch},
      {"batch bytes not compact",
       with(base2,
            [](auto& d) {
              // Both digests are computed again for the new bytes, so the spaces in the JSON are
              // the only thing left to refuse.
              d.Events[1].Bytes.Bytes = "{ \"a\": 1 }";
              d.Events[1].BodyDigest = Hex(d.Events[1].Bytes.Bytes);
              d.BatchDigest = *proto::RemoteReplayBatchDigest(d);
            }),
       true, &err_metadata_mismatch},
      {"cursor digest wrong", with(base1, [](auto& d) { d.CursorDigest = Digest("x"); }), true,
       &err_metadata_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own directory, numbered by its index in the table. Many cases share the
    // identifier "p" or "d"; in one directory, a case after an admitted one would be refused for
    // its different content and not for the rule it tests.
    InboundInbox inbox(tmp_.Join(std::string("case-") + std::to_string(&c - cases)), clock_);
    auto r = c.Durable ? inbox.AdmitDurable(kIdentity, c.D, Epoch()) : inbox.Admit(c.D, Epoch());
    if (c.Want == nullptr) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), *c.Want)) << r.error().Message();
    }
  }
}

TEST_F(InboxTest, StagedCheckpointSizeRule) {
  auto staged = [](uint64_t sealed) {
    auto d = Durable("staged", 0);
    auto& ev = d.Events[0];
    // A staged event carries no inline bytes. Its body digest is therefore set directly, and the
    // staged file must name the same digest, stream and epoch as the delivery around it.
    ev.Bytes.Bytes.clear();
    ev.Lane = "retained";
    ev.CheckpointCoverage = 1;
    ev.CheckpointGeneration = Digest("gen");
    ev.CheckpointAlignmentHash = Digest("align");
    ev.BodyDigest = Digest("body");
    proto::RemoteStagedFileV1 s;
    s.ProtocolVersion = 1;
    s.TransferID = Digest("transfer");
    s.SealedBytes = sealed;
    s.BodyDigest = ev.BodyDigest;
    s.StreamID = d.StreamID;
    s.StreamEpoch = d.StreamEpoch;
    // Computed from the event and the staged file, so it comes after their fields are filled in; a
    // field set later might no longer agree with the binding.
    s.BindingDigest = proto::RemoteStagedBindingDigest(ev, s);
    d.StagedCheckpoint = s;
    return d;
  };
  struct Case {
    // The lower bound is exclusive and the upper one inclusive: 4194304 bytes (4 MiB) is still too
    // small to be staged, 4194305 is the first accepted size, 268435456 (256 MiB) the last.
    uint64_t Sealed;
    bool Ok;
  } cases[] = {{4194304, false}, {4194305, true}, {268435456, true}, {268435457, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sealed);
    EXPECT_EQ(ValidInboxStagedCheckpoint(staged(c.Sealed)), c.Ok);
  }
  // The smallest accepted size also passes the whole admission, and with no inline bytes the
  // admission records the event's own body digest.
  auto a = inbox_.AdmitDurable(kIdentity, staged(4194305), Epoch());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Admission.DurableBodyDigest, Digest("body"));
}

TEST_F(InboxTest, CompletionRefusalsKeepTheRecordPending) {
  const auto d = Plain("plain-1", 2);
  auto a = inbox_.Admit(d, Epoch());
  ASSERT_TRUE(a);
  const std::string before = Read("plain-1");
  auto ack = PlainAck(d);
  // Each variant breaks one rule: an outcome that is not final, no outcomes for two events,
  // outcomes out of event order, another delivery's identifier, and finalize evidence in a plain
  // acknowledgement. The evidence names "plain-1" itself, so its identifier is not what is wrong.
  // Two events are needed for the swap to matter.
  auto retry = ack;
  retry.Outcomes[1].Disposition = "retryable";
  auto none = ack;
  none.Outcomes.clear();
  auto order = ack;
  std::swap(order.Outcomes[0], order.Outcomes[1]);
  auto other = ack;
  other.DeliveryID = "plain-2";
  auto evidence = ack;
  evidence.FinalizeEvidence = SingleEvidence(Durable("plain-1", 0));
  for (const auto& bad : {retry, none, order, other, evidence}) {
    EXPECT_TRUE(
        base::Is(inbox_.Complete("plain-1", a->Admission.InputSHA256, bad), err_metadata_mismatch));
  }
  // One flipped bit in the input digest is enough to refuse an otherwise valid completion.
  Bytes32 wrong = a->Admission.InputSHA256;
  wrong[0] ^= 1;
  EXPECT_TRUE(base::Is(inbox_.Complete("plain-1", wrong, ack), err_metadata_mismatch));
  // None of the refusals above touched the file, so the delivery can still be completed with a
  // valid acknowledgement.
  EXPECT_EQ(Read("plain-1"), before);
  EXPECT_TRUE(base::Is(inbox_.Complete("unknown", wrong, ack), base::ErrNotExist));
  // A second plain completion replaces the acknowledgement.
  ASSERT_FALSE(inbox_.Complete("plain-1", a->Admission.InputSHA256, ack));
  // Replacing is allowed here because the record is plain; a redelivery then gets the newer
  // acknowledgement, as the last check shows.
  auto quarantined = PlainAck(d, "quarantined");
  ASSERT_FALSE(inbox_.Complete("plain-1", a->Admission.InputSHA256, quarantined));
  EXPECT_EQ(inbox_.Admit(d, Epoch())->Ack->Outcomes[0].Disposition, "quarantined");
}

TEST_F(InboxTest, RecordReadingRules) {
  const auto d = Plain("plain-1");
  auto a = inbox_.Admit(d, Epoch());
  ASSERT_TRUE(a);
  ASSERT_FALSE(inbox_.Complete("plain-1", a->Admission.InputSHA256, PlainAck(d)));
  const std::string good = Read("plain-1");
  // Edits a copy of the valid record, at the first match only. If the text is not found, the check
  // reports it and std::string::replace then throws out_of_range. The createdAt case therefore
  // depends on the fake clock starting at 2024-01-01T00:00:00Z.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Spaces between tokens and a trailing newline do not change the checksummed form.
  std::string spaced = replace("{\"version\":1,", "{ \"version\" : 1 ,\n") + "\n";
  struct Case {
    const char* Name;
    std::string Data;
    bool Ok;
  } cases[] = {
      {"spaced", spaced, true},
      {"createdAt changed", replace("2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z"), false},
      {"version 2 without mark", replace("{\"version\":1,", "{\"version\":2,"), false},
      {"trailing data", good + "x", false},
  };
  // Each pass overwrites the whole file, so the cases do not build on one another. Admit must read
  // the existing record before it can answer, which makes it the probe for the reading rules.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Write("plain-1", c.Data);
    auto r = inbox_.Admit(d, Epoch());
    EXPECT_EQ(r.has_value(), c.Ok) << (r ? "" : r.error().Message());
    if (!c.Ok) {
      EXPECT_TRUE(base::Is(r.error(), err_metadata_mismatch)) << r.error().Message();
    }
  }
  // An unknown field is refused as well, but with a different error from the one for a record that
  // decodes and then breaks a rule. Callers that test for err_metadata_mismatch do not catch this
  // one.
  Write("plain-1", replace("\"createdAt\"", "\"extra\":1,\"createdAt\""));
  auto unknown = inbox_.Admit(d, Epoch());
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(base::Is(unknown.error(), err_metadata_mismatch)) << "the decoder's own error";
}

TEST_F(InboxTest, RecordStateRules) {
  const auto d = Durable("d-1", 0);
  auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_TRUE(a);
  const auto ack = DurableAck(d);
  // On its own this record is neither pending nor completed, as it has no delivery and no
  // acknowledgement. Each case adds the parts it needs to a copy.
  InboxRecord base;
  base.Version = 1;
  base.Admission = a->Admission;
  base.CreatedAt = clock_.Now();
  // The mark holds the digest of the acknowledgement's evidence, which ties the two together: the
  // case that flips one bit of it must not decode.
  const InboundNativeFinalizeRecord mark{*InboundFinalizeEvidenceDigest(*ack.FinalizeEvidence),
                                         clock_.Now()};
  auto with = [&](auto&& change) {
    InboxRecord r = base;
    change(r);
    return r;
  };
  struct Case {
    const char* Name;
    InboxRecord Rec;
    bool Ok;
  } cases[] = {
      {"pending", with([&](auto& r) { r.Delivery = d; }), true},
      {"finalized", with([&](auto& r) {
         r.Version = 2;
         r.Ack = ack;
         r.NativeFinalize = mark;
       }),
       true},
      {"both delivery and ack", with([&](auto& r) {
         r.Delivery = d;
         r.Ack = ack;
       }),
       false},
      {"neither", with([](auto&) {}), false},
      {"version 1 with a mark", with([&](auto& r) {
         r.Ack = ack;
         r.NativeFinalize = mark;
       }),
       false},
      {"mark of other evidence", with([&](auto& r) {
         r.Version = 2;
         r.Ack = ack;
         r.NativeFinalize = mark;
         r.NativeFinalize->EvidenceSHA256[0] ^= 1;
       }),
       false},
      {"zero input digest", with([&](auto& r) {
         r.Delivery = d;
         r.Admission.InputSHA256 = {};
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Encoding does not check the record's state, so the invalid cases can be written too. As
    // their checksum is right, a refusal by the decoder comes from the state rules.
    auto bytes = EncodeInboxRecord(c.Rec);  // with a correct checksum
    ASSERT_TRUE(bytes);
    auto r = DecodeInboxRecord(*bytes);
    EXPECT_EQ(r.has_value(), c.Ok);
    if (!c.Ok) {
      EXPECT_TRUE(base::Is(r.error(), err_metadata_mismatch));
    }
  }
}

TEST_F(InboxTest, QuarantineRecords) {
  const auto d = Plain("q-1", 2);
  auto ack = PlainAck(d, "quarantined");
  // No Admit comes first: for an unknown delivery this writes a completed record in one step.
  auto stored = inbox_.QuarantineTerminal(d, ack);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Outcomes.size(), 2u);
  EXPECT_EQ(RunOracle("inbox " + FileOf("q-1") + " q-1"), "ok");
  // The stored acknowledgement wins.
  auto other = ack;
  other.Outcomes[0].ReasonCode = "another";
  EXPECT_EQ(inbox_.QuarantineTerminal(d, other)->Outcomes[0].ReasonCode, "reason");
  // A pending record is not quarantined; an accepted one is answered as it stands.
  const auto p = Plain("q-2");
  auto a = inbox_.Admit(p, Epoch());
  EXPECT_TRUE(base::Is(inbox_.QuarantineTerminal(p, PlainAck(p, "quarantined")).error(),
                       err_metadata_mismatch));
  // Once completed as accepted, the delivery keeps that result. A later quarantine call succeeds
  // but returns the stored acknowledgement, so callers must look at the answer and not assume that
  // their own was recorded.
  ASSERT_FALSE(inbox_.Complete("q-2", a->Admission.InputSHA256, PlainAck(p)));
  EXPECT_EQ(inbox_.QuarantineTerminal(p, PlainAck(p, "quarantined"))->Outcomes[0].Disposition,
            "accepted");
  // "q-3" has no record yet, so the refusal comes from the 97-byte reason code and not from an
  // earlier state.
  auto long_reason = PlainAck(Plain("q-3"), "quarantined");
  long_reason.Outcomes[0].ReasonCode = std::string(97, 'r');
  EXPECT_TRUE(base::Is(inbox_.QuarantineTerminal(Plain("q-3"), long_reason).error(),
                       err_metadata_mismatch));
}

TEST_F(InboxTest, CapacityRefusesNewDeliveriesButAnswersRecordedOnes) {
  const auto known = Plain("known");
  ASSERT_TRUE(inbox_.Admit(known, Epoch()));
  // 9,998 more record files: 9,999 in all, so one more is admitted.
  for (int i = 0; i < 9998; ++i) {
    // The fillers are empty files, not valid records. Admission still succeeds beside them, so the
    // capacity check counts files without decoding them, unlike the listings, which fail on a bad
    // record.
    std::string path = Dir() + "/filler-" + std::to_string(i) + ".json";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_TRUE(inbox_.Admit(Plain("the-10000th"), Epoch()));
  // The count is 1 + 9998 + 1 = 10000 here, which is kMaxInboxRecordFiles, so a new file is
  // refused. The known delivery below needs no new file and is still answered.
  auto refused = inbox_.Admit(Plain("one-too-many"), Epoch());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "security: resource limit exceeded");
  EXPECT_TRUE(inbox_.Admit(known, Epoch()));
}

TEST_F(InboxTest, PendingIDsSkipsTemporariesAndFailsOnCorruptRecords) {
  ASSERT_TRUE(inbox_.Admit(Plain("b"), Epoch()));
  ASSERT_TRUE(inbox_.Admit(Plain("a"), Epoch()));
  // A temporary file of a killed write, old enough to be stale, and a fresh one.
  const std::string stale = Dir() + "/.torvelin-write-0123456789abcdef01234567";
  const std::string fresh = Dir() + "/.torvelin-write-76543210fedcba9876543210";
  torvelin::testing::WriteFileOrDie(stale, "{\"half");
  torvelin::testing::WriteFileOrDie(fresh, "{\"half");
  // Sets access and modification time to 1000 seconds after the start of 1970. The other temporary
  // keeps the time of its writing and must survive, since it could belong to a write still in
  // progress.
  struct utimbuf old_times{1000, 1000};
  ASSERT_EQ(::utime(stale.c_str(), &old_times), 0);
  // A directory among the records is passed over and does not make the listing fail.
  ASSERT_EQ(::mkdir((Dir() + "/subdir").c_str(), 0700), 0);
  auto ids = inbox_.PendingIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(::access(stale.c_str(), F_OK), 0) << "the stale temporary stays";
  EXPECT_EQ(::access(fresh.c_str(), F_OK), 0) << "a fresh temporary was removed";

  // An empty JSON object is not a valid record. One such file makes both listings fail, whatever
  // valid records lie beside it.
  torvelin::testing::WriteFileOrDie(Dir() + "/stray.json", "{}");
  ASSERT_EQ(::chmod((Dir() + "/stray.json").c_str(), 0600), 0);
  EXPECT_FALSE(inbox_.PendingIDs());
  EXPECT_FALSE(inbox_.CompletedDurable());
}

TEST_F(InboxTest, PruneCompletedDurableBehindTheCursor) {
  const DurableCursorKey key{kIdentity, kStream, kEpoch};
  // Finalized at 3, 5 and 7; completed but unfinalized at 6.
  for (uint64_t pos : {3, 5, 7}) Finalized(Durable("f-" + std::to_string(pos), pos - 1));
  const auto six = Durable("u-6", 5);
  auto a6 = inbox_.AdmitDurable(kIdentity, six, Epoch());
  ASSERT_FALSE(inbox_.CompleteDurable("u-6", a6->Admission.InputSHA256, DurableAck(six)));

  // Without a stored cursor there is no position to prune behind, so the call fails and does not
  // fall back to removing what is finalized.
  EXPECT_TRUE(
      base::Is(inbox_.PruneCompletedDurable(&cursors_, key).error(), ErrDurableCursorNotFound));
  // Takes the stream from no cursor to position 6 in one step, with a span of 6. The second stream
  // below starts at position 1 and uses the plain CompareAndSwap.
  ASSERT_TRUE(
      cursors_.CompareAndSwapSpan(key, std::nullopt, {CursorAt(6), Hex(CursorAt(6)), 6, 0}, 6));
  // Cursor at 6 has its record (u-6): 3 and 5 go, 6 and 7 stay.
  auto removed = inbox_.PruneCompletedDurable(&cursors_, key);
  ASSERT_TRUE(removed) << removed.error().Message();
  // Record 7 is finalized but lies ahead of the cursor, so being finalized is not enough. Record 6
  // is the cursor's own record, which pruning needs to find there.
  EXPECT_EQ(*removed, 2u);
  EXPECT_NE(::access(FileOf("f-3").c_str(), F_OK), 0);
  EXPECT_EQ(::access(FileOf("u-6").c_str(), F_OK), 0);
  EXPECT_EQ(::access(FileOf("f-7").c_str(), F_OK), 0);

  // A cursor with no record at its position: nothing removed.
  const DurableCursorKey other{kIdentity, "stream-2", kEpoch};
  ASSERT_TRUE(cursors_.CompareAndSwap(other, std::nullopt, {CursorAt(1), Hex(CursorAt(1)), 1, 0}));
  EXPECT_TRUE(
      base::Is(inbox_.PruneCompletedDurable(&cursors_, other).error(), err_metadata_mismatch));
}

TEST_F(InboxTest, LookupsAtTheCursor) {
  const DurableCursorKey key{kIdentity, kStream, kEpoch};
  const auto d = Durable("d-1", 0);
  auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_FALSE(inbox_.CompleteDurable("d-1", a->Admission.InputSHA256, DurableAck(d)));
  // The fields are the cursor, its digest, the position and the revision.
  DurableCursorState at1{CursorAt(1), Hex(CursorAt(1)), 1, 1};
  auto pending = inbox_.PendingFinalizeEvidence(key, at1);
  ASSERT_TRUE(pending && *pending) << (pending ? "" : pending.error().Message());
  EXPECT_EQ((*pending)->DeliveryID, "d-1");
  EXPECT_FALSE(*inbox_.DurableCompletionFinalized(key, at1));
  ASSERT_TRUE(inbox_.MarkInboundFinalized(**pending));
  // The star opens the Result, so this checks the optional inside: the lookup succeeded and there
  // is no evidence left to report. Without the star it would test for a failed lookup.
  EXPECT_FALSE(*inbox_.PendingFinalizeEvidence(key, at1));
  EXPECT_TRUE(*inbox_.DurableCompletionFinalized(key, at1));

  // No record at the position is "not found"; a record at the position with another cursor is a
  // mismatch. Callers can thus tell a missing record from a conflicting one.
  DurableCursorState at2{CursorAt(2), Hex(CursorAt(2)), 2, 1};
  EXPECT_TRUE(
      base::Is(inbox_.DurableCompletionFinalized(key, at2).error(), ErrFinalizeEvidenceNotFound));
  DurableCursorState wrong_cursor{"elsewhere", Hex("elsewhere"), 1, 1};
  EXPECT_TRUE(base::Is(inbox_.DurableCompletionFinalized(key, wrong_cursor).error(),
                       err_metadata_mismatch));
  // A second completed record of the stream at the same position.
  auto twin = Durable("d-1-twin", 0);
  // Admission and completion accept the twin because its identifier is new. Only the lookup by
  // position sees two candidates, and it refuses to choose, even though one of them is finalized.
  auto at = inbox_.AdmitDurable(kIdentity, twin, Epoch());
  ASSERT_FALSE(inbox_.CompleteDurable("d-1-twin", at->Admission.InputSHA256, DurableAck(twin)));
  EXPECT_TRUE(base::Is(inbox_.DurableCompletionFinalized(key, at1).error(), err_metadata_mismatch));
  // The cursor has to be stored first; otherwise pruning would stop at the missing cursor and
  // never reach the two records.
  ASSERT_TRUE(cursors_.CompareAndSwap(key, std::nullopt, {CursorAt(1), Hex(CursorAt(1)), 1, 0}));
  EXPECT_TRUE(
      base::Is(inbox_.PruneCompletedDurable(&cursors_, key).error(), err_metadata_mismatch));
}

TEST_F(InboxTest, BatchDeliveryCompletesAndRepairsTheCursor) {
  // Three events after predecessor 0 form one record and one completion, and the repair moves the
  // cursor from nothing to position 3 at once.
  const auto d = Durable("batch-1", 0, 3);
  auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_TRUE(a) << a.error().Message();
  auto ack = DurableAck(d);
  ASSERT_FALSE(inbox_.CompleteDurable("batch-1", a->Admission.InputSHA256, ack));
  auto done = inbox_.CompletedDurable();
  ASSERT_TRUE(done && done->size() == 1);
  auto repaired = cursors_.RepairFromCompletedDurable(done->front());
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(repaired->Position, 3u);
  // Repairing again leaves the stored state as it is.
  EXPECT_EQ(*cursors_.RepairFromCompletedDurable(done->front()), *repaired);
}

TEST_F(InboxTest, CursorRepairFromCompletions) {
  const DurableCursorKey key{kIdentity, kStream, kEpoch};
  // Completes the delivery that follows pred and picks its completion out of the full listing by
  // position, pred + 1. It touches no cursor, so all three completions exist before the first
  // repair. The empty value at the end is only returned after a reported failure.
  auto completion = [&](uint64_t pred) {
    const auto d = Durable("r-" + std::to_string(pred + 1), pred);
    auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
    EXPECT_FALSE(inbox_.CompleteDurable(d.DeliveryID, a->Admission.InputSHA256, DurableAck(d)));
    auto all = inbox_.CompletedDurable();
    for (const auto& c : *all) {
      if (c.Position == pred + 1) return c;
    }
    ADD_FAILURE() << "no completion at " << pred + 1;
    return InboundDurableCompletion{};
  };
  const auto c1 = completion(0);
  const auto c2 = completion(1);
  const auto c3 = completion(2);
  // A stream without a cursor is started only by the delivery that began it.
  EXPECT_TRUE(base::Is(cursors_.RepairFromCompletedDurable(c2).error(), ErrDurableCursorConflict));
  EXPECT_EQ(cursors_.RepairFromCompletedDurable(c1)->Position, 1u);
  // The predecessor is stored: advanced; already passed: unchanged.
  EXPECT_EQ(cursors_.RepairFromCompletedDurable(c2)->Position, 2u);
  EXPECT_EQ(cursors_.RepairFromCompletedDurable(c1)->Position, 2u);
  // Only the copy in memory is changed; the record stays as completed. A quarantined outcome or
  // missing evidence must not move the cursor.
  auto quarantined = c3;
  quarantined.Ack.Outcomes[0].Disposition = "quarantined";
  EXPECT_TRUE(base::Is(cursors_.RepairFromCompletedDurable(quarantined).error(),
                       ErrInvalidDurableCursorState));
  auto no_evidence = c3;
  no_evidence.Ack.FinalizeEvidence.reset();
  EXPECT_TRUE(base::Is(cursors_.RepairFromCompletedDurable(no_evidence).error(),
                       ErrInvalidDurableCursorState));
  // Revision 3 counts the three real advances. Repeating c1 and the two refused repairs stored
  // nothing, or the number would be higher.
  EXPECT_EQ(cursors_.RepairFromCompletedDurable(c3)->Revision, 3u);
  EXPECT_EQ(*cursors_.Load(key), (DurableCursorState{CursorAt(3), Hex(CursorAt(3)), 3, 3}));
}

TEST_F(InboxTest, CheckpointCoveredEvidenceCompletesAndRepairs) {
  const auto d = Durable("covered-1", 0);
  auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
  ASSERT_TRUE(a);
  auto ack = DurableAck(d);
  // A reference into the acknowledgement: the changes below go into what CompleteDurable receives
  // and are the same evidence that the mark is given at the end.
  auto& e = *ack.FinalizeEvidence;
  const auto c = CoverageEntry(d.Events[0], 0, e.Position);
  auto plan = proto::EncodeRemoteCheckpointCoveragePlan({c});
  ASSERT_TRUE(plan);
  // The kind, the plan and the plan's digest are changed together, as they describe the same
  // coverage. The shape is checked on its own before completion, so a badly built example fails
  // there and not inside the inbox.
  e.FinalizeKind = std::string(kFinalizeKindCheckpointCoveredMaterialize);
  e.CheckpointCoveragePlan = plan->Plan;
  e.CheckpointCoverageDigest = plan->Digest;
  ASSERT_TRUE(ValidInboxFinalizeEvidenceShape(e));
  ASSERT_FALSE(inbox_.CompleteDurable("covered-1", a->Admission.InputSHA256, ack));
  auto done = inbox_.CompletedDurable();
  ASSERT_TRUE(done && done->size() == 1) << (done ? "" : done.error().Message());
  EXPECT_TRUE(cursors_.RepairFromCompletedDurable(done->front()));
  EXPECT_FALSE(*inbox_.MarkInboundFinalized(e));
}

TEST_F(InboxTest, PruneCompletedPlainAfterTheWindow) {
  const auto old_plain = Plain("old-plain");
  const auto old_quarantine = Plain("old-quarantine");
  const auto old_pending = Plain("old-pending");
  const auto old_durable = Durable("old-durable", 0);
  auto a = inbox_.Admit(old_plain, Epoch());
  ASSERT_FALSE(inbox_.Complete("old-plain", a->Admission.InputSHA256, PlainAck(old_plain)));
  ASSERT_TRUE(inbox_.QuarantineTerminal(old_quarantine, PlainAck(old_quarantine, "quarantined")));
  ASSERT_TRUE(inbox_.Admit(old_pending, Epoch()));
  auto ad = inbox_.AdmitDurable(kIdentity, old_durable, Epoch());
  ASSERT_FALSE(
      inbox_.CompleteDurable("old-durable", ad->Admission.InputSHA256, DurableAck(old_durable)));
  // Four records are now exactly 24 hours old, and "recent" is created at this moment. The extra
  // second below takes the four past the window, since a record must be older than the retention
  // to go.
  clock_.Advance(kPlainRecordRetention);
  const auto recent = Plain("recent");
  auto r = inbox_.Admit(recent, Epoch());
  ASSERT_FALSE(inbox_.Complete("recent", r->Admission.InputSHA256, PlainAck(recent)));
  clock_.Advance(std::chrono::seconds(1));

  auto removed = inbox_.PruneCompletedPlain();
  ASSERT_TRUE(removed) << removed.error().Message();
  // Only the completed plain and quarantine records count. The pending and the durable one are
  // just as old, so they stay because of their kind and not their age.
  EXPECT_EQ(*removed, 2u);
  for (const char* gone : {"old-plain", "old-quarantine"}) {
    EXPECT_NE(::access(FileOf(gone).c_str(), F_OK), 0) << gone;
  }
  for (const char* kept : {"old-pending", "old-durable", "recent"}) {
    EXPECT_EQ(::access(FileOf(kept).c_str(), F_OK), 0) << kept;
  }
  // A redelivery after the window is admitted afresh.
  auto again = inbox_.Admit(old_plain, Epoch());
  ASSERT_TRUE(again);
  // With the record gone the inbox no longer knows the delivery, so there is no acknowledgement
  // and the caller has to process it again.
  EXPECT_FALSE(again->Ack);
}

}  // namespace
}  // namespace torvelin::remote::inboundstore
