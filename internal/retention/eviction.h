#pragma once
// Attachment eviction: attachments whose content has not been mentioned for a minimum age get an
// eviction marker, so that their blobs stop being live and blob collection may delete them.
//
// An eviction appends ONE "update" event on main whose payload is the conversation's current fold
// re-encoded, with the evicted attachments marked. Folding that payload gives back the fold it was
// made from, so the conversation reads exactly as before apart from the markers: no older state is
// restated, no delta is repeated and nothing removed by a redaction comes back. The event is also
// every marked hash's last mention, which is what blob collection looks at.
//
// Eligibility follows the hashes' mentions in the active log (compacted events are not
// considered): an attachment of the fold is newly evicted when it carries no marker, no other
// mention of its hash carries one, and the hash's last mention is strictly before now minus the
// minimum age. A hash that already carries a marker elsewhere has that same marker copied. Only
// attachments of the current fold are evicted: content that is no longer part of the
// conversation (dropped by a later full state or a redaction) cannot be marked without changing
// the fold, so its blobs stay live.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/blobstore/blob_store.h"
#include "internal/tcf/core/store.h"

namespace torvelin::retention {

// One planned eviction event (in memory only).
struct EvictEvent {
  base::Time Timestamp;               // the eviction time
  base::RawJSON Payload;              // the restated fold, with its markers
  int AttachmentsEvicted = 0;         // attachments newly evicted in it
  std::int64_t BytesReclaimable = 0;  // the sum of their bytes
  // The main head the fold was taken at: the event's parent. When the conversation moved on
  // after planning, the append is refused instead of overwriting the newer state.
  std::string ParentHash;
};

struct EvictPlan {
  std::vector<EvictEvent> Events;  // at most one
  int Attachments = 0;
  std::int64_t Bytes = 0;
};

// The attachments evicted by EvictAttachments and the failure that ended it.
struct EvictResult {
  int Evicted = 0;
  base::Error Err;
};

// Plans the eviction of a conversation's attachments. Artifacts tagged exactly "pinned" or
// "keep-forever" get an empty plan, as does a conversation with nothing to fold.
// Errors: the context's; "retention: read artifact: <cause>"; "retention: read events: <cause>";
// "retention: materialize conversation: <cause>"; "retention: encode evicted payload: <cause>".
base::Result<EvictPlan> PlanEvictAttachments(const base::Context& ctx, const tcf::Store& store,
                                             std::string_view kind, std::string_view artifact_id,
                                             base::Duration min_age, std::string_view reason,
                                             base::Clock& clock = base::RealClock());

// Plans, then appends the planned event (no agent, no branch override, strict parent check).
// Returns the number of attachments newly evicted; a planning error comes back with 0, a failed
// append as "retention: append eviction event: <cause>" with the count so far. Blobs are never
// removed here (blob collection does that); the blob store is accepted for the callers' sake.
EvictResult EvictAttachments(const base::Context& ctx, tcf::Store& store,
                             const blobstore::Store& blobs, std::string_view kind,
                             std::string_view artifact_id, base::Duration min_age,
                             std::string_view reason, base::Clock& clock = base::RealClock());

}  // namespace torvelin::retention
