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

}  // namespace torvelin::adapter::claudecode
