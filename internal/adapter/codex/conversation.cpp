// Codex conversation import and export: an ordinary rollout becomes a conversation artifact
// keyed by its absolute path (canonical events kept incrementally by the encode cache, or the
// whole file as the legacy "codex.session.jsonl" payload); projections that an older reading
// stored with more than is imported now (system turns, tool traffic, commentary) are repaired on
// the way in; each conversation gets the title Codex shows for its thread.

#include <optional>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/encode_cache.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/conversation_import.h"
#include "internal/adapter/conversation_repair.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/session_title.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::codex {

namespace {

// Wraps the rollout's bytes unparsed as the content of a payload; ConversationDecode hands that
// content back as it is.
base::Result<base::RawJSON> ConversationEncode(std::string_view bytes) {
  tcf::ConversationPayload p;
  p.Format = kFormatCodexSession;
  p.Content = std::string(bytes);
  return tcf::EncodePayload(p);
}

}  // namespace

// The payload's rollout text: the rows of a canonical payload, else its content unchanged.
base::Result<std::string> ConversationDecode(const tcf::Event& event) {
  TV_ASSIGN_OR_RETURN(tcf::ConversationPayload p, tcf::DecodeConversationPayload(event));
  if (p.Format == "tcf.conversation.v1") return DecodeCanonical(p.Events);
  // A member of a local is not moved implicitly on return: without std::move the whole rollout
  // text would be copied.
  return std::move(p.Content);
}

// A stored event that the portable reading never yields.
bool LegacyCodexProjectionResidue(const tcf::ConversationEvent& e) {
  // System and tool events count by type or role alone; an assistant event counts by the phase in
  // its native extras. RepairLegacyNativeProjection uses this as a cheap test on the stored events
  // before it reads the rollout.
  if (e.Type == "system_note" || e.Role == "system" || e.Type == "tool_call" ||
      e.Type == "tool_result") {
    return true;
  }
  if (e.Role != "assistant" || e.NativeExtras.empty()) return false;
  auto extras = base::ParseJson(e.NativeExtras.Bytes);
  // Extras that do not parse, or that hold no phase text, say nothing against the event: it is
  // kept rather than repaired away.
  if (!extras || !extras->IsObject()) return false;
  const base::JsonValue* phase = extras->Find("phase");
  if (phase == nullptr || !phase->IsString() || phase->AsString().empty()) return false;
  return !CodexFinalAnswerPhase(phase->AsString());
}

namespace {

// What identifies a tool event in CodexExecutionMessageKey. Role and native extras are left out,
// so two readings of one call that differ only there get the same key.
struct KeyFields {
  std::string Type;
  std::string CallID;
  std::string ToolName;
  base::RawJSON Input;
  std::vector<tcf::ContentBlock> Content;
  bool IsError = false;
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("type", &KeyFields::Type),
                      Field("call_id", &KeyFields::CallID, kOmitEmpty),
                      Field("tool_name", &KeyFields::ToolName, kOmitEmpty),
                      Field("input", &KeyFields::Input, kOmitEmpty),
                      Field("content", &KeyFields::Content, kOmitEmpty),
                      Field("is_error", &KeyFields::IsError, kOmitEmpty)};
  }
};

}  // namespace

// A looser identity than ConversationEventEquivalent, for finding a stored event again when the
// two readings do not match exactly. User turns and other kinds get no key, which keeps them from
// being collected or removed as execution events.
std::optional<std::string> CodexExecutionMessageKey(const tcf::ConversationEvent& e) {
  std::string prefix;
  base::Result<std::string> body = std::string();
  if (e.Type == "tool_call" || e.Type == "tool_result") {
    // Adding '\0' as a char puts a real NUL into the string, where a literal "tool\0" would end
    // before it. The prefix is needed because system and assistant events both encode just their
    // content: the same text under both roles must give two keys.
    prefix = std::string("tool") + '\0';
    body = base::EncodeJson(KeyFields{e.Type, e.CallID, e.ToolName, e.Input, e.Content, e.IsError});
  } else if (e.Type == "system_note" || (e.Type == "turn" && e.Role == "system")) {
    prefix = std::string("system") + '\0';
    body = base::EncodeJson(e.Content);
  } else if (e.Type == "turn" && e.Role == "assistant") {
    prefix = std::string("assistant") + '\0';
    body = base::EncodeJson(e.Content);
  } else {
    return std::nullopt;
  }
  // An event that cannot be encoded gets no key and so stays in the conversation.
  if (!body || body->empty()) return std::nullopt;
  return prefix + *body;
}

