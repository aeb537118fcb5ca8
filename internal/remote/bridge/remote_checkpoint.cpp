// Remote checkpoints: a branch head sealed as one retained-lane event bound to the scope's current
// security generation (remote_recovery.h).

#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/identity/records.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/remote/bridge/inbound_outer.h"
#include "internal/remote/bridge/remote_recovery.h"
#include "internal/remote/bridge/retained_state.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::remote::bridge {
namespace {

// Both domain strings are hashed into the digest, so changing either one changes the digest of
// every generation and it stops matching digests computed before.
constexpr std::string_view kSecurityGenerationDomain = "torvelin/security-generation/v1";
constexpr std::string_view kCheckpointGenerationDomain = "torvelin/checkpoint-generation/v1";

// The digest input, members in this order.
struct CheckpointGenerationJSON {
  uint64_t AccessGeneration = 0;
  std::string AccessHash;
  uint64_t SecurityGeneration = 0;
  std::string SecurityBarrier;
  std::string KeyMode;
  uint64_t KeyVersion = 0;

  // The names and their order here fix the JSON text that gets hashed. Renaming, reordering or
  // adding a member therefore changes the digest of an unchanged generation.
  static constexpr auto Fields() {
    using base::Field;
    using R = CheckpointGenerationJSON;
    return std::tuple{Field("access_generation", &R::AccessGeneration),
                      Field("access_hash", &R::AccessHash),
                      Field("security_generation", &R::SecurityGeneration),
                      Field("security_barrier", &R::SecurityBarrier),
                      Field("key_mode", &R::KeyMode),
                      Field("key_version", &R::KeyVersion)};
  }
};

// Hashes the domain, one zero byte and the data with SHA-256 and returns hex. The zero byte marks
// where the domain ends, so domain "ab" with data "c" and domain "a" with data "bc" hash different
// input.
std::string Domained(std::string_view domain, std::string_view data) {
  base::Sha256 h;
  h.Update(domain);
  // The explicit length of 1 is needed: built from the literal alone, the view would stop at the
  // zero byte and be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(data);
  return base::HexEncode(h.Finish());
}

base::Error Unavailable() { return ErrRemoteCheckpointUnavailable; }

}  // namespace

// Hashes in two layers: the JSON under the security domain gives 64 hex characters, and that text,
// not the raw digest bytes, is hashed again under the checkpoint domain. An invalid generation is
// refused, so it gets no digest.
base::Result<std::string> RemoteCheckpointGenerationDigest(const RemoteRecoveryGeneration& g) {
  if (!g.Valid()) return std::unexpected(Unavailable());
  CheckpointGenerationJSON j{g.AccessGeneration,
                             base::HexEncode(g.AccessSetHash),
                             g.SecurityGeneration,
                             base::HexEncode(g.SecurityBarrierID),
                             g.KeyMode,
                             g.KeyVersion};
  TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(j));
  return Domained(kCheckpointGenerationDomain, Domained(kSecurityGenerationDomain, json));
}

// Asks the roster provider again on each call and keeps nothing, so MaterializeCheckpoint can
// compare a request with the generation in force now. It needs signed envelopes to be required, a
// local device ID and a roster provider.
base::Result<RemoteRecoveryGeneration> RemoteRecovery::CurrentCheckpointGeneration(
    const base::Context& ctx, const tcf::Artifact& artifact) {
  // 1.
  VerifiedRosterProvider* rosters = cfg_.Engine->VerifiedRosters();
  if (!cfg_.RequireEnvelopeV2 || cfg_.Engine->LocalDeviceID().empty() || rosters == nullptr) {
    return std::unexpected(Unavailable());
  }
  // 2, 3.
  base::Result<RosterSnapshot> snapshot = std::unexpected(Unavailable());
  if (artifact.Scope == tcf::kScopeNamespace) {
    // A true result here is the validation error, so a malformed namespace ID is refused before
    // the provider is asked.
    if (tcf::ValidateWireUUIDv7(artifact.NamespaceID)) return std::unexpected(Unavailable());
    snapshot = rosters->Current(ctx, std::string(identity::kScopeNamespace), artifact.NamespaceID);
  } else {
    // Every scope other than namespace, project scope included, is sealed under the account's
    // roster, which has an empty scope ID.
    snapshot = rosters->Current(ctx, std::string(identity::kScopeAccount), "");
  }
  if (!snapshot) {
    return std::unexpected(
        base::Errorf("{}: verified roster unavailable", base::W(ErrRemoteCheckpointUnavailable)));
  }
  // 4.
  RemoteRecoveryGeneration g = GenerationOf(*snapshot);
  if (!g.Valid()) return std::unexpected(Unavailable());
  return g;
}

