#pragma once
// The sightings of project folders that Claude Code's own data shows (ProjectDirs of the adapter).

#include <map>
#include <string>

#include "internal/adapter/types.h"
#include "internal/base/time.h"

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
// The first ".jsonl" transcript of folder (name order) with a "cwd" line.
ClaudeSessionMetadata FirstSessionMetadata(const std::string& folder);

}  // namespace torvelin::adapter::claudecode
