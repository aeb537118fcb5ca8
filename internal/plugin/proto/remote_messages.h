/*
 * Defines the constants and plain data records that the daemon and the remote plug-in exchange as
 * JSON once the connection is up. Every record pairs its members with a static Fields() whose
 * tuple binds JSON keys to member pointers, so that tuple is the wire form generic record code can
 * walk. Records nest by value, vector or optional: RemoteEvent travels inside publishing,
 * fetching, recovery and pushed deliveries, and RemoteInboundFinalizeEvidenceV1 inside
 * acknowledgement, finalisation, negotiation and resume. Nothing here keeps state or checks a
 * value, so ranges and digests are for the code that uses the records. A record held by another
 * has to be defined above it.
 */
#pragma once
// What crosses the connection to the remote plug-in after `initialize`, part one: events and
// publishing, pulling, pushed deliveries, checkpoints, negotiation, resume, status and the
// notifications. The device, key and trust records are remote_identity_messages.h, the method
// tables remote_methods.h. Every record follows the encodings of message.h.
//
// A digest in text form (cursor and body digests, binding digests, transfer identifiers,
// checkpoint generations and alignment hashes, wire and canonical hashes, batch digests) is 64
// lower-case hexadecimal digits wherever the daemon verifies it. A cursor is an opaque text of 1 to
// 4,096 visible ASCII characters chosen by the relay; its digest is the hex SHA-256 of the cursor.
// A durable position is at least 1, and a delivery's position is its predecessor's plus 1. A
// stream is named by its stream identifier and epoch.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/message.h"
#include "internal/syncrules/syncrules.h"

namespace torvelin::plugin::proto {

// Capability names exchanged in negotiation; which of them the daemon offers and requires is the
// remote runner's decision.
inline constexpr std::string_view kCapabilityDurableCursorResumeV1 = "durable_cursor_resume_v1";
// The text is the contract with the other side and the constant's name is not, so a constant can
// be renamed freely but its string cannot be edited. The names travel as std::string items in
// RemoteNegotiateSyncV1Params::DaemonCapabilities and
// RemoteNegotiateSyncV1Result::ServerCapabilities, so a view has to be copied into a string first.
inline constexpr std::string_view kCapabilityDurableDeltaSyncV1 = "durable_delta_sync_v1";
inline constexpr std::string_view kCapabilityDurableMultistreamV1 = "durable_multistream_v1";
inline constexpr std::string_view kCapabilityInboundAckV2 = "inbound_ack_v2";
inline constexpr std::string_view kCapabilityInboundFinalizeV1 = "inbound_finalize_v1";
inline constexpr std::string_view kCapabilityRedactionSafeReplayBatchV1 =
    "redaction_safe_replay_batch_v1";
inline constexpr std::string_view kCapabilityStagedCheckpointTransferV1 =
    "staged_checkpoint_transfer_v1";

// An event's lane.
inline constexpr std::string_view kLaneLive = "live";
// RemoteEvent::Lane is a free string marked kOmitEmpty, so a reader has to cope with a third case,
// no lane at all, besides these two values.
inline constexpr std::string_view kLaneRetained = "retained";

// Negotiated sync modes.
inline constexpr std::string_view kSyncModeLegacy = "legacy";
// RequestedMaximumMode treats the modes as ranked, but the strings do not sort by rank:
// alphabetically "delta_required" comes before "durable_read", and "legacy" after both. A
// comparison of two modes therefore needs an explicit ranking, not operator< on the text.
inline constexpr std::string_view kSyncModeShadow = "shadow";
inline constexpr std::string_view kSyncModeDurableRead = "durable_read";
inline constexpr std::string_view kSyncModeDeltaPreferred = "delta_preferred";
inline constexpr std::string_view kSyncModeDeltaRequired = "delta_required";

// An inbound outcome's disposition.
inline constexpr std::string_view kDispositionAccepted = "accepted";
// The disposition is given for each event and not for each delivery, so one acknowledgement can
// accept event 0, ask for event 1 again and quarantine event 2.
inline constexpr std::string_view kDispositionRetryable = "retryable";
inline constexpr std::string_view kDispositionQuarantined = "quarantined";

// A finalisation's kind, and the one reason of an authenticated no-op.
inline constexpr std::string_view kFinalizeKindCanonicalMaterialize = "canonical_materialize";
// A finalisation of this kind produces no canonical event, so its evidence explains itself through
// NoopReason. RemoteInboundFinalizeV1Result mirrors the two kinds with its Materialized and
// NoopFinalized flags.
inline constexpr std::string_view kFinalizeKindAuthenticatedNoop = "authenticated_noop";
inline constexpr std::string_view kNoopReasonNotRecipient = "not_recipient";

// ---- events and publishing ----

// An event body handed over as a staged file instead of inline bytes.
struct RemoteDaemonStagedPayloadV1 {
  std::string FileID;
  uint64_t SealedBytes = 0;
  std::string BodyDigest;

  // Each entry ties a JSON key to a member pointer. The compiler does not compare this list with
  // the members above, so a member added without an entry still builds but has no key on the wire;
  // change both together, here and in the records below.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteDaemonStagedPayloadV1;
    return std::tuple{Field("file_id", &R::FileID), Field("sealed_bytes", &R::SealedBytes),
                      Field("body_digest", &R::BodyDigest)};
  }
};

// One sealed canonical event. Bytes carries the sealed envelope's JSON (null when absent);
// Clear marks a retained event that is signed but not encrypted.
struct RemoteEvent {
  std::string ProjectID;
  uint64_t ProjectAuthorizationGeneration = 0;
  uint64_t AccessGeneration = 0;
  // The two Bytes32 members are listed in Fields() without an omit option, so their keys are
  // present even when the values were left at their defaults. The generation numbers around them
  // are dropped at 0.
  Bytes32 AccessSetHash{};
  Bytes32 SecurityBarrierID{};
  uint64_t SecurityGeneration = 0;
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  uint64_t CheckpointCoverage = 0;
  std::string CheckpointGeneration;
  std::string NamespaceID;
  std::string BranchID;
  std::string ArtifactID;
  std::string EventID;  // the wire event identifier
  std::string ParentHash;
  std::string CheckpointAlignmentHash;
  std::string EventHash;
  // The link between an event and a body that travels apart from it: the staged payload and the
  // staged file each repeat this digest. Whoever replaces the body has to renew the digest in both
  // places.
  std::string BodyDigest;
  std::string Kind;  // the artifact kind
  std::string EventType;
  base::Time TS;
  // Held raw because JSON has many spellings of one value. Parsing and printing again may change
  // key order, spacing or escapes, and the result would no longer be the bytes that arrived.
  base::RawJSON Bytes;  // the sealed envelope, kept exactly as received
  // Separate from the stream position, which is not part of an event; records that need it carry
  // it beside the event, as RemoteRecoveryEventV1::Position does. The key is written even when the
  // number is 0.
  uint64_t Seq = 0;
  std::string Origin;
  std::string SourceAgent;
  std::string Lane;
  // Dropped from the record when false, so a missing key means the normal encrypted event and the
  // unencrypted case has to be stated.
  bool Clear = false;
  // Optional, so absence differs from a payload whose members are all empty. The bytes key has no
  // omit option and is therefore still written, as null, when the body is staged and no envelope
  // is carried inline. This payload sits inside the event, while RemoteStagedFileV1 travels next
  // to it.
  std::optional<RemoteDaemonStagedPayloadV1> DaemonStagedPayloadV1;

