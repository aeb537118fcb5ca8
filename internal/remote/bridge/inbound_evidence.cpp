/*
 * Turns the outcome of an inbound import into evidence, and later checks that evidence again
 * before the agents are written. TerminalEvidence is the entry for an outcome: it sends an
 * authenticated no-op to a fresh opening of the envelope, and other outcomes to a store lookup
 * that may fall back to the artifact's head. FinalizeEvidence takes the resulting record, finds
 * the same event by ID and hash, and has the engine write the artifact. The store, the engine and
 * its providers come from the importer's configuration; a null store is answered with a metadata
 * mismatch.
 */
#include "internal/remote/bridge/inbound_evidence.h"

#include "internal/base/encoding.h"
#include "internal/identity/records.h"
#include "internal/remote/bridge/inbound.h"
#include "internal/remote/bridge/inbound_outer.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::bridge {
namespace {

using securewire::ErrMetadataMismatch;

// The read side of the native-restore gate for one scope.
class ReadGate {
 public:
  explicit ReadGate(InboundEngine* engine) : engine_(engine) { engine_->GateLockRead(); }
  ~ReadGate() { engine_->GateUnlockRead(); }
  // A copy would release the same read lock a second time.
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

 private:
  // Borrowed, so the engine must outlive the guard.
  InboundEngine* engine_;
};

bool KnownKind(std::string_view kind) {
  for (std::string_view k : tcf::kAllKinds) {
    if (k == kind) return true;
  }
  return false;
}

// Kind and artifact come from the delivery, ID and hash from the store. When the caller passes the
// artifact's head instead of the delivered event, the evidence therefore names the head.
InboundCanonicalEvidence Canonical(const RemoteEvent& outer, const tcf::Event& stored) {
  InboundCanonicalEvidence e;
  e.FinalizeKind = std::string(kFinalizeKindCanonicalMaterialize);
  e.Kind = outer.Kind;
  e.ArtifactID = outer.ArtifactID;
  e.EventID = stored.EventID;
  e.EventHash = stored.Hash;
  return e;
}

// A stored event stands for the outer one by its ID; on the live lane its hash must be the one
// the sender named as well.
bool Matches(const RemoteEvent& outer, const tcf::Event& stored) {
  if (stored.EventID != outer.EventID) return false;
  // A live event without a hash matches nothing. Off the live lane the ID alone decides, and a
  // differing hash is not looked at.
  if (outer.Lane == kLaneLive) return !outer.EventHash.empty() && outer.EventHash == stored.Hash;
  return true;
}

// The no-op evidence of an authenticated event that holds no key for this device.
InboundCanonicalEvidence NotRecipientEvidence(const RemoteEvent& outer,
                                              const remote::wire::AuthenticatedEnvelopeV2& auth) {
  // EventID and EventHash stay empty, because no stored event backs this record; FinalizeEvidence
  // refuses it by its FinalizeKind.
  InboundCanonicalEvidence e;
  e.FinalizeKind = std::string(kFinalizeKindAuthenticatedNoop);
  e.Kind = outer.Kind;
  e.ArtifactID = outer.ArtifactID;
  e.NoopReason = std::string(kNoopReasonNotRecipient);
  e.AuthenticatedHeaderDigest = base::HexEncode(auth.HeaderAADSHA256);
  e.AuthenticatedSigner = auth.SignerDeviceID + ":" + base::HexEncode(auth.SignerKeyID);
  return e;
}

}  // namespace

base::Result<InboundCanonicalEvidence> InboundImporter::CanonicalEvidence(
    const RemoteEvent& outer) {
  ReadGate gate(cfg_.Engine);
  if (cfg_.Store == nullptr || !KnownKind(outer.Kind) || outer.ArtifactID.empty() ||
      outer.EventID.empty()) {
    return std::unexpected(ErrMetadataMismatch);
  }
  tcf::Store& store = *cfg_.Store;
  // The head is tried first. A failed read here is not returned; the scan below runs and its own
  // error is what the caller sees.
  auto last = store.LastEvent(outer.Kind, outer.ArtifactID);
  if (last && last->Found && Matches(outer, last->Header)) return Canonical(outer, last->Header);
  TV_ASSIGN_OR_RETURN(tcf::FoundEvent found,
                      store.FindRecentEventIdentity(outer.Kind, outer.ArtifactID, outer.EventID,
                                                    kEvidenceScanEvents, kEvidenceScanBytes));
  // The scan looks by ID only, so the hash rule for live events has to be applied to its result
  // too.
  if (found.Found && Matches(outer, found.Header)) return Canonical(outer, found.Header);
  return std::unexpected(ErrMetadataMismatch);
}

