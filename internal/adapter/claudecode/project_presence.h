#pragma once
// The sightings of project folders that Claude Code's own data shows (ProjectDirs of the adapter).

#include <map>
#include <string>

#include "internal/adapter/types.h"
#include "internal/base/time.h"

namespace torvelin::adapter::claudecode {

// What the first transcript line with a working directory tells about a session folder.
struct claudeSessionMetadata {
  std::string cwd;  // empty: none found
  std::string sessionID;
  base::Time at;  // the line's timestamp; zero when it has none
};

// Records path at time at, unless an entry for path is at least as recent.
void addClaudeProjectPresence(std::map<std::string, ProjectPresence>& m, const std::string& path,
                              base::Time at);
// The first ".jsonl" transcript of folder (name order) with a "cwd" line.
claudeSessionMetadata firstSessionMetadata(const std::string& folder);

}  // namespace torvelin::adapter::claudecode
