/*
 * Reloads the daemon's configuration while it runs. Three sources are handled in turn by
 * FullReload: the layered settings, the JSON config and the sync rules. The layered settings are
 * replaced in memory and their changes reported as needing a restart; the JSON config is laid over
 * the running record, compared with it field by field, and pushed to those targets that are
 * present. Rules are rebuilt into a new engine that is installed only once it has been built. A
 * wider sync gate or a changed rule set starts a fan-out backfill.
 */
#include "internal/daemon/reload.h"

#include <set>

#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/config/schema.h"
#include "internal/tcf/core/records.h"

namespace torvelin::daemon {
namespace {

constexpr const char* kRestartEnding = " (restart_required: takes effect on next daemon start)\n";

// One lock for the whole process, since a reload reads the running record, compares against it and
// replaces it at the end; two at once could each start from the same old record.
std::mutex& JsonReloadMutex() {
  static std::mutex mu;
  return mu;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Keyed by artifact kind, so the same map serves to detect a change and to hand the new values to
// the target.
std::map<std::string, int64_t> Cadences(const Config& c) {
  return {{tcf::kKindConversation, c.SnapshotCadenceConversation},
          {tcf::kKindMemory, c.SnapshotCadenceMemory},
          {tcf::kKindSkill, c.SnapshotCadenceSkill},
          {tcf::kKindTool, c.SnapshotCadenceTool}};
}

std::map<std::string, base::Duration> MaxAges(const Config& c) {
  return {{tcf::kKindConversation, c.SnapshotMaxAgeConversation},
          {tcf::kKindMemory, c.SnapshotMaxAgeMemory},
          {tcf::kKindSkill, c.SnapshotMaxAgeSkill},
          {tcf::kKindTool, c.SnapshotMaxAgeTool}};
}

// "claude=true, codex=false" in the agents' order; empty for none.
std::string AgentsText(const std::map<std::string, bool>& agents) {
  std::string out;
  for (const auto& [k, v] : agents) {
    if (!out.empty()) out += ", ";
    out += k + "=" + (v ? "true" : "false");
  }
  return out;
}

// Takes the sync section as raw bytes, so that a file without one can be told from a file whose
// section is empty.
struct SyncProbe {
  base::RawJSON Sync;
  static constexpr auto Fields() { return std::tuple{base::Field("sync", &SyncProbe::Sync)}; }
};

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// An agent's own entry wins over All: with All on and codex=false, codex is off, while an agent
// without an entry is on.
bool EnabledIn(const SyncConfig& s, const std::string& agent) {
  auto it = s.Agents.find(agent);
  return it != s.Agents.end() ? it->second : s.All;
}

}  // namespace

// Takes a list with or without brackets: "[/a, /b]" and "/a,/b" both give "/a" and "/b". Text that
// is empty, or holds nothing between the brackets, gives an empty list.
std::vector<std::string> ParseDaemonList(std::string_view text) {
  std::string t = Trim(text);
  if (!t.empty() && t.front() == '[') t.erase(0, 1);
  if (!t.empty() && t.back() == ']') t.pop_back();
  t = Trim(t);
  std::vector<std::string> out;
  if (t.empty()) return out;
  for (auto item : base::Split(t, ',')) out.push_back(Trim(item));
  return out;
}

// Turns a whole number of megabytes into bytes: "25" gives 26214400. Zero stays 0 and any negative
// number becomes -1. Text that is no number, or one too large, gives nullopt, on which the caller
// keeps the value it has.
std::optional<int64_t> DaemonSizeCapBytes(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // A sign alone passes the first test but has no digits to read.
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would be
  // mistaken for its own.
  errno = 0;
  long long n = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  if (n < 0) return -1;
  if (n == 0) return 0;
  // Checked before the multiplication, which would overflow otherwise: the largest number let
  // through is 8796093022207.
  if (n > INT64_MAX / 1048576) return std::nullopt;
  return static_cast<int64_t>(n) * 1048576;
}

// Overwrites a field only when the key is present and its value can be read; otherwise the field
// keeps what s held before. For the three project scan settings, a value recorded in given also
// wins over the config, on reloads as well as at start.
void ApplyLayeredSettings(const config::Effective& cfg, const GivenScanOptions& given,
                          LayeredSettings& s) {
  if (auto v = cfg.Get("daemon.project_scan_interval"); v.Ok && !given.Interval) {
    if (auto d = base::ParseDurationDays(v.Value)) s.ProjectScanInterval = *d;
  }
  if (auto v = cfg.Get("daemon.project_scan_max_depth"); v.Ok && !given.MaxDepth) {
    std::string t = Trim(v.Value);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(t.c_str(), &end, 10);
    // The whole text must be a number within range: "6x" leaves end on the x and is ignored.
    if (!t.empty() && *end == '\0' && errno == 0) s.ProjectScanMaxDepth = n;
  }
  if (auto v = cfg.Get("daemon.project_scan_roots"); v.Ok && !given.Roots) {
    // A list cannot fail to parse, so a present but empty value clears the roots instead of
    // keeping the old ones.
    s.ProjectScanRoots = ParseDaemonList(v.Value);
  }
  if (auto v = cfg.Get("daemon.claude_session_scan_window"); v.Ok) {
    if (auto d = base::ParseDurationDays(v.Value)) s.ClaudeSessionScanWindow = *d;
  }
  if (auto v = cfg.Get("limits.max_artifact_size_mb"); v.Ok) {
    if (auto n = DaemonSizeCapBytes(v.Value)) s.MaxArtifactBytes = *n;
  }
  if (auto v = cfg.Get("limits.max_session_file_mb"); v.Ok) {
    if (auto n = DaemonSizeCapBytes(v.Value)) s.MaxSessionFileBytes = *n;
  }
}

// The caller must hold mu_. A failed load returns before the settings are touched. Schema findings
// are only printed: a config with problems is still applied, field by field, as far as its values
// can be read.
base::Error LayeredConfig::ApplyLocked() {
  auto cfg = load_();
  if (!cfg) return cfg.error();
  config::SchemaReport report = config::SchemaValidate(*cfg);
  for (const auto& w : report.Unlisted) *err_ << "config WARN: " << w << "\n";
  for (const auto& e : report.Problems) *err_ << "config ERR : " << e << "\n";
  ApplyLayeredSettings(*cfg, given_, settings_);
  return {};
}

base::Error LayeredConfig::Apply() {
  std::lock_guard lock(mu_);
  return ApplyLocked();
}

LayeredSettings LayeredConfig::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Holds the lock from the copy of the old settings to the end of the comparison, so no other Apply
// can slip in between and blur the report. It therefore calls ApplyLocked, not Apply. If the load
// fails, the error is returned and the old settings stay.
base::Result<std::string> LayeredConfig::Reload() {
  std::lock_guard lock(mu_);
  LayeredSettings before = settings_;
  TV_TRY(ApplyLocked());
  const LayeredSettings& after = settings_;
  std::string out = "config reload report:\n";
  using base::FormatDuration;
  if (before.ProjectScanInterval != after.ProjectScanInterval) {
    out += "  daemon.project_scan_interval " + FormatDuration(before.ProjectScanInterval) +
           " → " + FormatDuration(after.ProjectScanInterval) + kRestartEnding;
  }
  if (before.ProjectScanMaxDepth != after.ProjectScanMaxDepth) {
    out += "  daemon.project_scan_max_depth " + std::to_string(before.ProjectScanMaxDepth) +
           " → " + std::to_string(after.ProjectScanMaxDepth) + kRestartEnding;
  }
  // Only the counts are shown, so swapping one root for another is reported as changed with the
  // same number on both sides.
  if (before.ProjectScanRoots != after.ProjectScanRoots) {
    out += "  daemon.project_scan_roots changed (" +
           std::to_string(before.ProjectScanRoots.size()) + " → " +
           std::to_string(after.ProjectScanRoots.size()) + " entries)" + kRestartEnding;
  }
  if (before.ClaudeSessionScanWindow != after.ClaudeSessionScanWindow) {
    out += "  daemon.claude_session_scan_window " + FormatDuration(before.ClaudeSessionScanWindow) +
           " → " + FormatDuration(after.ClaudeSessionScanWindow) + kRestartEnding;
  }
  // The key is in megabytes but the figures are the converted bytes: a change from 25 to 50 reads
  // 26214400 → 52428800.
  if (before.MaxArtifactBytes != after.MaxArtifactBytes) {
    out += "  limits.max_artifact_size_mb " + std::to_string(before.MaxArtifactBytes) + " → " +
           std::to_string(after.MaxArtifactBytes) + " bytes" + kRestartEnding;
  }
  if (before.MaxSessionFileBytes != after.MaxSessionFileBytes) {
    out += "  limits.max_session_file_mb " + std::to_string(before.MaxSessionFileBytes) + " → " +
           std::to_string(after.MaxSessionFileBytes) + " bytes" + kRestartEnding;
  }
  if (before == after) out += "  (no changes; effective config matches in-memory state)\n";
  return out;
}

// Gives the running config with the file's values laid over it, leaving running itself untouched.
// A missing file yields the running config unchanged, so it counts as no change; any other read or
// parse failure is an error and yields no partial result.
base::Result<Config> LoadConfigOverlay(const std::string& path, const Config& running) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return running;
    return std::unexpected(base::Errorf("daemon: read config {}: {}", path, base::W(data.error())));
  }
  // A deep copy through JSON, so that nothing of the running record is shared with the result.
  auto snapshot = base::EncodeJson(running);
  if (!snapshot) {
    return std::unexpected(base::Errorf("daemon: snapshot base config: {}", base::W(snapshot.error())));
  }
  Config next;
  if (base::Error err = base::DecodeJson(*snapshot, &next)) {
    return std::unexpected(base::Errorf("daemon: snapshot base config: {}", base::W(err)));
  }
  if (base::Error err = base::DecodeJson(*data, &next)) {
    return std::unexpected(base::Errorf("daemon: parse config {}: {}", path, base::W(err)));
  }
  // The file's sync section replaces the running one whole: an agent removed from it is gone.
  SyncProbe probe;
  if (base::Error err = base::DecodeJson(*data, &probe)) {
    return std::unexpected(
        base::Errorf("daemon: parse config {} sync section: {}", path, base::W(err)));
  }
  // Without a sync section in the file, the running one carried over by the copy stays in force.
  if (!probe.Sync.empty()) {
    // Cleared first, because the earlier decode laid the file's agents over the running ones. With
    // claude and codex running and only claude in the file, codex is dropped here and follows All
    // again.
    next.Sync = SyncConfig{};
    if (base::Error err = base::DecodeJson(probe.Sync.Bytes, &next.Sync)) {
      return std::unexpected(
          base::Errorf("daemon: parse config {} sync section: {}", path, base::W(err)));
    }
  }
  return next;
}

