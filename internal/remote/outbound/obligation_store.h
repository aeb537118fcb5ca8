#pragma once
// Checkpoint obligations: the durable promise that this device will publish a full checkpoint of
// an artifact branch (or of a whole scope), with that checkpoint's progress through preparation,
// the relay's commit receipt and verification, so that a restart resumes where it stopped. One
// checksummed JSON file per (scope, artifact, branch) (durable_record.h), named by SHA-256 over
// "v1", 0, scope, 0, artifact, 0, branch. The store refuses any record that is not internally
// consistent and decides how a new obligation merges with the stored one of its key.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::remote::outbound {

inline constexpr size_t kMaxObligationBytes = 32768;
inline constexpr std::string_view kObligationTag = "torvelin/remote-checkpoint-obligation/v1";

inline constexpr std::string_view kCheckpointPrepared = "prepared";
inline constexpr std::string_view kCheckpointCommitted = "committed";
inline constexpr std::string_view kCheckpointVerified = "verified";
inline constexpr std::string_view kReasonMissingParent = "missing-parent";

// "remote checkpoint obligation: " and then:
extern const base::Error ErrObligationInvalidRoot;        // "invalid root"
extern const base::Error ErrObligationUnavailable;        // "store unavailable"
extern const base::Error ErrObligationInvalidRecord;      // "invalid record"
extern const base::Error ErrObligationInvalidGeneration;  // "invalid generation"
extern const base::Error ErrObligationInvalidRequest;     // "invalid request authority"
extern const base::Error ErrObligationInvalidPrepared;    // "invalid prepared checkpoint"
extern const base::Error ErrObligationPreparedReceipt;    // "prepared checkpoint has receipt"
extern const base::Error ErrObligationInvalidCommitted;   // "invalid committed checkpoint"
extern const base::Error ErrObligationTooLarge;           // "record too large"
extern const base::Error ErrObligationChecksumMismatch;   // "checksum mismatch"
extern const base::Error ErrObligationInvalidRemoval;     // "invalid removal"
extern const base::Error ErrObligationUnsafeEntry;        // "unsafe entry"
extern const base::Error ErrObligationBindingMismatch;    // "filename binding mismatch"
extern const base::Error ErrObligationRequestConflict;    // "request authority conflict"

struct RemoteCheckpointObligationV1 {
  uint64_t SchemaVersion = 0;
  std::string ScopeID;
  std::string ArtifactID;
  std::string BranchID;
  std::string Kind;
  std::string HeadEventID;
  std::string HeadEventHash;
  uint64_t AccessGeneration = 0;
  std::string AccessSetHash;
  uint64_t SecurityGeneration = 0;
  std::string SecurityBarrier;
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  std::string Reason;
  base::Time UpdatedAt;
  std::string RequestID;
  std::string RequestingDeviceID;
  std::string RequestStreamID;
  std::string RequestStreamEpoch;
  uint64_t RequestCoverage = 0;
  std::string RequestAlignmentHash;
  std::string RequestCheckpointGeneration;
  std::string MissingParentHash;
  uint64_t MarkerGeneration = 0;
  std::string CheckpointState;
  std::string CheckpointEventID;
  std::string CheckpointHeadEventID;
  std::string CheckpointHeadHash;
  std::string CheckpointBodyDigest;
  uint64_t CheckpointCoverage = 0;
  uint64_t CheckpointSourceSequence = 0;
  std::string CheckpointGeneration;
  base::Time CheckpointPreparedAt;
  std::string CheckpointCommitCursor;
  uint64_t CheckpointPosition = 0;
  std::string CheckpointStreamID;
  std::string CheckpointStreamEpoch;
  std::string CheckpointIdentityHash;
  std::string CheckpointMetadataHash;
  base::Time CheckpointCommittedAt;
  std::string Checksum;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using base::kOmitZero;
    using R = RemoteCheckpointObligationV1;
    return std::tuple{
        Field("schema_version", &R::SchemaVersion),
        Field("scope_id", &R::ScopeID),
        Field("artifact_id", &R::ArtifactID, kOmitEmpty),
        Field("branch_id", &R::BranchID, kOmitEmpty),
        Field("kind", &R::Kind, kOmitEmpty),
        Field("head_event_id", &R::HeadEventID, kOmitEmpty),
        Field("head_event_hash", &R::HeadEventHash, kOmitEmpty),
        Field("access_generation", &R::AccessGeneration, kOmitEmpty),
        Field("access_set_hash", &R::AccessSetHash, kOmitEmpty),
        Field("security_generation", &R::SecurityGeneration, kOmitEmpty),
        Field("security_barrier", &R::SecurityBarrier, kOmitEmpty),
        Field("key_mode", &R::KeyMode, kOmitEmpty),
        Field("key_version", &R::KeyVersion, kOmitEmpty),
        Field("reason", &R::Reason),
        Field("updated_at", &R::UpdatedAt),
        Field("request_id", &R::RequestID, kOmitEmpty),
        Field("requesting_device_id", &R::RequestingDeviceID, kOmitEmpty),
        Field("request_stream_id", &R::RequestStreamID, kOmitEmpty),
        Field("request_stream_epoch", &R::RequestStreamEpoch, kOmitEmpty),
        Field("request_coverage", &R::RequestCoverage, kOmitEmpty),
        Field("request_alignment_hash", &R::RequestAlignmentHash, kOmitEmpty),
        Field("request_checkpoint_generation", &R::RequestCheckpointGeneration, kOmitEmpty),
        Field("missing_parent_hash", &R::MissingParentHash, kOmitEmpty),
        Field("marker_generation", &R::MarkerGeneration, kOmitEmpty),
        Field("checkpoint_state", &R::CheckpointState, kOmitEmpty),
        Field("checkpoint_event_id", &R::CheckpointEventID, kOmitEmpty),
        Field("checkpoint_head_event_id", &R::CheckpointHeadEventID, kOmitEmpty),
        Field("checkpoint_head_hash", &R::CheckpointHeadHash, kOmitEmpty),
        Field("checkpoint_body_digest", &R::CheckpointBodyDigest, kOmitEmpty),
        Field("checkpoint_coverage", &R::CheckpointCoverage, kOmitEmpty),
        Field("checkpoint_source_sequence", &R::CheckpointSourceSequence, kOmitEmpty),
        Field("checkpoint_generation", &R::CheckpointGeneration, kOmitEmpty),
        Field("checkpoint_prepared_at", &R::CheckpointPreparedAt, kOmitZero),
        Field("checkpoint_commit_cursor", &R::CheckpointCommitCursor, kOmitEmpty),
        Field("checkpoint_position", &R::CheckpointPosition, kOmitEmpty),
        Field("checkpoint_stream_id", &R::CheckpointStreamID, kOmitEmpty),
        Field("checkpoint_stream_epoch", &R::CheckpointStreamEpoch, kOmitEmpty),
        Field("checkpoint_identity_hash", &R::CheckpointIdentityHash, kOmitEmpty),
        Field("checkpoint_metadata_hash", &R::CheckpointMetadataHash, kOmitEmpty),
        Field("checkpoint_committed_at", &R::CheckpointCommittedAt, kOmitZero),
        Field("checksum", &R::Checksum, kOmitEmpty)};
  }
};

