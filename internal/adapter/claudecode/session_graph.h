#pragma once
// The visible conversation of a Claude Code session: rows name their parent by parentUuid, a
// rewound or resumed session leaves side branches, and Claude Code shows only the chain that
// ends at the session's leaf. Reads bytes already in memory; opens no file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/adapter/claudecode/session_rows.h"
#include "internal/base/error.h"

namespace torvelin::adapter::claudecode {

// The fault of a malformed row graph; found on an error with base::As<ClaudeGraphError>.
struct ClaudeGraphError : base::ErrorDetail {
  std::string Fault;  // "row_decode", "duplicate_uuid", "row_encodes_multiple_turns",
                      // "conversational_row_without_uuid", "cycle", "missing_parent"
};

// A "row_decode" graph error with cause as its cause.
base::Error ClaudeGraphRowDecodeError(const base::Error& cause);

struct ClaudeVisibleLeaf {
  TextTurnList Turns;                  // the visible turns, root first
  std::string LeafTurnUUID;            // uuid of the visible turn nearest the leaf
  size_t TurnNodes = 0;                // turn nodes in the whole file
  bool Forked = false;                 // some node has two or more children leading to turns
  std::vector<std::string> Chain;      // uuids of the nodes on the visible chain, root first
  std::vector<std::string> TurnUUIDs;  // uuid of each visible turn's row, root first

  // No turn row lies off the visible chain.
  bool Spans() const { return Turns.size() == TurnNodes; }
};

// What the graph keeps of the rows read so far; rows appended later are added with
// ScanClaudeGraphRows without reading the earlier ones again.
struct ClaudeGraphNode {
  std::string ParentUUID;
  bool Synthetic = false;
  std::optional<tcf::TextTurn> Turn;
};
// Per uuid, a row's or one that a row names as its parent: the rows naming it as their parent, in
// row order, and whether a turn row is it or lies below it ("marked"). Kept up to date as rows are
// added, in whatever order parents and children arrive, so no pass over the whole graph is needed.
struct ClaudeGraphLink {
  std::vector<std::string> Kids;
  size_t MarkedKids = 0;  // kids that are marked
  bool Marked = false;
};
struct ClaudeGraphScan {
  std::unordered_map<std::string, ClaudeGraphNode> Nodes;
  std::unordered_map<std::string, ClaudeGraphLink> Links;
  size_t TurnNodes = 0;            // rows that carry a turn
  bool Forked = false;             // some uuid has two or more marked kids
  std::string MarkerLeaf;          // leafUuid of the last "last-prompt" row
  std::string LastConversational;  // uuid of the last user or assistant row on main
  // The visible chain as RefreshClaudeVisibleLeaf last found it; extended in place while the
  // new rows only grow it below its end.
  std::optional<ClaudeVisibleLeaf> Shown;
};
// Adds the rows of bytes (whole lines) to scan. On an error (a ClaudeGraphError) the scan is left
// part-way and is to be dropped.
base::Error ScanClaudeGraphRows(std::string_view bytes, ClaudeGraphScan& scan);
// The visible chain of the rows scanned (see ParseClaudeVisibleLeaf).
base::Result<ClaudeVisibleLeaf> ClaudeVisibleLeafOf(const ClaudeGraphScan& scan);
// The same, kept in scan.Shown: when the chain only grew below the end of the one found last, only
// the new rows are walked. The pointer is valid until scan changes.
base::Result<const ClaudeVisibleLeaf*> RefreshClaudeVisibleLeaf(ClaudeGraphScan& scan);

// The chain Claude Code shows, from the last "last-prompt" leafUuid (else the last user or
// assistant row), carried down an unbranched path to the newest turn. Errors carry a
// ClaudeGraphError.
base::Result<ClaudeVisibleLeaf> ParseClaudeVisibleLeaf(std::string_view bytes);

// Whether the turns this system last wrote (count and hash of the stamp) are still the first
// turns of `turns`.
bool ClaudeSyntheticBaseMatches(const TextTurnList& turns, const ThreadRef& stamp);

// The rows to append to a session this system generated so that it shows `canonical`: accepted
// with "" when it already does; not accepted (nullopt) when appending cannot get there.
std::optional<std::string> ClaudeSessionAppendix(std::string_view bytes,
                                                 const TextTurnList& canonical,
                                                 std::string_view session_id,
                                                 std::string_view artifact_id,
                                                 std::string_view branch_id, std::string_view cwd,
                                                 const base::Time& base);

// Whether the stamp names this artifact and branch (branches normalised).
bool ThreadRefNames(const ThreadRef& ref, std::string_view artifact_id, std::string_view branch_id);

}  // namespace torvelin::adapter::claudecode