// Removes from current the system events and those that legacy has beyond portable. The order of
// the remaining events is kept; a result with Changed unset means that current stands as it is and
// Events is not to be used.
ExecutionSanitized SanitizeLegacyCodexExecutionEvents(
    const std::vector<tcf::ConversationEvent>& current,
    const std::vector<tcf::ConversationEvent>& legacy,
    const std::vector<tcf::ConversationEvent>& portable) {
  // Walks legacy with p as the position in portable. With legacy [user, tool_call, assistant] and
  // portable [user, assistant], p ends at 2 and the tool call is what is left over as execution.
  size_t p = 0;
  std::vector<const tcf::ConversationEvent*> execution;
  for (const tcf::ConversationEvent& ev : legacy) {
    if (p < portable.size() && adapter::ConversationEventEquivalent(ev, portable[p])) {
      ++p;
      continue;
    }
    if (CodexExecutionMessageKey(ev)) execution.push_back(&ev);
  }
  // Unless portable was met completely and in order inside legacy, the leftover events are no
  // reliable difference between the readings, and nothing is removed, system events included.
  if (p != portable.size() || execution.empty()) return {};
  std::vector<bool> marked(current.size(), false);
  for (size_t i = 0; i < current.size(); ++i) {
    // System events go whether or not the rollout's legacy reading has a counterpart for them.
    marked[i] = current[i].Type == "system_note" || current[i].Role == "system";
  }
  // Exact matches are settled for the whole list before keys are tried, so that a loose match
  // cannot take an event that belongs exactly to a later one. An execution event marks at most one
  // current event: with two equal calls in execution and three in current, one stays.
  std::vector<bool> matched(execution.size(), false);
  for (size_t x = 0; x < execution.size(); ++x) {
    for (size_t i = 0; i < current.size(); ++i) {
      if (!marked[i] && adapter::ConversationEventEquivalent(current[i], *execution[x])) {
        marked[i] = matched[x] = true;
        break;
      }
    }
  }
  for (size_t x = 0; x < execution.size(); ++x) {
    if (matched[x]) continue;
    auto key = CodexExecutionMessageKey(*execution[x]);
    for (size_t i = 0; i < current.size(); ++i) {
      if (marked[i]) continue;
      // The key on the right is set, since execution holds keyed events only; a current event
      // without a key compares as nullopt and cannot match.
      if (CodexExecutionMessageKey(current[i]) == key) {
        marked[i] = true;
        break;
      }
    }
  }
  ExecutionSanitized out;
  for (size_t i = 0; i < current.size(); ++i) {
    if (marked[i]) {
      out.Changed = true;
    } else {
      out.Events.push_back(current[i]);
    }
  }
  if (!out.Changed) return {};
  return out;
}

// Creates the cache on first use; call_once makes concurrent first callers wait for the same one.
ConvEncodeCache& Adapter::ConversationCache() {
  std::call_once(cache_once_, [this] { cache_ = std::make_unique<ConvEncodeCache>(); });
  return *cache_;
}

// Tries the cheapest way first: appended rows, then repair of a stored conversation, then
// streaming of a new long file, then the import of the whole list. The first way that takes the
// file ends the search, and each successful way passes its ids through ApplyConversationTitle.
base::Result<std::vector<std::string>> Adapter::ImportConversation(const base::Context& ctx,
                                                                   tcf::Store& store,
                                                                   const std::string& path) {
  std::vector<std::string> ids;
  if (CanonicalConversations) {
    auto abs = base::filepath::Abs(path);
    if (!abs) {
      return std::unexpected(
          base::Errorf("codex: resolve conversation path: {}", base::W(abs.error())));
    }
    const std::string abs_path = base::filepath::Clean(*abs);
    // Rows appended behind the rollout's store match: the conversation is the events this
    // adapter imported, with no residue of an older reading to repair, and the new rows import
    // as a delta of their events alone.
    TV_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> tail,
                        ImportAppendedRows(ctx, store, abs_path));
    if (tail) return ApplyConversationTitle(store, path, std::move(*tail));
    // Not handled means that there was nothing to repair, and the ordinary import goes on.
    TV_ASSIGN_OR_RETURN(RepairOutcome repaired, RepairLegacyNativeProjection(ctx, store, path));
    if (repaired.Handled) return ApplyConversationTitle(store, path, std::move(repaired.Ids));
    TV_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> streamed,
                        ImportNewLongRollout(ctx, store, abs_path));
    if (streamed) return ApplyConversationTitle(store, path, std::move(*streamed));
    ConvEncodeCache& cache = ConversationCache();
    // VisitFile sets this to the number of the reading whose events were imported. If another
    // import commits reading 4 after this one used reading 3, RecordStoreMatch finds the numbers
    // unequal and drops the match, which would not cover the newer position.
    uint64_t reading = 0;
    adapter::ConversationStoreMatch matched;
    TV_ASSIGN_OR_RETURN(
        ids, adapter::ImportCanonicalConversationFile(
                 ctx, store, path,
                 [&](const std::string& file,
                     const std::function<void(adapter::ConversationEvents)>& use) {
                   // The cache's list is used in place: no copy of a long rollout.
                   return cache.VisitFile(
                       file,
                       [&](const std::vector<tcf::ConversationEvent>& events) { use(events); },
                       &reading);
                 },
                 Provenance(), &matched));
    cache.RecordStoreMatch(abs_path, reading, std::move(matched));
  } else {
    TV_ASSIGN_OR_RETURN(adapter::OpaqueImport imported,
                        adapter::ImportOpaqueWithHeadEvent(ctx, store, tcf::kKindConversation, path,
                                                           ConversationEncode, Provenance()));
    ids = std::move(imported.IDs);
  }
  return ApplyConversationTitle(store, path, std::move(ids));
}

