/*
 * Binds wire names to the C++ types of their messages at compile time, so that code sending or
 * reading a message can take both from one constant. A call or a pushed request carries a
 * parameter type and a result type; a notification carries a single type, as nothing comes back
 * for it. The constants are then copied into three tuples, one for each kind of message, for code
 * that must cover a whole kind. A constant and its tuple entry are separate, so a new method needs
 * both, and a forgotten entry still compiles. Nothing here runs or holds changing state.
 */
#pragma once
// The method tables of the remote plug-in: the calls the daemon makes (each sent by the remote
// proxy's operation of the same name), the requests the plug-in pushes to the daemon and its
// notifications. "initialize" is kInitialize of message.h.

#include <tuple>

#include "internal/plugin/proto/message.h"
#include "internal/plugin/proto/observation.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::plugin::proto {

// ---- calls from the daemon to the plug-in ----

inline constexpr CallMethod<ShutdownParams, NoResult> kShutdown{"shutdown"};
// The string names the method in a message; the constant's name stays inside the program. Renaming
// kRemotePublish is a local change, while changing "remote.publish" makes the call unknown to a
// plug-in that expects the old string.
inline constexpr CallMethod<RemotePublishParams, RemotePublishResult> kRemotePublish{
    "remote.publish"};
// Parameters of its own, but the result type of kRemotePublish, so one piece of code can read the
// answer whichever of the two calls was sent.
inline constexpr CallMethod<RemotePublishStagedV1Params, RemotePublishResult>
    kRemotePublishStagedV1{"remote.publish_staged_v1"};
inline constexpr CallMethod<RemoteFetchParams, RemoteFetchResult> kRemoteFetch{"remote.fetch"};
// The version is part of the method's name, not a field of the message. This is a second method
// beside "remote.fetch", with its own parameter and result types, and both stay in kRemoteCalls.
inline constexpr CallMethod<RemoteFetchV2Params, RemoteFetchV2Result> kRemoteFetchV2{
    "remote.fetch_v2"};
inline constexpr CallMethod<RemoteFetchParentV1Params, RemoteFetchParentV1Result>
    kRemoteFetchParentV1{"remote.fetch_parent_v1"};
// Not the answer to a pushed delivery, which is RemoteInboundAckV2, the result type of
// kRemoteInboundV2. This is a call that the daemon starts and that has a result of its own.
inline constexpr CallMethod<RemoteAckV2Params, RemoteAckV2Result> kRemoteAckV2{"remote.ack_v2"};
inline constexpr CallMethod<RemoteRequestCheckpointV1Params, RemoteRequestCheckpointV1Result>
    kRemoteRequestCheckpointV1{"remote.request_checkpoint_v1"};
inline constexpr CallMethod<RemoteNegotiateSyncV1Params, RemoteNegotiateSyncV1Result>
    kRemoteNegotiateSyncV1{"remote.negotiate_sync_v1"};
inline constexpr CallMethod<RemoteResumeCursorV1Params, RemoteResumeCursorV1Result>
    kRemoteResumeCursorV1{"remote.resume_cursor_v1"};
// One letter separates this from kRemoteResumeCursorV1, in the constant and in the string. The two
// have different parameter types, which shows up a mix-up of the constants, but a slip in the
// string itself would compile.
inline constexpr CallMethod<RemoteResumeCursorsV1Params, RemoteResumeCursorsV1Result>
    kRemoteResumeCursorsV1{"remote.resume_cursors_v1"};
// The words are turned round between the constant (ObserveSync) and its types (SyncObservation),
// so a search for one form misses the other. The string follows the constant.
inline constexpr CallMethod<RemoteSyncObservationV1Params, RemoteSyncObservationV1Result>
    kRemoteObserveSyncV1{"remote.observe_sync_v1"};
inline constexpr CallMethod<RemoteEnumerateParams, RemoteEnumerateResult> kRemoteEnumerate{
    "remote.enumerate"};
inline constexpr CallMethod<RemoteSubscribeParams, NoResult> kRemoteSubscribe{"remote.subscribe"};
inline constexpr CallMethod<RemoteUnsubscribeParams, NoResult> kRemoteUnsubscribe{
    "remote.unsubscribe"};
