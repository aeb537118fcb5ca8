#pragma once
// The inbound inbox: one record file per pushed delivery ("<hex SHA-256 of the delivery id>.json")
// written before anything of the delivery is applied, completed with the terminal acknowledgement
// before the relay is answered, and for durable deliveries later marked as written into the local
// agents. A redelivery with the same identifier and content gets its recorded acknowledgement
// back instead of being imported twice. Completed durable records are also the source from which
// the cursors are repaired after a crash and from which pending finalize evidence is reported.
//
// A record is pending (version 1, delivery), completed (version 1, ack) or finalized (version 2,
// ack with finalize evidence, native finalize mark). Every operation validates first and writes at
// most one record, whole, as its last step; a record that does not read as valid is reported,
// never repaired or removed, and makes every listing fail until it is gone.
//
// Only the daemon uses the directory: the in-process mutex orders every operation, and there is
// no lock file. The inbox never calls the cursor store while it holds its mutex.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/privatefs/root.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/records.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::inboundstore {

inline const base::Error ErrInboxRootRequired =
    base::NewError("inbox: absolute private root required");
inline const base::Error ErrFinalizeEvidenceNotFound =
    base::NewError("daemon: inbound finalize evidence not found");

inline constexpr size_t kMaxInboxRecordBytes = 34603008;  // 33 MiB
inline constexpr size_t kMaxInboxRecordFiles = 10000;
inline constexpr uint64_t kMaxInboxTotalBytes = 536870912;  // 512 MiB
inline constexpr size_t kMaxDeliveryEvents = 100;
// How long a completed plain or quarantine record answers redeliveries before
// PruneCompletedPlain removes it. The relay redelivers an unanswered delivery within minutes; a
// redelivery after the window is imported again and answered "already present" by the store.
inline constexpr base::Duration kPlainRecordRetention = std::chrono::hours(24);

class InboundInbox {
 public:
  // root: absolute path of the inbox directory (created private when missing).
  explicit InboundInbox(std::string root, base::Clock& clock = base::RealClock())
      : root_(std::move(root)), clock_(&clock) {}

  struct Admitted {
    std::optional<proto::RemoteInboundAckV2> Ack;  // set once the record is completed
    InboundAdmissionV2 Admission;
  };

  base::Result<Admitted> Admit(const proto::RemoteInboundDeliveryV2& delivery,
                               const securityepoch::SecurityEpoch& current);
  base::Result<Admitted> AdmitDurable(const std::string& remote_identity,
                                      const proto::RemoteInboundDeliveryV2& delivery,
                                      const securityepoch::SecurityEpoch& current);
  // Plain completion; also replaces the acknowledgement of a completed plain record. A durable
  // record is never completed plainly (that would drop its finalize evidence).
  [[nodiscard]] base::Error Complete(const std::string& delivery_id, const Bytes32& input_sha256,
                                     const proto::RemoteInboundAckV2& ack);
  // Durable completion, exactly once per delivery, with evidence bound to the admission.
  [[nodiscard]] base::Error CompleteDurable(const std::string& delivery_id,
                                            const Bytes32& input_sha256,
                                            const proto::RemoteInboundAckV2& ack);
  base::Result<proto::RemoteInboundAckV2> QuarantineTerminal(
      const proto::RemoteInboundDeliveryV2& delivery, const proto::RemoteInboundAckV2& ack);
  // Delivery identifiers of the pending records, sorted. Temporary files that an interrupted
  // write left behind are removed on the way.
  base::Result<std::vector<std::string>> PendingIDs();

  // Completed durable deliveries, sorted by identity, stream, epoch, position.
  base::Result<std::vector<InboundDurableCompletion>> CompletedDurable();
  base::Result<bool> DurableCompletionFinalized(const DurableCursorKey& key,
                                                const DurableCursorState& state);
  struct EvidenceAtCursor {
    proto::RemoteInboundFinalizeEvidenceV1 Evidence;
    bool NativeFinalized = false;
  };
  base::Result<EvidenceAtCursor> RetainedFinalizeEvidenceAtCursor(const DurableCursorKey& key,
                                                                  const DurableCursorState& state);
  // The evidence while the delivery is not natively finalized; nullopt once it is.
  base::Result<std::optional<proto::RemoteInboundFinalizeEvidenceV1>> PendingFinalizeEvidence(
      const DurableCursorKey& key, const DurableCursorState& state);
  // Removes the finalized records of the stream behind its stored cursor.
  base::Result<size_t> PruneCompletedDurable(DurableCursorStore* store,
                                             const DurableCursorKey& key);
  // Removes completed plain and quarantine records created more than retention ago, oldest
  // first. Pending records and every durable record stay.
  base::Result<size_t> PruneCompletedPlain(base::Duration retention = kPlainRecordRetention);
  // Whether the delivery of this evidence is already natively finalized; writes nothing.
  base::Result<bool> PrepareInboundFinalize(const proto::RemoteInboundFinalizeEvidenceV1& e);
  // Writes the native finalize mark; true when it was already there.
  base::Result<bool> MarkInboundFinalized(const proto::RemoteInboundFinalizeEvidenceV1& e);

  const std::string& Root() const { return root_; }

 private:
  base::Result<privatefs::Root> OpenDir() const;
  base::Result<Admitted> AdmitImpl(const std::string& identity,
                                   const proto::RemoteInboundDeliveryV2& delivery,
                                   const securityepoch::SecurityEpoch& current);
  [[nodiscard]] base::Error CompleteImpl(const std::string& id, bool durable, const Bytes32& input,
                                         const proto::RemoteInboundAckV2& ack);
  base::Result<std::vector<InboundDurableCompletion>> CompletedDurableLocked();
  base::Result<EvidenceAtCursor> LookupAtCursor(const DurableCursorKey& key,
                                                const DurableCursorState& state,
                                                bool need_evidence);

  std::string root_;
  base::Clock* clock_;
  std::mutex mu_;
};

// Record helpers, exposed for the fuzz target and the tests.
std::string InboxName(std::string_view delivery_id);  // "" when the id is not a safe token
base::Result<Bytes32> InboxChecksum(const InboxRecord& rec);
base::Result<Bytes32> DeliveryDigest(const proto::RemoteInboundDeliveryV2& delivery);
// Decodes and checks record bytes as a record file is read.
base::Result<InboxRecord> DecodeInboxRecord(std::string_view data);
base::Result<std::string> EncodeInboxRecord(InboxRecord rec);
// (completion, found): not found for a plain or pending record.
base::Result<std::optional<InboundDurableCompletion>> DurableCompletionFromInboxRecord(
    const InboxRecord& rec);
// The checks of AdmitDurable before the record is touched.
[[nodiscard]] base::Error ValidateDurableDelivery(const std::string& remote_identity,
                                                  const proto::RemoteInboundDeliveryV2& d);

}  // namespace torvelin::remote::inboundstore
