#include "internal/adapter/conversation_import.h"

#include "internal/adapter/conversation_thread_ref.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/opaque.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {
namespace {

namespace fp = base::filepath;
using base::Errorf;
using base::W;

base::Result<base::RawJSON> NoNewerTurns() { return std::unexpected(ErrNoNewerTurns); }

base::Result<base::RawJSON> FromDecision(AppendDecision d) {
  if (d.Err) return std::unexpected(d.Err);
  if (d.Payload.empty()) return NoNewerTurns();
  return std::move(d.Payload);
}

// What the encoder learnt on the way, for the steps after the opaque core.
struct ImportTrace {
  std::optional<std::vector<tcf::ConversationEvent>> Events;
  std::optional<tcf::ConversationPayload> Projection;
  // A delta was chosen: the cached fold is extended by it after the append instead of projected
  // here, which would copy the whole conversation once per appended row.
  bool Delta = false;
  // The conversation folds to exactly the incoming events once the payload is appended (or, with
  // nothing new, already does).
  bool Exact = false;
  base::Error ChoiceErr;  // the payload choice's own failure, before the core wraps it
};

// The payload for incoming (CanonicalConversationPayloadForEvents), *exact telling whether the
// conversation then folds to exactly incoming.
base::Result<base::RawJSON> PayloadForEvents(const tcf::Store& store, const std::string& abs_path,
                                             ConversationEvents incoming, std::string_view agent,
                                             bool* exact);

// The payload to append for events, the fold it leads to kept in trace.
base::Result<base::RawJSON> ChoosePayload(const tcf::Store& store, const std::string& abs,
                                          const ProvenanceArgs& prov, ImportTrace& trace,
                                          ConversationEvents events) {
  auto payload = PayloadForEvents(store, abs, events, prov.AgentName, &trace.Exact);
  if (!payload) {
    trace.ChoiceErr = payload.error();
    return payload;
  }
  if (static_cast<int64_t>(payload->Bytes.size()) > tcf::kFoldCacheBytes) {
    // A full state longer than the cache's whole budget (a first import): decoding it again to
    // prime the cache would hold the conversation a second time at the import's peak, for a fold
    // the cache keeps only until the next one comes. Its next reader folds it from the store (a
    // delta this long alike).
    return payload;
  }
  tcf::ConversationPayload decoded;
  if (!base::DecodeJson(payload->Bytes, &decoded)) {
    if (decoded.Format == tcf::kFormatConversationV1) {
      // The conversation as it will stand once the payload is appended.
      decoded.Content.clear();
      trace.Projection = std::move(decoded);
    } else {
      trace.Delta = decoded.Format == tcf::kFormatConversationDeltaV1;
    }
  }
  return payload;
}

Encoder ConversationEncoderFor(const tcf::Store& store, const std::string& abs,
                               const ProvenanceArgs& prov, ImportTrace& trace,
                               ConversationBytesParser parse) {
  return [&store, abs, &prov, &trace,
          parse = std::move(parse)](std::string_view bytes) -> base::Result<base::RawJSON> {
    auto events = parse(bytes);
    if (!events) return std::unexpected(events.error());
    trace.Events = std::move(*events);
    return ChoosePayload(store, abs, prov, trace, *trace.Events);
  };
}

// The same for a parser that hands over its own list: the events are copied only when the
// choice fails (a diverged session keeps them on a branch of their own).
Encoder ConversationFileEncoderFor(const tcf::Store& store, const std::string& abs,
                                   const ProvenanceArgs& prov, ImportTrace& trace,
                                   const ConversationPathParser& parse) {
  return [&store, abs, &prov, &trace, &parse](std::string_view) -> base::Result<base::RawJSON> {
    base::Result<base::RawJSON> out = base::RawJSON{};
    if (base::Error err = parse(abs, [&](ConversationEvents events) {
          out = ChoosePayload(store, abs, prov, trace, events);
          if (!out) trace.Events.emplace(events.begin(), events.end());
        })) {
      return std::unexpected(err);
    }
    return out;
  };
}

// Keeps the diverged native events whole on their own branch, forked from main's head, so that
// nothing the user wrote in the agent is lost while main stays as it is. The branch is named by
// the native turns, so importing the same diverged session again adds nothing.
base::Result<std::string> KeepDivergedNativeEvents(const base::Context& ctx, tcf::Store& store,
                                                   const std::string& artifact_id,
                                                   ConversationEvents events,
                                                   const ProvenanceArgs& prov) {
  const std::string branch =
      kDivergedBranchPrefix + ConversationTurnsHash(VisibleTurnsOf(events).Turns).substr(0, 12);
  auto existing = store.HeadHashByBranch(tcf::kKindConversation, artifact_id, branch);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->empty()) return branch;

