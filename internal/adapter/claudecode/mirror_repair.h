#pragma once
// Repairs of Claude Code session files this system keeps in step with a canonical branch: a
// synced mirror that Claude Code forked, and the user's own (native) session that diverged.
// Both rebuild the file only when every content row of it provably shows a canonical turn, keep
// the bytes before the repair as a preimage file, and replace the file in place only while it
// still holds exactly the bytes that were examined.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::claudecode {

// Largest native session that is ever repaired (64 MiB).
inline constexpr std::int64_t kNativeRepairMaxBytes = 67108864;

// ---- what the repairs need of the session writer ----------------------------------------------
// The session writer (snapshot reads, the visible chain, turn rows) is a separate piece of the
// adapter; the repairs reach it only through these function values, which that writer fills in.
// While a value is unset the repair that needs it does nothing (not repaired, no error).

// A snapshot of a session file: its bytes and the information of the file they came from.
struct claudeSessionSnapshot {
  std::string bytes;
  platform::FileInfo info;
  bool exists = false;
  bool raced = false;  // the file changed while it was read: try later
};

// The chain Claude Code shows: the visible turns from the root to the leaf row.
struct claudeVisibleLeaf {
  std::vector<tcf::TextTurn> turns;
  std::string leafID;
  int contentTurns = 0;  // content turns in the whole file
  bool forked = false;   // the content rows branch
  std::string fault;     // the graph fault ("cycle", "missing_parent", ...); empty: none
};

struct claudeSessionServices {
  // readClaudeSessionSnapshot: a link or non-plain file is an error.
  std::function<base::Result<claudeSessionSnapshot>(const std::string& path)> readSnapshot;
  // claudeSessionMatches(bytes, turns, session id, artifact id, branch id).
  std::function<base::Result<bool>(std::string_view, const std::vector<tcf::TextTurn>&,
                                   const std::string&, const std::string&, const std::string&)>
      sessionMatches;
  // parseClaudeVisibleLeaf.
  std::function<claudeVisibleLeaf(std::string_view bytes)> parseVisibleLeaf;
  // claudeTurnRow(role, text, row id, parent id, turn index, session id, cwd, activity time).
  std::function<std::optional<base::JsonValue>(const std::string&, const std::string&,
                                               const std::string&, const std::string&, int,
                                               const std::string&, const std::string&, base::Time)>
      turnRow;
  // deterministicUUID(seed, index).
  std::function<std::string(std::string_view seed, int index)> deterministicUUID;
  // localConversationSourcePath: the absolute path when it is a plain .jsonl session file inside
  // HOME/.claude/projects reached through no link.
  std::function<std::optional<std::string>(const std::string& path)> localSourcePath;
};

// ---- policies -----------------------------------------------------------------------------------

// What the session writer may repair for one write.
struct claudeRepairPolicy {
  bool forkedMirror = false;
  std::string forkedMirrorPath;
  bool nativeSession = false;
  std::string nativeSessionPath;
  std::string preimageDir;
};

// The fields of the session writer's plan that the policies read.
struct claudeRepairPlan {
  std::string targetPath;
  std::string defaultSyncedPath;
  bool nativeSource = false;    // the target is the conversation's own local session
  bool nativeIdentity = false;  // that session's id was read
};

// ---- row tests ----------------------------------------------------------------------------------

struct claudeMirrorMessage {
  std::string Role;
  base::RawJSON Content;
  std::string Model;
  static constexpr auto Fields() {
    using base::Field;
    using M = claudeMirrorMessage;
    return std::tuple{Field("role", &M::Role), Field("content", &M::Content),
                      Field("model", &M::Model)};
  }
};

struct claudeMirrorRow {
  std::string Type;
  std::string UUID;
  bool IsSidechain = false;
  std::string TorvelinThreadID;
  base::RawJSON Content;
  std::optional<claudeMirrorMessage> Message;
  static constexpr auto Fields() {
    using base::Field;
    using R = claudeMirrorRow;
    return std::tuple{Field("type", &R::Type),
                      Field("uuid", &R::UUID),
                      Field("isSidechain", &R::IsSidechain),
                      Field("torvelinThreadId", &R::TorvelinThreadID),
                      Field("content", &R::Content),
                      Field("message", &R::Message)};
  }
};

struct claudeMirrorBlock {
  std::string Type;
  std::string Thinking;
  std::string Text;
  static constexpr auto Fields() {
    using base::Field;
    using B = claudeMirrorBlock;
    return std::tuple{Field("type", &B::Type), Field("thinking", &B::Thinking),
                      Field("text", &B::Text)};
  }
};

