/*
 * Makes a test identity chain and derives two groups of seeds from it. The first is an epoch
 * record and a renewal journal that moves from the chain's genesis roster to its renewal. The
 * second is a pair of endorsement answers, one over the renewal roster's manifest and one over an
 * activation statement from a separate test scope. Each encoding is checked before its bytes reach
 * the callback.
 */
#pragma once
// Seeds of the roster_renewal_journal and endorsement_answers targets, written by the renewal
// journal's own writer and the activation's builders for test scopes made in work: a renewal
// journal, the security-epoch.json record it carries, and the relay's answers to a freshness and
// an activation exchange.
#include <string>
#include <string_view>

#include "fuzz/activation_seeds.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/renewal.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/remote/trust/generationactivation/build.h"
#include "internal/remote/trust/rosterenewal/journal.h"

namespace torvelin::fuzz {

inline void RenewalSeeds(const std::string& work, const TargetSeedFn& seed) {
  // The chain is built for a fixed time, 2024-01-01T00:00:00Z, and not for the current one.
  constexpr int64_t kNow = 1704067200;
  const identity::TestChain chain = identity::MakeTestChain(3, kNow);
  securityepoch::SecurityEpochState epoch;
  epoch.Version = 1;
  epoch.ScopeType = "account";
  epoch.ScopeID = std::string(identity::kTestScope);
  // The roster hash and the access fields are taken from the chain's genesis, so the epoch agrees
  // with the roster that the journal below names as the previous one.
  epoch.RosterHash = chain.GenesisHash;
  epoch.AccessGeneration = chain.Genesis.Manifest.AccessGeneration;
  epoch.AccessSetHash = chain.Genesis.Manifest.AccessSetHash;
  epoch.BarrierID.fill(1);
  epoch.TreeHeadDigest.fill(2);
  epoch.KeyMode = "recipient-wrap-v2";
  epoch.CoordinatorGeneration = 1;
  const std::string journals = "roster_renewal_journal";
  auto epoch_json = securityepoch::EncodeSecurityEpochState(epoch);
  FUZZ_CHECK(epoch_json.has_value(), "epoch record");
  seed(journals, "security-epoch.json", *epoch_json);
  remote::trust::rosterenewal::RenewalJournal j;
  j.Version = 1;
  j.PreviousRosterHash = chain.GenesisHash;
  j.NextRoster = chain.Renewal;
  // The copy must come before the two changes after it, or it would overwrite them. The next epoch
  // differs from the current one only in its roster hash and in the coordinator generation, which
  // goes from 1 to 2; the access fields, barrier and tree head stay.
  j.NextEpoch = epoch;
  j.NextEpoch.RosterHash = identity::HashRoster(chain.Renewal).value();
  j.NextEpoch.CoordinatorGeneration = 2;
  auto journal = remote::trust::rosterenewal::EncodeRenewalJournal(j);
  FUZZ_CHECK(journal.has_value(), "renewal journal");
  seed(journals, "journal.json", *journal);

  const std::string answers = "endorsement_answers";
  // Wraps a proposal as a relay answer. The digest is computed from the very bytes stored as the
  // proposal, so the two agree; the single endorsement holds filler bytes, not a real signature.
  auto answer = [](const std::vector<uint8_t>& proposal, int64_t expires) {
    plugin::proto::RemoteExchangeAuthorityEndorsementsV1Result a;
    a.Proposal = proposal;
    a.ProposalDigest = base::Sha256Sum(proposal);
    a.ExpiresAtUnix = expires;
    a.Endorsements.push_back({{}, {}});
    a.Endorsements.back().SignerKeyID.fill(7);
    a.Endorsements.back().Signature.fill(8);
    auto json = base::EncodeJson(a);
    FUZZ_CHECK(json.has_value(), "answer json");
    return *json;
  };
  // The proposal is the canonical form of the manifest alone, while the journal above carries the
  // whole renewal roster.
  auto roster = identity::CanonicalRosterBytes(chain.Renewal.Manifest);
  FUZZ_CHECK(roster.has_value(), "roster proposal");
  seed(answers, "freshness.json", answer(*roster, chain.Renewal.Manifest.NotAfterUnix));
  // The scope gets its own path under work, apart from the chain above. Prepare builds the
  // statement from the scope's input, and the answer takes its expiry from that statement, as the
  // freshness answer takes it from the roster.
  remote::trust::generationactivation::TestScope scope(work + "/renewal-seeds-identity", 2);
  auto prepared = remote::trust::generationactivation::Prepare(scope.Input());
  FUZZ_CHECK(prepared.has_value(), "activation statement");
  auto statement =
      remote::trust::generationactivation::EncodeUnsignedCanonical(prepared->Statement);
  FUZZ_CHECK(statement.has_value(), "statement bytes");
  seed(answers, "activation.json", answer(*statement, prepared->Statement.NotAfterUnix));
}

}  // namespace torvelin::fuzz
