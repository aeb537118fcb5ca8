// The two endorsement collectors against an in-process relay round: whose proposal wins, what is
// sent in each of the two exchanges, which answers are refused, the sole authority that needs no
// relay, and an exchange that never answers.

#include "internal/remote/trust/drivers/collectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/hash.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/renewal.h"
#include "internal/remote/trust/drivers/exchange_test_util.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/build.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::drivers {
namespace {

namespace ga = remote::trust::generationactivation;
using ga::FixedIdentity;
using ga::IdentityOf;
using ga::kTestNow;

// Leaving the clock out gives null, so the exchanges are then timed by the real clock.
FreshnessEndorsementCollector Fresh(AuthorityEndorsementExchanger* exchange,
                                    ga::ExistingIdentitySource* identity,
                                    base::Clock* clock = nullptr) {
  FreshnessEndorsementCollector c;
  c.Exchange = exchange;
  c.Identity = identity;
  c.Clock = clock;
  return c;
}

// Takes the result by value so that it can be moved on to TestMust.
template <class T>
T Must(base::Result<T> r) {
  return identity::TestMust(std::move(r), "test step");
}

// A threshold-2 account of three devices (dev-000 and dev-001 the authorities) verified at now.
struct Roster {
  // Chain and Clock are declared before Current and initialised first, as the verification in the
  // body reads both.
  Roster() : Chain(identity::MakeTestChain(3, kTestNow)), Clock(base::Time::Unix(kTestNow, 0)) {
    Current = Must(identity::VerifyGenesis(Clock, Chain.Authority, Chain.Genesis));
  }
  // The issue time is a parameter so that a test can make differing proposals for one roster. They
  // still share a round, since the round digest depends only on Current.
  identity::RosterManifestUnsignedV1 Proposal(int64_t at) {
    return Must(identity::PrepareFreshnessRenewal(Current, base::Time::Unix(at, 0)));
  }
  identity::TestChain Chain;
  base::FakeClock Clock;
  identity::VerifiedRoster Current;
};

TEST(FreshnessCollectorTest, AdoptsTheRoundsProposalAndReturnsTheRelaysEndorsements) {
  Roster r;
  FixedIdentity a(IdentityOf(r.Chain.Devices[0]));
  FixedIdentity b(IdentityOf(r.Chain.Devices[1]));
  RoundExchanger relay;
  FreshnessEndorsementCollector first = Fresh(&relay, &a);
  FreshnessEndorsementCollector second = Fresh(&relay, &b);

  const auto mine = r.Proposal(kTestNow + 60);
  const auto theirs = r.Proposal(kTestNow + 120);  // another issue time: other bytes
  // Order matters: dev-000 goes first, so its proposal is the one the round holds when dev-001
  // arrives.
  const auto one = Must(first.CollectFreshnessEndorsements(base::Background(), r.Current, mine));
  const auto two = Must(second.CollectFreshnessEndorsements(base::Background(), r.Current, theirs));

  // dev-001 endorsed dev-000's proposal, and both endorsements make the renewal.
  EXPECT_EQ(Must(identity::CanonicalRosterBytes(two.Proposal)),
            Must(identity::CanonicalRosterBytes(mine)));
  // dev-000 submitted twice but counts once. One endorsement is below the threshold of 2, yet the
  // collection succeeds, as counting is left to the finishing step.
  EXPECT_EQ(one.Endorsements.size(), 1u);
  ASSERT_EQ(two.Endorsements.size(), 2u);
  EXPECT_EQ(two.Endorsements, relay.Endorsements<identity::RosterFreshnessEndorsementV1>());
  // The proof that the result is usable: finalising verifies both endorsements against the adopted
  // proposal.
  EXPECT_TRUE(
      identity::FinalizeFreshnessRenewal(r.Clock, two.Endorsements, r.Current, two.Proposal));

  // Each collection is two exchanges: its own proposal with its own endorsement, then the
  // round's proposal with its endorsement of that, expiring with the current roster.
  ASSERT_EQ(relay.Sent.size(), 4u);
  // Computed independently of either proposal, so equality in all four requests shows that both
  // devices joined the same round.
  const auto round = Must(identity::FreshnessEndorsementRoundDigest(r.Current));
  for (const auto& p : relay.Sent) {
    EXPECT_EQ(p.Purpose, "roster-freshness-v1");
    EXPECT_EQ(p.ScopeType, "account");
    EXPECT_EQ(p.RoundDigest, round);
    // Both proposals are issued before the current roster ends, so the first request of each pair
    // takes the roster's end, and the second repeats the expiry the relay answered with.
    EXPECT_EQ(p.ExpiresAtUnix, r.Current.Manifest.Manifest.NotAfterUnix);
    EXPECT_EQ(p.Endorsements.size(), 1u);
  }
  // Indexes 0 and 1 are dev-000's exchanges, 2 and 3 are dev-001's: it offers its own proposal
  // first and then switches to dev-000's.
  EXPECT_EQ(*relay.Sent[2].Proposal, Must(identity::CanonicalRosterBytes(theirs)));
  EXPECT_EQ(*relay.Sent[3].Proposal, Must(identity::CanonicalRosterBytes(mine)));
}

TEST(FreshnessCollectorTest, RefusesAnswersThatDoNotHold) {
  Roster r;
  FixedIdentity a(IdentityOf(r.Chain.Devices[0]));
  const auto proposal = r.Proposal(kTestNow + 60);
  // One second later is enough to change the bytes while leaving a well-formed proposal for the
  // same roster.
  const auto other = r.Proposal(kTestNow + 61);
  const std::vector<uint8_t> other_bytes = Must(identity::CanonicalRosterBytes(other));
  struct Case {
    const char* Name;
    // Alters the relay's answer before the collector sees it. The call number lets a case leave
    // the first exchange intact.
    std::function<void(Answer&, int call)> Damage;
  };
  // The first four cases fail the shared digest and expiry check; the last two pass it and must be
  // caught further on.
  const Case cases[] = {
      {"digest off by one bit", [](Answer& a, int) { a.ProposalDigest[7] ^= 0x10; }},
      {"expiry zero", [](Answer& a, int) { a.ExpiresAtUnix = 0; }},
      {"empty proposal", [](Answer& a, int) { a.Proposal = std::vector<uint8_t>{}; }},
      {"no proposal", [](Answer& a, int) { a.Proposal.reset(); }},
      {"not a roster",
       [](Answer& a, int) {
         a.Proposal = std::vector<uint8_t>{0xa0};
         // The digest is recomputed to match, so the refusal has to come from decoding and not
         // from the digest check.
         a.ProposalDigest = base::Sha256Sum(*a.Proposal);
       }},
      {"second answer with another proposal",
       [&](Answer& a, int call) {
         // The first answer stays good, so the collector reaches its second exchange. There the
         // substitute is valid in itself, and only the comparison with the agreed proposal can
         // refuse it.
         if (call != 2) return;
         a.Proposal = other_bytes;
         a.ProposalDigest = base::Sha256Sum(other_bytes);
       }},
  };
  for (const Case& c : cases) {
    // A new relay for each case keeps one case's round and call count out of the next.
    RoundExchanger relay;
    relay.Damage = c.Damage;
    FreshnessEndorsementCollector collector = Fresh(&relay, &a);
    auto got = collector.CollectFreshnessEndorsements(base::Background(), r.Current, proposal);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error(), identity::ErrInvalidFreshnessRenewal) << c.Name;
  }
}

