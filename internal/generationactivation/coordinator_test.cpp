// The coordinator's passes against a recording relay on a fake clock: publication, activation,
// resumption inside and after the statement's window, the relay's answers, the endorsement round
// and the journals that can no longer be finished.

#include "internal/generationactivation/coordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/generationactivation/activation_test_util.h"
#include "internal/generationactivation/gate.h"
#include "testing/temp_dir.h"

namespace torvelin::generationactivation {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class CoordinatorTest : public ::testing::Test {
 protected:
  explicit CoordinatorTest(uint16_t threshold = 1)
      : scope(dir.Join("identity"), threshold),
        source(IdentityOf(scope.Device(0))),
        state(scope.StatePath()),
        journal(scope.JournalPath()),
        collector(scope) {}

  Coordinator Make() {
    Coordinator c;
    c.Chain = scope.store.get();
    c.SecurityEpoch = scope.epoch;
    c.StreamEpoch = std::string(kTestStreamEpoch);
    c.DeviceID = "dev-000";
    c.Identity = &source;
    c.State = &state;
    c.Transport = &relay;
    c.Now = [this] { return scope.clock.Now(); };
    c.Logger = &log;
    return c;
  }
  base::Error Pass(ActivationOutcome* out = nullptr) { return Make().RunOnce(ctx, out); }
  base::Error RoundPass(ActivationOutcome* out = nullptr) {
    Coordinator c = Make();
    c.Collector = &collector;
    c.Journal = &journal;
    return c.RunOnce(ctx, out);
  }
  DurableState Saved() {
    return identity::TestMust(FileStateStore{scope.StatePath()}.Load(), "state");
  }
  // The relay's calls since the last look.
  Calls Took() {
    Calls out = relay.calls;
    relay.calls.clear();
    return out;
  }
  // A pass whose activation the relay does not answer: the attestation stays pending.
  std::vector<uint8_t> LeavePending() {
    relay.on_activate = [](const auto&) -> base::Result<ActivationReceipt> {
      return std::unexpected(base::NewError("daemon: remote plugin reconnecting"));
    };
    EXPECT_EQ(Pass().Message(), "daemon: remote plugin reconnecting");
    relay.on_activate = nullptr;
    EXPECT_TRUE(Saved().Pending);
    (void)Took();
    return Saved().Pending->AttestationBlob;
  }

  base::Context ctx;
  testing::TempDir dir;
  TestScope scope;
  FixedIdentity source;
  FileStateStoreAdapter state;
  FileEndorsementJournalAdapter journal;
  RecordingTransport relay;
  OtherAuthorityCollector collector;
  base::CapturingLogger log;
};

TEST_F(CoordinatorTest, FirstPassPublishesAndActivatesAndTheNextFindsItActive) {
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out)) << Pass().Message();
  EXPECT_EQ(Took(), (Calls{"trust-anchor/1", "roster/1", "roster/2", "credential", "activate"}));
  EXPECT_EQ(relay.credentials[0].RosterEpoch, 2u);
  EXPECT_EQ(relay.credentials[0].SigningKeyID, scope.Device(0).SigningKeyID);
  EXPECT_FALSE(out.AlreadyActive);
  EXPECT_EQ(out.AuthorityRevision, 1u);
  EXPECT_EQ(out.AuthorityDigest, base::Sha256Hex(relay.activated[0]));
  EXPECT_EQ(out.AttestationBlob, relay.activated[0]);
  EXPECT_TRUE(out.At.Equal(scope.clock.Now()));
  const DurableState s = Saved();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.ActivatedBindingDigest, out.BindingDigest);
  EXPECT_EQ(s.AuthorityRevision, 1u);
  EXPECT_FALSE(PendingGate{scope.root}.Check("account"));

  scope.clock.Advance(std::chrono::seconds(30));
  ActivationOutcome again;
  ASSERT_FALSE(Pass(&again));
  EXPECT_TRUE(again.AlreadyActive);
  EXPECT_EQ(again.AuthorityDigest, out.AuthorityDigest);
  EXPECT_EQ(again.AuthorityRevision, 1u);
  EXPECT_EQ(again.BindingDigest, out.BindingDigest);
  EXPECT_EQ(Took(), Calls{});
}

