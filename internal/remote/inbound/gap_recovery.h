#pragma once
// Inbound gap recovery: a durable delivery whose import reports an event's parent missing is
// recorded in the gap spool before the relay is asked anything; then the missing ancestors are
// fetched one by one (at most 64 requests and 32 MiB of bodies, every relay call of the recovery
// under one 15 s deadline), imported oldest first, and the delivery is imported again. When the
// relay does not have an ancestor, or one cannot be applied, checkpoint recovery takes over. The
// gap record is removed only on success; after a failure or a crash it stays, and a redelivery
// walks the same road (the ancestors imported meanwhile are already present).

#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/remote/inbound/checkpoint_recovery.h"
#include "internal/remote/inbound/cursor_binding.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/gap_store.h"

namespace torvelin::remote::inbound {

inline constexpr size_t kMaxParentRequests = 64;
inline constexpr uint64_t kMaxFetchedAncestorBytes = 33554432;  // 32 MiB
inline constexpr base::Duration kGapRecoveryDeadline = std::chrono::seconds(15);

// Recovers the first event of the delivery whose first outcome is missing parent. Without one the
// first outcomes come back unchanged and nothing is written or asked. Every failure answers every
// event missing its parent, with the error. ctx is the daemon's serve context; the deadline is
// taken on clock. coverage may be null.
RecoveryResult RecoverDurableInboundGap(
    const base::Context& ctx, remote::inboundstore::DurableGapStore* spool, DurableGapRemote* relay,
    remote::inboundstore::DurableCursorStore* cursors, const InboundImportFunction& import,
    const DurableInboundCursorBinding* binding, const proto::RemoteInboundDeliveryV2& delivery,
    const std::vector<ImportOutcome>& first, DurableCheckpointCoverageRecord* coverage,
    base::Clock& clock = base::RealClock());

}  // namespace torvelin::remote::inbound