TEST(FreshnessCollectorTest, WhatItNeedsBeforeTheRelay) {
  Roster r;
  const auto proposal = r.Proposal(kTestNow + 60);
  RoundExchanger relay;
  FixedIdentity other(IdentityOf(r.Chain.Devices[2]));  // a device, not an authority
  FixedIdentity broken(IdentityOf(r.Chain.Devices[0]));
  // This text must not surface: the collector replaces a load failure with its own authority
  // error.
  broken.Fail = base::NewError("secrets: locked");
  FixedIdentity a(IdentityOf(r.Chain.Devices[0]));
  Disconnected offline;
  struct Case {
    const char* Name;
    FreshnessEndorsementCollector Collector;
    base::Error Want;
  };
  // The cases follow the collector's path: no identity source, a failed load, a refused signature,
  // no exchanger, and last an exchanger that fails. The first four end before any exchange, and
  // the last passes on the exchanger's own error.
  const Case cases[] = {
      {"no identity", Fresh(&relay, nullptr), identity::ErrActiveRosterAuthorityUnavailable},
      {"identity fails", Fresh(&relay, &broken), identity::ErrActiveRosterAuthorityUnavailable},
      {"no authority", Fresh(&relay, &other), identity::ErrActiveRosterAuthorityUnavailable},
      {"no exchange", Fresh(nullptr, &a), identity::ErrActiveRosterAuthorityUnavailable},
      {"plug-in not connected", Fresh(&offline, &a), ErrTestReconnecting},
  };
  for (const Case& c : cases) {
    FreshnessEndorsementCollector collector = c.Collector;
    auto got = collector.CollectFreshnessEndorsements(base::Background(), r.Current, proposal);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error().Message(), c.Want.Message()) << c.Name;
  }
  // The refusals came before the relay was asked, not from an answer it gave.
  EXPECT_TRUE(relay.Sent.empty());
  // A single call also shows that a failed first exchange ends the collection with no second
  // attempt.
  EXPECT_EQ(offline.Calls, 1);  // signed, then refused before anything was sent
}

