/*
 * Rebuilds, from the event logs still held in the store, the live events this device authored
 * after a set of anchors, and passes them sealed to the caller's emit. Rebuild checks the request,
 * then walks the scope's artifacts in ID order and their logs front to back, using PrepareSeal for
 * the roster, identity and key and LiveEvent for the sealing. What cannot be rebuilt becomes an
 * obligation naming a branch, its head and a reason, and the walk goes on. A failed store read, a
 * cancelled context or a failed emit ends the walk instead, leaving already emitted events
 * counted.
 */
#include "internal/remote/bridge/remote_recovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/base/text.h"
#include "internal/identity/records.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/remote/bridge/inbound_outer.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/securityepoch/epoch.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::remote::bridge {
namespace {

bool Zero(const std::array<uint8_t, 32>& b) { return b == std::array<uint8_t, 32>{}; }

// Upper-case digits pass too, since the string is lowered before the check; Rebuild therefore
// lowers the target hash itself before comparing it.
bool LowerHex64(const std::string& s) { return base::IsLowerHexDigest(base::ToLower(s)); }

}  // namespace

// Key mode and version must agree: namespace-key mode needs a version above 0, recipient-wrap mode
// needs exactly 0. A zero generation, set hash or barrier counts as missing.
bool RemoteRecoveryGeneration::Valid() const {
  if (AccessGeneration == 0 || Zero(AccessSetHash) || SecurityGeneration == 0 ||
      Zero(SecurityBarrierID)) {
    return false;
  }
  return (KeyMode == securityepoch::kKeyModeNamespaceKeyV1 && KeyVersion > 0) ||
         (KeyMode == securityepoch::kKeyModeRecipientWrapV2 && KeyVersion == 0);
}

// The values are matched to fields by position, so this order must follow the struct's. Only the
// access pair comes from the signed manifest; the security generation is the snapshot's
// coordinator generation.
RemoteRecoveryGeneration GenerationOf(const RosterSnapshot& s) {
  const auto& manifest = s.Roster.Manifest.Manifest;
  return {manifest.AccessGeneration,
          manifest.AccessSetHash,
          s.CoordinatorGeneration,
          s.BarrierID,
          s.KeyMode,
          s.KeyVersion};
}

// Artifacts of any scope other than namespace share the one account scope ID.
std::string RecoveryScopeID(const tcf::Artifact& a) {
  return a.Scope == tcf::kScopeNamespace ? a.NamespaceID : std::string(identity::kScopeAccount);
}

// Derives the sequence of log entry i of n from the artifact's event count c, pinning the last
// entry to c. With n=3 and c=10 the front of the log is gone, so entries 0 to 2 get 8, 9 and 10.
// With n=5 and c=3 the surplus lies at the front: entries 0 and 1 get none, and 2 to 4 get 1, 2
// and 3. A zero count gives no sequence at all.
std::optional<uint64_t> RecoverySequence(size_t i, size_t n, uint64_t c) {
  if (c == 0) return std::nullopt;
  if (n <= c) return i + 1 + (c - n);
  if (i >= n - c) return i + 1 - (n - c);
  return std::nullopt;
}

// The head is the last log entry on the branch, found by scanning backwards, and not the event
// that caused the obligation. When the log has no event on that branch the head fields stay unset.
RemoteCheckpointObligation ObligationForBranch(const std::string& scope_id,
                                               const std::string& branch, const char* reason,
                                               const std::vector<tcf::Event>& log,
                                               const RemoteRecoveryGeneration& generation,
                                               const tcf::Artifact& artifact) {
  RemoteCheckpointObligation o;
  o.ScopeID = scope_id;
  o.ArtifactID = artifact.ArtifactID;
  o.BranchID = NormalizeBranchName(branch);
  o.Kind = artifact.Kind;
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (NormalizeBranchName(it->Branch) == o.BranchID) {
      o.HeadEventID = it->EventID;
      o.HeadEventHash = it->Hash;
      break;
    }
  }
  o.Generation = generation;
  o.Reason = reason;
  return o;
}

// An empty local ID matches nothing; without that test, events lacking a device ID would count as
// ours.
bool RemoteRecovery::LocallyAuthored(const tcf::Event& event) {
  const std::string local = cfg_.Engine->LocalDeviceID();
  return !local.empty() && local == event.Provenance.DeviceID;
}

