#pragma once
// Snapshot events: an artifact's full current state restated as the newest event of main, so that
// readers can start from it (the conversation fold's tail window stops at it) and pruning can cut
// the log behind it.

#include <cstdint>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tcf/records.h"
#include "internal/tcf/store.h"

namespace torvelin::retention {

// Automatic conversation snapshots are refused above this size of the native source file or of
// the active event log: each one restates the whole fold.
inline constexpr std::int64_t MaxAutomaticSnapshotBytes = 8388608;

// Whether the cadence and time-based passes may snapshot this artifact: always for a kind other
// than conversation; a conversation only when its source file (links followed) is not a regular
// file larger than the limit and its active log exists and is at most the limit. A source path
// that cannot be examined is ignored.
bool AutomaticSnapshotAllowed(const tcf::Store& store, const tcf::Artifact& artifact);

// Appends a snapshot event of the artifact's current main-branch state, with parent the record's
// headEventHash and snapshotState "sha256:<hex of the stored payload bytes>", and returns it
// (its Hash set). A conversation's state is its fold, re-encoded; another kind's is the payload
// of the newest full-state event on main after the newest redaction, taken as stored.
// Errors: the context's; "retention: read artifact <id>: <cause>"; "retention: read events:
// <cause>"; "retention: no events to snapshot for <id>"; "retention: materialize conversation
// payload: <cause>"; "retention: no create/update event found in <id> log — nothing to
// snapshot"; "retention: encode conversation snapshot payload: <cause>"; "retention: append
// snapshot event: <cause>" (a parent that is no longer the head tests as
// tcf::ErrParentHashMismatch).
base::Result<tcf::Event> CreateSnapshot(const base::Context& ctx, tcf::Store& store,
                                        std::string_view kind, std::string_view artifact_id,
                                        base::Clock& clock = base::RealClock());

}  // namespace torvelin::retention
