/*
 * Brings a session file whose visible chain strayed from its thread back to one chain of the
 * thread's turns, either a generated mirror or the user's own origin session. A policy comes
 * first, and each repair declines a path other than the one its policy names. For a mirror, rows
 * are matched to turns and uuids are picked from that match, while the rebuilt text is handed in
 * ready; the native repair builds its own text. Both then keep the old bytes, write only over an
 * unchanged file and read the result back. Refused native repairs are remembered in a map behind a
 * mutex.
 */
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

struct MirrorMessage {
  std::string Model;
  // Kept raw because content may be a plain string or an array of blocks; ThinkingOnly parses it
  // only when a row shows no turn.
  base::RawJSON Content;
  static constexpr auto Fields() {
    return std::tuple{base::Field("model", &MirrorMessage::Model),
                      base::Field("content", &MirrorMessage::Content)};
  }
};

struct MirrorRow {
  std::string Type;
  std::string UUID;
  bool IsSidechain = false;
  // Rows such as summaries have no message, so each use tests for it first.
  std::optional<MirrorMessage> Message;
  std::string TorvelinThreadId;
  static constexpr auto Fields() {
    using base::Field;
    using R = MirrorRow;
    return std::tuple{Field("type", &R::Type), Field("uuid", &R::UUID),
                      Field("isSidechain", &R::IsSidechain), Field("message", &R::Message),
                      Field("torvelinThreadId", &R::TorvelinThreadId)};
  }
};

// An assistant row whose content is only thinking.
bool ThinkingOnly(const MirrorRow& row) {
  // Missing, empty or unparsable content, a plain string and an empty array all count as not
  // thinking, so such a row is not excused as a bridge. One text block beside a thinking block
  // also gives false.
  if (!row.Message || row.Message->Content.Bytes.empty()) return false;
  auto content = base::ParseJson(row.Message->Content.Bytes);
  if (!content || !content->IsArray() || content->Items().empty()) return false;
  for (const auto& block : content->Items()) {
    const auto* type = block.Find("type");
    if (type == nullptr || (type->AsString() != "thinking" && type->AsString() != "redacted_thinking")) {
      return false;
    }
  }
  return true;
}

// Starts from a fresh result, so matches collected before the failing row are dropped and a caller
// never sees a half-filled map.
ClaudeMirrorContainment NotContained(std::string reason) {
  ClaudeMirrorContainment c;
  c.Reason = std::move(reason);
  return c;
}

}  // namespace

std::string MirrorPreimageDir(const Adapter& a, const std::string& artifact_id) {
  return fp::Join(
      {a.HomeDir, ".torvelin", "quarantine", "claude-conversations", ShortHashBytes(artifact_id)});
}

ClaudeRepairPolicy MirrorRepairPolicy(const Adapter& a, const std::string& artifact_id,
                                      const ClaudeSessionPlan& plan) {
  ClaudeRepairPolicy p;
  // The plan must point at its generated file and have no usable origin. NativeRepairPolicy
  // demands both origin flags, so one plan never gets both kinds of repair.
  if (!a.RepairForkedMirrors || a.HomeDir.empty() || plan.FromOrigin || plan.OriginExtendable ||
      plan.Path.empty() || plan.GeneratedPath.empty() ||
      fp::Clean(plan.Path) != fp::Clean(plan.GeneratedPath)) {
    return p;
  }
  p.ForkedRepair = true;
  p.MirrorPath = plan.GeneratedPath;
  p.PreimageDir = MirrorPreimageDir(a, artifact_id);
  return p;
}

