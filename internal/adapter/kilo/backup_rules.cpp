#include <array>

#include "internal/adapter/kilo/kilo.h"

namespace torvelin::adapter::kilo {
namespace {

constexpr char kRoot[] = "";  // every Kilo root, whatever its name
constexpr std::array<std::string_view, 3> kExcluded = {
    "auth.json",
    "log",
    "telemetry-id",
};

// The settings files that hold MCP servers' environments and headers and provider keys.
constexpr std::array<RedactedFile, 3> kRedacted = {{
    {"kilo.jsonc", kJsonSettingsRedaction},
    {"kilo.json", kJsonSettingsRedaction},
    {"mcp.json", kJsonSettingsRedaction},
}};

}  // namespace

const BackupRules kBackupRules{.ExcludedBelow = ExcludeBelowNamedRoot<kRoot, kExcluded>,
                               .RedactedBelow = RedactBelowNamedRoot<kRoot, kRedacted>};

}  // namespace torvelin::adapter::kilo
