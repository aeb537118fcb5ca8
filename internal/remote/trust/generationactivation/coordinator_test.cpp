// The coordinator's passes against a recording relay on a fake clock: publication, activation,
// resumption inside and after the statement's window, the relay's answers, the endorsement round
// and the journals that can no longer be finished.

#include "internal/remote/trust/generationactivation/coordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/gate.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::generationactivation {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class CoordinatorTest : public ::testing::Test {
 protected:
  explicit CoordinatorTest(uint16_t threshold = 1)
      : scope_(dir_.Join("identity"), threshold),
        source_(IdentityOf(scope_.Device(0))),
        state_(scope_.StatePath()),
        journal_(scope_.JournalPath()),
        collector_(scope_) {}

  Coordinator Make() {
    Coordinator c;
    c.Chain = scope_.Store.get();
    c.SecurityEpoch = scope_.Epoch;
    c.StreamEpoch = std::string(kTestStreamEpoch);
    c.DeviceID = "dev-000";
    c.Identity = &source_;
    c.State = &state_;
    c.Transport = &relay_;
    c.Now = [this] { return scope_.Clock.Now(); };
    c.Logger = &log_;
    return c;
  }
  base::Error Pass(ActivationOutcome* out = nullptr) { return Make().RunOnce(ctx_, out); }
  base::Error RoundPass(ActivationOutcome* out = nullptr) {
    Coordinator c = Make();
    c.Collector = &collector_;
    c.Journal = &journal_;
    return c.RunOnce(ctx_, out);
  }
  DurableState Saved() {
    return identity::TestMust(FileStateStore{scope_.StatePath()}.Load(), "state");
  }
  // The relay's calls since the last look.
  Calls Took() {
    Calls out = relay_.Calls;
    relay_.Calls.clear();
    return out;
  }
  // A pass whose activation the relay does not answer: the attestation stays pending.
  std::vector<uint8_t> LeavePending() {
    relay_.OnActivate = [](const auto&) -> base::Result<ActivationReceipt> {
      return std::unexpected(base::NewError("daemon: remote plugin reconnecting"));
    };
    EXPECT_EQ(Pass().Message(), "daemon: remote plugin reconnecting");
    relay_.OnActivate = nullptr;
    EXPECT_TRUE(Saved().Pending);
    (void)Took();
    return Saved().Pending->AttestationBlob;
  }

  base::Context ctx_;
  testing::TempDir dir_;
  TestScope scope_;
  FixedIdentity source_;
  FileStateStoreAdapter state_;
  FileEndorsementJournalAdapter journal_;
  RecordingTransport relay_;
  OtherAuthorityCollector collector_;
  base::CapturingLogger log_;
};

TEST_F(CoordinatorTest, FirstPassPublishesAndActivatesAndTheNextFindsItActive) {
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out)) << Pass().Message();
  EXPECT_EQ(Took(), (Calls{"trust-anchor/1", "roster/1", "roster/2", "credential", "activate"}));
  EXPECT_EQ(relay_.Credentials[0].RosterEpoch, 2u);
  EXPECT_EQ(relay_.Credentials[0].SigningKeyID, scope_.Device(0).SigningKeyID);
  EXPECT_FALSE(out.AlreadyActive);
  EXPECT_EQ(out.AuthorityRevision, 1u);
  EXPECT_EQ(out.AuthorityDigest, base::Sha256Hex(relay_.Activated[0]));
  EXPECT_EQ(out.AttestationBlob, relay_.Activated[0]);
  EXPECT_TRUE(out.At.Equal(scope_.Clock.Now()));
  const DurableState s = Saved();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.ActivatedBindingDigest, out.BindingDigest);
  EXPECT_EQ(s.AuthorityRevision, 1u);
  EXPECT_FALSE(PendingGate{scope_.Root}.Check("account"));

  scope_.Clock.Advance(std::chrono::seconds(30));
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
  scope_.Epoch.CoordinatorGeneration = 2;
  scope_.Epoch.BarrierID.fill(7);
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Took(), Calls{"activate"});
  EXPECT_EQ(Saved().PublishedDigest, first.PublishedDigest);
  EXPECT_EQ(Saved().AuthorityRevision, 2u);
  const auto second = *DecodeCanonical(relay_.Activated.back());
  EXPECT_EQ(second.Attestation.PreviousAuthorityDigest, first.AuthorityDigest);

  scope_.Renew();
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Took(), (Calls{"trust-anchor/1", "roster/1", "roster/2", "roster/3", "credential",
                           "activate"}));
  EXPECT_NE(Saved().PublishedDigest, first.PublishedDigest);
}

