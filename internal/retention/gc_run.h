#pragma once
// The manual, full retention pass over the canonical store (the gc command), or its dry run.
//
// A run takes, in this order: attachment eviction and blob collection (only with
// AttachmentsOnly), snapshots, pruning at the newest snapshot, and pruning down to the snapshot
// cap (the last three only with a finite KeepLastNSnapshots). A dry run plans the same steps and
// writes nothing. Every step taken, or that would be taken, is recorded in the report, in step
// order. Both walk each kind once and read each record and log once; a run writes an artifact's
// snapshot together with the prune at it in one rewrite of its log, the folders of a batch of such
// rewrites flushed once (ApplySnapshotsAndPrunes).
//
// Moving events into the compacted archive removes them from an active log other devices may not
// have replicated yet, so a snapshot and a prune act on an artifact only when the run is forced
// to act locally only, or when the peer-acknowledgement gate says every peer has acknowledged it.
// Artifacts tagged "pinned" or "keep-forever" get neither. Kinds are walked in the order memory,
// skill, tool, conversation, artifacts in listing order; the context is tested before each
// artifact and between steps. Every prune uses the zero grace cutoff, so no run deletes an
// archive.

#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/blobstore/blob_store.h"
#include "internal/retention/gc_report.h"
#include "internal/retention/pressure.h"
#include "internal/retention/retention_config.h"
#include "internal/tcf/core/store.h"

namespace torvelin::retention {

// Errors that end a run: a cancelled context (as is), a kind that cannot be listed, a blob
// planning or collection error, and in a dry run also any eviction or prune planning error.
// Other per-artifact failures are logged at warning level and passed over. A null gate is
// NoPeerAck; it is asked only when the run is not forced.
GCRunResult RunGC(const base::Context& ctx, tcf::Store& store, const blobstore::Store& blobs,
                  bool dry_run, bool force_local_only, const PeerAckGate* gate,
                  const Config& settings, base::Logger& logger = base::DiscardLogger(),
                  base::Clock& clock = base::RealClock());

// The attachment-eviction step shared with the pressure sweep: for every conversation, the
// eviction plan (min_age, reason), then the eviction itself, and one "evict-attachment" action per
// planned event. Failures of one artifact are logged at warning level ("<log_prefix>: plan
// attachment eviction failed", "<log_prefix>: evict attachments failed") and passed over. A dry run
// evicts nothing and returns the first planning error. A listing error and a cancelled context
// (tested before each artifact) are returned.
[[nodiscard]] base::Error SweepEvictAttachments(const base::Context& ctx, tcf::Store& store,
                                                const blobstore::Store& blobs,
                                                base::Duration min_age, std::string_view reason,
                                                std::string_view log_prefix, bool dry_run,
                                                GCReport& report, base::Logger& logger,
                                                base::Clock& clock);

// The blob step shared with the pressure sweep: plans the collection, collects, and records one
// "gc-blob" action with the planned bytes when at least one file was removed. A planning or
// collection error is returned.
[[nodiscard]] base::Error SweepGCBlobs(const base::Context& ctx, const tcf::Store& store,
                                       const blobstore::Store& blobs, GCReport& report,
                                       base::Clock& clock);

}  // namespace torvelin::retention
