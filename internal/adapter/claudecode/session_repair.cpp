#include "internal/adapter/claudecode/session_repair.h"

#include <set>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/claudecode/session_materialize.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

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
    if (base::DecodeJson(line, &row)) {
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
  if (base::Error err = base::MkdirAll(policy.preimageDir, 0700)) return std::unexpected(err);
  const std::string preimage = fp::Join(
      {policy.preimageDir,
       fmt::format("{}-{}.{}.jsonl", session_id, shortHashBytes(judged.bytes), "forked")});
  auto kept = writeClaudeSessionExclusive(preimage, judged.bytes, 0644);
  if (!kept) return std::unexpected(kept.error());
  auto wrote = rewriteClaudeSessionIfSnapshotCurrent(path, judged.bytes, judged.info, rebuilt);
  if (!wrote) return std::unexpected(wrote.error());
  if (!wrote->written || wrote->raced) return false;
  auto after = readClaudeSessionSnapshot(path);
  if (!after) return std::unexpected(after.error());
  if (!after->present || after->raced) return false;
  return claudeSessionMatches(after->bytes, turns, session_id, artifact_id, branch_id);
}

}  // namespace torvelin::adapter::claudecode
