#pragma once
// Writing a canonical thread branch into Claude Code as a resumable session: a new generated
// session, an extension of one (generated, or the user's own origin session), a rebuild of a
// generated copy whose turns fell out of step, or a decline with a reason the engine records.
// Every write is guarded (session_files.h) and verified on a fresh snapshot afterwards.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_plan.h"
#include "internal/adapter/claudecode/session_repair.h"

namespace torvelin::adapter::claudecode {

// The answer of one write: ok, or a decline with its reason; errors are returned separately.
struct SessionWriteOutcome {
  bool Ok = false;
  std::string Reason;
  std::string OriginCWD;  // the origin session's last cwd (extensions of an origin only)
  // A created or appended generated session: the write, when nobody else wrote meanwhile, with
  // the file's metadata after it.
  std::optional<WrittenSession> Written;
  platform::FileInfo After;
};

// The whole procedure behind MaterializeConversationSession(Reason).
base::Result<SessionAnswer> MaterializeConversationSessionFor(Adapter& a,
                                                              const tcf::Artifact& artifact,
                                                              const tcf::Event& event,
                                                              const std::string& source_agent);

// The complete session text for the thread, with uuid overrides and bridge rows (both empty
// except in the forked-mirror repair).
using ClaudeSessionBuilder = std::function<std::string(
    const std::vector<std::string>& uuid_overrides, const std::vector<ClaudeBridgeRow>& bridges)>;

// Creates, fills, extends or rebuilds the generated session at path so that it shows turns.
base::Result<SessionWriteOutcome> WriteClaudeConversationSession(
    const std::string& path, const ClaudeSessionBuilder& build, const TextTurnList& turns,
    const std::string& session_id, const std::string& artifact_id, const std::string& branch_id,
    const std::string& cwd, const base::Time& base, const ClaudeRepairPolicy& policy);

// Extends the user's own session at origin_path (unstamped rows) so that it shows turns.
base::Result<SessionWriteOutcome> WriteClaudeNativeConversationSession(
    const Adapter& a, const std::string& origin_path, const TextTurnList& turns,
    const std::string& session_id, const std::string& cwd, const base::Time& base);

// The session is this thread branch's generated session showing exactly turns.
bool ClaudeSessionMatches(std::string_view bytes, const TextTurnList& turns,
                          std::string_view session_id, std::string_view artifact_id,
                          std::string_view branch_id);
// Why a session that does not match cannot be brought in step by appending.
std::string ClassifyClaudeMirrorDecline(std::string_view bytes, const TextTurnList& turns,
                                        std::string_view session_id, std::string_view artifact_id,
                                        std::string_view branch_id);

// The turns behind the last write of the generated session at.Path appended alone, from what
// that write left (ClaudeSessionTail) and the turns more_of gives behind it (nullopt: not to be
// told so): the file is neither read whole nor the thread folded. nullopt, nothing written, when
// the session or the thread's placement is not, or may not be, as that write left them, or another
// copy of the thread came into its folder since; otherwise the answer of
// MaterializeConversationSessionFor.
using ClaudeTurnsBehindTail =
    std::function<std::optional<TextTurnList>(const ClaudeSessionTail& tail)>;
base::Result<std::optional<SessionAnswer>> AppendClaudeSessionBehindWrite(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
    const std::string& source_agent, const ClaudeTurnsBehindTail& more_of);

// A session written at least this large keeps a tail for the next write to append behind;
// below it, reading the file whole costs little.
inline constexpr int64_t kSessionTailMinBytes = 1048576;

// Moves other generated copies of the thread in the home project folder that hold no more than
// a prefix of its turns into HOME/.torvelin/quarantine/claude-conversations/<short hash>.
void BestEffortQuarantineClaudeThreadDuplicates(const Adapter& a, const std::string& artifact_id,
                                                const ClaudeSessionPlan& plan);
bool ClaudeGeneratedSessionBelongsToThread(const std::string& path, const std::string& artifact_id,
                                           const std::string& branch_id);

}  // namespace torvelin::adapter::claudecode
