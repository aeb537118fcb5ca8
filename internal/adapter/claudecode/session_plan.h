#pragma once
// Where and how a canonical thread branch is presented in Claude Code: which turns, which session
// file, which session ID, working folder and base time, and whether that file is the user's own
// session the thread was imported from (its origin) and in what state the origin is. Read-only.
//
// A thread is shown in its origin session only on main, only when it was made on this device
// and only when its source path is a regular session file under HOME/.claude/projects; every
// other branch gets a generated session in the home folder's project folder.

#include <memory>
#include <optional>
#include <string>

#include "internal/adapter/adapter.h"
#include "internal/adapter/claudecode/session_rows.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::claudecode {

class Adapter;

struct ClaudeSessionPlan {
  // The branch's text turns, root first; shared with the fold's memo (tcf::SharedTextTurns).
  std::shared_ptr<const TextTurnList> Turns;
  base::Time Base;   // time of turn 0, UTC
  std::string Cwd;   // written into turn rows: the home folder or the origin's last cwd
  std::string Path;  // the session file to write or extend
  std::string SessionID;
  std::string BranchID;
  bool FromOrigin = false;        // presented in the origin session
  bool OriginExtendable = false;  // the origin was read and its session ID taken
  bool OriginCurrent = false;     // the origin shows the thread's turns or a prefix of them
  bool OriginEqual = false;       // the origin's events give exactly the thread's turns
  // The origin's parse those were found in (ConvEncodeCache): its generation, end and events.
  uint64_t OriginGeneration = 0;
  int64_t OriginEnd = 0;
  size_t OriginEvents = 0;
  std::string GeneratedPath;
  std::string GeneratedSessionID;
  std::string OriginReason;  // a decline reason when the origin is not current
};

// The states of an origin session compared with the thread.
enum class OriginStatus {
  kUnreadable = 0,
  kEqual = 1,
  kOriginPrefix = 2,  // turns can be appended
  kThreadPrefix = 3,  // "native_ahead"
  kDiverged = 4,
};

struct OriginInspection {
  std::string SessionID;
  std::string Cwd;
  OriginStatus Status = OriginStatus::kUnreadable;
  std::string Reason;
  uint64_t Generation = 0;  // the parse compared (InspectedTranscript)
  int64_t End = 0;
  size_t Events = 0;
};

// Origin sessions larger than this are not inspected.
inline constexpr int64_t kOriginInspectLimit = 67108864;

// HOME/.claude/projects/<EncodeProjectDir(HOME)>.
std::string HomeProjectFolder(const Adapter& a);

// nullopt: no plan (no home folder, a payload that is neither a full conversation nor a Hermes
// session, or no text turns). Errors are the payload decoder's.
base::Result<std::optional<ClaudeSessionPlan>> ConversationSessionPlan(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& event);

// Where the plan of artifact's branch at event is put, its turns aside: the base time, the cwd,
// the branch, the generated session's ID and path (plan.Path and plan.SessionID those of the
// generated session), and the origin session's path when the branch is shown there instead.
std::optional<std::string> PlaceClaudeSession(const Adapter& a, const tcf::Artifact& artifact,
                                              const tcf::Event& event, ClaudeSessionPlan& plan);

// thread_head: the store event whose fold turns are (ConvEncodeCache::CompareFileTurns).
OriginInspection ClaudeNativeSourceSessionPlan(Adapter& a, const std::string& origin_path,
                                               const std::shared_ptr<const TextTurnList>& turns,
                                               const std::string& thread_head = "");

// The absolute (unresolved) path when it is a regular *.jsonl file strictly below
// HOME/.claude/projects reached without any link below that folder, and still inside it after
// links are resolved; nullopt otherwise. Never fails: anything doubtful rejects the path.
std::optional<std::string> LocalConversationSourcePath(const Adapter& a, const std::string& path);

// The engine's questions: the session path of a branch (OK false with a reason when declined)
// and whether the thread's origin session can present it.
base::Result<SessionAnswer> ClaudeConversationSessionPathReason(Adapter& a,
                                                                const tcf::Artifact& artifact,
                                                                const tcf::Event& event);
base::Result<SessionSourceInspection> ClaudeInspectConversationSessionSource(
    Adapter& a, const tcf::Artifact& artifact, const tcf::Event& event);
// Whether the artifact's origin session is known to present the conversation as its log stands
// (size and modification time), reading only the rows parsed since it was last found so
// (ConvEncodeCache::ExtendLinearGraph), or to be in the conversation exactly while too long to
// be inspected (ConvEncodeCache::MatchesLog): then its inspection finds nothing to repair.
// false when that is not known.
base::Result<bool> ClaudeSessionSourceNeedsNoRepair(Adapter& a, const tcf::Artifact& artifact,
                                                    int64_t log_size, int64_t log_mod_nano);

// The origin declines that the native repair may mend: "diverged", "forked_mirror",
// "chain_unspanned".
bool RepairableOriginReason(std::string_view reason);

// How a session's visible chain fails to span its turn rows.
std::string UnspannedReason(bool forked);

}  // namespace torvelin::adapter::claudecode