TEST(FreshnessCollectorTest, ASoleAuthorityNeedsNoRelay) {
  // One authority with a threshold of 1 is the one combination that takes the shortcut; the second
  // device exists to test a signer who is no authority.
  const identity::TestChain chain = identity::MakeTestChain(2, kTestNow, 1, 1);
  base::FakeClock clock(base::Time::Unix(kTestNow, 0));
  const auto current = Must(identity::VerifyGenesis(clock, chain.Authority, chain.Genesis));
  const auto proposal =
      Must(identity::PrepareFreshnessRenewal(current, base::Time::Unix(kTestNow + 60, 0)));
  FixedIdentity a(IdentityOf(chain.Devices[0]));
  FixedIdentity b(IdentityOf(chain.Devices[1]));
  // With a null exchanger and with one that cannot connect, success is possible only if the relay
  // is never consulted.
  for (AuthorityEndorsementExchanger* exchange :
       std::initializer_list<AuthorityEndorsementExchanger*>{nullptr, new Disconnected}) {
    // Takes ownership of the pointer from the list, so it is freed at the end of the iteration;
    // for the null entry there is nothing to free.
    std::unique_ptr<AuthorityEndorsementExchanger> owned(exchange);
    FreshnessEndorsementCollector collector = Fresh(exchange, &a);
    const auto got =
        Must(collector.CollectFreshnessEndorsements(base::Background(), current, proposal));
    // The lone endorsement has to satisfy the verifier too, not just the collector.
    EXPECT_TRUE(identity::FinalizeFreshnessRenewal(clock, got.Endorsements, current, got.Proposal));
    // The other device is no authority: it may not renew alone.
    FreshnessEndorsementCollector not_authority = Fresh(exchange, &b);
    // The roster meets the shortcut's conditions for this device as well, so the refusal shows
    // that signing is tried before the shortcut.
    EXPECT_FALSE(not_authority.CollectFreshnessEndorsements(base::Background(), current, proposal));
  }
}

// A lapsed roster's round would have expired before it began: it lasts as long as the proposal.
TEST(FreshnessCollectorTest, ALapsedRostersRoundExpiresWithTheProposal) {
  Roster r;
  FixedIdentity a(IdentityOf(r.Chain.Devices[0]));
  RoundExchanger relay;
  FreshnessEndorsementCollector collector = Fresh(&relay, &a);
  // An hour past the roster's end, so the issue time is beyond current_end and the expiry has to
  // come from the proposal.
  const int64_t late = r.Current.Manifest.Manifest.NotAfterUnix + 3600;
  r.Clock.Set(base::Time::Unix(late, 0));
  const auto proposal = r.Proposal(late);
  ASSERT_TRUE(collector.CollectFreshnessEndorsements(base::Background(), r.Current, proposal));
  ASSERT_FALSE(relay.Sent.empty());
  // Only the first request is checked, because it is the one whose expiry the collector computes;
  // the second copies the relay's answer.
  EXPECT_EQ(relay.Sent[0].ExpiresAtUnix, proposal.NotAfterUnix);
}