ClaudeRepairPolicy NativeRepairPolicy(const Adapter& a, const std::string& artifact_id,
                                      const ClaudeSessionPlan& plan) {
  ClaudeRepairPolicy p;
  if (!a.RepairForkedMirrors || a.HomeDir.empty() || !plan.FromOrigin || !plan.OriginExtendable) {
    return p;
  }
  // The path is judged again here, since this repair rewrites the user's own file. Requiring the
  // answer to equal the plan's path also turns down a relative path, because the answer is
  // absolute.
  auto local = LocalConversationSourcePath(a, plan.Path);
  if (!local || fp::Clean(*local) != fp::Clean(plan.Path)) return p;
  p.NativeRepair = true;
  p.OriginPath = plan.Path;
  p.PreimageDir = MirrorPreimageDir(a, artifact_id);
  return p;
}

namespace {

// The situation a native repair was refused in: while the file and the thread stay the same,
// it is not tried again.
struct RefusedRepair {
  int64_t Size = 0;
  int64_t Mtime = 0;
  std::string TurnsHash;
  std::string SessionID;
  friend bool operator==(const RefusedRepair&, const RefusedRepair&) = default;
};
// Guards the map below; hold it for every access, including the first one that creates the map.
std::mutex refused_mu;
std::map<std::string, RefusedRepair>& RefusedRepairs() {
  // Deliberately never freed, so a repair still running at process exit cannot touch a destroyed
  // map. There is one entry per origin path, and a later refusal replaces the earlier one.
  static auto* m = new std::map<std::string, RefusedRepair>();
  return *m;
}

// Keeps the old bytes of a session under <session>-<short hash>.<word>.jsonl (written once).
base::Error KeepPreimage(const ClaudeRepairPolicy& policy, const std::string& session_id,
                         std::string_view bytes, std::string_view word) {
  // The session ID comes from the session's own rows: the name built from it must stay one plain
  // name inside the preimage folder.
  if (base::Error err = safepath::ValidateCreatedNativeComponent(session_id)) {
    return base::Errorf("claudecode: session id {} cannot name a preimage: {}",
                        base::Quote(session_id), base::W(err));
  }
  // Comes after the name check, so a rejected session ID does not even leave an empty folder
  // behind.
  if (base::Error err = base::MkdirAll(policy.PreimageDir, 0700)) return err;
  // The hash of the bytes is part of the name, so different old states of one session get separate
  // preimages.
  const std::string preimage = fp::Join(
      {policy.PreimageDir, fmt::format("{}-{}.{}.jsonl", session_id, ShortHashBytes(bytes), word)});
  auto kept = WriteClaudeSessionExclusive(preimage, bytes, 0644);
  return kept ? base::Error() : kept.error();
}

}  // namespace