// EmptyParams is shared by several calls, so the parameter type does not tell them apart. The
// result type does: each of the calls that take EmptyParams here has a different one.
inline constexpr CallMethod<EmptyParams, RemoteStatusResult> kRemoteStatus{"remote.status"};
inline constexpr CallMethod<EmptyParams, RemoteEnvelopeCapsResult> kRemoteEnvelopeCaps{
    "remote.envelope_caps"};
inline constexpr CallMethod<RemoteListNamespaceDevicesParams, RemoteListNamespaceDevicesResult>
    kRemoteListNamespaceDevices{"remote.list_namespace_devices"};
// Unlike kRemoteListNamespaceDevices, this takes no argument. The request cannot say which account
// is meant, so the plug-in has to know that already.
inline constexpr CallMethod<EmptyParams, RemoteListAccountDevicesResult> kRemoteListAccountDevices{
    "remote.list_account_devices"};
inline constexpr CallMethod<RemoteRegisterWrapKeyParams, NoResult> kRemoteRegisterWrapKey{
    "remote.register_wrap_key"};
inline constexpr CallMethod<RemotePutNamespaceKeyParams, RemotePutNamespaceKeyResult>
    kRemotePutNamespaceKey{"remote.put_namespace_key"};
inline constexpr CallMethod<RemoteGetNamespaceKeyParams, RemoteGetNamespaceKeyResult>
    kRemoteGetNamespaceKey{"remote.get_namespace_key"};
// Close in name to the notification "remote.namespace_key_broadcast", but the other way round:
// this one goes from the daemon to the plug-in.
inline constexpr CallMethod<RemoteBroadcastNamespaceKeyParams, NoResult>
    kRemoteBroadcastNamespaceKey{"remote.broadcast_namespace_key"};
inline constexpr CallMethod<RemoteGetNamespaceRoleParams, RemoteGetNamespaceRoleResult>
    kRemoteGetNamespaceRole{"remote.get_namespace_role"};
inline constexpr CallMethod<EmptyParams, RemoteGetTrustAnchorResult> kRemoteGetTrustAnchor{
    "remote.get_trust_anchor"};
// Four submit calls take RemoteSubmitSignedObjectParams, so the type does not show which kind of
// object is inside. An object handed to the wrong one of them still compiles and goes out under
// the wrong method name. This is the one of the four with a result to read.
inline constexpr CallMethod<RemoteSubmitSignedObjectParams, RemoteSubmitTrustAnchorResult>
    kRemoteSubmitTrustAnchor{"remote.submit_trust_anchor"};
inline constexpr CallMethod<EmptyParams, RemoteGetServiceTrustConfigResult>
    kRemoteGetServiceTrustConfig{"remote.get_service_trust_config"};
inline constexpr CallMethod<RemoteGetAuthorityTransitionsParams,
                            RemoteGetAuthorityTransitionsResult>
    kRemoteGetAuthorityTransitions{"remote.get_authority_transitions"};
inline constexpr CallMethod<RemoteSubmitSignedObjectParams, NoResult>
    kRemoteSubmitAuthorityTransition{"remote.submit_authority_transition"};
inline constexpr CallMethod<RemoteGetSignedRosterParams, RemoteGetSignedRosterResult>
    kRemoteGetSignedRoster{"remote.get_signed_roster"};
inline constexpr CallMethod<RemoteSubmitSignedObjectParams, NoResult> kRemoteSubmitRosterTransition{
    "remote.submit_roster_transition"};
// Takes one RemoteSubmitSignedObjectParams, like the separate authority and roster submits, not
// one for each. All three constants have the same C++ type, so the compiler cannot catch one used
// in place of another; the string is the whole difference.
inline constexpr CallMethod<RemoteSubmitSignedObjectParams, NoResult>
    kRemoteSubmitAtomicAuthorityRosterTransition{
        "remote.submit_atomic_authority_roster_transition"};
inline constexpr CallMethod<RemoteGetRosterConsistencyParams, RemoteGetRosterConsistencyResult>
    kRemoteGetRosterConsistency{"remote.get_roster_consistency"};