  // The omit option decides what a reader can rely on. Keys without it, such as parent_hash and
  // branch_id, appear even for an empty string, so an event with no parent reads "parent_hash":
  // "". Adding or removing the option on an existing key changes what the other side sees, even
  // though no member changes.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteEvent;
    return std::tuple{
        Field("project_id", &R::ProjectID, base::kOmitEmpty),
        Field("project_authorization_generation", &R::ProjectAuthorizationGeneration,
              base::kOmitEmpty),
        Field("access_generation", &R::AccessGeneration, base::kOmitEmpty),
        Field("access_set_hash", &R::AccessSetHash),
        Field("security_barrier_id", &R::SecurityBarrierID),
        Field("security_generation", &R::SecurityGeneration, base::kOmitEmpty),
        Field("key_mode", &R::KeyMode, base::kOmitEmpty),
        Field("key_version", &R::KeyVersion, base::kOmitEmpty),
        Field("checkpoint_coverage", &R::CheckpointCoverage, base::kOmitEmpty),
        Field("checkpoint_generation", &R::CheckpointGeneration, base::kOmitEmpty),
        Field("namespace_id", &R::NamespaceID),
        Field("branch_id", &R::BranchID),
        Field("artifact_id", &R::ArtifactID),
        Field("event_id", &R::EventID),
        Field("parent_hash", &R::ParentHash),
        Field("checkpoint_alignment_hash", &R::CheckpointAlignmentHash, base::kOmitEmpty),
        Field("event_hash", &R::EventHash, base::kOmitEmpty),
        Field("body_digest", &R::BodyDigest, base::kOmitEmpty),
        Field("kind", &R::Kind),
        Field("event_type", &R::EventType),
        Field("ts", &R::TS),
        Field("bytes", &R::Bytes),
        Field("seq", &R::Seq),
        Field("origin", &R::Origin),
        Field("source_agent", &R::SourceAgent, base::kOmitEmpty),
        Field("lane", &R::Lane, base::kOmitEmpty),
        Field("clear", &R::Clear, base::kOmitEmpty),
        Field("daemon_staged_payload_v1", &R::DaemonStagedPayloadV1, base::kOmitEmpty)};
  }
};

// A staged checkpoint file shared through the transfer directory. SealedBytes is more than
// 4 MiB and at most 256 MiB in a pushed delivery; BodyDigest equals the event's; BindingDigest is
// RemoteStagedBindingDigest of the event and this file.
struct RemoteStagedFileV1 {
  uint16_t ProtocolVersion = 0;
  std::string TransferID;
  // In bytes, so the limits for a pushed delivery mean 4,194,305 at the least and 268,435,456 at
  // the most; a file of exactly 4 MiB falls below the range.
  uint64_t SealedBytes = 0;
  std::string BodyDigest;
  // The stream is named inside the transfer itself because RemotePublishStagedV1Params has no
  // other place for it: neither its event nor the params carry a stream identifier or epoch.
  std::string StreamID;
  std::string StreamEpoch;
  // Depends on the event and on this file, so it has to be computed once both are final. Changing
  // the event or the transfer afterwards leaves a digest that no longer matches.
  std::string BindingDigest;

  // No key here may be omitted, so an incomplete transfer shows up as empty strings or zeros in
  // the record and not as missing keys.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteStagedFileV1;
    return std::tuple{Field("protocol_version", &R::ProtocolVersion),
                      Field("transfer_id", &R::TransferID),
                      Field("sealed_bytes", &R::SealedBytes),
                      Field("body_digest", &R::BodyDigest),
                      Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("binding_digest", &R::BindingDigest)};
  }
};

// Sends a batch. The answer reports per event in RemotePublishResult, and each outcome names its
// event by EventID, not by an index as inbound outcomes do, so the identifiers within one batch
// need to be distinct for the answers to be told apart.
struct RemotePublishParams {
  std::vector<RemoteEvent> Events;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePublishParams;
    return std::tuple{Field("events", &R::Events)};
  }
};

// Exactly one event with exactly one file, unlike the batch above. Transfer.BodyDigest and
// Transfer.BindingDigest refer to this Event, so the two members have to be built as a pair and
// not taken from different publishes.
struct RemotePublishStagedV1Params {
  RemoteEvent Event;
  RemoteStagedFileV1 Transfer;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePublishStagedV1Params;
    return std::tuple{Field("event", &R::Event), Field("transfer", &R::Transfer)};
  }
};

// Durability "committed" marks a durable receipt.
struct RemotePublishOutcome {
  std::string EventID;
  // Written even when false, whereas Retryable is dropped when false. A final refusal with no
  // further detail is therefore just event_id and "accepted": false, and a reader has to take the
  // missing retryable key as no.
  bool Accepted = false;
  bool Retryable = false;
  // Dropped when empty, so an outcome cannot distinguish a delay of zero from no delay being
  // given. Read it together with Retryable, which says whether another attempt makes sense at all.
  base::Duration RetryAfter{};
  std::string Error;
  std::string Durability;
  std::string CommitCursor;
  // Durable positions start at 1, so 0 is free to mean that no position was assigned, and leaving
  // the key out at 0 loses nothing.
  uint64_t CommitPosition = 0;
  std::string StreamID;
  std::string StreamEpoch;
  std::string BodyDigest;
  std::string EventIdentityDigest;
  std::string MetadataDigest;
  // Kept apart from Accepted so that an event the other side already holds can be reported as a
  // repeat without being turned into a failure.
  bool Duplicate = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePublishOutcome;
    return std::tuple{Field("event_id", &R::EventID),
                      Field("accepted", &R::Accepted),
                      Field("retryable", &R::Retryable, base::kOmitEmpty),
                      Field("retry_after", &R::RetryAfter, base::kOmitEmpty),
                      Field("error", &R::Error, base::kOmitEmpty),
                      Field("durability", &R::Durability, base::kOmitEmpty),
                      Field("commit_cursor", &R::CommitCursor, base::kOmitEmpty),
                      Field("commit_position", &R::CommitPosition, base::kOmitEmpty),
                      Field("stream_id", &R::StreamID, base::kOmitEmpty),
                      Field("stream_epoch", &R::StreamEpoch, base::kOmitEmpty),
                      Field("body_digest", &R::BodyDigest, base::kOmitEmpty),
                      Field("event_identity_digest", &R::EventIdentityDigest, base::kOmitEmpty),
                      Field("metadata_digest", &R::MetadataDigest, base::kOmitEmpty),
                      Field("duplicate", &R::Duplicate, base::kOmitEmpty)};
  }
};

struct RemotePublishResult {
  std::vector<RemotePublishOutcome> Outcomes;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePublishResult;
    return std::tuple{Field("outcomes", &R::Outcomes)};
  }
};

// ---- pulling ----

