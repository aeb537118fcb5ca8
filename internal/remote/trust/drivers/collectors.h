#pragma once
// The endorsements of a scope's other authorities, gathered through the relay. An exchange
// submits endorsements to a round named by its purpose, its scope and a round digest; the relay
// answers with the round's proposal (which may be another device's) and the endorsements gathered
// for it so far. Both collectors endorse their own proposal and submit it, adopt the proposal the
// relay answers with, endorse that and submit again, and return the relay's second answer. They
// check no threshold: the coordinators' finishing steps verify and count what comes back, and a
// round that lacks endorsements is tried again by the driver's next pass.
//
// Each exchange has kExchangeTimeout from the caller's context, so a plug-in that never answers
// holds a pass for at most two of them.
//
// Where this device is the scope's only authority, a freshness renewal needs nobody else: the
// collector returns its own endorsement without asking the relay, so a sole authority renews
// with the plug-in offline. With several authorities the relay's round is what keeps them to one
// proposal, and it is always asked.

#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/remote/trust/drivers/relay.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/remote/trust/generationactivation/records.h"
#include "internal/remote/trust/rosterenewal/coordinator.h"

namespace torvelin::remote::trust::drivers {

inline constexpr std::string_view kPurposeRosterFreshness = "roster-freshness-v1";
inline constexpr std::string_view kPurposeGenerationActivation = "generation-activation-v1";

// For the roster renewal coordinator (purpose "roster-freshness-v1"). Refusals:
// "identity: active roster authority unavailable" (no exchange or identity, an identity that does
// not load, or this device no active authority), "identity: invalid roster freshness renewal" (an
// answer that does not decode, or a second answer with another proposal); the exchanger's errors
// as they are.
struct FreshnessEndorsementCollector final
    : remote::trust::rosterenewal::FreshnessEndorsementCollector {
  AuthorityEndorsementExchanger* Exchange = nullptr;
  remote::trust::generationactivation::ExistingIdentitySource* Identity = nullptr;
  base::Clock* Clock = nullptr;  // times the exchanges; null: the real clock

  base::Result<remote::trust::rosterenewal::CollectedEndorsements> CollectFreshnessEndorsements(
      const base::Context& ctx, const identity::VerifiedRoster& current,
      const identity::RosterManifestUnsignedV1& proposal) override;
};

// For the activation coordinator (purpose "generation-activation-v1"). Refusals:
// ErrSigningAuthorityUnavailable (no exchange), ErrUnresolvedPendingActivation (an answer that
// does not decode, or a second answer with another statement); the signing and exchanger errors
// as they are.

struct GenerationActivationEndorsementCollector final
    : remote::trust::generationactivation::ActivationEndorsementCollector {
  AuthorityEndorsementExchanger* Exchange = nullptr;
  remote::trust::generationactivation::BuildInput Input;  // this device's inputs for the pass
  base::Clock* Clock = nullptr;

  base::Result<remote::trust::generationactivation::JournalEntry> CollectActivationEndorsements(
      const base::Context& ctx,
      const remote::trust::generationactivation::GenerationActivationUnsignedV1& statement,
      std::vector<remote::trust::generationactivation::ActivationEndorsementV1> endorsements)
      override;
};

// The answers' decoders, for the collectors and the fuzz targets.
base::Result<identity::RosterManifestUnsignedV1> DecodeFreshnessAnswer(
    const proto::RemoteExchangeAuthorityEndorsementsV1Result& answer);
base::Result<remote::trust::generationactivation::GenerationActivationUnsignedV1>
DecodeActivationAnswer(const proto::RemoteExchangeAuthorityEndorsementsV1Result& answer);

}  // namespace torvelin::remote::trust::drivers