inline constexpr CallMethod<RemoteRegisterDeviceCredentialParams, NoResult>
    kRemoteRegisterDeviceCredential{"remote.register_device_credential"};
inline constexpr CallMethod<RemoteActivateSyncGenerationParams, RemoteActivateSyncGenerationResult>
    kRemoteActivateSyncGeneration{"remote.activate_sync_generation"};
inline constexpr CallMethod<RemoteGetSyncGenerationStatusParams,
                            RemoteGetSyncGenerationStatusResult>
    kRemoteGetSyncGenerationStatus{"remote.get_sync_generation_status"};
// Prepare has its own parameters, while commit, activate and status share
// RemoteSecurityEpochCommandParams. All four answer with the same status type, so a caller can
// read the outcome of any of them in the same way.
inline constexpr CallMethod<RemoteSecurityEpochPrepareParams, RemoteSecurityEpochStatusResult>
    kRemoteSecurityEpochPrepare{"remote.security_epoch_prepare"};
inline constexpr CallMethod<RemoteSecurityEpochCommandParams, RemoteSecurityEpochStatusResult>
    kRemoteSecurityEpochCommit{"remote.security_epoch_commit"};
inline constexpr CallMethod<RemoteSecurityEpochCommandParams, RemoteSecurityEpochStatusResult>
    kRemoteSecurityEpochActivate{"remote.security_epoch_activate"};
// Has the same C++ type as the commit and activate constants, so naming the wrong one compiles and
// sends a different command. For the same reason std::get by type cannot pick any of the three out
// of kRemoteCalls; use the position or compare the names.
inline constexpr CallMethod<RemoteSecurityEpochCommandParams, RemoteSecurityEpochStatusResult>
    kRemoteSecurityEpochStatus{"remote.security_epoch_status"};
inline constexpr CallMethod<RemoteSubmitDeviceTransitionPlanParams, NoResult>
    kRemoteSubmitDeviceTransitionPlan{"remote.submit_device_transition_plan"};
inline constexpr CallMethod<RemoteGetDeviceTransitionPlansParams,
                            RemoteGetDeviceTransitionPlansResult>
    kRemoteGetDeviceTransitionPlans{"remote.get_device_transition_plans"};
inline constexpr CallMethod<RemoteExchangeAuthorityEndorsementsV1Params,
                            RemoteExchangeAuthorityEndorsementsV1Result>
    kRemoteExchangeAuthorityEndorsementsV1{"remote.exchange_authority_endorsements_v1"};
inline constexpr CallMethod<RemoteSubmitJoinRequestV1Params, RemoteSubmitJoinRequestV1Result>
    kRemoteSubmitJoinRequestV1{"remote.submit_join_request_v1"};
inline constexpr CallMethod<EmptyParams, RemoteListJoinRequestsV1Result> kRemoteListJoinRequestsV1{
    "remote.list_join_requests_v1"};
inline constexpr CallMethod<RemoteSubmitJoinApprovalV1Params, NoResult> kRemoteSubmitJoinApprovalV1{
    "remote.submit_join_approval_v1"};

// ---- requests from the plug-in to the daemon ----

inline constexpr PushedRequest<RemoteInboundDeliveryV2, RemoteInboundAckV2> kRemoteInboundV2{
    "remote.inbound_v2", true};
// The flag is true where the request must carry an ID, as here and in kRemoteInboundV2. Both have
// a result to send back, and the ID is what ties an answer to its request.
inline constexpr PushedRequest<RemoteInboundFinalizeV1Params, RemoteInboundFinalizeV1Result>
    kRemoteInboundFinalizeV1{"remote.inbound_finalize_v1", true};
// The legacy delivery: the ID is optional and nothing is answered.
inline constexpr PushedRequest<RemoteInboundNotification, NoResult> kRemoteInbound{"remote.inbound",
                                                                                   false};

// ---- notifications from the plug-in ----

inline constexpr Notification<RemoteConnStateNotification> kRemoteConnState{"remote.conn_state"};
inline constexpr Notification<RemoteEnumerateHintNotification> kRemoteEnumerateHint{
    "remote.enumerate_hint"};
