/*
 * Gathers endorsements for a roster renewal or a generation activation in two exchanges with the
 * relay. A collector signs its own proposal and submits it, decodes the proposal the relay answers
 * with, signs that one and submits again under the same round digest. The second answer must carry
 * the proposal that was just signed, or the collection fails. Each answer passes the same digest
 * and expiry check before its bytes are decoded. The collectors keep no results between calls, so
 * a retry begins again at the first exchange.
 */
#include "internal/remote/trust/drivers/collectors.h"

#include <algorithm>

#include "internal/base/hash.h"
#include "internal/identity/codec.h"
#include "internal/identity/renewal.h"
#include "internal/remote/trust/generationactivation/build.h"

namespace torvelin::remote::trust::drivers {

namespace {

namespace ga = remote::trust::generationactivation;
using Params = proto::RemoteExchangeAuthorityEndorsementsV1Params;
using Answer = proto::RemoteExchangeAuthorityEndorsementsV1Result;

// One exchange under its own deadline.
base::Result<Answer> ExchangeOnce(AuthorityEndorsementExchanger& exchange, base::Clock* clock,
                                  const base::Context& ctx, const Params& params) {
  // The limit starts afresh for each exchange, so a slow first one does not shorten the second. A
  // null clock selects the real one.
  auto [bounded, cancel] =
      base::WithTimeout(ctx, clock != nullptr ? *clock : base::RealClock(), kExchangeTimeout);
  auto answer = exchange.ExchangeAuthorityEndorsementsV1(bounded, params);
  // Runs on success and failure alike, once the answer is held, so the timeout does not linger
  // after the exchange.
  cancel();
  return answer;
}

// Shared by both endorsement types, which need only SignerKeyID and Signature members.
template <class Endorsement>
proto::RemoteAuthorityEndorsementV1 OnWire(const Endorsement& e) {
  return proto::RemoteAuthorityEndorsementV1{.SignerKeyID = e.SignerKeyID,
                                             .Signature = e.Signature};
}

// Keeps the relay's order and any repeated signers; nothing is verified here.
template <class Endorsement>
std::vector<Endorsement> FromWire(const std::vector<proto::RemoteAuthorityEndorsementV1>& list) {
  std::vector<Endorsement> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(Endorsement{e.SignerKeyID, e.Signature});
  return out;
}

// The proposal bytes of an answer whose digest and expiry hold.
const std::vector<uint8_t>* CheckedProposal(const Answer& answer) {
  // The presence test must come first, because the later terms dereference the optional. An expiry
  // of 0 or below is refused, but one that has merely passed is not, since no clock is consulted.
  if (!answer.Proposal || answer.Proposal->empty() || answer.ExpiresAtUnix <= 0 ||
      base::Sha256Sum(*answer.Proposal) != answer.ProposalDigest) {
    return nullptr;
  }
  // Points into the answer, so the answer must outlive the use of these bytes.
  return &*answer.Proposal;
}

}  // namespace

base::Result<identity::RosterManifestUnsignedV1> DecodeFreshnessAnswer(const Answer& answer) {
  const std::vector<uint8_t>* bytes = CheckedProposal(answer);
  if (bytes == nullptr) return std::unexpected(identity::ErrInvalidFreshnessRenewal);
  return identity::DecodeCanonicalRosterUnsigned(*bytes);
}

base::Result<ga::GenerationActivationUnsignedV1> DecodeActivationAnswer(const Answer& answer) {
  const std::vector<uint8_t>* bytes = CheckedProposal(answer);
  if (bytes == nullptr) return std::unexpected(ga::ErrUnresolvedPendingActivation);
  auto statement = ga::DecodeUnsignedCanonical(*bytes);
  // An activation round ends exactly when its statement does: a statement ending at 1000 with an
  // answer expiring at 1001 is refused. The freshness decoder has no such test, because its round
  // normally ends with the current roster and not with the proposal.
  if (!statement || statement->NotAfterUnix != answer.ExpiresAtUnix) {
    return std::unexpected(ga::ErrUnresolvedPendingActivation);
  }
  return statement;
}

base::Result<remote::trust::rosterenewal::CollectedEndorsements>
FreshnessEndorsementCollector::CollectFreshnessEndorsements(
    const base::Context& ctx, const identity::VerifiedRoster& current,
    const identity::RosterManifestUnsignedV1& proposal) {
  if (Identity == nullptr) return std::unexpected(identity::ErrActiveRosterAuthorityUnavailable);
  auto id = Identity->LoadExisting();
  if (!id) return std::unexpected(identity::ErrActiveRosterAuthorityUnavailable);
  // Used for both signings, so the endorsement of the agreed proposal comes from the same identity
  // as the first.
  const auto key = id->SigningPrivate.Span();
  // Signing comes before the sole-authority shortcut, so a device that cannot sign for this roster
  // fails here and never returns alone.
  TV_ASSIGN_OR_RETURN(const identity::RosterFreshnessEndorsementV1 own,
                      identity::SignFreshnessRenewal(key, current, proposal, id->SigningKeyID));
  // This device signed as an active authority: when it is the only one, nobody else can endorse
  // and no round is needed.
  if (current.Authority.Authorities.size() == 1 && current.Authority.Threshold == 1) {
    return remote::trust::rosterenewal::CollectedEndorsements{proposal, {own}};
  }
  // Checked only after the shortcut, so that a sole authority can renew without an exchanger.
  if (Exchange == nullptr) return std::unexpected(identity::ErrActiveRosterAuthorityUnavailable);

  TV_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, identity::CanonicalRosterBytes(proposal));
  // Derived from the current roster alone, so devices with different proposals for the same roster
  // meet in one round.
  TV_ASSIGN_OR_RETURN(const identity::Bytes32 round,
                      identity::FreshnessEndorsementRoundDigest(current));
  // The round lasts while the current roster is valid; a lapsed roster's round as long as the
  // proposal would be.
  const int64_t current_end = current.Manifest.Manifest.NotAfterUnix;
  // With a current end of 1000 and a proposal ending at 5000, an issue time of 999 gives 1000, and
  // an issue time of 1000 already counts as lapsed and gives 5000.
  const int64_t expiry = proposal.IssuedAtUnix >= current_end ? proposal.NotAfterUnix : current_end;
  Params first;
  first.Purpose = kPurposeRosterFreshness;
  first.ScopeType = proposal.ScopeType;
  first.ScopeID = proposal.ScopeID;
  first.RoundDigest = round;
  first.Proposal = bytes;
  first.ExpiresAtUnix = expiry;
  first.Endorsements = {OnWire(own)};
  TV_ASSIGN_OR_RETURN(const Answer first_answer, ExchangeOnce(*Exchange, Clock, ctx, first));
  TV_ASSIGN_OR_RETURN(const identity::RosterManifestUnsignedV1 agreed,
                      DecodeFreshnessAnswer(first_answer));

