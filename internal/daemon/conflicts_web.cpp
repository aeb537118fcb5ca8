/*
 * Turns a decision about a recorded conflict into the payload that replaces the competing heads,
 * and supplies the conflict list and detail to the web side. The command's picked head and the
 * web's action both end in ResolveThroughEngine; they differ in the agent name they record and in
 * the callback that builds the payload. Reading tolerates unwired stores by returning less, while
 * resolving fails without them.
 */
#include "internal/daemon/conflicts_web.h"

#include "internal/base/json_writer.h"
#include "internal/base/text.h"
#include "internal/conflicts/resolution.h"
#include "internal/daemon/conversations_web.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {

namespace {

using base::Errorf;

// Tests the body in order: blank is refused, a JSON object of a recognised format is taken whole,
// and other text is wrapped in the kind's payload. Trimming serves the tests only, so a wrapped
// body keeps its outer whitespace: " note\n" for a memory whose heads yield no format becomes a
// MemoryPayload of "markdown" and " note\n".
base::Result<base::RawJSON> ManualPayload(const tcf::Store& store, const conflicts::Conflict& c,
                                          const std::string& body) {
  const std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return std::unexpected(base::NewError("conflicts: manual body is required"));
  // A leading brace is not enough. Text such as "{draft" for which PayloadFormat finds nothing
  // falls through and is treated as plain text.
  if (trimmed.starts_with("{") && !conflicts::PayloadFormat(trimmed).empty()) {
    return base::RawJSON{std::string(trimmed)};
  }
  if (c.Kind == tcf::kKindConversation) {
    return std::unexpected(base::NewError(
        "conflicts: manual conversation merge requires a full JSON conversation payload"));
  }
  if (c.Kind != tcf::kKindMemory && c.Kind != tcf::kKindSkill && c.Kind != tcf::kKindTool) {
    return std::unexpected(Errorf("conflicts: manual merge is not supported for kind {}", c.Kind));
  }
  // The heads' format, the first one found: their events in one pass, else their stored payloads.
  std::vector<std::string> ids;
  for (const auto& h : c.Heads) ids.push_back(h.EventID);
  std::string format;
  // The result lines up with Heads by index because ids was filled in that order. A failed search
  // is not reported: format stays empty and the kind's default below applies.
  if (auto found = conflicts::FindLogEvents(store, c.Kind, c.ArtifactID, ids)) {
    for (size_t i = 0; i < c.Heads.size() && format.empty(); ++i) {
      const base::RawJSON& p = (*found)[i] ? (*found)[i]->Payload : c.Heads[i].FullPayload;
      format = conflicts::PayloadFormat(p.Bytes);
    }
  }
  if (c.Kind == tcf::kKindTool) {
    return tcf::EncodePayload(tcf::ToolPayload{format.empty() ? "manual" : format, body});
  }
  if (c.Kind == tcf::kKindSkill) {
    return tcf::EncodePayload(tcf::SkillPayload{format.empty() ? "skill.md" : format, body});
  }
  return tcf::EncodePayload(tcf::MemoryPayload{format.empty() ? "markdown" : format, body});
}

}  // namespace

base::Result<base::RawJSON> WebResolutionPayload(const tcf::Store& store,
                                                 const conflicts::Conflict& c,
                                                 const std::string& action,
                                                 const std::string& manual_body) {
  // Accepting a head is tried first, so "manual" is compared only when AcceptedHead does not
  // recognise the action.
  if (std::optional<size_t> head = web::api::AcceptedHead(action)) {
    auto p = conflicts::HeadPayload(store, c, *head);
    if (!p) return std::unexpected(Errorf("conflicts: {}", base::W(p.error())));
    return p;
  }
  if (action == "manual") return ManualPayload(store, c, manual_body);
  return std::unexpected(Errorf("conflicts: unsupported resolve action {}", base::Quote(action)));
}

// The null checks must precede ResolveRecorded, because the payload callbacks of both callers
// dereference the store unchecked. Without an engine the device name is empty and settle stays an
// empty function.
base::Result<conflicts::ResolveOutcome> ResolveThroughEngine(
    const ConflictResolveDeps& d, const std::string& id, std::string_view source_agent,
    const std::function<base::Result<base::RawJSON>(const conflicts::Conflict&)>& payload) {
  if (d.Conflicts == nullptr) return std::unexpected(base::NewError("conflicts: store not wired"));
  if (d.Store == nullptr) {
    return std::unexpected(base::NewError("conflicts: canonical store not wired"));
  }
  const std::string device = d.Orch != nullptr ? d.Orch->LocalDeviceID() : std::string();
  conflicts::Settler settle;
  if (d.Orch != nullptr) {
    // Captures d by reference, so settle must not outlive this call. Of the engine's result only
    // the error is passed on.
    settle = [&d](const conflicts::Conflict& c, const base::RawJSON& chosen,
                  const conflicts::ResolutionAppend& append) -> base::Error {
      auto settled = d.Orch->SettleConflict(c.ArtifactID, c.Kind, chosen, append);
      return settled ? base::Error{} : settled.error();
    };
  }
  return conflicts::ResolveRecorded(*d.Conflicts, conflicts::ResolveLockPath(d.Conflicts->Root),
                                    d.Store, id, source_agent, device, payload, settle);
}

