#pragma once
// The rows this adapter writes into Claude Code session files for a canonical thread branch: a
// complete session, the rows appended when the thread grew, the identifiers they carry and the
// thread stamp that ties each written row to its thread and branch. Pure functions: nothing here
// touches a file.
//
// Every row is one compact JSON object on its own line, its keys (nested ones too) in ascending
// byte order, "<" ">" "&" and U+2028/U+2029 escaped; rows are joined by "\n" and the text ends
// with "\n".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/conversation_thread_ref.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::claudecode {

using TextTurnList = std::vector<tcf::TextTurn>;

// The model and version written into generated rows.
inline constexpr char kSyncedModel[] = "claude-opus-4-8";
inline constexpr char kSyncedVersion[] = "torvelin-sync";

// A row of an existing session carried into a rebuilt one: the row's JSON text, its uuid and
// the index of the turn it followed (-1: before the first turn).
struct ClaudeBridgeRow {
  std::string Line;
  std::string UUID;
  int AfterTurn = -1;
};

// SHA-256 of seed, a fixed separator and n in decimal; the first 16 digest bytes as lower-case
// hex in 8-4-4-4-12 groups (no version or variant bits set).
std::string DeterministicUUID(std::string_view seed, int64_t n);
// The first 8 bytes of SHA-256 of the bytes as 16 lower-case hex digits.
std::string ShortHashBytes(std::string_view bytes);

// The branch normalised by the store's rules; empty or refused is "main".
std::string NormalizeClaudeBranchID(std::string_view branch);
// The artifact ID itself on main; otherwise a uuid derived from the artifact and branch IDs.
std::string ClaudeSyncedSessionID(std::string_view artifact_id, std::string_view branch);

// Line feeds become spaces, then the ends are trimmed ("\r" stays).
std::string OneLine(std::string_view text);
// The first max code points of text followed by "…" when it has more.
std::string CutRunes(std::string_view text, size_t max);

// The title shown for a generated session: the cleaned title, else "↪ <Agent>: <excerpt>".
std::string ClaudeConversationDisplayTitle(const TextTurnList& turns, std::string_view source_agent,
                                           std::string_view title);

// One turn row, not yet serialised so that a caller can add the stamp.
base::JsonValue ClaudeTurnRow(std::string_view role, std::string_view text, std::string_view uuid,
                              std::string_view parent_uuid, int64_t index,
                              std::string_view session_id, std::string_view cwd,
                              const base::Time& base);

// The complete session text; "" when turns is empty or a bridge row is not a JSON object.
// uuid_overrides of exactly turns.size() entries replace the derived uuid of each non-empty entry.
std::string TranscodeToClaudeSessionWithUUIDs(const TextTurnList& turns,
                                              const std::vector<std::string>& uuid_overrides,
                                              const std::vector<ClaudeBridgeRow>& bridge_rows,
                                              std::string_view session_id,
                                              std::string_view artifact_id, std::string_view branch,
                                              std::string_view cwd, std::string_view source_agent,
                                              std::string_view title, const base::Time& base);

// The rows to append for new_turns (the branch's turns from first_index on), hanging from
// parent_uuid, then a closing row; stamped with all_turns' hash and count when `stamped`.
std::string TranscodeClaudeTurnAppend(const TextTurnList& new_turns, std::string_view session_id,
                                      std::string_view artifact_id, std::string_view branch,
                                      bool stamped, const TextTurnList& all_turns,
                                      int64_t first_index, std::string_view cwd,
                                      const base::Time& base, std::string_view parent_uuid,
                                      std::string_view last_prompt);

// The thread stamp on a session's rows: the thread, its branch (normalised), and the hash and
// count of all the turns the session shows with them (ConversationTurnsHash).
struct ClaudeRowStamp {
  std::string ArtifactID;
  std::string BranchID;
  std::string TurnsHash;
  int64_t TurnCount = 0;
};
// The same rows with the stamp given (none: unstamped), for a writer that knows the hash of all
// the turns without their list.
std::string TranscodeClaudeTurnAppendStamped(const TextTurnList& new_turns,
                                             std::string_view session_id,
                                             const ClaudeRowStamp* stamp, int64_t first_index,
                                             std::string_view cwd, const base::Time& base,
                                             std::string_view parent_uuid,
                                             std::string_view last_prompt);

// The text of the last turn whose role is "user"; "" when there is none.
std::string LastUserTurnText(const TextTurnList& turns);

// The thread stamp read back from session bytes; nullopt when the session has neither a stamp
// nor a session ID. Without a stamp the session counts as thread <sessionId> on main.
std::optional<ThreadRef> ClaudeSessionThreadRef(std::string_view bytes);
// The sessionId of the first line that decodes and carries a non-empty one; "" for none.
std::string ClaudeSessionThreadID(std::string_view bytes);

// A JSON value written as a session row: keys sorted by bytes at every depth, duplicates reduced
// to the last one, compact, HTML characters escaped.
std::string EncodeClaudeRow(base::JsonValue row);

// Calls fn for each non-blank line of bytes, trimmed of white space.
template <class Fn>
void ForEachSessionLine(std::string_view bytes, Fn&& fn);

// ---- implementation of the template ----
std::string_view TrimSessionLine(std::string_view line);
template <class Fn>
void ForEachSessionLine(std::string_view bytes, Fn&& fn) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    line = TrimSessionLine(line);
    if (!line.empty()) fn(line);
  }
}

}  // namespace torvelin::adapter::claudecode
