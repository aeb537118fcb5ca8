// The re-read of a diverged native session: when a conversation write into an agent was declined
// because the agent's own session diverged, the session is imported again in absorbing mode so
// that canonical takes its turns; the absorbed conversation then goes to the other agents as
// deferred writes. A rate limit keeps a session that keeps diverging from being re-read in a loop.

#include <sys/stat.h>

#include <algorithm>

#include "internal/sync/conversation_heads.h"
#include "internal/sync/deferred_queue.h"
#include "internal/sync/importer.h"

namespace torvelin::syncd {

namespace {

constexpr base::Duration kReimportWindow = std::chrono::minutes(10);
constexpr size_t kMaxReimportsInWindow = 4;
constexpr size_t kReimportSeenCap = 1024;

}  // namespace

SessionWriteWitness WitnessSessionFile(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  return {true, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool Importer::NudgeDivergedNativeImport(const std::string& agent, const std::string& artifact_id,
                                         const std::string& path) {
  if (artifact_id.empty() || path.empty() || bg_done_.Done()) return false;
  const SessionWriteWitness w = WitnessSessionFile(path);
  if (!w.Exists) return false;
  const base::Time now = clock_->Now();
  {
    std::lock_guard lock(native_reimport_mu_);
    if (auto it = native_reimport_seen_.find(artifact_id);
        it != native_reimport_seen_.end() && it->second == w) {
      return false;  // this very version of the file was already re-read
    }
    std::erase_if(native_reimport_at_,
                  [&](const base::Time& t) { return now.Sub(t) >= kReimportWindow; });
    if (native_reimport_at_.size() >= kMaxReimportsInWindow) return true;
    native_reimport_at_.push_back(now);
    if (native_reimport_seen_.size() >= kReimportSeenCap) native_reimport_seen_.clear();
    native_reimport_seen_[artifact_id] = w;
  }
  scan_cache_->Invalidate(path);
  (void)HandleEventWithDisposition(path, true);
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info("re-read a diverged native session so canonical can absorb its turns",
                      {{"agent", agent}, {"artifact_id", artifact_id}, {"path", RedactHome(path)}});
  }
  return false;
}

void DeferredQueue::ReofferDivergedNativeNudge(const std::string& agent,
                                               const std::string& artifact_id) {
  if (auto* q = dynamic_cast<DeferredQueueInspector*>(cfg_.Deferred)) {
    q->ReofferDeclined(agent, artifact_id);
  }
}

void Importer::DeferAbsorbedConversationFanOut(const std::vector<std::string>& ids) {
  if (ids.empty() || cfg_.Store == nullptr || cfg_.Deferred == nullptr) return;
  for (const auto& id : ids) {
    auto art = core_.FindArtifact(id);
    if (!art || art->Kind != tcf::kKindConversation) continue;
    for (const auto& a : cfg_.Adapters) {
      if (adapter::Extension<adapter::ConversationSessionTarget>(*a) == nullptr &&
          adapter::Extension<adapter::ConversationDocTarget>(*a) == nullptr) {
        continue;
      }
      const std::string name = a->Name();
      auto head = ConversationHeadForBranch(*cfg_.Store, id, SelectedBranchForAgent(name, *art));
      if (!head || !head->Found) continue;
      const std::string source = head->Head.Provenance.SourceAgent;
      if (source.empty() || source == name) continue;
      cfg_.Deferred->Defer({name, id, source, false, false, true});
    }
  }
}

}  // namespace torvelin::syncd