  // The first endorsement covers this device's own proposal, which may not be the one adopted, so
  // the agreed proposal is signed separately.
  TV_ASSIGN_OR_RETURN(const identity::RosterFreshnessEndorsementV1 own_agreed,
                      identity::SignFreshnessRenewal(key, current, agreed, id->SigningKeyID));
  Params second;
  second.Purpose = kPurposeRosterFreshness;
  second.ScopeType = agreed.ScopeType;
  second.ScopeID = agreed.ScopeID;
  second.RoundDigest = round;
  // The relay's bytes and expiry go back as received, so the second exchange names the round's
  // proposal and not a local re-encoding.
  second.Proposal = first_answer.Proposal;
  second.ExpiresAtUnix = first_answer.ExpiresAtUnix;
  second.Endorsements = {OnWire(own_agreed)};
  TV_ASSIGN_OR_RETURN(const Answer second_answer, ExchangeOnce(*Exchange, Clock, ctx, second));
  auto final_proposal = DecodeFreshnessAnswer(second_answer);
  if (!final_proposal) return std::unexpected(identity::ErrInvalidFreshnessRenewal);
  // Proposals are compared by their canonical bytes, and an encoding that fails counts as a
  // mismatch. Without this, the returned endorsements could belong to a proposal this device did
  // not sign.
  const auto agreed_bytes = identity::CanonicalRosterBytes(agreed);
  const auto final_bytes = identity::CanonicalRosterBytes(*final_proposal);
  if (!agreed_bytes || !final_bytes || *agreed_bytes != *final_bytes) {
    return std::unexpected(identity::ErrInvalidFreshnessRenewal);
  }
  return remote::trust::rosterenewal::CollectedEndorsements{
      std::move(*final_proposal),
      FromWire<identity::RosterFreshnessEndorsementV1>(second_answer.Endorsements)};
}