base::Result<InboundCanonicalEvidence> InboundImporter::TerminalEvidence(ImportOutcome outcome,
                                                                         const RemoteEvent& outer) {
  if (outcome == ImportOutcome::kAuthenticatedNoop) return AuthenticatedNoopEvidence(outer);
  auto evidence = CanonicalEvidence(outer);
  if (evidence) {
    // Only an already present event needs the durability confirmation below; for other outcomes
    // the lookup result is final.
    if (outcome != ImportOutcome::kAlreadyPresent) return evidence;
    // CanonicalEvidence released its own gate on return, so the gate is taken anew. The store
    // pointer needs no check here, since a null store cannot have produced evidence.
    ReadGate gate(cfg_.Engine);
    TV_ASSIGN_OR_RETURN(tcf::Event confirmed, cfg_.Store->ConfirmEventDurableAndRepairMetadata(
                                                  evidence->Kind, evidence->ArtifactID,
                                                  evidence->EventID, evidence->EventHash));
    evidence->EventID = confirmed.EventID;
    evidence->EventHash = confirmed.Hash;
    return evidence;
  }
  // The head fallback: the applied or present event is represented by the artifact's head. A
  // live conversation delta has no such stand-in: its own event must be stored.
  const bool head_fallback =
      base::Is(evidence.error(), ErrMetadataMismatch) &&
      (outcome == ImportOutcome::kApplied || outcome == ImportOutcome::kAlreadyPresent) &&
      (outer.Kind != tcf::kKindConversation || outer.Lane == kLaneRetained) &&
      KnownKind(outer.Kind) && !outer.ArtifactID.empty();
  // Read errors from the scan go back unchanged; only a mismatch may be answered with the head.
  if (!head_fallback) return evidence;
  ReadGate gate(cfg_.Engine);
  // A null store also surfaces as a mismatch above, so it can reach this point and must be caught
  // before the dereference.
  if (cfg_.Store == nullptr) return std::unexpected(ErrMetadataMismatch);
  TV_ASSIGN_OR_RETURN(tcf::FoundEvent last, cfg_.Store->LastEvent(outer.Kind, outer.ArtifactID));
  // FinalizeEvidence refuses an empty ID or hash, so such a head is no usable evidence.
  if (!last.Found || last.Header.EventID.empty() || last.Header.Hash.empty()) {
    return std::unexpected(ErrMetadataMismatch);
  }
  // Example: a memory event that conflicts with a local edit counts as applied but is not stored;
  // the evidence then names the local edit, which is still the head.
  return Canonical(outer, last.Header);
}

