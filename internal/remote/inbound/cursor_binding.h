#pragma once
// Durable inbound cursors and acknowledgements: whether a delivery's stream metadata may move this
// device's cursor of its stream (the binding), the compare-and-swap advance once the delivery is
// recorded, the once-per-process repair of cursors from the inbox's completed records, pruning of
// completed records the cursor has passed, when a recorded acknowledgement may be answered again,
// and the mapping of the sync engine's import outcomes to the v2 acknowledgement.
//
// A stream's cursor only moves forward: created at the stream's first delivery (predecessor
// position 0), then advanced from exactly the predecessor state of each delivery, or left where it
// already is. Everything here runs under the daemon's durable inbound lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/inbound.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/inbox.h"

namespace torvelin::remote::inbound {

namespace proto = plugin::proto;
using remote::bridge::ImportOutcome;

// The error of a result, empty on success.
template <class T>
base::Error ResultError(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Every binding refusal.
inline const base::Error ErrInvalidDurableInboundMetadata =
    base::NewError("remote: invalid durable inbound metadata");

inline constexpr size_t kMaxDeliveryEvents = 16;
inline constexpr size_t kMaxStreamTextBytes = 512;  // device, stream and epoch identifiers
inline constexpr size_t kMaxCursorBytes = 4096;

// One durable delivery bound to its stream.
struct DurableInboundCursorBinding {
  remote::inboundstore::DurableCursorKey Key;  // this device's ID, stream ID, stream epoch
  remote::inboundstore::DurableCursorState
      Predecessor;  // the delivery's predecessor cursor, its digest, position
  remote::inboundstore::DurableCursorState Next;  // the delivery's cursor, digest and position
  uint16_t Span = 0;                              // events in the delivery, 1 to 16
};

// Exactly 64 characters that decode as hex to 32 bytes and re-encode to the same lower-case text.
bool ValidDurableInboundDigest(std::string_view s);

// Whether the negotiated capability list names the capability.
bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name);
// The same cursor, digest and position (revisions are not compared).
bool SameCursorPlace(const remote::inboundstore::DurableCursorState& a,
                     const remote::inboundstore::DurableCursorState& b);
// Whether stored, the stream's cursor, is a checkpoint seed that nothing moved since, strictly
// between the binding's predecessor and its next place: a checkpoint covered the delivery's
// events up to it (the stream had no cursor before).
bool SeededInsideDelivery(remote::inboundstore::DurableCursorStore* cursors,
                          const DurableInboundCursorBinding& binding,
                          const remote::inboundstore::DurableCursorState& stored);

// nullopt without error for a delivery without durable metadata; every refusal is
// ErrInvalidDurableInboundMetadata.
base::Result<std::optional<DurableInboundCursorBinding>> BindDurableInboundCursor(
    const std::string& device_id, const proto::RemoteNegotiateSyncV1Result& negotiation,
    const proto::RemoteInboundDeliveryV2& delivery);

// Creates the stream's cursor at the binding's next state (the stream's first delivery), moves it
// from the predecessor to next, or leaves it when it is there already; anything else is
// remote::inboundstore::ErrDurableCursorConflict.
[[nodiscard]] base::Error AdvanceDurableInboundCursor(
    remote::inboundstore::DurableCursorStore* cursors, const DurableInboundCursorBinding* binding);

// Removes the stream's completed, natively finalised records behind its cursor.
[[nodiscard]] base::Error PruneDurableInboundCompletion(
    remote::inboundstore::InboundInbox* inbox, remote::inboundstore::DurableCursorStore* cursors,
    const DurableInboundCursorBinding* binding);

// The cursor repair from the inbox's completed durable records, run to its end once per process;
// a failure leaves it to run again at the next durable delivery.
class DurableInboundRestartRepair {
 public:
  [[nodiscard]] base::Error Ensure(remote::inboundstore::InboundInbox* inbox,
                                   remote::inboundstore::DurableCursorStore* cursors);

 private:
  std::mutex mu_;
  bool complete_ = false;  // under mu_
};

// Whether the recorded acknowledgement may be answered again for this delivery: it names the
// delivery's cursor place, accepts every event in order and carries valid finalize evidence bound
// to the delivery.
bool DurableCachedAckSafe(const proto::RemoteInboundDeliveryV2& delivery,
                          const proto::RemoteInboundAckV2& ack);

struct AckFromResults {
  proto::RemoteInboundAckV2 Ack;
  bool Complete = false;
};

// One outcome per import outcome, with its index; complete when there are as many outcomes as
// events and none asks for the delivery again. No next cursor and no evidence are set.
AckFromResults InboundV2AckFromResults(const std::vector<ImportOutcome>& outcomes, bool durable,
                                       const proto::RemoteInboundDeliveryV2& delivery);

}  // namespace torvelin::remote::inbound
