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
    ConvEncodeCache& cache = ConversationCache();
    // The cache's events are used in place, under its lock: no copy of a long transcript.
    ids = ImportCanonicalConversationFile(
        ctx, store, path,
        [&cache](const std::string& abs, const std::function<void(ConversationEvents)>& use) {
          auto inspected = cache.InspectFile(
              abs, [&](const std::vector<tcf::ConversationEvent>& events) { use(events); });
          return inspected ? base::Error() : inspected.error();
        },
        OpaqueParams());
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