base::Result<ga::JournalEntry>
GenerationActivationEndorsementCollector::CollectActivationEndorsements(
    const base::Context& ctx, const ga::GenerationActivationUnsignedV1& statement,
    std::vector<ga::ActivationEndorsementV1> endorsements) {
  if (Exchange == nullptr) return std::unexpected(ga::ErrSigningAuthorityUnavailable);
  // Works on a copy, so the statement's previous authority digest does not alter the collector's
  // own Input.
  ga::BuildInput input = Input;
  input.PreviousAuthorityDigest = statement.PreviousAuthorityDigest;
  TV_ASSIGN_OR_RETURN(const ga::ActivationEndorsementV1 own, ga::Endorse(input, statement));
  // An earlier endorsement by this signer is overwritten in place and the order is kept; otherwise
  // the new one is appended. Given {own, other}, two entries are sent, not three.
  const auto same_signer = std::find_if(endorsements.begin(), endorsements.end(),
                                        [&](auto& e) { return e.SignerKeyID == own.SignerKeyID; });
  if (same_signer != endorsements.end()) {
    *same_signer = own;
  } else {
    endorsements.push_back(own);
  }

  TV_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, ga::EncodeUnsignedCanonical(statement));
  TV_ASSIGN_OR_RETURN(const ga::Bytes32 round, ga::EndorsementRoundDigest(statement));
  Params first;
  first.Purpose = kPurposeGenerationActivation;
  first.ScopeType = statement.RosterScopeType;
  first.ScopeID = statement.RosterScopeID;
  first.RoundDigest = round;
  first.Proposal = bytes;
  first.ExpiresAtUnix = statement.NotAfterUnix;
  for (const auto& e : endorsements) first.Endorsements.push_back(OnWire(e));
  TV_ASSIGN_OR_RETURN(const Answer first_answer, ExchangeOnce(*Exchange, Clock, ctx, first));
  TV_ASSIGN_OR_RETURN(const ga::GenerationActivationUnsignedV1 agreed,
                      DecodeActivationAnswer(first_answer));

  // Starts again from Input, because the adopted statement may name a different previous authority
  // digest from the local one.
  ga::BuildInput agreed_input = Input;
  agreed_input.PreviousAuthorityDigest = agreed.PreviousAuthorityDigest;
  TV_ASSIGN_OR_RETURN(const ga::ActivationEndorsementV1 own_agreed,
                      ga::Endorse(agreed_input, agreed));
  Params second;
  second.Purpose = kPurposeGenerationActivation;
  second.ScopeType = agreed.RosterScopeType;
  second.ScopeID = agreed.RosterScopeID;
  // Still the digest of the local statement, so that both submissions reach the same round.
  second.RoundDigest = round;
  second.Proposal = first_answer.Proposal;
  second.ExpiresAtUnix = first_answer.ExpiresAtUnix;
  // The endorsements handed in already went out with the first exchange; only the signature on the
  // agreed statement is new.
  second.Endorsements = {OnWire(own_agreed)};
  TV_ASSIGN_OR_RETURN(const Answer second_answer, ExchangeOnce(*Exchange, Clock, ctx, second));
  auto final_statement = DecodeActivationAnswer(second_answer);
  // The whole statement must match, since own_agreed covers precisely that one.
  if (!final_statement || *final_statement != agreed) {
    return std::unexpected(ga::ErrUnresolvedPendingActivation);
  }
  return ga::JournalEntry{std::move(*final_statement),
                          FromWire<ga::ActivationEndorsementV1>(second_answer.Endorsements)};
}

}  // namespace torvelin::remote::trust::drivers
