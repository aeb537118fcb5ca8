// Where Codex keeps its rollouts, for the engine's session-file size limit and its day-folder
// session scan.

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/file_place.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/paths.h"

namespace torvelin::adapter::codex {

bool SessionLayout::HoldsSessionFile(const std::string& path) const {
  return adapter::PathHoldsFolder(path, "/.codex/sessions/");
}

bool SessionLayout::DatedSessionRoot(const std::string& root) const {
  return base::filepath::Base(root) == "sessions" &&
         base::filepath::Base(base::filepath::Dir(root)) == ".codex";
}

base::Result<bool> SessionLayout::SessionFileReady(const std::string& path, int64_t max_bytes) {
  // No link below the sessions folder is followed, as for the import itself.
  TV_ASSIGN_OR_RETURN(agentfile::Opened opened,
                      agentfile::Open(path, agentfile::Strict(base::filepath::Dir(path)),
                                      max_bytes > 0 ? max_bytes : agentfile::kMaxBytes));
  ByteReader reader = [&opened](char* buf, size_t n) -> base::Result<size_t> {
    return opened.File.Read(std::span<char>(buf, n));
  };
  return SessionReadyForImport(reader);
}

}  // namespace torvelin::adapter::codex
