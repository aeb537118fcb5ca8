// The end of a scope's checkpoint cycle. Once every obligation of a scope is verified for the
// marker's current mutation generation, the scope is finalised in an order that survives a crash
// at any point: the marker is aimed at the first checkpoint's head (still dirty, still owing the
// checkpoint), the checkpoints' positions become publish watermarks, the checkpoint events and
// the live events they cover leave the outbox, the marker's checkpoint bit is cleared (it stays
// dirty until canonical recovery completes it) and the obligations are removed. Each step can be
// repeated, so a later pass finishes a scope from wherever an earlier one stopped, as long as no
// new mutation raised the marker's generation meanwhile.

#include <vector>

#include "internal/remote/outbound/recovery.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;
using O = RemoteCheckpointObligationV1;

namespace {

std::function<void(std::string_view)>& FinalizeHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void Step(std::string_view name) {
  if (FinalizeHook()) FinalizeHook()(name);
}

std::string BranchOrMain(std::string_view b) { return b.empty() ? "main" : std::string(b); }

std::string EventScope(const proto::RemoteEvent& e) {
  return e.NamespaceID.empty() ? std::string(kAccountScope) : e.NamespaceID;
}

// The watermark a finished checkpoint leaves: the head it carries at the position the relay
// committed it at.
DurablePublishWatermark ExpectedWatermark(const O& o) {
  DurablePublishWatermark w;
  w.Key = {o.CheckpointStreamID, o.CheckpointStreamEpoch, o.ArtifactID, o.BranchID};
  w.CanonicalEventID = o.CheckpointHeadEventID;
  w.CanonicalEventHash = o.CheckpointHeadHash;
  w.Position = o.CheckpointPosition;
  w.RecipientFingerprint = o.AccessSetHash;
  w.AccessGeneration = o.AccessGeneration;
  w.SecurityGeneration = o.SecurityGeneration;
  w.SecurityBarrier = o.SecurityBarrier;
  w.KeyMode = o.KeyMode;
  w.KeyVersion = o.KeyVersion;
  w.BodyDigest = o.CheckpointBodyDigest;
  w.EventIdentityDigest = o.CheckpointIdentityHash;
  w.MetadataDigest = o.CheckpointMetadataHash;
  w.CommittedAt = o.CheckpointCommittedAt;
  return w;
}

// The checkpoint event itself, and the live events of its branch and generation up to the
// sequence it was made from.
bool Covered(const O& o, const proto::RemoteEvent& e) {
  if (e.EventID == o.CheckpointEventID) return true;
  return e.Lane == remote::bridge::kLaneLive && EventScope(e) == o.ScopeID &&
         e.ArtifactID == o.ArtifactID && BranchOrMain(e.BranchID) == BranchOrMain(o.BranchID) &&
         e.Seq != 0 && e.Seq <= o.CheckpointSourceSequence && SameCheckpointGeneration(e, o);
}

bool SameGenerationTexts(const O& a, const O& b) {
  return a.AccessGeneration == b.AccessGeneration && a.AccessSetHash == b.AccessSetHash &&
         a.SecurityGeneration == b.SecurityGeneration && a.SecurityBarrier == b.SecurityBarrier &&
         a.KeyMode == b.KeyMode && a.KeyVersion == b.KeyVersion;
}

}  // namespace

namespace testing {
void SetFinalizeStepHook(std::function<void(std::string_view step)> hook) {
  FinalizeHook() = std::move(hook);
}
}  // namespace testing

bool OutboundRecovery::VerifiedCheckpointWatermarkInstalled(const O& o) {
  if (d_.Watermarks == nullptr || o.CheckpointState != kCheckpointVerified) return false;
  const DurablePublishWatermark want = NormalizeWatermark(ExpectedWatermark(o));
  auto stored = d_.Watermarks->Load(want.Key);
  if (!stored) return false;
  return stored->Position >= want.Position && stored->CanonicalEventID == want.CanonicalEventID &&
         stored->CanonicalEventHash == want.CanonicalEventHash &&
         stored->AccessGeneration == want.AccessGeneration &&
         stored->RecipientFingerprint == want.RecipientFingerprint &&
         stored->SecurityGeneration == want.SecurityGeneration &&
         stored->SecurityBarrier == want.SecurityBarrier && stored->KeyMode == want.KeyMode &&
         stored->KeyVersion == want.KeyVersion;
}

base::Error OutboundRecovery::RemoveCheckpointCoveredOutbox(const O& o) {
  if (d_.Box == nullptr) return ErrRecoveryOutboxUnavailable;
  auto list = d_.Box->List();
  if (!list) return list.error();
  for (const OutboxEntry& entry : *list) {
    if (Covered(o, entry.Event)) TV_TRY_ERR(d_.Box->Remove(entry.Event.EventID));
  }
  return {};
}

void OutboundRecovery::FinalizeVerifiedCheckpointScopes(
    const std::map<std::string, RemoteRescanMarkerV1>& markers) {
  if (d_.Obligations == nullptr || d_.Rescan == nullptr || d_.Watermarks == nullptr) return;
  auto list = d_.Obligations->List();
  if (!list) return;
  // The listing is sorted by scope, artifact and branch, so each group keeps that order.
  std::map<std::string, std::vector<O>> groups;
  for (O& o : *list) groups[o.ScopeID].push_back(std::move(o));

  for (const auto& [scope, group] : groups) {
    auto m = markers.find(scope);
    if (m == markers.end() || !m->second.Dirty() ||
        (m->second.ReasonFlags & kRescanReasonCheckpoint) == 0) {
      continue;
    }
    const uint64_t generation = m->second.MutationGeneration;
    const O& first = group.front();
    bool ready = true;
    for (const O& o : group) {
      ready = ready && o.CheckpointState == kCheckpointVerified &&
              o.MarkerGeneration == generation && SameGenerationTexts(o, first);
    }
    if (!ready) continue;

    auto bound = d_.Rescan->BindCheckpointTarget(first);
    if (!bound || !*bound) continue;
    Step("finalize-bound");

    bool ok = true;
    for (const O& o : group) {
      if (VerifiedCheckpointWatermarkInstalled(o)) continue;
      if (!d_.Watermarks->Advance(ExpectedWatermark(o))) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    Step("finalize-watermarks");

    for (const O& o : group) {
      if (RemoveCheckpointCoveredOutbox(o)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    Step("finalize-outbox-clean");

    auto satisfied = d_.Rescan->SatisfyCheckpoint(scope, generation);
    if (!satisfied || !*satisfied) continue;
    Step("finalize-satisfied");

    for (const O& o : group) {
      (void)d_.Obligations->RemoveCommitted(o.ScopeID, o.ArtifactID, o.BranchID,
                                            o.CheckpointEventID, o.MarkerGeneration);
    }
    Step("finalize-removed");
  }
}

}  // namespace torvelin::remote::outbound
