// Where Codex keeps its rollouts, for the engine's session-file size limit and its day-folder
// session scan.

#include <algorithm>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/file_place.h"
#include "internal/adapter/first_line.h"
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

namespace {

bool Digits(const std::string& s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A rollout in Codex's own place: .codex/sessions/YYYY/MM/DD/rollout-*.jsonl.
bool DatedRolloutPath(const std::string& path) {
  if (!path.ends_with(".jsonl") || !base::filepath::Base(path).starts_with("rollout-")) {
    return false;
  }
  std::string day = base::filepath::Dir(path);
  std::string month = base::filepath::Dir(day);
  std::string year = base::filepath::Dir(month);
  std::string sessions = base::filepath::Dir(year);
  return Digits(base::filepath::Base(day), 2) && Digits(base::filepath::Base(month), 2) &&
         Digits(base::filepath::Base(year), 4) && base::filepath::Base(sessions) == "sessions" &&
         base::filepath::Base(base::filepath::Dir(sessions)) == ".codex";
}

}  // namespace

bool SessionLayout::GeneratedMainSession(const std::string& path) const {
  if (!path.ends_with(".jsonl")) return false;
  auto header = adapter::FirstLineObject(path);
  if (!header || adapter::StringMember(*header, "type") != "session_meta") return false;
  const base::JsonValue* payload = header->Find("payload");
  if (payload == nullptr || !payload->IsObject()) return false;
  std::string thread = adapter::StringMember(*payload, "torvelin_thread_id");
  std::string branch = adapter::StringMember(*payload, "torvelin_branch_id");
  return !thread.empty() && thread == adapter::StringMember(*payload, "id") &&
         (branch.empty() || branch == "main");
}

// A rollout Codex wrote for a conversation of its own: neither one this system wrote nor a
// sub-agent's.
bool SessionLayout::ReimportAfterScanCacheUpgrade(const std::string& path) const {
  if (!DatedRolloutPath(path)) return false;
  auto header = adapter::FirstLineObject(path);
  if (!header || adapter::StringMember(*header, "type") != "session_meta") return false;
  const base::JsonValue* payload = header->Find("payload");
  if (payload == nullptr || !payload->IsObject()) return false;
  if (adapter::StringMember(*payload, "id").empty() ||
      !adapter::StringMember(*payload, "torvelin_thread_id").empty() ||
      adapter::StringMember(*payload, "thread_source") == "subagent") {
    return false;
  }
  const base::JsonValue* source = payload->Find("source");
  return source == nullptr || !source->IsObject() || source->Find("subagent") == nullptr;
}

}  // namespace torvelin::adapter::codex