// Asked per event because the answer depends on the event's source agent and branch as well as on
// the artifact.
bool RemoteRecovery::RouteAllowed(const tcf::Artifact& artifact, const tcf::Event& event) {
  return cfg_.Engine->RemoteAllowed(artifact, event.Provenance.SourceAgent, event.Branch);
}

// Gathers what sealing one artifact needs and checks that it all belongs to one generation, so
// that the events sealed with the returned state share one roster, identity and key. Rebuild turns
// a failure here into an obligation, unless the context has ended.
base::Result<RemoteRecoverySealState> RemoteRecovery::PrepareSeal(
    const base::Context& ctx, const tcf::Artifact& artifact, const ProjectAuthorization& project,
    const RemoteRecoveryGeneration& generation) {
  auto fail = [](const char* text) {
    return base::Result<RemoteRecoverySealState>(std::unexpected(base::NewError(text)));
  };
  // 1.
  RemoteRecoverySealState st;
  st.Origin = cfg_.Engine->LocalDeviceID();
  if (!cfg_.RequireEnvelopeV2 || st.Origin.empty() || !generation.Valid()) {
    return fail("remote recovery: authenticated envelope generation unavailable");
  }
  // 2.
  VerifiedRosterProvider* rosters = cfg_.Engine->VerifiedRosters();
  DeviceKeyProvider* signer = cfg_.Engine->V2Identity();
  if (rosters == nullptr || signer == nullptr) {
    return fail("remote recovery: verified roster or identity unavailable");
  }
  // 3, 4.
  const bool ns = artifact.Scope == tcf::kScopeNamespace;
  if (ns) {
    // The validator returns an error, so a true condition means the ID was rejected.
    if (tcf::ValidateWireUUIDv7(artifact.NamespaceID)) {
      return fail("remote recovery: invalid namespace identity");
    }
    st.NamespaceID = artifact.NamespaceID;
  }
  // For an account artifact the namespace ID stays empty, here and later in the envelope header.
  auto snapshot = ns ? rosters->Current(ctx, std::string(identity::kScopeNamespace), st.NamespaceID)
                     : rosters->Current(ctx, std::string(identity::kScopeAccount), "");
  if (!snapshot || Zero(snapshot->BarrierID))
    return fail("remote recovery: verified roster is stale");
  st.Roster = std::move(*snapshot);
  // 5.
  st.Generation = GenerationOf(st.Roster);
  // The whole generation must equal the requested one. If the roster has moved on since the
  // request was made, sealing stops here instead of going out under another access set.
  if (!(st.Generation == generation)) {
    return fail("remote recovery: marker generation is no longer current");
  }
  // 6.
  auto identity = signer->Identity();
  if (!identity) return fail("remote recovery: signing identity unavailable");
  st.Identity = std::move(*identity);
  // 7.
  const auto& manifest = st.Roster.Roster.Manifest.Manifest;
  if (identity::Items(manifest.Devices).empty()) {
    return fail("remote recovery: recipient set unavailable");
  }
  // 8.
  if (!ns) {
    if (st.Roster.KeyMode != securityepoch::kKeyModeRecipientWrapV2 || st.Roster.KeyVersion != 0) {
      return fail("remote recovery: account key mode mismatch");
    }
  } else {
    keyrotation::NamespaceKeyProvider* keys = cfg_.Engine->NamespaceKeys();
    if (keys == nullptr || st.Roster.KeyMode != securityepoch::kKeyModeNamespaceKeyV1 ||
        st.Roster.KeyVersion == 0) {
      return fail("remote recovery: namespace key unavailable");
    }
    // A matching version is not enough: the key must also be finalized and carry the access
    // generation, set hash, epoch and roster hash of this very snapshot. A key of the right
    // version issued under an earlier roster is refused.
    auto key = keys->Current(ctx, st.NamespaceID);
    if (!key || !key->Finalized || key->Version != st.Roster.KeyVersion ||
        key->AccessGeneration != manifest.AccessGeneration ||
        key->AccessSetHash != manifest.AccessSetHash || key->IssuedRosterEpoch != manifest.Epoch ||
        key->IssuedRosterHash != st.Roster.Roster.Hash) {
      return fail("remote recovery: namespace key generation mismatch");
    }
    st.NamespaceKey = std::move(*key);
  }
  // 9.
  st.Artifact = artifact;
  st.Project = project;
  return st;
}