// Imports a long rollout without holding its events as one list. Returns nullopt when
// NewLongFileToStream gives no size, and the caller then takes the ordinary way.
base::Result<std::optional<std::vector<std::string>>> Adapter::ImportNewLongRollout(
    const base::Context& ctx, tcf::Store& store, const std::string& abs_path) {
  using None = std::optional<std::vector<std::string>>;
  TV_ASSIGN_OR_RETURN(std::optional<int64_t> size,
                      adapter::NewLongFileToStream(store, tcf::kKindConversation, abs_path,
                                                   StreamedImportMinBytes));
  if (!size) return None();
  ConvEncodeCache& cache = ConversationCache();
  // The payload a first import appends (the full state of every portable event), written into
  // the store's line as the rows are decoded.
  uint64_t reading = 0;
  tcf::PayloadWriter write = [&](const tcf::PutBytes& put) -> base::Error {
    // Made inside the callback, so that a run of it starts a payload of its own.
    adapter::CanonicalPayloadWriter w(tcf::kFormatConversationV1);
    TV_TRY_ERR(cache.StreamFile(
        abs_path,
        [&](std::vector<tcf::ConversationEvent> batch) {
          TV_TRY_ERR(w.Add(batch));
          // Taking the text after each batch keeps memory to about one batch. An error from put
          // goes back through the sink and stops the reading; StreamFile has by then reset the
          // entry, so the next reading starts from the beginning of the file.
          return put(w.Take());
        },
        &reading));
    // Must follow the last batch: the text that ends the payload is written by the put below.
    w.Close();
    return put(w.Take());
  };
  tcf::AppendedLine at;
  // A failure returns here, before a store match is recorded for events that the store may not
  // have.
  TV_ASSIGN_OR_RETURN(adapter::OpaqueImport imported,
                      adapter::ImportNewOpaqueStreamed(ctx, store, tcf::kKindConversation, abs_path,
                                                       write, Provenance(), &at));
  // The new conversation is exactly the events streamed.
  cache.RecordStoreMatch(abs_path, reading, {at.Hash, at.LogSize, at.LogModNano});
  return None(std::move(imported.IDs));
}

// Gives nullopt whenever the short way does not apply. TailFile refuses when the cache holds no
// valid store match for the path, or when the file was replaced, cut short or changed in the
// sampled bytes.
base::Result<std::optional<std::vector<std::string>>> Adapter::ImportAppendedRows(
    const base::Context& ctx, tcf::Store& store, const std::string& abs_path) {
  using None = std::optional<std::vector<std::string>>;
  ConvEncodeCache& cache = ConversationCache();
  // The outer optional is empty until the callback has run; inside it stands an error, a nullopt
  // for a log that moved on, or the finished import.
  std::optional<base::Result<std::optional<adapter::ConversationTailImport>>> imported;
  uint64_t reading = 0;
  TV_ASSIGN_OR_RETURN(bool read, cache.TailFile(abs_path, [&](const RolloutTail& tail) {
    reading = tail.Reading;
    imported = adapter::ImportConversationTail(ctx, store, abs_path, tail.Match, tail.Events,
                                               Provenance());
  }));
  if (!read || !imported) return None();
  // The tail reading is already counted at this point, so the old match no longer holds: after an
  // error, or the nullopt below, the next import of this path reads the file whole instead of
  // losing the rows.
  if (!*imported) return std::unexpected(imported->error());
  // nullopt: the log changed since the match (another writer's event): the whole import decides.
  if (!**imported) return None();
  adapter::ConversationTailImport& done = ***imported;
  // Must wait until TailFile has returned: the callback runs with the entry's mutex held, and
  // RecordStoreMatch locks that mutex itself.
  cache.RecordStoreMatch(abs_path, reading, std::move(done.Match));
  return None(std::move(done.IDs));
}