struct RemoteFetchParams {
  std::string NamespaceID;
  std::string BranchID;
  // Unlike the branch and the limit, this key has no omit option: a fetch with no starting cursor
  // says "since": "" explicitly.
  std::string Since;
  // Dropped at 0, so 0 means that the caller sets no limit, not that it wants no events. The type
  // is signed, so a negative number can be represented and would be sent as it stands.
  int64_t Limit = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteFetchParams;
    return std::tuple{Field("namespace_id", &R::NamespaceID),
                      Field("branch_id", &R::BranchID, base::kOmitEmpty), Field("since", &R::Since),
                      Field("limit", &R::Limit, base::kOmitEmpty)};
  }
};

struct RemoteFetchResult {
  std::vector<RemoteEvent> Events;
  // Dropped when empty, so a reader has to treat a missing key as no further cursor and not as a
  // malformed answer.
  std::string NextCursor;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteFetchResult;
    return std::tuple{Field("events", &R::Events),
                      Field("next_cursor", &R::NextCursor, base::kOmitEmpty)};
  }
};

struct RemoteFetchV2Params {
  std::string StreamID;
  std::string StreamEpoch;
  std::string Cursor;
  // Derived from Cursor, so the two have to be replaced together. A cursor may run to 4,096
  // characters while its digest stays at 64, which makes the digest the handier one to compare or
  // record.
  std::string CursorDigest;
  uint64_t Position = 0;
  // Two independent limits on one page, by number of events and by bytes. Each is dropped at 0, so
  // a caller can set either, both or neither.
  uint32_t LimitEvents = 0;
  uint64_t LimitBytes = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteFetchV2Params;
    return std::tuple{Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("cursor", &R::Cursor, base::kOmitEmpty),
                      Field("cursor_digest", &R::CursorDigest, base::kOmitEmpty),
                      Field("position", &R::Position, base::kOmitEmpty),
                      Field("limit_events", &R::LimitEvents, base::kOmitEmpty),
                      Field("limit_bytes", &R::LimitBytes, base::kOmitEmpty)};
  }
};

struct RemoteFetchV2Result {
  std::vector<RemoteEvent> Events;
  // There is room for one staged file per page although Events is a list. The file does not name
  // its event by index; its body and binding digests show which event it belongs to.
  std::optional<RemoteStagedFileV1> StagedCheckpoint;
  // Says which point the page continues from, so that a receiver can compare it with the cursor
  // and position it holds before it applies the events. Both predecessor keys are dropped when
  // empty, as they are at the start of a stream.
  std::string PredecessorCursor;
  uint64_t PredecessorPosition = 0;
  // NextCursor, NextCursorDigest and NextPosition have the same shapes as Cursor, CursorDigest and
  // Position in RemoteFetchV2Params. They describe one place on the stream, so carry them on as a
  // set; mixing values from two pages would pair a cursor with a foreign digest.
  std::string NextCursor;
  std::string NextCursorDigest;
  uint64_t NextPosition = 0;
  // Present in each answer, but there is no stream identifier beside it, so the caller has to
  // remember which stream it asked about. An epoch other than the requested one means the
  // positions belong to a different stream.
  std::string StreamEpoch;
  std::string MinAvailableCursor;
  bool HasMore = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteFetchV2Result;
    return std::tuple{Field("events", &R::Events),
                      Field("staged_checkpoint", &R::StagedCheckpoint, base::kOmitEmpty),
                      Field("predecessor_cursor", &R::PredecessorCursor, base::kOmitEmpty),
                      Field("predecessor_position", &R::PredecessorPosition, base::kOmitEmpty),
                      Field("next_cursor", &R::NextCursor, base::kOmitEmpty),
                      Field("next_cursor_digest", &R::NextCursorDigest, base::kOmitEmpty),
                      Field("next_position", &R::NextPosition, base::kOmitEmpty),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("min_available_cursor", &R::MinAvailableCursor, base::kOmitEmpty),
                      Field("has_more", &R::HasMore, base::kOmitEmpty)};
  }
};

// Looks an event up by its hash, not by its identifier or position. The access, barrier and key
// members repeat those of RemoteEvent, so the request also states the security state it is made
// under.
struct RemoteFetchParentV1Params {
  std::string StreamID;
  std::string StreamEpoch;
  std::string NamespaceID;
  std::string BranchID;
  std::string ArtifactID;
  std::string EventHash;
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 SecurityBarrierID{};
  uint64_t SecurityGeneration = 0;
  std::string KeyMode;
  uint64_t KeyVersion = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteFetchParentV1Params;
    return std::tuple{Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("namespace_id", &R::NamespaceID),
                      Field("branch_id", &R::BranchID, base::kOmitEmpty),
                      Field("artifact_id", &R::ArtifactID),
                      Field("event_hash", &R::EventHash),
                      Field("access_generation", &R::AccessGeneration, base::kOmitEmpty),
                      Field("access_set_hash", &R::AccessSetHash),
                      Field("security_barrier_id", &R::SecurityBarrierID),
                      Field("security_generation", &R::SecurityGeneration, base::kOmitEmpty),
                      Field("key_mode", &R::KeyMode, base::kOmitEmpty),
                      Field("key_version", &R::KeyVersion, base::kOmitEmpty)};
  }
};

// One event fetched again, with its place on the stream.
struct RemoteRecoveryEventV1 {
  RemoteEvent Event;
  std::optional<RemoteStagedFileV1> StagedCheckpoint;
  std::string PredecessorCursor;
  uint64_t PredecessorPosition = 0;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  // The coverage members form a second place on the stream, with its own cursor, digest and
  // position. All three are dropped when empty, while the event's own place above is written in
  // full, down to a predecessor position of 0.
  std::string CoverageCursor;
  std::string CoverageCursorDigest;
  uint64_t CoveragePosition = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteRecoveryEventV1;
    return std::tuple{Field("event", &R::Event),
                      Field("staged_checkpoint", &R::StagedCheckpoint, base::kOmitEmpty),
                      Field("predecessor_cursor", &R::PredecessorCursor),
                      Field("predecessor_position", &R::PredecessorPosition),
                      Field("cursor", &R::Cursor),
                      Field("cursor_digest", &R::CursorDigest),
                      Field("position", &R::Position),
                      Field("coverage_cursor", &R::CoverageCursor, base::kOmitEmpty),
                      Field("coverage_cursor_digest", &R::CoverageCursorDigest, base::kOmitEmpty),
                      Field("coverage_position", &R::CoveragePosition, base::kOmitEmpty)};
  }
};

struct RemoteFetchParentV1Result {
  bool Found = false;
  // The type does not tie this to Found, so test the optional itself before reading it. Without a
  // record, CheckpointRequired and ReasonCode are where the answer explains what comes next.
  std::optional<RemoteRecoveryEventV1> Record;
  bool CheckpointRequired = false;
  std::string ReasonCode;
  std::string MinAvailableCursor;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteFetchParentV1Result;
    return std::tuple{Field("found", &R::Found), Field("record", &R::Record, base::kOmitEmpty),
                      Field("checkpoint_required", &R::CheckpointRequired, base::kOmitEmpty),
                      Field("reason_code", &R::ReasonCode, base::kOmitEmpty),
                      Field("min_available_cursor", &R::MinAvailableCursor, base::kOmitEmpty)};
  }
};

// The namespace is dropped when empty, so an enumeration can leave it open. RemoteSubscribeParams
// writes the same key unconditionally, since a subscription is for one named namespace.
struct RemoteEnumerateParams {
  std::string NamespaceID;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteEnumerateParams;
    return std::tuple{Field("namespace_id", &R::NamespaceID, base::kOmitEmpty)};
  }
};

