/*
 * Resolves a recorded conflict by appending a resolution event to the artifact's log and then
 * clearing the record. ResolveRecorded drives this under a file lock: it reads the record, asks a
 * callback for the payload, appends, and clears only if the heads are unchanged. HeadPayload
 * supplies the content of a chosen head, preferring the event log over the copy in the record.
 * Conversations need more work than other kinds, because an event may hold only a delta and has to
 * be folded with the events before it.
 */
#include "internal/conflicts/resolution.h"

#include <algorithm>

#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/filelock/lock.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::conflicts {

namespace {

using base::Error;
using base::Errorf;

// Calls visit with every event of the artifact's active log in order until it answers false. A
// last line that does not decode and has no line feed is an append cut short, not an event.
// wanted, when not empty, skips every line that does not hold one of its texts undecoded.
Error ScanLog(const tcf::Store& store, std::string_view kind, std::string_view artifact_id,
              std::span<const std::string> wanted, const std::function<bool(tcf::Event&)>& visit) {
  TV_ASSIGN_OR_RETURN_ERR(std::optional<platform::File> file,
                          store.OpenEventLog(kind, artifact_id));
  // An artifact without an active log has no events, which is not an error.
  if (!file) return {};
  tcf::EventLineScanner lines(*file);
  std::string_view line;
  while (lines.Next(line)) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    // A cheap test that spares decoding most lines. It matches the text anywhere in the line, so a
    // hit may only mention an ID in another field, and the visitor still has to compare EventID.
    if (!wanted.empty() && std::none_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
          return trimmed.find(w) != std::string_view::npos;
        })) {
      continue;
    }
    tcf::Event ev;
    if (Error err = base::DecodeJson(trimmed, &ev)) {
      // The same decode failure on a line that does end in a line feed is an error.
      if (!lines.Terminated()) return {};
      return Errorf("tcf: parse event: {}", base::W(err));
    }
    // Stopping early counts as success, so a visitor that stops because of a failure must keep the
    // error in a variable of its own.
    if (!visit(ev)) return {};
  }
  // The loop ends alike at the end of the log and on a read failure; only this check tells them
  // apart.
  if (lines.Err()) {
    return Errorf("tcf: scan events {}/{}: {}", kind, artifact_id, base::W(lines.Err()));
  }
  return {};
}

// The fold of the events up to and including the one with event_id, over its branch's linear
// history taken from the active and the compacted log together; nullopt when the history lacks
// it.
base::Result<std::optional<tcf::FoldedConversation>> FoldFromHistory(const tcf::Store& store,
                                                                     std::string_view artifact_id,
                                                                     std::string_view event_id) {
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> all,
                      store.ReadEventsIncludingCompacted(tcf::kKindConversation, artifact_id));
  auto at = std::find_if(all.begin(), all.end(),
                         [&](const tcf::Event& e) { return e.EventID == event_id; });
  if (at == all.end()) return std::optional<tcf::FoldedConversation>{};
  std::vector<tcf::Event> line;
  if (tcf::IsMainBranchEvent(*at)) {
    // Moves events out of all, which is not used afterwards. Events past the requested one must
    // stay out, or the fold would show a later state.
    for (auto it = all.begin(); it != std::next(at); ++it) {
      if (tcf::IsMainBranchEvent(*it)) line.push_back(std::move(*it));
    }
  } else {
    // On another branch the history comes from the projection, which is then cut just after the
    // requested event.
    const std::string branch = at->Branch;
    TV_ASSIGN_OR_RETURN(
        line, tcf::ProjectEventsForBranch(store, tcf::kKindConversation, artifact_id, branch,
                                          {.IncludeCompacted = true}));
    auto own = std::find_if(line.begin(), line.end(),
                            [&](const tcf::Event& e) { return e.EventID == event_id; });
    // The projection may lack an event that the combined log holds; the answer is then the same as
    // for an unknown ID.
    if (own == line.end()) return std::optional<tcf::FoldedConversation>{};
    line.erase(std::next(own), line.end());
  }
  TV_ASSIGN_OR_RETURN(tcf::FoldedConversation folded, tcf::MaterializedConversationPayload(line));
  return std::optional<tcf::FoldedConversation>(std::move(folded));
}

