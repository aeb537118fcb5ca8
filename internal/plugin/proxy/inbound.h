#pragma once
// Intake of the requests the remote plug-in pushes to the daemon: event deliveries
// ("remote.inbound_v2" and the legacy "remote.inbound") and finalize requests
// ("remote.inbound_finalize_v1"). The read task only checks each request against fixed limits and
// shape rules and hands it to one of two bounded queues; one worker per queue calls the handler
// and writes the answer (remote_proxy.h). A request that breaks a rule is never answered: the
// intake's error ends the connection.
//
// Memory bound: each queue holds at most 64 entries and at most 64 MiB of request frames (a
// request is charged its whole frame length, from intake until its worker has finished it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::plugin::proxy {

inline constexpr size_t kInboundQueueCapacity = 64;
inline constexpr size_t kMaxInboundEvents = 100;
inline constexpr size_t kMaxInboundEventBytes = 4u << 20;    // one event's `bytes`
inline constexpr size_t kMaxInboundPageBytes = 32u << 20;    // all events of one delivery
inline constexpr int64_t kMaxInboundQueuedBytes = 64 << 20;  // frames queued, per queue
inline constexpr base::Duration kInboundQueueWait = std::chrono::milliseconds(100);
// A durable delivery may carry a replayed batch of this many events (with its count and digest).
inline constexpr size_t kMinReplayBatchEvents = 2;
inline constexpr size_t kMaxReplayBatchEvents = 16;
inline constexpr uint64_t kMinStagedSealedBytes = 4u << 20;  // exclusive
inline constexpr uint64_t kMaxStagedSealedBytes = 256u << 20;

// Intake refusals (each ends the connection).
extern const base::Error
    ErrStagedCheckpointRequiresV2;                    // "...staged checkpoint requires inbound v2"
extern const base::Error ErrInboundV2IDRequired;      // "...inbound v2 request id required"
extern const base::Error ErrInvalidInboundIdentity;   // "...invalid inbound delivery identity"
extern const base::Error ErrInvalidDurableAdjacency;  // "...invalid durable inbound adjacency"
extern const base::Error ErrInboundEventLimit;        // "...inbound page exceeds event limit"
extern const base::Error ErrInvalidStagedCheckpoint;  // "...invalid staged inbound checkpoint"
extern const base::Error ErrInboundEventByteLimit;    // "...inbound event exceeds byte limit"
extern const base::Error ErrInboundPageByteLimit;     // "...inbound page exceeds byte limit"
extern const base::Error ErrInboundQueueByteLimit;    // "...inbound queue byte limit reached"
extern const base::Error ErrInboundQueueSaturated;    // "...inbound queue saturated"
extern const base::Error ErrFinalizeIDRequired;       // "...inbound finalize request id required"
extern const base::Error ErrInvalidFinalizeEvidence;  // "...invalid inbound finalize evidence"
extern const base::Error
    ErrFinalizeQueueByteLimit;  // "...inbound finalize queue byte limit reached"
extern const base::Error ErrFinalizeQueueSaturated;  // "...inbound finalize queue saturated"

// ---- checks (pure) ----

// 64 lower-case hexadecimal digits.
bool ValidRemoteCursorDigest(std::string_view digest);
// The place of a durable delivery on its stream: protocol version 1; stream, epoch and
// predecessor cursor of valid length and characters; a non-zero position as many past its
// predecessor's as the delivery has events; a cursor digest that is the SHA-256 of the cursor; a
// predecessor cursor other than the cursor. One event, or a replayed batch of 2 to 16 events whose
// batch_event_count is their number, whose batch_digest is a valid digest (compared with the
// recomputed one by the handler) and which has no staged checkpoint; one event has neither count
// nor digest.
bool ValidDurableDeliveryAdjacency(const proto::RemoteInboundDeliveryV2& delivery);
// A staged checkpoint delivery: one retained, non-clear event with empty bytes whose staged file
// is bound to it by the staged binding digest and to the delivery's stream.
bool ValidStagedInboundDelivery(const proto::RemoteInboundDeliveryV2& delivery);
// One delivered event's evidence (its canonical event, an authenticated no-op, or a canonical
// event a relay checkpoint answered), or a replayed batch's (its digests and a materialisation
// plan that decodes, with at least one entry unless the batch is a no-op).
bool ValidInboundFinalizeEvidence(const proto::RemoteInboundFinalizeEvidenceV1& evidence);
// "<signer>:<64 hex digits>", split at the last colon; the signer may contain colons.
bool ValidProxyAuthenticatedSigner(std::string_view signer);
bool ValidInboundFinalizeResult(const proto::RemoteInboundFinalizeEvidenceV1& evidence,
                                const proto::RemoteInboundFinalizeV1Result& result);

// ---- queues ----

struct InboundEntry {
  proto::RemoteInboundDeliveryV2 Delivery;  // a legacy delivery fills only Events
  std::string ID;                           // the request's id, raw JSON exactly as received
  bool Legacy = false;
  int64_t Charged = 0;  // bytes charged to the inbound queue's budget
};

struct FinalizeEntry {
  proto::RemoteInboundFinalizeV1Params Params;
  std::string ID;
  int64_t Charged = 0;
};

// The two queues with their byte budgets. The intake runs on one task (the read task); each queue
// has one consumer.
class InboundQueues {
 public:
  // clock times the 100 ms wait for room in a full queue; it must outlive the queues.
  explicit InboundQueues(base::Clock& clock);

  // Checks a "remote.inbound_v2" (legacy: "remote.inbound") frame and queues it; an error
  // refuses it (nothing queued, nothing charged).
  [[nodiscard]] base::Error EnqueueInbound(std::string_view frame, bool legacy);
  // The same for a "remote.inbound_finalize_v1" frame.
  [[nodiscard]] base::Error EnqueueFinalize(std::string_view frame);

  // The next entry in queue order; nullopt once the queue is closed and drained. The consumer
  // calls Release with the entry when it has finished it.
  std::optional<InboundEntry> NextInbound();
  std::optional<FinalizeEntry> NextFinalize();
  void Release(const InboundEntry& entry);
  void Release(const FinalizeEntry& entry);

  // Closes the finalize queue, then the inbound queue; queued entries are still handed out.
  void Close();

  int64_t InboundQueuedBytes() const { return inbound_bytes_.load(); }
  int64_t FinalizeQueuedBytes() const { return finalize_bytes_.load(); }

 private:
  base::Clock& clock_;
  base::Chan<InboundEntry> inbound_{kInboundQueueCapacity};
  base::Chan<FinalizeEntry> finalize_{kInboundQueueCapacity};
  std::atomic<int64_t> inbound_bytes_{0};
  std::atomic<int64_t> finalize_bytes_{0};
};

}  // namespace torvelin::plugin::proxy
