/*
 * Builds and appends snapshot events and finds the artifacts that may need one. CreateSnapshot
 * reads the record and the events, lets SnapshotEventFor derive the state and fill in the event,
 * and then appends it; SnapshotEventFor alone writes nothing. The parent hash comes from the
 * record, so the record has to match the head of the log. ForEachSnapshotCandidate and
 * AutomaticSnapshotAllowed only read, and neither calls the other, so a pass that needs both must
 * apply the size test itself.
 */
#include "internal/retention/snapshots.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/hash.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::retention {
namespace {

using base::Errorf;
using base::W;

// Shared by the conversation and stored-state paths, so a missing state reads the same for each
// kind.
base::Error NoStateError(std::string_view artifact_id) {
  return Errorf("retention: no create/update event found in {} log \u2014 nothing to snapshot",
                artifact_id);
}

// The newest full state of a non-conversation artifact on main, as stored. Only events newer than
// the newest redaction count: a redaction removed what came before it.
base::Result<base::RawJSON> LatestStoredState(const std::vector<tcf::Event>& events,
                                              std::string_view artifact_id) {
  // Going from newest to oldest makes the first usable payload the current state. For create c1,
  // redaction, update c3 it returns c3; with the redaction last it stops before reaching c1.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const tcf::Event& ev = *it;
    // A branch's state is not main's: a snapshot on main must not restate it.
    if (!tcf::IsMainBranchEvent(ev)) continue;
    // The branch test comes first, so a redaction on a side branch does not end the search.
    if (ev.Type == tcf::kEventTypeRedaction) break;
    if (!tcf::IsPayloadBearing(ev)) continue;
    // Stopping here gives the missing-state error; going on would restate an older state as the
    // current one.
    if (ev.Payload.empty()) break;
    return ev.Payload;
  }
  return std::unexpected(NoStateError(artifact_id));
}

}  // namespace

base::Error ForEachSnapshotCandidate(
    const tcf::Store& store, const std::function<bool(std::string_view kind)>& want_kind,
    const std::function<void(std::string_view kind, const tcf::Artifact& artifact,
                             const tcf::Event& last)>& visit) {
  for (std::string_view kind : tcf::kAllKinds) {
    if (!want_kind(kind)) continue;
    auto artifacts = store.ListArtifacts(kind);
    if (!artifacts) return Errorf("retention: list {}: {}", kind, W(artifacts.error()));
    for (const tcf::Artifact& artifact : *artifacts) {
      auto last = store.LastEvent(kind, artifact.ArtifactID);
      // An artifact whose newest event cannot be read is skipped so that it does not stop the walk
      // for the others.
      if (!last || !last->Found || IsSnapshotOrBaseline(last->Header)) continue;
      // The references passed to visit end with this iteration or this kind, so a visitor must
      // copy what it wants to keep.
      visit(kind, artifact, last->Header);
    }
  }
  return base::Error();
}

bool AutomaticSnapshotAllowed(const tcf::Store& store, const tcf::Artifact& artifact) {
  if (artifact.Kind != tcf::kKindConversation) return true;
  if (!artifact.SourcePath.empty()) {
    struct stat st;
    // The limit itself is allowed: 8388608 bytes pass and 8388609 do not. A failed stat or a file
    // that is not regular leaves the decision to the log size.
    if (::stat(artifact.SourcePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > kMaxAutomaticSnapshotBytes) {
      return false;
    }
  }
  auto size = store.EventLogSize(tcf::kKindConversation, artifact.ArtifactID);
  // A size that cannot be obtained counts as a refusal, which covers a conversation without an
  // active log.
  return size && *size <= kMaxAutomaticSnapshotBytes;
}

base::Result<tcf::Event> SnapshotEventFor(const base::Context& ctx, const tcf::Store& store,
                                          std::string_view kind, const tcf::Artifact& record,
                                          const std::vector<tcf::Event>& events,
                                          base::Clock& clock) {
  TV_TRY(ctx.Err());
  const std::string& artifact_id = record.ArtifactID;
  if (events.empty()) {
    return std::unexpected(Errorf("retention: no events to snapshot for {}", artifact_id));
  }
  base::RawJSON payload;
  if (kind == tcf::kKindConversation) {
    // For a conversation, events serves only the emptiness test above; the state is folded from
    // the store, so both should reflect the same log.
    auto head = MaterializedConversationHeadFromStore(store, artifact_id);
    if (!head) {
      return std::unexpected(
          Errorf("retention: materialize conversation payload: {}", W(head.error())));
    }
    if (!head->Found) return std::unexpected(NoStateError(artifact_id));
    auto encoded = tcf::EncodePayload(head->Payload);
    if (!encoded) {
      return std::unexpected(
          Errorf("retention: encode conversation snapshot payload: {}", W(encoded.error())));
    }
    payload = std::move(*encoded);
  } else {
    TV_ASSIGN_OR_RETURN(payload, LatestStoredState(events, artifact_id));
  }

  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = artifact_id;
  ev.Type = tcf::kEventTypeSnapshot;
  ev.Timestamp = clock.Now().UTC();
  // The state hash has to be taken before the next statement moves the payload away.
  ev.SnapshotState = "sha256:" + base::Sha256Hex(payload.Bytes);
  ev.Payload = std::move(payload);
  ev.ParentHash = record.HeadEventHash;
  // ComputeHash is given the event with its other fields filled in; a field set later could not be
  // taken into account.
  auto hash = tcf::ComputeHash(ev);
  if (!hash)
    return std::unexpected(Errorf("retention: append snapshot event: {}", W(hash.error())));
  ev.Hash = std::move(*hash);
  return ev;
}

base::Result<tcf::Event> CreateSnapshot(const base::Context& ctx, tcf::Store& store,
                                        std::string_view kind, std::string_view artifact_id,
                                        base::Clock& clock) {
  TV_TRY(ctx.Err());
  auto record = store.ReadArtifact(kind, artifact_id);
  if (!record) {
    return std::unexpected(
        Errorf("retention: read artifact {}: {}", artifact_id, W(record.error())));
  }
  auto events = store.ReadEvents(kind, artifact_id);
  if (!events) return std::unexpected(Errorf("retention: read events: {}", W(events.error())));
  // The record names the artifact as its file does; the snapshot names the one asked for.
  record->ArtifactID = std::string(artifact_id);
  TV_ASSIGN_OR_RETURN(tcf::Event ev, SnapshotEventFor(ctx, store, kind, *record, *events, clock));
  // If main gained an event after the reads, ParentHash is no longer the head and the append
  // fails. The cause is wrapped, so a caller can recognize the mismatch, and nothing is retried
  // here.
  if (base::Error err = store.AppendEvent(kind, ev)) {
    return std::unexpected(Errorf("retention: append snapshot event: {}", W(err)));
  }
  return ev;
}

}  // namespace torvelin::retention