struct RemoteBranchManifest {
  std::string BranchID;
  std::string TipEventID;
  uint64_t EventCount = 0;
  base::Time UpdatedAt;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteBranchManifest;
    return std::tuple{Field("branch_id", &R::BranchID), Field("tip_event_id", &R::TipEventID),
                      Field("event_count", &R::EventCount), Field("updated_at", &R::UpdatedAt)};
  }
};

struct RemoteArtifactManifest {
  std::string ArtifactID;
  // Needed because RemoteNamespaceManifest lists artifacts flat, next to the branches and not
  // inside them. This identifier is the sole link from an artifact back to its entry in Branches.
  std::string BranchID;
  std::string TipEventID;
  base::Time UpdatedAt;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteArtifactManifest;
    return std::tuple{Field("artifact_id", &R::ArtifactID), Field("branch_id", &R::BranchID),
                      Field("tip_event_id", &R::TipEventID), Field("updated_at", &R::UpdatedAt)};
  }
};

// The two lists differ when empty: branches is still written, artifacts is left out. A reader may
// expect the first key but has to treat the second as optional.
struct RemoteNamespaceManifest {
  std::string NamespaceID;
  std::vector<RemoteBranchManifest> Branches;
  std::vector<RemoteArtifactManifest> Artifacts;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteNamespaceManifest;
    return std::tuple{Field("namespace_id", &R::NamespaceID), Field("branches", &R::Branches),
                      Field("artifacts", &R::Artifacts, base::kOmitEmpty)};
  }
};

struct RemoteEnumerateResult {
  std::vector<RemoteNamespaceManifest> Namespaces;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteEnumerateResult;
    return std::tuple{Field("namespaces", &R::Namespaces)};
  }
};

// RemoteUnsubscribeParams is an alias of this record, not a second type. A member added here
// reaches both calls, and overloads or template specialisations cannot tell the two apart.
struct RemoteSubscribeParams {
  std::string NamespaceID;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSubscribeParams;
    return std::tuple{Field("namespace_id", &R::NamespaceID)};
  }
};
using RemoteUnsubscribeParams = RemoteSubscribeParams;

// ---- pushed deliveries (plug-in to daemon) ----

// The params of "remote.inbound_v2": 1 to 100 events. A delivery with any of ProtocolVersion,
// StreamID, StreamEpoch, PredecessorCursor, PredecessorPosition, Position or CursorDigest set is
// a durable delivery (protocol version 1).
struct RemoteInboundDeliveryV2 {
  std::string DeliveryID;
  // Not one of the members that make a delivery durable. A delivery with just an identifier, a
  // cursor and events is not durable, and filling in CursorDigest alone is enough to turn it into
  // one, after which the other durable members matter too.
  std::string Cursor;
  // With 1 to 100 events, the indexes that RemoteInboundEventOutcomeV2 uses run from 0 to 99 at
  // most. The order of this list therefore has to stay fixed until the delivery has been
  // acknowledged.
  std::vector<RemoteEvent> Events;
  std::optional<RemoteStagedFileV1> StagedCheckpoint;
  uint16_t ProtocolVersion = 0;
  std::string StreamID;
  std::string StreamEpoch;
  std::string PredecessorCursor;
  // One less than Position: a delivery at 8 names 7. The first delivery, at position 1, has
  // predecessor 0, so this key is left out of the record, and a missing key must not be taken as a
  // sign of a legacy delivery.
  uint64_t PredecessorPosition = 0;
  uint64_t Position = 0;
  std::string CursorDigest;
  // Sixteen bits are ample for the limit of 100 events. Both batch keys are dropped when empty, so
  // a reader has to handle a delivery without them.
  uint16_t BatchEventCount = 0;
  std::string BatchDigest;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteInboundDeliveryV2;
    return std::tuple{Field("delivery_id", &R::DeliveryID),
                      Field("cursor", &R::Cursor),
                      Field("events", &R::Events),
                      Field("staged_checkpoint", &R::StagedCheckpoint, base::kOmitEmpty),
                      Field("protocol_version", &R::ProtocolVersion, base::kOmitEmpty),
                      Field("stream_id", &R::StreamID, base::kOmitEmpty),
                      Field("stream_epoch", &R::StreamEpoch, base::kOmitEmpty),
                      Field("predecessor_cursor", &R::PredecessorCursor, base::kOmitEmpty),
                      Field("predecessor_position", &R::PredecessorPosition, base::kOmitEmpty),
                      Field("position", &R::Position, base::kOmitEmpty),
                      Field("cursor_digest", &R::CursorDigest, base::kOmitEmpty),
                      Field("batch_event_count", &R::BatchEventCount, base::kOmitEmpty),
                      Field("batch_digest", &R::BatchDigest, base::kOmitEmpty)};
  }
};

// The params of the legacy "remote.inbound".
struct RemoteInboundNotification {
  // Just the events: there is no delivery identifier or cursor, so RemoteInboundAckV2, which
  // answers by DeliveryID, has nothing here to refer to.
  std::vector<RemoteEvent> Events;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteInboundNotification;
    return std::tuple{Field("events", &R::Events)};
  }
};

// Index is the event's place in the delivery's events, from 0.
struct RemoteInboundEventOutcomeV2 {
  // Must stay without an omit option. 0 is the valid index of the first event, and dropping it
  // would leave that event's outcome without a visible index.
  uint32_t Index = 0;
  std::string Disposition;
  std::string ReasonCode;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteInboundEventOutcomeV2;
    return std::tuple{Field("index", &R::Index), Field("disposition", &R::Disposition),
                      Field("reason_code", &R::ReasonCode)};
  }
};

// Proof that one delivery was finalised on this device. The plans and their digests are those of
// replay_batch.h; AuthenticatedSignerIdentity is a signer name, a colon and 64 hex digits.
struct RemoteInboundFinalizeEvidenceV1 {
  uint16_t ProtocolVersion = 0;
  // Holds one of the kFinalizeKind strings and decides how the optional members further down are
  // to be read, such as the canonical identifier and hash against NoopReason.
  std::string FinalizeKind;
  std::string RemoteIdentity;
  std::string DeliveryID;
  std::string StreamID;
  std::string StreamEpoch;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  std::string NamespaceID;
  std::string BranchID;
  std::string Kind;
  std::string ArtifactID;
  // The identifier the event had on the wire, as in RemoteEvent::EventID. CanonicalEventID below
  // is a separate value and is dropped when empty, so the two must not be used in place of each
  // other.
  std::string WireEventID;
  std::string WireEventHash;
  std::string BodyDigest;
  std::string ParentHash;
  std::string CheckpointAlignmentHash;
  std::string EventType;
  // A plain count of nanoseconds since 1970, not the base::Time that RemoteEvent::TS uses. One
  // second is 1,000,000,000, and a signed 64-bit count reaches the year 2262; converting through a
  // coarser unit would lose digits and change the evidence.
  int64_t TimestampUnixNano = 0;
  uint64_t Sequence = 0;
  std::string Origin;
  std::string SourceAgent;
  std::string Lane;
  bool Clear = false;
  std::string CanonicalEventID;
  std::string CanonicalHash;
  // Belongs to the authenticated no-op kind. It is dropped when empty, so evidence of a
  // materialised event has no such key.
  std::string NoopReason;
  std::string AuthenticatedHeaderDigest;
  // The digits have a fixed length, so split from the end: the last 64 characters are the digits,
  // the one before them is the colon and the rest is the name. A one-letter name gives 66
  // characters in all.
  std::string AuthenticatedSignerIdentity;
  uint16_t BatchEventCount = 0;
  std::string BatchDigest;
  std::string BatchResultDigest;
  // The plans are carried as text, not as nested records, each followed by its digest. The text
  // passes through JSON as one string value, so its inner layout is preserved; altering a plan
  // means renewing the digest next to it.
  std::string BatchMaterializationPlan;
  std::string BatchMaterializationDigest;
  std::string CheckpointCoveragePlan;
  std::string CheckpointCoverageDigest;