// A new binding with the same chain and credential sends only the activation; a renewal makes a
// new plan, sent whole, and the new statement names the previous authority digest.
TEST_F(CoordinatorTest, APlanIsPublishedOnce) {
  ASSERT_FALSE(Pass());
  const DurableState first = Saved();
  (void)Took();
  scope.epoch.CoordinatorGeneration = 2;
  scope.epoch.BarrierID.fill(7);
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Took(), Calls{"activate"});
  EXPECT_EQ(Saved().PublishedDigest, first.PublishedDigest);
  EXPECT_EQ(Saved().AuthorityRevision, 2u);
  const auto second = *DecodeCanonical(relay.activated.back());
  EXPECT_EQ(second.Attestation.PreviousAuthorityDigest, first.AuthorityDigest);

  scope.Renew();
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Took(), (Calls{"trust-anchor/1", "roster/1", "roster/2", "roster/3", "credential",
                           "activate"}));
  EXPECT_NE(Saved().PublishedDigest, first.PublishedDigest);
}

TEST_F(CoordinatorTest, APendingAttestationIsSentAgainInsideItsWindow) {
  const std::vector<uint8_t> blob = LeavePending();
  EXPECT_EQ(PendingGate{scope.root}.Check("account"), ErrUnresolvedPendingActivation);
  scope.clock.Advance(std::chrono::seconds(599));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_EQ(Took(), Calls{"activate"});
  EXPECT_EQ(relay.activated.back(), blob);
  EXPECT_EQ(out.AttestationBlob, blob);
  EXPECT_FALSE(Saved().Pending);
  EXPECT_FALSE(PendingGate{scope.root}.Check("account"));
}

// At the second of its expiry the relay is asked: a committed blob is accepted as it is; an
// absent one is replaced in the same pass by a fresh attestation with a new nonce.
TEST_F(CoordinatorTest, AnExpiredPendingAttestationIsResolvedByItsStatus) {
  const std::vector<uint8_t> blob = LeavePending();
  (void)relay.Commit(blob);  // the relay had committed it; the answer was lost
  scope.clock.Advance(std::chrono::seconds(600));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_EQ(Took(), Calls{"status"});
  EXPECT_EQ(out.AttestationBlob, blob);
  EXPECT_EQ(Saved().AuthorityRevision, 1u);
  EXPECT_FALSE(Saved().Pending);
}

TEST_F(CoordinatorTest, AnExpiredAbsentAttestationIsReplacedInTheSamePass) {
  const std::vector<uint8_t> blob = LeavePending();
  scope.clock.Advance(std::chrono::seconds(700));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out)) << Pass().Message();
  // The chain and credential were recorded as published before: only the new activation.
  EXPECT_EQ(Took(), (Calls{"status", "activate"}));
  EXPECT_NE(relay.activated.back(), blob);
  const auto old_statement = DecodeCanonical(blob)->Attestation;
  const auto new_statement = DecodeCanonical(relay.activated.back())->Attestation;
  EXPECT_NE(new_statement.Nonce, old_statement.Nonce);
  EXPECT_EQ(new_statement.IssuedAtUnix, kTestNow + 700);
  EXPECT_EQ(*BindingDigest(new_statement), *BindingDigest(old_statement));
  EXPECT_EQ(Saved().AuthorityRevision, 1u);
}