TEST_F(CoordinatorTest, APendingAttestationIsSentAgainInsideItsWindow) {
  const std::vector<uint8_t> blob = LeavePending();
  EXPECT_EQ(PendingGate{scope_.Root}.Check("account"), ErrUnresolvedPendingActivation);
  scope_.Clock.Advance(std::chrono::seconds(599));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_EQ(Took(), Calls{"activate"});
  EXPECT_EQ(relay_.Activated.back(), blob);
  EXPECT_EQ(out.AttestationBlob, blob);
  EXPECT_FALSE(Saved().Pending);
  EXPECT_FALSE(PendingGate{scope_.Root}.Check("account"));
}

// At the second of its expiry the relay is asked: a committed blob is accepted as it is; an
// absent one is replaced in the same pass by a fresh attestation with a new nonce.
TEST_F(CoordinatorTest, AnExpiredPendingAttestationIsResolvedByItsStatus) {
  const std::vector<uint8_t> blob = LeavePending();
  (void)relay_.Commit(blob);  // the relay had committed it; the answer was lost
  scope_.Clock.Advance(std::chrono::seconds(600));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_EQ(Took(), Calls{"status"});
  EXPECT_EQ(out.AttestationBlob, blob);
  EXPECT_EQ(Saved().AuthorityRevision, 1u);
  EXPECT_FALSE(Saved().Pending);
}

TEST_F(CoordinatorTest, AnExpiredAbsentAttestationIsReplacedInTheSamePass) {
  const std::vector<uint8_t> blob = LeavePending();
  scope_.Clock.Advance(std::chrono::seconds(700));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out)) << Pass().Message();
  // The chain and credential were recorded as published before: only the new activation.
  EXPECT_EQ(Took(), (Calls{"status", "activate"}));
  EXPECT_NE(relay_.Activated.back(), blob);
  const auto old_statement = DecodeCanonical(blob)->Attestation;
  const auto new_statement = DecodeCanonical(relay_.Activated.back())->Attestation;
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
  scope_.Epoch.CoordinatorGeneration = 2;
  struct Case {
    const char* Name;
    ActivationReceipt Receipt;
  };
  const Case cases[] = {
      {"same revision", {std::string(64, 'b'), 1, false}},
      {"older revision", {std::string(64, 'b'), 0, false}},
      {"same digest", {recorded, 2, false}},
      {"upper-case digest", {std::string(64, 'B'), 2, false}},
      {"short digest", {std::string(62, 'b'), 2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    relay_.OnActivate = [&](const auto&) { return base::Result<ActivationReceipt>(c.Receipt); };
    const base::Error err = Pass();
    EXPECT_TRUE(base::Is(err, ErrInvalidLocalState)) << err.Message();
    EXPECT_TRUE(Saved().Pending);
    EXPECT_EQ(Saved().AuthorityRevision, 1u);
  }
  relay_.OnActivate = nullptr;
  scope_.Clock.Advance(std::chrono::seconds(600));
  for (const ActivationStatus& st :
       {ActivationStatus{.Committed = true, .Absent = true},
        ActivationStatus{.Committed = false, .Absent = true, .Receipt = {"", 3, false}},
        ActivationStatus{}}) {
    relay_.OnStatus = [&](const auto&) { return base::Result<ActivationStatus>(st); };
    ActivationOutcome out;
    EXPECT_EQ(Pass(&out), ErrInvalidLocalState);
    EXPECT_FALSE(out.AttestationBlob.empty());  // the pending blob, for the caller
    EXPECT_TRUE(Saved().Pending);
  }
  relay_.OnStatus = nullptr;
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Saved().AuthorityRevision, 2u);
}