// Gives each test a two-device scope in its own temporary directory. Statements and collectors are
// built from the same per-device inputs, so a collector can endorse what Statement returns.
struct ActivationCollectorTest : ::testing::Test {
  ActivationCollectorTest() : Scope(Dir.Join("identity"), 2) {}
  // Reads the scope's state at the time of the call, so calls made on either side of a clock
  // advance give different statements.
  ga::GenerationActivationUnsignedV1 Statement(size_t device) {
    return Must(ga::Prepare(Scope.Input(device))).Statement;
  }
  GenerationActivationEndorsementCollector Collector(size_t device,
                                                     AuthorityEndorsementExchanger* exchange) {
    GenerationActivationEndorsementCollector c;
    c.Exchange = exchange;
    // A snapshot of the device's input: later changes to Scope do not reach a collector already
    // built.
    c.Input = Scope.Input(device);
    return c;
  }

  // Declared before Scope, which is constructed from its path, and so also destroyed after it.
  testing::TempDir Dir;
  ga::TestScope Scope;
};

TEST_F(ActivationCollectorTest, MergesItsOwnEndorsementAndAdoptsTheRoundsStatement) {
  RoundExchanger relay;
  const auto mine = Statement(0);
  // Without the advance the two statements could be equal, and the test could not tell whose was
  // adopted; the ASSERT_NE below guards this.
  Scope.Clock.Advance(std::chrono::seconds(30));
  const auto theirs = Statement(1);
  ASSERT_NE(mine, theirs);

  // dev-000 hands over an earlier endorsement of its own (a stale signature): it is replaced,
  // not sent twice.
  auto stale = Must(ga::Endorse(Scope.Input(0), mine));
  // One flipped bit sets the old signature apart from a fresh one, so the check on the sent list
  // can tell a replacement from a leftover.
  stale.Signature[0] ^= 1;
  const auto other = Must(ga::Endorse(Scope.Input(1), mine));
  auto first = Collector(0, &relay);
  const auto one =
      Must(first.CollectActivationEndorsements(base::Background(), mine, {stale, other}));
  ASSERT_EQ(relay.Sent.size(), 2u);
  // Two go in and two come out: the fresh endorsement takes the stale one's place at index 0, and
  // dev-001's stays at index 1.
  ASSERT_EQ(relay.Sent[0].Endorsements.size(), 2u);
  // Comparing signatures works because endorsing the same statement with the same input gives the
  // same bytes again.
  EXPECT_EQ(relay.Sent[0].Endorsements[0].Signature,
            Must(ga::Endorse(Scope.Input(0), mine)).Signature);
  EXPECT_EQ(relay.Sent[0].Endorsements[1].SignerKeyID, other.SignerKeyID);
  EXPECT_EQ(relay.Sent[0].Purpose, "generation-activation-v1");
  EXPECT_EQ(relay.Sent[0].ExpiresAtUnix, mine.NotAfterUnix);
  EXPECT_EQ(one.Statement, mine);
  EXPECT_EQ(one.Endorsements, relay.Endorsements<ga::ActivationEndorsementV1>());

  // dev-001 comes with its own statement, endorses the round's and gets the relay's list.
  auto second = Collector(1, &relay);
  // With an empty list there is nothing to replace, so the collector's own endorsement is
  // appended.
  const auto two = Must(second.CollectActivationEndorsements(base::Background(), theirs, {}));
  EXPECT_EQ(two.Statement, mine);
  EXPECT_EQ(two.Endorsements, relay.Endorsements<ga::ActivationEndorsementV1>());
  ASSERT_EQ(relay.Sent.size(), 4u);
  // The last request carries dev-000's statement but keeps the digest worked out from dev-001's
  // own, as the round is not recomputed after adoption.
  EXPECT_EQ(relay.Sent[3].RoundDigest, Must(ga::EndorsementRoundDigest(theirs)));
  ASSERT_EQ(relay.Sent[3].Endorsements.size(), 1u);
}

