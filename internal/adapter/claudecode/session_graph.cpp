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

struct graphMessage {
  std::string model;
  static constexpr auto Fields() { return std::tuple{base::Field("model", &graphMessage::model)}; }
};

// The fields of a row the graph reads; others are ignored.
struct GraphRow {
  std::string type;
  std::string uuid;
  std::optional<std::string> parentUuid;
  std::string leafUuid;
  bool isSidechain = false;
  std::optional<graphMessage> message;
  static constexpr auto Fields() {
    using base::Field;
    using R = GraphRow;
    return std::tuple{Field("type", &R::type),         Field("uuid", &R::uuid),
                      Field("parentUuid", &R::parentUuid), Field("leafUuid", &R::leafUuid),
                      Field("isSidechain", &R::isSidechain), Field("message", &R::message)};
  }
};

base::Error graphError(std::string fault, std::string msg, std::vector<base::Error> causes = {}) {
  auto detail = std::make_shared<ClaudeGraphError>();
  detail->Fault = std::move(fault);
  return base::WithDetail(std::move(msg), std::move(detail), std::move(causes));
}

}  // namespace

base::Error claudeGraphRowDecodeError(const base::Error& cause) {
  return graphError("row_decode", "decode Claude session row: " + cause.Message(), {cause});
}

base::Error ScanClaudeGraphRows(std::string_view bytes, ClaudeGraphScan& scan) {
  auto& nodes = scan.nodes;
  auto& order = scan.order;
  auto& turn_nodes = scan.turnNodes;
  auto& marker_leaf = scan.markerLeaf;
  auto& last_conversational = scan.lastConversational;
  base::Error err;
  forEachSessionLine(bytes, [&](std::string_view line) {
    if (err) return;
    GraphRow row;
    if (base::Error e = base::DecodeJson(line, &row, RowReadOptions())) {
      err = claudeGraphRowDecodeError(e);
      return;
    }
    if (row.type == "last-prompt" && !row.leafUuid.empty()) {
      marker_leaf = row.leafUuid;
      return;
    }
    const bool conversational = row.type == "user" || row.type == "assistant";
    if (row.uuid.empty()) {
      if (conversational) {
        err = graphError("conversational_row_without_uuid", "Claude conversational row has no uuid");
      }
      return;
    }
    if (nodes.contains(row.uuid)) {
      err = graphError("duplicate_uuid", "duplicate Claude graph uuid " + base::Quote(row.uuid));
      return;
    }
    ClaudeGraphNode node;
    node.parentUUID = row.parentUuid.value_or("");
    if (conversational && !row.isSidechain) {
      node.synthetic =
          row.type == "assistant" && row.message && row.message->model == "<synthetic>";
      if (!node.synthetic) {
        std::string alone(line);
        alone += '\n';
        auto [st, end] = encodeCanonicalInto(alone, 0, {});
        (void)end;
        auto turns = tcf::ExtractTextTurns(st.events);
        if (turns.size() > 1) {
          err = graphError("row_encodes_multiple_turns",
                           "Claude node " + base::Quote(row.uuid) + " encodes multiple text turns");
          return;
        }
        if (turns.size() == 1) {
          node.turn = std::move(turns[0]);
          turn_nodes.push_back(row.uuid);
        }
      }
      last_conversational = row.uuid;
    }
    nodes.emplace(row.uuid, std::move(node));
    order.push_back(row.uuid);
  });
  return err;
}

base::Result<ClaudeVisibleLeaf> parseClaudeVisibleLeaf(std::string_view bytes) {
  ClaudeGraphScan scan;
  if (base::Error err = ScanClaudeGraphRows(bytes, scan)) return std::unexpected(err);
  return ClaudeVisibleLeafOf(scan);
}