  auto head = tcf::BranchHeadEvent(store, tcf::kKindConversation, artifact_id, tcf::kMainBranch);
  if (!head) return std::unexpected(head.error());
  if (!head->Found) {
    return std::unexpected(Errorf("{}: {}", W(tcf::ErrBranchNotFound), tcf::kMainBranch));
  }
  const base::Time now = ImportTime();
  tcf::Event fork =
      NewAdapterEvent(ctx, prov, artifact_id, tcf::kEventTypeFork, now, {}, head->Header.Hash);
  fork.Branch = branch;
  fork.ForkFromEventID = head->Header.EventID;
  fork.ForkSourceBranch = tcf::kMainBranch;
  fork.ForkOriginAgent = prov.AgentName;
  fork.ForkRationale = "native session diverged from the canonical conversation";
  auto fork_hash = tcf::ComputeHash(fork);
  if (!fork_hash) return std::unexpected(fork_hash.error());
  if (auto err = store.AppendEvent(tcf::kKindConversation, fork)) return std::unexpected(err);

  auto payload = EncodeCanonicalConversationPayload(events);
  if (!payload) return std::unexpected(payload.error());
  tcf::Event update = NewAdapterEvent(ctx, prov, artifact_id, tcf::kEventTypeUpdate, now,
                                      std::move(*payload), *fork_hash);
  update.Branch = branch;
  if (auto err = store.AppendEvent(tcf::kKindConversation, std::move(update))) {
    return std::unexpected(err);
  }
  return branch;
}

// The log's size and modification time, (-1, 0) when they cannot be read.
std::pair<std::int64_t, std::int64_t> ConversationLogStamp(const tcf::Store& store,
                                                           const std::string& id) {
  auto size = store.EventLogSize(tcf::kKindConversation, id);
  auto mod = store.EventLogModTime(tcf::kKindConversation, id);
  if (!size || !mod || mod->IsZero()) return {-1, 0};
  return {*size, mod->UnixNanos()};
}

// Where the store stands when the log's newest event is the main-branch event event_id (any
// event when empty): its hash and the log's stamp; StoreHead empty when it is not.
ConversationStoreMatch MatchAtHead(const tcf::Store& store, const std::string& id,
                                   const std::string& event_id) {
  // The newest event's summary is in memory after an append or a read of the last event.
  auto sum = store.LastEventSummary(tcf::kKindConversation, id);
  if (!sum || !sum->Found || !tcf::IsMainBranchEvent(sum->Header) || sum->Header.Hash.empty() ||
      (!event_id.empty() && sum->Header.EventID != event_id)) {
    return {};
  }
  auto [size, mod] = ConversationLogStamp(store, id);
  if (size < 0) return {};
  return ConversationStoreMatch{sum->Header.Hash, size, mod};
}

// Brings the cached fold up to the new head while it is warm. A conversation with no fold cached
// (after a start) is not folded here: that would read its whole log for every first row.
void ExtendWarmFold(const tcf::Store& store, const std::string& id) {
  (void)tcf::CachedConversationHeadFromStore(store, id);
}

