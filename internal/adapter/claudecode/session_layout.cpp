// Where Claude Code keeps its sessions, for the engine's session-file size limit and its
// hot-session scan.

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/file_place.h"
#include "internal/adapter/first_line.h"

namespace torvelin::adapter::claudecode {

bool SessionLayout::HoldsSessionFile(const std::string& path) const {
  return adapter::PathHoldsFolder(path, "/.claude/projects/");
}

bool SessionLayout::GeneratedMainSession(const std::string& path) const {
  if (!path.ends_with(".jsonl")) return false;
  auto header = adapter::FirstLineObject(path);
  if (!header) return false;
  std::string thread = adapter::StringMember(*header, "torvelinThreadId");
  std::string branch = adapter::StringMember(*header, "torvelinBranchId");
  return !thread.empty() && thread == adapter::StringMember(*header, "sessionId") &&
         (branch.empty() || branch == "main");
}

}  // namespace torvelin::adapter::claudecode