// The conversation as it stood at the event with event_id: one forward pass over the active log
// folding main up to it; the whole history when the event is on another branch, missing from the
// active log, or preceded there by no full state (older turns were compacted away).
base::Result<std::optional<tcf::FoldedConversation>> FoldedConversationAt(
    const tcf::Store& store, std::string_view artifact_id, std::string_view event_id) {
  // With a log of full state, delta, head, complete is set at the first event and found at the
  // last, so the fold is returned directly. With only delta, head, complete stays false and the
  // whole history is read instead.
  tcf::ConversationFold fold;
  bool complete = false;  // the fold started at a full state or a redaction
  bool found = false;
  Error decode_err;
  TV_TRY(ScanLog(store, tcf::kKindConversation, artifact_id, {}, [&](tcf::Event& ev) {
    const bool head = ev.EventID == event_id;
    // Stopping here leaves found false, which leads to the history lookup below.
    if (!tcf::IsMainBranchEvent(ev)) return !head;  // a head on another branch: read it all
    if (ev.Type == tcf::kEventTypeRedaction) {
      // A redaction discards all that came before, so folding from here needs nothing older.
      fold.Reset();
      complete = true;
    } else if (tcf::IsPayloadBearing(ev)) {
      auto decoded = tcf::DecodeConversationPayload(ev);
      if (!decoded) {
        decode_err = decoded.error();
        return false;
      }
      // Has to be read before Apply, which receives the payload by move.
      if (decoded->Format != tcf::kFormatConversationDeltaV1) complete = true;
      fold.Apply(std::move(*decoded));
    }
    // Set after the event was applied, so the result includes the head's own change.
    found = head;
    return !head;
  }));
  // ScanLog reported success when the visitor stopped on a bad payload, so the error has to be
  // picked up here.
  if (decode_err) return std::unexpected(decode_err);
  if (found && complete) return std::optional<tcf::FoldedConversation>(std::move(fold).Take());
  return FoldFromHistory(store, artifact_id, event_id);
}

}  // namespace

// Text that is not a JSON object, or has no string under "format", gives "" and not an error.
std::string PayloadFormat(std::string_view payload) {
  auto v = base::ParseJson(payload);
  if (!v || !v->IsObject()) return "";
  const base::JsonValue* f = v->Find("format");
  return f != nullptr && f->IsString() ? f->AsString() : "";
}

// Returns the hash the resolution event must name as its parent. An existing artifact record is
// left as it is; a missing one is rebuilt from the main branch head found in the store.
base::Result<std::string> EnsureResolutionArtifactShell(tcf::Store& store, std::string_view kind,
                                                        std::string_view artifact_id,
                                                        base::Time instant) {
  auto record = store.ReadArtifact(kind, artifact_id);
  if (record) {
    // The main branch's own head comes first; HeadEventHash serves only when that entry is absent
    // or empty.
    auto it = record->BranchHeads.find(tcf::kMainBranch);
    if (it != record->BranchHeads.end() && !it->second.empty()) return it->second;
    return record->HeadEventHash;
  }
  // Only a missing record may be recreated; after any other read failure, writing a shell could
  // overwrite a record that exists.
  if (!base::Is(record.error(), base::ErrNotExist)) return std::unexpected(record.error());
  TV_ASSIGN_OR_RETURN(std::string head,
                      store.HeadHashByBranch(kind, artifact_id, tcf::kMainBranch));
  tcf::Artifact shell;
  shell.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  shell.ArtifactID = std::string(artifact_id);
  shell.Kind = std::string(kind);
  shell.Scope = tcf::kScopeGlobal;
  shell.CreatedAt = instant;
  shell.UpdatedAt = instant;
  shell.HeadEventHash = head;
  // An empty head leaves BranchHeads without an entry for main.
  if (!head.empty()) shell.BranchHeads[tcf::kMainBranch] = head;
  if (Error err = store.WriteArtifact(shell)) {
    return std::unexpected(Errorf("conflicts: recreate artifact shell: {}", base::W(err)));
  }
  return head;
}

Error AppendConflictResolutionEvent(tcf::Store* store, std::string_view kind,
                                    std::string_view artifact_id, const base::RawJSON& payload,
                                    std::string_view source_agent, std::string_view device_id,
                                    base::Clock& clock) {
  if (store == nullptr) return base::NewError("conflicts: canonical store not wired");
  // Read once, so a recreated shell and the event carry the same instant.
  const base::Time now = clock.Now().UTC();
  // Must precede the append: it supplies the parent hash and makes sure the artifact record
  // exists.
  TV_ASSIGN_OR_RETURN_ERR(std::string parent,
                          EnsureResolutionArtifactShell(*store, kind, artifact_id, now));
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = std::string(artifact_id);
  ev.Type = tcf::kEventTypeResolution;
  ev.Timestamp = now;
  ev.Provenance.DeviceID = std::string(device_id);
  ev.Provenance.SourceAgent = std::string(source_agent);
  ev.Payload = payload;
  ev.ParentHash = std::move(parent);
  return store->AppendEvent(kind, std::move(ev));
}

