// The engine's notes about each agent: its last work and error, refused files, the last
// activity, and the ledger of withheld writes.

#include "internal/sync/agent_notes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agentfile/agentfile.h"
#include "internal/base/paths.h"
#include "internal/mcp/tree.h"
#include "internal/sync/conversation_heads.h"

namespace torvelin::syncd {

namespace {
// Keeps per-agent status and tells each problem with an agent's file once, rather than on every
// sync attempt. Successes, errors and the last activity are stored under mu_; the getters for
// these only try that lock and return an empty result when it is taken. Refusals and withheld
// secrets are remembered by path under refusals_mu_; a new or changed one is then logged and
// entered in the ledger after that lock is released. This constant is how long after a success an
// agent still counts as active.
constexpr base::Duration kActiveFor = std::chrono::seconds(30);
}  // namespace

AgentNotes::AgentNotes(EngineCore& core) : core_(core), cfg_(core.Cfg()), clock_(&core.Clock()) {
  // The zero time makes a configured agent show up in AdapterStates as idle before its first
  // success.
  for (const auto& a : cfg_.Adapters) adapter_touched_[a->Name()] = base::Time();
}

// A zero time can also mean that mu_ was busy, not only that nothing has happened yet.
base::Time AgentNotes::LastActivity() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::Time();
  return last_activity_;
}

std::map<std::string, std::string> AgentNotes::AdapterStates() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  base::Time now = clock_->Now();
  std::map<std::string, std::string> out;
  for (const auto& [agent, touched] : adapter_touched_) {
    // Blocked wins over recent work. This call runs with mu_ held, so it must not lead back into a
    // method here that locks mu_. A success exactly 30 seconds old is still active, one 31 seconds
    // old is idle.
    if (core_.AdapterBlocked(agent).second) {
      out[agent] = "blocked";
    } else if (!touched.IsZero() && now.Sub(touched) <= kActiveFor) {
      out[agent] = "active";
    } else {
      out[agent] = "idle";
    }
  }
  return out;
}

std::map<std::string, std::string> AgentNotes::AdapterLastErrors() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return adapter_last_err_;
}

void AgentNotes::RecordAdapterSuccess(const std::string& agent) {
  base::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  adapter_touched_[agent] = now;
  adapter_last_err_.erase(agent);
}

// Leaves the touched time alone, so an agent can be active and have a last error at once. The
// error stays until the next success or a newer error.
void AgentNotes::RecordAdapterError(const std::string& agent, const base::Error& err) {
  if (!err) return;
  std::string text = RedactHome(err.Message());
  std::lock_guard lock(mu_);
  adapter_last_err_[agent] = std::move(text);
}

void AgentNotes::SetLastActivity(base::Time t) {
  std::lock_guard lock(mu_);
  last_activity_ = t;
}

// A missing file is still recorded as the agent's last error. Failures of other kinds leave an
// earlier refusal of the path standing.
void AgentNotes::RecordImportFailure(const std::string& agent, const std::string& path,
                                     const base::Error& err) {
  RecordAdapterError(agent, err);
  // A settings file that does not parse stops the agent's sync of it as a refused one does, and
  // is told the same way.
  if (base::Is(err, agentfile::ErrRefused) || base::Is(err, mcp::ErrUnparsable)) {
    RecordRefusedFile(agent, path, err.Message());
  } else if (base::Is(err, base::ErrNotExist)) {
    ClearRefusedFile(path);  // gone: nothing is refused any more
  }
}

void AgentNotes::RecordRefusedFile(const std::string& agent, const std::string& path,
                                   const std::string& text) {
  // The reader's own words ("agentfile: refused <path>: <why>") whatever the caller wrapped
  // them in: a read and a write refused for the same reason are told once.
  const size_t own = text.find(agentfile::ErrRefused.Message());
  // For "import: agentfile: refused p: w" this keeps "agentfile: refused p: w". A parse failure
  // without those words keeps its whole text, so different wrapping counts as a new refusal.
  const std::string shown = RedactHome(own == std::string::npos ? text : text.substr(own));
  {
    std::lock_guard lock(refusals_mu_);
    auto& entry = refused_files_[path];
    if (entry.second == shown) return;  // already told
    entry = {agent, shown};
  }
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("agent file refused",
                      {{"agent", agent}, {"path", RedactHome(path)}, {"error", shown}});
  }
  suppressions_.Record(agent, reasons::kNativeFileRefused, RedactHome(path), clock_->Now().UTC());
}

void AgentNotes::RecordWithheldSecrets(const std::string& agent, const std::string& path,
                                       const std::vector<std::string>& names) {
  {
    std::lock_guard lock(refusals_mu_);
    // An empty list forgets the path, so withholding the same names later is told again. Returning
    // here also guarantees that names.front() below has an element.
    if (names.empty()) {
      withheld_secrets_.erase(path);
      return;
    }
    auto& told = withheld_secrets_[path];
    // The comparison depends on order: the same names in another order are told again.
    if (told.first == agent && told.second == names) return;  // already told
    told = {agent, names};
  }
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info("secret kept out of an agent file: its sync is off",
                      {{"agent", agent},
                       {"path", RedactHome(path)},
                       {"secrets", fmt::format("{}", fmt::join(names, ","))},
                       {"hint", "torvelin secret sync-enable " + names.front()}});
  }
  suppressions_.Record(agent, reasons::kSecretSyncOff, RedactHome(path), clock_->Now().UTC());
}

bool AgentNotes::HasWithheldSecrets(const std::string& agent) {
  std::lock_guard lock(refusals_mu_);
  for (const auto& [path, told] : withheld_secrets_) {
    if (told.first == agent) return true;
  }
  return false;
}

// Once cleared, the same refusal of this path is logged and recorded anew.
void AgentNotes::ClearRefusedFile(const std::string& path) {
  std::lock_guard lock(refusals_mu_);
  refused_files_.erase(path);
}

bool AgentNotes::HasRefusedFiles(const std::string& agent) {
  std::lock_guard lock(refusals_mu_);
  for (const auto& [path, entry] : refused_files_) {
    if (entry.first == agent) return true;
  }
  return false;
}

std::vector<SuppressionSnapshot> AgentNotes::Suppressions(const SuppressionLedger::Liveness& live) {
  return suppressions_.SnapshotAt(clock_->Now(), live);
}

}  // namespace torvelin::syncd
