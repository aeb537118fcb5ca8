#pragma once
// The digests and compact plans that the daemon and the remote plug-in must compute byte for
// byte alike: the digest of a replayed batch of events in one durable delivery, the plan of how
// such a batch was materialised, the plan of which delivery events a checkpoint covered, and the
// digest binding a staged checkpoint file to its event. Pure functions.
//
// Preimages and plans are compact JSON written by the field-table codec (the encodings of
// message.h). Hex digests are 64 lower-case digits and are compared exactly; plans travel as
// unpadded URL-safe base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::plugin::proto {

// Every refusal of the batch digest and the plan codecs; no cause is attached. (A failure of the
// JSON writer itself is returned as it is.)
extern const base::Error ErrInvalidReplayBatch;  // "plugin/proto: invalid replay batch"

// One materialised event of a replayed batch.
struct RemoteBatchMaterializationEntryV1 {
  std::string Kind;
  std::string ArtifactID;
  std::string CanonicalEventID;
  std::string CanonicalHash;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteBatchMaterializationEntryV1;
    return std::tuple{Field("kind", &R::Kind), Field("artifact_id", &R::ArtifactID),
                      Field("canonical_event_id", &R::CanonicalEventID),
                      Field("canonical_hash", &R::CanonicalHash)};
  }
  friend bool operator==(const RemoteBatchMaterializationEntryV1&,
                         const RemoteBatchMaterializationEntryV1&) = default;
};

// One delivery event that a checkpoint covered. Index is its place in the delivery (0 to 15).
struct RemoteCheckpointCoverageEntryV1 {
  uint32_t Index = 0;
  uint64_t BlockedPosition = 0;
  std::string RequestID;
  std::string MissingParentHash;
  std::string ArtifactID;
  std::string BranchID;
  std::string Kind;
  std::string CheckpointEventID;
  std::string CheckpointEventHash;
  std::string CheckpointBodyDigest;
  std::string CheckpointAlignmentHash;
  std::string CheckpointGeneration;
  uint64_t CheckpointPosition = 0;
  std::string CheckpointCursor;
  std::string CheckpointCursorDigest;
  uint64_t CheckpointCoverage = 0;
  std::string CheckpointCoverageCursor;
  std::string CheckpointCoverageDigest;  // of the coverage cursor
  uint64_t AccessGeneration = 0;
  std::string AccessSetHash;
  uint64_t SecurityGeneration = 0;
  std::string SecurityBarrier;
  std::string KeyMode;
  uint64_t KeyVersion = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteCheckpointCoverageEntryV1;
    return std::tuple{Field("index", &R::Index),
                      Field("blocked_position", &R::BlockedPosition),
                      Field("request_id", &R::RequestID),
                      Field("missing_parent_hash", &R::MissingParentHash),
                      Field("artifact_id", &R::ArtifactID),
                      Field("branch_id", &R::BranchID),
                      Field("kind", &R::Kind),
                      Field("checkpoint_event_id", &R::CheckpointEventID),
                      Field("checkpoint_event_hash", &R::CheckpointEventHash),
                      Field("checkpoint_body_digest", &R::CheckpointBodyDigest),
                      Field("checkpoint_alignment_hash", &R::CheckpointAlignmentHash),
                      Field("checkpoint_generation", &R::CheckpointGeneration),
                      Field("checkpoint_position", &R::CheckpointPosition),
                      Field("checkpoint_cursor", &R::CheckpointCursor),
                      Field("checkpoint_cursor_digest", &R::CheckpointCursorDigest),
                      Field("checkpoint_coverage", &R::CheckpointCoverage),
                      Field("checkpoint_coverage_cursor", &R::CheckpointCoverageCursor),
                      Field("checkpoint_coverage_cursor_digest", &R::CheckpointCoverageDigest),
                      Field("access_generation", &R::AccessGeneration),
                      Field("access_set_hash", &R::AccessSetHash),
                      Field("security_generation", &R::SecurityGeneration),
                      Field("security_barrier", &R::SecurityBarrier),
                      Field("key_mode", &R::KeyMode),
                      Field("key_version", &R::KeyVersion)};
  }
  friend bool operator==(const RemoteCheckpointCoverageEntryV1&,
                         const RemoteCheckpointCoverageEntryV1&) = default;
};

// A materialisation plan's list; nullopt is an absent list (written null), distinct from [].
using RemoteBatchMaterializationPlan =
    std::optional<std::vector<RemoteBatchMaterializationEntryV1>>;

// A plan as it travels, and its hex digest.
struct EncodedPlan {
  std::string Plan;
  std::string Digest;
};

// The hex SHA-256 of "torvelin/redaction-safe-replay-batch/v1", NUL and the batch's JSON binding
// (the delivery's stream place and every event, in order, without its staged payload). Refused
// unless the delivery is protocol version 1 with 2 to 16 events, no staged checkpoint and a
// batch event count equal to the number of events, and unless every event time lies within
// int64 nanoseconds of 1970 (1677-09-21 to 2262-04-11).
base::Result<std::string> RemoteReplayBatchDigest(const RemoteInboundDeliveryV2& delivery);

// The plan is the list's JSON (at most 65,536 bytes; an absent list is null), its digest the hex
// SHA-256 of that JSON alone.
base::Result<EncodedPlan> EncodeRemoteBatchMaterializationPlan(
    const RemoteBatchMaterializationPlan& entries);
// The list back from a plan whose digest matches exactly, of at most 16 entries, with only the
// entry's keys and written exactly as EncodeRemoteBatchMaterializationPlan writes it (no other
// key order, case, white space, escapes, duplicates or trailing content).
base::Result<RemoteBatchMaterializationPlan> DecodeRemoteBatchMaterializationPlan(
    std::string_view plan, std::string_view digest);

// 1 to 16 entries with strictly increasing indexes of at most 15. The digest is the hex SHA-256 of
// "torvelin/checkpoint-covered-finalize/v1", NUL and the JSON.
base::Result<EncodedPlan> EncodeRemoteCheckpointCoveragePlan(
    const std::vector<RemoteCheckpointCoverageEntryV1>& entries);
// The list back, under the same rules as encoding and the exactness rules of the materialisation
// plan.
base::Result<std::vector<RemoteCheckpointCoverageEntryV1>> DecodeRemoteCheckpointCoveragePlan(
    std::string_view plan, std::string_view digest);

// The hex SHA-256 binding a staged checkpoint file to its event: the staged file's identity and
// every event field except its bytes and staged payload, as length-prefixed texts and 8-byte
// big-endian integers under the domain "torvelin/remote-staged-checkpoint/v1".
std::string RemoteStagedBindingDigest(const RemoteEvent& event, const RemoteStagedFileV1& staged);

}  // namespace torvelin::plugin::proto