TEST_F(CoordinatorTest, WhatStopsAPassBeforeTheRelayHearsOfIt) {
  // A device whose keys have no credential in the roster: refused at the plan, nothing sent.
  source_ = FixedIdentity(IdentityOf(identity::MakeTestDevice("dev-000", "elsewhere")));
  EXPECT_EQ(Pass(), ErrSigningAuthorityUnavailable);
  source_.Fail = base::NewError("keys: load existing signing identity: missing");
  EXPECT_EQ(Pass().Message(),
            "generation activation: signing authority unavailable: keys: load existing signing "
            "identity: missing");
  EXPECT_TRUE(base::Is(Pass(), ErrSigningAuthorityUnavailable));
  EXPECT_EQ(Took(), Calls{});
  EXPECT_FALSE(fs::exists(scope_.StatePath()));

  Coordinator no_relay = Make();
  no_relay.Transport = nullptr;
  EXPECT_EQ(no_relay.RunOnce(ctx_), ErrInvalidLocalState);
  Coordinator bad_epoch = Make();
  bad_epoch.StreamEpoch = "";
  EXPECT_EQ(bad_epoch.RunOnce(ctx_), ErrInvalidLocalState);
  Coordinator stale = Make();
  scope_.Clock.Advance(std::chrono::hours(24));
  EXPECT_TRUE(stale.RunOnce(ctx_).Message().starts_with(
      "generation activation: verified identity chain: "));
}

TEST_F(CoordinatorTest, AFailedSubmissionNamesTheObject) {
  relay_.FailSubmit = base::NewError("relay down");
  const base::Error err = Pass();
  EXPECT_EQ(err.Message(), "generation activation: publish trust-anchor/1: relay down");
  EXPECT_EQ(Took(), Calls{"trust-anchor/1"});
  EXPECT_FALSE(fs::exists(scope_.StatePath()));
}

// Another relay stream: with an attestation pending for the old one the scope waits; without,
// the state starts afresh and the chain is published again.
TEST_F(CoordinatorTest, ANewStreamEpoch) {
  (void)LeavePending();
  Coordinator next = Make();
  next.StreamEpoch = "epoch-2";
  EXPECT_EQ(next.RunOnce(ctx_), ErrUnresolvedPendingActivation);
  ASSERT_FALSE(Pass());
  (void)Took();
  ASSERT_FALSE(next.RunOnce(ctx_));
  EXPECT_EQ(Took(), (Calls{"trust-anchor/1", "roster/1", "roster/2", "credential", "activate"}));
  EXPECT_EQ(Saved().StreamEpoch, "epoch-2");
}

// An absent attestation dropped in a pass that finds the scope active at its binding is saved
// away: the gate must not refuse an active scope for ever.
TEST_F(CoordinatorTest, AnAbsentPendingOfAnOldBindingDoesNotOutliveTheActiveOne) {
  ASSERT_FALSE(Pass());
  const SecurityEpochState active_epoch = scope_.Epoch;
  scope_.Epoch.CoordinatorGeneration = 2;
  (void)LeavePending();
  scope_.Epoch = active_epoch;
  scope_.Clock.Advance(std::chrono::seconds(601));
  ActivationOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_TRUE(out.AlreadyActive);
  EXPECT_FALSE(Saved().Pending);
  EXPECT_FALSE(PendingGate{scope_.Root}.Check("account"));
}

class ThresholdTwoTest : public CoordinatorTest {
 protected:
  ThresholdTwoTest() : CoordinatorTest(2) {}
};

TEST_F(ThresholdTwoTest, NoCollectorNoAttestation) {
  EXPECT_EQ(Pass(), ErrSigningAuthorityUnavailable);
  EXPECT_FALSE(Saved().Pending);
  EXPECT_FALSE(fs::exists(scope_.JournalPath()));
}

TEST_F(ThresholdTwoTest, TheRoundGathersTheOtherAuthority) {
  ActivationOutcome out;
  ASSERT_FALSE(RoundPass(&out)) << RoundPass().Message();
  EXPECT_EQ(collector_.Calls, 1);
  EXPECT_EQ(DecodeCanonical(out.AttestationBlob)->SignerKeyIDs.size(), 2u);
  EXPECT_FALSE(fs::exists(scope_.JournalPath()));
  EXPECT_EQ(Saved().AuthorityRevision, 1u);
}

