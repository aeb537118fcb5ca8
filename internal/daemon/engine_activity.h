#pragma once
// The control server's activity provider over the sync engine: status figures, the deferred-write
// queue, branch materialisation, project re-fan-out and the sync-disabled state come from the
// engine. Pending projects come from the daemon's one lister of them, the one the dashboard
// reads too.

#include <functional>

#include "internal/daemon/control.h"
#include "internal/pending/pending.h"

namespace torvelin::syncd {
class Orchestrator;
}

namespace torvelin::daemon {

class EngineActivity final : public Activity {
 public:
  using PendingFn = std::function<base::Result<std::vector<pending::Project>>()>;
  // pending absent: no pending projects to show.
  explicit EngineActivity(syncd::Orchestrator& engine, PendingFn pending = {})
      : engine_(engine), pending_(std::move(pending)) {}

  std::map<std::string, std::string> AdapterLastErrors() override;
  std::map<std::string, std::string> AdapterStates() override;
  std::vector<base::JsonValue> DeferredMaterializations() override;
  base::Result<int64_t> DropDeferredMaterializations(const std::string& agent,
                                                     const std::string& artifact_id) override;
  base::Time LastActivity() override;
  base::Result<Materialized> MaterializeConversationBranch(const std::string& artifact_id,
                                                           const std::string& agent,
                                                           const std::string& branch) override;
  int64_t PendingImports() override;
  std::optional<InitialImportStatus> InitialImport() override;
  std::vector<base::JsonValue> PendingProjects() override;
  base::Result<int64_t> RefanOutByProject(const std::string& project_id) override;
  base::Result<int64_t> RefanOutTools() override;
  bool SyncStructurallyDisabled() override;
  std::vector<base::JsonValue> SyncSuppressions() override;

 private:
  syncd::Orchestrator& engine_;
  const PendingFn pending_;
};

}  // namespace torvelin::daemon