// Seals the branch head only if the request, the artifact record, the event log and the current
// roster agree; a mismatch ends in an error before anything is sealed. The finished event is
// returned to the caller and is not published here.
base::Result<RemoteCheckpointMaterialization> RemoteRecovery::MaterializeCheckpoint(
    const base::Context& ctx, const RemoteCheckpointMaterializeRequest& req) {
  using R = base::Result<RemoteCheckpointMaterialization>;
  const R unavailable = std::unexpected(Unavailable());
  // 1, 2, 3.
  if (cfg_.Store == nullptr || req.ScopeID.empty() || req.ArtifactID.empty() || req.Coverage == 0) {
    return unavailable;
  }
  // The alignment hash is optional: when empty, the checks against it below are skipped and
  // whatever head the log has is taken. Hashes are compared in lower case because the stored ones
  // may differ in case.
  const std::string expected = base::ToLower(req.ExpectedAlignmentHash);
  if (!expected.empty() && !base::IsLowerHexDigest(expected)) return unavailable;
  // Cancellation comes back as the context's own error, so a caller can tell it from a checkpoint
  // that is unavailable.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  // 4, 5.
  std::optional<tcf::Artifact> found = cfg_.Engine->FindArtifact(req.ArtifactID);
  if (!found || RecoveryScopeID(*found) != req.ScopeID) return unavailable;
  const tcf::Artifact& a = *found;
  if (!req.Kind.empty() && req.Kind != a.Kind) return unavailable;
  // 6.
  const ProjectAuthorization project = RemoteProjectAuthorizationOf(cfg_.Projects, a);
  if (!project.Allowed) return unavailable;
  // 7.
  const std::string branch = NormalizeBranchName(req.BranchID);
  if (!expected.empty()) {
    std::string record_head;
    // The main branch's head is kept in its own field and the others in the map. A branch missing
    // from the map leaves record_head empty, which cannot equal a non-empty expected hash, so the
    // request is refused.
    if (branch == tcf::kMainBranch) {
      record_head = a.HeadEventHash;
    } else if (auto it = a.BranchHeads.find(branch); it != a.BranchHeads.end()) {
      record_head = it->second;
    }
    if (base::ToLower(record_head) != expected) return unavailable;
  }
  // 8.
  TV_ASSIGN_OR_RETURN(tcf::FoundEvent head,
                      cfg_.Store->LastEventByBranch(a.Kind, a.ArtifactID, branch));
  if (!head.Found) return unavailable;
  // 9.
  if (!expected.empty() && base::ToLower(head.Header.Hash) != expected) return unavailable;
  if (!RouteAllowed(a, head.Header)) return unavailable;
  // 10.
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> log, cfg_.Store->ReadEvents(a.Kind, a.ArtifactID));
  std::optional<uint64_t> sequence;
  // Walks from the newest event back, since the head is usually near the end. With three events i
  // takes 2, 1 and 0; with an empty log the body never runs and sequence stays unset.
  for (size_t i = log.size(); i-- > 0;) {
    if (log[i].EventID == head.Header.EventID &&
        base::ToLower(log[i].Hash) == base::ToLower(head.Header.Hash)) {
      sequence = RecoverySequence(i, log.size(), a.EventCount);
      break;
    }
  }
  if (!sequence || *sequence == 0) return unavailable;
  // 11, 12.
  TV_ASSIGN_OR_RETURN(RemoteRecoveryGeneration current, CurrentCheckpointGeneration(ctx, a));
  // A request without a valid generation accepts the current one. One that names an older
  // generation gets a separate error, so the caller can tell a superseded request from an
  // unavailable checkpoint.
  if (req.Generation.Valid() && !(req.Generation == current)) {
    return std::unexpected(ErrRemoteCheckpointGenerationSuperseded);
  }
  // 13.
  auto state = PrepareSeal(ctx, a, project, current);
  if (!state) {
    return std::unexpected(
        base::Errorf("{}: {}", base::W(ErrRemoteCheckpointUnavailable), state.error().Message()));
  }
  // 14.
  tcf::Event sealed_event = head.Header;
  // Other kinds skip this block and are sealed as the committed head itself, with its author
  // unchanged.
  if (a.Kind == tcf::kKindConversation) {
    // The retained state is an event of this device standing for its head, and an envelope's
    // origin is the device that seals it: the head may be another device's event (a baseline
    // taken from its checkpoint), whose author this device can never seal as.
    tcf::Event own_head = head.Header;
    own_head.Provenance.DeviceID = state->Origin;
    TV_ASSIGN_OR_RETURN(RetainedConversation retained,
                        RetainedConversationEvent(*cfg_.Store, a, own_head));
    if (!retained.OK) {
      if (retained.Redacted) {
        return std::unexpected(base::Errorf("{}: redaction requires retained clear",
                                            base::W(ErrRemoteCheckpointUnavailable)));
      }
      return unavailable;
    }
    sealed_event = std::move(retained.Event);
  }
  // 15.
  const std::string wire_id = RetainedWireEventID(head.Header.EventID, state->Origin);
  TV_ASSIGN_OR_RETURN(std::string sealed,
                      state->Seal(sealed_event, wire_id, kLaneRetained, *sequence));
  // 16.
  TV_ASSIGN_OR_RETURN(std::string generation, RemoteCheckpointGenerationDigest(current));
  // 17.
  RemoteCheckpointMaterialization m;
  OutboundEvent& o = m.Event;
  o.ProjectID = state->Project.ProjectID;
  o.ProjectAuthorizationGeneration = state->Project.Generation;
  o.AccessGeneration = current.AccessGeneration;
  o.AccessSetHash = current.AccessSetHash;
  o.SecurityBarrierID = current.SecurityBarrierID;
  o.SecurityGeneration = current.SecurityGeneration;
  o.KeyMode = current.KeyMode;
  o.KeyVersion = current.KeyVersion;
  o.CheckpointCoverage = req.Coverage;
  o.CheckpointGeneration = std::move(generation);
  o.NamespaceID = state->NamespaceID;
  o.BranchID = branch;
  o.ArtifactID = a.ArtifactID;
  o.EventID = wire_id;
  o.ParentHash = sealed_event.ParentHash;
  // The alignment hash names the committed head, while EventHash names what was sealed. They are
  // equal unless the conversation branch above replaced the event.
  o.CheckpointAlignmentHash = head.Header.Hash;
  o.EventHash = sealed_event.Hash;
  o.Kind = a.Kind;
  o.Type = sealed_event.Type;
  o.Timestamp = sealed_event.Timestamp;
  o.Bytes = std::move(sealed);
  o.Sequence = *sequence;
  o.Origin = state->Origin;
  o.SourceAgent = sealed_event.Provenance.SourceAgent;
  o.Lane = kLaneRetained;
  // This is the committed event's own ID, not the derived wire ID that the outbound event carries.
  m.HeadEventID = head.Header.EventID;
  m.HeadHash = base::ToLower(head.Header.Hash);
  m.Generation = current;
  return m;
}

}  // namespace torvelin::remote::bridge
