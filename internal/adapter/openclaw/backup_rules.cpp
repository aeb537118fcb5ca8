/*
 * Decides which paths of an OpenClaw folder a backup leaves out and which it keeps redacted. The
 * functions are handed out through kBackupRules: two append paths below a given root, and one
 * judges a relative path. Each passes the Codex homes inside the folder on to the codex rules; the
 * first two look for those homes on disk, the third goes by the path's shape alone.
 */
#include "internal/adapter/openclaw/backup_rules.h"

#include <algorithm>
#include <array>

#include "internal/adapter/codex/backup_rules.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"

namespace torvelin::adapter::openclaw {

namespace {

namespace fp = base::filepath;

constexpr std::array<std::string_view, 10> kExcluded = {"npm",
                                                        "tmp",
                                                        "locks",
                                                        "logs",
                                                        "service-env",
                                                        "update-check.json",
                                                        "identity",
                                                        "devices",
                                                        "openclaw.json.bak",
                                                        "openclaw.json.last-good"};

// A directory and not a link.
bool RealDirectory(const std::string& path) {
  // Lstat examines the entry itself, so a link to a directory gives false, as does a path it
  // cannot examine.
  auto info = platform::Lstat(path);
  return info && info->IsDir();
}

void ExcludedBelow(const std::string& root, std::vector<std::string>& out) {
  if (!BackupRootNamed(root, ".openclaw")) return;
  AppendBelow(out, root, kExcluded);
  for (const std::string& home : EmbeddedCodexHomes(root)) {
    codex::AppendMachineStateBelow(home, out);
  }
}

void RedactedBelow(const std::string& root, std::vector<BackupRedaction>& out) {
  if (!BackupRootNamed(root, ".openclaw")) return;
  out.push_back(BackupRedaction{fp::Join({root, "openclaw.json"}), kConfigRedactionKind});
  for (const std::string& home : EmbeddedCodexHomes(root)) codex::AppendRedactedBelow(home, out);
}

// Codex machine state below root/agents/<N>/agent/codex-home, whichever agent folders exist.
bool RelativePathExcluded(const std::string& relative_path) {
  const std::string clean = fp::Clean(relative_path);
  if (!BelowBackupBase(clean)) return false;
  const std::vector<std::string_view> parts = base::Split(clean, '/');
  // Four parts name the codex-home folder itself, which is not excluded; a fifth is needed for
  // something below it.
  if (parts.size() < 5 || parts[0] != "agents" || parts[1].empty() || parts[2] != "agent" ||
      parts[3] != "codex-home") {
    return false;
  }
  // Rebuilds the path relative to the Codex home: agents/main/agent/codex-home/a/b becomes a/b.
  std::string rest(parts[4]);
  for (size_t i = 5; i < parts.size(); ++i) rest += "/" + std::string(parts[i]);
  return codex::MachineStateRelativePathExcluded(rest);
}

}  // namespace

std::vector<std::string> EmbeddedCodexHomes(const std::string& root) {
  // Added without a look at the disk, so each early return below still yields this home.
  std::vector<std::string> out = {
      fp::Clean(fp::Join({root, "agents", "main", "agent", "codex-home"}))};
  const std::string agents = fp::Join({root, "agents"});
  if (!RealDirectory(agents)) return out;
  auto fd = platform::OpenDirPath(agents);
  if (!fd) return out;
  platform::DirListing listing = platform::ReadDirFd(fd->get());
  if (listing.Err) return out;
  for (const platform::DirEntry& e : listing.Entries) {
    const std::string agent_dir = fp::Join({agents, e.Name});
    const std::string candidate = fp::Join({agent_dir, "agent", "codex-home"});
    // Each level is tested separately, because Lstat on the full path would follow a link in any
    // folder before the last.
    if (RealDirectory(agent_dir) && RealDirectory(fp::Join({agent_dir, "agent"})) &&
        RealDirectory(candidate)) {
      out.push_back(fp::Clean(candidate));
    }
  }
  // The main home is listed twice when it is also found on disk; unique drops only neighbours, so
  // the sort comes first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const BackupRules kBackupRules{
    .ExcludedBelow = ExcludedBelow,
    .RedactedBelow = RedactedBelow,
    .RelativePathExcluded = RelativePathExcluded,
};

}  // namespace torvelin::adapter::openclaw
