#pragma once
// Where and how a canonical thread branch is presented in Claude Code: which turns, which session
// file, which session ID, working folder and base time, and whether that file is the user's own
// session the thread was imported from (its origin) and in what state the origin is. Read-only.
//
// A thread is shown in its origin session only on main, only when it was made on this device
// and only when its source path is a regular session file under HOME/.claude/projects; every
// other branch gets a generated session in the home folder's project folder.

#include <optional>
#include <string>

#include "internal/adapter/adapter.h"
#include "internal/adapter/claudecode/session_rows.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::claudecode {

class Adapter;

struct claudeSessionPlan {
  TextTurnList turns;  // the branch's text turns, root first
  base::Time base;     // time of turn 0, UTC
  std::string cwd;     // written into turn rows: the home folder or the origin's last cwd
  std::string path;    // the session file to write or extend
  std::string sessionID;
  std::string branchID;
  bool fromOrigin = false;        // presented in the origin session
  bool originExtendable = false;  // the origin was read and its session ID taken
  bool originCurrent = false;     // the origin shows the thread's turns or a prefix of them
  std::string generatedPath;
  std::string generatedSessionID;
  std::string originReason;  // a decline reason when the origin is not current
};

// The states of an origin session compared with the thread.
enum class originStatus {
  kUnreadable = 0,
  kEqual = 1,
  kOriginPrefix = 2,  // turns can be appended
  kThreadPrefix = 3,  // "native_ahead"
  kDiverged = 4,
};

struct originInspection {
  std::string sessionID;
  std::string cwd;
  originStatus status = originStatus::kUnreadable;
  std::string reason;
};

// Origin sessions larger than this are not inspected.
inline constexpr int64_t kOriginInspectLimit = 67108864;

// HOME/.claude/projects/<encodeProjectDir(HOME)>.
std::string homeProjectFolder(const Adapter& a);

// nullopt: no plan (no home folder, a payload that is neither a full conversation nor a Hermes
// session, or no text turns). Errors are the payload decoder's.
base::Result<std::optional<claudeSessionPlan>> conversationSessionPlan(Adapter& a,
                                                                       const tcf::Artifact& artifact,
                                                                       const tcf::Event& event);

originInspection claudeNativeSourceSessionPlan(Adapter& a, const std::string& origin_path,
                                               const TextTurnList& turns);

// The absolute (unresolved) path when it is a regular *.jsonl file strictly below
// HOME/.claude/projects reached without any link below that folder, and still inside it after
// links are resolved; nullopt otherwise. Never fails: anything doubtful rejects the path.
std::optional<std::string> localConversationSourcePath(const Adapter& a, const std::string& path);

// The engine's questions: the session path of a branch (OK false with a reason when declined)
// and whether the thread's origin session can present it.
base::Result<SessionAnswer> claudeConversationSessionPathReason(Adapter& a,
                                                                const tcf::Artifact& artifact,
                                                                const tcf::Event& event);
base::Result<SessionSourceInspection> claudeInspectConversationSessionSource(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& event);

// The origin declines that the native repair may mend: "diverged", "forked_mirror",
// "chain_unspanned".
bool repairableOriginReason(std::string_view reason);

// How a session's visible chain fails to span its turn rows.
std::string unspannedReason(bool forked);

}  // namespace torvelin::adapter::claudecode
