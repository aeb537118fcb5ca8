#pragma once
// Snapshot events: an artifact's full current state restated as the newest event of main, so that
// readers can start from it (the conversation fold's tail window stops at it) and pruning can cut
// the log behind it.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::retention {

// Automatic conversation snapshots are refused above this size of the native source file or of
// the active event log: each one restates the whole fold.
inline constexpr std::int64_t kMaxAutomaticSnapshotBytes = 8388608;

// Snapshots and baselines both restate the whole state: readers and pruning can start at either.
inline bool IsSnapshotOrBaseline(const tcf::Event& event) {
  return event.Type == tcf::kEventTypeSnapshot || event.Type == tcf::kEventTypeBaseline;
}

// The walk of the forced and the time-based snapshot passes: visit(kind, artifact, newest event)
// for every artifact, kinds memory, skill, tool, conversation in this order, whose newest event
// exists and is neither a snapshot nor a baseline. A kind for which want_kind answers false is
// not listed. An artifact whose newest event cannot be read is passed over; a listing failure
// ends the walk with "retention: list <kind>: <cause>".
[[nodiscard]] base::Error ForEachSnapshotCandidate(
    const tcf::Store& store, const std::function<bool(std::string_view kind)>& want_kind,
    const std::function<void(std::string_view kind, const tcf::Artifact& artifact,
                             const tcf::Event& last)>& visit);

// Whether the cadence and time-based passes may snapshot this artifact: always for a kind other
// than conversation; a conversation only when its source file (links followed) is not a regular
// file larger than the limit and its active log exists and is at most the limit. A source path
// that cannot be examined is ignored.
bool AutomaticSnapshotAllowed(const tcf::Store& store, const tcf::Artifact& artifact);

// The snapshot event CreateSnapshot would append after reading record (brought up to its log)
// and events (its active log), its Hash set; nothing is written. Errors as CreateSnapshot's, but
// for the reads; a hash failure reads "retention: append snapshot event: <cause>".
base::Result<tcf::Event> SnapshotEventFor(const base::Context& ctx, const tcf::Store& store,
                                          std::string_view kind, const tcf::Artifact& record,
                                          const std::vector<tcf::Event>& events,
                                          base::Clock& clock = base::RealClock());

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
