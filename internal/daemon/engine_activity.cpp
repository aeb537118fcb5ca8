/*
 * Passes the control server's queries and commands on to the sync engine and reshapes the answers
 * into the types of the Activity interface. Where the engine reports failure inside a result
 * struct, the error becomes the failed side of a base::Result. Pending projects alone bypass the
 * engine and come from the callback given at construction. The engine is held by reference, so it
 * must outlive this object.
 */
#include "internal/daemon/engine_activity.h"

#include "internal/base/json.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {
std::map<std::string, std::string> EngineActivity::AdapterLastErrors() {
  return engine_.Notes().AdapterLastErrors();
}
std::map<std::string, std::string> EngineActivity::AdapterStates() {
  return engine_.Notes().AdapterStates();
}
std::vector<base::JsonValue> EngineActivity::DeferredMaterializations() {
  return engine_.Deferred().DeferredMaterializations();
}
base::Result<int64_t> EngineActivity::DropDeferredMaterializations(const std::string& agent,
                                                                   const std::string& artifact_id) {
  syncd::DropResult r = engine_.Deferred().DropDeferredMaterializations(agent, artifact_id);
  // A set Err wins over Count: the caller then gets no number, even if the struct carries one.
  if (r.Err) return std::unexpected(r.Err);
  return r.Count;
}
base::Time EngineActivity::LastActivity() { return engine_.Notes().LastActivity(); }
base::Result<Activity::Materialized> EngineActivity::MaterializeConversationBranch(
    const std::string& artifact_id, const std::string& agent, const std::string& branch) {
  syncd::Orchestrator::BranchMaterialized r =
      engine_.MaterializeConversationBranch(artifact_id, agent, branch);
  if (r.Err) return std::unexpected(r.Err);
  return Materialized{r.Path, r.Materialized};
}
int64_t EngineActivity::PendingImports() {
  return static_cast<int64_t>(engine_.Debouncer().Pending());
}

std::optional<InitialImportStatus> EngineActivity::InitialImport() {
  const syncd::Orchestrator::ImportProgress p = engine_.InitialImportProgress();
  // No value means the import has not started; one started with nothing to do still gives a
  // status, with 0 of 0 files.
  if (!p.Started) return std::nullopt;
  return InitialImportStatus{p.FilesDone, p.FilesTotal, p.BytesDone, p.BytesTotal, p.Finished};
}
std::vector<base::JsonValue> EngineActivity::PendingProjects() {
  if (!pending_) return {};
  auto projects = pending_();
  if (!projects) return {};  // the status goes out without them
  std::vector<base::JsonValue> out;
  for (const pending::Project& p : *projects) {
    // Encoding to text and parsing it back turns the typed project into a JsonValue. A project
    // that fails either step is left out, so with one failure among three the other two are still
    // listed.
    auto json = base::EncodeJson(p);
    if (!json) continue;
    if (auto v = base::ParseJson(*json)) out.push_back(std::move(*v));
  }
  return out;
}
base::Result<int64_t> EngineActivity::RefanOutByProject(const std::string& project_id) {
  return engine_.RefanOutByProject(project_id);
}

base::Result<int64_t> EngineActivity::RefanOutTools() { return engine_.RefanOutTools(); }
bool EngineActivity::SyncStructurallyDisabled() { return engine_.SyncStructurallyDisabled(); }
std::vector<base::JsonValue> EngineActivity::SyncSuppressions() {
  return engine_.SyncSuppressions();
}

}  // namespace torvelin::daemon
