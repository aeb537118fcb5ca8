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
  std::optional<std::string> ParentUuid;
  std::string LeafUuid;
  bool IsSidechain = false;
  std::optional<GraphMessage> Message;
  static constexpr auto Fields() {
    using base::Field;
    using R = GraphRow;
    return std::tuple{Field("type", &R::Type),         Field("uuid", &R::UUID),
                      Field("parentUuid", &R::ParentUuid), Field("leafUuid", &R::LeafUuid),
                      Field("isSidechain", &R::IsSidechain), Field("message", &R::Message)};
  }
};

base::Error GraphError(std::string fault, std::string msg, std::vector<base::Error> causes = {}) {
  auto detail = std::make_shared<ClaudeGraphError>();
  detail->Fault = std::move(fault);
  return base::WithDetail(std::move(msg), std::move(detail), std::move(causes));
}

}  // namespace

base::Error ClaudeGraphRowDecodeError(const base::Error& cause) {
  return GraphError("row_decode", "decode Claude session row: " + cause.Message(), {cause});
}

base::Error ScanClaudeGraphRows(std::string_view bytes, ClaudeGraphScan& scan) {
  auto& nodes = scan.Nodes;
  auto& order = scan.Order;
  auto& turn_nodes = scan.TurnNodes;
  auto& marker_leaf = scan.MarkerLeaf;
  auto& last_conversational = scan.LastConversational;
  base::Error err;
  ForEachSessionLine(bytes, [&](std::string_view line) {
    if (err) return;
    GraphRow row;
    if (base::Error e = base::DecodeJson(line, &row, RowReadOptions())) {
      err = ClaudeGraphRowDecodeError(e);
      return;
    }
    if (row.Type == "last-prompt" && !row.LeafUuid.empty()) {
      marker_leaf = row.LeafUuid;
      return;
    }
    const bool conversational = row.Type == "user" || row.Type == "assistant";
    if (row.UUID.empty()) {
      if (conversational) {
        err = GraphError("conversational_row_without_uuid", "Claude conversational row has no uuid");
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
      if (!node.Synthetic) {
        std::string alone(line);
        alone += '\n';
        auto [st, end] = EncodeCanonicalInto(alone, 0, {});
        (void)end;
        auto turns = tcf::ExtractTextTurns(st.events);
        if (turns.size() > 1) {
          err = GraphError("row_encodes_multiple_turns",
                           "Claude node " + base::Quote(row.UUID) + " encodes multiple text turns");
          return;
        }
        if (turns.size() == 1) {
          node.Turn = std::move(turns[0]);
          turn_nodes.push_back(row.UUID);
        }
      }
      last_conversational = row.UUID;
    }
    nodes.emplace(row.UUID, std::move(node));
    order.push_back(row.UUID);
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
  const auto& order = scan.Order;
  const auto& turn_nodes = scan.TurnNodes;
  const std::string& marker_leaf = scan.MarkerLeaf;
  const std::string& last_conversational = scan.LastConversational;
  ClaudeVisibleLeaf out;
  out.TurnNodes = turn_nodes.size();
  std::string leaf = !marker_leaf.empty() ? marker_leaf : last_conversational;
  if (leaf.empty()) return out;

  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& id : order) {
    const auto& parent = nodes.at(id).ParentUUID;
    if (!parent.empty()) children[parent].push_back(id);
  }
  std::unordered_set<std::string> marked;
  for (const auto& id : turn_nodes) {
    std::string cur = id;
    while (!cur.empty() && !marked.contains(cur)) {
      marked.insert(cur);
      auto it = nodes.find(cur);
      if (it == nodes.end()) break;
      cur = it->second.ParentUUID;
    }
  }
  auto marked_children = [&](const std::string& id) {
    std::vector<std::string> out_ids;
    if (auto it = children.find(id); it != children.end()) {
      for (const auto& c : it->second) {
        if (marked.contains(c)) out_ids.push_back(c);
      }
    }
    return out_ids;
  };
  for (const auto& [parent, kids] : children) {
    size_t n = 0;
    for (const auto& c : kids) n += marked.contains(c) ? 1 : 0;
    if (n >= 2) out.Forked = true;
  }
  if (nodes.contains(leaf)) {
    std::unordered_set<std::string> visited{leaf};
    for (;;) {
      auto kids = marked_children(leaf);
      if (kids.size() != 1 || visited.contains(kids[0])) break;
      leaf = kids[0];
      visited.insert(leaf);
    }
  }

  std::unordered_set<std::string> walked;
  for (std::string cur = leaf; !cur.empty();) {
    if (!walked.insert(cur).second) {
      return std::unexpected(
          GraphError("cycle", "cycle in Claude parentUuid graph at " + base::Quote(cur)));
    }
    auto it = nodes.find(cur);
    if (it == nodes.end()) {
      return std::unexpected(
          GraphError("missing_parent", "missing Claude parentUuid node " + base::Quote(cur)));
    }
    const ClaudeGraphNode& node = it->second;
    out.Chain.push_back(cur);
    if (!node.Synthetic && node.Turn) {
      if (out.LeafTurnUUID.empty()) out.LeafTurnUUID = cur;
      out.Turns.push_back(*node.Turn);
      out.TurnUUIDs.push_back(cur);
    }
    cur = node.ParentUUID;
  }
  std::reverse(out.Turns.begin(), out.Turns.end());
  std::reverse(out.Chain.begin(), out.Chain.end());
  std::reverse(out.TurnUUIDs.begin(), out.TurnUUIDs.end());
  return out;
}

bool ClaudeSyntheticBaseMatches(const TextTurnList& turns, const ThreadRef& stamp) {
  const int count = stamp.MaterializedTurnCount;
  if (count <= 0 || static_cast<size_t>(count) > turns.size()) return false;
  if (stamp.MaterializedTurnsHash.empty()) {
    return stamp.GeneratedSnapshot && turns.size() == static_cast<size_t>(count);
  }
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
  if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
  auto ref = ClaudeSessionThreadRef(bytes);
  if (!ref || !ThreadRefNames(*ref, artifact_id, branch_id)) return std::nullopt;
  if (ClaudeSessionThreadID(bytes) != session_id) return std::nullopt;
  auto leaf = ParseClaudeVisibleLeaf(bytes);
  if (!leaf || !leaf->Spans() || !ClaudeSyntheticBaseMatches(leaf->Turns, *ref)) {
    return std::nullopt;
  }
  if (leaf->Turns == canonical) return std::string();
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
