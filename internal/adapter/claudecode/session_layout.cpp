// Where Claude Code keeps its sessions, for the engine's session-file size limit and its
// hot-session scan.

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/file_place.h"

namespace torvelin::adapter::claudecode {

bool SessionLayout::HoldsSessionFile(const std::string& path) const {
  return adapter::PathHoldsFolder(path, "/.claude/projects/");
}

}  // namespace torvelin::adapter::claudecode