base::Result<std::string> RemoteRecoverySealState::Seal(const tcf::Event& event,
                                                        std::string_view wire_id,
                                                        std::string_view lane,
                                                        uint64_t sequence) const {
  remote::wire::EventHeaderV2 header = remote::wire::NewEventHeaderV2(
      Artifact.Kind, NamespaceID, wire_id, lane, sequence, event, Roster.Roster, Roster.BarrierID);
  // These fields are set separately from the constructor call and must be in place before the
  // header is moved into the sealing call.
  header.TreeHeadDigest = Roster.TreeHeadDigest;
  header.KeyMode = Roster.KeyMode;
  header.KeyVersion = Roster.KeyVersion;
  // Both pointers refer into this state and are null when the part is absent, as the namespace key
  // is for account artifacts.
  const project::ProjectInfo* project = Artifact.Project ? &*Artifact.Project : nullptr;
  const keyrotation::NamespaceKeySnapshot* key = NamespaceKey ? &*NamespaceKey : nullptr;
  return remote::wire::SealEnvelopeV2(Artifact.Scope, project, key, event, std::move(header),
                                      Roster.Roster, Identity);
}

base::Result<OutboundEvent> RemoteRecoverySealState::LiveEvent(const tcf::Event& event,
                                                               uint64_t sequence) const {
  TV_ASSIGN_OR_RETURN(std::string sealed, Seal(event, event.EventID, kLaneLive, sequence));
  // The cap is measured on the sealed bytes, so it can be tested only after sealing; a size equal
  // to the cap passes.
  if (sealed.size() > kLaneCap) {
    return std::unexpected(base::NewError("remote recovery: live event exceeds transport ceiling"));
  }
  OutboundEvent o;
  o.ProjectID = Project.ProjectID;
  o.ProjectAuthorizationGeneration = Project.Generation;
  // Generation was computed from the same roster snapshot that fills the sealed header, so the
  // outer fields and the envelope agree. Take both from one state if this changes.
  o.AccessGeneration = Generation.AccessGeneration;
  o.AccessSetHash = Generation.AccessSetHash;
  o.SecurityBarrierID = Generation.SecurityBarrierID;
  o.SecurityGeneration = Generation.SecurityGeneration;
  o.KeyMode = Generation.KeyMode;
  o.KeyVersion = Generation.KeyVersion;
  o.NamespaceID = NamespaceID;
  o.BranchID = NormalizeBranchName(event.Branch);
  o.ArtifactID = event.ArtifactID;
  o.EventID = event.EventID;
  o.ParentHash = event.ParentHash;
  o.EventHash = event.Hash;
  o.Kind = Artifact.Kind;
  o.Type = event.Type;
  o.Timestamp = event.Timestamp;
  o.Bytes = std::move(sealed);
  o.Sequence = sequence;
  o.Origin = Origin;
  o.SourceAgent = event.Provenance.SourceAgent;
  o.Lane = kLaneLive;
  return o;
}

