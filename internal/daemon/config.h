#pragma once
// The daemon's own settings file, config.json in the daemon state directory. It carries the
// values the daemon's command-line options can also give, the log level, and the tray, web,
// remote and sync sections that only the file holds. It is separate from the layered TOML
// configuration; the daemon reads both.
//
// Reading is the lenient record reading of base/json_record.h: unknown keys ignored, keys matched
// exactly first and then without regard to case, JSON null leaves a field at its zero value.
// Durations are integer nanoseconds; a duration written as a JSON string is a parse failure.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"

namespace torvelin::daemon {

struct TrayConfig {
  std::optional<bool> Enabled;  // absent counts as true

  static constexpr auto Fields() {
    return std::tuple{base::Field("enabled", &TrayConfig::Enabled, base::kOmitEmpty)};
  }
};

struct WebConfig {
  std::optional<bool> Enabled;  // absent counts as true
  std::string Bind;             // empty: "127.0.0.1"
  int64_t Port = 0;             // 0: the system picks a free port

  static constexpr auto Fields() {
    return std::tuple{base::Field("enabled", &WebConfig::Enabled, base::kOmitEmpty),
                      base::Field("bind", &WebConfig::Bind, base::kOmitEmpty),
                      base::Field("port", &WebConfig::Port, base::kOmitEmpty)};
  }
};

struct RemoteConfig {
  std::optional<bool> Enabled;          // absent counts as true when Executable is set
  std::string Executable;               // empty: no remote stack
  std::string SyncMode;                 // "manual", "scheduled" (the default) or "realtime"
  base::Duration ScheduledInterval{0};  // below 1: 15 minutes

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("enabled", &RemoteConfig::Enabled, base::kOmitEmpty),
        base::Field("executable", &RemoteConfig::Executable, base::kOmitEmpty),
        base::Field("syncMode", &RemoteConfig::SyncMode, base::kOmitEmpty),
        base::Field("scheduledInterval", &RemoteConfig::ScheduledInterval, base::kOmitEmpty)};
  }
};

struct SyncConfig {
  bool All = false;
  std::map<std::string, bool> Agents;           // an agent's own entry wins over All
  std::map<std::string, int64_t> ConvBackfill;  // agent -> conversations copied (default 10)
  bool CloudBackfill = false;
  bool RepairForkedMirrors = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("all", &SyncConfig::All, base::kOmitEmpty),
        base::Field("agents", &SyncConfig::Agents, base::kOmitEmpty),
        base::Field("convBackfill", &SyncConfig::ConvBackfill, base::kOmitEmpty),
        base::Field("cloudBackfill", &SyncConfig::CloudBackfill, base::kOmitEmpty),
        base::Field("repairForkedMirrors", &SyncConfig::RepairForkedMirrors, base::kOmitEmpty)};
  }
};