// Results line up with event_ids by position, whatever the log order: for IDs {e2, e1} and a log
// of e1, e2, slot 1 fills first and then slot 0. IDs not found stay nullopt, and the scan stops
// once every slot is filled.
base::Result<std::vector<std::optional<tcf::Event>>> FindLogEvents(
    const tcf::Store& store, std::string_view kind, std::string_view artifact_id,
    std::span<const std::string> event_ids) {
  std::vector<std::optional<tcf::Event>> out(event_ids.size());
  size_t missing = event_ids.size();
  if (missing == 0) return out;
  TV_TRY(ScanLog(store, kind, artifact_id, event_ids, [&](tcf::Event& ev) {
    for (size_t i = 0; i < event_ids.size(); ++i) {
      // Skipping a filled slot keeps the first match and prevents missing from being counted down
      // twice.
      if (out[i] || ev.EventID != event_ids[i]) continue;
      // Copied and not moved, since the same ID may be asked for in several slots.
      out[i] = ev;
      --missing;
    }
    return missing > 0;
  }));
  return out;
}

// Looks in the log first and falls back to the payload embedded in the record; with neither, the
// head counts as not found.
base::Result<base::RawJSON> HeadPayload(const tcf::Store& store, const Conflict& c, size_t index) {
  if (index >= c.Heads.size()) return std::unexpected(Errorf("head {} not present", index));
  const Head& head = c.Heads[index];
  auto not_found = [&] {
    return std::unexpected(Errorf("winner event {} not found in artifact log", head.EventID));
  };
  if (c.Kind == tcf::kKindConversation) {
    auto folded = FoldedConversationAt(store, c.ArtifactID, head.EventID);
    if (!folded) return std::unexpected(Errorf("read events: {}", base::W(folded.error())));
    if (*folded && (*folded)->Found) return tcf::EncodePayload((*folded)->Payload);
    if (head.FullPayload.Bytes.empty()) return not_found();
    // A delta alone is not the whole conversation, so the embedded copy cannot stand in for the
    // folded state.
    if (PayloadFormat(head.FullPayload.Bytes) == tcf::kFormatConversationDeltaV1) {
      return std::unexpected(Errorf(
          "winner event {} is a conversation delta missing from the artifact log", head.EventID));
    }
    return head.FullPayload;
  }
  const std::string ids[] = {head.EventID};
  auto found = FindLogEvents(store, c.Kind, c.ArtifactID, ids);
  if (!found) return std::unexpected(Errorf("read events: {}", base::W(found.error())));
  if ((*found)[0]) return (*found)[0]->Payload;
  if (!head.FullPayload.Bytes.empty()) return head.FullPayload;
  return not_found();
}

base::Result<base::RawJSON> PickedHeadPayload(const tcf::Store& store, const Conflict& c,
                                              int64_t pick) {
  // pick is signed, so a negative value is caught before the cast would turn it into a huge index.
  // Two heads allow 0 and 1.
  if (pick < 0 || pick >= static_cast<int64_t>(c.Heads.size())) {
    return std::unexpected(Errorf("--pick {} out of range [0, {})", pick, c.Heads.size()));
  }
  return HeadPayload(store, c, static_cast<size_t>(pick));
}

// The name does not end in ".json", so Store's listing passes over the lock file although it lies
// among the records.
std::string ResolveLockPath(std::string_view conflicts_root) {
  return base::filepath::Join({conflicts_root, ".resolve.lock"});
}

// The event is appended before the record is cleared, so a failure on the way leaves the conflict
// recorded and open to another attempt.
base::Result<ResolveOutcome> ResolveRecorded(
    Records& records, const std::string& lock_path, tcf::Store* store,
    const std::string& artifact_id, std::string_view source_agent, std::string_view device_id,
    const std::function<base::Result<base::RawJSON>(const Conflict&)>& payload,
    const Settler& settle) {
  auto lock = filelock::Acquire(lock_path, kResolveLockWait);
  if (!lock) return std::unexpected(Errorf("conflicts: resolve lock: {}", base::W(lock.error())));
  ResolveOutcome out;
  auto record = records.Get(artifact_id);
  if (!record) {
    // A failed read, a missing record included, is handed back inside a successful result, so
    // callers have to look at ReadErr before they use Record.
    out.ReadErr = record.error();
    return out;
  }
  out.Record = std::move(*record);
  // Chosen before anything is written, so a bad pick changes neither the log nor the record.
  TV_ASSIGN_OR_RETURN(base::RawJSON chosen, payload(out.Record));
  const ResolutionAppend append = [&](const std::string& kind, const std::string& id,
                                      const base::RawJSON& p) {
    return AppendConflictResolutionEvent(store, kind, id, p, source_agent, device_id);
  };
  // A settler takes over the writing and gets append to call as it needs; without one, the chosen
  // payload goes to the conflict's own artifact.
  if (settle) {
    TV_TRY(settle(out.Record, chosen, append));
  } else {
    TV_TRY(append(out.Record.Kind, out.Record.ArtifactID, chosen));
  }
  // Compares the heads again: if a different conflict was recorded in the meantime, that record
  // stays and Cleared is false.
  TV_ASSIGN_OR_RETURN(out.Cleared, records.ClearIf(out.Record));
  return out;
}

}  // namespace torvelin::conflicts
