// The remote plug-in's methods, each one call of RemoteProxy::Call with its record of
// remote_methods.h.

#include <utility>

#include "internal/plugin/proxy/remote_proxy.h"

namespace torvelin::plugin::proxy {

namespace {

// A staged checkpoint's body travels as a file: its event's bytes come as null and are read as
// empty. Only a single such event is touched.
void EmptyStagedBytes(const std::optional<proto::RemoteStagedFileV1>& staged,
                      std::vector<proto::RemoteEvent>& events) {
  // The comparison is on the exact four characters null. With a staged file and one such event the
  // bytes become empty; with a staged file and two events both keep their text, since nothing here
  // tells which of them the file belongs to.
  if (staged && events.size() == 1 && events[0].Bytes.Bytes == "null") {
    // Left as it came, the field would hold four bytes of text and a test for emptiness would
    // fail, so a reader would take the word null for the event's body.
    events[0].Bytes.Bytes.clear();
  }
}

// The overload for replies that carry at most one record, where the staged file sits inside the
// record beside its event. No count is needed, and an absent record is left absent.
void EmptyStagedBytes(std::optional<proto::RemoteRecoveryEventV1>& record) {
  // The order of the tests matters: record must be known to hold a value before its members are
  // read.
  if (record && record->StagedCheckpoint && record->Event.Bytes.Bytes == "null") {
    record->Event.Bytes.Bytes.clear();
  }
}

}  // namespace

using proto::ByteString;

// Takes the events by value so that they can be moved into the parameters; a caller that still
// needs its list passes a copy. If Call fails, its error is returned at once and no outcomes are.
base::Result<std::vector<proto::RemotePublishOutcome>> RemoteProxy::Publish(
    const base::Context& ctx, std::vector<proto::RemoteEvent> events) {
  proto::RemotePublishParams p;
  p.Events = std::move(events);
  TV_ASSIGN_OR_RETURN(proto::RemotePublishResult r, Call(ctx, proto::kRemotePublish, p));
  // The explicit move is needed because Outcomes is a member: a plain return of a local's member
  // would copy the whole vector. The other methods that unwrap a container or a blob do the same.
  return std::move(r.Outcomes);
}

// The reply has the same type as that of Publish, so callers can handle the outcomes of both in
// one way. The parameters are only read, and stay with the caller.
base::Result<std::vector<proto::RemotePublishOutcome>> RemoteProxy::PublishStagedV1(
    const base::Context& ctx, const proto::RemotePublishStagedV1Params& params) {
  TV_ASSIGN_OR_RETURN(proto::RemotePublishResult r,
                      Call(ctx, proto::kRemotePublishStagedV1, params));
  return std::move(r.Outcomes);
}

// The reply is handed on whole and, unlike that of FetchV2, does not pass through
// EmptyStagedBytes, so an event whose bytes came as null keeps that text. The limit is not checked
// or clamped here: zero and negative values go into the parameters as given.
base::Result<proto::RemoteFetchResult> RemoteProxy::Fetch(const base::Context& ctx,
                                                          std::string namespace_id,
                                                          std::string branch_id, std::string since,
                                                          int64_t limit) {
  proto::RemoteFetchParams p;
  p.NamespaceID = std::move(namespace_id);
  p.BranchID = std::move(branch_id);
  p.Since = std::move(since);
  p.Limit = limit;
  return Call(ctx, proto::kRemoteFetch, p);
}

base::Result<proto::RemoteFetchV2Result> RemoteProxy::FetchV2(
    const base::Context& ctx, const proto::RemoteFetchV2Params& params) {
  TV_ASSIGN_OR_RETURN(proto::RemoteFetchV2Result r, Call(ctx, proto::kRemoteFetchV2, params));
  // Both arguments come from the same reply, and the events are changed in place. This has to
  // happen before the return, because callers are meant to see empty bytes, never the word null,
  // for a lone staged event.
  EmptyStagedBytes(r.StagedCheckpoint, r.Events);
  // A plain return is enough here: r is a local variable and is moved into the result implicitly.
  return r;
}

base::Result<proto::RemoteFetchParentV1Result> RemoteProxy::FetchParentV1(
    const base::Context& ctx, const proto::RemoteFetchParentV1Params& params) {
  TV_ASSIGN_OR_RETURN(proto::RemoteFetchParentV1Result r,
                      Call(ctx, proto::kRemoteFetchParentV1, params));
  // The record is optional; a reply without one passes through unchanged and is still a success,
  // so callers must test Record before they use it.
  EmptyStagedBytes(r.Record);
  return r;
}

base::Result<proto::RemoteAckV2Result> RemoteProxy::AckV2(const base::Context& ctx,
                                                          const proto::RemoteAckV2Params& params) {
  return Call(ctx, proto::kRemoteAckV2, params);
}

base::Result<proto::RemoteRequestCheckpointV1Result> RemoteProxy::RequestCheckpointV1(
    const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& params) {
  TV_ASSIGN_OR_RETURN(proto::RemoteRequestCheckpointV1Result r,
                      Call(ctx, proto::kRemoteRequestCheckpointV1, params));
  // Checkpoint has the same optional record type as the parent fetch and needs the same treatment
  // before it is returned.
  EmptyStagedBytes(r.Checkpoint);
  return r;
}

base::Result<proto::RemoteNegotiateSyncV1Result> RemoteProxy::NegotiateSyncV1(
    const base::Context& ctx, const proto::RemoteNegotiateSyncV1Params& params) {
  return Call(ctx, proto::kRemoteNegotiateSyncV1, params);
}

base::Result<proto::RemoteResumeCursorV1Result> RemoteProxy::ResumeCursorV1(
    const base::Context& ctx, const proto::RemoteResumeCursorV1Params& params) {
  return Call(ctx, proto::kRemoteResumeCursorV1, params);
}

// The batch form of ResumeCursorV1, using the same parameter type for each entry. The list keeps
// its order, and an empty one is not cut short here but still goes to Call.
base::Result<proto::RemoteResumeCursorsV1Result> RemoteProxy::ResumeCursorsV1(
    const base::Context& ctx, std::vector<proto::RemoteResumeCursorV1Params> cursors) {
  proto::RemoteResumeCursorsV1Params p;
  p.Cursors = std::move(cursors);
  return Call(ctx, proto::kRemoteResumeCursorsV1, p);
}

base::Result<bool> RemoteProxy::ObserveSyncV1(const base::Context& ctx,
                                              const proto::RemoteSyncObservationV1Params& params) {
  // Validation comes before the call, so an observation that fails it returns its error and
  // nothing is sent. The other methods here leave such checks to Call or to the plug-in.
  TV_TRY(params.Validate());
  TV_ASSIGN_OR_RETURN(proto::RemoteSyncObservationV1Result r,
                      Call(ctx, proto::kRemoteObserveSyncV1, params));
  // A reply that was not accepted is a success holding false, not an error. Callers must test the
  // result first and then its value; testing only the result would count a refusal as accepted.
  return r.Accepted;
}

base::Result<std::vector<proto::RemoteNamespaceManifest>> RemoteProxy::Enumerate(
    const base::Context& ctx, std::string namespace_id) {
  proto::RemoteEnumerateParams p;
  p.NamespaceID = std::move(namespace_id);
  TV_ASSIGN_OR_RETURN(proto::RemoteEnumerateResult r, Call(ctx, proto::kRemoteEnumerate, p));
  return std::move(r.Namespaces);
}

// With no reply data to return, the outcome is a bare base::Error. It tests true on failure, the
// reverse of a base::Result, which tests true on success; mind this when changing a method from
// one to the other.
base::Error RemoteProxy::Subscribe(const base::Context& ctx, std::string namespace_id) {
  proto::RemoteSubscribeParams p;
  p.NamespaceID = std::move(namespace_id);
  return Call(ctx, proto::kRemoteSubscribe, p);
}

base::Error RemoteProxy::Unsubscribe(const base::Context& ctx, std::string namespace_id) {
  proto::RemoteUnsubscribeParams p;
  p.NamespaceID = std::move(namespace_id);
  return Call(ctx, proto::kRemoteUnsubscribe, p);
}

base::Result<proto::RemoteStatusResult> RemoteProxy::Status(const base::Context& ctx) {
  // Call takes a parameter object for each method, so those without arguments pass EmptyParams.
  return Call(ctx, proto::kRemoteStatus, proto::EmptyParams{});
}

base::Result<proto::RemoteEnvelopeCapsResult> RemoteProxy::EnvelopeCaps(const base::Context& ctx) {
  return Call(ctx, proto::kRemoteEnvelopeCaps, proto::EmptyParams{});
}

// The element type differs from that of ListAccountDevices, so the two lists cannot be swapped for
// one another.
base::Result<std::vector<proto::RemoteDevice>> RemoteProxy::ListNamespaceDevices(
    const base::Context& ctx, std::string namespace_id) {
  proto::RemoteListNamespaceDevicesParams p;
  p.NamespaceID = std::move(namespace_id);
  TV_ASSIGN_OR_RETURN(proto::RemoteListNamespaceDevicesResult r,
                      Call(ctx, proto::kRemoteListNamespaceDevices, p));
  return std::move(r.Devices);
}

base::Result<std::vector<proto::RemoteAccountDevice>> RemoteProxy::ListAccountDevices(
    const base::Context& ctx) {
  TV_ASSIGN_OR_RETURN(proto::RemoteListAccountDevicesResult r,
                      Call(ctx, proto::kRemoteListAccountDevices, proto::EmptyParams{}));
  return std::move(r.Devices);
}

// The key's bytes are moved on as they are; neither their length nor their form is checked here.
base::Error RemoteProxy::RegisterWrapKey(const base::Context& ctx,
                                         std::vector<uint8_t> wrap_pubkey) {
  proto::RemoteRegisterWrapKeyParams p;
  p.WrapPubkey = std::move(wrap_pubkey);
  return Call(ctx, proto::kRemoteRegisterWrapKey, p);
}

// As with ObserveSyncV1, false is an answer and not a failure: the call went through, but the
// reply's Claimed was not set. Callers have to tell the two apart.
base::Result<bool> RemoteProxy::PutNamespaceKey(const base::Context& ctx, std::string namespace_id,
                                                int64_t key_version,
                                                std::vector<proto::RemoteWrappedKey> wrapped) {
  proto::RemotePutNamespaceKeyParams p;
  p.NamespaceID = std::move(namespace_id);
  p.KeyVersion = key_version;
  p.Wrapped = std::move(wrapped);
  TV_ASSIGN_OR_RETURN(proto::RemotePutNamespaceKeyResult r,
                      Call(ctx, proto::kRemotePutNamespaceKey, p));
  return r.Claimed;
}

base::Result<proto::RemoteGetNamespaceKeyResult> RemoteProxy::GetNamespaceKey(
    const base::Context& ctx, std::string namespace_id, int64_t key_version) {
  proto::RemoteGetNamespaceKeyParams p;
  p.NamespaceID = std::move(namespace_id);
  p.KeyVersion = key_version;
  return Call(ctx, proto::kRemoteGetNamespaceKey, p);
}

// Sends the same three fields as PutNamespaceKey but reports only an error, so a caller learns
// nothing here about a claim.
base::Error RemoteProxy::BroadcastNamespaceKey(const base::Context& ctx, std::string namespace_id,
                                               int64_t key_version,
                                               std::vector<proto::RemoteWrappedKey> wrapped) {
  proto::RemoteBroadcastNamespaceKeyParams p;
  p.NamespaceID = std::move(namespace_id);
  p.KeyVersion = key_version;
  p.Wrapped = std::move(wrapped);
  return Call(ctx, proto::kRemoteBroadcastNamespaceKey, p);
}

base::Result<proto::RemoteGetNamespaceRoleResult> RemoteProxy::GetNamespaceRole(
    const base::Context& ctx, std::string namespace_id) {
  proto::RemoteGetNamespaceRoleParams p;
  p.NamespaceID = std::move(namespace_id);
  return Call(ctx, proto::kRemoteGetNamespaceRole, p);
}

base::Result<proto::RemoteGetTrustAnchorResult> RemoteProxy::GetTrustAnchor(
    const base::Context& ctx) {
  return Call(ctx, proto::kRemoteGetTrustAnchor, proto::EmptyParams{});
}

base::Result<proto::RemoteSubmitTrustAnchorResult> RemoteProxy::SubmitTrustAnchor(
    const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) {
  return Call(ctx, proto::kRemoteSubmitTrustAnchor, params);
}

// Only the blob is taken out of the reply. It is returned as raw bytes, neither parsed nor
// verified here.
base::Result<ByteString> RemoteProxy::GetServiceTrustConfig(const base::Context& ctx) {
  TV_ASSIGN_OR_RETURN(proto::RemoteGetServiceTrustConfigResult r,
                      Call(ctx, proto::kRemoteGetServiceTrustConfig, proto::EmptyParams{}));
  return std::move(r.Blob);
}

// The start value is passed on unchanged, with no step of one added or taken away, and the objects
// come back in the order of the reply.
base::Result<std::vector<proto::RemoteOpaqueSignedObject>> RemoteProxy::GetAuthorityTransitions(
    const base::Context& ctx, uint64_t from_exclusive) {
  proto::RemoteGetAuthorityTransitionsParams p;
  p.FromExclusive = from_exclusive;
  TV_ASSIGN_OR_RETURN(proto::RemoteGetAuthorityTransitionsResult r,
                      Call(ctx, proto::kRemoteGetAuthorityTransitions, p));
  return std::move(r.Objects);
}

// This method, the two below and SubmitTrustAnchor take the same parameter type, so the compiler
// cannot catch an object given to the wrong one. Only the method record passed to Call tells them
// apart.
base::Error RemoteProxy::SubmitAuthorityTransition(
    const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) {
  return Call(ctx, proto::kRemoteSubmitAuthorityTransition, params);
}

base::Error RemoteProxy::SubmitRosterTransition(
    const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) {
  return Call(ctx, proto::kRemoteSubmitRosterTransition, params);
}

base::Error RemoteProxy::SubmitAtomicAuthorityRosterTransition(
    const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) {
  return Call(ctx, proto::kRemoteSubmitAtomicAuthorityRosterTransition, params);
}

// The first two arguments are both strings, type before identifier; swapping them compiles without
// complaint.
base::Result<proto::RemoteGetSignedRosterResult> RemoteProxy::GetSignedRoster(
    const base::Context& ctx, std::string scope_type, std::string scope_id, uint64_t epoch) {
  proto::RemoteGetSignedRosterParams p;
  p.ScopeType = std::move(scope_type);
  p.ScopeID = std::move(scope_id);
  p.Epoch = epoch;
  return Call(ctx, proto::kRemoteGetSignedRoster, p);
}

base::Result<ByteString> RemoteProxy::GetRosterConsistency(
    const base::Context& ctx, const proto::RemoteGetRosterConsistencyParams& params) {
  TV_ASSIGN_OR_RETURN(proto::RemoteGetRosterConsistencyResult r,
                      Call(ctx, proto::kRemoteGetRosterConsistency, params));
  return std::move(r.ProofBlob);
}

base::Error RemoteProxy::RegisterDeviceCredential(
    const base::Context& ctx, const proto::RemoteRegisterDeviceCredentialParams& params) {
  return Call(ctx, proto::kRemoteRegisterDeviceCredential, params);
}

// Takes the blob by value, as GetSyncGenerationStatus does. A caller that wants to ask for the
// status with the same blob afterwards must keep a copy if it moves it in here.
base::Result<proto::RemoteActivateSyncGenerationResult> RemoteProxy::ActivateSyncGeneration(
    const base::Context& ctx, std::vector<uint8_t> attestation_blob) {
  proto::RemoteActivateSyncGenerationParams p;
  p.AttestationBlob = std::move(attestation_blob);
  return Call(ctx, proto::kRemoteActivateSyncGeneration, p);
}

base::Result<proto::RemoteGetSyncGenerationStatusResult> RemoteProxy::GetSyncGenerationStatus(
    const base::Context& ctx, std::vector<uint8_t> attestation_blob) {
  proto::RemoteGetSyncGenerationStatusParams p;
  p.AttestationBlob = std::move(attestation_blob);
  return Call(ctx, proto::kRemoteGetSyncGenerationStatus, p);
}

// Prepare has its own parameter type, while commit, activate and status share one; all four return
// the same status type. No step is remembered between these calls and no order is enforced here,
// so the sequence is up to the caller.
base::Result<proto::RemoteSecurityEpochStatusResult> RemoteProxy::SecurityEpochPrepare(
    const base::Context& ctx, const proto::RemoteSecurityEpochPrepareParams& params) {
  return Call(ctx, proto::kRemoteSecurityEpochPrepare, params);
}

base::Result<proto::RemoteSecurityEpochStatusResult> RemoteProxy::SecurityEpochCommit(
    const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) {
  return Call(ctx, proto::kRemoteSecurityEpochCommit, params);
}

base::Result<proto::RemoteSecurityEpochStatusResult> RemoteProxy::SecurityEpochActivate(
    const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) {
  return Call(ctx, proto::kRemoteSecurityEpochActivate, params);
}

base::Result<proto::RemoteSecurityEpochStatusResult> RemoteProxy::SecurityEpochStatus(
    const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) {
  return Call(ctx, proto::kRemoteSecurityEpochStatus, params);
}

base::Error RemoteProxy::SubmitDeviceTransitionPlan(
    const base::Context& ctx, const proto::RemoteSubmitDeviceTransitionPlanParams& params) {
  return Call(ctx, proto::kRemoteSubmitDeviceTransitionPlan, params);
}

// The counterpart of GetAuthorityTransitions for a single scope: it returns the same opaque object
// type and passes its start value on unchanged too.
base::Result<std::vector<proto::RemoteOpaqueSignedObject>> RemoteProxy::GetDeviceTransitionPlans(
    const base::Context& ctx, std::string scope_id, uint64_t from_exclusive) {
  proto::RemoteGetDeviceTransitionPlansParams p;
  p.ScopeID = std::move(scope_id);
  p.FromExclusive = from_exclusive;
  TV_ASSIGN_OR_RETURN(proto::RemoteGetDeviceTransitionPlansResult r,
                      Call(ctx, proto::kRemoteGetDeviceTransitionPlans, p));
  return std::move(r.Objects);
}

base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result>
RemoteProxy::ExchangeAuthorityEndorsementsV1(
    const base::Context& ctx, const proto::RemoteExchangeAuthorityEndorsementsV1Params& params) {
  return Call(ctx, proto::kRemoteExchangeAuthorityEndorsementsV1, params);
}

}  // namespace torvelin::plugin::proxy
