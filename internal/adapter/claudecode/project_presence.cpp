// Where Claude Code has worked: the session folders under HOME/.claude/projects (the first
// transcript line with a working directory names the project) and the desktop catalog's records.

#include "internal/adapter/claudecode/project_presence.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/native_file.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/folder_listings.h"
#include "internal/platform/node.h"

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

// The entries of dir sorted by name (none when it cannot be listed), through listings when given.
platform::FolderListings::Entries SortedEntries(const std::string& dir,
                                                platform::FolderListings* listings) {
  static const auto kNone = std::make_shared<const std::vector<platform::DirEntry>>();
  auto fd = platform::OpenDirPath(dir);
  if (!fd) return kNone;
  platform::FolderListings once;
  platform::FolderListings::Entries entries =
      (listings != nullptr ? listings : &once)->List(fd->get(), dir);
  return entries ? entries : kNone;
}

}  // namespace

void AddClaudeProjectPresence(PresenceMap& m, const std::string& path, base::Time at) {
  auto it = m.find(path);
  if (it == m.end() || at.After(it->second.LastActive)) m[path] = ProjectPresence{path, at};
}

ClaudeSessionMetadata FirstSessionMetadata(const std::string& folder,
                                           projectdiscovery::PresenceMemory* memory,
                                           platform::FolderListings* listings) {
  const platform::FolderListings::Entries entries = SortedEntries(folder, listings);
  for (const auto& e : *entries) {
    if (e.Kind == platform::NodeKind::kDirectory || fp::Ext(e.Name) != ".jsonl") continue;
    const std::string path = fp::Join({folder, e.Name});
    // Taken before the look and the read: a write after them leaves a newer time than the one
    // recorded, and a file changed between the look and the read is read again next time.
    const base::Time read_at = base::RealClock().Now();
    std::optional<projectdiscovery::FileStamp> stamp;
    if (memory != nullptr) {
      if (auto info = platform::Lstat(path)) stamp = projectdiscovery::FileStamp::Of(*info);
      if (stamp) {
        if (auto recalled = memory->Recall(path, *stamp)) {
          if (!*recalled) continue;
          return {(*recalled)->Path, "", (*recalled)->LastActive};
        }
      }
    }
    std::string first_session;
    std::optional<ClaudeSessionMetadata> found;
    bool read_any = false;  // a file that could not be opened gives no line, and is not learnt
    ForEachNativeLine(path, agentfile::Strict(folder), SIZE_MAX, kPresenceMaxLine + 1,
                      [&](std::string_view line) {
                        read_any = true;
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
    if (stamp && read_any) {
      projectdiscovery::PresenceMemory::Learnt learnt;
      if (found) learnt = ProjectPresence{found->Cwd, found->At};
      memory->Learn(path, *stamp, std::move(learnt), read_at);
    }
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
  // The transcripts' answers are kept by their stamps (the harvest walks every project folder each
  // time) unless a desktop record may ask for a session's ID, which only a read tells.
  projectdiscovery::PresenceMemory* memory = by_cli.empty() ? &transcript_cwds_ : nullptr;
  // The folders' listings of the last walk: a folder whose entries did not change is not listed
  // again.
  platform::FolderListings listings;
  {
    std::lock_guard lock(project_listings_mu_);
    listings = std::move(project_listings_);
  }
  const platform::FolderListings::Entries folders = SortedEntries(projects, &listings);
  for (const auto& e : *folders) {
    if (e.Kind != platform::NodeKind::kDirectory) continue;
    ClaudeSessionMetadata meta =
        FirstSessionMetadata(fp::Join({projects, e.Name}), memory, &listings);
    if (meta.Cwd.empty()) continue;
    std::string path = meta.Cwd;
    base::Time at = meta.At;
    if (auto it = by_cli.find(meta.SessionID); it != by_cli.end()) {
      if (it->second.LastActive().After(at)) at = it->second.LastActive();
      if (std::string p = it->second.ProjectPath(); !p.empty()) path = p;
    }
    AddClaudeProjectPresence(presence, path, at);
  }
  listings.EndWalk();
  {
    std::lock_guard lock(project_listings_mu_);
    project_listings_ = std::move(listings);
  }
  // A memory that could not be saved is only read again at the next start.
  if (memory != nullptr) (void)memory->EndWalk();
  return collect();
}

}  // namespace torvelin::adapter::claudecode