base::Result<bool> RepairDivergedNativeSession(const std::string& origin_path,
                                               const TextTurnList& turns,
                                               const std::string& session_id,
                                               const std::string& cwd, const base::Time& base,
                                               const ClaudeRepairPolicy& policy) {
  if (!policy.NativeRepair || fp::Clean(origin_path) != fp::Clean(policy.OriginPath) ||
      turns.empty() || session_id.empty()) {
    return false;
  }
  // Lstat does not follow links, so a link at this path is not a regular file and is left alone.
  auto info = platform::Lstat(origin_path);
  if (!info || !info->IsRegular() || info->Size <= 0 || info->Size > kOriginInspectLimit) {
    return false;
  }
  // Taken before the file is read: if the file changes in between, the remembered size or time no
  // longer fits and the next call tries again.
  const RefusedRepair situation{info->Size, info->MtimeNs, ConversationTurnsHash(turns),
                                session_id};
  {
    std::lock_guard lock(refused_mu);
    auto it = RefusedRepairs().find(origin_path);
    if (it != RefusedRepairs().end() && it->second == situation) return false;
  }
  // Used for outcomes that stay the same until the file or thread changes. A race, a half-written
  // row or an I/O error returns without it, so those are retried.
  auto refuse = [&] {
    std::lock_guard lock(refused_mu);
    RefusedRepairs()[origin_path] = situation;
    return false;
  };

  auto snap = ReadClaudeSessionSnapshot(origin_path);
  if (!snap) return std::unexpected(snap.error());
  if (!snap->Present || snap->Raced) return false;
  const std::string& bytes = snap->Bytes;
  auto [state, end] = EncodeCanonicalInto(bytes, 0, {});
  if (!base::TrimSpace(std::string_view(bytes).substr(static_cast<size_t>(end))).empty() ||
      bytes.back() != '\n') {
    return false;  // a row still being written: not now
  }
  // A session with an explicit thread stamp or with rows of another session ID is not the plain
  // origin this repair expects, and the closing check demands session_id as the file's thread ID.
  if (state.HasExplicitThreadStamp || state.SessionID != session_id) return refuse();
  auto leaf = ParseClaudeVisibleLeaf(bytes);
  if (!leaf) return refuse();
  // Already correct: remembering this as a refusal saves reading and parsing the file again.
  if (leaf->Turns == turns && leaf->Spans() && !leaf->Forked) return refuse();
  // Turns the user added beyond the thread would be lost: the thread must first hold them.
  if (turns.size() < leaf->Turns.size() && TextTurnsPrefixOrEqual(turns, leaf->Turns)) {
    return refuse();
  }

  // The visible chain is kept up to the row of the first turn that differs; the thread's turns
  // from there on follow it.
  const size_t common = CommonTextTurnPrefixLen(leaf->Turns, turns);
  // Say the session shows q1, r1, q2 in rows u1, a1, u2 and the thread is q1, r1, q9. Then common
  // is 2, the walk stops at u2, keep holds u1 and a1, and parent is a1, under which q9 is added.
  // If the thread only goes on after the shown turns, the whole chain is kept. If the very first
  // row differs, parent stays empty.
  std::set<std::string> keep;
  std::string parent;
  for (const auto& id : leaf->Chain) {
    if (common < leaf->TurnUUIDs.size() && id == leaf->TurnUUIDs[common]) break;
    keep.insert(id);
    parent = id;
  }
  std::string rebuilt;
  std::string reason;
  ForEachSessionLine(bytes, [&](std::string_view line) {
    struct KeyRow {
      std::string Type;
      std::string UUID;
      static constexpr auto Fields() {
        return std::tuple{base::Field("type", &KeyRow::Type), base::Field("uuid", &KeyRow::UUID)};
      }
    } row;
    // A row that cannot be decoded gives no uuid to decide by, so the whole repair is refused
    // instead of dropping or keeping the row blindly.
    if (base::DecodeJson(line, &row, RowReadOptions())) {
      reason = "row";
      return;
    }
    // Rows with a uuid stay only when on the kept chain. Rows without one stay too, except
    // "last-prompt" rows, whose leaf may be a row that is now gone.
    if (row.UUID.empty() ? row.Type == "last-prompt" : !keep.contains(row.UUID)) return;
    rebuilt += line;
    rebuilt += '\n';
  });
  if (!reason.empty()) return refuse();
  const std::string row_cwd = state.LastCWD.empty() ? cwd : state.LastCWD;
  TextTurnList missing(turns.begin() + static_cast<std::ptrdiff_t>(common), turns.end());
  // Nothing is missing when the shown turns already match and only a fork or a gap was wrong. A
  // new "last-prompt" row then names the last turn's row as the leaf. turns is not empty, so
  // common is at least 1 here and the index is valid.
  if (missing.empty()) {
    base::JsonValue closing = base::JsonValue::Object();
    closing.Add("type", base::JsonValue::String("last-prompt"));
    closing.Add("lastPrompt", base::JsonValue::String(OneLine(LastUserTurnText(turns))));
    closing.Add("leafUuid", base::JsonValue::String(leaf->TurnUUIDs[common - 1]));
    closing.Add("sessionId", base::JsonValue::String(session_id));
    rebuilt += EncodeClaudeRow(std::move(closing)) + "\n";
  } else {
    rebuilt += TranscodeClaudeTurnAppend(missing, session_id, "", "", false, turns,
                                         static_cast<int64_t>(common), row_cwd, base, parent,
                                         LastUserTurnText(turns));
  }

  // Must come before the rewrite: if the old bytes cannot be stored, the origin is still
  // untouched.
  if (base::Error err = KeepPreimage(policy, session_id, bytes, "diverged")) {
    return std::unexpected(err);
  }
  // Passes the bytes and file info the rebuild was based on, so rows added since then are not
  // overwritten; the call then reports no write.
  auto wrote = RewriteClaudeSessionIfSnapshotCurrent(origin_path, bytes, snap->Info, rebuilt);
  if (!wrote) return std::unexpected(wrote.error());
  if (!wrote->Written || wrote->Raced) return false;
  auto after = ReadClaudeSessionSnapshot(origin_path);
  if (!after) return std::unexpected(after.error());
  if (!after->Present || after->Raced) return false;
  auto shown = ParseClaudeVisibleLeaf(after->Bytes);
  // Judged from the file as read back, so false can also mean that it was rewritten but does not
  // show the thread as required.
  return shown && shown->Turns == turns && shown->Spans() && !shown->Forked &&
         ClaudeSessionThreadID(after->Bytes) == session_id;
}

