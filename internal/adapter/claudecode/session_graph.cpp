/*
 * Works out which turns a session shows from rows linked by parentUuid. Scanning makes each row
 * with a uuid a node, links it to its parent and marks turn rows with their ancestors, so that the
 * end of the chain can be found by following a single marked kid downwards. The chain is then
 * walked from that end up to the root and reversed; a refresh reuses the chain found before and
 * adds only the new rows below its end. The appendix function uses the result to decide whether
 * appending alone can bring a session to a wanted list of turns.
 */
#include "internal/adapter/claudecode/session_graph.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/conversation_events.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {

namespace {

struct GraphMessage {
  std::string Model;
  static constexpr auto Fields() { return std::tuple{base::Field("model", &GraphMessage::Model)}; }
};

// The fields of a row the graph reads; others are ignored.
struct GraphRow {
  std::string Type;
  std::string UUID;
  // A missing parent becomes the empty string in the node, which is how the walks recognise a
  // root.
  std::optional<std::string> ParentUuid;
  std::string LeafUuid;
  // Such rows still become nodes and links, but carry no turn and are not taken as the last
  // conversational row.
  bool IsSidechain = false;
  std::optional<GraphMessage> Message;
  static constexpr auto Fields() {
    using base::Field;
    using R = GraphRow;
    return std::tuple{Field("type", &R::Type),
                      Field("uuid", &R::UUID),
                      Field("parentUuid", &R::ParentUuid),
                      Field("leafUuid", &R::LeafUuid),
                      Field("isSidechain", &R::IsSidechain),
                      Field("message", &R::Message)};
  }
};

base::Error GraphError(std::string fault, std::string msg, std::vector<base::Error> causes = {}) {
  auto detail = std::make_shared<ClaudeGraphError>();
  detail->Fault = std::move(fault);
  return base::WithDetail(std::move(msg), std::move(detail), std::move(causes));
}

// Marks id and its ancestors up to the first one marked already (each uuid is marked once, so a
// cycle ends too). An ancestor that is no row yet stops the walk; when its row arrives the walk
// goes on from there.
void MarkUp(ClaudeGraphScan& scan, std::string id) {
  while (!id.empty()) {
    // This creates the link when there is none, so a parent named before its row arrives can be
    // marked as well.
    ClaudeGraphLink& link = scan.Links[id];
    if (link.Marked) return;
    link.Marked = true;
    auto node = scan.Nodes.find(id);
    if (node == scan.Nodes.end() || node->second.ParentUUID.empty()) return;
    id = node->second.ParentUUID;
    ClaudeGraphLink& up = scan.Links[id];
    // Counted before the loop finds out whether the parent is marked already. When a second kid
    // gets its first turn, the parent's count goes from 1 to 2 and the fork is seen, although the
    // walk then stops there.
    if (++up.MarkedKids >= 2) scan.Forked = true;
  }
}

// The uuid the visible chain ends at: the leaf named by the last marker (else the last user or
// assistant row) carried down while it has exactly one marked kid. Empty when there is no leaf.
std::string ChainEnd(const ClaudeGraphScan& scan) {
  // A marker wins over the last conversational row whichever of them comes later in the file.
  std::string leaf = !scan.MarkerLeaf.empty() ? scan.MarkerLeaf : scan.LastConversational;
  // An unknown leaf is returned as it is, so that the walk upwards reports it as missing_parent
  // instead of showing nothing.
  if (leaf.empty() || !scan.Nodes.contains(leaf)) return leaf;
  std::unordered_set<std::string> visited{leaf};
  for (;;) {
    auto link = scan.Links.find(leaf);
    // No marked kid means that no turn lies below, two or more that the path branches; both end
    // the descent. With the marker at A and one turn row B under it, A has one marked kid and the
    // chain ends at B.
    if (link == scan.Links.end() || link->second.MarkedKids != 1) break;
    const std::string* next = nullptr;
    for (const auto& kid : link->second.Kids) {
      if (auto k = scan.Links.find(kid); k != scan.Links.end() && k->second.Marked) {
        next = &kid;
        break;
      }
    }
    // Parents that form a cycle would keep this loop going forever; it stops here and the walk
    // upwards reports the cycle.
    if (next == nullptr || visited.contains(*next)) break;
    leaf = *next;
    visited.insert(leaf);
  }
  return leaf;
}

}  // namespace

base::Error ClaudeGraphRowDecodeError(const base::Error& cause) {
  return GraphError("row_decode", "decode Claude session row: " + cause.Message(), {cause});
}