// A status that is neither committed nor absent with an empty receipt, and receipts that do not
// move forward, are refused and leave the attestation pending.
TEST_F(CoordinatorTest, AnswersTheRelayMayNotGive) {
  ASSERT_FALSE(Pass());
  const DurableState active = Saved();
  const std::string recorded = base::HexEncode(active.AuthorityDigest);
  scope.epoch.CoordinatorGeneration = 2;
  struct Case {
    const char* name;
    ActivationReceipt receipt;
  };
  const Case cases[] = {
      {"same revision", {std::string(64, 'b'), 1, false}},
      {"older revision", {std::string(64, 'b'), 0, false}},
      {"same digest", {recorded, 2, false}},
      {"upper-case digest", {std::string(64, 'B'), 2, false}},
      {"short digest", {std::string(62, 'b'), 2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.on_activate = [&](const auto&) { return base::Result<ActivationReceipt>(c.receipt); };
    const base::Error err = Pass();
    EXPECT_TRUE(base::Is(err, ErrInvalidLocalState)) << err.Message();
    EXPECT_TRUE(Saved().Pending);
    EXPECT_EQ(Saved().AuthorityRevision, 1u);
  }
  relay.on_activate = nullptr;
  scope.clock.Advance(std::chrono::seconds(600));
  for (const ActivationStatus& st :
       {ActivationStatus{.Committed = true, .Absent = true},
        ActivationStatus{.Committed = false, .Absent = true, .Receipt = {"", 3, false}},
        ActivationStatus{}}) {
    relay.on_status = [&](const auto&) { return base::Result<ActivationStatus>(st); };
    ActivationOutcome out;
    EXPECT_EQ(Pass(&out), ErrInvalidLocalState);
    EXPECT_FALSE(out.AttestationBlob.empty());  // the pending blob, for the caller
    EXPECT_TRUE(Saved().Pending);
  }
  relay.on_status = nullptr;
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Saved().AuthorityRevision, 2u);
}

TEST_F(CoordinatorTest, WhatStopsAPassBeforeTheRelayHearsOfIt) {
  // A device whose keys have no credential in the roster: refused at the plan, nothing sent.
  source = FixedIdentity(IdentityOf(identity::MakeTestDevice("dev-000", "elsewhere")));
  EXPECT_EQ(Pass(), ErrSigningAuthorityUnavailable);
  source.fail = base::NewError("keys: load existing signing identity: missing");
  EXPECT_EQ(Pass().Message(),
            "generation activation: signing authority unavailable: keys: load existing signing "
            "identity: missing");
  EXPECT_TRUE(base::Is(Pass(), ErrSigningAuthorityUnavailable));
  EXPECT_EQ(Took(), Calls{});
  EXPECT_FALSE(fs::exists(scope.StatePath()));

  Coordinator no_relay = Make();
  no_relay.Transport = nullptr;
  EXPECT_EQ(no_relay.RunOnce(ctx), ErrInvalidLocalState);
  Coordinator bad_epoch = Make();
  bad_epoch.StreamEpoch = "";
  EXPECT_EQ(bad_epoch.RunOnce(ctx), ErrInvalidLocalState);
  Coordinator stale = Make();
  scope.clock.Advance(std::chrono::hours(24));
  EXPECT_TRUE(
      stale.RunOnce(ctx).Message().starts_with("generation activation: verified identity chain: "));
}

TEST_F(CoordinatorTest, AFailedSubmissionNamesTheObject) {
  relay.fail_submit = base::NewError("relay down");
  const base::Error err = Pass();
  EXPECT_EQ(err.Message(), "generation activation: publish trust-anchor/1: relay down");
  EXPECT_EQ(Took(), Calls{"trust-anchor/1"});
  EXPECT_FALSE(fs::exists(scope.StatePath()));
}

// Another relay stream: with an attestation pending for the old one the scope waits; without,
// the state starts afresh and the chain is published again.
TEST_F(CoordinatorTest, ANewStreamEpoch) {
  (void)LeavePending();
  Coordinator next = Make();
  next.StreamEpoch = "epoch-2";
  EXPECT_EQ(next.RunOnce(ctx), ErrUnresolvedPendingActivation);
  ASSERT_FALSE(Pass());
  (void)Took();
  ASSERT_FALSE(next.RunOnce(ctx));
  EXPECT_EQ(Took(), (Calls{"trust-anchor/1", "roster/1", "roster/2", "credential", "activate"}));
  EXPECT_EQ(Saved().StreamEpoch, "epoch-2");
}

// An absent attestation dropped in a pass that finds the scope active at its binding is saved
// away: the gate must not refuse an active scope for ever.
TEST_F(CoordinatorTest, AnAbsentPendingOfAnOldBindingDoesNotOutliveTheActiveOne) {
  ASSERT_FALSE(Pass());
  const SecurityEpochState active_epoch = scope.epoch;
  scope.epoch.CoordinatorGeneration = 2;
  (void)LeavePending();
  scope.epoch = active_epoch;
  scope.clock.Advance(std::chrono::seconds(601));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_TRUE(out.AlreadyActive);
  EXPECT_FALSE(Saved().Pending);
  EXPECT_FALSE(PendingGate{scope.root}.Check("account"));
}

class ThresholdTwoTest : public CoordinatorTest {
 protected:
  ThresholdTwoTest() : CoordinatorTest(2) {}
};

TEST_F(ThresholdTwoTest, NoCollectorNoAttestation) {
  EXPECT_EQ(Pass(), ErrSigningAuthorityUnavailable);
  EXPECT_FALSE(Saved().Pending);
  EXPECT_FALSE(fs::exists(scope.JournalPath()));
}

TEST_F(ThresholdTwoTest, TheRoundGathersTheOtherAuthority) {
  ActivationOutcome out;
  ASSERT_FALSE(RoundPass(&out)) << RoundPass().Message();
  EXPECT_EQ(collector.calls, 1);
  EXPECT_EQ(DecodeCanonical(out.AttestationBlob)->SignerKeyIDs.size(), 2u);
  EXPECT_FALSE(fs::exists(scope.JournalPath()));
  EXPECT_EQ(Saved().AuthorityRevision, 1u);
}

// Too few endorsements: the journal keeps what was gathered; the next pass goes on from it.
TEST_F(ThresholdTwoTest, TheJournalKeepsAnUnfinishedRound) {
  collector.answer = [](const auto& s, auto list) {
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrSigningAuthorityUnavailable);
  auto kept = FileEndorsementJournal{scope.JournalPath()}.Load(
      *BindingDigest(*PrepareUnsigned(scope.Input())));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->Endorsements.size(), 1u);  // this device's own
  EXPECT_TRUE(Saved().PublishedDigest != Bytes32{});

  collector.answer = nullptr;
  scope.clock.Advance(std::chrono::seconds(300));
  ASSERT_FALSE(RoundPass());
  const auto attestation = *DecodeCanonical(relay.activated.back());
  EXPECT_EQ(attestation.Attestation, kept->Statement);
  EXPECT_FALSE(fs::exists(scope.JournalPath()));
}

