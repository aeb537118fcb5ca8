// Hermes sessions into conversation artifacts and back. A session this system wrote carries the
// artifact's ID as its own and the portable source, so that when Hermes continues it the import
// merges the new turns into that artifact's main branch instead of creating a second one.

#include <algorithm>
#include <iterator>
#include <set>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/conversation_merge.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/adapter/hermes/db/hermesdb.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/hermes/transcode.h"
#include "internal/adapter/opaque.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::hermes {

using base::Errorf;
using base::W;
namespace fp = base::filepath;

namespace {

// Baselines and snapshots are not counted, so the comparison in ImportOneSession walks past them
// to the last create, update or resolution.
bool IsStateEvent(const tcf::Event& e) {
  return e.Type == tcf::kEventTypeCreate || e.Type == tcf::kEventTypeUpdate ||
         e.Type == tcf::kEventTypeResolution;
}

// The type alone is not enough: an event of these types whose payload holds no full state is no
// carrier.
bool IsFullStateCarrier(const tcf::Event& e) {
  return (IsStateEvent(e) || e.Type == tcf::kEventTypeBaseline ||
          e.Type == tcf::kEventTypeSnapshot) &&
         tcf::HasFullStatePayload(e.Payload);
}

// "/h/state.db" and "s-one" give "/h/state.db#session=s-one". ImportOneSession stores and looks up
// this key, and OwnSessionOf takes it apart again, so a change of form would cut existing records
// off from their sessions.
std::string SourcePathOf(const std::string& abs_db, const std::string& session_id) {
  return abs_db + "#session=" + session_id;
}

// A missing title and an empty one both fall back to the session ID, so the artifact still gets a
// name.
std::string NameOf(const adapter::hermes::db::SessionBundle& b) {
  if (b.Session.Title && !b.Session.Title->empty()) return *b.Session.Title;
  return b.Session.ID;
}

// The JSON text of a message's identity: {timestamp, role, content, tool_calls, tool_call_id,
// tool_name}, absent texts as "".
struct IdentityRecord {
  double Timestamp = 0;
  std::string Role;
  std::string Content;
  std::string ToolCalls;
  std::string ToolCallID;
  std::string ToolName;
  static constexpr auto Fields() {
    using base::Field;
    using R = IdentityRecord;
    return std::tuple{Field("timestamp", &R::Timestamp),     Field("role", &R::Role),
                      Field("content", &R::Content),         Field("tool_calls", &R::ToolCalls),
                      Field("tool_call_id", &R::ToolCallID), Field("tool_name", &R::ToolName)};
  }
};

// Two rows have the same key when all six values agree. An absent text and an empty one are
// treated alike, and a row's ID is not part of the key.
std::string HermesMessageIdentityKey(const adapter::hermes::db::MessageRow& m) {
  // Filled by position, so these values must keep the order in which IdentityRecord declares its
  // fields; most are strings, and a swap would still compile.
  IdentityRecord r{m.Timestamp,
                   m.Role,
                   m.Content.value_or(""),
                   m.ToolCalls.value_or(""),
                   m.ToolCallID.value_or(""),
                   m.ToolName.value_or("")};
  auto json = base::EncodeJson(r);
  // A timestamp that is no finite number has no JSON form; such a row keys by its role alone and
  // is then never taken for another row's equal.
  return json ? *json : "\x01" + m.Role;
}

// Portable is true when the rows were rebuilt from canonical events and false when they are a
// session stored in Hermes' own form. It decides between WritePortable and InsertSession.
struct DecodedBundle {
  adapter::hermes::db::SessionBundle Bundle;
  bool Portable = false;
};

// Takes a payload that stands on its own. A delta falls through to the error at the end, so
// callers fold the log first.
base::Result<DecodedBundle> DecodeAnyConversationFormat(const std::string& artifact_id,
                                                        const tcf::Event& event) {
  TV_ASSIGN_OR_RETURN(tcf::ConversationPayload payload, tcf::DecodeConversationPayload(event));
  if (payload.Format == tcf::kFormatConversationV1) {
    return DecodedBundle{DecodePortableBundleFromCanonical(
                             artifact_id, event.Provenance.SourceAgent, payload.Events),
                         true};
  }
  if (payload.Format == tcf::kFormatHermesSessionV1) {
    auto bundle = adapter::hermes::db::UnmarshalBundle(payload.Content);
    if (!bundle) {
      return std::unexpected(Errorf("hermes: unmarshal session bundle: {}", W(bundle.error())));
    }
    return DecodedBundle{std::move(*bundle), false};
  }
  return std::unexpected(
      Errorf("hermes: unsupported conversation format {}", base::Quote(payload.Format)));
}

// The events from the newest full (non-delta) conversation state on; the whole list without one.
std::vector<tcf::Event> ConversationMaterializationSuffix(const std::vector<tcf::Event>& events) {
  // Counts an unsigned index down without wrapping: three events are visited as 2, 1, 0, and an
  // empty list not at all.
  for (size_t i = events.size(); i-- > 0;) {
    const tcf::Event& e = events[i];
    if (!IsFullStateCarrier(e)) continue;
    auto p = tcf::DecodeConversationPayload(e);
    // A delta or a payload that does not decode is passed over and the search goes on to older
    // events. With full, delta, full, delta the result starts at index 2 and holds two events.
    if (p && p->Format != tcf::kFormatConversationDeltaV1) {
      return {events.begin() + static_cast<std::ptrdiff_t>(i), events.end()};
    }
  }
  return events;
}

// The rows every canonical state of the log decodes to, in log order.
std::vector<adapter::hermes::db::MessageRow> HistoricalCanonicalMessageRows(
    const std::vector<tcf::Event>& events, const std::string& artifact_id) {
  std::vector<adapter::hermes::db::MessageRow> rows;
  for (const tcf::Event& e : events) {
    if (!IsFullStateCarrier(e)) continue;
    auto p = tcf::DecodeConversationPayload(e);
    // Payloads that do not decode and sessions in Hermes' own form are skipped without an error.
    if (!p ||
        (p->Format != tcf::kFormatConversationV1 && p->Format != tcf::kFormatConversationDeltaV1)) {
      continue;
    }
    adapter::hermes::db::SessionBundle b =
        DecodeBundleFromCanonical(artifact_id, e.Provenance.SourceAgent, p->Events);
    // Successive full states repeat their common turns, so the same row can appear here many
    // times; HistoricalRowsAbsentFromCurrent removes the repeats.
    for (auto& m : b.Messages) rows.push_back(std::move(m));
  }
  return rows;
}

std::vector<adapter::hermes::db::MessageRow> HistoricalRowsAbsentFromCurrent(
    const std::vector<adapter::hermes::db::MessageRow>& earlier,
    const std::vector<adapter::hermes::db::MessageRow>& current) {
  // Does two jobs: seeded with the current rows it keeps them out, and growing with each earlier
  // row it drops repeats. Earlier a, b, a, c against current b gives a, c.
  std::set<std::string> seen;
  for (const auto& m : current) seen.insert(HermesMessageIdentityKey(m));
  std::vector<adapter::hermes::db::MessageRow> out;
  for (const auto& m : earlier) {
    if (seen.insert(HermesMessageIdentityKey(m)).second) out.push_back(m);
  }
  return out;
}

// An empty Bundle has two meanings, told apart by RedactionSeen: without a redaction the compacted
// events are worth a look, with one there is nothing to export. History is filled for portable
// bundles alone.
struct Exportable {
  std::optional<adapter::hermes::db::SessionBundle> Bundle;
  std::vector<adapter::hermes::db::MessageRow> History;
  bool RedactionSeen = false;
  bool Portable = false;
};

// Narrows the log to main-branch events after the last redaction, takes the newest state event as
// the header, gives it the folded payload and decodes that.
base::Result<Exportable> ExportableBundleFromActiveLog(const std::vector<tcf::Event>& all,
                                                       const std::string& artifact_id) {
  Exportable out;
  // A chain that does not verify gives an empty result, not an error. The exporter then turns to
  // the full log, where the same check does report the failure.
  if (tcf::VerifyChain(all)) return out;
  std::vector<tcf::Event> counted;
  size_t from = 0;
  // Runs to the end without a break, so the last redaction wins: with redactions at 2 and 5,
  // counting starts at 6. Redactions are looked for on every branch, before side branches are
  // filtered out.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Type == tcf::kEventTypeRedaction) {
      from = i + 1;
      out.RedactionSeen = true;
    }
  }
  // The Hermes session stands for the main branch: a turn on a side branch (a fork continued in
  // another agent) is no turn of it.
  std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(),
               std::back_inserter(counted), tcf::IsMainBranchEvent);
  const tcf::Event* selected = nullptr;
  // Supplies the event whose ID, type and provenance accompany the decoded payload. It need not
  // carry the full state itself, since the fold below can replace its payload.
  for (size_t i = counted.size(); i-- > 0;) {
    const tcf::Event& e = counted[i];
    if (IsStateEvent(e) || IsFullStateCarrier(e)) {
      selected = &e;
      break;
    }
  }
  // RedactionSeen is already set at this point, so the caller can still tell a redacted
  // conversation from one without usable state.
  if (selected == nullptr) return out;
  std::vector<adapter::hermes::db::MessageRow> earlier =
      HistoricalCanonicalMessageRows(counted, artifact_id);
  // A copy, because its payload may be replaced below and the event in counted should stay as it
  // was read.
  tcf::Event chosen = *selected;
  TV_ASSIGN_OR_RETURN(
      tcf::FoldedConversationBytes folded,
      tcf::MaterializedConversationPayloadBytes(ConversationMaterializationSuffix(counted)));
  // The materialized form belongs to the payload being replaced, so it is cleared together with
  // it. When the fold finds nothing, the event is decoded as it stands.
  if (folded.Found) {
    chosen.Payload = std::move(folded.Bytes);
    chosen.MaterializedConversation.reset();
  }
  auto decoded = DecodeAnyConversationFormat(artifact_id, chosen);
  if (!decoded) {
    if (chosen.Type == tcf::kEventTypeSnapshot) {
      return std::unexpected(
          Errorf("hermes: decode snapshot event {}: {}", chosen.EventID, W(decoded.error())));
    }
    return std::unexpected(
        Errorf("hermes: decode event {}: {}", chosen.EventID, W(decoded.error())));
  }
  out.Portable = decoded->Portable;
  // History holds rows that earlier states had and the current one lacks. A session in Hermes' own
  // form is written back without it.
  if (out.Portable)
    out.History = HistoricalRowsAbsentFromCurrent(earlier, decoded->Bundle.Messages);
  out.Bundle = std::move(decoded->Bundle);
  return out;
}