base::Result<std::vector<std::string>> FinishImport(
    const base::Context& ctx, tcf::Store& store, const std::string& abs, const ProvenanceArgs& prov,
    base::Result<OpaqueImport> core, ImportTrace& trace, ConversationStoreMatch* matched) {
  if (matched != nullptr) *matched = {};
  if (core) {
    if (core->IDs.size() == 1 && trace.Projection && !core->HeadEventID.empty()) {
      tcf::PrimeMaterializedConversationAtHeadEvent(store, core->IDs.front(), core->HeadEventID,
                                                    std::move(*trace.Projection));
    } else if (core->IDs.size() == 1 && trace.Delta) {
      ExtendWarmFold(store, core->IDs.front());
    }
    if (matched != nullptr && trace.Exact && core->IDs.size() == 1) {
      *matched = MatchAtHead(store, core->IDs.front(), core->HeadEventID);
    }
    return std::move(core->IDs);
  }
  if (!base::Is(core.error(), ErrNoNewerTurns)) return std::unexpected(core.error());
  auto found = store.FindBySourcePath(tcf::kKindConversation, abs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(core.error());
  const std::string& id = (*found)->ArtifactID;
  if (!base::Is(core.error(), ErrTurnsDiverged) || !trace.Events) {
    if (matched != nullptr && trace.Exact && !base::Is(core.error(), ErrTurnsDiverged)) {
      *matched = MatchAtHead(store, id, "");
    }
    return std::vector<std::string>{id};
  }
  // Diverged: nothing reaches main, but the session's turns must neither vanish silently nor be
  // lost when main is written back into the agent.
  const base::Error& diverged = trace.ChoiceErr ? trace.ChoiceErr : core.error();
  auto branch = KeepDivergedNativeEvents(ctx, store, id, *trace.Events, prov);
  if (!branch) {
    return std::unexpected(Errorf("adapter: import {}: {}; keeping the native turns failed: {}",
                                  abs, W(diverged), W(branch.error())));
  }
  return std::unexpected(Errorf("adapter: import {}: {}; native session kept on branch {}", abs,
                                W(diverged), base::Quote(*branch)));
}

base::Result<std::string> AbsolutePath(const std::string& path) {
  auto abs = fp::Abs(path);
  if (!abs) return std::unexpected(Errorf("adapter: resolve path: {}", W(abs.error())));
  return *abs;
}

bool IsCanonicalFormat(const std::string& format) {
  return format == tcf::kFormatConversationV1 || format == tcf::kFormatConversationDeltaV1;
}

base::Result<std::string> DecodeFolded(const tcf::ConversationPayload& payload,
                                       const CanonicalConversationDecoder& decode,
                                       const LegacyConversationDecoder& legacy) {
  if (IsCanonicalFormat(payload.Format)) {
    auto out = decode(payload.Events);
    if (!out) return std::unexpected(Errorf("adapter: {}", W(out.error())));
    return out;
  }
  auto bytes = tcf::EncodePayload(payload);
  if (!bytes) return std::unexpected(Errorf("adapter: {}", W(bytes.error())));
  tcf::Event ev;
  ev.Payload = std::move(*bytes);
  auto out = legacy(ev);
  if (!out) return std::unexpected(Errorf("adapter: {}", W(out.error())));
  return out;
}

// The fold of the log's main branch when its chain verifies; nullopt when it does not verify or
// holds no conversation. Other branches (forks, diverged native sessions) are not the artifact's
// content.
base::Result<std::optional<tcf::ConversationPayload>> FoldVerifiedMain(
    std::span<const tcf::Event> events) {
  if (tcf::VerifyChain(events)) return std::nullopt;
  std::vector<tcf::Event> main;
  main.reserve(events.size());
  for (const auto& e : events) {
    if (tcf::IsMainBranchEvent(e)) main.push_back(e);
  }
  auto folded = tcf::MaterializedConversationPayload(main);
  if (!folded) return std::unexpected(Errorf("adapter: {}", W(folded.error())));
  if (!folded->Found) return std::nullopt;
  return std::move(folded->Payload);
}

}  // namespace

base::Result<base::RawJSON> CanonicalConversationPayloadForEvents(const tcf::Store& store,
                                                                  const std::string& abs_path,
                                                                  ConversationEvents incoming,
                                                                  std::string_view agent) {
  bool exact = false;
  return PayloadForEvents(store, abs_path, incoming, agent, &exact);
}

namespace {

base::Result<base::RawJSON> PayloadForEvents(const tcf::Store& store, const std::string& abs_path,
                                             ConversationEvents incoming, std::string_view agent,
                                             bool* exact) {
  *exact = false;
  auto found = store.FindBySourcePath(tcf::kKindConversation, abs_path);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    *exact = true;
    return EncodeCanonicalConversationPayload(incoming);
  }
  const std::string& id = (*found)->ArtifactID;