// The settings record. Field order is the key order of a written file. Zero values mean "not
// set": the daemon lets a field fill its option only when it is non-empty, above zero or true.
struct Config {
  std::string Dir;
  std::string StateDir;
  std::string LogDir;
  std::string StoreRoot;
  std::string SecretsRoot;
  base::Duration Quiet{0};
  base::Duration GuardWindow{0};
  bool Recursive = false;
  bool HermesWatch = false;
  base::Duration HermesWatchInterval{0};
  std::string HermesDB;
  std::string LogLevel;
  int64_t SnapshotCadenceConversation = 0;
  int64_t SnapshotCadenceMemory = 0;
  int64_t SnapshotCadenceSkill = 0;
  int64_t SnapshotCadenceTool = 0;
  base::Duration SnapshotMaxAgeConversation{0};
  base::Duration SnapshotMaxAgeMemory{0};
  base::Duration SnapshotMaxAgeSkill{0};
  base::Duration SnapshotMaxAgeTool{0};
  double StoreHighWatermarkGB = 0;
  TrayConfig Tray;
  WebConfig Web;
  RemoteConfig Remote;
  SyncConfig Sync;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{
        Field("dir", &Config::Dir, kOmitEmpty),
        Field("stateDir", &Config::StateDir, kOmitEmpty),
        Field("logDir", &Config::LogDir, kOmitEmpty),
        Field("storeRoot", &Config::StoreRoot, kOmitEmpty),
        Field("secretsRoot", &Config::SecretsRoot, kOmitEmpty),
        Field("quiet", &Config::Quiet, kOmitEmpty),
        Field("guardWindow", &Config::GuardWindow, kOmitEmpty),
        Field("recursive", &Config::Recursive, kOmitEmpty),
        Field("hermesWatch", &Config::HermesWatch, kOmitEmpty),
        Field("hermesWatchInterval", &Config::HermesWatchInterval, kOmitEmpty),
        Field("hermesDB", &Config::HermesDB, kOmitEmpty),
        Field("logLevel", &Config::LogLevel, kOmitEmpty),
        Field("snapshotCadenceConversation", &Config::SnapshotCadenceConversation, kOmitEmpty),
        Field("snapshotCadenceMemory", &Config::SnapshotCadenceMemory, kOmitEmpty),
        Field("snapshotCadenceSkill", &Config::SnapshotCadenceSkill, kOmitEmpty),
        Field("snapshotCadenceTool", &Config::SnapshotCadenceTool, kOmitEmpty),
        Field("snapshotMaxAgeConversation", &Config::SnapshotMaxAgeConversation, kOmitEmpty),
        Field("snapshotMaxAgeMemory", &Config::SnapshotMaxAgeMemory, kOmitEmpty),
        Field("snapshotMaxAgeSkill", &Config::SnapshotMaxAgeSkill, kOmitEmpty),
        Field("snapshotMaxAgeTool", &Config::SnapshotMaxAgeTool, kOmitEmpty),
        Field("storeHighWatermarkGB", &Config::StoreHighWatermarkGB, kOmitEmpty),
        Field("tray", &Config::Tray),
        Field("web", &Config::Web),
        Field("remote", &Config::Remote),
        Field("sync", &Config::Sync)};
  }
};

// The file name inside a state directory.
inline constexpr std::string_view kConfigFileName = "config.json";

// Reads and decodes the file. A missing file is the empty record and no failure.
//   "daemon: read config <path>: <cause>" when it cannot be read,
//   "daemon: parse config <path>: <cause>" when it is not valid JSON or a value has the wrong type.
base::Result<Config> LoadConfig(const std::string& path);

// Writes the record whole: two-space indented JSON, no final line feed, replaced atomically with
// mode 0600. The directory must exist. "daemon: marshal config: <cause>" when encoding fails; the
// atomic writer's failure as it is.
[[nodiscard]] base::Error WriteConfig(const std::string& path, const Config& cfg);

// Loads the file, lets change edit the record and writes it back, holding the shared file's lock
// (sharedfile::Update) for the whole read-modify-write, so that two writers in different
// processes cannot lose each other's change. A failure of change is returned and nothing is
// written.
[[nodiscard]] base::Error UpdateConfig(const std::string& path,
                                       const std::function<base::Error(Config&)>& change);

// Whether the file has the top-level key "web" (exact, any value, null included). A missing file
// gives false. Read and parse failures use LoadConfig's texts.
base::Result<bool> ConfigHasWebSection(const std::string& path);

// The one-time notice about the local web UI, printed (one line) to out when the file exists and
// has no web section; the file then gets an empty web section so the notice never repeats.
// Returns whether it printed.
base::Result<bool> EmitFirstRunWebNotice(const std::string& path, platform::Writer& out);

// The log level the logLevel setting selects: exactly "debug", "warn" or "error"; anything else
// (also "info", capitals, empty) is info.
base::LogLevel LogLevelFromConfig(std::string_view level);

}  // namespace torvelin::daemon
