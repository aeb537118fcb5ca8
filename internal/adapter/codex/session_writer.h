#pragma once
// Writing a canonical conversation thread into Codex as a rollout session that Codex lists and
// resumes: the session plan (where the file lies, whether the thread can be written at all), the
// rows of a new file and of appended turns, and the guarded writes. A session file is created
// only where no file exists and afterwards only ever grows; a file that changes between the
// snapshot and the append is left alone ("race").

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::codex {

// The session file changed between its snapshot and the write (or appeared meanwhile).
inline const base::Error ErrCodexSessionChanged =
    base::NewError("codex session changed during materialization");
// The file holds turns the thread does not.
inline const base::Error ErrCodexSessionNotPrefix =
    base::NewError("codex session is not a prefix of the canonical conversation");
// The file is in a form this system does not append to (CodexRolloutFormat).
inline const base::Error ErrCodexSessionFormat =
    base::NewError("codex session is in a form this system does not append to");

// Where and what to write for one branch of a thread.
struct ConversationSessionPlan {
  std::shared_ptr<const std::vector<tcf::TextTurn>> Turns;  // shared with the fold's memo
  base::Time Start;                                         // UTC
  std::string Branch;                                       // normalised
  std::string SessionID;                                    // CodexSessionID
  std::string Path;                                         // the rollout file
  bool OwnSource = false;  // the thread's own native Codex session (adopted)
  bool Canonical = false;  // the turns are a canonical fold's ("tcf.conversation.v1")
};

// The first 16 bytes of SHA-256("torvelin.codex/v1:" + s + "#" + i) as a 36-character id.
std::string DeterministicCodexID(std::string_view s, int64_t i);
// "main": the artifact id itself; any other branch an id derived from artifact id and branch.
std::string CodexSessionID(std::string_view artifact_id, std::string_view branch);
// Empty or refused by the store's branch rules: "main"; else the normalised name.
std::string NormalizeCodexBranchID(std::string_view branch);
// "rollout-2024-05-01T09-03-07-<id>.jsonl" under sessions/YYYY/MM/DD.
std::string CodexRolloutPath(const std::string& sessions_dir, const base::Time& start,
                             std::string_view session_id);

// How an existing rollout is written, as far as appending to it goes. Codex writes two forms:
// the plain one (no "history_mode", or "legacy"), whose rows carry no ordinal, and the paginated
// one ("history_mode":"paginated"), where every row carries an "ordinal" one above the row
// before it and Codex refuses to resume a file whose last row lacks one. A file in any other
// form (another history mode, ordinals in a plain file, a last row that does not decode) is not
// appended to.
struct CodexRolloutFormat {
  bool Known = true;  // a form this system appends to
  bool Paginated = false;
  int64_t NextOrdinal = 0;  // paginated: the ordinal of the next row
  std::string NativeID;     // the session_meta row's id, "" when none
};
// The form of a rollout's content: its first and its last complete non-blank lines decide (a last
// line without its line feed is still being written and is not looked at).
CodexRolloutFormat CodexRolloutFormatOf(std::string_view data);

// The model provider that Codex's config.toml selects: the active profile's model_provider, else
// the top-level one, else "openai" (Codex's default, also for a file that does not parse). Codex
// lists and resumes only the threads of the provider it runs with.
std::string CodexConfiguredModelProvider(std::string_view config_toml);

// The whole text of a new file: the session_meta row (with the given model provider), then the
// turn rows; "" without turns.
std::string TranscodeToCodexRollout(const std::vector<tcf::TextTurn>& turns,
                                    std::string_view session_id, std::string_view artifact_id,
                                    std::string_view branch, std::string_view cwd,
                                    std::string_view source_agent, const base::Time& start,
                                    std::string_view model_provider);
// What a first pass over a thread's turns tells of them: the session_meta row's count and hash,
// CodexTurnsDigest of them all and CodexConversationTitleFromTurns.
struct CodexTurnsSummary {
  int64_t Count = 0;
  std::string TurnsHash;
  base::Sha256Digest Digest{};
  std::string Title;
};
// The text turns (tcf::TextTurnOf) of one pass over a state's events, one at a time.
base::Result<CodexTurnsSummary> SummarizeCodexTurns(const adapter::ConversationEventPass& events);
// TranscodeToCodexRollout's text for the turns of a second pass over the events that summary was
// made of, handed to out in pieces of whole rows (about 256 KiB each), so that neither the turns
// nor the text are held. ErrCodexSessionChanged when the second pass gives other turns; an error
// of the pass or of out is returned as is.
[[nodiscard]] base::Error StreamCodexRollout(
    const adapter::ConversationEventPass& events, const CodexTurnsSummary& summary,
    std::string_view session_id, std::string_view artifact_id, std::string_view branch,
    std::string_view cwd, std::string_view source_agent, const base::Time& start,
    std::string_view model_provider, const std::function<base::Error(std::string_view)>& out);

// The rows of turns appended behind k turns already in the file, stamped with now: in the plain
// form, or in the file's paginated form (ordinals continuing from the file's last row, the turns'
// messages as item_completed events of the file's thread).
std::string TranscodeCodexTurnAppend(const std::vector<tcf::TextTurn>& turns,
                                     std::string_view session_id, int64_t k, const base::Time& now);
std::string TranscodeCodexTurnAppend(const std::vector<tcf::TextTurn>& turns,
                                     std::string_view session_id, int64_t k, const base::Time& now,
                                     const CodexRolloutFormat& format);

// The normalised text of the first user turn NormalizeTextTurn keeps ("" when none).
std::string CodexConversationTitleFromTurns(const std::vector<tcf::TextTurn>& turns);

// The id of the first session_meta row of the trimmed non-blank lines, when non-empty; the first
// line that does not decode ends the search.
std::optional<std::string> CodexSessionMetaID(std::string_view data);

// A consistent whole read of a session file: the same file, size and bytes through the handle
// before and after the read and by path. The final name is never followed when it is a link.
struct CodexSessionSnapshot {
  std::string Content;
  platform::FileInfo Info;
};
base::Result<CodexSessionSnapshot> ReadCodexSessionSnapshot(const std::string& path);

// Appends text only while the file is exactly the snapshot; ErrCodexSessionChanged otherwise.
// written, when given, receives the file's metadata right after the write.
[[nodiscard]] base::Error AppendCodexRolloutIfUnchanged(const std::string& path,
                                                        const CodexSessionSnapshot& snap,
                                                        std::string_view text,
                                                        platform::FileInfo* written = nullptr);

// Creates path with data (mode 0644) from a completed private temporary file in the same folder,
// never replacing a file that exists: ErrCodexSessionChanged when one appeared.
[[nodiscard]] base::Error CreateCodexSessionFile(const std::string& path, std::string_view data,
                                                 platform::FileInfo* written = nullptr);
// The same with the content fill writes into the temporary file (an error of fill removes it).
using SessionFill = std::function<base::Error(platform::File& f)>;
[[nodiscard]] base::Error CreateCodexSessionFileFrom(const std::string& path,
                                                     const SessionFill& fill,
                                                     platform::FileInfo* written = nullptr);

// Replaces path whole with data (mode 0644) from a completed private temporary file in the same
// folder, only while the file is still the snapshot's (the same node, size and modification time
// right before the rename): ErrCodexSessionChanged otherwise, and the file is left as it is.
[[nodiscard]] base::Error ReplaceCodexSessionIfUnchanged(const std::string& path,
                                                         const CodexSessionSnapshot& snap,
                                                         std::string_view data,
                                                         platform::FileInfo* written = nullptr);

// What a write of this system left in a session file, so that the next write of the same thread
// can append behind it without reading the file again. It is trusted only while the file is still
// exactly what that write left: the same node, size and modification time by handle and by path,
// and the same last bytes (kCodexSessionTailBytes at most, compared by their SHA-256). Turns
// counts the visible turns the file then held and TurnsDigest is CodexTurnsDigest of them.
// StoreHead, when known, is the own hash of the store event whose conversation (its main branch,
// a canonical fold) those turns are, and TurnsTitle CodexConversationTitleFromTurns of them: the
// turns of the events after it are then appended without the conversation's earlier turns.
// The last bytes guard only what an append continues (the last rows; the form it needs is kept
// beside them): a held write after a restart reads no more of a long rollout than these.
inline constexpr int64_t kCodexSessionTailBytes = 4 << 10;
struct CodexSessionTail {
  bool Valid = false;
  std::string ArtifactID, Branch;  // the thread, normalised branch
  platform::FileInfo Info;         // the file just after the write
  base::Sha256Digest TailDigest{};
  int64_t Turns = 0;
  base::Sha256Digest TurnsDigest{};
  CodexRolloutFormat Format;  // the form rows appended now take
  std::string StoreHead;      // "" when not known
  std::string TurnsTitle;
  // What the call that left this state wrote; none when it wrote nothing.
  std::optional<adapter::WrittenSession> Written;
};
// A digest of the first n turns that a longer list's follows from: each turn's role and text
// (each after its length) are hashed with the digest of the turns before it (SHA-256; all zero
// bytes for no turns).
base::Sha256Digest CodexTurnsDigest(const std::vector<tcf::TextTurn>& turns, size_t n);
// The digest of a list whose first turns have the digest of_prefix, with more behind them.
base::Sha256Digest ExtendCodexTurnsDigest(const base::Sha256Digest& of_prefix,
                                          std::span<const tcf::TextTurn> more);

// Creates the file, or appends the thread's turns that it lacks in the file's own form. A
// generated session (not own_source) whose turns the thread holds in another order is replaced
// whole by the thread, but only while it is exactly what this system wrote: what tail records, or
// a file written in one go whose turns are those its stamp records.
// ErrCodexSessionChanged (also for a file whose last line is still being written),
// ErrCodexSessionNotPrefix, ErrCodexSessionFormat, "refusing to overwrite unrelated existing
// session <path>". new_text gives the whole text of a new file; it is called only when there is
// no file. format, when given, receives the form of the file as it was found. tail, when given,
// is what the last write into path left: while the file still matches it and turns begin with
// the turns it holds, only the turns behind them are appended and nothing else is read; in every
// other case the file is read whole as without it. On return it describes the file after this
// call's write, or is no longer valid when that is not known.
[[nodiscard]] base::Error WriteCodexConversationSession(
    const std::string& path, const std::function<std::string()>& new_text,
    const std::vector<tcf::TextTurn>& turns, std::string_view session_id,
    std::string_view artifact_id, std::string_view branch, bool own_source, const base::Time& now,
    CodexRolloutFormat* format = nullptr, CodexSessionTail* tail = nullptr);

// Appends more, turns that the caller knows to continue those tail records (the store events after
// tail.StoreHead), behind what tail records, in the file's own form, without the earlier turns:
// nullopt, with nothing written and tail left as it was, when the file is not, or may not be,
// exactly what tail describes (the same checks as the append behind a tail of
// WriteCodexConversationSession); otherwise the write's outcome, tail then describing the file
// after it (its StoreHead left for the caller to set).
std::optional<base::Error> AppendCodexTurnsBehindTail(const std::string& path,
                                                      const std::vector<tcf::TextTurn>& more,
                                                      std::string_view session_id,
                                                      const base::Time& now, CodexSessionTail& tail,
                                                      CodexRolloutFormat* format = nullptr);

// The visible turns of a rollout as the session writer compares them (default reading, echoes
// of the stamp removed).
std::vector<tcf::TextTurn> CodexSessionTurns(std::string_view data,
                                             const std::optional<adapter::ThreadRef>& ref);

}  // namespace torvelin::adapter::codex
