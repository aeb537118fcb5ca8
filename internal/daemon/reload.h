#pragma once
// Settings reload. The daemon takes settings from two places: the layered configuration (a few
// daemon.* and limits.* keys, applied at start and re-applied by a reload, but used by the parts
// that copied them at start only after a restart) and its own config.json, whose hot fields a
// reload applies at once to the running parts. A reload answers its client with a report.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/config/effective.h"
#include "internal/daemon/config.h"
#include "internal/daemon/rules_wiring.h"

namespace torvelin::daemon {

// The six daemon settings the layered configuration feeds.
struct LayeredSettings {
  base::Duration ProjectScanInterval{0};
  int64_t ProjectScanMaxDepth = 0;
  std::vector<std::string> ProjectScanRoots;
  base::Duration ClaudeSessionScanWindow{0};  // 0: the hot poll set is off
  int64_t MaxArtifactBytes = 0;               // 0: the engine's default; -1: no limit
  int64_t MaxSessionFileBytes = 0;

  friend bool operator==(const LayeredSettings&, const LayeredSettings&) = default;
};

// Which of the project-scan options the daemon's command line gave (those keep their values).
struct GivenScanOptions {
  bool Interval = false;
  bool MaxDepth = false;
  bool Roots = false;
};

// "[a, b]" or "a,b": items split at commas and trimmed (empty items stay); "" and "[]" are empty.
std::vector<std::string> ParseDaemonList(std::string_view text);
// A size in MiB: n < 0 gives -1, 0 gives 0, n > 0 gives n * 1048576; nullopt when the trimmed
// text is no decimal integer.
std::optional<int64_t> DaemonSizeCapBytes(std::string_view text);

// Sets the settings from cfg, key by key; an absent key or a value that does not parse leaves
// its setting as it was.
void ApplyLayeredSettings(const config::Effective& cfg, const GivenScanOptions& given,
                          LayeredSettings& s);

// The layered part: loads the configuration through load, writes schema warnings and errors to
// err, applies the six settings. Reload reports what changed; reloads never overlap.
class LayeredConfig {
 public:
  using Loader = std::function<base::Result<config::Effective>()>;
  LayeredConfig(Loader load, GivenScanOptions given, std::ostream& err)
      : load_(std::move(load)), given_(given), err_(&err) {}

  [[nodiscard]] base::Error Apply();
  base::Result<std::string> Reload();
  LayeredSettings Settings() const;

 private:
  base::Error ApplyLocked();

  Loader load_;
  GivenScanOptions given_;
  std::ostream* err_;
  mutable std::mutex mu_;
  LayeredSettings settings_;
};

// The running record re-read: the file's keys replace, absent keys keep the running value, and a
// "sync" section in the file replaces the running one whole. A missing file changes nothing.
base::Result<Config> LoadConfigOverlay(const std::string& path, const Config& running);

// What changed between two records (the hot groups and the restart-only fields).
struct ChangeSet {
  bool Quiet = false, GuardWindow = false, HermesWatchInterval = false, LogLevel = false;
  bool SnapshotCadence = false, SnapshotMaxAge = false, Sync = false;
  bool Dir = false, Recursive = false, StateDir = false, LogDir = false, StoreRoot = false;
  bool SecretsRoot = false, HermesWatch = false, HermesDB = false;
  std::vector<std::string> RestartRequired;  // dir, recursive, stateDir, logDir, storeRoot, ...
};
// Logs "config field changed but restart required to apply" for each restart-only change.
ChangeSet ApplyReload(const Config& old_cfg, const Config& new_cfg, base::Logger& log);

bool SyncConfigsEqual(const SyncConfig& a, const SyncConfig& b);
// Whether fan-out was widened: all turned on, or an agent named in either section enabled now
// and not before.
bool SyncEnablementExpanded(const SyncConfig& old_sync, const SyncConfig& new_sync);

// The running parts a reload can change; an empty function is a part that does not run.
struct HotTargets {
  std::function<void(base::LogLevel)> SetLogLevel;
  std::function<void(base::Duration)> SetQuiet;        // the debouncer
  std::function<void(base::Duration)> SetGuardWindow;  // the recursion guard
  std::function<void(base::Duration)> SetHermesWatchInterval;
  std::function<void(const std::map<std::string, int64_t>&)> SetSnapshotCadence;  // engine
  std::function<void(const std::map<std::string, base::Duration>&)> SetSnapshotMaxAge;
  std::function<void(const SyncConfig&)> SetSyncGate;  // engine: gate and backfill depths
  // Starts fanning every artifact out again on a task of the daemon's own, which ends by
  // calling LogRefanOutResult with reason ("gate enabled via reload", "rules changed via reload").
  std::function<void(const std::string& reason)> StartRefanOut;
};

// "fan-out backfill failed (<reason>)" with err, or "fan-out backfill complete (<reason>)" with
// artifacts_refanned.
void LogRefanOutResult(base::Logger& log, const std::string& reason,
                       const base::Result<int64_t>& result);

// Applies config.json's hot fields to targets and replaces running with the file's record.
// Gives the names of the hot groups applied. Reloads of this part never overlap.
base::Result<std::vector<std::string>> ApplyJSONConfigReload(base::Logger& log,
                                                             const std::string& path,
                                                             Config& running,
                                                             const HotTargets& targets);

// The rules engine rebuilt from the user rules file and the cloud rules (user rules that no cloud
// rule shadows, then the cloud rules) and handed to set_engine. A file that cannot be read or
// parsed, or merged rules that do not build, install nothing: the engine in force stays. Reading
// and installing happen under one lock of the process, so whichever caller reads the file last
// installs last: concurrent rebuilds never leave an engine older than the file.
struct RulesRebuild {
  std::shared_ptr<syncrules::Engine> Installed;  // null when nothing was installed
  base::Error ReadErr;                           // the user rules file's
  base::Error BuildErr;                          // the merged rules'
};
RulesRebuild RebuildRulesEngine(
    const std::string& user_rules_path, const CloudRuleStore* cloud,
    const std::function<void(std::shared_ptr<syncrules::Engine>)>& set_engine);

// The serve loop's reload: the layered part, config.json's hot fields, then the rules engine
// rebuilt (RebuildRulesEngine). Gives the report sent to the client.
struct RulesReloadState {
  std::string UserRulesPath;
  CloudRuleStore* Cloud = nullptr;
  std::function<void(std::shared_ptr<syncrules::Engine>)> SetEngine;
  std::string LastSignature;  // updated when the rules changed
};
base::Result<std::string> FullReload(LayeredConfig& layered, base::Logger& log,
                                     const std::string& config_path, Config& running,
                                     const HotTargets& targets, RulesReloadState& rules);

}  // namespace torvelin::daemon