bool SyncConfigsEqual(const SyncConfig& a, const SyncConfig& b) {
  return a.All == b.All && a.Agents == b.Agents && a.ConvBackfill == b.ConvBackfill;
}

// True when some agent that was off is on now, which is when a backfill is needed. All switching
// on is enough by itself, since agents without an entry follow it.
bool SyncEnablementExpanded(const SyncConfig& old_sync, const SyncConfig& new_sync) {
  if (!old_sync.All && new_sync.All) return true;
  // Names from both sides are needed, as dropping an entry can enable an agent too: with All on,
  // removing codex=false turns codex on, though the new map no longer names it.
  std::set<std::string> named;
  for (const auto& [k, v] : old_sync.Agents) named.insert(k);
  for (const auto& [k, v] : new_sync.Agents) named.insert(k);
  for (const auto& a : named) {
    if (EnabledIn(new_sync, a) && !EnabledIn(old_sync, a)) return true;
  }
  return false;
}

// Only compares and logs; no setting is applied here. The first group of flags tells
// ApplyJSONConfigReload which targets to call, while the fields passed through restart are
// collected in RestartRequired.
ChangeSet ApplyReload(const Config& o, const Config& n, base::Logger& log) {
  ChangeSet c;
  c.Quiet = o.Quiet != n.Quiet;
  c.GuardWindow = o.GuardWindow != n.GuardWindow;
  c.HermesWatchInterval = o.HermesWatchInterval != n.HermesWatchInterval;
  c.LogLevel = o.LogLevel != n.LogLevel;
  c.SnapshotCadence = Cadences(o) != Cadences(n);
  c.SnapshotMaxAge = MaxAges(o) != MaxAges(n);
  c.Sync = !SyncConfigsEqual(o.Sync, n.Sync);
  auto restart = [&](bool changed, bool& flag, const char* name) {
    flag = changed;
    if (!changed) return;
    c.RestartRequired.push_back(name);
    log.Info("config field changed but restart required to apply", {{"field", name}});
  };
  restart(o.Dir != n.Dir, c.Dir, "dir");
  restart(o.Recursive != n.Recursive, c.Recursive, "recursive");
  restart(o.StateDir != n.StateDir, c.StateDir, "stateDir");
  restart(o.LogDir != n.LogDir, c.LogDir, "logDir");
  restart(o.StoreRoot != n.StoreRoot, c.StoreRoot, "storeRoot");
  restart(o.SecretsRoot != n.SecretsRoot, c.SecretsRoot, "secretsRoot");
  restart(o.HermesWatch != n.HermesWatch, c.HermesWatch, "hermesWatch");
  restart(o.HermesDB != n.HermesDB, c.HermesDB, "hermesDB");
  return c;
}