TEST_F(ActivationCollectorTest, RefusesAnswersThatDoNotHold) {
  const auto statement = Statement(0);
  Scope.Clock.Advance(std::chrono::seconds(30));
  // Encoded after the clock has moved, so it is a valid statement that differs from the one under
  // test.
  const std::vector<uint8_t> later = Must(ga::EncodeUnsignedCanonical(Statement(0)));
  struct Case {
    const char* Name;
    std::function<void(Answer&, int call)> Damage;
  };
  // The two cases that shift the expiry by a second keep it positive and the digest right, so only
  // the exact match with the statement's NotAfterUnix refuses them.
  const Case cases[] = {
      {"digest off by one bit", [](Answer& a, int) { a.ProposalDigest[31] ^= 1; }},
      {"expiry zero", [](Answer& a, int) { a.ExpiresAtUnix = 0; }},
      {"expiry a second later", [](Answer& a, int) { a.ExpiresAtUnix += 1; }},
      {"expiry a second earlier", [](Answer& a, int) { a.ExpiresAtUnix -= 1; }},
      {"empty proposal", [](Answer& a, int) { a.Proposal = std::vector<uint8_t>{}; }},
      {"second answer with another statement",
       [&](Answer& a, int call) {
         if (call != 2) return;
         a.Proposal = later;
         a.ProposalDigest = base::Sha256Sum(later);
         // The expiry is matched to the substituted statement as well; otherwise the expiry check
         // would refuse it, and the comparison with the agreed statement would go untested.
         a.ExpiresAtUnix = Must(ga::DecodeUnsignedCanonical(later)).NotAfterUnix;
       }},
  };
  for (const Case& c : cases) {
    RoundExchanger relay;
    relay.Damage = c.Damage;
    auto collector = Collector(0, &relay);
    auto got = collector.CollectActivationEndorsements(base::Background(), statement, {});
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error(), ga::ErrUnresolvedPendingActivation) << c.Name;
  }
  Disconnected offline;
  auto collector = Collector(0, &offline);
  auto got = collector.CollectActivationEndorsements(base::Background(), statement, {});
  ASSERT_FALSE(got);
  // The exchanger's error comes through as it is, not turned into ErrUnresolvedPendingActivation,
  // so a lost connection stays distinguishable from a bad answer.
  EXPECT_EQ(got.error().Message(), "daemon: remote plugin reconnecting");
  // A missing exchanger is refused before anything is signed, unlike in the freshness collector,
  // which signs first.
  auto none = Collector(0, nullptr);
  EXPECT_EQ(none.CollectActivationEndorsements(base::Background(), statement, {}).error(),
            ga::ErrSigningAuthorityUnavailable);
}

// A plug-in that never answers holds a collection for the exchange's time limit, not for the
// caller's whole context.
TEST(CollectorTimeoutTest, AnExchangeThatNeverAnswersEndsAfterTwentySeconds) {
  // The threshold of 2 matters here: a sole authority would return without ever entering the
  // exchange.
  Roster r;
  FixedIdentity a(IdentityOf(r.Chain.Devices[0]));
  Hanging hung;
  // The collector shares the roster's fake clock, so the test decides when the deadline falls and
  // does not wait in real time.
  FreshnessEndorsementCollector collector = Fresh(&hung, &a, &r.Clock);
  base::Result<remote::trust::rosterenewal::CollectedEndorsements> got;
  // The collection blocks inside the exchange, so it needs its own thread while this one moves the
  // clock. The result is read only after join, so the two threads never touch it together.
  std::thread pass([&] {
    got = collector.CollectFreshnessEndorsements(base::Background(), r.Current,
                                                 r.Proposal(kTestNow + 60));
  });
  // The clock must not move before the exchange has been entered. If the first 19 seconds passed
  // before the deadline was set, it would fall at 39 and the join below would hang.
  hung.WaitEntered();
  r.Clock.Advance(std::chrono::seconds(19));
  // At 19 seconds the exchange must still be waiting; one more makes 20 and reaches the limit.
  // Together the two steps fix the timeout from both sides.
  EXPECT_EQ(hung.Returned.load(), 0);
  r.Clock.Advance(std::chrono::seconds(1));
  pass.join();
  ASSERT_FALSE(got);
  // Matched with Is and not by equality, so the deadline error is also recognised when it is
  // wrapped in another.
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().Message();
}

}  // namespace
}  // namespace torvelin::remote::trust::drivers