ClaudeMirrorContainment ClaudeMirrorRowsContained(std::string_view bytes,
                                                  const TextTurnList& turns) {
  // The empty case must be handled first, because back() needs at least one byte.
  if (bytes.empty()) return NotContained(kDeclineGraphMalformed);
  if (bytes.back() != '\n') return NotContained(kDeclineRace);
  ClaudeMirrorContainment c;
  size_t next = 0;   // the first canonical turn a later row may match
  int last = -1;     // the canonical turn the last matched row showed
  std::string reason;
  ForEachSessionLine(bytes, [&](std::string_view line) {
    // The line walk cannot be stopped from inside, so after the first failure the remaining lines
    // are skipped and the first reason stands.
    if (!reason.empty()) return;
    MirrorRow row;
    if (base::DecodeJson(line, &row, RowReadOptions())) {
      reason = kDeclineGraphMalformed;
      return;
    }
    // Records the turn the row follows, so it can be put back in place; -1 means that it came
    // before any matched turn.
    auto bridge = [&] { c.BridgeRows.push_back({std::string(line), row.UUID, last}); };
    if (row.Type == "user" || row.Type == "assistant") {
      if (row.IsSidechain) {
        reason = kDeclineMirrorDiverged;
        return;
      }
      const bool synthetic = row.Type == "assistant" && row.Message && row.Message->Model == "<synthetic>";
      std::vector<tcf::TextTurn> shown;
      if (!synthetic) {
        // Each row is parsed alone with fresh state, so the turn found belongs to this row and not
        // to its neighbours.
        std::string alone(line);
        alone += '\n';
        auto [st, end] = EncodeCanonicalInto(alone, 0, {});
        (void)end;
        shown = tcf::ExtractTextTurns(st.Events);
      }
      if (shown.size() > 1) {
        reason = kDeclineGraphMalformed;
        return;
      }
      // A row without a turn passes only as a synthetic or thinking-only assistant row with a
      // uuid. Others, such as tool results, hold content a rebuild from text turns would lose.
      if (shown.empty()) {
        if ((synthetic || (row.Type == "assistant" && ThinkingOnly(row))) && !row.UUID.empty()) {
          bridge();
          return;
        }
        reason = kDeclineMirrorDiverged;
        return;
      }
      const auto& t = shown[0];
      // The search starts after the last match and takes the first equal turn, ignoring outer
      // whitespace. Turns may be skipped, but never revisited: with q1, r1, q2, rows q1 and q2
      // match 0 and 2, while q2 followed by q1 fails.
      size_t j = next;
      while (j < turns.size() &&
             !(turns[j].Role == t.Role && base::TrimSpace(turns[j].Text) == base::TrimSpace(t.Text))) {
        ++j;
      }
      if (j == turns.size()) {
        reason = kDeclineMirrorDiverged;
        return;
      }
      // A matched row without a uuid leaves no entry, and ClaudeRebuildUUIDs derives one for its
      // turn.
      if (!row.UUID.empty()) c.TurnUUIDs[j] = row.UUID;
      next = j + 1;
      last = static_cast<int>(j);
      return;
    }
    if (!row.UUID.empty()) {
      bridge();
      return;
    }
    if (row.Type != "last-prompt") {
      c.UnkeyedRows.emplace_back(line);
      if (!row.TorvelinThreadId.empty()) c.UnkeyedStamped = true;
    }
  });
  if (!reason.empty()) return NotContained(reason);
  c.Contained = true;
  return c;
}

