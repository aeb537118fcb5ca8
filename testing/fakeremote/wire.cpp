/*
 * Holds JSON messages against two fixed tables, one giving the keys and value types of each
 * record, the other giving the records a method carries. CheckParams and CheckResult turn a method
 * into a record name, while CheckRecord is given the name; all three hand over to CheckAs, which
 * parses the text and starts the walk. CheckObject matches keys and CheckValue judges values,
 * calling each other down the tree while a path grows for the error text. SampleOf reads the same
 * record table to write a message instead of judging one. The tables are built on first use and
 * then only read, so the calls need no order among themselves.
 */
#include "testing/fakeremote/wire.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace torvelin::fakeremote::wire {
namespace {

// Value types, as the table writes them: "text", "uint", "int" (signed), "bool", "bytes32" and
// "bytes64" (arrays of 32 or 64 numbers), "b64" (Base64 text), "time" (RFC 3339 text), "span"
// (nanoseconds), "raw" (any JSON), a record name, "[T]" a list of T, "{T}" a map to T.
using Table = std::map<std::string_view, std::vector<std::pair<std::string_view, std::string_view>>,
                       std::less<>>;

// The table is a const function-local static, built once on the first call and kept until the
// program ends. The iterators and string views taken from it, which the checks hold while they
// recurse, therefore stay valid. Keys and types are views of string literals, so nothing here owns
// text. The transparent std::less<> lets lookups take a std::string_view directly.
const Table& Records() {
  // The spelling of a type steers the code: a leading '[' or '{' means a container, a leading
  // capital means another record, and anything else must be one of the lower-case value types. A
  // new record name must therefore begin with A to Z, and a type must not be empty, because
  // CheckObject takes an empty type to mean an unknown key. A record must not contain itself, even
  // through others, or WriteSample would never end. A name listed twice gives no error; the map
  // simply keeps one of the entries.
  static const Table kTable = {
      {"Empty", {}},
      {"RemoteEvent",
       {{"project_id", "text"},
        {"project_authorization_generation", "uint"},
        {"access_generation", "uint"},
        {"access_set_hash", "bytes32"},
        {"security_barrier_id", "bytes32"},
        {"security_generation", "uint"},
        {"key_mode", "text"},
        {"key_version", "uint"},
        {"checkpoint_coverage", "uint"},
        {"checkpoint_generation", "text"},
        {"namespace_id", "text"},
        {"branch_id", "text"},
        {"artifact_id", "text"},
        {"event_id", "text"},
        {"parent_hash", "text"},
        {"checkpoint_alignment_hash", "text"},
        {"event_hash", "text"},
        {"body_digest", "text"},
        {"kind", "text"},
        {"event_type", "text"},
        {"ts", "time"},
        {"bytes", "raw"},
        {"seq", "uint"},
        {"origin", "text"},
        {"source_agent", "text"},
        {"lane", "text"},
        {"clear", "bool"},
        {"daemon_staged_payload_v1", "RemoteDaemonStagedPayloadV1"}}},
      {"RemoteDaemonStagedPayloadV1",
       {{"file_id", "text"}, {"sealed_bytes", "uint"}, {"body_digest", "text"}}},
      {"RemoteStagedFileV1",
       {{"protocol_version", "uint"},
        {"transfer_id", "text"},
        {"sealed_bytes", "uint"},
        {"body_digest", "text"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"binding_digest", "text"}}},
      {"RemotePublishParams", {{"events", "[RemoteEvent]"}}},
      {"RemotePublishStagedV1Params",
       {{"event", "RemoteEvent"}, {"transfer", "RemoteStagedFileV1"}}},
      {"RemotePublishResult", {{"outcomes", "[RemotePublishOutcome]"}}},
      {"RemotePublishOutcome",
       {{"event_id", "text"},
        {"accepted", "bool"},
        {"retryable", "bool"},
        {"retry_after", "span"},
        {"error", "text"},
        {"durability", "text"},
        {"commit_cursor", "text"},
        {"commit_position", "uint"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"body_digest", "text"},
        {"event_identity_digest", "text"},
        {"metadata_digest", "text"},
        {"duplicate", "bool"}}},
      {"RemoteFetchParams",
       {{"namespace_id", "text"}, {"branch_id", "text"}, {"since", "text"}, {"limit", "int"}}},
      {"RemoteFetchResult", {{"events", "[RemoteEvent]"}, {"next_cursor", "text"}}},
      {"RemoteFetchV2Params",
       {{"stream_id", "text"},
        {"stream_epoch", "text"},
        {"cursor", "text"},
        {"cursor_digest", "text"},
        {"position", "uint"},
        {"limit_events", "uint"},
        {"limit_bytes", "uint"}}},
      {"RemoteFetchV2Result",
       {{"events", "[RemoteEvent]"},
        {"staged_checkpoint", "RemoteStagedFileV1"},
        {"predecessor_cursor", "text"},
        {"predecessor_position", "uint"},
        {"next_cursor", "text"},
        {"next_cursor_digest", "text"},
        {"next_position", "uint"},
        {"stream_epoch", "text"},
        {"min_available_cursor", "text"},
        {"has_more", "bool"}}},
      {"RemoteFetchParentV1Params",
       {{"stream_id", "text"},
        {"stream_epoch", "text"},
        {"namespace_id", "text"},
        {"branch_id", "text"},
        {"artifact_id", "text"},
        {"event_hash", "text"},
        {"access_generation", "uint"},
        {"access_set_hash", "bytes32"},
        {"security_barrier_id", "bytes32"},
        {"security_generation", "uint"},
        {"key_mode", "text"},
        {"key_version", "uint"}}},
      {"RemoteFetchParentV1Result",
       {{"found", "bool"},
        {"record", "RemoteRecoveryEventV1"},
        {"checkpoint_required", "bool"},
        {"reason_code", "text"},
        {"min_available_cursor", "text"}}},
      {"RemoteRecoveryEventV1",
       {{"event", "RemoteEvent"},
        {"staged_checkpoint", "RemoteStagedFileV1"},
        {"predecessor_cursor", "text"},
        {"predecessor_position", "uint"},
        {"cursor", "text"},
        {"cursor_digest", "text"},
        {"position", "uint"},
        {"coverage_cursor", "text"},
        {"coverage_cursor_digest", "text"},
        {"coverage_position", "uint"}}},
      {"RemoteEnumerateParams", {{"namespace_id", "text"}}},
      {"RemoteEnumerateResult", {{"namespaces", "[RemoteNamespaceManifest]"}}},
      {"RemoteNamespaceManifest",
       {{"namespace_id", "text"},
        {"branches", "[RemoteBranchManifest]"},
        {"artifacts", "[RemoteArtifactManifest]"}}},
      {"RemoteBranchManifest",
       {{"branch_id", "text"},
        {"tip_event_id", "text"},
        {"event_count", "uint"},
        {"updated_at", "time"}}},
      {"RemoteArtifactManifest",
       {{"artifact_id", "text"},
        {"branch_id", "text"},
        {"tip_event_id", "text"},
        {"updated_at", "time"}}},
      {"RemoteSubscribeParams", {{"namespace_id", "text"}}},
      {"RemoteInboundDeliveryV2",
       {{"delivery_id", "text"},
        {"cursor", "text"},
        {"events", "[RemoteEvent]"},
        {"staged_checkpoint", "RemoteStagedFileV1"},
        {"protocol_version", "uint"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"predecessor_cursor", "text"},
        {"predecessor_position", "uint"},
        {"position", "uint"},
        {"cursor_digest", "text"},
        {"batch_event_count", "uint"},
        {"batch_digest", "text"}}},
      {"RemoteInboundNotification", {{"events", "[RemoteEvent]"}}},
      {"RemoteInboundAckV2",
       {{"delivery_id", "text"},
        {"outcomes", "[RemoteInboundEventOutcomeV2]"},
        {"next_cursor", "text"},
        {"next_cursor_digest", "text"},
        {"next_position", "uint"},
        {"finalize_evidence", "RemoteInboundFinalizeEvidenceV1"}}},
      {"RemoteInboundEventOutcomeV2",
       {{"index", "uint"}, {"disposition", "text"}, {"reason_code", "text"}}},
      {"RemoteInboundFinalizeV1Params", {{"evidence", "RemoteInboundFinalizeEvidenceV1"}}},
      {"RemoteInboundFinalizeEvidenceV1",
       {{"protocol_version", "uint"},
        {"finalize_kind", "text"},
        {"remote_identity", "text"},
        {"delivery_id", "text"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"cursor", "text"},
        {"cursor_digest", "text"},
        {"position", "uint"},
        {"namespace_id", "text"},
        {"branch_id", "text"},
        {"kind", "text"},
        {"artifact_id", "text"},
        {"wire_event_id", "text"},
        {"wire_event_hash", "text"},
        {"body_digest", "text"},
        {"parent_hash", "text"},
        {"checkpoint_alignment_hash", "text"},
        {"event_type", "text"},
        {"timestamp_unix_nano", "int"},
        {"sequence", "uint"},
        {"origin", "text"},
        {"source_agent", "text"},
        {"lane", "text"},
        {"clear", "bool"},
        {"canonical_event_id", "text"},
        {"canonical_hash", "text"},
        {"noop_reason", "text"},
        {"authenticated_header_digest", "text"},
        {"authenticated_signer_identity", "text"},
        {"batch_event_count", "uint"},
        {"batch_digest", "text"},
        {"batch_result_digest", "text"},
        {"batch_materialization_plan", "text"},
        {"batch_materialization_digest", "text"},
        {"checkpoint_coverage_plan", "text"},
        {"checkpoint_coverage_digest", "text"}}},
      {"RemoteInboundFinalizeV1Result",
       {{"accepted", "bool"},
        {"materialized", "bool"},
        {"noop_finalized", "bool"},
        {"already_finalized", "bool"},
        {"reason_code", "text"}}},
      {"RemoteAckV2Params",
       {{"stream_id", "text"},
        {"stream_epoch", "text"},
        {"cursor", "text"},
        {"cursor_digest", "text"},
        {"position", "uint"},
        {"checkpoint_id", "text"},
        {"checkpoint_coverage_cursor", "text"}}},
      {"RemoteAckV2Result",
       {{"accepted", "bool"},
        {"acknowledged_cursor", "text"},
        {"acknowledged_position", "uint"},
        {"duplicate", "bool"}}},
      {"RemoteRequestCheckpointV1Params",
       {{"request_id", "text"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"namespace_id", "text"},
        {"branch_id", "text"},
        {"artifact_id", "text"},
        {"kind", "text"},
        {"missing_parent_hash", "text"},
        {"reason", "text"},
        {"cursor", "text"},
        {"cursor_digest", "text"},
        {"position", "uint"},
        {"minimum_coverage", "uint"},
        {"checkpoint_generation", "text"},
        {"access_generation", "uint"},
        {"access_set_hash", "bytes32"},
        {"security_barrier_id", "bytes32"},
        {"security_generation", "uint"},
        {"key_mode", "text"},
        {"key_version", "uint"}}},
      {"RemoteRequestCheckpointV1Result",
       {{"requested", "bool"},
        {"request_id", "text"},
        {"duplicate", "bool"},
        {"pending", "bool"},
        {"checkpoint", "RemoteRecoveryEventV1"}}},
      {"RemoteCheckpointNeededV1Notification",
       {{"request_id", "text"},
        {"requesting_device_id", "text"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"namespace_id", "text"},
        {"branch_id", "text"},
        {"artifact_id", "text"},
        {"kind", "text"},
        {"missing_parent_hash", "text"},
        {"min_available_cursor", "text"},
        {"reason", "text"},
        {"checkpoint_coverage", "uint"},
        {"checkpoint_alignment_hash", "text"},
        {"checkpoint_generation", "text"},
        {"access_generation", "uint"},
        {"access_set_hash", "bytes32"},
        {"security_barrier_id", "bytes32"},
        {"security_generation", "uint"},
        {"key_mode", "text"},
        {"key_version", "uint"}}},
      {"RemoteNegotiateSyncV1Params",
       {{"protocol_min", "uint"},
        {"protocol_max", "uint"},
        {"daemon_capabilities", "[text]"},
        {"requested_maximum_mode", "text"},
        {"pending_finalize_evidence", "RemoteInboundFinalizeEvidenceV1"}}},
      {"RemoteNegotiateSyncV1Result",
       {{"selected_protocol", "uint"},
        {"mode", "text"},
        {"server_capabilities", "[text]"},
        {"all_active_devices_capable", "bool"},
        {"checkpoint_ready", "bool"},
        {"feature_gate_enabled", "bool"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"streams", "[RemoteStreamDescriptorV1]"},
        {"max_event_bytes", "uint"},
        {"max_page_events", "uint"},
        {"max_page_bytes", "uint"},
        {"min_available_cursor", "text"},
        {"retention_seconds", "uint"},
        {"reason", "text"},
        {"pending_finalize_evidence", "RemoteInboundFinalizeEvidenceV1"}}},
      {"RemoteStreamDescriptorV1",
       {{"namespace_id", "text"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"max_event_bytes", "uint"},
        {"max_page_events", "uint"},
        {"max_page_bytes", "uint"},
        {"min_available_cursor", "text"},
        {"tip_cursor", "text"},
        {"tip_position", "uint"},
        {"retention_seconds", "uint"},
        {"checkpoint_ready", "bool"}}},
      {"RemoteResumeCursorV1Params",
       {{"authoritative", "bool"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"cursor_present", "bool"},
        {"cursor", "text"},
        {"cursor_digest", "text"},
        {"position", "uint"},
        {"pending_finalize_evidence", "RemoteInboundFinalizeEvidenceV1"}}},
      {"RemoteResumeCursorV1Result",
       {{"accepted", "bool"},
        {"stream_id", "text"},
        {"stream_epoch", "text"},
        {"cursor_present", "bool"},
        {"cursor", "text"},
        {"cursor_digest", "text"},
        {"position", "uint"},
        {"pending_finalize_evidence", "RemoteInboundFinalizeEvidenceV1"}}},
      {"RemoteResumeCursorsV1Params", {{"cursors", "[RemoteResumeCursorV1Params]"}}},
      {"RemoteResumeCursorsV1Result",
       {{"accepted", "bool"}, {"cursors", "[RemoteResumeCursorV1Result]"}}},
      {"RemoteStatusResult",
       {{"conn_state", "text"},
        {"last_conn_attempt", "time"},
        {"last_successful_sync", "time"},
        {"pending_outbound", "uint"},
        {"bytes_up", "uint"},
        {"bytes_down", "uint"},
        {"per_namespace", "{NamespaceStatus}"},
        {"human_status", "text"},
        {"sync_evidence", "RemoteSyncEvidenceV1"}}},
      {"RemoteSyncEvidenceV1",
       {{"schema_version", "uint"},
        {"selected_mode", "text"},
        {"complete", "bool"},
        {"collected_at", "time"},
        {"streams", "[RemoteSyncStreamEvidenceV1]"},
        {"outbound", "RemoteOutboundEvidenceV1"}}},
      {"RemoteSyncStreamEvidenceV1",
       {{"stream_id", "text"},
        {"stream_epoch", "text"},
        {"server_mode", "text"},
        {"server_tip_position", "uint"},
        {"server_tip_cursor_digest", "text"},
        {"server_device_position", "uint"},
        {"server_lag_events", "uint"},
        {"local_cursor_present", "bool"},
        {"local_cursor_position", "uint"},
        {"local_cursor_digest", "text"},
        {"cursor_and_head_converged", "bool"},
        {"bootstrap_pending", "bool"},
        {"checkpoint_policies", "uint"},
        {"checkpoint_anchors", "uint"},
        {"checkpoint_required", "uint"},
        {"checkpoint_ready", "uint"},
        {"checkpoint_readiness_complete", "bool"}}},
      {"RemoteOutboundEvidenceV1",
       {{"delta_committed", "uint"},
        {"retained_suppressed", "uint"},
        {"checkpoint_committed", "uint"},
        {"retained_legacy_fallbacks", "uint"},
        {"updated_at", "time"}}},
      {"NamespaceStatus",
       {{"subscribed", "bool"},
        {"last_inbound", "time"},
        {"last_outbound", "time"},
        {"pending_outbound", "uint"},
        {"unresolved_conflicts", "uint"}}},
      {"RemoteEnvelopeCapsResult", {{"v3_enabled", "bool"}, {"source", "text"}}},
      {"RemoteConnStateNotification",
       {{"conn_state", "text"}, {"since", "time"}, {"human_status", "text"}}},
      {"RemoteEnumerateHintNotification", {{"reason", "text"}}},
      {"RemoteListNamespaceDevicesParams", {{"namespace_id", "text"}}},
      {"RemoteListDevicesResult", {{"devices", "[RemoteDevice]"}}},
      {"RemoteDevice", {{"device_id", "text"}, {"pubkey", "b64"}}},
      {"RemoteRegisterWrapKeyParams", {{"wrap_pubkey", "b64"}}},
      {"RemoteWrappedKey", {{"device_id", "text"}, {"wrapped", "b64"}}},
      {"RemoteNamespaceKeyParams",
       {{"namespace_id", "text"}, {"key_version", "int"}, {"wrapped", "[RemoteWrappedKey]"}}},
      {"RemotePutNamespaceKeyResult", {{"claimed", "bool"}}},
      {"RemoteGetNamespaceKeyParams", {{"namespace_id", "text"}, {"key_version", "int"}}},
      {"RemoteGetNamespaceKeyResult", {{"found", "bool"}, {"wrapped", "[RemoteWrappedKey]"}}},
      {"RemoteNamespaceKeyBroadcastNotification",
       {{"namespace_id", "text"}, {"key_version", "int"}, {"wrapped", "[RemoteWrappedKey]"}}},
      {"RemoteGetNamespaceRoleParams", {{"namespace_id", "text"}}},
      {"RemoteGetNamespaceRoleResult", {{"role", "text"}, {"found", "bool"}}},
      {"RemoteOpaqueSignedObject",
       {{"scope_type", "text"},
        {"scope_id", "text"},
        {"kind", "text"},
        {"sequence", "uint"},
        {"previous_hash", "bytes32"},
        {"hash", "bytes32"},
        {"blob", "b64"},
        {"proof_blob", "b64"}}},
      {"RemoteSubmitSignedObjectParams", {{"object", "RemoteOpaqueSignedObject"}}},
      {"RemoteSubmitTrustAnchorResult", {{"object_hash", "bytes32"}, {"duplicate", "bool"}}},
      {"RemoteFoundObjectResult", {{"found", "bool"}, {"object", "RemoteOpaqueSignedObject"}}},
      {"RemoteGetSignedRosterParams",
       {{"scope_type", "text"}, {"scope_id", "text"}, {"epoch", "uint"}}},
      {"RemoteGetAuthorityTransitionsParams", {{"from_exclusive", "uint"}}},
      {"RemoteObjectsResult", {{"objects", "[RemoteOpaqueSignedObject]"}}},
      {"RemoteGetDeviceTransitionPlansParams", {{"scope_id", "text"}, {"from_exclusive", "uint"}}},
      {"RemoteGetServiceTrustConfigResult", {{"blob", "b64"}}},
      {"RemoteGetRosterConsistencyParams", {{"old_tree_size", "uint"}, {"leaf_index", "uint"}}},
      {"RemoteGetRosterConsistencyResult", {{"proof_blob", "b64"}}},
      {"RemoteSecurityEpoch",
       {{"generation", "uint"},
        {"access_generation", "uint"},
        {"access_set_hash", "bytes32"},
        {"barrier_id", "bytes32"},
        {"key_mode", "text"},
        {"key_version", "uint"}}},
      {"RemoteSecurityEpochPrepareParams",
       {{"scope_id", "text"},
        {"barrier_id", "bytes32"},
        {"current", "RemoteSecurityEpoch"},
        {"next", "RemoteSecurityEpoch"},
        {"staged_package_hash", "bytes32"}}},
      {"RemoteSecurityEpochCommandParams", {{"scope_id", "text"}, {"barrier_id", "bytes32"}}},
      {"RemoteSecurityEpochStatusResult",
       {{"scope_id", "text"},
        {"phase", "text"},
        {"current", "RemoteSecurityEpoch"},
        {"next", "RemoteSecurityEpoch"},
        {"staged_package_hash", "bytes32"}}},
      {"RemoteRegisterDeviceCredentialParams",
       {{"credential_blob", "b64"},
        {"signing_key_id", "bytes32"},
        {"wrap_key_id", "bytes32"},
        {"envelope_versions", "[uint]"},
        {"roster_epoch", "uint"}}},
      {"RemoteAttestationParams", {{"attestation_blob", "b64"}}},
      {"RemoteActivateSyncGenerationResult",
       {{"authority_digest", "text"}, {"revision", "uint"}, {"duplicate", "bool"}}},
      {"RemoteGetSyncGenerationStatusResult",
       {{"status", "text"},
        {"authority_digest", "text"},
        {"revision", "uint"},
        {"duplicate", "bool"}}},
      {"RemoteAuthorityEndorsementV1", {{"signer_key_id", "bytes32"}, {"signature", "bytes64"}}},
      {"RemoteExchangeAuthorityEndorsementsV1Params",
       {{"purpose", "text"},
        {"scope_type", "text"},
        {"scope_id", "text"},
        {"round_digest", "bytes32"},
        {"proposal", "b64"},
        {"expires_at_unix", "int"},
        {"endorsements", "[RemoteAuthorityEndorsementV1]"}}},
      {"RemoteExchangeAuthorityEndorsementsV1Result",
       {{"proposal_digest", "bytes32"},
        {"proposal", "b64"},
        {"expires_at_unix", "int"},
        {"endorsements", "[RemoteAuthorityEndorsementV1]"}}},
  };
  return kTable;
}

// Method -> its params record and its result record ("" where the result is not read).
const std::map<std::string_view, std::pair<std::string_view, std::string_view>, std::less<>>&
Methods() {
  // The record names are plain strings resolved in Records() at run time, so a misspelt one still
  // compiles and shows up as "no record ..." only when a message of that method is checked.
  // Several methods may share a record: both publish calls answer with RemotePublishResult.
  // "Empty" and "" differ: "Empty" is a real record without keys, so {"a":1} is refused for
  // remote.status params, whereas "" turns the check off.
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>,
                        std::less<>>
      kMethods = {
          {"remote.publish", {"RemotePublishParams", "RemotePublishResult"}},
          {"remote.publish_staged_v1", {"RemotePublishStagedV1Params", "RemotePublishResult"}},
          {"remote.fetch", {"RemoteFetchParams", "RemoteFetchResult"}},
          {"remote.fetch_v2", {"RemoteFetchV2Params", "RemoteFetchV2Result"}},
          {"remote.fetch_parent_v1", {"RemoteFetchParentV1Params", "RemoteFetchParentV1Result"}},
          {"remote.ack_v2", {"RemoteAckV2Params", "RemoteAckV2Result"}},
          {"remote.request_checkpoint_v1",
           {"RemoteRequestCheckpointV1Params", "RemoteRequestCheckpointV1Result"}},
          {"remote.negotiate_sync_v1",
           {"RemoteNegotiateSyncV1Params", "RemoteNegotiateSyncV1Result"}},
          {"remote.resume_cursor_v1", {"RemoteResumeCursorV1Params", "RemoteResumeCursorV1Result"}},
          {"remote.resume_cursors_v1",
           {"RemoteResumeCursorsV1Params", "RemoteResumeCursorsV1Result"}},
          {"remote.enumerate", {"RemoteEnumerateParams", "RemoteEnumerateResult"}},
          {"remote.subscribe", {"RemoteSubscribeParams", ""}},
          {"remote.unsubscribe", {"RemoteSubscribeParams", ""}},
          {"remote.status", {"Empty", "RemoteStatusResult"}},
          {"remote.envelope_caps", {"Empty", "RemoteEnvelopeCapsResult"}},
          {"remote.list_namespace_devices",
           {"RemoteListNamespaceDevicesParams", "RemoteListDevicesResult"}},
          {"remote.list_account_devices", {"Empty", "RemoteListDevicesResult"}},
          {"remote.register_wrap_key", {"RemoteRegisterWrapKeyParams", ""}},
          {"remote.put_namespace_key", {"RemoteNamespaceKeyParams", "RemotePutNamespaceKeyResult"}},
          {"remote.get_namespace_key",
           {"RemoteGetNamespaceKeyParams", "RemoteGetNamespaceKeyResult"}},
          {"remote.broadcast_namespace_key", {"RemoteNamespaceKeyParams", ""}},
          {"remote.get_namespace_role",
           {"RemoteGetNamespaceRoleParams", "RemoteGetNamespaceRoleResult"}},
          {"remote.get_trust_anchor", {"Empty", "RemoteFoundObjectResult"}},
          {"remote.submit_trust_anchor",
           {"RemoteSubmitSignedObjectParams", "RemoteSubmitTrustAnchorResult"}},
          {"remote.get_service_trust_config", {"Empty", "RemoteGetServiceTrustConfigResult"}},
          {"remote.get_authority_transitions",
           {"RemoteGetAuthorityTransitionsParams", "RemoteObjectsResult"}},
          {"remote.submit_authority_transition", {"RemoteSubmitSignedObjectParams", ""}},
          {"remote.get_signed_roster", {"RemoteGetSignedRosterParams", "RemoteFoundObjectResult"}},
          {"remote.submit_roster_transition", {"RemoteSubmitSignedObjectParams", ""}},
          {"remote.submit_atomic_authority_roster_transition",
           {"RemoteSubmitSignedObjectParams", ""}},
          {"remote.get_roster_consistency",
           {"RemoteGetRosterConsistencyParams", "RemoteGetRosterConsistencyResult"}},
          {"remote.register_device_credential", {"RemoteRegisterDeviceCredentialParams", ""}},
          {"remote.activate_sync_generation",
           {"RemoteAttestationParams", "RemoteActivateSyncGenerationResult"}},
          {"remote.get_sync_generation_status",
           {"RemoteAttestationParams", "RemoteGetSyncGenerationStatusResult"}},
          {"remote.security_epoch_prepare",
           {"RemoteSecurityEpochPrepareParams", "RemoteSecurityEpochStatusResult"}},
          {"remote.security_epoch_commit",
           {"RemoteSecurityEpochCommandParams", "RemoteSecurityEpochStatusResult"}},
          {"remote.security_epoch_activate",
           {"RemoteSecurityEpochCommandParams", "RemoteSecurityEpochStatusResult"}},
          {"remote.security_epoch_status",
           {"RemoteSecurityEpochCommandParams", "RemoteSecurityEpochStatusResult"}},
          {"remote.submit_device_transition_plan", {"RemoteSubmitSignedObjectParams", ""}},
          {"remote.get_device_transition_plans",
           {"RemoteGetDeviceTransitionPlansParams", "RemoteObjectsResult"}},
          {"remote.exchange_authority_endorsements_v1",
           {"RemoteExchangeAuthorityEndorsementsV1Params",
            "RemoteExchangeAuthorityEndorsementsV1Result"}},
          // Requests and notifications the double pushes; the answers the daemon gives.
          {"remote.inbound_v2", {"RemoteInboundDeliveryV2", "RemoteInboundAckV2"}},
          {"remote.inbound_finalize_v1",
           {"RemoteInboundFinalizeV1Params", "RemoteInboundFinalizeV1Result"}},
          {"remote.inbound", {"RemoteInboundNotification", ""}},
          {"remote.conn_state", {"RemoteConnStateNotification", ""}},
          {"remote.enumerate_hint", {"RemoteEnumerateHintNotification", ""}},
          {"remote.checkpoint_needed_v1", {"RemoteCheckpointNeededV1Notification", ""}},
          {"remote.namespace_key_broadcast", {"RemoteNamespaceKeyBroadcastNotification", ""}},
      };
  return kMethods;
}

// Builds the error for a message that breaks the table, as opposed to the "no record" and "no
// value type" errors, which point at the table or at the name asked for. An empty path means the
// outermost value and is written as ".", so a list given for RemoteFetchResult reads "fakeremote:
// not an object of RemoteFetchResult at .".
base::Error Refuse(const std::string& path, std::string_view why) {
  return base::NewError("fakeremote: " + std::string(why) + " at " + (path.empty() ? "." : path));
}

// Declared ahead because CheckObject and CheckValue call each other: an object holds values, and a
// value may be a record.
base::Error CheckValue(std::string_view type, const base::JsonValue& v, const std::string& path);

// Walks the members present in the JSON rather than the keys of the record, which is why a
// left-out key goes unnoticed and {} satisfies each record in the table. A null is refused here,
// since the rule that admits null sits in CheckValue and in CheckAs, before this call. A default
// base::Error means that the object was accepted.
base::Error CheckObject(std::string_view record, const base::JsonValue& v,
                        const std::string& path) {
  auto it = Records().find(record);
  // CheckRecord has already looked its name up, so for that entry point this can only concern a
  // nested record; for the method checks it can also be a name from Methods(). It comes before the
  // look at the value, so that a gap in the tables is not reported as a bad message.
  if (it == Records().end()) return base::NewError("fakeremote: no record " + std::string(record));
  if (!v.IsObject()) return Refuse(path, "not an object of " + std::string(record));
  for (const base::JsonMember& m : v.Members()) {
    // At the top level the path is empty and the key stands alone, which avoids a leading dot.
    // Deeper down the parts are joined: path "events[0]" and key "namespce_id" give
    // "events[0].namespce_id".
    const std::string at = path.empty() ? m.Key : path + "." + m.Key;
    std::string_view type;
    // The scan does not stop at a match, so if a record listed a key twice the later type would
    // count. Keys are compared exactly, including case.
    for (const auto& [key, t] : it->second) {
      if (key == m.Key) type = t;
    }
    // No type in the table is empty, so a type still empty after the scan means that the key was
    // not found. This has to come before CheckValue, which reads type.front() and needs at least
    // one character.
    if (type.empty()) return Refuse(at, "key unknown to " + std::string(record));
    // The extended path goes along, so a refusal further down names the full way to the value, not
    // just its last key.
    TV_TRY_ERR(CheckValue(type, m.Value, at));
  }
  return {};
}

// Decides by the type string, and the order of the tests matters: "raw" first, then the null rule,
// then containers and records, and the plain types last. Containers and records recurse, so the
// depth follows the nesting of the types in the table; only "raw" leaves what is below it unread.
// A value type added to the table needs a branch here and one in WriteSample.
base::Error CheckValue(std::string_view type, const base::JsonValue& v, const std::string& path) {
  // Accepts any JSON, null included, without looking inside. It has to stand before the other
  // tests, as "raw" matches none of them and would end in the "no value type" error.
  if (type == "raw") return {};
  // An absent record, list, map or byte string may be written as null.
  if (v.IsNull() && (type.front() == '[' || type.front() == '{' || type == "b64" ||
                     (type.front() >= 'A' && type.front() <= 'Z'))) {
    // The fixed arrays "bytes32" and "bytes64" are not part of this rule, nor are texts, times,
    // numbers and booleans, so a null for those is refused further down. List elements come
    // through here too: [null] passes for "[RemoteEvent]" but is refused at "[0]" for "[text]".
    return {};
  }
  if (type.front() == '[' || type.front() == '{') {
    // Drops the first and the last character: "[RemoteEvent]" has 13 characters, so substr(1, 11)
    // leaves "RemoteEvent". Only one layer goes at a time, so a list of lists would be unwrapped
    // by the recursion.
    const std::string_view inner = type.substr(1, type.size() - 2);
    // This check and the next tie the JSON kind to the bracket. Without them an object given for a
    // list type would be walked as if it were a map, because the branch below looks at the value
    // and no longer at the type.
    if (type.front() == '[' && !v.IsArray()) return Refuse(path, "not a list");
    if (type.front() == '{' && !v.IsObject()) return Refuse(path, "not a map");
    // From here v is an array exactly when the type is a list, and otherwise it is an object. An
    // empty list or map passes, as there is no element to check.
    if (v.IsArray()) {
      for (size_t i = 0; i < v.Items().size(); ++i) {
        // The index goes into the path, counted from 0, so the second event of a publish call is
        // reported under "events[1]".
        TV_TRY_ERR(CheckValue(inner, v.Items()[i], path + "[" + std::to_string(i) + "]"));
      }
    } else {
      for (const base::JsonMember& m : v.Members()) {
        // Map keys are data, not names known to the table, so any key is accepted and only its
        // value is checked. The key stands in brackets to set it apart from a record key: a number
        // for "subscribed" under the namespace "a" is refused at "per_namespace[a].subscribed".
        TV_TRY_ERR(CheckValue(inner, m.Value, path + "[" + m.Key + "]"));
      }
    }
    return {};
  }
  // A null record has already been accepted above, so CheckObject gets either an object or
  // something to refuse.
  if (type.front() >= 'A' && type.front() <= 'Z') return CheckObject(type, v, path);
  // Only the JSON type is compared. The contents of a Base64 or time text are not decoded or
  // parsed here, and an empty text passes as well.
  if (type == "text" || type == "b64" || type == "time") {
    return v.IsString() ? base::Error{} : Refuse(path, "not a text");
  }
  if (type == "bool") return v.IsBool() ? base::Error{} : Refuse(path, "not a boolean");
  // The test asks whether a number could be read, not whether it is nonzero, so 0 is accepted. The
  // byte loop below uses the same call and tests presence and value separately.
  if (type == "uint") return v.AsUint64() ? base::Error{} : Refuse(path, "not an unsigned number");
  // A span shares the integer rule because it travels as a plain count of nanoseconds: one and a
  // half seconds is 1500000000.
  if (type == "int" || type == "span") {
    return v.AsInt64() ? base::Error{} : Refuse(path, "not an integer");
  }
  if (type == "bytes32" || type == "bytes64") {
    // The length must match exactly, so an empty array is refused as well. An unset value of this
    // kind has to be left out or sent as a full array, for example of 32 zeros.
    const size_t want = type == "bytes32" ? 32 : 64;
    if (!v.IsArray() || v.Items().size() != want) return Refuse(path, "not a fixed byte array");
    for (const base::JsonValue& b : v.Items()) {
      auto n = b.AsUint64();
      // Each element must fit one byte: 255 passes, 256 is refused. The error carries the path of
      // the whole array and does not say which element failed.
      if (!n || *n > 255) return Refuse(path, "not a fixed byte array");
    }
    return {};
  }
  // Reached only when the table itself names a lower-case type that no branch above handles,
  // whatever the message holds. It is an error rather than a pass, so that a misspelt type in
  // Records() cannot quietly turn off the check of its key.
  return base::NewError("fakeremote: no value type " + std::string(type));
}

// The common end of the three public checks: it parses the text and starts the walk with an empty
// path. Both early returns come before the record is looked up, so a record name missing from the
// table is noticed here only when there is JSON to compare.
base::Error CheckAs(std::string_view record, std::string_view json) {
  // An empty record name marks a result that is not read. It is accepted before parsing, so the
  // text need not even be JSON.
  if (record.empty()) return {};
  // An empty params value stands for the empty record.
  if (json.empty() || json == "null") return {};
  auto v = base::ParseJson(json);
  // A text that does not parse is refused with the record name in front and the parser's own error
  // behind it. There is no path yet, as no value has been reached.
  if (!v) return base::Errorf("fakeremote: {} is not JSON: {}", record, base::W(v.error()));
  // Calls CheckObject and not CheckValue, so the outermost value has to be an object; the bare
  // null was already let through above.
  return CheckObject(record, *v, "");
}

// Writes one value of the given type, descending through the table in the same way as CheckValue,
// so that what it writes passes the check for that type. It relies on the table being free of
// cycles, since every key is filled in and nothing else would stop the recursion. The type must
// not be empty, as front() is read at once.
void WriteSample(std::string_view type, base::JsonWriter& w) {
  if (type.front() == '[') {
    w.BeginArray();
    // One element is enough to make the inner type appear in full: for "[RemoteEvent]" the list
    // holds a single event with all its keys set.
    WriteSample(type.substr(1, type.size() - 2), w);
    w.EndArray();
  } else if (type.front() == '{') {
    w.BeginObject();
    // The name of the map key is arbitrary, as CheckValue accepts any. The value under it is a
    // full sample of the inner type.
    w.Key("k");
    WriteSample(type.substr(1, type.size() - 2), w);
    w.EndObject();
  } else if (type.front() >= 'A' && type.front() <= 'Z') {
    w.BeginObject();
    // The keys come out in the order in which the table lists them, because the fields are kept in
    // a vector and not in a map. at() throws std::out_of_range when the record is not in the
    // table; unlike the checks, this path returns no error.
    for (const auto& [key, t] : Records().at(type)) {
      w.Key(key);
      WriteSample(t, w);
    }
    w.EndObject();
  } else if (type == "text") {
    w.String("x");
  } else if (type == "b64") {
    // Needs to be real Base64 for a codec that decodes it, although CheckValue would take any
    // string. Four characters form a whole group, so no padding is needed.
    w.String("AQID");
  } else if (type == "time") {
    w.String("2026-01-02T03:04:05Z");
  } else if (type == "bool") {
    // True rather than false, and 7 rather than 0 below: false and 0 count as empty values, which
    // a codec may leave out when it writes, and a key lost that way could not be told from one the
    // codec does not know.
    w.Bool(true);
  } else if (type == "uint" || type == "int" || type == "span") {
    // One small positive number serves all three number types, since it is valid as signed, as
    // unsigned and as a count of nanoseconds.
    w.Uint(7);
  } else if (type == "bytes32" || type == "bytes64") {
    w.BeginArray();
    // The count has to agree with the length CheckValue demands, 32 or 64, and each element has to
    // stay within 0 to 255.
    for (int i = 0; i < (type == "bytes32" ? 32 : 64); ++i) w.Uint(1);
    w.EndArray();
  } else {  // raw
    // This last branch also catches a type name that no other branch knows. A misspelt "txt" in
    // the table would be written as this object and then refused by CheckValue with "no value type
    // txt".
    w.BeginObject();
    w.Key("k");
    w.Uint(1);
    w.EndObject();
  }
}

}  // namespace

