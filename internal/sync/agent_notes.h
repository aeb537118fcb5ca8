#pragma once
// What the engine notes about each agent for the status views: when it last worked and its last
// error, the agent files it refused (logged once, shown until they change), the last activity of
// the import road, and the ledger of every withheld write.
//
// Who may call: the engine's parts record into it; the Orchestrator's status operations and the
// daemon's status views (through Orchestrator::Notes) read it.
// The readers never wait for a busy lock (they answer empty instead).

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/suppression.h"

namespace torvelin::syncd {

class AgentNotes {
 public:
  explicit AgentNotes(EngineCore& core);

  // ---- per-agent notes ----
  // "blocked", "active" (worked within 30 s) or "idle" for every configured agent.
  std::map<std::string, std::string> AdapterStates();
  std::map<std::string, std::string> AdapterLastErrors();
  void RecordAdapterSuccess(const std::string& agent);
  void RecordAdapterError(const std::string& agent, const base::Error& err);
  base::Time LastActivity();
  void SetLastActivity(base::Time t);

  // ---- refused files ----
  // Records a failed import of path by agent as its last error; a refusal of the agent-file
  // reader (agentfile::ErrRefused) is also logged, once per path and text, and shown in the
  // status as the suppression "native_file_refused" until the path is read again or is gone.
  void RecordImportFailure(const std::string& agent, const std::string& path,
                           const base::Error& err);
  void RecordRefusedFile(const std::string& agent, const std::string& path,
                         const std::string& text);
  void ClearRefusedFile(const std::string& path);
  // Whether a file of agent is refused now (the liveness of "native_file_refused").
  bool HasRefusedFiles(const std::string& agent);

  // ---- secrets kept out of a file ----
  // Records that a tool written into path of agent went without the secrets names (their sync
  // is off; each stays in the file it was read from): logged once per path and names, and shown
  // in the status as the suppression "secret_sync_off".
  void RecordWithheldSecrets(const std::string& agent, const std::string& path,
                             const std::vector<std::string>& names);
  // Whether the last write of a tool file of agent went without a secret (the liveness of
  // "secret_sync_off").
  bool HasWithheldSecrets(const std::string& agent);

  // ---- withheld writes ----
  SuppressionLedger& Ledger() { return suppressions_; }
  // The ledger's rows; live says whether a row's condition still holds.
  std::vector<SuppressionSnapshot> Suppressions(const SuppressionLedger::Liveness& live);

 private:
  EngineCore& core_;
  const Config& cfg_;
  base::Clock* clock_;

  std::mutex mu_;  // guards the three tables below
  base::Time last_activity_;
  std::map<std::string, base::Time> adapter_touched_;
  std::map<std::string, std::string> adapter_last_err_;
  std::mutex refusals_mu_;
  std::map<std::string, std::pair<std::string, std::string>> refused_files_;  // path -> agent, text
  // path -> agent, the names last told
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> withheld_secrets_;
  SuppressionLedger suppressions_;
};

}  // namespace torvelin::syncd