void LogRefanOutResult(base::Logger& log, const std::string& reason,
                       const base::Result<int64_t>& result) {
  if (!result) {
    log.Warn("fan-out backfill failed (" + reason + ")", {{"err", result.error()}});
  } else {
    log.Info("fan-out backfill complete (" + reason + ")", {{"artifacts_refanned", *result}});
  }
}

// Gives the names of the fields that were really handed to a target. An unset target is logged as
// skipped and left out of the list. If the file cannot be loaded, the error returns before any
// target is called and running stays as it was.
base::Result<std::vector<std::string>> ApplyJSONConfigReload(base::Logger& log,
                                                             const std::string& path,
                                                             Config& running,
                                                             const HotTargets& t) {
  std::lock_guard lock(JsonReloadMutex());
  TV_ASSIGN_OR_RETURN(Config next, LoadConfigOverlay(path, running));
  ChangeSet c = ApplyReload(running, next, log);
  std::vector<std::string> applied;
  if (c.LogLevel && t.SetLogLevel) {
    base::LogLevel level = LogLevelFromConfig(next.LogLevel);
    t.SetLogLevel(level);
    log.Info("log level updated", {{"level", std::string(base::LogLevelName(level))}});
    applied.push_back("logLevel");
  }
  auto duration_group = [&](bool changed, const std::function<void(base::Duration)>& set,
                            base::Duration o, base::Duration n, const std::string& name,
                            const std::string& skipped) {
    if (!changed) return;
    if (set) {
      set(n);
      log.Info(name + " hot-reload applied", {{"old", o}, {"new", n}});
      applied.push_back(name);
    } else {
      log.Info(name + " hot-reload skipped — " + skipped, {{"old", o}, {"new", n}});
    }
  };
  duration_group(c.Quiet, t.SetQuiet, running.Quiet, next.Quiet, "quiet",
                 "no debouncer available");
  duration_group(c.GuardWindow, t.SetGuardWindow, running.GuardWindow, next.GuardWindow,
                 "guardWindow", "no guard available");
  duration_group(c.HermesWatchInterval, t.SetHermesWatchInterval, running.HermesWatchInterval,
                 next.HermesWatchInterval, "hermesWatchInterval",
                 "hermeswatch not running (disabled or state.db missing at startup)");
  if (c.SnapshotCadence) {
    if (t.SetSnapshotCadence) {
      t.SetSnapshotCadence(Cadences(next));
      log.Info("snapshotCadence hot-reload applied",
               {{"conv_old", running.SnapshotCadenceConversation},
                {"conv_new", next.SnapshotCadenceConversation},
                {"mem_old", running.SnapshotCadenceMemory},
                {"mem_new", next.SnapshotCadenceMemory},
                {"skill_old", running.SnapshotCadenceSkill},
                {"skill_new", next.SnapshotCadenceSkill},
                {"tool_old", running.SnapshotCadenceTool},
                {"tool_new", next.SnapshotCadenceTool}});
      applied.push_back("snapshotCadence");
    } else {
      log.Info("snapshotCadence hot-reload skipped — no orchestrator available");
    }
  }
  if (c.SnapshotMaxAge) {
    if (t.SetSnapshotMaxAge) {
      t.SetSnapshotMaxAge(MaxAges(next));
      log.Info("snapshotMaxAge hot-reload applied",
               {{"conv_old", running.SnapshotMaxAgeConversation},
                {"conv_new", next.SnapshotMaxAgeConversation},
                {"mem_old", running.SnapshotMaxAgeMemory},
                {"mem_new", next.SnapshotMaxAgeMemory},
                {"skill_old", running.SnapshotMaxAgeSkill},
                {"skill_new", next.SnapshotMaxAgeSkill},
                {"tool_old", running.SnapshotMaxAgeTool},
                {"tool_new", next.SnapshotMaxAgeTool}});
      applied.push_back("snapshotMaxAge");
    } else {
      log.Info("snapshotMaxAge hot-reload skipped — no runner available");
    }
  }
  if (c.Sync) {
    if (t.SetSyncGate) {
      t.SetSyncGate(next.Sync);
      log.Info("sync gate hot-reload applied",
               {{"all_old", running.Sync.All},
                {"all_new", next.Sync.All},
                {"agents_old", AgentsText(running.Sync.Agents)},
                {"agents_new", AgentsText(next.Sync.Agents)}});
      applied.push_back("syncGate");
      // Comes after the new gate is set, so that the backfill runs under it. Narrowing the gate
      // starts none, as there is nothing new to send.
      if (SyncEnablementExpanded(running.Sync, next.Sync) && t.StartRefanOut) {
        t.StartRefanOut("gate enabled via reload");
      }
    } else {
      log.Info("sync gate hot-reload skipped — no orchestrator available");
    }
  }
  // Last, because the log lines and the gate comparison above still need the old values. The whole
  // record is taken over, so reloading the same file again finds no changes.
  running = std::move(next);
  return applied;
}

