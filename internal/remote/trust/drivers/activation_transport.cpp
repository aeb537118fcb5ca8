/*
 * Relays the activation coordinator's requests to the trust runner and turns the runner's answers
 * back into the coordinator's types. Blobs go through as they come, while signed objects are first
 * rebuilt as wire parameters by one shared helper, so the four submit calls differ only in the
 * runner call they reach. Runner errors return to the caller unchanged. Nothing is remembered
 * between calls beyond the borrowed runner, which must outlive this object, and no order of calls
 * is enforced here.
 */
#include "internal/remote/trust/drivers/activation_transport.h"

namespace torvelin::remote::trust::drivers {

namespace {

proto::RemoteSubmitSignedObjectParams ObjectParams(
    const remote::trust::generationactivation::SignedObject& o) {
  proto::RemoteSubmitSignedObjectParams p;
  p.Object.ScopeType = o.ScopeType;
  p.Object.ScopeID = o.ScopeID;
  p.Object.Kind = o.Kind;
  p.Object.Sequence = o.Sequence;
  p.Object.PreviousHash = o.PreviousHash;
  p.Object.Hash = o.Hash;
  p.Object.Blob = o.Blob;
  // An empty proof leaves the wire field at its default; the other fields are assigned even when
  // empty.
  if (!o.ProofBlob.empty()) p.Object.ProofBlob = o.ProofBlob;
  return p;
}

}  // namespace

base::Result<remote::trust::generationactivation::ActivationReceipt>
RemoteGenerationActivationTransport::ActivateGeneration(const base::Context& ctx,
                                                        const std::vector<uint8_t>& blob) {
  TV_ASSIGN_OR_RETURN(const proto::RemoteActivateSyncGenerationResult r,
                      runner_.ActivateSyncGeneration(ctx, blob));
  return remote::trust::generationactivation::ActivationReceipt{r.AuthorityDigest, r.Revision,
                                                                r.Duplicate};
}

base::Result<remote::trust::generationactivation::ActivationStatus>
RemoteGenerationActivationTransport::GetActivationStatus(const base::Context& ctx,
                                                         const std::vector<uint8_t>& blob) {
  TV_ASSIGN_OR_RETURN(const proto::RemoteGetSyncGenerationStatusResult r,
                      runner_.GetSyncGenerationStatus(ctx, blob));
  remote::trust::generationactivation::ActivationStatus st;
  // Only two answers are accepted. For example, "absent" with revision 0, an empty digest and no
  // duplicate flag sets Absent, while "absent" with revision 3 contradicts itself and falls
  // through to the error, as does an unknown status word. On success exactly one of Committed and
  // Absent is set.
  if (r.Status == "committed") {
    st.Committed = true;
    st.Receipt = {r.AuthorityDigest, r.Revision, r.Duplicate};
  } else if (r.Status == "absent" && r.AuthorityDigest.empty() && r.Revision == 0 && !r.Duplicate) {
    st.Absent = true;
  } else {
    return std::unexpected(remote::trust::generationactivation::ErrInvalidLocalState);
  }
  return st;
}

base::Error RemoteGenerationActivationTransport::RegisterDeviceCredential(
    const base::Context& ctx,
    const remote::trust::generationactivation::CredentialRegistration& c) {
  // Field-by-field copy with no checks, so a field added to CredentialRegistration reaches the
  // runner only if it is also added here.
  proto::RemoteRegisterDeviceCredentialParams p;
  p.CredentialBlob = c.CredentialBlob;
  p.SigningKeyID = c.SigningKeyID;
  p.WrapKeyID = c.WrapKeyID;
  p.EnvelopeVersions = c.EnvelopeVersions;
  p.RosterEpoch = c.RosterEpoch;
  return runner_.RegisterDeviceCredential(ctx, p);
}

base::Error RemoteGenerationActivationTransport::SubmitAtomicAuthorityRosterTransition(
    const base::Context& ctx, const remote::trust::generationactivation::SignedObject& o) {
  return runner_.SubmitAtomicAuthorityRosterTransition(ctx, ObjectParams(o));
}

base::Error RemoteGenerationActivationTransport::SubmitAuthorityTransition(
    const base::Context& ctx, const remote::trust::generationactivation::SignedObject& o) {
  return runner_.SubmitAuthorityTransition(ctx, ObjectParams(o));
}

base::Error RemoteGenerationActivationTransport::SubmitRosterTransition(
    const base::Context& ctx, const remote::trust::generationactivation::SignedObject& o) {
  return runner_.SubmitRosterTransition(ctx, ObjectParams(o));
}

base::Error RemoteGenerationActivationTransport::SubmitTrustAnchor(
    const base::Context& ctx, const remote::trust::generationactivation::SignedObject& o) {
  // The runner returns a value here, not a bare error, so success is mapped to an empty Error and
  // the value is dropped.
  auto r = runner_.SubmitTrustAnchor(ctx, ObjectParams(o));
  return r ? base::Error() : r.error();
}

}  // namespace torvelin::remote::trust::drivers
