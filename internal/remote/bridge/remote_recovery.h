#pragma once
// Outbound recovery and remote checkpoints: what the outbound publisher asks of the sync engine
// once a scope's security generation has moved on.
//
// Every event leaves the device sealed under the security generation of its scope at that moment
// (the verified roster's access generation and access set, the scope's security barrier and
// coordinator generation, the key mode and version). When the generation moves on, events the
// relay has not committed must go again under the new one. For a dirty scope the publisher calls
// Rebuild with the generation its rescan marker was written for, the event the scope has to reach
// (the target) and, per artifact branch, the last event the relay committed (the anchors). Every
// event of this device after its branch's anchor is sealed again, in log order, on the live lane
// (always envelope version 2) and handed to emit, the publisher's durable append. A branch that
// cannot be replayed so becomes a checkpoint obligation, and the publisher later asks for a
// checkpoint of it: MaterializeCheckpoint seals the branch's head as one retained-lane event bound
// to the scope's current generation (remote_checkpoint.cpp).
//
// Only events authored on this device are re-sealed; nothing is written anywhere but through emit.
// Both calls run on the publisher's tasks and take no lock of their own; the providers are read
// through the engine's getters and the store under its own guarantees.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/keyrotation/key_store.h"
#include "internal/keys/device_identity.h"
#include "internal/project/registry.h"
#include "internal/remote/bridge/forward.h"
#include "internal/remote/bridge/providers.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::remote::bridge {

// The security identity an event is sealed under; equal only when all six fields are.
struct RemoteRecoveryGeneration {
  uint64_t AccessGeneration = 0;
  std::array<uint8_t, 32> AccessSetHash{};
  uint64_t SecurityGeneration = 0;
  std::array<uint8_t, 32> SecurityBarrierID{};
  std::string KeyMode;  // "recipient-wrap-v2" or "namespace-key-v1"
  uint64_t KeyVersion = 0;

  bool operator==(const RemoteRecoveryGeneration&) const = default;
  // No zero field, and a key version that fits the key mode (0 exactly for recipient wraps).
  bool Valid() const;
};

// The generation of a scope's roster snapshot.
RemoteRecoveryGeneration GenerationOf(const RosterSnapshot& snapshot);

struct RemoteRecoveryTarget {
  std::string ArtifactID;
  std::string BranchID;
  std::string EventID;
  std::string EventHash;
};

struct RemoteRecoveryAnchor {
  std::string ArtifactID;
  std::string BranchID;
  std::string CanonicalEventID;
  std::string CanonicalEventHash;
  RemoteRecoveryGeneration Generation;
};

struct RemoteRecoveryRequest {
  std::string ScopeID;
  RemoteRecoveryGeneration Generation;  // the rescan marker's
  RemoteRecoveryTarget Target;
  std::vector<RemoteRecoveryAnchor> Anchors;
};

// Why a branch needs a checkpoint.
inline constexpr char kReasonMarkerAuthorityIncomplete[] = "marker-authority-incomplete";
inline constexpr char kReasonActiveHistoryUnavailable[] = "active-history-unavailable";
inline constexpr char kReasonAnchorCompactedOrMissing[] = "durable-anchor-compacted-or-missing";
inline constexpr char kReasonArtifactConflictUnresolved[] = "artifact-conflict-unresolved";
inline constexpr char kReasonCanonicalParentUnavailable[] = "canonical-parent-unavailable";
inline constexpr char kReasonCanonicalSequenceUnavailable[] = "canonical-sequence-unavailable";
inline constexpr char kReasonSealAuthorityUnavailable[] =
    "generation-or-seal-authority-unavailable";
inline constexpr char kReasonLivePathUnavailable[] = "live-path-unavailable";
inline constexpr char kReasonTargetCompactedOrMissing[] = "marker-target-compacted-or-missing";
inline constexpr char kReasonAnchoredArtifactUnavailable[] = "anchored-artifact-unavailable";

struct RemoteCheckpointObligation {
  std::string ScopeID;
  std::string ArtifactID;
  std::string BranchID;  // normalised
  std::string Kind;      // empty in the obligations built from the request alone
  std::string HeadEventID;
  std::string HeadEventHash;
  RemoteRecoveryGeneration Generation;  // the request's
  std::string Reason;
};

struct RemoteRecoveryResult {
  bool Complete = false;  // nothing re-sealed and no obligation
  int Rebuilt = 0;        // events handed to emit
  std::vector<RemoteCheckpointObligation> Obligations;
};

// A result and the error that ended the call; the result holds what was done so far either way.
struct RemoteRecoveryRun {
  RemoteRecoveryResult Result;
  base::Error Err;
};

