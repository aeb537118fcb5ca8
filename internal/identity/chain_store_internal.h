#pragma once
// The record of chain.cbor and its verification, for the chain store, the genesis installer that
// writes the same one-step file itself, and the tests, benchmarks and fuzz targets.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

// One roster step. A step with an authority transition is an atomic authority-roster transition
// (transition, enrollments and roster); one without is a plain transition and carries no
// enrollments; the first step (the genesis roster) is neither. Both optional entries are left out
// of the encoding when absent (and the enrollments when empty).
struct RosterStep {
  RosterManifestV1 Roster;
  std::optional<AuthorityTransitionV1> AuthorityTransition;
  List<RecoveryEnrollmentV1> Enrollments;

  static constexpr auto Fields() {
    using base::Field;
    using R = RosterStep;
    return std::tuple{Field("roster", &R::Roster),
                      Field("enrollments", &R::Enrollments, base::kOmitEmpty),
                      Field("authorityTransition", &R::AuthorityTransition, base::kOmitEmpty)};
  }
  friend bool operator==(const RosterStep&, const RosterStep&) = default;

  // A plain step (or the genesis step) holding roster.
  static RosterStep Plain(RosterManifestV1 roster) {
    RosterStep step;
    step.Roster = std::move(roster);
    return step;
  }
};

// The whole file: version 1, the recovery root pinned at creation (the anchor must carry it), the
// trust anchor and at least one step.
struct ChainState {
  uint16_t Version = 0;
  Bytes32 ExpectedRecoveryRoot{};
  AccountTrustAnchorV1 Anchor;
  std::vector<RosterStep> Steps;

  static constexpr auto Fields() {
    using base::Field;
    using R = ChainState;
    return std::tuple{Field("steps", &R::Steps), Field("anchor", &R::Anchor),
                      Field("version", &R::Version),
                      Field("expectedRecoveryRoot", &R::ExpectedRecoveryRoot)};
  }
  friend bool operator==(const ChainState&, const ChainState&) = default;
};

// Called with each step's position (the genesis being 0) and its verified roster.
using StepVisitor = std::function<void(size_t position, const VerifiedRoster& roster)>;

// Verifies state from the anchor: version 1 and at least one step ("security: untrusted roster:
// empty identity chain"), the anchor against the pinned root, the genesis roster, no transition or
// enrollments on the genesis step ("security: untrusted roster: genesis has transition"), then
// every later step ("identity: verify step <n>: <cause>"; a plain step with enrollments is the
// bare "security: metadata mismatch"). The head on success. visit, when given, sees each verified
// roster in order.
base::Result<VerifiedRoster> VerifyChain(base::Clock& clock, const ChainState& state,
                                         const StepVisitor& visit = nullptr);

// The file's bytes decoded with the identity decoder ("identity: decode chain: <cause>"). The
// bytes need not be canonical; verification works on the decoded records.
base::Result<ChainState> DecodeChainState(std::span<const uint8_t> data);

// The chain's objects for the relay, in order: the trust anchor, then per step its authority
// transition (if any), its roster and its atomic record (if any), each linked to the previous
// object of its line. ErrNonContiguousPublication when a step's epoch is not its position + 1.
base::Result<std::vector<PublicationObject>> PublicationObjects(const ChainState& state);

}  // namespace torvelin::identity
