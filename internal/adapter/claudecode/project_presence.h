#pragma once
// The sightings of project folders that Claude Code's own data shows (ProjectDirs of the adapter).

#include <map>
#include <string>

#include "internal/adapter/types.h"
#include "internal/base/time.h"
#include "internal/platform/folder_listings.h"
#include "internal/projectdiscovery/discovery.h"

namespace torvelin::adapter::claudecode {

// What the first transcript line with a working directory tells about a session folder.
struct ClaudeSessionMetadata {
  std::string Cwd;  // empty: none found
  std::string SessionID;
  base::Time At;  // the line's timestamp; zero when it has none
};

// Records path at time at, unless an entry for path is at least as recent.
void AddClaudeProjectPresence(std::map<std::string, ProjectPresence>& m, const std::string& path,
                              base::Time at);
// The first ".jsonl" transcript of folder (name order) with a "cwd" line. With memory, a
// transcript whose stamp is the one it learnt from is not opened (and the session ID is not told:
// only the desktop app's records ask for it), and what each one read tells is learnt there. With
// listings, the folder is listed through them (its last listing while its stamp holds).
ClaudeSessionMetadata FirstSessionMetadata(const std::string& folder,
                                           projectdiscovery::PresenceMemory* memory = nullptr,
                                           platform::FolderListings* listings = nullptr);

}  // namespace torvelin::adapter::claudecode