// The publisher's durable append of one re-sealed event.
using RemoteRecoveryEmit = std::function<base::Error(const OutboundEvent& event)>;

// ---- checkpoints ----

inline const base::Error ErrRemoteCheckpointUnavailable =
    base::NewError("remote checkpoint: unavailable");
inline const base::Error ErrRemoteCheckpointGenerationSuperseded =
    base::NewError("remote checkpoint: generation superseded");

struct RemoteCheckpointMaterializeRequest {
  std::string ScopeID;                  // required: the namespace ID or "account"
  std::string ArtifactID;               // required
  std::string BranchID;                 // normalised here
  std::string Kind;                     // empty accepts any
  uint64_t Coverage = 0;                // required non-zero; copied into the checkpoint
  std::string ExpectedAlignmentHash;    // empty accepts the current head
  RemoteRecoveryGeneration Generation;  // tested only when valid
};

struct RemoteCheckpointMaterialization {
  OutboundEvent Event;
  std::string HeadEventID;
  std::string HeadHash;  // lower case
  RemoteRecoveryGeneration Generation;
};

// The checkpoint generation string: the lower-case hex SHA-256 of "torvelin/checkpoint-generation/
// v1", a zero byte and the hex SHA-256 of "torvelin/security-generation/v1", a zero byte and the
// generation's compact JSON {access_generation, access_hash, security_generation,
// security_barrier, key_mode, key_version}. An invalid generation: ErrRemoteCheckpointUnavailable.
base::Result<std::string> RemoteCheckpointGenerationDigest(const RemoteRecoveryGeneration& g);

// ---- the engine's side ----

// The scope ID of an artifact: its namespace for the namespace scope, else "account".
std::string RecoveryScopeID(const tcf::Artifact& artifact);

// The sequence number of the event at position i of a log of n events, when the record counts
// count events ever committed; none when it cannot be placed.
std::optional<uint64_t> RecoverySequence(size_t i, size_t n, uint64_t count);

// What one artifact's re-seals share: its trust state and this device's identity, prepared once.
struct RemoteRecoverySealState {
  tcf::Artifact Artifact;
  ProjectAuthorization Project;
  std::string NamespaceID;  // namespace scope only
  RosterSnapshot Roster;
  std::optional<keyrotation::NamespaceKeySnapshot> NamespaceKey;
  keys::DeviceIdentity Identity;
  std::string Origin;
  RemoteRecoveryGeneration Generation;

  // The event re-sealed on the live lane (envelope version 2) at sequence.
  base::Result<OutboundEvent> LiveEvent(const tcf::Event& event, uint64_t sequence) const;
  // The sealed envelope of event under header fields for lane.
  base::Result<std::string> Seal(const tcf::Event& event, std::string_view wire_id,
                                 std::string_view lane, uint64_t sequence) const;
};

struct RemoteRecoveryConfig {
  const tcf::Store* Store = nullptr;            // absent: every request is invalid
  const project::Registry* Projects = nullptr;  // absent: every project passes
  bool RequireEnvelopeV2 = false;
  ForwardEngine* Engine = nullptr;  // required
};

class RemoteRecovery {
 public:
  explicit RemoteRecovery(RemoteRecoveryConfig config) : cfg_(config) {}

  // Re-seals the scope's outbound stream after its anchors; obligations where that cannot be.
  RemoteRecoveryRun Rebuild(const base::Context& ctx, const RemoteRecoveryRequest& request,
                            const RemoteRecoveryEmit& emit);
  // The branch head sealed as one retained checkpoint of the current generation.
  base::Result<RemoteCheckpointMaterialization> MaterializeCheckpoint(
      const base::Context& ctx, const RemoteCheckpointMaterializeRequest& request);

  base::Result<RemoteRecoverySealState> PrepareSeal(const base::Context& ctx,
                                                    const tcf::Artifact& artifact,
                                                    const ProjectAuthorization& project,
                                                    const RemoteRecoveryGeneration& generation);
  // The scope's current generation (signed mode, a device ID, a roster).
  base::Result<RemoteRecoveryGeneration> CurrentCheckpointGeneration(const base::Context& ctx,
                                                                     const tcf::Artifact& artifact);
  bool LocallyAuthored(const tcf::Event& event);
  bool RouteAllowed(const tcf::Artifact& artifact, const tcf::Event& event);

 private:
  RemoteRecoveryConfig cfg_;
};

// The obligation for branch of artifact: its newest event in log as the head.
RemoteCheckpointObligation ObligationForBranch(const std::string& scope_id,
                                               const std::string& branch, const char* reason,
                                               const std::vector<tcf::Event>& log,
                                               const RemoteRecoveryGeneration& generation,
                                               const tcf::Artifact& artifact);

}  // namespace torvelin::remote::bridge