// Reads the log together with its compacted events. The two callers pass their own read_failure
// text, so an error shows which step needed the full log.
base::Result<Exportable> ExportableFromFullLog(const tcf::Store& store,
                                               const std::string& artifact_id,
                                               std::string_view read_failure) {
  auto all = store.ReadEventsIncludingCompacted(tcf::kKindConversation, artifact_id);
  if (!all) return std::unexpected(Errorf("{}: {}", read_failure, W(all.error())));
  // Fatal here, unlike in ExportableBundleFromActiveLog: there is no further log to fall back on.
  if (base::Error err = tcf::VerifyChain(*all)) {
    return std::unexpected(Errorf("hermes: event log invalid: {}", W(err)));
  }
  return ExportableBundleFromActiveLog(*all, artifact_id);
}

// The id of the Hermes session of db_path that the conversation was imported from; "" when it
// came from elsewhere.
base::Result<std::string> OwnSessionOf(const tcf::Store& store, const std::string& artifact_id,
                                       const std::string& db_path) {
  auto record = store.ReadArtifact(tcf::kKindConversation, artifact_id);
  if (!record) return std::unexpected(record.error());
  auto abs = fp::Abs(db_path);
  if (!abs) return std::unexpected(Errorf("hermes: resolve db path: {}", W(abs.error())));
  // An empty session ID leaves just the part shared by all sessions of this database, such as
  // "/h/state.db#session=".
  const std::string prefix = SourcePathOf(*abs, "");
  // "/h/state.db#session=s-one" gives "s-one"; a path from another agent or another database gives
  // "". The size test covers a source path that stops right after the prefix.
  if (!record->SourcePath.starts_with(prefix) || record->SourcePath.size() == prefix.size()) {
    return std::string();
  }
  return record->SourcePath.substr(prefix.size());
}