base::Error ScanClaudeGraphRows(std::string_view bytes, ClaudeGraphScan& scan) {
  auto& nodes = scan.Nodes;
  auto& marker_leaf = scan.MarkerLeaf;
  auto& last_conversational = scan.LastConversational;
  base::Error err;
  ForEachSessionLine(bytes, [&](std::string_view line) {
    // The callback cannot end the iteration, so the lines after a failure are skipped and the
    // first error is kept.
    if (err) return;
    GraphRow row;
    if (base::Error e = base::DecodeJson(line, &row, RowReadOptions())) {
      err = ClaudeGraphRowDecodeError(e);
      return;
    }
    // A later marker overwrites an earlier one, and a marker row does not become a node.
    if (row.Type == "last-prompt" && !row.LeafUuid.empty()) {
      marker_leaf = row.LeafUuid;
      return;
    }
    const bool conversational = row.Type == "user" || row.Type == "assistant";
    if (row.UUID.empty()) {
      if (conversational) {
        err =
            GraphError("conversational_row_without_uuid", "Claude conversational row has no uuid");
      }
      return;
    }
    if (nodes.contains(row.UUID)) {
      err = GraphError("duplicate_uuid", "duplicate Claude graph uuid " + base::Quote(row.UUID));
      return;
    }
    ClaudeGraphNode node;
    node.ParentUUID = row.ParentUuid.value_or("");
    if (conversational && !row.IsSidechain) {
      node.Synthetic =
          row.Type == "assistant" && row.Message && row.Message->Model == "<synthetic>";
      // A synthetic row stays a node, so that rows below it still reach their ancestors, but it
      // gets no turn.
      if (!node.Synthetic) {
        // The row is encoded on its own, as a buffer of one complete line, so the turns found
        // belong to this uuid alone.
        std::string alone(line);
        alone += '\n';
        auto [st, end] = EncodeCanonicalInto(alone, 0, {});
        (void)end;
        auto turns = tcf::ExtractTextTurns(st.Events);
        if (turns.size() > 1) {
          err = GraphError("row_encodes_multiple_turns",
                           "Claude node " + base::Quote(row.UUID) + " encodes multiple text turns");
          return;
        }
        if (turns.size() == 1) {
          node.Turn = std::move(turns[0]);
          ++scan.TurnNodes;
        }
      }
      // Set for synthetic rows and rows without a turn too, so the chain may end at a row that
      // shows nothing.
      last_conversational = row.UUID;
    }
    // Both values are taken before node is moved into the map.
    const bool turn = node.Turn.has_value();
    const std::string parent = node.ParentUUID;
    nodes.emplace(row.UUID, std::move(node));
    if (!parent.empty()) {
      scan.Links[parent].Kids.push_back(row.UUID);
      // Marked before it was a row (a turn below named it as parent): its parent leads there too.
      if (scan.Links[row.UUID].Marked) {
        // Say turn row C arrives first and names B: C and B are marked, and the walk stops because
        // B is no row yet. When B arrives naming A, this line counts B for A and the walk goes on
        // from A.
        if (++scan.Links[parent].MarkedKids >= 2) scan.Forked = true;
        MarkUp(scan, parent);
      }
    }
    // Has to follow the emplace, because MarkUp finds the parent through the node. If the row was
    // marked already it returns at once, so the parent is not counted twice.
    if (turn) MarkUp(scan, row.UUID);
  });
  return err;
}

base::Result<ClaudeVisibleLeaf> ParseClaudeVisibleLeaf(std::string_view bytes) {
  ClaudeGraphScan scan;
  if (base::Error err = ScanClaudeGraphRows(bytes, scan)) return std::unexpected(err);
  return ClaudeVisibleLeafOf(scan);
}

base::Result<ClaudeVisibleLeaf> ClaudeVisibleLeafOf(const ClaudeGraphScan& scan) {
  const auto& nodes = scan.Nodes;
  ClaudeVisibleLeaf out;
  out.TurnNodes = scan.TurnNodes;
  const std::string leaf = ChainEnd(scan);
  // Without a marker or a conversational row there are no turns either, so TurnNodes is 0 and the
  // empty result still spans the file.
  if (leaf.empty()) return out;
  out.Forked = scan.Forked;

  std::unordered_set<std::string> walked;
  for (std::string cur = leaf; !cur.empty();) {
    if (!walked.insert(cur).second) {
      return std::unexpected(
          GraphError("cycle", "cycle in Claude parentUuid graph at " + base::Quote(cur)));
    }
    auto it = nodes.find(cur);
    // Also reached for the leaf itself, when the marker names a uuid that no row has.
    if (it == nodes.end()) {
      return std::unexpected(
          GraphError("missing_parent", "missing Claude parentUuid node " + base::Quote(cur)));
    }
    const ClaudeGraphNode& node = it->second;
    out.Chain.push_back(cur);
    if (!node.Synthetic && node.Turn) {
      // The walk goes upwards, so the first turn met is the one nearest the leaf.
      if (out.LeafTurnUUID.empty()) out.LeafTurnUUID = cur;
      out.Turns.push_back(*node.Turn);
      out.TurnUUIDs.push_back(cur);
    }
    cur = node.ParentUUID;
  }
  // The lists were filled from leaf to root; reversing all three keeps each turn at the same index
  // as its uuid.
  std::reverse(out.Turns.begin(), out.Turns.end());
  std::reverse(out.Chain.begin(), out.Chain.end());
  std::reverse(out.TurnUUIDs.begin(), out.TurnUUIDs.end());
  return out;
}