base::Result<ClaudeVisibleLeaf> ClaudeVisibleLeafOf(const ClaudeGraphScan& scan) {
  const auto& nodes = scan.nodes;
  const auto& order = scan.order;
  const auto& turn_nodes = scan.turnNodes;
  const std::string& marker_leaf = scan.markerLeaf;
  const std::string& last_conversational = scan.lastConversational;
  ClaudeVisibleLeaf out;
  out.turnNodes = turn_nodes.size();
  std::string leaf = !marker_leaf.empty() ? marker_leaf : last_conversational;
  if (leaf.empty()) return out;

  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& id : order) {
    const auto& parent = nodes.at(id).parentUUID;
    if (!parent.empty()) children[parent].push_back(id);
  }
  std::unordered_set<std::string> marked;
  for (const auto& id : turn_nodes) {
    std::string cur = id;
    while (!cur.empty() && !marked.contains(cur)) {
      marked.insert(cur);
      auto it = nodes.find(cur);
      if (it == nodes.end()) break;
      cur = it->second.parentUUID;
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
    if (n >= 2) out.forked = true;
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
          graphError("cycle", "cycle in Claude parentUuid graph at " + base::Quote(cur)));
    }
    auto it = nodes.find(cur);
    if (it == nodes.end()) {
      return std::unexpected(
          graphError("missing_parent", "missing Claude parentUuid node " + base::Quote(cur)));
    }
    const ClaudeGraphNode& node = it->second;
    out.chain.push_back(cur);
    if (!node.synthetic && node.turn) {
      if (out.leafTurnUUID.empty()) out.leafTurnUUID = cur;
      out.turns.push_back(*node.turn);
      out.turnUUIDs.push_back(cur);
    }
    cur = node.parentUUID;
  }
  std::reverse(out.turns.begin(), out.turns.end());
  std::reverse(out.chain.begin(), out.chain.end());
  std::reverse(out.turnUUIDs.begin(), out.turnUUIDs.end());
  return out;
}

bool claudeSyntheticBaseMatches(const TextTurnList& turns, const ThreadRef& stamp) {
  const int count = stamp.MaterializedTurnCount;
  if (count <= 0 || static_cast<size_t>(count) > turns.size()) return false;
  if (stamp.MaterializedTurnsHash.empty()) {
    return stamp.GeneratedSnapshot && turns.size() == static_cast<size_t>(count);
  }
  return stamp.MaterializedTurnsHash ==
         ConversationTurnsHash(TextTurns(turns.data(), static_cast<size_t>(count)));
}

bool threadRefNames(const ThreadRef& ref, std::string_view artifact_id,
                    std::string_view branch_id) {
  return ref.ArtifactID == artifact_id &&
         normalizeClaudeBranchID(ref.BranchID) == normalizeClaudeBranchID(branch_id);
}

std::optional<std::string> claudeSessionAppendix(std::string_view bytes,
                                                 const TextTurnList& canonical,
                                                 std::string_view session_id,
                                                 std::string_view artifact_id,
                                                 std::string_view branch_id, std::string_view cwd,
                                                 const base::Time& base) {
  if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
  auto ref = claudeSessionThreadRef(bytes);
  if (!ref || !threadRefNames(*ref, artifact_id, branch_id)) return std::nullopt;
  if (claudeSessionThreadID(bytes) != session_id) return std::nullopt;
  auto leaf = parseClaudeVisibleLeaf(bytes);
  if (!leaf || !leaf->spans() || !claudeSyntheticBaseMatches(leaf->turns, *ref)) {
    return std::nullopt;
  }
  if (leaf->turns == canonical) return std::string();
  if (leaf->turns.size() >= canonical.size() || !textTurnsPrefixOrEqual(leaf->turns, canonical)) {
    return std::nullopt;
  }
  const size_t first = leaf->turns.size();
  TextTurnList missing(canonical.begin() + static_cast<std::ptrdiff_t>(first), canonical.end());
  return transcodeClaudeTurnAppend(missing, session_id, artifact_id, branch_id, true, canonical,
                                   static_cast<int64_t>(first), cwd, base, leaf->leafTurnUUID,
                                   lastUserTurnText(canonical));
}

}  // namespace torvelin::adapter::claudecode