// A row kept and re-chained rather than rebuilt.
struct claudeBridgeRow {
  std::string line;  // the row's JSON, trimmed
  std::string uuid;
  int afterTurn = -1;  // the canonical turn it follows; -1: before the first matched turn
};

struct claudeContainment {
  bool contained = false;
  std::map<int, std::string> turnIDs;  // canonical turn index -> the row id the file gave it
  std::vector<claudeBridgeRow> bridges;
  std::vector<std::string> keptRows;  // rows without "uuid" (no "last-prompt"), in file order
  bool keptRowStamped = false;        // a kept row carries a thread stamp
  SessionDeclineReason reason;        // why not contained
};

std::optional<std::string> claudeMirrorRowText(const claudeMirrorRow& row);
bool claudeNonContentConversationalRow(const claudeMirrorRow& row);
std::vector<tcf::ConversationEvent> claudeRowCanonicalEvents(std::string_view line);
claudeContainment claudeMirrorRowsContained(std::string_view bytes,
                                            const std::vector<tcf::TextTurn>& turns);

// One distinct id per turn: the file's own where free, else derived from seed and index.
std::vector<std::string> claudeRebuildUUIDs(
    const std::function<std::string(std::string_view, int)>& deterministic_uuid,
    std::string_view seed, int count, const std::map<int, std::string>& turn_ids,
    const std::vector<claudeBridgeRow>& bridges);

// Builds the row of turn k under parent; nullopt fails the chaining.
using claudeRowBuilder =
    std::function<std::optional<base::JsonValue>(int k, const std::string& parent)>;
struct claudeChain {
  std::vector<std::string> rows;
  std::string leaf;
};
std::optional<claudeChain> claudeChainRows(const std::vector<std::string>& turn_ids,
                                           const std::vector<claudeBridgeRow>& bridges,
                                           const claudeRowBuilder& build);
// The row with "parentUuid" set (null for an empty parent), keys in byte order, numbers kept.
std::optional<std::string> reparentClaudeRow(std::string_view line, const std::string& parent);

// ---- file operations ----------------------------------------------------------------------------

struct claudeRewriteResult {
  bool written = false;
  bool raced = false;
};
// Replaces the file's content in place (no rename: the identity stays) only while the open
// handle, the path and the expected information name one file holding exactly expected.
base::Result<claudeRewriteResult> rewriteClaudeSessionIfSnapshotCurrent(
    const std::string& path, std::string_view expected, const platform::FileInfo& expected_info,
    std::string_view replacement);
// Writes previous back into file after a failed rewrite; the cause, joined with the failure of
// the step that broke off.
base::Error restoreClaudeSessionBytes(platform::File& file, std::string_view previous,
                                      const base::Error& cause);
// Keeps bytes once as DIR/<session>-<hash16>.<label>.jsonl (folder 0700, file 0644).
[[nodiscard]] base::Error writeClaudeMirrorPreimage(const std::string& dir,
                                                    const std::string& session_id,
                                                    const std::string& label,
                                                    std::string_view bytes);
// The first 8 bytes of the SHA-256 of data as 16 lower-case hex digits.
std::string claudeShortHash(std::string_view data);

// The request of a forked-mirror repair.
struct claudeForkedRepairRequest {
  std::string newBytes;
  std::vector<tcf::TextTurn> turns;
  std::string artifactID;
  std::string branchID;
  claudeRepairPolicy policy;
};
base::Result<bool> repairForkedClaudeMirror(const claudeSessionServices& svc,
                                            const std::string& path, std::string_view examined,
                                            const platform::FileInfo& examined_info,
                                            const std::string& session_id,
                                            const claudeForkedRepairRequest& req);

// The request of a native-session repair.
struct claudeNativeRepairRequest {
  std::string cwd;
  base::Time activity;
  claudeRepairPolicy policy;
};

// The rebuilt native session text; empty when it cannot be built.
std::string transcodeClaudeNativeSession(const claudeSessionServices& svc,
                                         const std::vector<std::string>& kept_rows,
                                         const std::vector<tcf::TextTurn>& turns,
                                         const std::vector<std::string>& row_ids,
                                         const std::vector<claudeBridgeRow>& bridges,
                                         const std::string& session_id, const std::string& cwd,
                                         base::Time activity);
bool claudeNativeSessionMatches(const claudeSessionServices& svc, std::string_view bytes,
                                const std::vector<tcf::TextTurn>& turns,
                                const std::string& session_id);

// One remembered refusal of a native repair.
struct nativeRepairVerdict {
  std::int64_t size = 0;
  std::int64_t modTime = 0;  // nanoseconds since the Unix epoch
  std::string planHash;
  std::string sessionID;
};

}  // namespace torvelin::adapter::claudecode