base::Result<const ClaudeVisibleLeaf*> RefreshClaudeVisibleLeaf(ClaudeGraphScan& scan) {
  // An empty chain has no end to grow from, so it takes the whole walk.
  if (scan.Shown && !scan.Shown->Chain.empty()) {
    const std::string leaf = ChainEnd(scan);
    const std::string& end = scan.Shown->Chain.back();
    // The rows from the new end up to the old one, newest first; none when the new end does not
    // lie below the old one (a rewind, a moved marker), which takes the whole walk below.
    std::vector<const std::string*> grown;
    // Points at leaf or into the strings of scan.Nodes, which this function does not change, so
    // the pointers in grown stay valid.
    const std::string* cur = &leaf;
    bool below = !leaf.empty();
    while (below && *cur != end) {
      auto it = scan.Nodes.find(*cur);
      // A walk longer than the graph is a cycle: the whole walk reports it.
      if (it == scan.Nodes.end() || it->second.ParentUUID.empty() ||
          grown.size() > scan.Nodes.size()) {
        below = false;
        break;
      }
      grown.push_back(&it->first);
      cur = &it->second.ParentUUID;
    }
    if (below) {
      ClaudeVisibleLeaf& shown = *scan.Shown;
      // With the chain A, B and new rows C and D below it, grown holds D, C; going backwards
      // appends C and then D.
      for (auto id = grown.rbegin(); id != grown.rend(); ++id) {
        const ClaudeGraphNode& node = scan.Nodes.at(**id);
        shown.Chain.push_back(**id);
        if (!node.Synthetic && node.Turn) {
          shown.LeafTurnUUID = **id;
          shown.Turns.push_back(*node.Turn);
          shown.TurnUUIDs.push_back(**id);
        }
      }
      // Updated even when the chain did not grow, because a new row on a side branch can change
      // both.
      shown.TurnNodes = scan.TurnNodes;
      shown.Forked = scan.Forked;
      return &shown;
    }
  }
  // Dropped before the whole walk, so that an error leaves no outdated chain for the next call to
  // extend.
  scan.Shown.reset();
  auto whole = ClaudeVisibleLeafOf(scan);
  if (!whole) return std::unexpected(whole.error());
  scan.Shown = std::move(*whole);
  return &*scan.Shown;
}

bool ClaudeSyntheticBaseMatches(const TextTurnList& turns, const ThreadRef& stamp) {
  const int count = stamp.MaterializedTurnCount;
  if (count <= 0 || static_cast<size_t>(count) > turns.size()) return false;
  if (stamp.MaterializedTurnsHash.empty()) {
    // Without a hash only the number can be compared, so it has to match exactly: a stamp of 3
    // accepts 3 turns and refuses 4.
    return stamp.GeneratedSnapshot && turns.size() == static_cast<size_t>(count);
  }
  // Hashes only the first count turns, so turns added after them do not break the match.
  return stamp.MaterializedTurnsHash ==
         ConversationTurnsHash(TextTurns(turns.data(), static_cast<size_t>(count)));
}

bool ThreadRefNames(const ThreadRef& ref, std::string_view artifact_id,
                    std::string_view branch_id) {
  return ref.ArtifactID == artifact_id &&
         NormalizeClaudeBranchID(ref.BranchID) == NormalizeClaudeBranchID(branch_id);
}

std::optional<std::string> ClaudeSessionAppendix(std::string_view bytes,
                                                 const TextTurnList& canonical,
                                                 std::string_view session_id,
                                                 std::string_view artifact_id,
                                                 std::string_view branch_id, std::string_view cwd,
                                                 const base::Time& base) {
  // Without a final newline the first appended row would run into the last line.
  if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
  auto ref = ClaudeSessionThreadRef(bytes);
  if (!ref || !ThreadRefNames(*ref, artifact_id, branch_id)) return std::nullopt;
  if (ClaudeSessionThreadID(bytes) != session_id) return std::nullopt;
  auto leaf = ParseClaudeVisibleLeaf(bytes);
  // Spans() refuses sessions with turns off the visible chain, and the base check those whose
  // first turns no longer match the stamp.
  if (!leaf || !leaf->Spans() || !ClaudeSyntheticBaseMatches(leaf->Turns, *ref)) {
    return std::nullopt;
  }
  if (leaf->Turns == canonical) return std::string();
  // Only a shorter, matching list can be extended. Two shown turns that begin a canonical list of
  // five leave turns 2 to 4, counted from 0, to be written; a differing or surplus turn cannot be
  // taken back by appending.
  if (leaf->Turns.size() >= canonical.size() || !TextTurnsPrefixOrEqual(leaf->Turns, canonical)) {
    return std::nullopt;
  }
  const size_t first = leaf->Turns.size();
  TextTurnList missing(canonical.begin() + static_cast<std::ptrdiff_t>(first), canonical.end());
  return TranscodeClaudeTurnAppend(missing, session_id, artifact_id, branch_id, true, canonical,
                                   static_cast<int64_t>(first), cwd, base, leaf->LeafTurnUUID,
                                   LastUserTurnText(canonical));
}

}  // namespace torvelin::adapter::claudecode
