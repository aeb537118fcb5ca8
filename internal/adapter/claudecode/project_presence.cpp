// Where Claude Code has worked: the session folders under HOME/.claude/projects (the first
// transcript line with a working directory names the project) and the desktop catalog's records.

#include "internal/adapter/claudecode/project_presence.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/native_file.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// Longest transcript line read while looking for the working directory (8 MiB).
constexpr size_t kPresenceMaxLine = 8388608;

struct sessionMetadataRow {
  std::string cwd;
  std::string sessionId;
  base::Time timestamp;
  static constexpr auto Fields() {
    using base::Field;
    using R = sessionMetadataRow;
    return std::tuple{Field("cwd", &R::cwd), Field("sessionId", &R::sessionId),
                      Field("timestamp", &R::timestamp)};
  }
};

using PresenceMap = std::map<std::string, ProjectPresence>;

std::vector<platform::DirEntry> sortedEntries(const std::string& dir) {
  auto fd = platform::OpenDirPath(dir);
  if (!fd) return {};
  platform::DirListing listing = platform::ReadDirFd(fd->get());
  if (listing.err) return {};
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return std::move(listing.entries);
}

}  // namespace

void addClaudeProjectPresence(PresenceMap& m, const std::string& path, base::Time at) {
  auto it = m.find(path);
  if (it == m.end() || at.After(it->second.LastActive)) m[path] = ProjectPresence{path, at};
}

claudeSessionMetadata firstSessionMetadata(const std::string& folder) {
  for (const auto& e : sortedEntries(folder)) {
    if (e.kind == platform::NodeKind::kDirectory || fp::Ext(e.name) != ".jsonl") continue;
    std::string first_session;
    std::optional<claudeSessionMetadata> found;
    ForEachNativeLine(fp::Join({folder, e.name}), agentfile::Strict(folder), SIZE_MAX,
                      kPresenceMaxLine + 1, [&](std::string_view line) {
                        if (line.ends_with('\r')) line.remove_suffix(1);
                        if (line.size() > kPresenceMaxLine) return false;
                        sessionMetadataRow row;
                        if (base::DecodeJson(line, &row, RowReadOptions())) return true;
                        if (first_session.empty()) first_session = row.sessionId;
                        if (!row.cwd.empty()) {
                          found = claudeSessionMetadata{row.cwd, first_session, row.timestamp};
                        }
                        return !found;
                      });
    if (found) return *found;
  }
  return {};
}

base::Result<std::vector<ProjectPresence>> Adapter::ProjectDirs() {
  PresenceMap presence;
  std::map<std::string, desktopSessionRecord> by_cli;
  for (auto& rec : desktopSessions()) {
    if (std::string p = rec.projectPath(); !p.empty()) {
      addClaudeProjectPresence(presence, p, rec.lastActive());
    }
    if (!rec.CLISessionID.empty()) by_cli[rec.CLISessionID] = rec;
  }
  auto collect = [&presence] {
    std::vector<ProjectPresence> out;
    for (auto& [path, p] : presence) out.push_back(std::move(p));
    return out;
  };
  if (HomeDir.empty()) return collect();
  const std::string projects = fp::Join({HomeDir, ".claude", "projects"});
  for (const auto& e : sortedEntries(projects)) {
    if (e.kind != platform::NodeKind::kDirectory) continue;
    claudeSessionMetadata meta = firstSessionMetadata(fp::Join({projects, e.name}));
    if (meta.cwd.empty()) continue;
    std::string path = meta.cwd;
    base::Time at = meta.at;
    if (auto it = by_cli.find(meta.sessionID); it != by_cli.end()) {
      if (it->second.lastActive().After(at)) at = it->second.lastActive();
      if (std::string p = it->second.projectPath(); !p.empty()) path = p;
    }
    addClaudeProjectPresence(presence, path, at);
  }
  return collect();
}

}  // namespace torvelin::adapter::claudecode
