#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/conversation_import.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/session_title.h"
#include "internal/base/paths.h"
#include "internal/tcf/conversation/conversation_fold.h"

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