// Writes a portable bundle: into the Hermes session the conversation came from when that session
// holds its first turns (so that a conversation continued in another agent goes on in the same
// Hermes session), else as the session this system keeps for it.
base::Error WritePortable(const tcf::Store& store, const std::string& artifact_id,
                          const std::string& db_path, adapter::hermes::db::SessionBundle bundle,
                          const std::vector<adapter::hermes::db::MessageRow>& history) {
  TV_ASSIGN_OR_RETURN_ERR(std::string own, OwnSessionOf(store, artifact_id, db_path));
  if (!own.empty()) {
    // Has three outcomes: an error ends the export, true means the session now holds the
    // conversation, and false means its rows do not fit and the portable session is written
    // instead. The messages are passed without moving the bundle, because that last case still
    // needs it whole.
    auto extended = adapter::hermes::db::ExtendSession(
        db_path, own, bundle.Messages, [](std::string_view role, std::string_view content) {
          return tcf::NormalizeTextTurn(role, content);
        });
    if (!extended) return Errorf("hermes: continue session {}: {}", own, W(extended.error()));
    // Stopping here keeps the conversation from appearing in Hermes twice, once as its own session
    // and once as the portable one.
    if (*extended) return {};
  }
  return adapter::hermes::db::InsertPortableSession(db_path, std::move(bundle), history);
}

}  // namespace

