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

struct SessionMetadataRow {
  std::string Cwd;
  std::string SessionId;
  base::Time Timestamp;
  static constexpr auto Fields() {
    using base::Field;
    using R = SessionMetadataRow;
    return std::tuple{Field("cwd", &R::Cwd), Field("sessionId", &R::SessionId),
                      Field("timestamp", &R::Timestamp)};
  }
};

using PresenceMap = std::map<std::string, ProjectPresence>;

std::vector<platform::DirEntry> SortedEntries(const std::string& dir) {
  auto fd = platform::OpenDirPath(dir);
  if (!fd) return {};
  platform::DirListing listing = platform::ReadDirFd(fd->get());
  if (listing.Err) return {};
  std::sort(listing.Entries.begin(), listing.Entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return std::move(listing.Entries);
}

}  // namespace

void AddClaudeProjectPresence(PresenceMap& m, const std::string& path, base::Time at) {
  auto it = m.find(path);
  if (it == m.end() || at.After(it->second.LastActive)) m[path] = ProjectPresence{path, at};
}

ClaudeSessionMetadata FirstSessionMetadata(const std::string& folder) {
  for (const auto& e : SortedEntries(folder)) {
    if (e.Kind == platform::NodeKind::kDirectory || fp::Ext(e.Name) != ".jsonl") continue;
    std::string first_session;
    std::optional<ClaudeSessionMetadata> found;
    ForEachNativeLine(fp::Join({folder, e.Name}), agentfile::Strict(folder), SIZE_MAX,
                      kPresenceMaxLine + 1, [&](std::string_view line) {
                        if (line.ends_with('\r')) line.remove_suffix(1);
                        if (line.size() > kPresenceMaxLine) return false;
                        SessionMetadataRow row;
                        if (base::DecodeJson(line, &row, RowReadOptions())) return true;
                        if (first_session.empty()) first_session = row.SessionId;
                        if (!row.Cwd.empty()) {
                          found = ClaudeSessionMetadata{row.Cwd, first_session, row.Timestamp};
                        }
                        return !found;
                      });
    if (found) return *found;
  }
  return {};
}

base::Result<std::vector<ProjectPresence>> Adapter::ProjectDirs() {
  PresenceMap presence;
  std::map<std::string, DesktopSessionRecord> by_cli;
  for (auto& rec : DesktopSessions()) {
    if (std::string p = rec.ProjectPath(); !p.empty()) {
      AddClaudeProjectPresence(presence, p, rec.LastActive());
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
  for (const auto& e : SortedEntries(projects)) {
    if (e.Kind != platform::NodeKind::kDirectory) continue;
    ClaudeSessionMetadata meta = FirstSessionMetadata(fp::Join({projects, e.Name}));
    if (meta.Cwd.empty()) continue;
    std::string path = meta.Cwd;
    base::Time at = meta.At;
    if (auto it = by_cli.find(meta.SessionID); it != by_cli.end()) {
      if (it->second.LastActive().After(at)) at = it->second.LastActive();
      if (std::string p = it->second.ProjectPath(); !p.empty()) path = p;
    }
    AddClaudeProjectPresence(presence, path, at);
  }
  return collect();
}

}  // namespace torvelin::adapter::claudecode
