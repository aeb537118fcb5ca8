#pragma once
// Recovery records and checkpoint recovery. The relay answers gap recovery in one form, the
// recovery record: a missing ancestor of a blocked event, or a checkpoint (the whole current state
// of an artifact on the retained lane, with the stream place it covers). Here are the checks every
// record must pass, and the checkpoint recovery that gap recovery falls back to: ask the relay for
// a checkpoint (the same request ID on every attempt until it is answered), check it, import it,
// make the stream cursor agree with it (seeding the cursor of a stream that has none), and import
// the delivery's other events on top. The events a checkpoint answered are kept in the delivery's
// coverage record and reach the finalize evidence as its checkpoint coverage plan.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/inbound/cursor_binding.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/gap_store.h"

namespace torvelin::remote::inbound {

inline const base::Error ErrMalformedDurableRecoveryRecord =
    base::NewError("remote: malformed durable recovery record");
inline const base::Error ErrDurableGapRecoveryPending =
    base::NewError("remote: durable gap recovery pending");

inline constexpr size_t kMaxInlineRecoveryBody = 4194304;    // 4 MiB
inline constexpr size_t kMaxStagedRecoveryBody = 268435456;  // 256 MiB
inline constexpr std::string_view kCheckpointReasonMissingParent = "missing-parent";
inline constexpr std::string_view kCheckpointRequestIDPrefix = "gap-";

// The relay as recovery reaches it.
class DurableGapRemote {
 public:
  virtual ~DurableGapRemote() = default;
  virtual base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context& ctx, const proto::RemoteFetchParentV1Params& params) = 0;
  virtual base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& params) = 0;
};

// The staged-file face of the same relay value, found at run time.
class DurableGapStagedRemote {
 public:
  virtual ~DurableGapStagedRemote() = default;
  [[nodiscard]] virtual base::Error CompleteRecoveryStagedCheckpoint(
      const proto::RemoteRecoveryEventV1& record) = 0;
  virtual base::Result<proto::RemoteRecoveryEventV1> HydrateRecoveryStagedCheckpoint(
      const base::Context& ctx, const proto::RemoteRecoveryEventV1& record) = 0;
};

// The sync engine's canonical-only import: one outcome per event.
using InboundImportFunction =
    std::function<std::vector<ImportOutcome>(const std::vector<proto::RemoteEvent>&)>;

struct DurableCheckpointCoveredEvent {
  proto::RemoteRequestCheckpointV1Params Params;  // as sent
  proto::RemoteRecoveryEventV1 Checkpoint;        // the answer, hydrated
};

// What checkpoints answered for one delivery; lives only while the delivery is handled.
struct DurableCheckpointCoverageRecord {
  std::map<uint32_t, DurableCheckpointCoveredEvent> Covered;  // by event index
  bool RestoreFailed = false;
};

// Outcomes, and the error that produced the failure outcome list (every event missing its parent).
struct RecoveryResult {
  std::vector<ImportOutcome> Outcomes;
  base::Error Err;
};

// n outcomes of missing parent: n is the delivery's event count when 1 to 16, else 1.
std::vector<ImportOutcome> FailureOutcomes(const proto::RemoteInboundDeliveryV2& delivery);
bool UsableOutcome(ImportOutcome o);

// The ancestor check of a fetched record against the hash asked for, the bound its position must
// stay below (0: none), and the base event whose artifact and security scope it must share.
// earlier_allowed: the record may also be of an earlier trust state of the base's scope (the same
// barrier and key mode, a lower access generation, a security generation not above the base's):
// an ancestor sealed before this device joined, which it cannot read, is no malformed record.
bool RecoveryEventValid(const proto::RemoteRecoveryEventV1* record, std::string_view hash,
                        uint64_t bound, bool branch_required, const proto::RemoteEvent& base,
                        bool earlier_allowed = false);
// The body: inline 1 to 4 MiB, or a staged retained checkpoint already read, bound to its file.
bool ValidRecoveryBody(const proto::RemoteRecoveryEventV1& record);

// The checkpoint generation of the event's security generation; malformed when it is incomplete.
base::Result<std::string> DurableCheckpointGeneration(const proto::RemoteEvent& event);
// "gap-" and the hex SHA-256 of the NUL-joined identity, stream, epoch, gap position and delivery
// ID; a batch adds "batch-v1", its event count, the blocked index and the missing hash.
std::string DurableCheckpointRequestID(const remote::inboundstore::DurableGapKey& key,
                                       const proto::RemoteInboundDeliveryV2& delivery, size_t index,
                                       std::string_view missing_hash);
base::Result<proto::RemoteRequestCheckpointV1Params> DurableCheckpointParams(
    const remote::inboundstore::DurableGapKey& key, size_t index,
    const proto::RemoteInboundDeliveryV2& delivery, std::string_view missing_hash);
bool CheckpointRecordValid(const proto::RemoteRecoveryEventV1* checkpoint, size_t index,
                           std::string_view missing_hash,
                           const proto::RemoteInboundDeliveryV2& delivery);
// The stream place the checkpoint covers (revision 0).
base::Result<remote::inboundstore::DurableCursorState> DurableCheckpointCoverage(
    const proto::RemoteRecoveryEventV1& record);
// Whether the checkpoint's coverage point lies inside the delivery (past its predecessor, at most
// its last position, at its end the delivery's own cursor) and the checkpoint stands for the
// delivery's event at that point.
bool CheckpointSeedsInsideDelivery(const DurableInboundCursorBinding& binding,
                                   const proto::RemoteRecoveryEventV1& checkpoint,
                                   const proto::RemoteInboundDeliveryV2& delivery);
// Whether the stream cursor agrees with the checkpoint, seeding it for a stream without one.
base::Result<bool> EnsureDurableCheckpointCursor(remote::inboundstore::DurableCursorStore* cursors,
                                                 const DurableInboundCursorBinding* binding,
                                                 const proto::RemoteRecoveryEventV1* checkpoint,
                                                 const proto::RemoteInboundDeliveryV2& delivery);
bool CheckpointCoversDeliveryEvent(const proto::RemoteRecoveryEventV1& checkpoint, size_t index,
                                   const proto::RemoteInboundDeliveryV2& delivery);
// Covered events already present, the others imported together; empty when that cannot be done.
std::vector<ImportOutcome> ReplayAfterCompatibleCheckpoint(
    const InboundImportFunction& import, const proto::RemoteRecoveryEventV1* checkpoint,
    const proto::RemoteInboundDeliveryV2& delivery);

// Checkpoint recovery of the delivery's event at index, whose parent missing_hash could not be
// fetched or applied. ctx bounds the relay calls (gap recovery's deadline).
RecoveryResult RecoverDurableCheckpoint(const base::Context& ctx, DurableGapRemote* relay,
                                        remote::inboundstore::DurableCursorStore* cursors,
                                        const InboundImportFunction& import,
                                        const DurableInboundCursorBinding* binding, size_t index,
                                        const remote::inboundstore::DurableGapKey& key,
                                        const proto::RemoteInboundDeliveryV2& delivery,
                                        std::string_view missing_hash,
                                        DurableCheckpointCoverageRecord* coverage);

struct DurableCheckpointCoveragePlanText {
  std::string Plan;    // unpadded base64url of the entries' compact JSON; empty: nothing covered
  std::string Digest;  // its tagged digest
};
base::Result<DurableCheckpointCoveragePlanText> DurableCheckpointCoveragePlan(
    const DurableCheckpointCoverageRecord* coverage,
    const proto::RemoteInboundDeliveryV2& delivery);

}  // namespace torvelin::remote::inbound