  // The common case, a session that grew by a few events, is decided from the last event alone.
  // Only a main-branch event speaks for the artifact's content.
  auto last = store.LastEvent(tcf::kKindConversation, id);
  if (last && last->Found && tcf::IsMainBranchEvent(last->Header) &&
      tcf::HasFullStatePayload(last->Header.Payload)) {
    if (auto payload = tcf::DecodeConversationPayload(last->Header)) {
      if (payload->Format == tcf::kFormatConversationV1) {
        // Equal lists, or current a prefix of incoming: the first rules below, which then
        // leave the conversation folding to incoming itself.
        *exact = ConversationEventsPrefix(payload->Events, incoming);
        AppendDecision d = CanonicalConversationAppendPayloadWithTail(payload->Events, incoming);
        // The state just decoded is the conversation's fold: offered to the cache, so that the
        // delta appended next extends it instead of the whole line being read and decoded again
        // (a long conversation's first row after a start).
        payload->Content.clear();
        tcf::PrimeMaterializedConversationAtHeadEvent(store, id, last->Header.EventID,
                                                      std::move(*payload));
        if (d.Decided) return FromDecision(std::move(d));
        *exact = false;
      } else if (payload->Format == tcf::kFormatConversationDeltaV1 && !agent.empty() &&
                 agent == last->Header.Provenance.SourceAgent) {
        if (auto tail = ConversationTailAfterEventSequence(payload->Events, incoming)) {
          if (tail->empty()) return NoNewerTurns();
          return EncodeCanonicalConversationDeltaPayload(*tail);
        }
      }
    }
  }

  // Read where the cache keeps it: the decision needs no copy of a long conversation.
  auto head = tcf::SharedMaterializedConversationHeadFromStore(store, id);
  if (!head || !head->Found || head->Payload->Format != tcf::kFormatConversationV1) {
    *exact = true;  // the full list
    return EncodeCanonicalConversationPayload(incoming);
  }
  const auto& current = head->Payload->Events;
  *exact = ConversationEventsPrefix(current, incoming);
  AppendDecision d = CanonicalConversationAppendPayloadWithTail(current, incoming);
  if (d.Decided) return FromDecision(std::move(d));
  if (!ConversationImportWouldRegress(current, incoming)) {
    *exact = true;  // the full list
    return EncodeCanonicalConversationPayload(incoming);
  }
  *exact = false;
  if (auto tail = ConversationDivergentNativeTail(current, incoming)) {
    return EncodeCanonicalConversationDeltaPayload(*tail);
  }
  return std::unexpected(
      Errorf("{}: current has {} visible turns/{} events; import has {} visible turns/{} events",
             W(ErrTurnsDiverged), VisibleTurnsOf(current).Turns.size(), current.size(),
             VisibleTurnsOf(incoming).Turns.size(), incoming.size()));
}

}  // namespace

base::Result<std::vector<std::string>> ImportCanonicalConversation(
    const base::Context& ctx, tcf::Store& store, const std::string& path,
    const ConversationBytesParser& parse, const ProvenanceArgs& prov) {
  auto abs = AbsolutePath(path);
  if (!abs) return std::unexpected(abs.error());
  ImportTrace trace;
  auto encode = ConversationEncoderFor(store, *abs, prov, trace, parse);
  auto core = ImportOpaqueWithHeadEvent(ctx, store, tcf::kKindConversation, *abs, encode, prov);
  return FinishImport(ctx, store, *abs, prov, std::move(core), trace, nullptr);
}

base::Result<std::vector<std::string>> ImportCanonicalConversationFile(
    const base::Context& ctx, tcf::Store& store, const std::string& path,
    const ConversationPathParser& parse, const ProvenanceArgs& prov,
    ConversationStoreMatch* matched) {
  auto abs = AbsolutePath(path);
  if (!abs) return std::unexpected(abs.error());
  ImportTrace trace;
  auto encode = ConversationFileEncoderFor(store, *abs, prov, trace, parse);
  auto core =
      ImportOpaqueContentWithHeadEvent(ctx, store, tcf::kKindConversation, *abs, "", encode, prov);
  return FinishImport(ctx, store, *abs, prov, std::move(core), trace, matched);
}