  // Delivery, stream, cursor, position and the event's basic identity are written unconditionally,
  // so any evidence names what it is about. Namespace, branch, canonical, authentication, batch
  // and coverage keys are dropped when empty, and their absence has to be accepted.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteInboundFinalizeEvidenceV1;
    return std::tuple{
        Field("protocol_version", &R::ProtocolVersion),
        Field("finalize_kind", &R::FinalizeKind),
        Field("remote_identity", &R::RemoteIdentity),
        Field("delivery_id", &R::DeliveryID),
        Field("stream_id", &R::StreamID),
        Field("stream_epoch", &R::StreamEpoch),
        Field("cursor", &R::Cursor),
        Field("cursor_digest", &R::CursorDigest),
        Field("position", &R::Position),
        Field("namespace_id", &R::NamespaceID, base::kOmitEmpty),
        Field("branch_id", &R::BranchID, base::kOmitEmpty),
        Field("kind", &R::Kind),
        Field("artifact_id", &R::ArtifactID),
        Field("wire_event_id", &R::WireEventID),
        Field("wire_event_hash", &R::WireEventHash, base::kOmitEmpty),
        Field("body_digest", &R::BodyDigest),
        Field("parent_hash", &R::ParentHash, base::kOmitEmpty),
        Field("checkpoint_alignment_hash", &R::CheckpointAlignmentHash, base::kOmitEmpty),
        Field("event_type", &R::EventType),
        Field("timestamp_unix_nano", &R::TimestampUnixNano),
        Field("sequence", &R::Sequence),
        Field("origin", &R::Origin),
        Field("source_agent", &R::SourceAgent, base::kOmitEmpty),
        Field("lane", &R::Lane, base::kOmitEmpty),
        Field("clear", &R::Clear, base::kOmitEmpty),
        Field("canonical_event_id", &R::CanonicalEventID, base::kOmitEmpty),
        Field("canonical_hash", &R::CanonicalHash, base::kOmitEmpty),
        Field("noop_reason", &R::NoopReason, base::kOmitEmpty),
        Field("authenticated_header_digest", &R::AuthenticatedHeaderDigest, base::kOmitEmpty),
        Field("authenticated_signer_identity", &R::AuthenticatedSignerIdentity, base::kOmitEmpty),
        Field("batch_event_count", &R::BatchEventCount, base::kOmitEmpty),
        Field("batch_digest", &R::BatchDigest, base::kOmitEmpty),
        Field("batch_result_digest", &R::BatchResultDigest, base::kOmitEmpty),
        Field("batch_materialization_plan", &R::BatchMaterializationPlan, base::kOmitEmpty),
        Field("batch_materialization_digest", &R::BatchMaterializationDigest, base::kOmitEmpty),
        Field("checkpoint_coverage_plan", &R::CheckpointCoveragePlan, base::kOmitEmpty),
        Field("checkpoint_coverage_digest", &R::CheckpointCoverageDigest, base::kOmitEmpty)};
  }
};

// The answer to one RemoteInboundDeliveryV2, tied to it by DeliveryID. Outcomes refer to events by
// index, so they make sense solely against the list of that same delivery.
struct RemoteInboundAckV2 {
  std::string DeliveryID;
  std::vector<RemoteInboundEventOutcomeV2> Outcomes;
  std::string NextCursor;
  std::string NextCursorDigest;
  uint64_t NextPosition = 0;
  // Lets the proof of finalisation travel with the acknowledgement. The same record can also be
  // sent by its own call, in negotiation or with a resume cursor, so evidence left over after a
  // lost connection still has a way to be delivered.
  std::optional<RemoteInboundFinalizeEvidenceV1> FinalizeEvidence;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteInboundAckV2;
    return std::tuple{Field("delivery_id", &R::DeliveryID),
                      Field("outcomes", &R::Outcomes),
                      Field("next_cursor", &R::NextCursor, base::kOmitEmpty),
                      Field("next_cursor_digest", &R::NextCursorDigest, base::kOmitEmpty),
                      Field("next_position", &R::NextPosition, base::kOmitEmpty),
                      Field("finalize_evidence", &R::FinalizeEvidence, base::kOmitEmpty)};
  }
};

// Wraps the evidence under its own key, so further params can be added beside it without touching
// the evidence record that other messages share.
struct RemoteInboundFinalizeV1Params {
  RemoteInboundFinalizeEvidenceV1 Evidence;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteInboundFinalizeV1Params;
    return std::tuple{Field("evidence", &R::Evidence)};
  }
};

struct RemoteInboundFinalizeV1Result {
  bool Accepted = false;
  bool Materialized = false;
  bool NoopFinalized = false;
  // A separate flag so that evidence sent twice can be answered as already settled and need not
  // look like a failure. Like the two flags before it, it is dropped when false; accepted is the
  // one flag that is written either way.
  bool AlreadyFinalized = false;
  std::string ReasonCode;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteInboundFinalizeV1Result;
    return std::tuple{Field("accepted", &R::Accepted),
                      Field("materialized", &R::Materialized, base::kOmitEmpty),
                      Field("noop_finalized", &R::NoopFinalized, base::kOmitEmpty),
                      Field("already_finalized", &R::AlreadyFinalized, base::kOmitEmpty),
                      Field("reason_code", &R::ReasonCode, base::kOmitEmpty)};
  }
};

// ---- checkpoints and acknowledgement ----

struct RemoteAckV2Params {
  // Acknowledges a place on a stream, whereas RemoteInboundAckV2 answers a single delivery event
  // by event. The stream and the cursor are written unconditionally; the digest, position and
  // checkpoint members are dropped when empty.
  std::string StreamID;
  std::string StreamEpoch;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  std::string CheckpointID;
  std::string CheckpointCoverageCursor;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteAckV2Params;
    return std::tuple{
        Field("stream_id", &R::StreamID),
        Field("stream_epoch", &R::StreamEpoch),
        Field("cursor", &R::Cursor),
        Field("cursor_digest", &R::CursorDigest, base::kOmitEmpty),
        Field("position", &R::Position, base::kOmitEmpty),
        Field("checkpoint_id", &R::CheckpointID, base::kOmitEmpty),
        Field("checkpoint_coverage_cursor", &R::CheckpointCoverageCursor, base::kOmitEmpty)};
  }
};

