
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_plan.h"
#include "internal/adapter/conversation_events.h"
#include "internal/adapter/conversation_import.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/session_title.h"
#include "internal/base/paths.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::claudecode {

base::Result<base::RawJSON> ConversationEncode(std::string_view bytes) {
  tcf::ConversationPayload p;
  p.Format = tcf::kFormatClaudeCodeSessionJSONL;
  p.Content = std::string(bytes);
  return tcf::EncodePayload(p);
}

base::Result<std::string> ConversationDecode(const tcf::Event& event) {
  auto p = tcf::DecodeConversationPayload(event);
  if (!p) return std::unexpected(p.error());
  if (p->Format == tcf::kFormatConversationV1) return DecodeCanonical(p->Events);
  return p->Content;
}

base::Result<std::vector<std::string>> Adapter::ImportConversation(const base::Context& ctx,
                                                                   tcf::Store& store,
                                                                   const std::string& path) {
  base::Result<std::vector<std::string>> ids;
  if (CanonicalConversations) {
    ids = ImportCanonicalTranscript(ctx, store, path);
  } else {
    ids =
        ImportOpaque(ctx, store, tcf::kKindConversation, path, ConversationEncode, OpaqueParams());
  }
  if (!ids) return ids;

  // A title the desktop app gave the session travels with the artifact.
  std::string base_name = base::filepath::Base(path);
  std::string session_id = base_name.substr(0, base_name.size() - base::filepath::Ext(path).size());
  auto record = DesktopSessionForCLI(session_id);
  if (!record) return ids;
  std::string title = ResolveConversationTitle(HomeDir, kAgentName, path, record->Title);
  if (title.empty()) return ids;
  for (const auto& id : *ids) {
    auto persisted =
        PersistConversationTitle(store, id, title, DeviceID(), kAgentName, kAdapterVersion);
    if (!persisted) {
      return std::unexpected(
          base::Errorf("claudecode: persist conversation title: {}", base::W(persisted.error())));
    }
  }
  return ids;
}

base::Result<std::vector<std::string>> Adapter::ImportCanonicalTranscript(const base::Context& ctx,
                                                                          tcf::Store& store,
                                                                          const std::string& path) {
  auto abs = base::filepath::Abs(path);
  if (!abs) return std::unexpected(base::Errorf("adapter: resolve path: {}", base::W(abs.error())));
  const std::shared_ptr<std::mutex> import_lock = TranscriptImportLock(*abs);
  std::lock_guard one_import(*import_lock);
  ConvEncodeCache& cache = ConversationCache();
  const ProvenanceArgs prov = OpaqueParams();

  // The rows appended behind the transcript's store match import as a delta of their events
  // alone: neither the transcript's earlier rows nor the conversation's log are read again (after
  // a start, the match comes from the saved parse position).
  std::optional<base::Result<std::optional<ConversationTailImport>>> tail_import;
  uint64_t tail_generation = 0;
  size_t tail_total = 0;
  auto inspected_tail = cache.InspectTail(*abs, [&](const ConvTail& tail) {
    tail_generation = tail.Generation;
    tail_total = tail.Total;
    ConversationStoreMatch match{tail.Match.StoreHead, tail.Match.LogSize, tail.Match.LogModNano};
    tail_import = ImportConversationTail(ctx, store, *abs, match, tail.Events, prov);
  });
  if (!inspected_tail) return std::unexpected(inspected_tail.error());
  if (tail_import) {
    if (!*tail_import) return std::unexpected(tail_import->error());
    if (auto& done = **tail_import) {
      cache.RecordStoreMatch(*abs, tail_generation, tail_total,
                             ConvStoreMatch{std::move(done->Match.StoreHead), done->Match.LogSize,
                                            done->Match.LogModNano});
      return std::move(done->IDs);
    }
  }

  auto streamed = ImportNewLongTranscript(ctx, store, *abs);
  if (!streamed) return std::unexpected(streamed.error());
  if (*streamed) return std::move(**streamed);

  // The whole transcript. The cache's events are used in place, under its lock: no copy of a
  // long transcript.
  uint64_t generation = 0;
  size_t total = 0;
  ConversationStoreMatch matched;
  auto ids = ImportCanonicalConversationFile(
      ctx, store, *abs,
      [&](const std::string& file, const std::function<void(ConversationEvents)>& use) {
        auto inspected =
            cache.InspectFile(file, [&](const std::vector<tcf::ConversationEvent>& ev) {
              total = ev.size();
              use(ev);
            });
        if (!inspected) return inspected.error();
        generation = inspected->Generation;
        return base::Error();
      },
      prov, &matched);
  if (ids && !matched.StoreHead.empty()) {
    cache.RecordStoreMatch(
        *abs, generation, total,
        ConvStoreMatch{std::move(matched.StoreHead), matched.LogSize, matched.LogModNano});
  }
  return ids;
}