base::Result<std::optional<ConversationTailImport>> ImportConversationTail(
    const base::Context& ctx, tcf::Store& store, const std::string& path,
    const ConversationStoreMatch& match, ConversationEvents tail, const ProvenanceArgs& prov) {
  using None = std::optional<ConversationTailImport>;
  if (ctx.Done()) return std::unexpected(Errorf("adapter: import cancelled: {}", W(ctx.Err())));
  if (match.StoreHead.empty() || match.LogSize < 0) return None();
  auto abs = AbsolutePath(path);
  if (!abs) return std::unexpected(abs.error());
  auto found = store.FindBySourcePath(tcf::kKindConversation, *abs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return None();
  const std::string id = (*found)->ArtifactID;
  // The log as the match left it: its newest event is still the matched head, which is known
  // without reading its line (after a start, the newest may be a full state of many megabytes).
  if (ConversationLogStamp(store, id) != std::pair{match.LogSize, match.LogModNano}) return None();
  if (tail.empty()) return ConversationTailImport{{id}, match};
  auto payload = EncodeCanonicalConversationDeltaPayload(tail);
  if (!payload) return std::unexpected(Errorf("adapter: encode payload: {}", W(payload.error())));
  tcf::Event ev = NewAdapterEvent(ctx, prov, id, tcf::kEventTypeUpdate, ImportTime(),
                                  std::move(*payload), match.StoreHead);
  const std::string event_id = ev.EventID;
  // The store checks the parent under the log's lock: a head that moved meanwhile is refused.
  if (base::Error err = store.AppendEvent(tcf::kKindConversation, std::move(ev))) {
    if (base::Is(err, tcf::ErrParentHashMismatch)) return None();
    return std::unexpected(err);
  }
  ExtendWarmFold(store, id);
  return ConversationTailImport{{id}, MatchAtHead(store, id, event_id)};
}

base::Result<ConversationReplay> ReplayCanonicalConversationContent(
    const tcf::Store& store, const std::string& artifact_id,
    const CanonicalConversationDecoder& decode, const LegacyConversationDecoder& legacy) {
  auto record = store.ReadArtifact(tcf::kKindConversation, artifact_id);
  if (!record) return std::unexpected(Errorf("adapter: read artifact: {}", W(record.error())));
  if (record->Tombstoned) return ConversationReplay{"", true};

  auto cached = tcf::ValidatedCachedMaterializedConversationPayload(store, artifact_id);
  if (!cached) {
    return std::unexpected(
        Errorf("adapter: validate cached conversation projection: {}", W(cached.error())));
  }
  auto finish = [&](const tcf::ConversationPayload& p) -> base::Result<ConversationReplay> {
    auto content = DecodeFolded(p, decode, legacy);
    if (!content) return std::unexpected(content.error());
    return ConversationReplay{std::move(*content), false};
  };
  if (cached->Found) return finish(cached->Payload);

  auto events = store.ReadEvents(tcf::kKindConversation, artifact_id);
  if (!events) return std::unexpected(Errorf("adapter: read events: {}", W(events.error())));
  if (events->empty()) {
    return std::unexpected(Errorf("adapter: no events for artifact {}", artifact_id));
  }
  auto folded = FoldVerifiedMain(*events);
  if (!folded) return std::unexpected(folded.error());
  if (*folded) return finish(**folded);

  auto all = store.ReadEventsIncludingCompacted(tcf::kKindConversation, artifact_id);
  if (!all) {
    return std::unexpected(Errorf("adapter: read events including compacted: {}", W(all.error())));
  }
  if (auto err = tcf::VerifyChain(*all)) {
    return std::unexpected(Errorf("adapter: event log is invalid: {}", W(err)));
  }
  auto full = FoldVerifiedMain(*all);
  if (!full) return std::unexpected(full.error());
  if (*full) return finish(**full);
  return ConversationReplay{};
}

base::Error ExportCanonicalConversation(const base::Context& ctx, tcf::Store& store,
                                        const std::string& artifact_id,
                                        const std::string& dest_path,
                                        const CanonicalConversationDecoder& decode,
                                        const LegacyConversationDecoder& legacy) {
  if (ctx.Done()) return Errorf("adapter: export cancelled: {}", W(ctx.Err()));
  auto replay = ReplayCanonicalConversationContent(store, artifact_id, decode, legacy);
  if (!replay) return replay.error();
  if (replay->Tombstoned) return ErrArtifactTombstoned;
  if (auto err = base::MkdirAll(fp::Dir(dest_path), 0755)) {
    return Errorf("adapter: mkdir dest: {}", W(err));
  }
  return atomicfile::WriteFile(dest_path, replay->Content, 0644);
}

}  // namespace torvelin::adapter
