#pragma once
// Settling a conflict: the one writer of "resolution" events (the dashboard and the command line
// both append through it), the payload that picking a head carries, and the resolve run that
// reads a record, appends its resolution and deletes exactly the record it read, one resolution
// at a time across processes.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/conflicts/conflicts.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::conflicts {

// The source agents of resolution events.
inline constexpr char kCommandResolveAgent[] = "torvelin:resolve";
inline constexpr char kWebResolveAgent[] = "torvelin:web-resolve";

// How long a resolve run waits for another one (of this or another process) to finish.
inline constexpr base::Duration kResolveLockWait = std::chrono::seconds(30);

// The hash the resolution event must name as its parent: the record's main entry of branchHeads
// when present and not empty, else its headEventHash. A missing record is first written again as
// a shell (schema "1.0", scope "global", created and updated at instant, the log's newest main
// hash as head and, when there is one, as the only branch head); a failed write is
// "conflicts: recreate artifact shell: <cause>". Other failures come back unchanged.
base::Result<std::string> EnsureResolutionArtifactShell(tcf::Store& store, std::string_view kind,
                                                        std::string_view artifact_id,
                                                        base::Time instant);

// Appends one "resolution" event on main carrying a copy of payload, provenance {device_id,
// source_agent}, stamped once with clock's time in UTC; the parent is the shell step's hash and
// is not refreshed from the log, so a resolution that races another writer is refused by the
// store's parent check. No store: "conflicts: canonical store not wired". The store's errors
// come back unchanged.
[[nodiscard]] base::Error AppendConflictResolutionEvent(tcf::Store* store, std::string_view kind,
                                                        std::string_view artifact_id,
                                                        const base::RawJSON& payload,
                                                        std::string_view source_agent,
                                                        std::string_view device_id,
                                                        base::Clock& clock = base::RealClock());

// The events of the artifact's active log whose eventId is in event_ids, position by position
// (nullopt where the log has none; the first one wins), read in one forward pass over the log that
// stops once every one is found. Only lines that hold an ID are decoded, so a long log costs one
// read and the memory of the events found. A missing log finds nothing.
base::Result<std::vector<std::optional<tcf::Event>>> FindLogEvents(
    const tcf::Store& store, std::string_view kind, std::string_view artifact_id,
    std::span<const std::string> event_ids);

// The payload a resolution that picks head index carries. Memories, skills and tools: a copy of
// the payload of the head's event in the active log (an empty payload stays empty), else of the
// head's fullPayload. Conversations: the conversation folded up to and including the head's event
// on its branch (compacted events included when the active log alone holds no full state before
// it), so that a head whose own payload is a delta carries its whole transcript and the fold after
// the resolution holds each turn once; a head missing from the history falls back to its
// fullPayload unless that is a delta. Errors: "head <i> not present", "read events: <cause>",
// "winner event <id> not found in artifact log", "winner event <id> is a conversation delta
// missing from the artifact log".
base::Result<base::RawJSON> HeadPayload(const tcf::Store& store, const Conflict& c, size_t index);

// HeadPayload of the head the command line's --pick names: "--pick <pick> out of range [0, <n>)"
// for an index outside the record's heads.
base::Result<base::RawJSON> PickedHeadPayload(const tcf::Store& store, const Conflict& c,
                                              int64_t pick);

// The "format" of a payload that is a JSON object with a string "format"; "" otherwise.
std::string PayloadFormat(std::string_view payload);

// The lock file that serialises resolve runs on the records in conflicts_root.
std::string ResolveLockPath(std::string_view conflicts_root);

struct ResolveOutcome {
  // The record could not be read under the lock (none, or unreadable); nothing was appended.
  base::Error ReadErr;
  Conflict Record;       // the record read
  bool Cleared = false;  // false: new heads were recorded meanwhile and their record stays
};

// Appends one resolution, of the kind, on artifact_id with payload (AppendConflictResolutionEvent
// with the run's source agent and device).
using ResolutionAppend = std::function<base::Error(
    const std::string& kind, const std::string& artifact_id, const base::RawJSON& payload)>;
// What settles a record in the agents' files (the sync engine, in the process that runs it):
// given the record read and the chosen payload, it appends the resolution through append (on
// the record's artifact, and on others it writes), or refuses with an error before appending.
using Settler = std::function<base::Error(const Conflict& record, const base::RawJSON& chosen,
                                          const ResolutionAppend& append)>;

// Under the lock at lock_path (waiting kResolveLockWait at most): reads the record of artifact_id,
// asks payload for the resolution's payload, appends the resolution through
// AppendConflictResolutionEvent (through settle when given) and deletes the record with ClearIf of
// the record read. A second run on the same conflict (a double click, the command racing the
// dashboard) reads no record and appends nothing. The errors of the lock, payload, settle, the
// append and ClearIf come back unchanged; when settle or the append fails the record stays.
base::Result<ResolveOutcome> ResolveRecorded(
    Records& records, const std::string& lock_path, tcf::Store* store,
    const std::string& artifact_id, std::string_view source_agent, std::string_view device_id,
    const std::function<base::Result<base::RawJSON>(const Conflict&)>& payload,
    const Settler& settle = nullptr);

}  // namespace torvelin::conflicts