std::shared_ptr<std::mutex> Adapter::TranscriptImportLock(const std::string& abs_path) {
  std::lock_guard lock(import_locks_mu_);
  if (import_locks_.size() >= 256) {
    std::erase_if(import_locks_, [](const auto& kv) { return kv.second.expired(); });
  }
  std::weak_ptr<std::mutex>& slot = import_locks_[abs_path];
  std::shared_ptr<std::mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

base::Result<std::optional<std::vector<std::string>>> Adapter::ImportNewLongTranscript(
    const base::Context& ctx, tcf::Store& store, const std::string& abs_path) {
  using None = std::optional<std::vector<std::string>>;
  TV_ASSIGN_OR_RETURN(std::optional<int64_t> size,
                      adapter::NewLongFileToStream(store, tcf::kKindConversation, abs_path,
                                                   StreamedImportMinBytes));
  if (!size) return None();
  ConvEncodeCache& cache = ConversationCache();
  // The payload the whole road would append for a new conversation (the full state of every
  // event), written into the store's line as the rows are parsed.
  InspectedTranscript parsed;
  base::Error read_err;
  tcf::PayloadWriter write = [&](const tcf::PutBytes& put) -> base::Error {
    CanonicalPayloadWriter w(tcf::kFormatConversationV1);
    // The origin check reads the row graph of a transcript short enough to inspect: it is built
    // from the rows streamed.
    auto streamed = cache.StreamFile(
        abs_path,
        [&](std::vector<tcf::ConversationEvent> batch) {
          if (base::Error err = w.Add(batch)) return err;
          if (AfterStreamedChunk) AfterStreamedChunk();
          return put(w.Take());
        },
        /*whole_graph=*/*size <= kOriginInspectLimit);
    if (!streamed) {
      read_err = streamed.error();
      return read_err;
    }
    parsed = std::move(*streamed);
    w.Close();
    return put(w.Take());
  };
  tcf::AppendedLine at;
  auto imported = ImportNewOpaqueStreamed(ctx, store, tcf::kKindConversation, abs_path, write,
                                          OpaqueParams(), &at);
  // A transcript rewritten while it was read is imported by the whole road (its record and line
  // are gone with the failed append); one that cannot be read fails as that road's reading would.
  if (!imported && base::Is(read_err, ErrChangedUnderStream)) return None();
  if (!imported) return std::unexpected(read_err ? read_err : imported.error());
  // The new conversation is exactly the events streamed.
  cache.RecordStoreMatch(abs_path, parsed.Generation, parsed.TotalEvents,
                         ConvStoreMatch{at.Hash, at.LogSize, at.LogModNano});
  return None(std::move(imported->IDs));
}

base::Error Adapter::ExportConversation(const base::Context& ctx, tcf::Store& store,
                                        const std::string& artifact_id,
                                        const std::string& dest_path) {
  return ExportTranscriptConversation(ctx, store, artifact_id, dest_path);
}

base::Error ExportTranscriptConversation(const base::Context& ctx, tcf::Store& store,
                                         const std::string& artifact_id,
                                         const std::string& dest_path) {
  return ExportCanonicalConversation(
      ctx, store, artifact_id, dest_path,
      [](ConversationEvents events) {
        return DecodeCanonical(std::vector<tcf::ConversationEvent>(events.begin(), events.end()));
      },
      ConversationDecode);
}

}  // namespace torvelin::adapter::claudecode