struct RemoteAckV2Result {
  bool Accepted = false;
  // Reports the cursor the other side has recorded, so the caller can compare it with the one it
  // sent and need not infer it from Accepted alone.
  std::string AcknowledgedCursor;
  uint64_t AcknowledgedPosition = 0;
  bool Duplicate = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteAckV2Result;
    return std::tuple{Field("accepted", &R::Accepted),
                      Field("acknowledged_cursor", &R::AcknowledgedCursor, base::kOmitEmpty),
                      Field("acknowledged_position", &R::AcknowledgedPosition, base::kOmitEmpty),
                      Field("duplicate", &R::Duplicate, base::kOmitEmpty)};
  }
};

// Names the artifact whose checkpoint is wanted, the caller's place on the stream and the security
// state it holds. Most of this is dropped when empty; the stream, namespace, artifact, kind,
// reason and the two Bytes32 values are written unconditionally.
struct RemoteRequestCheckpointV1Params {
  std::string RequestID;
  std::string StreamID;
  std::string StreamEpoch;
  std::string NamespaceID;
  std::string BranchID;
  std::string ArtifactID;
  std::string Kind;
  // Dropped when empty, so a request need not stem from a missing parent. Reason has no omit
  // option and is the key to read for the cause.
  std::string MissingParentHash;
  std::string Reason;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  uint64_t MinimumCoverage = 0;
  std::string CheckpointGeneration;
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 SecurityBarrierID{};
  uint64_t SecurityGeneration = 0;
  std::string KeyMode;
  uint64_t KeyVersion = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteRequestCheckpointV1Params;
    return std::tuple{Field("request_id", &R::RequestID, base::kOmitEmpty),
                      Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("namespace_id", &R::NamespaceID),
                      Field("branch_id", &R::BranchID, base::kOmitEmpty),
                      Field("artifact_id", &R::ArtifactID),
                      Field("kind", &R::Kind),
                      Field("missing_parent_hash", &R::MissingParentHash, base::kOmitEmpty),
                      Field("reason", &R::Reason),
                      Field("cursor", &R::Cursor, base::kOmitEmpty),
                      Field("cursor_digest", &R::CursorDigest, base::kOmitEmpty),
                      Field("position", &R::Position, base::kOmitEmpty),
                      Field("minimum_coverage", &R::MinimumCoverage, base::kOmitEmpty),
                      Field("checkpoint_generation", &R::CheckpointGeneration, base::kOmitEmpty),
                      Field("access_generation", &R::AccessGeneration, base::kOmitEmpty),
                      Field("access_set_hash", &R::AccessSetHash),
                      Field("security_barrier_id", &R::SecurityBarrierID),
                      Field("security_generation", &R::SecurityGeneration, base::kOmitEmpty),
                      Field("key_mode", &R::KeyMode, base::kOmitEmpty),
                      Field("key_version", &R::KeyVersion, base::kOmitEmpty)};
  }
};

struct RemoteRequestCheckpointV1Result {
  bool Requested = false;
  std::string RequestID;
  bool Duplicate = false;
  // Requested, Duplicate and Pending are independent flags, so an answer can say both that the
  // request repeats an earlier one and that it is still open. A missing duplicate or pending key
  // stands for false.
  bool Pending = false;
  // Lets the answer bring the checkpoint along at once, complete with its place on the stream.
  // When it is absent, the caller has to go on waiting or ask again under the RequestID.
  std::optional<RemoteRecoveryEventV1> Checkpoint;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteRequestCheckpointV1Result;
    return std::tuple{Field("requested", &R::Requested),
                      Field("request_id", &R::RequestID, base::kOmitEmpty),
                      Field("duplicate", &R::Duplicate, base::kOmitEmpty),
                      Field("pending", &R::Pending, base::kOmitEmpty),
                      Field("checkpoint", &R::Checkpoint, base::kOmitEmpty)};
  }
};

struct RemoteCheckpointNeededV1Notification {
  std::string RequestID;
  std::string RequestingDeviceID;
  std::string StreamID;
  std::string StreamEpoch;
  std::string NamespaceID;
  std::string BranchID;
  std::string ArtifactID;
  std::string Kind;
  std::string MissingParentHash;
  std::string MinAvailableCursor;
  std::string Reason;
  uint64_t CheckpointCoverage = 0;
  std::string CheckpointAlignmentHash;
  std::string CheckpointGeneration;
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 SecurityBarrierID{};
  uint64_t SecurityGeneration = 0;
  std::string KeyMode;
  uint64_t KeyVersion = 0;

  // Stricter than the request: the generation, coverage, alignment, access and key mode keys are
  // written even when empty or 0. Only the requesting device, branch, missing parent, oldest
  // cursor and key version may be left out.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteCheckpointNeededV1Notification;
    return std::tuple{Field("request_id", &R::RequestID),
                      Field("requesting_device_id", &R::RequestingDeviceID, base::kOmitEmpty),
                      Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("namespace_id", &R::NamespaceID),
                      Field("branch_id", &R::BranchID, base::kOmitEmpty),
                      Field("artifact_id", &R::ArtifactID),
                      Field("kind", &R::Kind),
                      Field("missing_parent_hash", &R::MissingParentHash, base::kOmitEmpty),
                      Field("min_available_cursor", &R::MinAvailableCursor, base::kOmitEmpty),
                      Field("reason", &R::Reason),
                      Field("checkpoint_coverage", &R::CheckpointCoverage),
                      Field("checkpoint_alignment_hash", &R::CheckpointAlignmentHash),
                      Field("checkpoint_generation", &R::CheckpointGeneration),
                      Field("access_generation", &R::AccessGeneration),
                      Field("access_set_hash", &R::AccessSetHash),
                      Field("security_barrier_id", &R::SecurityBarrierID),
                      Field("security_generation", &R::SecurityGeneration),
                      Field("key_mode", &R::KeyMode),
                      Field("key_version", &R::KeyVersion, base::kOmitEmpty)};
  }
};

// ---- negotiation, resume and status ----

struct RemoteNegotiateSyncV1Params {
  // The two ends of the protocol range on offer, answered by the single number in
  // SelectedProtocol. Equal ends offer one version: 1 and 1 leaves nothing but 1 to select.
  uint16_t ProtocolMin = 0;
  uint16_t ProtocolMax = 0;
  std::vector<std::string> DaemonCapabilities;
  std::string RequestedMaximumMode;
  // Optional, so evidence from before the connection was made can be handed over during
  // negotiation, ahead of any further delivery. The result has a member of the same type for the
  // opposite direction.
  std::optional<RemoteInboundFinalizeEvidenceV1> PendingFinalizeEvidence;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteNegotiateSyncV1Params;
    return std::tuple{
        Field("protocol_min", &R::ProtocolMin), Field("protocol_max", &R::ProtocolMax),
        Field("daemon_capabilities", &R::DaemonCapabilities, base::kOmitEmpty),
        Field("requested_maximum_mode", &R::RequestedMaximumMode, base::kOmitEmpty),
        Field("pending_finalize_evidence", &R::PendingFinalizeEvidence, base::kOmitEmpty)};
  }
};

