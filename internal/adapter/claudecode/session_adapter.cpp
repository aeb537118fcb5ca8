// The Claude Code adapter's answers to the engine's conversation-session questions.

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_materialize.h"
#include "internal/adapter/claudecode/session_plan.h"

namespace torvelin::adapter::claudecode {

base::Result<SessionAnswer> Adapter::MaterializeConversationSessionReason(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  // Passing *this hands the shared function the adapter itself. This variant returns the answer
  // untouched, Reason included, and MaterializeConversationSession below builds on it.
  return MaterializeConversationSessionFor(*this, artifact, head, source_agent);
}

// Does the same work as the Reason variant and differs from it just in the blanked Reason, so a
// change made there shows up in both answers.
base::Result<SessionAnswer> Adapter::MaterializeConversationSession(
    const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) {
  auto answer = MaterializeConversationSessionReason(artifact, head, source_agent);
  // An error result holds no answer to edit, so it is passed on as it came.
  if (answer) answer->Reason.clear();
  return answer;
}

// The source agent is left unnamed because it has no influence on the path; the parameter keeps
// the signature in line with the materialize pair.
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

// Records how a write left the file at path, replacing the entry the path had before. Without
// written the entry is erased, so later lookups find nothing instead of a stale state.
void Adapter::RememberSessionWrite(const std::string& path,
                                   const std::optional<WrittenSession>& written,
                                   const platform::FileInfo& after,
                                   std::optional<ClaudeSessionTail> tail) {
  std::lock_guard lock(session_writes_mu_);
  if (!written) {
    session_writes_.erase(path);
    return;
  }
  // A full map is emptied as a whole, even when path already has an entry in it. That costs only
  // remembered writes: a lookup for a dropped path answers nullopt.
  if (session_writes_.size() >= kMaxSessionWrites) session_writes_.clear();
  session_writes_[path] = ClaudeSessionWrite{*written, after, std::move(tail)};
}

// Returns a copy, so the caller can use it after the lock is released while another thread erases
// or replaces the entry.
std::optional<ClaudeSessionWrite> Adapter::RememberedSessionWrite(const std::string& path) {
  std::lock_guard lock(session_writes_mu_);
  auto it = session_writes_.find(path);
  if (it == session_writes_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Lstat looks at the name itself, so a link put in the file's place is a different node. A failed
// look counts as changed.
bool StillAsLeft(const std::string& path, const platform::FileInfo& after) {
  auto now = platform::Lstat(path);
  return now && now->SameNode(after) && now->Size == after.Size && now->MtimeNs == after.MtimeNs;
}

}  // namespace

std::optional<WrittenSession> Adapter::LastSessionWrite(const std::string& path) {
  auto last = RememberedSessionWrite(path);
  // Told only while the file is still as the write left it.
  if (!last || !StillAsLeft(path, last->After)) return std::nullopt;
  return last->Written;
}

// Finds the one remembered file whose tail belongs to this artifact and branch, and the store head
// that tail stood at. The branch is normalised before it is compared with the remembered one.
std::optional<SessionBehindWrite> Adapter::ConversationSessionBehindWrite(
    const tcf::Artifact& artifact, const std::string& branch) {
  const std::string want = NormalizeClaudeBranchID(branch);
  std::optional<SessionBehindWrite> found;
  platform::FileInfo after;
  {
    std::lock_guard lock(session_writes_mu_);
    for (const auto& [path, w] : session_writes_) {
      // An entry remembered without a tail cannot be tied to an artifact, so it never matches.
      if (!w.Tail || w.Tail->ArtifactID != artifact.ArtifactID || w.Tail->BranchID != want) {
        continue;
      }
      if (found) return std::nullopt;  // two files: the ordinary road decides
      found = SessionBehindWrite{path, w.Tail->StoreHead};
      after = w.After;
    }
  }
  // The disk is looked at after the lock is gone, using the copied metadata, so a slow file system
  // does not hold up other users of the map.
  if (!found || !StillAsLeft(found->Path, after)) return std::nullopt;
  return found;
}

base::Result<std::optional<SessionAnswer>> Adapter::AppendConversationSessionTurns(
    const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
    const std::vector<tcf::ConversationPayload>& deltas, const std::string& source_agent) {
  return AppendClaudeSessionBehindWrite(
      *this, artifact, head, at, source_agent,
      [&](const ClaudeSessionTail&) -> std::optional<TextTurnList> {
        TextTurnList more;
        for (const tcf::ConversationPayload& d : deltas) {
          // One payload of another format rejects the whole list: after two good deltas and one
          // foreign one the answer is nullopt, not the turns of the first two.
          if (d.Format != tcf::kFormatConversationDeltaV1) return std::nullopt;
          TextTurnList turns = tcf::ExtractTextTurns(d.Events);
          more.insert(more.end(), std::make_move_iterator(turns.begin()),
                      std::make_move_iterator(turns.end()));
        }
        return more;
      });
}

base::Result<std::optional<SessionAnswer>> Adapter::AppendConversationSessionStateTurns(
    const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
    const ConversationEventPass& events, const std::string& source_agent) {
  return AppendClaudeSessionBehindWrite(
      *this, artifact, head, at, source_agent,
      [&](const ClaudeSessionTail& tail) -> std::optional<TextTurnList> {
        // One pass: the state's first turns must be those the session shows (their hash), and
        // only the turns behind them are kept.
        const int64_t k = tail.Turns.Count();
        const std::string want = tail.Turns.Hash();
        ConversationTurnsHasher seen;
        TextTurnList more;
        const base::Error differs =
            base::NewError("claudecode: the state does not continue the session");
        base::Error err = events([&](tcf::ConversationEvent&& e) -> base::Error {
          std::optional<tcf::TextTurn> t = tcf::TextTurnOf(e);
          // Events that carry no text turn are skipped and do not count towards k.
          if (!t) return {};
          if (seen.Count() < k) return seen.Add(*t);
          // more is empty only until the first new turn is kept, so the hash is compared once,
          // before anything is collected.
          if (more.empty() && seen.Hash() != want) return differs;
          more.push_back(std::move(*t));
          return {};
        });
        // Repeats the hash test because a state of exactly k turns never reaches the one in the
        // loop. When it matches, more is returned empty; a state with fewer than k turns gives
        // nullopt.
        if (err || seen.Count() < k || seen.Hash() != want) return std::nullopt;
        return more;
      });
}

}  // namespace torvelin::adapter::claudecode