// An error in Err means the run stopped; obligations alone do not set it. Events already emitted
// are not taken back when a later one fails, so the caller must be ready for a partial run.
RemoteRecoveryRun RemoteRecovery::Rebuild(const base::Context& ctx,
                                          const RemoteRecoveryRequest& req,
                                          const RemoteRecoveryEmit& emit) {
  RemoteRecoveryRun run;
  RemoteRecoveryResult& res = run.Result;
  // 1.
  if (cfg_.Store == nullptr || !emit || req.ScopeID.empty()) {
    return {{}, base::NewError("remote recovery: invalid request")};
  }
  // 2.
  if (!req.Generation.Valid() || req.Target.ArtifactID.empty() || req.Target.EventID.empty() ||
      !LowerHex64(req.Target.EventHash)) {
    RemoteCheckpointObligation o;
    o.ScopeID = req.ScopeID;
    o.Generation = req.Generation;
    o.Reason = kReasonMarkerAuthorityIncomplete;
    res.Obligations.push_back(std::move(o));
    return run;
  }
  // 3.
  RemoteRecoveryTarget target = req.Target;
  // Target and anchors are brought to normal form once, so later comparisons need to normalise
  // only the log's side.
  target.BranchID = NormalizeBranchName(target.BranchID);
  target.EventHash = base::ToLower(target.EventHash);
  // 4.
  std::vector<RemoteRecoveryAnchor> anchors;
  std::set<std::string> anchor_keys;
  for (RemoteRecoveryAnchor a : req.Anchors) {
    a.BranchID = NormalizeBranchName(a.BranchID);
    a.CanonicalEventHash = base::ToLower(a.CanonicalEventHash);
    // One anchor from another generation rejects the whole request before anything is emitted.
    if (a.ArtifactID.empty() || a.CanonicalEventID.empty() ||
        !base::IsLowerHexDigest(a.CanonicalEventHash) || !(a.Generation == req.Generation)) {
      return {{}, base::NewError("remote recovery: invalid generation-bound anchor")};
    }
    // Duplicates are judged after normalisation: anchors for branch "" and branch "main" of the
    // same artifact collide.
    if (!anchor_keys.insert(HeadKey(a.ArtifactID, a.BranchID)).second) {
      return {{}, base::NewError("remote recovery: duplicate anchor")};
    }
    anchors.push_back(std::move(a));
  }
  // 5.
  std::vector<tcf::Artifact> candidates;
  for (const char* kind :
       {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool, tcf::kKindConversation}) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) return {{}, listed.error()};
    for (tcf::Artifact& a : *listed) {
      if (RecoveryScopeID(a) == req.ScopeID) candidates.push_back(std::move(a));
    }
  }
  // A fixed order makes runs over the same store emit in the same sequence; the kind breaks ties
  // between equal IDs.
  std::ranges::sort(candidates, [](const tcf::Artifact& x, const tcf::Artifact& y) {
    return std::tie(x.ArtifactID, x.Kind) < std::tie(y.ArtifactID, y.Kind);
  });
  bool target_found = false;
  std::set<std::string> seen;
  std::set<size_t> matched;  // anchor indexes
  // Keeps the count and the obligations gathered so far beside the error.
  auto finish = [&](base::Error err) {
    res.Complete = false;
    run.Err = std::move(err);
    return run;
  };
  // 6.
  for (const tcf::Artifact& a : candidates) {
    // a, b, c.
    if (ctx.Done()) return finish(ctx.Err());
    // Recorded before the log is read or the project checked, so an artifact that is present but
    // skipped is not later reported as unavailable.
    seen.insert(a.ArtifactID);
    const ProjectAuthorization project = RemoteProjectAuthorizationOf(cfg_.Projects, a);
    // d.
    auto read = cfg_.Store->ReadEvents(a.Kind, a.ArtifactID);
    if (!read) return finish(read.error());
    const std::vector<tcf::Event>& log = *read;
    const bool is_target = a.ArtifactID == target.ArtifactID;
    // e.
    if (log.empty()) {
      if (is_target) {
        RemoteCheckpointObligation o = ObligationForBranch(
            req.ScopeID, target.BranchID, kReasonActiveHistoryUnavailable, log, req.Generation, a);
        res.Obligations.push_back(std::move(o));
      }
      continue;
    }
    // f.
    if (is_target && !target_found) {
      for (const tcf::Event& ev : log) {
        if (NormalizeBranchName(ev.Branch) == target.BranchID && ev.EventID == target.EventID &&
            base::ToLower(ev.Hash) == target.EventHash && LocallyAuthored(ev)) {
          target_found = true;
          break;
        }
      }
    }
    // g.
    if (!project.Allowed) continue;
    // h.
    std::map<std::string, size_t> anchor_at;
    std::set<std::string> known;
    std::set<std::string> marked;
    // Marking the branch makes the loops below skip its remaining events, which would build on one
    // that was not sent. It also keeps the branch to one obligation in this pass.
    auto oblige = [&](const std::string& branch, const char* reason) {
      const std::string b = NormalizeBranchName(branch);
      marked.insert(b);
      res.Obligations.push_back(
          ObligationForBranch(req.ScopeID, b, reason, log, req.Generation, a));
    };
    // i.
    for (size_t k = 0; k < anchors.size(); ++k) {
      const RemoteRecoveryAnchor& an = anchors[k];
      if (an.ArtifactID != a.ArtifactID) continue;
      std::optional<size_t> at;
      for (size_t i = 0; i < log.size(); ++i) {
        if (NormalizeBranchName(log[i].Branch) == an.BranchID &&
            log[i].EventID == an.CanonicalEventID &&
            base::ToLower(log[i].Hash) == an.CanonicalEventHash) {
          at = i;
          break;
        }
      }
      matched.insert(k);
      if (!at) {
        oblige(an.BranchID, kReasonAnchorCompactedOrMissing);
        continue;
      }
      anchor_at[an.BranchID] = *at;
      // An anchor's hash counts as already delivered, so it can serve as a parent. With a log of
      // e1, e2, e3 and the anchor at e1, e1 is skipped, e2 passes because its parent is known, and
      // e3 passes once e2 is emitted.
      known.insert(an.CanonicalEventHash);
    }
    // Strictly after the anchor; a branch without one is taken from the start of the log.
    auto after_anchor = [&](size_t k, const std::string& branch) {
      auto it = anchor_at.find(branch);
      return it == anchor_at.end() || k > it->second;
    };
    // j.
    if (cfg_.Engine->InUnresolvedConflict(a.ArtifactID)) {
      for (size_t k = 0; k < log.size(); ++k) {
        const std::string b = NormalizeBranchName(log[k].Branch);
        if (marked.contains(b) || !after_anchor(k, b) || !LocallyAuthored(log[k]) ||
            !RouteAllowed(a, log[k])) {
          continue;
        }
        oblige(b, kReasonArtifactConflictUnresolved);
      }
      continue;
    }
    // k.
    std::optional<RemoteRecoverySealState> state;
    for (size_t k = 0; k < log.size(); ++k) {
      const tcf::Event& ev = log[k];
      const std::string b = NormalizeBranchName(ev.Branch);
      if (marked.contains(b) || !after_anchor(k, b) || !LocallyAuthored(ev) ||
          !RouteAllowed(a, ev)) {
        continue;
      }
      bool parents_known = true;
      // An empty parent or merge hash is satisfied by itself. Any other must be an anchor or an
      // event emitted earlier in this pass, on whichever branch, so a branch forked from a blocked
      // event is blocked as well.
      for (const std::string* parent : {&ev.ParentHash, &ev.MergeFromHash}) {
        if (!parent->empty() && !known.contains(base::ToLower(*parent))) {
          parents_known = false;
          break;
        }
      }
      if (!parents_known) {
        oblige(b, kReasonCanonicalParentUnavailable);
        continue;
      }
      const std::optional<uint64_t> seq = RecoverySequence(k, log.size(), a.EventCount);
      if (!seq) {
        oblige(b, kReasonCanonicalSequenceUnavailable);
        continue;
      }
      if (!state) {
        auto prepared = PrepareSeal(ctx, a, project, req.Generation);
        if (!prepared) {
          // Cancellation can surface as a failed preparation; checking it first ends the run
          // rather than blaming the seal authority.
          if (ctx.Done()) return finish(ctx.Err());
          oblige(b, kReasonSealAuthorityUnavailable);
          continue;
        }
        state = std::move(*prepared);
      }
      auto live = state->LiveEvent(ev, *seq);
      if (!live) {
        oblige(b, kReasonLivePathUnavailable);
        continue;
      }
      // An event is counted, and its hash accepted as a parent, only after emit succeeds.
      if (base::Error err = emit(*live)) {
        return finish(
            base::Errorf("remote recovery: durable append {}: {}", ev.EventID, base::W(err)));
      }
      ++res.Rebuilt;
      known.insert(base::ToLower(ev.Hash));
    }
  }
  // 7.
  if (!target_found) {
    RemoteCheckpointObligation o;
    o.ScopeID = req.ScopeID;
    o.ArtifactID = target.ArtifactID;
    o.BranchID = target.BranchID;
    o.HeadEventID = target.EventID;
    o.HeadEventHash = target.EventHash;
    o.Generation = req.Generation;
    o.Reason = kReasonTargetCompactedOrMissing;
    res.Obligations.push_back(std::move(o));
  }
  // 8.
  for (size_t k = 0; k < anchors.size(); ++k) {
    const RemoteRecoveryAnchor& an = anchors[k];
    if (matched.contains(k) || seen.contains(an.ArtifactID)) continue;
    RemoteCheckpointObligation o;
    o.ScopeID = req.ScopeID;
    o.ArtifactID = an.ArtifactID;
    o.BranchID = an.BranchID;
    o.HeadEventID = an.CanonicalEventID;
    o.HeadEventHash = an.CanonicalEventHash;
    o.Generation = req.Generation;
    o.Reason = kReasonAnchoredArtifactUnavailable;
    res.Obligations.push_back(std::move(o));
  }
  // 9.
  res.Complete = res.Rebuilt == 0 && res.Obligations.empty();
  return run;
}

}  // namespace torvelin::remote::bridge