// The plug-in's side of the checkpoint exchange: it can say that one is needed, but gets no
// answer. Asking for one is the daemon's call, kRemoteRequestCheckpointV1.
inline constexpr Notification<RemoteCheckpointNeededV1Notification> kRemoteCheckpointNeededV1{
    "remote.checkpoint_needed_v1"};
inline constexpr Notification<RemoteRulesUpdateNotification> kRemoteRulesUpdate{
    "remote.rules_update"};
inline constexpr Notification<RemoteNamespaceKeyRotatedNotification> kRemoteNamespaceKeyRotated{
    "remote.namespace_key_rotated"};
inline constexpr Notification<RemoteNamespaceKeyBroadcastNotification> kRemoteNamespaceKeyBroadcast{
    "remote.namespace_key_broadcast"};

// The three tables whole, in the order above ("initialize" first among the calls).
inline constexpr auto kRemoteCalls = std::tuple{kInitialize,
                                                kShutdown,
                                                kRemotePublish,
                                                kRemotePublishStagedV1,
                                                kRemoteFetch,
                                                kRemoteFetchV2,
                                                kRemoteFetchParentV1,
                                                kRemoteAckV2,
                                                kRemoteRequestCheckpointV1,
                                                kRemoteNegotiateSyncV1,
                                                kRemoteResumeCursorV1,
                                                kRemoteResumeCursorsV1,
                                                kRemoteObserveSyncV1,
                                                kRemoteEnumerate,
                                                kRemoteSubscribe,
                                                kRemoteUnsubscribe,
                                                kRemoteStatus,
                                                kRemoteEnvelopeCaps,
                                                kRemoteListNamespaceDevices,
                                                kRemoteListAccountDevices,
                                                kRemoteRegisterWrapKey,
                                                kRemotePutNamespaceKey,
                                                kRemoteGetNamespaceKey,
                                                kRemoteBroadcastNamespaceKey,
                                                kRemoteGetNamespaceRole,
                                                kRemoteGetTrustAnchor,
                                                kRemoteSubmitTrustAnchor,
                                                kRemoteGetServiceTrustConfig,
                                                kRemoteGetAuthorityTransitions,
                                                kRemoteSubmitAuthorityTransition,
                                                kRemoteGetSignedRoster,
                                                kRemoteSubmitRosterTransition,
                                                kRemoteSubmitAtomicAuthorityRosterTransition,
                                                kRemoteGetRosterConsistency,
                                                kRemoteRegisterDeviceCredential,
                                                kRemoteActivateSyncGeneration,
                                                kRemoteGetSyncGenerationStatus,
                                                kRemoteSecurityEpochPrepare,
                                                kRemoteSecurityEpochCommit,
                                                kRemoteSecurityEpochActivate,
                                                kRemoteSecurityEpochStatus,
                                                kRemoteSubmitDeviceTransitionPlan,
                                                kRemoteGetDeviceTransitionPlans,
                                                kRemoteExchangeAuthorityEndorsementsV1,
                                                kRemoteSubmitJoinRequestV1,
                                                kRemoteListJoinRequestsV1,
                                                kRemoteSubmitJoinApprovalV1};
// A tuple and not an array, because the entries have different types. Code that goes through them
// must heed the flag: for kRemoteInbound a missing ID is valid and no answer is due, unlike the
// other two.
inline constexpr auto kRemotePushedRequests =
    std::tuple{kRemoteInboundV2, kRemoteInboundFinalizeV1, kRemoteInbound};
// Six entries of six types, so a plain loop cannot go over them; std::apply or an index sequence
// can. The tuple is constexpr, so it is complete before any code runs and can be used in
// compile-time checks.
inline constexpr auto kRemoteNotifications =
    std::tuple{kRemoteConnState,   kRemoteEnumerateHint,       kRemoteCheckpointNeededV1,
               kRemoteRulesUpdate, kRemoteNamespaceKeyRotated, kRemoteNamespaceKeyBroadcast};

}  // namespace torvelin::plugin::proto
