#pragma once
// Types of the engine's background loops and catch-up operations: root scans, recent session
// scans, runtime discovery, conversation backfill, the convergence sweep and the re-read of a
// diverged native session. The operations themselves are methods of Orchestrator.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/types.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/sync/scan_cache.h"

namespace torvelin::syncd {

class FanOutInStepRecords;

// One file found by a scan.
struct ScanFileCandidate {
  std::string Path;
  base::Time Mod;
  int64_t Size = 0;
  bool HasFP = false;  // size and mtime are a regular file's fingerprint
};

// What the convergence sweep and the re-read need to see of the deferred-write queues, beyond
// the DeferredWrites seam. The engine finds it on its DeferredWrites object by dynamic_cast;
// without it nothing is owed, nothing is re-admitted and nothing is re-offered.
class DeferredQueueInspector {
 public:
  virtual ~DeferredQueueInspector() = default;
  // True when any agent's queue holds an entry, is in overflow, or has an abandoned write.
  virtual bool OwedWork() = 0;
  struct Abandoned {
    std::string Agent;  // the queue's target agent
    std::string ArtifactID;
    std::string OriginAgent;
    bool IncludePrimary = false;
    bool MirrorsOnly = false;
    base::Time AbandonedAt;     // zero: unknown
    bool PendingAgain = false;  // the artifact is queued again in the same queue
  };
  // Every agent's abandoned writes, each queue's in its order (taken under the queues' lock).
  virtual std::vector<Abandoned> AbandonedWrites() = 0;
  // Clears the declineObserved mark of the agent's queued entry for the artifact, so that the
  // next drain really tries the write again.
  virtual void ReofferDeclined(const std::string& agent, const std::string& artifact_id) = 0;
};

// The result of a conversation backfill run or plan.
struct ForcedBackfillResult {
  int64_t Conversations = 0;
  std::map<std::string, int64_t> PerAgent;
  std::vector<std::string> Targets;
  bool DryRun = false;
  bool Truncated = false;
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = ForcedBackfillResult;
    return std::tuple{Field("conversations", &R::Conversations),
                      Field("perAgent", &R::PerAgent, kOmitEmpty),
                      Field("targets", &R::Targets, kOmitEmpty), Field("dryRun", &R::DryRun),
                      Field("truncated", &R::Truncated, kOmitEmpty)};
  }
};

struct BackfillRunOpts {
  std::optional<std::set<std::string>> Only;  // none: every eligible agent
  bool IncludeSource = false;        // a conversation from another device may go to its own source
  std::optional<int> DepthOverride;  // one depth for every target
  bool Apply = false;
  bool FlushLarge = false;
  bool HoldRestoreGate = false;
  // The newest events' source agents the start-up's last pass read, trusted while each log is
  // as it was then (and kept up to date); none: every log is read.
  FanOutInStepRecords* Known = nullptr;
};

// The store as the convergence sweep last noted it.
struct ConvergenceFingerprint {
  int64_t Artifacts = 0;
  base::Time Latest;
  friend bool operator==(const ConvergenceFingerprint&, const ConvergenceFingerprint&) = default;
};

struct OriginSessionInspectMemo {
  int64_t Size = 0;
  int64_t ModNano = 0;
  std::string Head;
};

struct ConvergenceState {
  ConvergenceFingerprint LastFingerprint;
  base::Time LastSweepAt;
  base::Duration NextInterval{};
  bool EverSwept = false;
  std::map<std::string, OriginSessionInspectMemo> OriginSessionVerdicts;
};

// Whether a session file exists (not as a directory), its size and modification time (ns).
struct SessionWriteWitness {
  bool Exists = false;
  int64_t Size = 0;
  int64_t Mtime = 0;
  friend bool operator==(const SessionWriteWitness&, const SessionWriteWitness&) = default;
};
SessionWriteWitness WitnessSessionFile(const std::string& path);

}  // namespace torvelin::syncd

namespace torvelin::syncd {

// Orders scan candidates newest first; equal times keep their order.
void NewerScanFileFirst(std::vector<ScanFileCandidate>& c);

// root/YYYY/MM/DD of the days before, of and after now, in local time and then in UTC.
std::vector<std::string> RecentSessionDayDirs(const std::string& root, base::Time now);
// The fingerprint of a session file its agent judges ready, which did not move while it was read.
std::optional<ScanFP> SessionReadyForLiveImport(adapter::SessionFileLayout& layout,
                                                const std::string& path, int64_t bound);

// "installed=<true|false>;surfaces=<list>;global=<list>;recursive=<list>;metadata=<list>;
// files=<list>;runtime=<token>" with every list sorted (surfaces joined by ",", the paths by
// NUL bytes); Detail is left out.
std::string RuntimeDiscoveryToken(const adapter::Discovery& d);

// The user's explanation of a session decline reason ("the agent reported no reason" for any
// other value).
std::string SessionDeclineExplanation(const std::string& reason);

base::Error ValidateForcedBackfillTargets(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& targets);
// For each conversation (newest first), the targets it goes to: a target's depth counter is
// shared by every conversation; its own source agent only when source_allowed.
std::vector<std::set<std::string>> CapConvBackfillWithPerConversationSourcePolicy(
    const std::vector<std::string>& sources, const std::vector<std::string>& targets,
    const std::vector<bool>& source_allowed, const std::vector<std::map<std::string, int>>& depths);

}  // namespace torvelin::syncd