struct RemoteStreamDescriptorV1 {
  std::string NamespaceID;
  std::string StreamID;
  std::string StreamEpoch;
  // The three size limits are written here even at 0, while the limits of the same names in
  // RemoteNegotiateSyncV1Result are dropped at 0. Code that reads both has to handle a missing key
  // in one and an explicit 0 in the other.
  uint64_t MaxEventBytes = 0;
  uint32_t MaxPageEvents = 0;
  uint64_t MaxPageBytes = 0;
  std::string MinAvailableCursor;
  std::string TipCursor;
  uint64_t TipPosition = 0;
  // Counted in seconds, not as a base::Duration, so seven days are 604,800. At 0 the key is
  // dropped, which leaves the retention period unstated.
  uint64_t RetentionSeconds = 0;
  bool CheckpointReady = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteStreamDescriptorV1;
    return std::tuple{Field("namespace_id", &R::NamespaceID),
                      Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("max_event_bytes", &R::MaxEventBytes),
                      Field("max_page_events", &R::MaxPageEvents),
                      Field("max_page_bytes", &R::MaxPageBytes),
                      Field("min_available_cursor", &R::MinAvailableCursor, base::kOmitEmpty),
                      Field("tip_cursor", &R::TipCursor, base::kOmitEmpty),
                      Field("tip_position", &R::TipPosition, base::kOmitEmpty),
                      Field("retention_seconds", &R::RetentionSeconds, base::kOmitEmpty),
                      Field("checkpoint_ready", &R::CheckpointReady)};
  }
};

struct RemoteNegotiateSyncV1Result {
  uint16_t SelectedProtocol = 0;
  std::string Mode;
  std::vector<std::string> ServerCapabilities;
  // These three flags are written even when false, so that the reader can see which condition was
  // not met when the mode is lower than the one requested.
  bool AllActiveDevicesCapable = false;
  bool CheckpointReady = false;
  bool FeatureGateEnabled = false;
  // The result can describe one stream here or several in Streams. All these keys are dropped when
  // empty, so check which form was filled in before using either.
  std::string StreamID;
  std::string StreamEpoch;
  std::vector<RemoteStreamDescriptorV1> Streams;
  uint64_t MaxEventBytes = 0;
  uint32_t MaxPageEvents = 0;
  uint64_t MaxPageBytes = 0;
  std::string MinAvailableCursor;
  uint64_t RetentionSeconds = 0;
  std::string Reason;
  std::optional<RemoteInboundFinalizeEvidenceV1> PendingFinalizeEvidence;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteNegotiateSyncV1Result;
    return std::tuple{
        Field("selected_protocol", &R::SelectedProtocol),
        Field("mode", &R::Mode),
        Field("server_capabilities", &R::ServerCapabilities, base::kOmitEmpty),
        Field("all_active_devices_capable", &R::AllActiveDevicesCapable),
        Field("checkpoint_ready", &R::CheckpointReady),
        Field("feature_gate_enabled", &R::FeatureGateEnabled),
        Field("stream_id", &R::StreamID, base::kOmitEmpty),
        Field("stream_epoch", &R::StreamEpoch, base::kOmitEmpty),
        Field("streams", &R::Streams, base::kOmitEmpty),
        Field("max_event_bytes", &R::MaxEventBytes, base::kOmitEmpty),
        Field("max_page_events", &R::MaxPageEvents, base::kOmitEmpty),
        Field("max_page_bytes", &R::MaxPageBytes, base::kOmitEmpty),
        Field("min_available_cursor", &R::MinAvailableCursor, base::kOmitEmpty),
        Field("retention_seconds", &R::RetentionSeconds, base::kOmitEmpty),
        Field("reason", &R::Reason, base::kOmitEmpty),
        Field("pending_finalize_evidence", &R::PendingFinalizeEvidence, base::kOmitEmpty)};
  }
};

// A stream's durable cursor as resume reports it: the fields that resume params and results share
// after their first.
struct RemoteStreamCursorV1 {
  std::string StreamID;
  std::string StreamEpoch;
  // Tells an absent cursor apart from a forgotten one, since the cursor, its digest and the
  // position all vanish when empty. A stream without a cursor reads as its identifier, its epoch
  // and "cursor_present": false.
  bool CursorPresent = false;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  std::optional<RemoteInboundFinalizeEvidenceV1> PendingFinalizeEvidence;

  // Also reused by the two derived records below. The entries point at members of this type, and
  // such pointers work on a derived object too; a key added here shows up in resume params and
  // results alike.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteStreamCursorV1;
    return std::tuple{
        Field("stream_id", &R::StreamID),
        Field("stream_epoch", &R::StreamEpoch),
        Field("cursor_present", &R::CursorPresent),
        Field("cursor", &R::Cursor, base::kOmitEmpty),
        Field("cursor_digest", &R::CursorDigest, base::kOmitEmpty),
        Field("position", &R::Position, base::kOmitEmpty),
        Field("pending_finalize_evidence", &R::PendingFinalizeEvidence, base::kOmitEmpty)};
  }
};

// The base is the first element in brace initialisation, so its values come before Authoritative,
// although "authoritative" comes first in the JSON field list.
struct RemoteResumeCursorV1Params : RemoteStreamCursorV1 {
  bool Authoritative = false;

  // Hides the inherited Fields(). Without it the base version would be found instead, the code
  // would still compile, and the authoritative key would be missing from the record.
  static constexpr auto Fields() {
    // tuple_cat joins whole tuples, so the single new field is wrapped in a tuple of its own.
    // Putting it first fixes the key order: authoritative, then the shared stream keys.
    return std::tuple_cat(
        std::tuple{base::Field("authoritative", &RemoteResumeCursorV1Params::Authoritative)},
        RemoteStreamCursorV1::Fields());
  }
};

struct RemoteResumeCursorV1Result : RemoteStreamCursorV1 {
  bool Accepted = false;

  // Needed for the same reason as in the params: the inherited list knows nothing of Accepted.
  // Extending the shared part belongs in RemoteStreamCursorV1, and extending just the answer
  // belongs here.
  static constexpr auto Fields() {
    return std::tuple_cat(
        std::tuple{base::Field("accepted", &RemoteResumeCursorV1Result::Accepted)},
        RemoteStreamCursorV1::Fields());
  }
};

struct RemoteResumeCursorsV1Params {
  std::vector<RemoteResumeCursorV1Params> Cursors;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteResumeCursorsV1Params;
    return std::tuple{Field("cursors", &R::Cursors)};
  }
};

struct RemoteResumeCursorsV1Result {
  // The verdict on the call as a whole. Each entry in Cursors has its own Accepted, so look at
  // both before treating a particular stream as resumed.
  bool Accepted = false;
  std::vector<RemoteResumeCursorV1Result> Cursors;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteResumeCursorsV1Result;
    return std::tuple{Field("accepted", &R::Accepted), Field("cursors", &R::Cursors)};
  }
};

struct NamespaceStatus {
  bool Subscribed = false;
  base::Time LastInbound;
  base::Time LastOutbound;
  uint64_t PendingOutbound = 0;
  uint64_t UnresolvedConflicts = 0;

  // The times use kOmitZero where the counter uses kOmitEmpty, so a namespace that has seen no
  // traffic has no time keys. pending_outbound has no option and shows an explicit 0.
  static constexpr auto Fields() {
    using base::Field;
    using R = NamespaceStatus;
    return std::tuple{Field("subscribed", &R::Subscribed),
                      Field("last_inbound", &R::LastInbound, base::kOmitZero),
                      Field("last_outbound", &R::LastOutbound, base::kOmitZero),
                      Field("pending_outbound", &R::PendingOutbound),
                      Field("unresolved_conflicts", &R::UnresolvedConflicts, base::kOmitEmpty)};
  }
};

