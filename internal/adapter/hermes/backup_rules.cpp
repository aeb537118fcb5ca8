/*
 * Declares what a backup of the .hermes folder leaves out and which settings files it redacts, as
 * two tables bound to the rule functions at compile time.
 */
#include <array>

#include "internal/adapter/hermes/hermes.h"

namespace torvelin::adapter::hermes {
namespace {

constexpr char kRoot[] = ".hermes";
// Paths relative to the root. The size must match the entries: too small a number fails to
// compile, while too large a one silently adds empty names at the end.
constexpr std::array<std::string_view, 27> kExcluded = {
    "auth.json",
    ".env",
    "state-snapshots",
    "backups",
    "node",
    "bin",
    "logs",
    "cache",
    "bootstrap-cache",
    "hermes-setup",
    "webui",
    "desktop",
    "webui.pid",
    "webui.ctl.env",
    "webui.log",
    "processes.json",
    "gateway_state.json",
    "gateway.pid",
    "gateway.lock",
    "provider_models_cache.json",
    "ollama_cloud_models_cache.json",
    "models_dev_cache.json",
    "models.json",
    "hermes-agent/.git",
    "hermes-agent/apps/desktop/release",
    "hermes-agent/apps/desktop/dist",
    "hermes-agent/apps/desktop/build",
};

// The settings files that hold provider keys and MCP servers' environments and headers.
constexpr std::array<RedactedFile, 3> kRedacted = {{
    {"config.yaml", kYamlSettingsRedaction},
    {"hermes.yaml", kYamlSettingsRedaction},
    {"hermes.yml", kYamlSettingsRedaction},
}};

}  // namespace

// The tables are template arguments, so they have to remain constants with static storage.
const BackupRules kBackupRules{.ExcludedBelow = ExcludeBelowNamedRoot<kRoot, kExcluded>,
                               .RedactedBelow = RedactBelowNamedRoot<kRoot, kRedacted>};

}  // namespace torvelin::adapter::hermes
