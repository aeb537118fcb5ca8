#pragma once
// Blob collection: which attachment blobs some conversation still references, and the removal of
// the others once they are older than a one-hour grace period.
//
// A hash is live when at least one conversation's last mention of it (over its whole history,
// compacted archive and every branch included, in timestamp order) carries no eviction marker.
// The live set is computed before the blob folder is walked, and the grace period protects blobs
// newer than it (a restore in progress, an event not yet appended). No locks are taken.

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/blobstore/blob_store.h"
#include "internal/tcf/core/store.h"

namespace torvelin::retention {

// Blobs younger than this are never collected.
inline constexpr base::Duration kBlobGCGracePeriod = std::chrono::hours(1);

// Errors: the context's, "retention: list conversations: <cause>",
// "retention: read events (incl compacted) <id>: <cause>". Payloads that do not decode as a
// conversation are skipped.
base::Result<blobstore::LiveSet> LiveBlobSet(const base::Context& ctx, const tcf::Store& store);

// The blobs that GCBlobs would remove now. Errors of the live set come back as they are; those of
// the blob store as "retention: plan gc blobs: <cause>".
base::Result<std::vector<blobstore::PlanGCEntry>> PlanGCBlobs(
    const base::Context& ctx, const tcf::Store& store, const blobstore::Store& blobs,
    base::Clock& clock = base::RealClock());

// Removes every blob that is not live and older than the grace period. A failure of the blob
// store is "retention: gc blobs: <cause>", with the number removed before it.
blobstore::GCResult GCBlobs(const base::Context& ctx, const tcf::Store& store,
                            const blobstore::Store& blobs, base::Clock& clock = base::RealClock());

}  // namespace torvelin::retention