base::Result<base::RawJSON> ResolvePickedHeadForCommand(const ConflictResolveDeps& d,
                                                        const std::string& id, int64_t pick) {
  std::string source;
  TV_ASSIGN_OR_RETURN(
      conflicts::ResolveOutcome outcome,
      ResolveThroughEngine(d, id, conflicts::kCommandResolveAgent,
                           [&](const conflicts::Conflict& c) -> base::Result<base::RawJSON> {
                             TV_ASSIGN_OR_RETURN(base::RawJSON p,
                                                 conflicts::PickedHeadPayload(*d.Store, c, pick));
                             // The index is used only after PickedHeadPayload has succeeded with
                             // pick; the indexing itself checks no range, so this order matters.
                             source = c.Heads[static_cast<size_t>(pick)].SourceAgent;
                             return p;
                           }));
  // A successful result can still carry ReadErr, so it needs its own test before the outcome is
  // reported.
  if (outcome.ReadErr) return std::unexpected(outcome.ReadErr);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("source");
  w.String(source);
  w.Key("cleared");
  w.Bool(outcome.Cleared);
  w.EndObject();
  return base::RawJSON{w.Take()};
}

base::Result<std::vector<conflicts::Conflict>> ConflictsWebAccessor::List() {
  if (d_.Conflicts == nullptr) return std::vector<conflicts::Conflict>{};
  return d_.Conflicts->ListSummaries();
}

std::optional<web::api::ConflictListSummary> ConflictsWebAccessor::ListSummary(
    const conflicts::Conflict& c) {
  if (c.Kind != tcf::kKindConversation || d_.Store == nullptr) return std::nullopt;
  auto record = d_.Store->ReadArtifact(tcf::kKindConversation, c.ArtifactID);
  if (!record) return std::nullopt;
  auto summary = ConversationsWebAccessor(d_).Summarize(*record);
  if (!summary) return std::nullopt;
  // The trimmed title is only compared: " abc " for artifact "abc" gives no summary, but a title
  // that passes is returned untrimmed.
  const std::string_view title = base::TrimSpace(summary->Title);
  if (title.empty() || title == c.ArtifactID) return std::nullopt;
  return web::api::ConflictListSummary{summary->Title, summary->Description};
}

// The result degrades in steps: nothing without a record, the bare record without a canonical
// store, the record with AnalysisErr when the analysis fails, and otherwise the full analysis.
std::optional<web::api::ConflictDetail> ConflictsWebAccessor::Get(const std::string& id) {
  if (d_.Conflicts == nullptr) return std::nullopt;
  auto record = d_.Conflicts->Get(id);
  if (!record) return std::nullopt;
  web::api::ConflictDetail out{*record, std::nullopt, {}};
  if (d_.Store == nullptr) return out;
  // Heads A and B come from one pass over the log, on the loader's first call; the analysis asks
  // for them in that order.
  std::optional<std::vector<std::optional<tcf::Event>>> loaded;
  web::api::ConflictEventLoader load =
      [&](const base::Context& ctx, std::string_view kind, std::string_view artifact_id,
          std::string_view event_id) -> base::Result<std::optional<tcf::Event>> {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    // Later calls are answered from this first search by event ID alone; their kind and artifact
    // ID are not compared.
    if (!loaded) {
      std::vector<std::string> ids;
      for (size_t i = 0; i < std::min<size_t>(2, record->Heads.size()); ++i) {
        ids.push_back(record->Heads[i].EventID);
      }
      TV_ASSIGN_OR_RETURN(loaded, conflicts::FindLogEvents(*d_.Store, kind, artifact_id, ids));
    }
    for (auto& ev : *loaded) {
      // Moves the event out, so a loaded entry can be handed over only once.
      if (ev && ev->EventID == event_id) return std::move(ev);
    }
    // An event that is not in the log is an empty success, distinct from a failed read.
    return std::optional<tcf::Event>{};
  };
  auto analysis = web::api::AnalyzeConflict(*record, load);
  if (!analysis) {
    out.AnalysisErr = analysis.error();
    return out;
  }
  // Equivalent heads need no decision: the record goes unless new heads replaced it meanwhile.
  if (analysis->AutoResolvable) (void)d_.Conflicts->ClearIf(*record);
  // The analysis is returned even if ClearIf has just removed the record, so a later Get of the
  // same id may find nothing.
  out.Analysis = std::move(*analysis);
  return out;
}

base::Error ConflictsWebAccessor::Resolve(const std::string& id, const std::string& action,
                                          const std::string& manual_body) {
  auto outcome =
      ResolveThroughEngine({d_.Conflicts, d_.Store, d_.Orch}, id, conflicts::kWebResolveAgent,
                           [&](const conflicts::Conflict& c) {
                             return WebResolutionPayload(*d_.Store, c, action, manual_body);
                           });
  if (!outcome) return outcome.error();
  // Replaces the cause in ReadErr with the web's not-found error, whereas the command path returns
  // that cause itself.
  if (outcome->ReadErr) return web::api::ErrConflictNotFound;
  return {};
}

}  // namespace torvelin::daemon
