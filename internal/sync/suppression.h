#pragma once
// Why a write into an agent was withheld: the closed vocabulary of reasons with their class,
// explanation and remedy, and the ledger that counts every refusal for the status views.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::syncd {

enum class SuppressionClass : int { kPolicy = 1, kDefect = 2, kCapability = 3 };
// "policy", "defect", "capability"; "unknown" for any other value.
std::string String(SuppressionClass c);

// A reason code (lower-case words joined by "_"). Lookups are exact and case-sensitive.
struct SuppressionReason {
  std::string Code;

  SuppressionReason() = default;
  SuppressionReason(std::string c) : Code(std::move(c)) {}  // NOLINT: codes read as texts
  SuppressionReason(const char* c) : Code(c) {}              // NOLINT

  // Unknown codes: defect, "This write was declined for an unrecognized reason.",
  // "torvelin doctor". A capability reason has no remedy.
  SuppressionClass Class() const;
  std::string Explain() const;
  std::string Remedy() const;
  bool empty() const { return Code.empty(); }
  friend bool operator==(const SuppressionReason&, const SuppressionReason&) = default;
  friend auto operator<=>(const SuppressionReason&, const SuppressionReason&) = default;
};

// The codes the engine itself records.
namespace reasons {
inline constexpr char kNoRulesConfigured[] = "no_rules_configured";
inline constexpr char kRulesDenied[] = "rules_denied";
inline constexpr char kTargetSyncDisabled[] = "target_sync_disabled";
inline constexpr char kPaused[] = "paused";
inline constexpr char kAdapterBlockedSafety[] = "adapter_blocked_safety";
inline constexpr char kSourceAdapterBlocked[] = "source_adapter_blocked";
inline constexpr char kQuarantined[] = "quarantined";
inline constexpr char kConflictUnresolved[] = "conflict_unresolved";
inline constexpr char kAdapterNotInstalled[] = "adapter_not_installed";
inline constexpr char kProjectAgentNotListed[] = "project_agent_not_listed";
inline constexpr char kSkillModeStrict[] = "skill_mode_strict";
inline constexpr char kNativeFileRefused[] = "native_file_refused";
inline constexpr char kProjectUnregistered[] = "project_unregistered";
inline constexpr char kSourceSyncDisabled[] = "source_sync_disabled";
inline constexpr char kSecretSyncOff[] = "secret_sync_off";
}  // namespace reasons

// One row of the ledger as the status views show it.
struct SuppressionSnapshot {
  std::string Agent;
  std::string Reason;
  std::string Class;
  int64_t Count = 0;
  std::string FirstAt;  // RFC 3339, UTC; empty when unknown
  std::string LastAt;
  bool Stale = false;
  std::string Explain;
  std::string Remedy;
  std::vector<std::string> Exemplars;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using S = SuppressionSnapshot;
    return std::tuple{Field("agent", &S::Agent),
                      Field("reason", &S::Reason),
                      Field("class", &S::Class),
                      Field("count", &S::Count),
                      Field("firstAt", &S::FirstAt, kOmitEmpty),
                      Field("lastAt", &S::LastAt, kOmitEmpty),
                      Field("stale", &S::Stale, kOmitEmpty),
                      Field("explain", &S::Explain),
                      Field("remedy", &S::Remedy, kOmitEmpty),
                      Field("exemplars", &S::Exemplars, kOmitEmpty)};
  }
};

// Counts refusals per (agent, reason) with up to 16 exemplar artifacts. Rows are never removed;
// a restart empties the ledger.
class SuppressionLedger {
 public:
  // (agent, reason) -> (live, known): whether the condition still holds, and whether the test
  // knows the reason at all.
  using Liveness = std::function<std::pair<bool, bool>(const std::string&, const std::string&)>;

  void Record(const std::string& agent, const SuppressionReason& reason,
              const std::string& exemplar, base::Time at);
  std::vector<SuppressionSnapshot> SnapshotAt(base::Time now, const Liveness& live = nullptr);

  static constexpr size_t kMaxExemplars = 16;

 private:
  struct Row {
    int64_t Count = 0;
    base::Time FirstAt;
    base::Time LastAt;
    std::vector<std::string> Exemplars;
    bool Stale(base::Time now) const;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Row> rows_;
};

}  // namespace torvelin::syncd
