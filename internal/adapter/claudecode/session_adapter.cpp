// The Claude Code adapter's answers to the engine's conversation-session questions.

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_materialize.h"
#include "internal/adapter/claudecode/session_plan.h"

namespace torvelin::adapter::claudecode {

base::Result<SessionAnswer> Adapter::MaterializeConversationSessionReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string&) {
  return materializeConversationSession(*this, artifact, head, "");
}

base::Result<SessionAnswer> Adapter::MaterializeConversationSession(const tcf::Artifact& artifact,
                                                                    const tcf::Event& head,
                                                                    const std::string& branch) {
  auto answer = MaterializeConversationSessionReason(artifact, head, branch);
  if (answer) answer->Reason.clear();
  return answer;
}

base::Result<SessionAnswer> Adapter::ConversationSessionPathReason(const tcf::Artifact& artifact,
                                                                   const tcf::Event& head,
                                                                   const std::string&) {
  return claudeConversationSessionPathReason(*this, artifact, head);
}

base::Result<SessionAnswer> Adapter::ConversationSessionPath(const tcf::Artifact& artifact,
                                                             const tcf::Event& head,
                                                             const std::string& branch) {
  auto answer = ConversationSessionPathReason(artifact, head, branch);
  if (answer) answer->Reason.clear();
  return answer;
}

base::Result<SessionSourceInspection> Adapter::InspectConversationSessionSource(
    const tcf::Artifact& artifact, const tcf::Event& head) {
  return claudeInspectConversationSessionSource(*this, artifact, head);
}

void Adapter::RememberSessionWrite(const std::string& path,
                                   const std::optional<WrittenSession>& written,
                                   const platform::FileInfo& after) {
  std::lock_guard lock(sessionWritesMu_);
  if (!written) {
    sessionWrites_.erase(path);
    return;
  }
  if (sessionWrites_.size() >= kMaxSessionWrites) sessionWrites_.clear();
  sessionWrites_[path] = SessionWrite{*written, after};
}

std::optional<WrittenSession> Adapter::LastSessionWrite(const std::string& path) {
  SessionWrite last;
  {
    std::lock_guard lock(sessionWritesMu_);
    auto it = sessionWrites_.find(path);
    if (it == sessionWrites_.end()) return std::nullopt;
    last = it->second;
  }
  // Told only while the file is still as the write left it.
  auto now = platform::Lstat(path);
  if (!now || !now->SameNode(last.after) || now->size != last.after.size ||
      now->mtime_ns != last.after.mtime_ns) {
    return std::nullopt;
  }
  return last.written;
}

}  // namespace torvelin::adapter::claudecode