// Handled is true only when the stored conversation was really changed; the early returns leave
// the import to the caller. A head of this adapter on this device is edited in place here, another
// head goes through RepairCanonicalConversationProjection.
base::Result<Adapter::RepairOutcome> Adapter::RepairLegacyNativeProjection(
    const base::Context& ctx, tcf::Store& store, const std::string& path) {
  auto abs = base::filepath::Abs(path);
  if (!abs) {
    return std::unexpected(
        base::Errorf("codex: resolve legacy projection path: {}", base::W(abs.error())));
  }
  std::string abs_path = base::filepath::Clean(*abs);
  TV_ASSIGN_OR_RETURN(std::optional<tcf::Artifact> artifact,
                      store.FindBySourcePath(tcf::kKindConversation, abs_path));
  if (!artifact) return RepairOutcome{};
  TV_ASSIGN_OR_RETURN(tcf::ConversationHead head,
                      tcf::MaterializedConversationHeadFromStore(store, artifact->ArtifactID));
  if (!head.Found || head.Payload.Format != "tcf.conversation.v1") return RepairOutcome{};
  // An empty device id never counts as own, even if the head's id is empty too.
  std::string device = DeviceID();
  bool own_head = !device.empty() && head.Head.Provenance.SourceAgent == kAdapterName &&
                  head.Head.Provenance.DeviceID == device;
  const auto& events = head.Payload.Events;
  if (std::none_of(events.begin(), events.end(), LegacyCodexProjectionResidue)) {
    return RepairOutcome{};
  }
  // Asks for both readings of the rollout. A cached entry that has no legacy list cannot be
  // continued for this, so the file is then read from its start.
  TV_ASSIGN_OR_RETURN(RolloutSnapshot snap, ConversationCache().SnapshotFileMode(abs_path, true));
  adapter::ProvenanceArgs prov = Provenance();
  if (!own_head) {
    adapter::ProjectionRepair r = adapter::RepairCanonicalConversationProjection(
        ctx, store, abs_path, snap.Legacy, prov, snap.Portable);
    if (r.Err) return std::unexpected(r.Err);
    return RepairOutcome{std::move(r.IDs), r.Repaired};
  }
  std::vector<tcf::ConversationEvent> current = events;
  bool changed = false;
  if (auto sanitized =
          adapter::SanitizedConversationProjection(current, snap.Legacy, snap.Portable)) {
    changed = !adapter::ConversationEventsEqual(current, *sanitized);
    current = std::move(*sanitized);
  }
  // Works on the result of the step above, so that events already removed there are not matched
  // again.
  ExecutionSanitized exec = SanitizeLegacyCodexExecutionEvents(current, snap.Legacy, snap.Portable);
  if (!changed && !exec.Changed) return RepairOutcome{};
  // Carries over the head that was read and its attachments, since the replacement events hold
  // neither.
  adapter::ConversationHeadRecord record{prov, head.Head, head.Payload.Attachments};
  TV_ASSIGN_OR_RETURN(
      std::vector<std::string> ids,
      adapter::ReplaceCanonicalConversationProjectionAtHead(
          ctx, store, artifact->ArtifactID, exec.Changed ? exec.Events : current, record));
  return RepairOutcome{std::move(ids), true};
}

// Returns the ids as given. An error on a later id leaves the titles already stored for earlier
// ones in place.
base::Result<std::vector<std::string>> Adapter::ApplyConversationTitle(
    tcf::Store& store, const std::string& path, std::vector<std::string> ids) {
  for (const std::string& id : ids) {
    auto artifact = store.ReadArtifact(tcf::kKindConversation, id);
    if (!artifact) {
      return std::unexpected(
          base::Errorf("codex: read conversation title target: {}", base::W(artifact.error())));
    }
    std::string title =
        adapter::ResolveConversationTitle(HomeDir, kAdapterName, path, artifact->Name);
    // No title found, or the one already stored: nothing is written, so repeated imports do not
    // add title changes.
    if (title.empty() || title == artifact->Name) continue;
    auto stored = adapter::PersistConversationTitle(store, id, title, DeviceID(), kAdapterName,
                                                    kAdapterVersion);
    if (!stored) {
      return std::unexpected(
          base::Errorf("codex: persist conversation title: {}", base::W(stored.error())));
    }
  }
  return ids;
}

base::Error Adapter::ExportConversation(const base::Context& ctx, tcf::Store& store,
                                        const std::string& artifact_id,
                                        const std::string& dest_path) {
  // Passes both ways to rollout text: from a list of canonical events, and from a stored event,
  // where ConversationDecode also covers payloads that hold the file's own content.
  return adapter::ExportCanonicalConversation(
      ctx, store, artifact_id, dest_path,
      [](adapter::ConversationEvents events) { return DecodeCanonical(events); },
      ConversationDecode);
}

}  // namespace torvelin::adapter::codex
