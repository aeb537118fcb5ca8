#include <array>

#include "internal/adapter/claudecode/claudecode.h"

namespace torvelin::adapter::claudecode {
namespace {

constexpr char kRoot[] = ".claude";
constexpr std::array<std::string_view, 19> kExcluded = {
    ".credentials.json",
    "cache",
    "plugins/cache",
    "plugins/marketplaces",
    "plugins/plugin-catalog-cache.json",
    "security/agent-sdk-venv",
    "security/log.txt",
    "security/log.txt.1",
    "daemon/control.key",
    "daemon.log",
    "daemon.lock",
    "daemon.status.json",
    "daemon-auth-cooldown",
    "daemon-auth-status.json",
    "mcp-needs-auth-cache.json",
    "telemetry",
    "shell-snapshots",
    "session-env",
    "ide",
};

}  // namespace

const BackupRules kBackupRules{.ExcludedBelow = ExcludeBelowNamedRoot<kRoot, kExcluded>};

}  // namespace torvelin::adapter::claudecode
