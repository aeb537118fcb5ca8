#pragma once
// The one table of acknowledgement reasons: every reason_code that any part of the daemon puts
// into an inbound outcome. The relay reads these texts, so they never change.

#include <string_view>

namespace torvelin::remote::inbound {

// Given by the outcome mapping.
inline constexpr std::string_view kReasonDurable = "durable";
inline constexpr std::string_view kReasonAuthenticatedNoop = "authenticated-noop";
inline constexpr std::string_view kReasonAuthenticatedInputRejected =
    "authenticated-input-rejected";
inline constexpr std::string_view kReasonLocalStateUnavailable = "local-state-unavailable";
inline constexpr std::string_view kReasonMissingParent = "missing-parent";
inline constexpr std::string_view kReasonUpgradeRequired = "upgrade-required";
// Given by the terminal preflight (quarantined).
inline constexpr std::string_view kReasonEnvelopeVersionBelowMinimum =
    "envelope-version-below-minimum";
inline constexpr std::string_view kReasonMalformedEnvelope = "malformed-envelope";
// Given by the delivery handler, the same for every event of the delivery (retryable).
inline constexpr std::string_view kReasonAdmissionUnavailable = "admission-unavailable";
inline constexpr std::string_view kReasonGenerationActivationPending =
    "generation-activation-pending";
inline constexpr std::string_view kReasonBatchCapabilityUnavailable =
    "batch-capability-unavailable";
inline constexpr std::string_view kReasonDurableMetadataInvalid = "durable-metadata-invalid";
inline constexpr std::string_view kReasonCursorRepairFailed = "cursor-repair-failed";
inline constexpr std::string_view kReasonPredecessorFinalizeRequired =
    "predecessor-finalize-required";
inline constexpr std::string_view kReasonQuarantineCommitFailed = "quarantine-commit-failed";
inline constexpr std::string_view kReasonAdmissionBackoff = "admission-backoff";
inline constexpr std::string_view kReasonDurableTerminalUnsafe = "durable-terminal-unsafe";
inline constexpr std::string_view kReasonStagedCheckpointUnavailable =
    "staged-checkpoint-unavailable";
inline constexpr std::string_view kReasonStagedCheckpointGap = "staged-checkpoint-gap";
inline constexpr std::string_view kReasonGapResolveFailed = "gap-resolve-failed";
inline constexpr std::string_view kReasonCanonicalEvidenceUnavailable =
    "canonical-evidence-unavailable";
inline constexpr std::string_view kReasonAdmissionCommitFailed = "admission-commit-failed";
inline constexpr std::string_view kReasonStagedCleanupFailed = "staged-cleanup-failed";
inline constexpr std::string_view kReasonCursorCommitFailed = "cursor-commit-failed";
inline constexpr std::string_view kReasonInboxPruneFailed = "inbox-prune-failed";
// Given by the remote runner and the plug-in proxy.
inline constexpr std::string_view kReasonDaemonShutdown = "daemon-shutdown";
inline constexpr std::string_view kReasonHandlerUnavailable = "handler-unavailable";

}  // namespace torvelin::remote::inbound