// The name must be in the table, otherwise the lookup in WriteSample throws. SampleOf("Empty")
// gives an empty object, and SampleOf("RemoteEnumerateParams") an object with "namespace_id" set
// to "x". Nested records are filled in as well, so the sample of RemotePublishParams contains a
// whole RemoteEvent together with its staged payload.
std::string SampleOf(std::string_view record) {
  base::JsonWriter w;
  // The record name is passed as a type, which works because a record name is itself a valid type
  // string.
  WriteSample(record, w);
  return w.Take();
}

base::Error CheckRecord(std::string_view record, std::string_view json) {
  // Looked up before CheckAs, because CheckAs accepts an empty or null text without consulting the
  // table. Without this test a misspelt record name paired with an empty text would pass.
  if (!Records().contains(record)) {
    return base::NewError("fakeremote: no record " + std::string(record));
  }
  return CheckAs(record, json);
}

// Uses the first record of the method's pair. For a call this is what the daemon sends, and for a
// pushed request or notification it is what the double sends, so one lookup serves both
// directions.
base::Error CheckParams(std::string_view method, std::string_view params) {
  auto it = Methods().find(method);
  // A misspelt method name also ends here and is accepted, so a nil result shows a match only for
  // a method that is in the table.
  if (it == Methods().end()) return {};
  // The error converts to true when something was refused. The method and the word "params" are
  // put in front, since the path alone does not tell which message it belongs to or on which side
  // of the call it was.
  if (base::Error err = CheckAs(it->second.first, params)) {
    return base::Errorf("{} params: {}", method, base::W(err));
  }
  return {};
}

// The counterpart of CheckParams for the second record of the pair. For pushed requests such as
// remote.inbound_v2 this is the answer the daemon gives, here a RemoteInboundAckV2.
base::Error CheckResult(std::string_view method, std::string_view result) {
  auto it = Methods().find(method);
  if (it == Methods().end()) return {};
  // Where the table has "" as the result record, as for remote.subscribe, CheckAs returns at once
  // and any result text is accepted. An empty or null result is accepted for the listed records
  // too.
  if (base::Error err = CheckAs(it->second.second, result)) {
    return base::Errorf("{} result: {}", method, base::W(err));
  }
  return {};
}

}  // namespace torvelin::fakeremote::wire