// Reads the user's rules, merges in the cloud's when there is a store for them, and installs the
// resulting engine. On a read or build error it returns before set_engine, so the engine in use
// stays and Installed is null.
RulesRebuild RebuildRulesEngine(
    const std::string& user_rules_path, const CloudRuleStore* cloud,
    const std::function<void(std::shared_ptr<syncrules::Engine>)>& set_engine) {
  static base::Mutex mu;
  // Held from the read to the installation, so a slow rebuild cannot put an engine made from older
  // rules over a newer one.
  base::MutexLock hold(mu);
  RulesRebuild out;
  auto user = syncrules::LoadFile(user_rules_path);
  if (!user) {
    out.ReadErr = user.error();
    return out;
  }
  auto engine = syncrules::Engine::New(
      MergeRules(*user, cloud != nullptr ? cloud->Get() : std::vector<syncrules::Rule>{}));
  if (!engine) {
    out.BuildErr = engine.error();
    return out;
  }
  // Passes a copy of the pointer; the move into the result has to come after it, or a null engine
  // would be installed.
  set_engine(*engine);
  out.Installed = std::move(*engine);
  return out;
}

// The steps build on one another without a rollback: if the JSON config fails, the layered
// settings read just before stay replaced and the rules are not touched. A rules failure does not
// fail the reload; it is noted in the report.
base::Result<std::string> FullReload(LayeredConfig& layered, base::Logger& log,
                                     const std::string& config_path, Config& running,
                                     const HotTargets& targets, RulesReloadState& rules) {
  TV_ASSIGN_OR_RETURN(std::string report, layered.Reload());
  TV_ASSIGN_OR_RETURN(auto applied, ApplyJSONConfigReload(log, config_path, running, targets));
  if (applied.empty()) {
    report += "  config.json: no hot-field changes\n";
  } else {
    report += "  config.json hot fields applied: " + JoinNames(applied) + "\n";
  }
  RulesRebuild rebuilt = RebuildRulesEngine(rules.UserRulesPath, rules.Cloud,
                                            [&](std::shared_ptr<syncrules::Engine> e) {
                                              if (rules.SetEngine) rules.SetEngine(std::move(e));
                                            });
  // LastSignature is left alone here, so once the file is repaired with the same rules as before,
  // they count as unchanged and no backfill starts.
  if (!rebuilt.Installed) {
    report += "  rules.toml: NOT applied (parse error; engine left unchanged)\n";
    log.Warn("rules reload skipped — parse error",
             {{"user_err", rebuilt.ReadErr}, {"new_err", rebuilt.BuildErr}});
  } else {
    size_t count = rebuilt.Installed->RuleCount();
    std::string sig = RulesSignature(rebuilt.Installed->Rules());
    // The engine is installed either way; the signature, kept in rules between calls, only decides
    // whether existing artifacts must be fanned out again.
    if (sig == rules.LastSignature) {
      report += "  rules engine rebuilt (" + std::to_string(count) + " rules, unchanged)\n";
    } else {
      rules.LastSignature = sig;
      report += "  rules engine rebuilt (" + std::to_string(count) + " rules) — backfill started\n";
      if (targets.StartRefanOut) targets.StartRefanOut("rules changed via reload");
    }
  }
  log.Info("config reload via control socket", {{"report", report}});
  return report;
}

}  // namespace torvelin::daemon
