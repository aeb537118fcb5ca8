#pragma once
// Writing a canonical conversation branch into OpenClaw as a session it lists and resumes: the
// identifiers derived from the artifact and branch (stable, so that writing again finds the same
// file and index entry), the session file's lines, and the index upsert.
//
// The index sessions.json is shared with OpenClaw itself and with this system's other
// processes: an upsert holds the index's cross-process lock (sharedfile, in .locks/ beside the
// index) from its read to its replacement, and replaces the file only while it is still the file
// read, so that an entry another writer saved meanwhile is read again and kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::openclaw {

// Prefix of every identifier this system gives an OpenClaw session or message.
inline constexpr char kIDPrefix[] = "tvln";

// An empty branch, or one the store's branch rules refuse: "main"; else the normalised name.
std::string NormalizeOpenClawBranchID(std::string_view branch);
// "main": the artifact ID without its '-'; another branch: hex SHA-256 of "<artifact>:<branch>".
// The 32-character form: the first 32 characters, padded with '0'.
std::string OpenclawSessionSeed32(std::string_view artifact_id, std::string_view branch);
// "tvln" + seed[0:4] "-" seed[4:8] "-" seed[8:12] "-" seed[12:16] "-" seed[16:28].
std::string OpenclawSyncedSessionIDForBranch(std::string_view artifact_id, std::string_view branch);
// "tvln-<seed[0:12]>-<index, six digits>".
std::string OpenclawMessageID(std::string_view seed32, int64_t index);
// Lower-case ASCII letters and digits kept, each run of anything else one '-' (none in front),
// stopped once limit characters are out, trailing '-' removed.
std::string Slugify(std::string_view text, size_t limit);
// "tvln-<slug of the label, at most 48>-<seed[24:32]>"; the label is "<source agent> <text of the
// first visible user turn, else of the first turn>", behind "<branch> " off main.
std::string SessionKeyName(std::string_view source_agent, const std::vector<tcf::TextTurn>& turns,
                           std::string_view branch, std::string_view seed32);

// How the message lines written for a branch are stamped: identifiers from the branch's seed,
// times from the artifact's updatedAt (else createdAt) plus one millisecond per turn index, and
// the source agent as the assistant's model.
struct MessageStamp {
  std::string Seed32;
  base::Time BaseTime;
  std::string SourceAgent;
};
MessageStamp OpenclawMessageStamp(const tcf::Artifact& artifact, std::string_view branch,
                                  std::string_view source_agent);

// The message lines of turns[from:], one a line, each the child of the one before and the first
// the child of parent (nullopt: the first entry of its session). A turn keeps its index in turns
// for its identifier and time, so that lines appended later never repeat an earlier line's id.
base::Result<std::string> OpenclawMessageLines(const std::vector<tcf::TextTurn>& turns, size_t from,
                                               std::optional<std::string> parent,
                                               const MessageStamp& stamp);

// One entry of sessions.json, keys in OpenClaw's order.
struct SessionIndexEntry {
  std::string SessionID;
  int64_t UpdatedAt = 0;  // Unix milliseconds
  int64_t SessionStartedAt = 0;
  int64_t LastInteractionAt = 0;
  std::string SessionFile;  // empty (left out) in the agent database
  std::string ModelProvider;
  std::string Model;
  bool AbortedLastRun = false;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;

  static constexpr auto Fields() {
    using base::Field;
    using E = SessionIndexEntry;
    return std::tuple{Field("sessionId", &E::SessionID),
                      Field("updatedAt", &E::UpdatedAt),
                      Field("sessionStartedAt", &E::SessionStartedAt),
                      Field("lastInteractionAt", &E::LastInteractionAt),
                      Field("sessionFile", &E::SessionFile, base::kOmitEmpty),
                      Field("modelProvider", &E::ModelProvider),
                      Field("model", &E::Model),
                      Field("abortedLastRun", &E::AbortedLastRun),
                      Field("inputTokens", &E::InputTokens),
                      Field("outputTokens", &E::OutputTokens),
                      Field("totalTokens", &E::TotalTokens)};
  }
};

// A session built for one branch: its file's whole text and its index entry (SessionFile still
// empty).
struct BuiltSession {
  std::string SessionID;
  std::string KeyName;
  std::string Transcript;
  SessionIndexEntry Entry;
};

// The session of the turns: a header stamped with the artifact and normalised branch, then one
// message line per turn (assistant turns as assistant messages, every other role as the user's),
// times from the artifact's updatedAt (else createdAt) plus one millisecond per turn.
base::Result<BuiltSession> BuildOpenclawSessionForBranch(const std::vector<tcf::TextTurn>& turns,
                                                         std::string_view source_agent,
                                                         std::string_view cwd,
                                                         std::string_view branch,
                                                         const tcf::Artifact& artifact);

// The index text with entry set under key: current is the index as read (nullopt: there is
// none), every other entry is kept as written, except one of the same session ID under another
// key (the session is listed once); the result has two-space indentation and its
// keys in byte order. An index that is not a JSON object (the literal null included) fails with
// "openclaw: sessions.json unparseable, refusing to rewrite: %w".
base::Result<std::string> UpsertedSessionIndex(const std::optional<std::string>& current,
                                               const std::string& key,
                                               const SessionIndexEntry& entry);

// Sets entry under key in the index at index_path (mode 0600), under the index's lock; a write
// that finds the index changed since its read reads it again and retries. A missing index starts
// empty; one that cannot be read or parsed is left as it is and the error returned.
[[nodiscard]] base::Error UpsertSessionIndex(const std::string& index_path, const std::string& key,
                                             const SessionIndexEntry& entry);

}  // namespace torvelin::adapter::openclaw