struct RemoteSyncStreamEvidenceV1 {
  std::string StreamID;
  std::string StreamEpoch;
  std::string ServerMode;
  uint64_t ServerTipPosition = 0;
  std::string ServerTipCursorDigest;
  uint64_t ServerDevicePosition = 0;
  // Sent as its own number and not meant to be worked out from the positions: positions advance by
  // one per delivery, and a delivery may hold many events.
  uint64_t ServerLagEvents = 0;
  // The local position is written even when it is 0, so this flag, not the number, says whether a
  // cursor exists. The digest key is dropped when there is none.
  bool LocalCursorPresent = false;
  uint64_t LocalCursorPosition = 0;
  std::string LocalCursorDigest;
  bool CursorAndHeadConverged = false;
  bool BootstrapPending = false;
  uint64_t CheckpointPolicies = 0;
  uint64_t CheckpointAnchors = 0;
  uint64_t CheckpointRequired = 0;
  // A count here, although RemoteStreamDescriptorV1 and RemoteNegotiateSyncV1Result use the same
  // name and JSON key for a flag. Code that handles these records generically must not assume one
  // type for checkpoint_ready.
  uint64_t CheckpointReady = 0;
  bool CheckpointReadinessComplete = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSyncStreamEvidenceV1;
    return std::tuple{
        Field("stream_id", &R::StreamID),
        Field("stream_epoch", &R::StreamEpoch),
        Field("server_mode", &R::ServerMode),
        Field("server_tip_position", &R::ServerTipPosition),
        Field("server_tip_cursor_digest", &R::ServerTipCursorDigest, base::kOmitEmpty),
        Field("server_device_position", &R::ServerDevicePosition),
        Field("server_lag_events", &R::ServerLagEvents),
        Field("local_cursor_present", &R::LocalCursorPresent),
        Field("local_cursor_position", &R::LocalCursorPosition),
        Field("local_cursor_digest", &R::LocalCursorDigest, base::kOmitEmpty),
        Field("cursor_and_head_converged", &R::CursorAndHeadConverged),
        Field("bootstrap_pending", &R::BootstrapPending),
        Field("checkpoint_policies", &R::CheckpointPolicies),
        Field("checkpoint_anchors", &R::CheckpointAnchors),
        Field("checkpoint_required", &R::CheckpointRequired),
        Field("checkpoint_ready", &R::CheckpointReady),
        Field("checkpoint_readiness_complete", &R::CheckpointReadinessComplete)};
  }
};

struct RemoteOutboundEvidenceV1 {
  uint64_t DeltaCommitted = 0;
  uint64_t RetainedSuppressed = 0;
  uint64_t CheckpointCommitted = 0;
  uint64_t RetainedLegacyFallbacks = 0;
  base::Time UpdatedAt;

  // Every key may be left out, so a record with nothing counted and no update time is an empty
  // JSON object. A missing counter has to be read as 0.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteOutboundEvidenceV1;
    return std::tuple{
        Field("delta_committed", &R::DeltaCommitted, base::kOmitEmpty),
        Field("retained_suppressed", &R::RetainedSuppressed, base::kOmitEmpty),
        Field("checkpoint_committed", &R::CheckpointCommitted, base::kOmitEmpty),
        Field("retained_legacy_fallbacks", &R::RetainedLegacyFallbacks, base::kOmitEmpty),
        Field("updated_at", &R::UpdatedAt, base::kOmitZero)};
  }
};

struct RemoteSyncEvidenceV1 {
  uint16_t SchemaVersion = 0;
  std::string SelectedMode;
  bool Complete = false;
  base::Time CollectedAt;
  std::vector<RemoteSyncStreamEvidenceV1> Streams;
  // Held by value and listed without an omit option, so the outbound key is present even when
  // nothing has been counted. Streams, by contrast, disappears when the list is empty.
  RemoteOutboundEvidenceV1 Outbound;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSyncEvidenceV1;
    return std::tuple{Field("schema_version", &R::SchemaVersion),
                      Field("selected_mode", &R::SelectedMode),
                      Field("complete", &R::Complete),
                      Field("collected_at", &R::CollectedAt),
                      Field("streams", &R::Streams, base::kOmitEmpty),
                      Field("outbound", &R::Outbound)};
  }
};

struct RemoteStatusResult {
  std::string ConnState;
  base::Time LastConnAttempt;
  base::Time LastSuccessfulSync;
  uint64_t PendingOutbound = 0;
  uint64_t BytesUp = 0;
  uint64_t BytesDown = 0;
  // An ordered map, so each namespace appears once and iteration runs in the byte order of the
  // names, whatever the order of insertion.
  std::map<std::string, NamespaceStatus> PerNamespace;
  std::string HumanStatus;
  // Optional, so a status can be given without evidence. A present but unfinished collection is a
  // different case, which RemoteSyncEvidenceV1::Complete marks.
  std::optional<RemoteSyncEvidenceV1> SyncEvidence;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteStatusResult;
    return std::tuple{Field("conn_state", &R::ConnState),
                      Field("last_conn_attempt", &R::LastConnAttempt, base::kOmitZero),
                      Field("last_successful_sync", &R::LastSuccessfulSync, base::kOmitZero),
                      Field("pending_outbound", &R::PendingOutbound),
                      Field("bytes_up", &R::BytesUp),
                      Field("bytes_down", &R::BytesDown),
                      Field("per_namespace", &R::PerNamespace, base::kOmitEmpty),
                      Field("human_status", &R::HumanStatus, base::kOmitEmpty),
                      Field("sync_evidence", &R::SyncEvidence, base::kOmitEmpty)};
  }
};

// Whether version-3 envelopes are enabled, and the relay's account of where that answer comes
// from.
struct RemoteEnvelopeCapsResult {
  // Written even when false, so a reader can tell a plain no from an answer in which the key is
  // missing.
  bool V3Enabled = false;
  std::string Source;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteEnvelopeCapsResult;
    return std::tuple{Field("v3_enabled", &R::V3Enabled), Field("source", &R::Source)};
  }
};

struct RemoteConnStateNotification {
  std::string ConnState;
  // Written unconditionally, unlike the times in RemoteStatusResult, because a change of state has
  // a moment at which it began.
  base::Time Since;
  std::string HumanStatus;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteConnStateNotification;
    return std::tuple{Field("conn_state", &R::ConnState), Field("since", &R::Since),
                      Field("human_status", &R::HumanStatus, base::kOmitEmpty)};
  }
};

// Carries a reason but no manifests, so a receiver that wants the current content has to make an
// enumeration call of its own.
struct RemoteEnumerateHintNotification {
  std::string Reason;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteEnumerateHintNotification;
    return std::tuple{Field("reason", &R::Reason)};
  }
};

// The relay's sync rules, in the sync-rules record form.
struct RemoteRulesUpdateNotification {
  std::string ChangeID;
  // The form of each rule is defined with syncrules::Rule, so a change to that type's fields also
  // changes this message. The key is written even for an empty list, which keeps no rules distinct
  // from a missing key.
  std::vector<syncrules::Rule> Rules;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteRulesUpdateNotification;
    return std::tuple{Field("change_id", &R::ChangeID), Field("rules", &R::Rules)};
  }
};

}  // namespace torvelin::plugin::proto
