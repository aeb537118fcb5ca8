#include "internal/daemon/engine_activity.h"

#include "internal/base/json.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {
namespace {

const base::Error ErrNotInThisBuild = base::NewError("daemon: not available in this build");

}  // namespace

std::map<std::string, std::string> EngineActivity::AdapterLastErrors() {
  return engine_.AdapterLastErrors();
}
std::map<std::string, std::string> EngineActivity::AdapterStates() {
  return engine_.AdapterStates();
}
std::vector<base::JsonValue> EngineActivity::DeferredMaterializations() { return {}; }
base::Result<int64_t> EngineActivity::DropDeferredMaterializations(const std::string&,
                                                                   const std::string&) {
  return std::unexpected(ErrNotInThisBuild);
}
base::Time EngineActivity::LastActivity() { return engine_.LastActivity(); }
base::Result<Activity::Materialized> EngineActivity::MaterializeConversationBranch(
    const std::string&, const std::string&, const std::string&) {
  return std::unexpected(ErrNotInThisBuild);
}
int64_t EngineActivity::PendingImports() { return static_cast<int64_t>(engine_.PendingImports()); }

std::optional<InitialImportStatus> EngineActivity::InitialImport() {
  const syncd::Orchestrator::ImportProgress p = engine_.InitialImportProgress();
  if (!p.Started) return std::nullopt;
  return InitialImportStatus{p.FilesDone, p.FilesTotal, p.BytesDone, p.BytesTotal, p.Finished};
}
std::vector<base::JsonValue> EngineActivity::PendingProjects() { return {}; }
base::Result<int64_t> EngineActivity::RefanOutByProject(const std::string&) {
  return std::unexpected(ErrNotInThisBuild);
}
bool EngineActivity::SyncStructurallyDisabled() { return false; }
std::vector<base::JsonValue> EngineActivity::SyncSuppressions() {
  std::vector<base::JsonValue> out;
  for (const syncd::SuppressionSnapshot& s : engine_.Suppressions()) {
    auto text = base::EncodeJson(s);
    if (!text) continue;
    auto v = base::ParseJson(*text);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace torvelin::daemon