// Too few endorsements: the journal keeps what was gathered; the next pass goes on from it.
TEST_F(ThresholdTwoTest, TheJournalKeepsAnUnfinishedRound) {
  collector_.Answer = [](const auto& s, auto list) {
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrSigningAuthorityUnavailable);
  auto kept = FileEndorsementJournal{scope_.JournalPath()}.Load(
      *BindingDigest(*PrepareUnsigned(scope_.Input())));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->Endorsements.size(), 1u);  // this device's own
  EXPECT_TRUE(Saved().PublishedDigest != Bytes32{});

  collector_.Answer = nullptr;
  scope_.Clock.Advance(std::chrono::seconds(300));
  ASSERT_FALSE(RoundPass());
  const auto attestation = *DecodeCanonical(relay_.Activated.back());
  EXPECT_EQ(attestation.Attestation, kept->Statement);
  EXPECT_FALSE(fs::exists(scope_.JournalPath()));
}

TEST_F(ThresholdTwoTest, ACollectorAnswerOfAnotherBindingOrExpired) {
  collector_.Answer = [](auto s, auto list) {
    s.SecurityGeneration += 1;
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrUnresolvedPendingActivation);
  collector_.Answer = [](auto s, auto list) {
    s.NotAfterUnix = s.IssuedAtUnix + 601;
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrUnresolvedPendingActivation);
}

// A journal whose statement expired before its round was finished, or one of an earlier binding
// (the roster is renewed every few hours), is only a proposal: it is replaced, logged, and a later
// pass activates. A damaged journal still stops the round.
TEST_F(ThresholdTwoTest, AJournalThatCanNoLongerBeFinishedIsReplaced) {
  collector_.Answer = [](const auto& s, auto list) {
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  EXPECT_EQ(RoundPass(), ErrSigningAuthorityUnavailable);
  ASSERT_TRUE(fs::exists(scope_.JournalPath()));
  scope_.Clock.Advance(std::chrono::seconds(601));
  collector_.Answer = nullptr;
  ASSERT_FALSE(RoundPass()) << RoundPass().Message();
  ASSERT_EQ(log_.Entries().size(), 1u);
  EXPECT_EQ(log_.Entries()[0].Msg, "generation activation: endorsement journal replaced");
  EXPECT_EQ(DecodeCanonical(relay_.Activated.back())->Attestation.IssuedAtUnix, kTestNow + 601);

  // A round left unfinished, then the roster renewed: the journal names another binding.
  collector_.Answer = [](const auto& s, auto list) {
    return base::Result<JournalEntry>(JournalEntry{s, std::move(list)});
  };
  scope_.Renew();
  EXPECT_EQ(RoundPass(), ErrSigningAuthorityUnavailable);
  scope_.Renew();
  collector_.Answer = nullptr;
  ASSERT_FALSE(RoundPass()) << RoundPass().Message();
  EXPECT_EQ(log_.Entries().size(), 2u);
  EXPECT_EQ(Saved().AuthorityRevision, 2u);
  EXPECT_FALSE(fs::exists(scope_.JournalPath()));

  // Damaged: refused, kept, never replaced.
  scope_.Renew();
  testing::WriteFileOrDie(scope_.JournalPath(), "{}");
  ::chmod(scope_.JournalPath().c_str(), 0600);
  const base::Error err = RoundPass();
  EXPECT_TRUE(err.Message().starts_with("generation activation: load endorsement proposal: "))
      << err.Message();
  EXPECT_TRUE(base::Is(err, ErrUnresolvedPendingActivation));
  EXPECT_EQ(log_.Entries().size(), 2u);
}

// A threshold-1 scope activates although an old round's journal of another binding lies in its
// folder, and leaves it for the round that would replace it.
TEST_F(CoordinatorTest, AJournalOfAnotherBindingDoesNotStopAThresholdOneScope) {
  BuildInput in = scope_.Input();
  in.SecurityEpoch.CoordinatorGeneration = 9;
  const Prepared old = identity::TestMust(Prepare(in), "prepare");
  ASSERT_FALSE(FileEndorsementJournal{scope_.JournalPath()}.Save(old.Binding, old.Statement, {}));
  Coordinator c = Make();
  c.Journal = &journal_;
  ASSERT_FALSE(c.RunOnce(ctx_));
  EXPECT_FALSE(Saved().Pending);
  EXPECT_TRUE(fs::exists(scope_.JournalPath()));
}

}  // namespace
}  // namespace torvelin::remote::trust::generationactivation