std::vector<std::string> ClaudeRebuildUUIDs(const std::string& session_id, size_t turn_count,
                                            const std::map<size_t, std::string>& turn_uuids,
                                            const std::vector<ClaudeBridgeRow>& bridge_rows) {
  std::set<std::string> taken;
  // Bridge rows claim their uuids first, since they keep them in the rebuilt file; a turn sharing
  // one must take another.
  for (const auto& b : bridge_rows) taken.insert(b.UUID);
  std::vector<std::string> out;
  out.reserve(turn_count);
  for (size_t i = 0; i < turn_count; ++i) {
    std::string uuid;
    if (auto it = turn_uuids.find(i); it != turn_uuids.end() && !taken.contains(it->second)) {
      uuid = it->second;
    } else {
      uuid = DeterministicUUID(session_id, static_cast<int64_t>(i));
      // The salted names are tried in order, so equal input gives equal uuids and a repeated
      // rebuild is stable.
      for (int64_t k = 1; taken.contains(uuid); ++k) {
        uuid = DeterministicUUID(session_id + "/rebuild/" + std::to_string(k),
                                 static_cast<int64_t>(i));
      }
    }
    taken.insert(uuid);
    out.push_back(std::move(uuid));
  }
  return out;
}

base::Result<bool> RepairForkedClaudeMirror(const std::string& path,
                                            const ClaudeSessionSnapshot& judged,
                                            const std::string& session_id,
                                            const std::string& rebuilt, const TextTurnList& turns,
                                            const std::string& artifact_id,
                                            const std::string& branch_id,
                                            const ClaudeRepairPolicy& policy) {
  if (!policy.ForkedRepair || fp::Clean(path) != fp::Clean(policy.MirrorPath) || rebuilt.empty()) {
    return false;
  }
  auto fresh = ReadClaudeSessionSnapshot(path);
  if (!fresh) return std::unexpected(fresh.error());
  // The rebuilt text was made from the judged bytes, so a replaced file or any changed byte makes
  // it stale and nothing is written.
  if (!fresh->Present || fresh->Raced || !fresh->Info.SameNode(judged.Info) ||
      fresh->Bytes != judged.Bytes) {
    return false;
  }
  // The old bytes are kept before anything is replaced; an existing preimage of the same bytes
  // is left as it is.
  if (base::Error err = KeepPreimage(policy, session_id, judged.Bytes, "forked")) {
    return std::unexpected(err);
  }
  auto wrote = RewriteClaudeSessionIfSnapshotCurrent(path, judged.Bytes, judged.Info, rebuilt);
  if (!wrote) return std::unexpected(wrote.error());
  if (!wrote->Written || wrote->Raced) return false;
  auto after = ReadClaudeSessionSnapshot(path);
  if (!after) return std::unexpected(after.error());
  if (!after->Present || after->Raced) return false;
  // Checks the stored file against turns, session, artifact and branch, so a write alone does not
  // count as success.
  return ClaudeSessionMatches(after->Bytes, turns, session_id, artifact_id, branch_id);
}

}  // namespace torvelin::adapter::claudecode