RemoteCheckpointObligationV1 NormalizeObligation(RemoteCheckpointObligationV1 o);
// The first failing rule group's error for a normalised record; success when it is consistent.
[[nodiscard]] base::Error ValidateObligation(const RemoteCheckpointObligationV1& o);
// The file name of a key (normalised: "main" for an artifact without branch), ".json" included.
std::string ObligationFileName(std::string_view scope, std::string_view artifact,
                               std::string_view branch);
// Stored bytes of a record (normalised, validated, checksum set in *o).
base::Result<std::string> EncodeObligation(RemoteCheckpointObligationV1* o);
base::Result<RemoteCheckpointObligationV1> DecodeObligation(std::string_view data);

// The comparison helpers, on normalised copies; texts compared byte for byte.
bool HasObligationCheckpointProgress(const RemoteCheckpointObligationV1& o);
bool SameObligationGenerationKey(const RemoteCheckpointObligationV1& a,
                                 const RemoteCheckpointObligationV1& b);
bool SameObligationAuthority(const RemoteCheckpointObligationV1& a,
                             const RemoteCheckpointObligationV1& b);
bool SameObligationRequestAuthority(const RemoteCheckpointObligationV1& a,
                                    const RemoteCheckpointObligationV1& b);
bool CanSupersedeObligationRequest(const RemoteCheckpointObligationV1& stored,
                                   const RemoteCheckpointObligationV1& incoming);
// Copies every prepared and receipt field from `from`; nothing else.
void CopyObligationCheckpointProgress(RemoteCheckpointObligationV1& into,
                                      const RemoteCheckpointObligationV1& from);

class RemoteCheckpointObligationStore {
 public:
  std::string Root;            // absolute; the outbox's "checkpoint-obligations"
  base::Clock* Now = nullptr;  // the system clock when absent

  [[nodiscard]] base::Error Init();
  // Stores a new obligation or merges it with the stored one of its key.
  [[nodiscard]] base::Error Put(RemoteCheckpointObligationV1 o);
  // Edits the stored record in place (change runs with the store's mutex held and must not call
  // the store) and writes it back with a new UpdatedAt.
  base::Result<RemoteCheckpointObligationV1> Update(
      std::string_view scope, std::string_view artifact, std::string_view branch,
      const std::function<base::Error(RemoteCheckpointObligationV1&)>& change);
  // Deletes a verified record of the checkpoint and marker generation given.
  base::Result<bool> RemoveCommitted(std::string_view scope, std::string_view artifact,
                                     std::string_view branch, std::string_view checkpoint_event_id,
                                     uint64_t marker_generation);
  // Deletes a local record of that head on which no checkpoint was started (no request, no
  // prepared or receipt field); false when the stored record is another or has progress.
  base::Result<bool> RemoveUnstarted(std::string_view scope, std::string_view artifact,
                                     std::string_view branch, std::string_view head_event_id);
  // Sorted by scope, artifact, branch. Any unreadable or misplaced file fails the listing.
  base::Result<std::vector<RemoteCheckpointObligationV1>> List();
  base::Time Clock() const;

 private:
  std::mutex mu_;
};

}  // namespace torvelin::remote::outbound