TEST_F(ThresholdTwoTest, ACollectorAnswerOfAnotherBindingOrExpired) {
  collector.answer = [](auto s, auto list) {
    s.SecurityGeneration += 1;
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrUnresolvedPendingActivation);
  collector.answer = [](auto s, auto list) {
    s.NotAfterUnix = s.IssuedAtUnix + 601;
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrUnresolvedPendingActivation);
}

// A journal whose statement expired before its round was finished, or one of an earlier binding
// (the roster is renewed every few hours), is only a proposal: it is replaced, logged, and a later
// pass activates. A damaged journal still stops the round.
TEST_F(ThresholdTwoTest, AJournalThatCanNoLongerBeFinishedIsReplaced) {
  collector.answer = [](const auto& s, auto list) {
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrSigningAuthorityUnavailable);
  ASSERT_TRUE(fs::exists(scope.JournalPath()));
  scope.clock.Advance(std::chrono::seconds(601));
  collector.answer = nullptr;
  ASSERT_FALSE(RoundPass()) << RoundPass().Message();
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].msg, "generation activation: endorsement journal replaced");
  EXPECT_EQ(DecodeCanonical(relay.activated.back())->Attestation.IssuedAtUnix, kTestNow + 601);

  // A round left unfinished, then the roster renewed: the journal names another binding.
  collector.answer = [](const auto& s, auto list) {
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  scope.Renew();
  EXPECT_EQ(RoundPass(), ErrSigningAuthorityUnavailable);
  scope.Renew();
  collector.answer = nullptr;
  ASSERT_FALSE(RoundPass()) << RoundPass().Message();
  EXPECT_EQ(log.Entries().size(), 2u);
  EXPECT_EQ(Saved().AuthorityRevision, 2u);
  EXPECT_FALSE(fs::exists(scope.JournalPath()));

  // Damaged: refused, kept, never replaced.
  scope.Renew();
  testing::WriteFileOrDie(scope.JournalPath(), "{}");
  ::chmod(scope.JournalPath().c_str(), 0600);
  const base::Error err = RoundPass();
  EXPECT_TRUE(err.Message().starts_with("generation activation: load endorsement proposal: "))
      << err.Message();
  EXPECT_TRUE(base::Is(err, ErrUnresolvedPendingActivation));
  EXPECT_EQ(log.Entries().size(), 2u);
}

// A threshold-1 scope activates although an old round's journal of another binding lies in its
// folder, and leaves it for the round that would replace it.
TEST_F(CoordinatorTest, AJournalOfAnotherBindingDoesNotStopAThresholdOneScope) {
  BuildInput in = scope.Input();
  in.SecurityEpoch.CoordinatorGeneration = 9;
  const Prepared old = identity::TestMust(Prepare(in), "prepare");
  ASSERT_FALSE(FileEndorsementJournal{scope.JournalPath()}.Save(old.Binding, old.Statement, {}));
  Coordinator c = Make();
  c.Journal = &journal;
  ASSERT_FALSE(c.RunOnce(ctx));
  EXPECT_FALSE(Saved().Pending);
  EXPECT_TRUE(fs::exists(scope.JournalPath()));
}

}  // namespace
}  // namespace torvelin::generationactivation