base::Result<InboundCanonicalEvidence> InboundImporter::AuthenticatedNoopEvidence(
    const RemoteEvent& outer) {
  // 1, 2.
  if (!cfg_.RequireEnvelopeV2 || !KnownKind(outer.Kind) || outer.ArtifactID.empty() ||
      outer.EventID.empty()) {
    return std::unexpected(ErrMetadataMismatch);
  }
  VerifiedRosterProvider* rosters = cfg_.Engine->VerifiedRosters();
  DeviceKeyProvider* identities = cfg_.Engine->V2Identity();
  if (rosters == nullptr || identities == nullptr) return std::unexpected(ErrMetadataMismatch);
  // 3.
  const bool namespace_key = outer.KeyMode == securityepoch::kKeyModeNamespaceKeyV1;
  // The key mode is still an unverified outer field when it picks the roster; the comparison below
  // requires it to equal the snapshot's own.
  auto snapshot =
      namespace_key
          ? rosters->Current(base::Background(), std::string(identity::kScopeNamespace),
                             outer.NamespaceID)
          : rosters->Current(base::Background(), std::string(identity::kScopeAccount), "");
  if (!snapshot) return std::unexpected(ErrMetadataMismatch);
  const RosterSnapshot& snap = *snapshot;
  const auto& manifest = snap.Roster.Manifest.Manifest;
  // One difference among these six fields is enough to leave the normal path. The event then
  // counts only if it was sealed before this device joined, and the header authenticated there
  // supplies digest and signer.
  if (outer.SecurityBarrierID != snap.BarrierID ||
      outer.SecurityGeneration != snap.CoordinatorGeneration ||
      outer.AccessGeneration != manifest.AccessGeneration ||
      outer.AccessSetHash != manifest.AccessSetHash || outer.KeyMode != snap.KeyMode ||
      outer.KeyVersion != snap.KeyVersion) {
    auto before = SealedBeforeJoin(true, outer, snap);
    if (!before) return std::unexpected(ErrMetadataMismatch);
    return NotRecipientEvidence(outer, *before);
  }
  // 4.
  auto identity = identities->Identity();
  if (!identity) return std::unexpected(identity.error());
  // 5.
  const std::string local = cfg_.Engine->LocalDeviceID();
  // Both versions yield the same result type, in which an authenticated header and an error can
  // stand together: that pair is what a validly signed envelope for other devices looks like.
  remote::wire::AuthenticatedOpen opened =
      remote::wire::IsEnvelopeV3(outer.Bytes)
          ? remote::wire::OpenEnvelopeV3AuthenticatedWithNamespaceProvider(
                outer.Bytes, local, cfg_.Engine->NamespaceKeys(), snap.Roster,
                identity->WrapPrivate)
          : remote::wire::OpenEnvelopeV2AuthenticatedWithNamespaceProvider(
                outer.Bytes, local, cfg_.Engine->NamespaceKeys(), snap.Roster,
                identity->WrapPrivate);
  // 6. The signature verified over a header of this trust state that the outer fields repeat.
  if (!opened.Authenticated || opened.Authenticated->SignerDeviceID.empty()) {
    // An opening without an error but with an empty signer still has to fail, hence the substitute
    // error.
    return std::unexpected(opened.Err ? opened.Err : ErrMetadataMismatch);
  }
  const remote::wire::AuthenticatedEnvelopeV2& auth = *opened.Authenticated;
  // The outer fields were compared with the snapshot above; here the signed header is held to it
  // as well. The tree head digest is checked only here.
  if (auth.Header.SecurityBarrierID != snap.BarrierID ||
      auth.Header.TreeHeadDigest != snap.TreeHeadDigest ||
      ValidateAuthenticatedInboundOuter(true, outer, auth.Header)) {
    return std::unexpected(ErrMetadataMismatch);
  }
  // 7, 8. Only an event sealed for other devices is a no-op; one this device can open is not.
  if (!opened.Err) return std::unexpected(ErrMetadataMismatch);
  // Other opening failures keep their own error, so they are not mistaken for an event addressed
  // elsewhere.
  if (!base::Is(opened.Err, remote::wire::ErrNotAddressed)) return std::unexpected(opened.Err);
  if (outer.Clear) return std::unexpected(ErrMetadataMismatch);
  return NotRecipientEvidence(outer, auth);
}

base::Error InboundImporter::FinalizeEvidence(const InboundCanonicalEvidence& evidence) {
  ReadGate gate(cfg_.Engine);
  if (evidence.FinalizeKind != kFinalizeKindCanonicalMaterialize || cfg_.Store == nullptr ||
      !KnownKind(evidence.Kind) || evidence.ArtifactID.empty() || evidence.EventID.empty() ||
      evidence.EventHash.empty()) {
    return ErrMetadataMismatch;
  }
  tcf::Store& store = *cfg_.Store;
  auto last = store.LastEvent(evidence.Kind, evidence.ArtifactID);
  // Both ID and hash must agree whatever the lane was, which is stricter than Matches.
  if (last && last->Found && last->Header.EventID == evidence.EventID &&
      last->Header.Hash == evidence.EventHash) {
    // A redaction removed what the agents held; there is nothing to write back.
    if (last->Header.Type == tcf::kEventTypeRedaction) return {};
    return cfg_.Engine->MaterializeInbound(evidence.ArtifactID, true);
  }
  auto found = store.FindRecentEventIdentity(evidence.Kind, evidence.ArtifactID, evidence.EventID,
                                             kEvidenceScanEvents, kEvidenceScanBytes);
  // A failed scan is reported as itself, apart from the mismatch for an event that was not found.
  if (!found) return found.error();
  if (!found->Found || found->Header.EventID != evidence.EventID ||
      found->Header.Hash != evidence.EventHash) {
    return ErrMetadataMismatch;
  }
  // The agents get the artifact's current state, also when the evidenced event is no longer its
  // head.
  return cfg_.Engine->MaterializeInbound(evidence.ArtifactID, true);
}

}  // namespace torvelin::remote::bridge