base::Result<std::vector<std::string>> Adapter::ImportConversationsFromDB(
    const base::Context& ctx, tcf::Store& store, const std::string& db_path, double mark) {
  if (ctx.Done()) {
    return std::unexpected(Errorf("hermes: import-conversations cancelled: {}", W(ctx.Err())));
  }
  // The source path is built from the absolute path, so a database opened by a relative path still
  // matches the records made from it earlier.
  auto abs = fp::Abs(db_path);
  if (!abs) return std::unexpected(Errorf("hermes: resolve db path: {}", W(abs.error())));
  auto bundles = adapter::hermes::db::ListSessions(*abs, mark);
  if (!bundles) return std::unexpected(Errorf("hermes: list sessions: {}", W(bundles.error())));
  return ImportSessionBundles(ctx, store, *abs, *bundles);
}

// Each session is either merged into a conversation already known, skipped, or recorded by
// ImportOneSession. An error stops the loop and drops the list of IDs, but what earlier sessions
// wrote stays in the store.
base::Result<std::vector<std::string>> Adapter::ImportSessionBundles(
    const base::Context& ctx, tcf::Store& store, const std::string& abs_db,
    const std::vector<adapter::hermes::db::SessionBundle>& bundles) {
  const ProvenanceArgs prov = OpaqueParams();
  std::vector<std::string> ids;
  for (const adapter::hermes::db::SessionBundle& bundle : bundles) {
    std::vector<tcf::ConversationEvent> events = EncodeBundleAsCanonical(bundle);
    auto merged = MergeConversationByThread(ctx, store, bundle.Session.ID, events,
                                            EncodeCanonicalConversationPayload, prov);
    if (!merged) return std::unexpected(merged.error());
    // The merge may return several IDs or none. A handled session must not reach ImportOneSession,
    // which would record it a second time under its source path.
    if (merged->Handled) {
      ids.insert(ids.end(), merged->IDs.begin(), merged->IDs.end());
      continue;
    }
    // A session this system wrote that the merge did not claim has no artifact left. Recording it
    // would bring a deleted conversation back under a new ID. The test has to follow the merge, or
    // continued portable sessions would be skipped as well.
    if (bundle.Session.Source == adapter::hermes::db::kPortableSource) continue;
    auto id = ImportOneSession(store, abs_db, bundle, events);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Returns the artifact's ID whether or not something was written. An event is added when the
// session is new, or when its payload differs from the last recorded state and would not set the
// main branch back.
base::Result<std::string> Adapter::ImportOneSession(
    tcf::Store& store, const std::string& abs_db, const adapter::hermes::db::SessionBundle& bundle,
    const std::vector<tcf::ConversationEvent>& events) {
  const std::string source_path = SourcePathOf(abs_db, bundle.Session.ID);
  tcf::ConversationPayload payload;
  // The canonical form keeps the shared conversation events, the other keeps Hermes' rows, with
  // session fields such as the source.
  if (CanonicalConversations) {
    payload.Format = tcf::kFormatConversationV1;
    payload.Events = events;
  } else {
    auto json = adapter::hermes::db::MarshalBundle(bundle);
    if (!json)
      return std::unexpected(Errorf("hermes: marshal session bundle: {}", W(json.error())));
    payload.Format = tcf::kFormatHermesSessionV1;
    payload.Content = std::move(*json);
  }
  // Encoded before the lookup because the comparison below works on the encoded payload.
  TV_ASSIGN_OR_RETURN(base::RawJSON encoded, tcf::EncodePayload(payload));

  auto found = store.FindBySourcePath(tcf::kKindConversation, source_path);
  if (!found) return std::unexpected(Errorf("hermes: find by source path: {}", W(found.error())));
  if (*found) {
    const std::string id = (*found)->ArtifactID;
    auto log = store.ReadEvents(tcf::kKindConversation, id);
    if (!log) return std::unexpected(Errorf("hermes: compare payload: {}", W(log.error())));
    // Compares with the newest state event and then stops. A session that went from A to B and
    // back to A is therefore not taken for unchanged because of the older A.
    for (size_t i = log->size(); i-- > 0;) {
      if (!IsStateEvent((*log)[i])) continue;
      if ((*log)[i].Payload == encoded) return id;
      break;
    }
    // A second guard for payloads that differ: when the conversation has gained turns elsewhere, a
    // session still showing the earlier ones must not become the newest state. With four turns on
    // main and two in the session, the ID comes back and no event is added.
    ThreadRef ref;
    ref.ArtifactID = id;
    ref.BranchID = tcf::kMainBranch;
    if (WouldRevertThreadRef(store, tcf::ExtractTextTurns(events), ref)) return id;
  }

  // Taken once, so the record and its event carry the same time.
  const base::Time now = ImportTime();
  std::string parent;
  std::string type;
  std::string id;
  bool created = false;
  if (*found) {
    tcf::Artifact record = std::move(**found);
    // The head returned becomes the parent of the new event, which ties the update to the main
    // branch. It is read before the record is written because the call is also given the record
    // itself.
    TV_ASSIGN_OR_RETURN(parent, RefreshMainBranchHead(store, tcf::kKindConversation, &record));
    record.UpdatedAt = now;
    record.Name = NameOf(bundle);
    // Written before the event. If the append below fails, the new name and time of an existing
    // record remain; only a record created in this call is removed.
    TV_TRY(store.WriteArtifact(record));
    id = record.ArtifactID;
    type = tcf::kEventTypeUpdate;
  } else {
    tcf::Artifact record;
    record.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    record.ArtifactID = tcf::NewID();
    // Hermes sessions are recorded as global, tied to no project.
    record.Kind = tcf::kKindConversation;
    record.Scope = tcf::kScopeGlobal;
    record.Name = NameOf(bundle);
    record.SourcePath = source_path;
    record.CreatedAt = now;
    record.UpdatedAt = now;
    TV_TRY(store.WriteArtifact(record));
    id = record.ArtifactID;
    type = tcf::kEventTypeCreate;
    created = true;
  }
  tcf::Event ev = NewAdapterEvent(id, type, now, DeviceID(), kAgentName, kAdapterVersion, "",
                                  std::move(encoded), std::move(parent));
  if (base::Error err = store.AppendEvent(tcf::kKindConversation, std::move(ev))) {
    // Without this a failed append would leave a conversation with no event. The result of the
    // deletion is dropped because the append error is the one worth reporting.
    if (created) (void)store.DeleteArtifact(tcf::kKindConversation, id);
    return std::unexpected(err);
  }
  return id;
}

// Tries three sources in order of cost: the cached fold, the active log, and the log with its
// compacted events. A portable bundle whose stored session needs earlier rows moves on to a later
// source.
base::Error Adapter::ExportConversationsToDB(const base::Context& ctx, tcf::Store& store,
                                             const std::string& artifact_id,
                                             const std::string& db_path) {
  if (ctx.Done()) return Errorf("hermes: export-conversations cancelled: {}", W(ctx.Err()));
  // The fast path: a cached fold that is the log's head, written when the stored session already
  // shows exactly its earlier visible rows.
  auto cached = tcf::ValidatedCachedMaterializedConversationPayload(store, artifact_id);
  if (!cached) return Errorf("hermes: validate cached portable payload: {}", W(cached.error()));
  // A cached payload in any other format is left to the log path below.
  if (cached->Found && cached->Payload.Format == tcf::kFormatConversationV1) {
    auto last = store.LastEvent(tcf::kKindConversation, artifact_id);
    if (!last) return Errorf("hermes: read cached portable head: {}", W(last.error()));
    if (!last->Found)
      return Errorf("hermes: cached portable head missing for artifact {}", artifact_id);
    auto bytes = tcf::EncodePayload(cached->Payload);
    if (!bytes) return Errorf("hermes: encode materialized portable payload: {}", W(bytes.error()));
    // The cache holds a payload and no event, so the log's last header lends it the provenance and
    // ID that decoding reads.
    tcf::Event head = std::move(last->Header);
    head.Payload = std::move(*bytes);
    head.MaterializedConversation.reset();
    TV_ASSIGN_OR_RETURN_ERR(DecodedBundle decoded, DecodeAnyConversationFormat(artifact_id, head));
    // A conversation of tool calls alone may have no visible rows. That is a success, and it
    // returns before the database is touched.
    if (decoded.Bundle.Messages.empty()) return {};
    auto needs = adapter::hermes::db::PortableRepairNeedsHistory(db_path, decoded.Bundle);
    if (!needs) return Errorf("hermes: preflight portable repair: {}", W(needs.error()));
    // The cached payload knows nothing of rows from earlier states, so history can be passed empty
    // only when none is needed. Otherwise control falls through to the log.
    if (!*needs) return WritePortable(store, artifact_id, db_path, std::move(decoded.Bundle), {});
  }

  auto events = store.ReadEvents(tcf::kKindConversation, artifact_id);
  if (!events) return Errorf("hermes: read events: {}", W(events.error()));
  if (events->empty()) return Errorf("hermes: no events for artifact {}", artifact_id);
  TV_ASSIGN_OR_RETURN_ERR(Exportable ex, ExportableBundleFromActiveLog(*events, artifact_id));
  // After a redaction the compacted events are deliberately not searched: they could hold the very
  // content that was taken out.
  if (!ex.Bundle && !ex.RedactionSeen) {
    TV_ASSIGN_OR_RETURN_ERR(
        ex, ExportableFromFullLog(store, artifact_id, "hermes: read events including compacted"));
  } else if (ex.Bundle && ex.Portable) {
    // The same question as on the fast path, asked of the bundle from the active log. If history
    // is needed, everything is rebuilt from the full log, since states that were compacted away
    // may hold the missing rows.
    auto needs = adapter::hermes::db::PortableRepairNeedsHistory(db_path, *ex.Bundle);
    if (!needs) return Errorf("hermes: preflight portable repair: {}", W(needs.error()));
    if (*needs) {
      TV_ASSIGN_OR_RETURN_ERR(
          ex, ExportableFromFullLog(store, artifact_id,
                                    "hermes: read events including compacted for portable repair"));
    }
  }
  // Reached after a redaction with no later state, or when even the full log has no state on the
  // main branch.
  if (!ex.Bundle) {
    return Errorf("hermes: artifact {} is redacted or has no exportable payload; nothing to export",
                  artifact_id);
  }
  if (ex.Bundle->Messages.empty()) return {};
  if (ex.Portable)
    return WritePortable(store, artifact_id, db_path, std::move(*ex.Bundle), ex.History);
  // A session in Hermes' own form goes back under its own ID and source, not the artifact's ID.
  return adapter::hermes::db::InsertSession(db_path, std::move(*ex.Bundle));
}

}  // namespace torvelin::adapter::hermes
