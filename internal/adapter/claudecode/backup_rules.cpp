#include <array>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"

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

// The settings files that hold the environment (API keys among it) and MCP servers' environments
// and headers; .claude.json sits in the folder itself when the folder is set by the environment.
constexpr std::array<RedactedFile, 3> kRedacted = {{
    {"settings.json", kJsonSettingsRedaction},
    {"settings.local.json", kJsonSettingsRedaction},
    {".claude.json", kJsonSettingsRedaction},
}};
// The copies of .claude.json that Claude Code keeps: backups/.claude.json.backup.<time>.
constexpr char kBackupsDir[] = "backups";
constexpr std::string_view kConfigBackupPrefix = ".claude.json.backup";

void RedactedBelow(const std::string& root, std::vector<BackupRedaction>& out) {
  namespace fp = base::filepath;
  // ~/.claude.json backed up as a root of its own.
  if (BackupRootNamed(root, ".claude.json")) {
    out.push_back(BackupRedaction{fp::Clean(root), kJsonSettingsRedaction});
    return;
  }
  if (!BackupRootNamed(root, kRoot)) return;
  AppendRedactionsBelow(out, root, kRedacted);
  const std::string backups = fp::Join({root, kBackupsDir});
  auto info = platform::Lstat(backups);
  if (!info || !info->IsDir()) return;
  auto fd = platform::OpenDirPath(backups);
  if (!fd) return;
  platform::DirListing listing = platform::ReadDirFd(fd->get());
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Name.starts_with(kConfigBackupPrefix)) {
      out.push_back(BackupRedaction{fp::Join({backups, e.Name}), kJsonSettingsRedaction});
    }
  }
}

// ~/.claude.json, where Claude Code keeps its MCP servers and project settings, sits beside
// ~/.claude (with the folder set by the environment it is inside the folder and walked with it).
void FilesBeside(const std::string& root, std::vector<std::string>& out) {
  namespace fp = base::filepath;
  if (BackupRootNamed(root, kRoot))
    out.push_back(fp::Join({fp::Dir(fp::Clean(root)), ".claude.json"}));
}

}  // namespace

const BackupRules kBackupRules{.ExcludedBelow = ExcludeBelowNamedRoot<kRoot, kExcluded>,
                               .RedactedBelow = RedactedBelow,
                               .FilesBeside = FilesBeside};

}  // namespace torvelin::adapter::claudecode
