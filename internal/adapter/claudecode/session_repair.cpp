#include "internal/adapter/claudecode/session_repair.h"

#include <mutex>
#include <set>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/claudecode/session_materialize.h"
#include "internal/adapter/conversation_events.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/safepath/safepath.h"

namespace torvelin::adapter::claudecode {

namespace fp = base::filepath;

namespace {

struct mirrorMessage {
  std::string model;
  base::RawJSON content;
  static constexpr auto Fields() {
    return std::tuple{base::Field("model", &mirrorMessage::model),
                      base::Field("content", &mirrorMessage::content)};
  }
};

struct mirrorRow {
  std::string type;
  std::string uuid;
  bool isSidechain = false;
  std::optional<mirrorMessage> message;
  std::string torvelinThreadId;
  static constexpr auto Fields() {
    using base::Field;
    using R = mirrorRow;
    return std::tuple{Field("type", &R::type), Field("uuid", &R::uuid),
                      Field("isSidechain", &R::isSidechain), Field("message", &R::message),
                      Field("torvelinThreadId", &R::torvelinThreadId)};
  }
};

// An assistant row whose content is only thinking.
bool thinkingOnly(const mirrorRow& row) {
  if (!row.message || row.message->content.bytes.empty()) return false;
  auto content = base::ParseJson(row.message->content.bytes);
  if (!content || !content->IsArray() || content->Items().empty()) return false;
  for (const auto& block : content->Items()) {
    const auto* type = block.Find("type");
    if (type == nullptr || (type->AsString() != "thinking" && type->AsString() != "redacted_thinking")) {
      return false;
    }
  }
  return true;
}

claudeMirrorContainment notContained(std::string reason) {
  claudeMirrorContainment c;
  c.reason = std::move(reason);
  return c;
}

}  // namespace

std::string mirrorPreimageDir(const Adapter& a, const std::string& artifact_id) {
  return fp::Join(
      {a.HomeDir, ".torvelin", "quarantine", "claude-conversations", shortHashBytes(artifact_id)});
}

claudeRepairPolicy mirrorRepairPolicy(const Adapter& a, const std::string& artifact_id,
                                      const claudeSessionPlan& plan) {
  claudeRepairPolicy p;
  if (!a.RepairForkedMirrors || a.HomeDir.empty() || plan.fromOrigin || plan.originExtendable ||
      plan.path.empty() || plan.generatedPath.empty() ||
      fp::Clean(plan.path) != fp::Clean(plan.generatedPath)) {
    return p;
  }
  p.forkedRepair = true;
  p.mirrorPath = plan.generatedPath;
  p.preimageDir = mirrorPreimageDir(a, artifact_id);
  return p;
}

claudeRepairPolicy nativeRepairPolicy(const Adapter& a, const std::string& artifact_id,
                                      const claudeSessionPlan& plan) {
  claudeRepairPolicy p;
  if (!a.RepairForkedMirrors || a.HomeDir.empty() || !plan.fromOrigin || !plan.originExtendable) {
    return p;
  }
  auto local = localConversationSourcePath(a, plan.path);
  if (!local || fp::Clean(*local) != fp::Clean(plan.path)) return p;
  p.nativeRepair = true;
  p.originPath = plan.path;
  p.preimageDir = mirrorPreimageDir(a, artifact_id);
  return p;
}

namespace {

// The situation a native repair was refused in: while the file and the thread stay the same,
// it is not tried again.
struct refusedRepair {
  int64_t size = 0;
  int64_t mtime = 0;
  std::string turnsHash;
  std::string sessionID;
  friend bool operator==(const refusedRepair&, const refusedRepair&) = default;
};
std::mutex refusedMu;
std::map<std::string, refusedRepair>& refusedRepairs() {
  static auto* m = new std::map<std::string, refusedRepair>();
  return *m;
}

// Keeps the old bytes of a session under <session>-<short hash>.<word>.jsonl (written once).
base::Error keepPreimage(const claudeRepairPolicy& policy, const std::string& session_id,
                         std::string_view bytes, std::string_view word) {
  // The session ID comes from the session's own rows: the name built from it must stay one plain
  // name inside the preimage folder.
  if (base::Error err = safepath::ValidateCreatedNativeComponent(session_id)) {
    return base::Errorf("claudecode: session id {} cannot name a preimage: {}",
                        base::Quote(session_id), base::W(err));
  }
  if (base::Error err = base::MkdirAll(policy.preimageDir, 0700)) return err;
  const std::string preimage = fp::Join(
      {policy.preimageDir, fmt::format("{}-{}.{}.jsonl", session_id, shortHashBytes(bytes), word)});
  auto kept = writeClaudeSessionExclusive(preimage, bytes, 0644);
  return kept ? base::Error() : kept.error();
}

}  // namespace

base::Result<bool> repairDivergedNativeSession(const std::string& origin_path,
                                               const TextTurnList& turns,
                                               const std::string& session_id,
                                               const std::string& cwd, const base::Time& base,
                                               const claudeRepairPolicy& policy) {
  if (!policy.nativeRepair || fp::Clean(origin_path) != fp::Clean(policy.originPath) ||
      turns.empty() || session_id.empty()) {
    return false;
  }
  auto info = platform::Lstat(origin_path);
  if (!info || !info->IsRegular() || info->size <= 0 || info->size > kOriginInspectLimit) {
    return false;
  }
  const refusedRepair situation{info->size, info->mtime_ns, ConversationTurnsHash(turns),
                                session_id};
  {
    std::lock_guard lock(refusedMu);
    auto it = refusedRepairs().find(origin_path);
    if (it != refusedRepairs().end() && it->second == situation) return false;
  }
  auto refuse = [&] {
    std::lock_guard lock(refusedMu);
    refusedRepairs()[origin_path] = situation;
    return false;
  };

  auto snap = readClaudeSessionSnapshot(origin_path);
  if (!snap) return std::unexpected(snap.error());
  if (!snap->present || snap->raced) return false;
  const std::string& bytes = snap->bytes;
  auto [state, end] = encodeCanonicalInto(bytes, 0, {});
  if (!base::TrimSpace(std::string_view(bytes).substr(static_cast<size_t>(end))).empty() ||
      bytes.back() != '\n') {
    return false;  // a row still being written: not now
  }
  if (state.hasExplicitThreadStamp || state.sessionID != session_id) return refuse();
  auto leaf = parseClaudeVisibleLeaf(bytes);
  if (!leaf) return refuse();
  if (leaf->turns == turns && leaf->spans() && !leaf->forked) return refuse();
  // Turns the user added beyond the thread would be lost: the thread must first hold them.
  if (turns.size() < leaf->turns.size() && textTurnsPrefixOrEqual(turns, leaf->turns)) {
    return refuse();
  }

  // The visible chain is kept up to the row of the first turn that differs; the thread's turns
  // from there on follow it.
  const size_t common = commonTextTurnPrefixLen(leaf->turns, turns);
  std::set<std::string> keep;
  std::string parent;
  for (const auto& id : leaf->chain) {
    if (common < leaf->turnUUIDs.size() && id == leaf->turnUUIDs[common]) break;
    keep.insert(id);
    parent = id;
  }
  std::string rebuilt;
  std::string reason;
  forEachSessionLine(bytes, [&](std::string_view line) {
    struct keyRow {
      std::string type;
      std::string uuid;
      static constexpr auto Fields() {
        return std::tuple{base::Field("type", &keyRow::type), base::Field("uuid", &keyRow::uuid)};
      }
    } row;
    if (base::DecodeJson(line, &row, RowReadOptions())) {
      reason = "row";
      return;
    }
    if (row.uuid.empty() ? row.type == "last-prompt" : !keep.contains(row.uuid)) return;
    rebuilt += line;
    rebuilt += '\n';
  });
  if (!reason.empty()) return refuse();
  const std::string row_cwd = state.lastCWD.empty() ? cwd : state.lastCWD;
  TextTurnList missing(turns.begin() + static_cast<std::ptrdiff_t>(common), turns.end());
  if (missing.empty()) {
    base::JsonValue closing = base::JsonValue::Object();
    closing.Add("type", base::JsonValue::String("last-prompt"));
    closing.Add("lastPrompt", base::JsonValue::String(oneLine(lastUserTurnText(turns))));
    closing.Add("leafUuid", base::JsonValue::String(leaf->turnUUIDs[common - 1]));
    closing.Add("sessionId", base::JsonValue::String(session_id));
    rebuilt += encodeClaudeRow(std::move(closing)) + "\n";
  } else {
    rebuilt += transcodeClaudeTurnAppend(missing, session_id, "", "", false, turns,
                                         static_cast<int64_t>(common), row_cwd, base, parent,
                                         lastUserTurnText(turns));
  }

  if (base::Error err = keepPreimage(policy, session_id, bytes, "diverged")) {
    return std::unexpected(err);
  }
  auto wrote = rewriteClaudeSessionIfSnapshotCurrent(origin_path, bytes, snap->info, rebuilt);
  if (!wrote) return std::unexpected(wrote.error());
  if (!wrote->written || wrote->raced) return false;
  auto after = readClaudeSessionSnapshot(origin_path);
  if (!after) return std::unexpected(after.error());
  if (!after->present || after->raced) return false;
  auto shown = parseClaudeVisibleLeaf(after->bytes);
  return shown && shown->turns == turns && shown->spans() && !shown->forked &&
         claudeSessionThreadID(after->bytes) == session_id;
}

claudeMirrorContainment claudeMirrorRowsContained(std::string_view bytes,
                                                  const TextTurnList& turns) {
  if (bytes.empty()) return notContained(DeclineGraphMalformed);
  if (bytes.back() != '\n') return notContained(DeclineRace);
  claudeMirrorContainment c;
  size_t next = 0;   // the first canonical turn a later row may match
  int last = -1;     // the canonical turn the last matched row showed
  std::string reason;
  forEachSessionLine(bytes, [&](std::string_view line) {
    if (!reason.empty()) return;
    mirrorRow row;
    if (base::DecodeJson(line, &row, RowReadOptions())) {
      reason = DeclineGraphMalformed;
      return;
    }
    auto bridge = [&] { c.bridgeRows.push_back({std::string(line), row.uuid, last}); };
    if (row.type == "user" || row.type == "assistant") {
      if (row.isSidechain) {
        reason = DeclineMirrorDiverged;
        return;
      }
      const bool synthetic = row.type == "assistant" && row.message && row.message->model == "<synthetic>";
      std::vector<tcf::TextTurn> shown;
      if (!synthetic) {
        std::string alone(line);
        alone += '\n';
        auto [st, end] = encodeCanonicalInto(alone, 0, {});
        (void)end;
        shown = tcf::ExtractTextTurns(st.events);
      }
      if (shown.size() > 1) {
        reason = DeclineGraphMalformed;
        return;
      }
      if (shown.empty()) {
        if ((synthetic || (row.type == "assistant" && thinkingOnly(row))) && !row.uuid.empty()) {
          bridge();
          return;
        }
        reason = DeclineMirrorDiverged;
        return;
      }
      const auto& t = shown[0];
      size_t j = next;
      while (j < turns.size() &&
             !(turns[j].Role == t.Role && base::TrimSpace(turns[j].Text) == base::TrimSpace(t.Text))) {
        ++j;
      }
      if (j == turns.size()) {
        reason = DeclineMirrorDiverged;
        return;
      }
      if (!row.uuid.empty()) c.turnUUIDs[j] = row.uuid;
      next = j + 1;
      last = static_cast<int>(j);
      return;
    }
    if (!row.uuid.empty()) {
      bridge();
      return;
    }
    if (row.type != "last-prompt") {
      c.unkeyedRows.emplace_back(line);
      if (!row.torvelinThreadId.empty()) c.unkeyedStamped = true;
    }
  });
  if (!reason.empty()) return notContained(reason);
  c.contained = true;
  return c;
}

std::vector<std::string> claudeRebuildUUIDs(const std::string& session_id, size_t turn_count,
                                            const std::map<size_t, std::string>& turn_uuids,
                                            const std::vector<claudeBridgeRow>& bridge_rows) {
  std::set<std::string> taken;
  for (const auto& b : bridge_rows) taken.insert(b.uuid);
  std::vector<std::string> out;
  out.reserve(turn_count);
  for (size_t i = 0; i < turn_count; ++i) {
    std::string uuid;
    if (auto it = turn_uuids.find(i); it != turn_uuids.end() && !taken.contains(it->second)) {
      uuid = it->second;
    } else {
      uuid = deterministicUUID(session_id, static_cast<int64_t>(i));
      for (int64_t k = 1; taken.contains(uuid); ++k) {
        uuid = deterministicUUID(session_id + "/rebuild/" + std::to_string(k),
                                 static_cast<int64_t>(i));
      }
    }
    taken.insert(uuid);
    out.push_back(std::move(uuid));
  }
  return out;
}

base::Result<bool> repairForkedClaudeMirror(const std::string& path,
                                            const claudeSessionSnapshot& judged,
                                            const std::string& session_id,
                                            const std::string& rebuilt, const TextTurnList& turns,
                                            const std::string& artifact_id,
                                            const std::string& branch_id,
                                            const claudeRepairPolicy& policy) {
  if (!policy.forkedRepair || fp::Clean(path) != fp::Clean(policy.mirrorPath) || rebuilt.empty()) {
    return false;
  }
  auto fresh = readClaudeSessionSnapshot(path);
  if (!fresh) return std::unexpected(fresh.error());
  if (!fresh->present || fresh->raced || !fresh->info.SameNode(judged.info) ||
      fresh->bytes != judged.bytes) {
    return false;
  }
  // The old bytes are kept before anything is replaced; an existing preimage of the same bytes
  // is left as it is.
  if (base::Error err = keepPreimage(policy, session_id, judged.bytes, "forked")) {
    return std::unexpected(err);
  }
  auto wrote = rewriteClaudeSessionIfSnapshotCurrent(path, judged.bytes, judged.info, rebuilt);
  if (!wrote) return std::unexpected(wrote.error());
  if (!wrote->written || wrote->raced) return false;
  auto after = readClaudeSessionSnapshot(path);
  if (!after) return std::unexpected(after.error());
  if (!after->present || after->raced) return false;
  return claudeSessionMatches(after->bytes, turns, session_id, artifact_id, branch_id);
}

}  // namespace torvelin::adapter::claudecode
