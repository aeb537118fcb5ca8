// The Claude Code adapter's answers to the engine's conversation-session questions.

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_materialize.h"
#include "internal/adapter/claudecode/session_plan.h"

namespace torvelin::adapter::claudecode {

base::Result<SessionAnswer> Adapter::MaterializeConversationSessionReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  return MaterializeConversationSessionFor(*this, artifact, head, source_agent);
}

base::Result<SessionAnswer> Adapter::MaterializeConversationSession(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  auto answer = MaterializeConversationSessionReason(artifact, head, source_agent);
  if (answer) answer->Reason.clear();
  return answer;
}

base::Result<SessionAnswer> Adapter::ConversationSessionPathReason(const tcf::Artifact& artifact,
                                                                   const tcf::Event& head,
                                                                   const std::string&) {
  return ClaudeConversationSessionPathReason(*this, artifact, head);
}

base::Result<SessionAnswer> Adapter::ConversationSessionPath(const tcf::Artifact& artifact,
                                                             const tcf::Event& head,
                                                             const std::string& source_agent) {
  auto answer = ConversationSessionPathReason(artifact, head, source_agent);
  if (answer) answer->Reason.clear();
  return answer;
}

base::Result<SessionSourceInspection> Adapter::InspectConversationSessionSource(
    const tcf::Artifact& artifact, const tcf::Event& head) {
  return ClaudeInspectConversationSessionSource(*this, artifact, head);
}

base::Result<bool> Adapter::ConversationSessionSourceNeedsNoRepair(const tcf::Artifact& artifact,
                                                                   int64_t log_size,
                                                                   int64_t log_mod_nano) {
  return ClaudeSessionSourceNeedsNoRepair(*this, artifact, log_size, log_mod_nano);
}

void Adapter::RememberSessionWrite(const std::string& path,
                                   const std::optional<WrittenSession>& written,
                                   const platform::FileInfo& after) {
  std::lock_guard lock(session_writes_mu_);
  if (!written) {
    session_writes_.erase(path);
    return;
  }
  if (session_writes_.size() >= kMaxSessionWrites) session_writes_.clear();
  session_writes_[path] = SessionWrite{*written, after};
}

std::optional<WrittenSession> Adapter::LastSessionWrite(const std::string& path) {
  SessionWrite last;
  {
    std::lock_guard lock(session_writes_mu_);
    auto it = session_writes_.find(path);
    if (it == session_writes_.end()) return std::nullopt;
    last = it->second;
  }
  // Told only while the file is still as the write left it.
  auto now = platform::Lstat(path);
  if (!now || !now->SameNode(last.After) || now->Size != last.After.Size ||
      now->MtimeNs != last.After.MtimeNs) {
    return std::nullopt;
  }
  return last.Written;
}

}  // namespace torvelin::adapter::claudecode
